// Data connections and transfers against the scripted server: command order
// in active and passive mode, address replies, resume, store variants,
// refusals, abort, progress events and the active-mode peer check.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "FtpSession.h"
#include "core/IdExceptionCore.h"
#include "platform/rtl/Files.h"
#include "support/ScriptedIOHandler.h"

namespace vlk {
namespace {

using test::FtpSession;
using test::Outcome;

constexpr size_t kOpening = 7;

std::string Bytes(TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

String TempPath(const char* name) {
  return Utf8ToString(std::string(::testing::TempDir()) + "vlk_ftp_" + name + "_" + std::to_string(::getpid()));
}

TEST(FtpTransfer, ActiveRetrieveLikeTheUpdater) {
  FtpSession s;
  s.ftp->SetTransferType(ftBinary);
  s.ScriptOpening("500 no", {}, {}, "220 Fake FTP ready", "I");
  s.ftp->Connect();
  std::vector<std::string> events;
  s.ftp->SetOnWorkBegin([&](TObject* sender, TWorkMode m, int64_t) {
    EXPECT_EQ(sender, s.ftp.get());
    events.push_back(m == wmRead ? "begin read" : "begin write");
  });
  int64_t last = 0;
  s.ftp->SetOnWork([&](TObject* sender, TWorkMode, int64_t n) {
    EXPECT_EQ(sender, s.ftp.get());
    last = n;
  });
  s.ftp->SetOnWorkEnd([&](TObject*, TWorkMode) { events.push_back("end"); });
  std::vector<String> statuses;
  s.ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { statuses.push_back(t); });
  s.server.Expect("PORT 127,0,0,1,*", "200 PORT ok").Expect("RETR file.exe", "150 Opening BINARY");
  s.server.ConnectData().SendData(std::string("MZ\x90\x00 hello", 10)).CloseData().Reply("226 Transfer complete");
  String path = TempPath("active");
  {
    TIdFileCreateStream old(path);  // an old copy is replaced
    old.WriteBuffer("old contents that are longer", 28);
  }
  s.ftp->Get(u"file.exe", path, true, false);
  TMemoryStream got;
  got.LoadFromFile(path);
  EXPECT_EQ(Bytes(got), std::string("MZ\x90\x00 hello", 10));
  EXPECT_EQ(last, 10);
  EXPECT_EQ(events, (std::vector<std::string>{"begin read", "end"}));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), String(u"Starting FTP transfer")), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), String(u"Transfer complete")), statuses.end());
  EXPECT_EQ(s.ftp->DataChannel(), nullptr);
  DeleteFile(path);
}

TEST(FtpTransfer, PassiveRetrieveConnectsBeforeTheCommand) {
  FtpSession s;
  s.Open();
  s.ftp->SetPassive(true);
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "150 ok");
  s.server.SendData("abc").CloseData().Reply("226 done");
  TMemoryStream m;
  s.ftp->Get(u"f", &m);
  EXPECT_EQ(Bytes(m), "abc");
}

TEST(FtpTransfer, PassiveAddressFromTheControlConnection) {
  FtpSession s;
  s.Open();
  s.ftp->SetPassive(true);
  s.ftp->SetPassiveUseControlHost(true);
  uint16_t p = s.server.PassivePort();
  std::string reply =
      "227 Entering Passive Mode (10,9,8,7," + std::to_string(p / 256) + "," + std::to_string(p % 256) + ")";
  s.server.Expect("PASV", reply).AcceptData().Expect("RETR f", "150 ok").SendData("x").CloseData().Reply("226 ok");
  TMemoryStream m;
  s.ftp->Get(u"f", &m);
  EXPECT_EQ(Bytes(m), "x");
}

// Where a passive data connection goes. The scripted server listens on
// 127.0.0.1 only, so a connection to 127.0.0.2 (another loopback address)
// is refused: that shows which address the client chose.
TEST(FtpTransfer, PassiveDataConnectionGoesToTheControlPeer) {
  struct Case {
    const char* name;
    bool extended;
    bool useControlHost;
    std::string address;  // what the reply announces, as in the reply
    std::string outcome;
  } cases[] = {
      {"227 elsewhere, by default", false, true, "127,0,0,2", "ok"},
      {"227 elsewhere, followed when asked", false, false, "127,0,0,2", "EIdSocketError 10061"},
      {"227 unspecified, even when asked", false, false, "0,0,0,0", "ok"},
      {"227 multicast, even when asked", false, false, "224,0,0,1", "ok"},
      {"227 broadcast, even when asked", false, false, "255,255,255,255", "ok"},
      {"227 not an address, even when asked", false, false, "evil,example,com,x", "ok"},
      {"229 with an address, by default", true, true, "|1|127.0.0.2|", "ok"},
      {"229 with an address, never followed", true, false, "|1|127.0.0.2|", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.ftp->SetPassive(true);
    s.ftp->SetUseExtensionDataPort(c.extended);
    s.ftp->SetPassiveUseControlHost(c.useControlHost);
    s.Open(c.extended ? "211-Features:\n EPRT\n EPSV\n211 End" : "500 no");
    const uint16_t p = s.server.PassivePort();
    const std::string reply = c.extended ? "229 Entering Extended Passive Mode (" + c.address + std::to_string(p) + "|)"
                                         : "227 Entering Passive Mode (" + c.address + "," + std::to_string(p / 256) +
                                               "," + std::to_string(p % 256) + ")";
    s.server.Expect(c.extended ? "EPSV" : "PASV", reply);
    if (c.outcome == "ok") s.server.AcceptData().Expect("RETR f", "150 ok").SendData("x").CloseData().Reply("226 ok");
    TMemoryStream m;
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(Bytes(m), "x");
    }
    s.server.Finish();
  }
}

// With TransferTimeout 0 a data connection that stops sending is ended by
// the session's ReadTimeout instead of waiting for ever.
TEST(FtpTransfer, DataReadTimeoutFollowsTheSessionUnlessSet) {
  struct Case {
    int32_t transferTimeout;
    int32_t readTimeout;
    int32_t dataTimeout;
  } cases[] = {{0, 4000, 4000}, {1500, 4000, 1500}, {TimeoutInfinite, 4000, TimeoutInfinite}};
  for (const bool passive : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.transferTimeout) + (passive ? " passive" : " active"));
      FtpSession s;
      s.Open();
      s.ftp->SetPassive(passive);
      s.ftp->SetTransferTimeout(c.transferTimeout);
      s.ftp->SetReadTimeout(c.readTimeout);
      int32_t seen = 12345;
      s.ftp->SetOnDataChannelCreate(
          [&](TObject*, TIdTCPConnection* ADataChannel) { seen = ADataChannel->IOHandler()->ReadTimeout(); });
      if (passive) {
        s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "150 ok");
      } else {
        s.server.Expect("PORT *", "200 ok").Expect("RETR f", "150 ok").ConnectData();
      }
      s.server.SendData("x").CloseData().Reply("226 ok");
      TMemoryStream m;
      s.ftp->Get(u"f", &m);
      EXPECT_EQ(seen, c.dataTimeout);
    }
  }
}

// A control connection that is not a socket (a tunnel, a test script) has
// no data connection, but its transfers still end with their final reply,
// so the next command reads its own.
TEST(FtpTransfer, OverANonSocketControlHandlerTheFinalReplyIsRead) {
  for (const bool passive : {false, true}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto ftp = Create<TIdFTP>();
    auto* handler = CreateOwned<test::TScriptedIOHandler>(*ftp);
    ftp->SetIOHandler(handler);
    ftp->SetHost(u"127.0.0.1");
    ftp->SetUsername(u"user");
    ftp->SetPassword(u"secret");
    ftp->SetPassive(passive);
    // Between the two scripts the server is silent, not gone.
    handler->SetSilentWhenExhausted(true);
    handler->QueueData("220 ready\r\n500 no HOST\r\n331 pw\r\n230 in\r\n500 no FEAT\r\n200 A\r\n215 UNIX\r\n200 A\r\n");
    ftp->Connect();
    handler->ClearSent();
    handler->QueueData(std::string(passive ? "227 Entering Passive Mode (127,0,0,1,4,1)\r\n" : "") +
                       "150 Opening\r\n226 Transfer complete\r\n200 NOOP ok\r\n");
    TMemoryStream m;
    ftp->Get(u"f", &m);
    ftp->Noop();
    EXPECT_EQ(ftp->LastCmdResult()->Code(), u"200");
    EXPECT_EQ(handler->SentText(), std::string(passive ? "PASV\r\n" : "") + "RETR f\r\nNOOP\r\n");
  }
}

TEST(FtpTransfer, ExtendedCommandsAndTheirFallbacks) {
  {
    // EPSV answered with a port, then refused on the next transfer? No: the
    // fallback is per refusal. Here EPSV works twice.
    FtpSession s;
    s.ftp->SetUseExtensionDataPort(true);
    s.ftp->SetPassive(true);
    s.Open("211-Features:\n EPRT\n EPSV\n211 End");
    for (int i = 0; i < 2; ++i) {
      s.server.Expect("EPSV", s.server.EpsvReply()).AcceptData().Expect("RETR f", "150 ok");
      s.server.SendData("e").CloseData().Reply("226 ok");
      TMemoryStream m;
      s.ftp->Get(u"f", &m);
      EXPECT_EQ(Bytes(m), "e");
    }
  }
  {
    // EPSV refused: PASV follows, and later transfers go straight to PASV.
    FtpSession s;
    s.ftp->SetUseExtensionDataPort(true);
    s.ftp->SetPassive(true);
    s.Open("211-Features:\n EPRT\n EPSV\n211 End");
    s.server.Expect("EPSV", "500 no").Expect("PASV", s.server.PasvReply()).AcceptData();
    s.server.Expect("RETR f", "150 ok").SendData("1").CloseData().Reply("226 ok");
    s.server.Expect("PASV", s.server.PasvReply()).AcceptData();
    s.server.Expect("RETR f", "150 ok").SendData("2").CloseData().Reply("226 ok");
    TMemoryStream a, b;
    s.ftp->Get(u"f", &a);
    EXPECT_FALSE(s.ftp->UsingExtDataPort());
    s.ftp->Get(u"f", &b);
    EXPECT_EQ(Bytes(a) + Bytes(b), "12");
  }
  {
    // EPRT refused: PORT follows, and later transfers go straight to PORT.
    FtpSession s;
    s.ftp->SetUseExtensionDataPort(true);
    s.Open("211-Features:\n EPRT\n EPSV\n211 End");
    s.server.Expect("EPRT |1|127.0.0.1|*|", "500 no").Expect("PORT 127,0,0,1,*", "200 ok");
    s.server.Expect("RETR f", "150 ok").ConnectData().SendData("1").CloseData().Reply("226 ok");
    s.server.Expect("PORT 127,0,0,1,*", "200 ok");
    s.server.Expect("RETR f", "150 ok").ConnectData().SendData("2").CloseData().Reply("226 ok");
    TMemoryStream a, b;
    s.ftp->Get(u"f", &a);
    s.ftp->Get(u"f", &b);
    EXPECT_EQ(Bytes(a) + Bytes(b), "12");
  }
}

TEST(FtpTransfer, BadAddressReplies) {
  struct Case {
    const char* name;
    bool extended;
    std::string reply;
    bool aborSent;
    std::string outcome;
  } cases[] = {
      {"EPSV port 0", true, "229 Entering Extended Passive Mode (|||0|)", true,
       "EIdFTPServerSentInvalidPort: Server sent invalid port number (0)"},
      {"EPSV port not a number", true, "229 Entering Extended Passive Mode (|||abc|)", true,
       "EIdFTPServerSentInvalidPort: Server sent invalid port number (abc)"},
      {"EPSV port too large", true, "229 (|||70000|)", true,
       "EIdFTPServerSentInvalidPort: Server sent invalid port number (70000)"},
      {"PASV port fields not numbers", false, "227 Entering Passive Mode (127,0,0,1,x,y)", false,
       "EConvertError: 'x' is not a valid integer value"},
      {"PASV refused", false, "425 no passive", false, "EIdReplyRFCError 425"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.ftp->SetPassive(true);
    if (c.extended) s.ftp->SetUseExtensionDataPort(true);
    s.Open(c.extended ? "211-Features:\n EPRT\n EPSV\n211 End" : "500 no");
    s.server.Expect(c.extended ? "EPSV" : "PASV", c.reply);
    if (c.aborSent) s.server.Expect("ABOR", "225 ok");
    TMemoryStream m;
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), c.outcome);
    EXPECT_EQ(s.ftp->DataChannel(), nullptr);
    s.server.Finish();
  }
}

TEST(FtpTransfer, RefusedRetrieve) {
  {
    // Active: the refusal is raised, nothing more is read, the new local
    // file stays (empty).
    FtpSession s;
    s.Open();
    std::vector<String> statuses;
    s.ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { statuses.push_back(t); });
    bool afterGet = false;
    s.ftp->SetOnAfterGet([&](TObject*, TStream*) { afterGet = true; });
    s.server.Expect("PORT *", "200 ok").Expect("RETR f", "550 No such file");
    s.server.Expect("NOOP", "200 ok");
    String path = TempPath("refused");
    DeleteFile(path);
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", path, true, false); }), "EIdReplyRFCError 550");
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(afterGet);
    EXPECT_EQ(statuses.back(), u"Transfer aborted");
    s.ftp->Noop();  // the control connection is in step
    DeleteFile(path);
  }
  {
    // Passive 450 is a refusal like any other: the download raises.
    FtpSession s;
    s.Open();
    s.ftp->SetPassive(true);
    bool afterGet = false;
    s.ftp->SetOnAfterGet([&](TObject*, TStream*) { afterGet = true; });
    s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("RETR f", "450 busy");
    s.server.Expect("NOOP", "200 ok");
    TMemoryStream m;
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), "EIdReplyRFCError 450");
    EXPECT_FALSE(afterGet);
    EXPECT_EQ(m.Size(), 0);
    s.ftp->Noop();
  }
  {
    // A final reply outside the accepted list.
    FtpSession s;
    s.Open();
    s.server.Expect("PORT *", "200 ok").Expect("RETR f", "150 ok").ConnectData().SendData("x").CloseData();
    s.server.Reply("451 local error");
    TMemoryStream m;
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), "EIdReplyRFCError 451");
  }
}

TEST(FtpTransfer, ActiveWithoutIncomingConnection) {
  FtpSession s;
  s.Open();
  s.ftp->SetListenTimeout(200);
  s.server.Expect("PORT *", "200 ok").Expect("RETR f", "150 ok").Reply("425 Can't open data connection");
  TMemoryStream m;
  EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), "EIdAcceptTimeout: Accept timed out.");
  EXPECT_EQ(s.ftp->DataChannel(), nullptr);
}

// The data connection keeps the session's connect time-out: a passive port
// that never answers ends the transfer with the time-out instead of a
// connect that waits for the system's own limit.
TEST(FtpTransfer, PassiveConnectKeepsTheSessionsConnectTimeout) {
  uint16_t port = 0;
  test::UniqueFd listener = test::ListenLoopback(port, 0);
  std::vector<test::UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    test::UniqueFd f = test::ConnectLoopback(port, test::LoopbackFamily::IPv4, std::chrono::milliseconds(200));
    if (!f.Valid()) break;
    fillers.push_back(std::move(f));
  }
  ASSERT_FALSE(fillers.empty());
  FtpSession s;
  s.ftp->SetConnectTimeout(500);
  s.ftp->SetReadTimeout(1000);
  s.Open();
  s.ftp->SetPassive(true);
  s.server.Expect("PASV", "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                              std::to_string(port % 256) + ")");
  TMemoryStream m;
  EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", &m); }), "EIdConnectTimeout: Connect timed out.");
  EXPECT_EQ(s.ftp->DataChannel(), nullptr);
}

TEST(FtpTransfer, ResumeProbeAndFileChoice) {
  String path = TempPath("resume");
  DeleteFile(path);
  {
    // Resume with a missing file: probe once, REST 0 before RETR.
    FtpSession s;
    s.Open();
    s.server.Expect("REST 1", "350 ok").Expect("REST 0", "350 ok");
    s.server.Expect("PORT *", "200 ok").Expect("REST 0", "350 ok").Expect("RETR f", "150 ok");
    s.server.ConnectData().SendData("abc").CloseData().Reply("226 ok");
    s.ftp->Get(u"f", path, false, true);
    // A cut download continues where the file ends; no second probe.
    s.server.Expect("PORT *", "200 ok").Expect("REST 3", "350 ok").Expect("RETR f", "150 ok");
    s.server.ConnectData().SendData("def").CloseData().Reply("226 ok");
    s.ftp->Get(u"f", path, false, true);
    TMemoryStream got;
    got.LoadFromFile(path);
    EXPECT_EQ(Bytes(got), "abcdef");
    // Overwrite and resume together with an existing file: refused locally.
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", path, true, true); }),
              "EIdFTPFileAlreadyExists: Destination file already exists.");
    s.server.Finish();
  }
  {
    // No resume support: an existing file is refused before any transfer.
    FtpSession s;
    s.Open();
    s.server.Expect("REST 1", "502 no").Expect("REST 0", "502 no");
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"f", path, false, true); }),
              "EIdFTPFileAlreadyExists: Destination file already exists.");
    s.server.Finish();
    EXPECT_EQ(s.CommandsAfter(kOpening).size(), 2u);
  }
  DeleteFile(path);
}

TEST(FtpTransfer, StoreVariants) {
  struct Case {
    const char* name;
    bool passive;
    std::function<void(TIdFTP&, TStream&)> action;
    std::vector<test::ScriptStep> before;  // commands before the store command
    std::string command;
    std::string received;
  } cases[] = {
      {"whole stream whatever its position",
       false,
       [](TIdFTP& f, TStream& m) {
         m.Seek(0, soEnd);
         f.Put(&m, u"dst");
       },
       {},
       "STOR dst",
       "0123456789"},
      {"from a start position with REST",
       false,
       [](TIdFTP& f, TStream& m) { f.Put(&m, u"dst", false, 4); },
       {{"REST 4", "350 ok"}},
       "STOR dst",
       "456789"},
      {"append from the current position",
       false,
       [](TIdFTP& f, TStream& m) {
         m.SetPosition(7);
         f.Put(&m, u"dst", true);
       },
       {},
       "APPE dst",
       "789"},
      {"unique name with a start position but no REST",
       false,
       [](TIdFTP& f, TStream& m) { f.StoreUnique(&m, 8); },
       {},
       "STOU",
       "89"},
  };
  // A file goes out by another road than memory where the system can send
  // from a file itself: both start where the stream says.
  const String path = TempPath("store");
  for (const bool fromFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromFile ? ", from a file" : ", from memory"));
      FtpSession s;
      s.Open();
      TMemoryStream memory;
      std::unique_ptr<TFileStream> file;
      if (fromFile) file = std::make_unique<TFileStream>(path, fmCreate);
      TStream& m = fromFile ? static_cast<TStream&>(*file) : memory;
      m.WriteBuffer("0123456789", 10);
      s.server.Expect("PORT *", "200 ok");
      test::AddSteps(s.server, c.before);
      s.server.Expect(c.command, "150 ok").ConnectData().ReceiveData().Reply("226 ok");
      c.action(*s.ftp, m);
      s.server.Finish();
      EXPECT_EQ(s.server.DataReceived(), c.received);
    }
  }
  DeleteFile(path);
}

TEST(FtpTransfer, PassiveStoreSendsTheCommandBeforeConnecting) {
  FtpSession s;
  s.Open();
  s.ftp->SetPassive(true);
  TMemoryStream m;
  m.WriteBuffer("data", 4);
  // The server sees STOR first, then the connection, then answers.
  s.server.Expect("PASV", s.server.PasvReply()).Expect("STOR dst").AcceptData().Reply("150 ok");
  s.server.ReceiveData().Reply("226 ok");
  s.ftp->Put(&m, u"dst");
  s.server.Finish();
  EXPECT_EQ(s.server.DataReceived(), "data");
}

TEST(FtpTransfer, PutRefusalsBeforeAnyCommand) {
  FtpSession s;
  s.Open();
  TMemoryStream m;
  EXPECT_EQ(Outcome([&] { s.ftp->Put(&m, u""); }),
            "EIdFTPUploadFileNameCanNotBeEmpty: The destination filename can not be empty");
  EXPECT_THROW(s.ftp->Put(TempPath("missing-source"), u"x"), EFOpenError);
  s.server.Finish();
  EXPECT_TRUE(s.CommandsAfter(kOpening).empty());
}

TEST(FtpTransfer, AbortWithoutTransferReadsOneReply) {
  FtpSession s;
  s.Open();
  s.server.Expect("ABOR", "225 No transfer to abort");
  s.ftp->Abort();
  s.server.Expect("NOOP", "200 ok");
  s.ftp->Noop();
}

TEST(FtpTransfer, AbortFromAnotherThreadWhileDataMoves) {
  // Under Wine, shutting the data socket down does not wake the transferring
  // thread's wait on it, so the abort would wait for the server instead.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine: a shut-down socket does not end another thread's wait";
  struct Case {
    const char* Name;
    const char* Replies;  // what the server answers once ABOR arrives
  };
  const Case cases[] = {
      {"transfer aborted, then abort done", "426 Transfer aborted\n226 Abort successful"},
      {"transfer done, then abort done", "226 Transfer complete\n225 Nothing to abort"},
      {"nothing in progress any more", "225 No transfer to abort"},
      // pure-ftpd when the data connection broke before it saw ABOR: the
      // end of the transfer comes coded 150, then a single 226.
      {"preliminary code, then one 226",
       "150 0.217 seconds (measured here), 27.71 Mbytes per second\n226 Since you see this ABOR must've succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FtpSession s;
    s.Open();
    std::mutex mu;
    std::condition_variable cv;
    bool moving = false;
    s.ftp->SetOnWork([&](TObject*, TWorkMode, int64_t n) {
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu);
        moving = true;
        cv.notify_all();
      }
    });
    // The server sends more than one read chunk and keeps the data
    // connection open.
    const size_t sent = static_cast<size_t>(IdDefaultRecvBufferSize) + 7000;
    s.server.Expect("PORT *", "200 ok").Expect("RETR big", "150 ok").ConnectData().SendData(std::string(sent, 'x'));
    s.server.Expect("ABOR", c.Replies);
    std::string abortOutcome = "not run";
    std::thread aborter([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return moving; })) {
        lock.unlock();
        abortOutcome = Outcome([&] { s.ftp->Abort(); });
      }
    });
    std::vector<String> statuses;
    s.ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { statuses.push_back(t); });
    TMemoryStream m;
    EXPECT_EQ(Outcome([&] { s.ftp->Get(u"big", &m); }), "ok");
    aborter.join();
    EXPECT_EQ(abortOutcome, "ok");
    EXPECT_GE(m.Size(), IdDefaultRecvBufferSize);
    EXPECT_LE(m.Size(), static_cast<int64_t>(sent));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), u"Transfer aborted");
    EXPECT_EQ(s.ftp->DataChannel(), nullptr);
    // Every reply of the abort was taken: the next command gets its own.
    s.server.Expect("NOOP", "200 ok");
    EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
  }
}

TEST(FtpTransfer, TransferTypeIsLeftAloneDuringATransfer) {
  FtpSession s;
  s.Open();
  s.ftp->SetOnWork([&](TObject*, TWorkMode, int64_t) { s.ftp->SetTransferType(ftBinary); });
  s.server.Expect("PORT *", "200 ok").Expect("RETR f", "150 ok").ConnectData().SendData("x").CloseData();
  s.server.Reply("226 ok");
  TMemoryStream m;
  s.ftp->Get(u"f", &m);
  EXPECT_EQ(s.ftp->TransferType(), ftASCII);
}

TEST(FtpTransfer, DataChannelHooks) {
  FtpSession s;
  s.Open();
  int created = 0, destroyed = 0;
  s.ftp->SetOnDataChannelCreate([&](TObject*, TIdTCPConnection* c) { created += c != nullptr; });
  s.ftp->SetOnDataChannelDestroy([&](TObject*, TIdTCPConnection* c) { destroyed += c != nullptr; });
  s.server.Expect("PORT *", "200 ok").Expect("RETR f", "550 no");
  TMemoryStream m;
  Outcome([&] { s.ftp->Get(u"f", &m); });
  EXPECT_EQ(created, 1);
  EXPECT_EQ(destroyed, 1);
}

// With the peer check on, a ListenTimeout of 0 still takes a connection
// that is already waiting (one look, as without the check).
TEST(FtpTransfer, ActiveModeWithoutAWaitTakesAWaitingConnection) {
  FtpSession s;
  s.Open();
  s.ftp->SetListenTimeout(0);
  // The server connects before it answers RETR, so the connection waits in
  // the queue when the client looks.
  s.server.Expect("PORT *", "200 ok").Expect("RETR f").ConnectData().Reply("150 ok");
  s.server.SendData("queued").CloseData().Reply("226 ok");
  TMemoryStream m;
  s.ftp->Get(u"f", &m);
  EXPECT_EQ(Bytes(m), "queued");
}

TEST(FtpTransfer, ActiveModeAcceptsOnlyTheControlPeer) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "check on" : "check off");
    FtpSession s;
    s.Open();
    s.ftp->SetDataPeerCheck(check);
    s.ftp->SetListenTimeout(3000);
    // The server holds its answer to RETR until the third party has
    // connected, so that connection is first in the queue.
    s.server.Expect("PORT *", "200 ok").Expect("RETR f");
    test::UniqueFd rogue;
    std::thread t([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::vector<std::string> cmds;
      while (std::chrono::steady_clock::now() < deadline) {
        cmds = s.server.Commands();
        if (!cmds.empty() && cmds.back() == "RETR f") break;
        s.server.WaitUntilScriptDone(std::chrono::milliseconds(5));
      }
      int a = 0, b = 0, c1 = 0, d = 0, p1 = 0, p2 = 0;
      for (const auto& c : cmds) {
        if (c.rfind("PORT ", 0) == 0) std::sscanf(c.c_str(), "PORT %d,%d,%d,%d,%d,%d", &a, &b, &c1, &d, &p1, &p2);
      }
      // A third party racing the server to the announced port.
      rogue = test::ConnectLoopbackFrom("127.0.0.2", static_cast<uint16_t>(p1 * 256 + p2));
      if (rogue.Valid()) {
        test::SendAll(rogue.Get(), "EVIL");
        test::ShutdownSend(rogue.Get());
      }
      s.server.Reply("150 ok");
      if (check) {
        s.server.ConnectData().SendData("good").CloseData();
      }
      s.server.Reply("226 ok");
    });
    TMemoryStream m;
    std::string outcome = Outcome([&] { s.ftp->Get(u"f", &m); });
    t.join();
    ASSERT_TRUE(rogue.Valid()) << "could not connect from 127.0.0.2";
    rogue.Reset();
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(Bytes(m), check ? "good" : "EVIL");
  }
}

}  // namespace
}  // namespace vlk
