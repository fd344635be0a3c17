// A download against a server that misbehaves at every point of a transfer:
// each case is a server script and the exact outcome the client must reach.
// Whatever the server does, the client raises a clear error (or succeeds
// with the whole file), leaves the session either usable or cleanly closed,
// reports no partial file as complete, and leaves no descriptor or thread
// behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FtpSession.h"
#include "platform/rtl/Files.h"
#include "support/Loopback.h"
#include "support/NothingLeftBehind.h"

namespace vlk {
namespace {

using test::FakeFtpServer;
using test::FtpSession;
using test::Outcome;

enum class After { Usable, Closed };

// The announced size of the download the cases play.
const std::string kAnnounced = "150 Opening BINARY mode data connection for f (10 bytes).";
const std::string kFile = "0123456789";

struct HostileCase {
  const char* name;
  bool passive;
  // What the server does from the first command of the transfer on.
  std::function<void(FakeFtpServer&)> script;
  std::string outcome;
  After after;
};

// The passive opening of a transfer: PASV and the data connection.
void Pasv(FakeFtpServer& s) { s.Expect("PASV", s.PasvReply()).AcceptData(); }

const std::string k2MB(2 * 1024 * 1024, 'x');

const HostileCase kCases[] = {
    // --- the control connection closes inside a multi-line reply
    {"closed inside the reply to RETR", false,
     [](FakeFtpServer& s) { s.Expect("PORT *", "200 ok").Expect("RETR f").SendRaw("150-Opening\r\n").CloseControl(); },
     "EIdConnClosedGracefully: Connection Closed Gracefully.", After::Closed},
    {"closed inside the final reply", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).SendData(kFile).CloseData().SendRaw("226-All sent\r\n").CloseControl();
     },
     "EIdConnClosedGracefully: Connection Closed Gracefully.", After::Closed},

    // --- 421 at each point of the transfer
    {"421 to PORT", false, [](FakeFtpServer& s) { s.Expect("PORT *", "421 Shutting down").CloseControl(); },
     "EIdFTPServiceNotAvailable 421", After::Closed},
    {"421 to PASV", true, [](FakeFtpServer& s) { s.Expect("PASV", "421 Shutting down").CloseControl(); },
     "EIdFTPServiceNotAvailable 421", After::Closed},
    {"421 to RETR", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", "421 Shutting down").CloseControl().CloseData();
     },
     "EIdFTPServiceNotAvailable 421", After::Closed},
    {"421 while the data flows, size announced", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).SendData("0123").Reply("421 Shutting down").CloseControl().CloseData();
     },
     "EIdFTPIncompleteTransfer: The data connection ended after 4 of the 10 bytes the server announced.",
     After::Closed},
    {"421 while the data flows, no size announced", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", "150 ok").SendData("0123").Reply("421 Shutting down").CloseControl().CloseData();
     },
     "EIdFTPServiceNotAvailable 421", After::Closed},
    {"421 as the final reply", false,
     [](FakeFtpServer& s) {
       s.Expect("PORT *", "200 ok").Expect("RETR f", kAnnounced).ConnectData().SendData(kFile).CloseData();
       s.Reply("421 Shutting down").CloseControl();
     },
     "EIdFTPServiceNotAvailable 421", After::Closed},

    // --- the data connection is reset
    {"reset at 0 bytes", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).ResetData().Reply("426 Connection closed; transfer aborted.");
     },
     "EIdSocketError 10054", After::Usable},
    {"reset at 1 byte", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).SendData("0").ResetData().Reply("426 Connection closed; transfer aborted.");
     },
     "EIdSocketError 10054", After::Usable},
    {"reset after many bytes", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", "150 Opening BINARY mode data connection for f (100000 bytes).");
       s.SendData(std::string(50000, 'd')).ResetData().Reply("426 Connection closed; transfer aborted.");
     },
     "EIdSocketError 10054", After::Usable},
    {"reset, and no final reply", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).SendData("01").ResetData();
     },
     "EIdSocketError 10054", After::Closed},

    // --- the data connection stays silent: the session's read time-out ends
    // it, and the final reply that never comes closes the session
    {"data connection accepted, nothing sent", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced);
     },
     "EIdReadTimeout: Read timed out.", After::Closed},
    {"some data, then silence", false,
     [](FakeFtpServer& s) { s.Expect("PORT *", "200 ok").Expect("RETR f", kAnnounced).ConnectData().SendData("0123"); },
     "EIdReadTimeout: Read timed out.", After::Closed},

    // --- the final reply comes before the data is complete
    {"226 before the data, then all of it", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).Reply("226 Transfer complete").SendData(kFile).CloseData();
     },
     "ok", After::Usable},
    {"226 before the data, then a short orderly end", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).Reply("226 Transfer complete").SendData("0123").CloseData();
     },
     "EIdFTPIncompleteTransfer: The data connection ended after 4 of the 10 bytes the server announced.",
     After::Usable},
    {"226 before the data, then a reset", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", "150 ok").Reply("226 Transfer complete").SendData("0123").ResetData();
     },
     "EIdSocketError 10054", After::Usable},

    // --- reply codes out of sequence
    {"RETR answered with a completion code", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", "226 Transfer complete").CloseData();
     },
     "EIdReplyRFCError 226", After::Usable},
    {"PORT answered with a preliminary code, then its real answer", false,
     [](FakeFtpServer& s) { s.Expect("PORT *", "150 ok\n200 PORT ok"); }, "EIdReplyRFCError 150", After::Usable},
    {"RETR answered with a code for another command", false,
     [](FakeFtpServer& s) { s.Expect("PORT *", "200 ok").Expect("RETR f", "331 Password required"); },
     "EIdReplyRFCError 331", After::Usable},

    // --- a 2 MB line: the line limit ends the read, and the rest of the line
    // could only be taken for replies, so the session closes
    {"2 MB line as the answer to PORT", false, [](FakeFtpServer& s) { s.Expect("PORT *").SendRaw("200 " + k2MB); },
     "EIdReadLnMaxLineLengthExceeded: Max line length exceeded.", After::Closed},
    {"2 MB line as the final reply", true,
     [](FakeFtpServer& s) {
       Pasv(s);
       s.Expect("RETR f", kAnnounced).SendData(kFile).CloseData().SendRaw("226 " + k2MB + "\r\n");
     },
     "EIdReadLnMaxLineLengthExceeded: Max line length exceeded.", After::Closed},
};

TEST(FtpHostileServer, EveryFaultEndsCleanly) {
  const String path = Utf8ToString(std::string(::testing::TempDir()) + "vlk_hostile_" +
                                   std::to_string(static_cast<long long>(TickCount32())));
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Wine's receive reports a reset connection as an orderly end (measured:
    // 0 where Windows gives WSAECONNRESET), so no reset reaches the client.
    if (test::RunningUnderWine() && std::string(c.name).find("reset") != std::string::npos) continue;
    test::NothingLeftBehind nothingLeft;
    {
      FtpSession s;
      // Short, so the stalling cases end soon; nothing here measures time.
      s.ftp->SetReadTimeout(400);
      s.ftp->SetListenTimeout(5000);
      s.ftp->SetTransferType(ftBinary);
      s.ftp->SetPassive(c.passive);
      s.ScriptOpening("500 no", {}, {}, "220 Fake FTP ready", "I");
      s.ftp->Connect();
      bool afterGet = false;
      s.ftp->SetOnAfterGet([&](TObject*, TStream*) { afterGet = true; });
      c.script(s.server);
      const std::string outcome = Outcome([&] { s.ftp->Get(u"f", path, true, false); });
      EXPECT_EQ(outcome, c.outcome);
      // Success is reported only with the whole file in place.
      EXPECT_EQ(afterGet, outcome == "ok");
      if (outcome == "ok") {
        TMemoryStream got;
        got.LoadFromFile(path);
        EXPECT_EQ(std::string(got.Bytes().begin(), got.Bytes().end()), kFile);
      }
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      if (c.after == After::Usable) {
        // The next command gets its own reply: the session is in step.
        s.server.Expect("NOOP", "200 NOOP ok");
        EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
        EXPECT_EQ(s.ftp->LastCmdResult()->Code(), u"200");
      } else {
        // Closed, and a later command is refused without reaching a socket.
        EXPECT_FALSE(s.ftp->Connected());
        EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "EIdConnClosedGracefully: Connection Closed Gracefully.");
      }
      s.server.Finish();
    }
    DeleteFile(path);
  }
}

// Every transfer and listing command against every refusal, in both modes:
// the refusal raises with the server's code, nothing is reported as done,
// and the next command gets its own reply.
enum class Transfer { Retr, Stor, Stou, Appe, List, Nlst, Mlsd };

struct RefusalCase {
  Transfer command;
  const char* wire;
  bool passive;
  // Refused at once (the code answers the command) or after the data moved
  // (a preliminary reply, the data, then the code as the final reply).
  bool afterData;
  const char* code;
};

bool Stores(Transfer t) { return t == Transfer::Stor || t == Transfer::Stou || t == Transfer::Appe; }

void ScriptRefusal(FakeFtpServer& s, const RefusalCase& c) {
  const std::string reply = std::string(c.code) + " refused by the server";
  if (c.passive) {
    s.Expect("PASV", s.PasvReply());
  } else {
    s.Expect("PORT *", "200 ok");
  }
  if (!c.afterData) {
    // In passive mode the client's data connection waits in the listener's
    // queue; it is taken so that nothing stays half open.
    s.Expect(c.wire, reply);
    if (c.passive) s.AcceptData().CloseData();
    return;
  }
  s.Expect(c.wire, "150 Opening data connection");
  if (c.passive) {
    s.AcceptData();
  } else {
    s.ConnectData();
  }
  if (Stores(c.command)) {
    s.ReceiveData();
  } else {
    s.SendData("-rw-r--r-- 1 u g 1 Jan 01 00:00 f\r\n").CloseData();
  }
  s.Reply(reply);
}

TEST(FtpHostileServer, EveryRefusedTransferRaises) {
  const std::pair<Transfer, const char*> commands[] = {
      {Transfer::Retr, "RETR f"}, {Transfer::Stor, "STOR f"}, {Transfer::Stou, "STOU"}, {Transfer::Appe, "APPE f"},
      {Transfer::List, "LIST"},   {Transfer::Nlst, "NLST"},   {Transfer::Mlsd, "MLSD"},
  };
  const std::pair<const char*, bool> replies[] = {
      {"450", false}, {"550", false}, {"425", false}, {"452", false}, {"553", false},
      {"226", false}, {"451", true},  {"426", true},  {"552", true},
  };
  std::vector<RefusalCase> cases;
  for (const auto& [command, wire] : commands) {
    for (const auto& [code, afterData] : replies) {
      for (const bool passive : {true, false}) cases.push_back({command, wire, passive, afterData, code});
    }
  }
  const String path = Utf8ToString(std::string(::testing::TempDir()) + "vlk_refused_" +
                                   std::to_string(static_cast<long long>(TickCount32())));
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.wire) + " answered " + c.code + (c.afterData ? " after the data" : "") +
                 (c.passive ? ", passive" : ", active"));
    test::NothingLeftBehind nothingLeft;
    {
      FtpSession s;
      s.ftp->SetPassive(c.passive);
      s.Open();
      bool reportedDone = false;
      s.ftp->SetOnAfterGet([&](TObject*, TStream*) { reportedDone = true; });
      s.ftp->SetOnAfterPut([&](TObject*) { reportedDone = true; });
      s.ftp->SetOnRetrievedDir([&](TObject*) { reportedDone = true; });
      ScriptRefusal(s.server, c);
      TMemoryStream source;
      source.Write("x", 1);
      const std::string outcome = Outcome([&] {
        switch (c.command) {
          case Transfer::Retr:
            s.ftp->Get(u"f", path, true, false);
            break;
          case Transfer::Stor:
            s.ftp->Put(&source, u"f");
            break;
          case Transfer::Stou:
            s.ftp->StoreUnique(&source);
            break;
          case Transfer::Appe:
            s.ftp->Put(&source, u"f", true);
            break;
          case Transfer::List:
            s.ftp->List(nullptr, String(), true);
            break;
          case Transfer::Nlst:
            s.ftp->List(nullptr, String(), false);
            break;
          case Transfer::Mlsd:
            s.ftp->ExtListDir();
            break;
        }
      });
      EXPECT_EQ(outcome, std::string("EIdReplyRFCError ") + c.code);
      EXPECT_FALSE(reportedDone);
      EXPECT_EQ(s.ftp->ListResult().Count(), 0);
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      s.server.Expect("NOOP", "200 NOOP ok");
      EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
      s.server.Finish();
    }
    DeleteFile(path);
  }
}

// A passive store whose refusal comes with the server's data port already
// closed: the failed connect must not hide the refusal nor leave its reply
// to be taken for the next command's.
TEST(FtpHostileServer, RefusedPassiveStoreWithTheDataPortClosed) {
  test::NothingLeftBehind nothingLeft;
  FtpSession s;
  s.ftp->SetPassive(true);
  s.Open();
  // Port 1 on loopback: nothing listens there, the connect is refused.
  s.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1,0,1).").Expect("STOR f", "553 not allowed");
  s.server.Expect("NOOP", "200 NOOP ok");
  TMemoryStream source;
  source.Write("x", 1);
  EXPECT_EQ(Outcome([&] { s.ftp->Put(&source, u"f"); }), "EIdReplyRFCError 553");
  EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
  EXPECT_EQ(s.ftp->LastCmdResult()->Code(), u"200");
  s.server.Finish();
}

// A listing past its byte or line bound is refused as it arrives: the data
// connection is cut, the final reply read, the previous listing kept, and
// the session stays usable.
TEST(FtpHostileServer, OversizedListingsAreRefused) {
  struct Case {
    const char* name;
    const char* command;
    int64_t maxBytes;
    int32_t maxLines;
    std::string data;
    std::string outcome;
  };
  const std::string entry = "-rw-r--r-- 1 u g 1 Jan 01 00:00 f\r\n";  // 35 bytes
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += entry;
  const Case cases[] = {
      {"within both bounds", "LIST", 3500, 100, hundred, "ok"},
      {"one byte over", "LIST", 3499, 0, hundred,
       "EIdFTPListingTooLarge: The listing is too large (more than 3499 bytes)."},
      {"one line over", "LIST", 0, 99, hundred,
       "EIdFTPListingTooLarge: The listing has too many lines (more than 99)."},
      {"4 MB of line breaks", "LIST", 0, 10000, std::string(4 * 1024 * 1024, '\n'),
       "EIdFTPListingTooLarge: The listing has too many lines (more than 10000)."},
      {"4 MB of lone CRs", "LIST", 0, 10000, std::string(4 * 1024 * 1024, '\r'),
       "EIdFTPListingTooLarge: The listing has too many lines (more than 10000)."},
      {"MLSD over its byte bound", "MLSD", 1000, 0, std::string(64 * 1024, 'x'),
       "EIdFTPListingTooLarge: The listing is too large (more than 1000 bytes)."},
  };
  for (const Case& c : cases) {
    for (const bool passive : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (passive ? ", passive" : ", active"));
      test::NothingLeftBehind nothingLeft;
      FtpSession s;
      s.ftp->SetPassive(passive);
      s.Open();
      s.ftp->SetListingMaxBytes(c.maxBytes);
      s.ftp->SetListingMaxLines(c.maxLines);
      if (passive) {
        s.server.Expect("PASV", s.server.PasvReply()).AcceptData();
      } else {
        s.server.Expect("PORT *", "200 ok");
      }
      s.server.Expect(c.command, "150 Here it comes");
      if (!passive) s.server.ConnectData();
      const bool ok = c.outcome == "ok";
      s.server.SendData(c.data).CloseData().Reply(ok ? "226 done" : "426 Connection closed; transfer aborted.");
      const std::string outcome = Outcome([&] {
        if (std::string(c.command) == "MLSD") {
          s.ftp->ExtListDir();
        } else {
          s.ftp->List(nullptr, String(), true);
        }
      });
      EXPECT_EQ(outcome, c.outcome);
      EXPECT_EQ(s.ftp->ListResult().Count(), ok ? 100 : 0);
      EXPECT_EQ(s.ftp->DataChannel(), nullptr);
      s.server.Expect("NOOP", "200 NOOP ok");
      EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
      s.server.Finish();
    }
  }
}

}  // namespace
}  // namespace vlk
