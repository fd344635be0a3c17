// The simple commands against the scripted server: the exact command sent,
// the reply codes accepted, the result, and what a refusal or a 421 does.
#include <gtest/gtest.h>

#include <functional>

#include "FtpSession.h"
#include "compress/IdZLibCompressorBase.h"
#include "core/IdExceptionCore.h"
#include "support/ScopedTimeZone.h"

namespace vlk {
namespace {

using test::FtpSession;
using test::Outcome;
using test::Script;

// These are HOST, USER, PASS, FEAT, TYPE A, SYST and TYPE A, the commands of a plain login.
// CommandsAfter skips this many, so a change to the connect sequence changes this number and
// shifts the counts checked in this file.
constexpr size_t kOpeningCommands = 7;

// One row of the table: the steps the server is to play, the call to make and what it must leave
// behind. The outcome is compared as a prefix, so a row may give the error class and code and
// leave out the server's text.
struct CommandCase {
  const char* name;
  // Order matters here: each pair is the command expected next and the reply to it. An empty
  // script asserts that the call sends nothing.
  Script script;
  std::function<std::string(TIdFTP&)> action;  // returns the result as text
  std::string outcome;                         // "ok" or the error
  std::string result;                          // when ok
  bool connectedAfter;
};

std::string Str(const String& s) { return StringToUtf8(s); }

// Each action turns its result into text so that one table can hold calls of different types: a
// comparison gives "1" when true, and a TDateTime of zero prints as "0.000000". The SIZE rows
// expect TYPE A after a refusal or an unreadable number too, because the type set for the query
// has to be put back in either case.
const CommandCase kCommandCases[] = {
    {"NOOP accepted",
     {{"NOOP", "200 OK"}},
     [](TIdFTP& f) {
       f.Noop();
       return std::string();
     },
     "ok",
     "",
     true},
    {"NOOP refused",
     {{"NOOP", "500 No"}},
     [](TIdFTP& f) {
       // An ordinary refusal raises the error but leaves the control connection open, unlike the
       // 421 in the next row.
       f.Noop();
       return std::string();
     },
     "EIdReplyRFCError 500",
     "",
     true},
    {"NOOP answered 421 closes without QUIT",
     {{"NOOP", "421 Timeout"}},
     [](TIdFTP& f) {
       // The script holds one step, so a QUIT sent after the 421 would make the command count 2
       // and fail the row.
       f.Noop();
       return std::string();
     },
     "EIdFTPServiceNotAvailable 421",
     "",
     false},
    {"421 to a command that accepts any code",
     {{"XYZ", "421 Going down"}},
     [](TIdFTP& f) { return std::to_string(f.Quote(u"XYZ")); },
     "EIdFTPServiceNotAvailable 421",
     "",
     false},
    {"PWD with a quoted path and a comment",
     {{"PWD", "257 \"/home/user\" is current directory"}},
     [](TIdFTP& f) { return Str(f.RetrieveCurrentDir()); },
     "ok",
     "/home/user",
     true},
    {"PWD without quotes",
     {{"PWD", "257 /home/user"}},
     [](TIdFTP& f) { return Str(f.RetrieveCurrentDir()); },
     "ok",
     "",
     true},
    {"SIZE switches to binary and back",
     {{"TYPE I", "200 ok"}, {"SIZE f", "213 1048576"}, {"TYPE A", "200 ok"}},
     [](TIdFTP& f) { return std::to_string(f.Size(u"f")); },
     "ok",
     "1048576",
     true},
    {"SIZE refused gives -1",
     {{"TYPE I", "200 ok"}, {"SIZE f", "550 No such file"}, {"TYPE A", "200 ok"}},
     [](TIdFTP& f) { return std::to_string(f.Size(u"f")); },
     "ok",
     "-1",
     true},
    {"SIZE with a text that is not a number",
     {{"TYPE I", "200 ok"}, {"SIZE f", "213 big"}, {"TYPE A", "200 ok"}},
     [](TIdFTP& f) { return std::to_string(f.Size(u"f")); },
     "ok",
     "-1",
     true},
    {"MKD",
     {{"MKD d", "257 \"d\" created"}},
     [](TIdFTP& f) {
       // The 257 counts as success; the path quoted in the reply is not handed back, hence the
       // empty result.
       f.MakeDir(u"d");
       return std::string();
     },
     "ok",
     "",
     true},
    {"RMD refused",
     {{"RMD d", "550 Not empty"}},
     [](TIdFTP& f) {
       f.RemoveDir(u"d");
       return std::string();
     },
     "EIdReplyRFCError 550",
     "",
     true},
    {"DELE",
     {{"DELE f", "250 Deleted"}},
     [](TIdFTP& f) {
       f.Delete(u"f");
       return std::string();
     },
     "ok",
     "",
     true},
    {"CWD and CDUP",
     {{"CWD d", "250 ok"}, {"CDUP", "200 ok"}},
     [](TIdFTP& f) {
       // The two replies differ on purpose: 250 and 200 both have to pass as success.
       f.ChangeDir(u"d");
       f.ChangeDirUp();
       return std::string();
     },
     "ok",
     "",
     true},
    {"RNFR refused sends no RNTO",
     {{"RNFR a", "550 No"}},
     [](TIdFTP& f) {
       // The 550 raises out of Rename before its second half. An RNTO sent anyway would make two
       // commands against a script of one.
       f.Rename(u"a", u"b");
       return std::string();
     },
     "EIdReplyRFCError 550",
     "",
     true},
    {"RNFR then RNTO",
     {{"RNFR a", "350 Ready"}, {"RNTO b", "250 Renamed"}},
     [](TIdFTP& f) {
       // RNFR succeeds with the intermediate code 350, and that is what lets RNTO follow.
       f.Rename(u"a", u"b");
       return std::string();
     },
     "ok",
     "",
     true},
    {"ALLO, SITE, OPTS, STRU, SMNT",
     {{"ALLO 1024", "200 ok"},
      {"SITE CHMOD 600 f", "200 ok"},
      {"OPTS UTF8 ON", "200 ok"},
      {"STRU R", "500 no"},
      {"SMNT /x", "202 superfluous"}},
     [](TIdFTP& f) {
       // The five calls must stay in the order of the script. The 500 to STRU and the 202 to SMNT
       // raise nothing, so the outcome is still "ok"; a stricter check of either reply would stop
       // the action there and leave later steps unsent.
       f.Allocate(1024);
       f.Site(u"CHMOD 600 f");
       f.SetCmdOpt(u"UTF8", u"ON");
       f.FileStructure(dsRecord);
       f.StructureMount(u"/x");
       return std::string();
     },
     "ok",
     "",
     true},
    {"STAT lines",
     {{"STAT", "211-Status\n connected\n211 End"}},
     [](TIdFTP& f) {
       // All three lines arrive in the list with the 211 codes removed. The middle line also loses
       // its leading blank, so " connected" becomes "connected".
       TStringList l;
       f.Status(l);
       return Str(l.Text());
     },
     "ok",
     "Status\r\nconnected\r\nEnd\r\n",
     true},
    {"HELP alone",
     {{"HELP", "214 Help ok"}},
     [](TIdFTP& f) {
       // A one-line reply goes through the same path as a long one and gives a list of one line.
       TStringList l;
       f.Help(l);
       return Str(l.Text());
     },
     "ok",
     "Help ok\r\n",
     true},
    {"Quote returns any code",
     {{"XCUP", "502 Not implemented"}},
     [](TIdFTP& f) { return std::to_string(f.Quote(u"XCUP")); },
     "ok",
     "502",
     true},
    {"150 reply with an inner 226 line",
     {{"XRET", "150-Opening\n226 inner line\n150 Done"}},
     [](TIdFTP& f) {
       // A line with a code and a blank ends a reply only if the code is the one that opened it.
       // "226 inner line" is therefore text and keeps its number, and the reply runs on to "150
       // Done".
       f.Quote(u"XRET");
       return std::to_string(f.LastCmdResult()->NumericCode()) + "|" + Str(f.LastCmdResult()->Text().Text());
     },
     "ok",
     "150|Opening\r\n226 inner line\r\nDone\r\n",
     true},
    {"230 reply whose middle line repeats 230-",
     {{"XLOG", "230-Hello\n230-Again\n230 Done"}},
     [](TIdFTP& f) {
       // Here the middle line has the right code but a hyphen after it, so it does not end the
       // reply. Its prefix is removed all the same, which leaves "Again".
       f.Quote(u"XLOG");
       return Str(f.LastCmdResult()->Text().Text());
     },
     "ok",
     "Hello\r\nAgain\r\nDone\r\n",
     true},
    {"reply with an invalid code",
     {{"NOOP", "abc hello"}},
     [](TIdFTP& f) {
       // The first three characters have to form a valid code. "abc" does not, which raises the
       // general EIdException instead of a reply error, and the connection stays open.
       f.Noop();
       return std::string();
     },
     "EIdException: Reply Code is not valid: abc",
     "",
     true},
    {"MDTM with a stamp",
     {{"MDTM f", "213 20240301080509"}},
     [](TIdFTP& f) { return std::to_string(f.FileDate(u"f", true) == EncodeDateTime(2024, 3, 1, 8, 5, 9, 0)); },
     "ok",
     "1",
     true},
    {"MDTM refused gives 0",
     {{"MDTM f", "550 No"}},
     [](TIdFTP& f) { return std::to_string(f.FileDate(u"f", true)); },
     "ok",
     "0.000000",
     true},
    {"MODE S when already stream sends nothing",
     {},
     [](TIdFTP& f) {
       // Stream is the mode a new session starts in, so the request changes nothing and the empty
       // script holds.
       f.TransferMode(dmStream);
       return std::string();
     },
     "ok",
     "",
     true},
    {"MODE Z without a compressor",
     {},
     [](TIdFTP& f) {
       // The missing compressor is noticed before any command goes out, so the server's mode
       // cannot end up different from the client's.
       f.TransferMode(dmDeflate);
       return std::string();
     },
     "EIdFTPMissingCompressor: No Compressor is assigned.",
     "",
     true},
    {"LANG without the feature sends nothing",
     {},
     [](TIdFTP& f) {
       // Asking for a language the server did not list is passed over silently: no command and no
       // error.
       f.SetLang(u"fr");
       return std::string();
     },
     "ok",
     "",
     true},
    {"TYPE written while connected",
     {{"TYPE I", "200 ok"}},
     [](TIdFTP& f) {
       // The number read back is the enum value, 1 for ftBinary and 0 for ftASCII.
       f.SetTransferType(ftBinary);
       return std::to_string(f.TransferType());
     },
     "ok",
     "1",
     true},
    {"TYPE refused keeps the old value",
     {{"TYPE I", "504 no"}},
     [](TIdFTP& f) {
       // The refusal is caught here so that the action can go on to read the property; uncaught,
       // it would become the outcome and the kept value would go unchecked.
       try {
         f.SetTransferType(ftBinary);
       } catch (const EIdReplyRFCError&) {
       }
       // Still 0, so the new type is stored only once the server has accepted it. Storing it
       // earlier would leave client and server disagreeing about the type.
       return std::to_string(f.TransferType());
     },
     "ok",
     "0",
     true},
    {"TYPE with the current value sends nothing",
     {},
     [](TIdFTP& f) {
       // The opening sequence has already set ASCII, so writing the same value must not cost
       // another TYPE.
       f.SetTransferType(ftASCII);
       return std::string();
     },
     "ok",
     "",
     true},
};

// Each row gets a session and server of its own, since several rows end with the connection closed
// or the transfer type changed.
TEST(FtpCommands, Table) {
  for (const auto& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.Open();
    // The steps are queued after Open and before the action, because the server has to know the
    // reply by the time the command arrives.
    test::AddSteps(s.server, c.script);
    std::string result;
    std::string outcome = Outcome([&] { result = c.action(*s.ftp); });
    // Cutting the actual outcome to the expected length makes this a prefix test. An outcome
    // shorter than expected is left whole by substr and still fails.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
    if (c.outcome == "ok") {
      // After an error the action has returned nothing and the text is still empty, so it is
      // compared for successful rows only.
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(s.ftp->Connected(), c.connectedAfter);
    s.server.Finish();
    // Exactly the scripted commands went out (Finish flags missing ones).
    EXPECT_EQ(s.CommandsAfter(kOpeningCommands).size(), c.script.size());
  }
}

// A line break (or NUL) in a name, path or argument would let it carry a
// second command ("a.txt\r\nDELE important.db"). Every such value is refused
// before its command goes out; the commands a method sends before it (the
// TYPE change of SIZE, RNFR before RNTO) are its own, and the session stays
// usable.
TEST(FtpCommands, LineBreaksInArgumentsAreRefusedBeforeSending) {
  // Compared in full below, not as a prefix, so the message is fixed too and cannot start quoting
  // the rejected text.
  const std::string refused =
      "EIdInvalidCommandCharacter: The command was not sent: it contains a CR, LF or NUL character.";
  // The SIZE row shows that the type is restored even though the command between the two TYPEs was
  // refused. The NUL row passes its length, 13 (11 characters, the NUL and the "b"), because a
  // plain literal would be cut at the NUL and the argument would look harmless.
  struct Case {
    const char* name;
    bool passive;
    Script before;  // commands the method sends before the refused one
    std::function<void(TIdFTP&)> action;
  } cases[] = {
      {"SIZE with CR LF",
       false,
       {{"TYPE I", "200 ok"}, {"TYPE A", "200 ok"}},
       [](TIdFTP& f) { f.Size(u"a.txt\r\nDELE important.db"); }},
      {"DELE with a bare LF", false, {}, [](TIdFTP& f) { f.Delete(u"a.txt\nRMD /"); }},
      {"CWD with a bare CR", false, {}, [](TIdFTP& f) { f.ChangeDir(u"dir\rDELE x"); }},
      {"SITE with a NUL", false, {}, [](TIdFTP& f) { f.Site(String(u"CHMOD 600 a\0b", 13)); }},
      {"a quoted command", false, {}, [](TIdFTP& f) { f.Quote(u"NOOP\r\nDELE x"); }},
      {"the new name of a rename", false, {{"RNFR a", "350 ok"}}, [](TIdFTP& f) { f.Rename(u"a", u"b\r\nDELE x"); }},
      {"RETR, before the address commands",
       false,
       {},
       [](TIdFTP& f) {
         // No PORT or EPRT step is scripted, so the name has to be checked before the data
         // connection is prepared.
         TMemoryStream m;
         f.Get(u"f\r\nDELE x", &m);
       }},
      {"passive STOR, before PASV",
       true,
       {},
       [](TIdFTP& f) {
         // Same rule for an upload: with no PASV step in the script, a check made only when STOR
         // is built would come too late.
         TMemoryStream m;
         m.WriteBuffer("data", 4);
         f.Put(&m, u"up\r\nDELE x");
       }},
      {"a listing specifier", true, {}, [](TIdFTP& f) { f.List(nullptr, u"*\r\nDELE x", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.Open();
    // Decides which address command a transfer would begin with; set after Open, as the login does
    // not depend on it.
    s.ftp->SetPassive(c.passive);
    test::AddSteps(s.server, c.before);
    EXPECT_EQ(Outcome([&] { c.action(*s.ftp); }), refused);
    // A further command proves that client and server are still in step: had any part of the
    // refused text gone out, the server would see that instead of NOOP.
    s.server.Expect("NOOP", "200 ok");
    EXPECT_EQ(Outcome([&] { s.ftp->Noop(); }), "ok");
    s.server.Finish();
    // The one extra is the NOOP. The SIZE row, for example, gives TYPE I, TYPE A and NOOP, which
    // is 3.
    EXPECT_EQ(s.CommandsAfter(kOpeningCommands).size(), c.before.size() + 1);
  }
}

// The login needs its own test because its values are set as properties and are first used inside
// Connect.
TEST(FtpCommands, ALoginValueWithALineBreakIsNeverSent) {
  for (const bool inPassword : {false, true}) {
    SCOPED_TRACE(inPassword ? "password" : "user name");
    FtpSession s;
    if (inPassword) {
      s.ftp->SetPassword(u"secret\r\nDELE important.db");
    } else {
      s.ftp->SetUsername(u"user\r\nDELE important.db");
    }
    // The opening is scripted by hand since it breaks off early. The 500 to HOST does not stop the
    // login.
    s.server.Reply("220 ready").Expect("HOST [127.0.0.1]", "500 no");
    // A bad password is reached only after the user name has been accepted; a bad user name is
    // refused before any USER goes out.
    if (inPassword) s.server.Expect("USER user", "331 Password required");
    // The failed login still says goodbye: no bad bytes were sent, so the connection is in order
    // and QUIT can go over it.
    s.server.Expect("QUIT", "221 bye");
    const std::string outcome = Outcome([&] { s.ftp->Connect(); });
    // The message names no part of the value (it may be a password).
    EXPECT_EQ(outcome, "EIdInvalidCommandCharacter: The command was not sent: it contains a CR, LF or NUL character.");
    EXPECT_FALSE(s.ftp->Connected());
    s.server.Finish();
  }
}

TEST(FtpCommands, ReplyThatNeverEndsFailsWhenTheServerCloses) {
  FtpSession s;
  s.Open();
  // The hyphen after 211 promises more lines, and "second line" has no closing code, so the client
  // goes on reading until the connection ends.
  s.server.Expect("STAT", "211-first line\nsecond line");
  s.server.CloseControl();
  EXPECT_THROW(
      {
        TStringList l;
        s.ftp->Status(l);
      },
      EIdConnClosedGracefully);
}

TEST(FtpCommands, ReplyThatNeverEndsTimesOut) {
  FtpSession s;
  s.Open();
  // Set after Open, so the opening keeps the normal limit. The server stays connected but silent
  // after its first line; the read time-out of 300 ms comes before the reply's own deadline, by
  // default twice that, 600 ms.
  s.ftp->SetReadTimeout(300);
  s.server.Expect("STAT", "211-first line");
  TStringList l;
  EXPECT_THROW(s.ftp->Status(l), EIdReadTimeout);
}

// A server that keeps a multi-line reply going is stopped at a bound (its
// characters or its lines), and the connection, which can no longer find
// the next reply, is closed. A long but finite reply (a big STAT listing)
// is still read whole.
TEST(FtpCommands, ReplyLengthIsBounded) {
  const std::string line(98, 'x');  // 100 characters with CR LF
  // The rows sit on both sides of the limits. 9998 inner lines plus the first and last make 10,000
  // and pass, while 9999 make 10,001 and fail. The last row sets -1 so that the line limit does
  // not step in first: 16777216 / 100 + 10 is 167,782 lines, or 16,778,200 characters, just past
  // the character limit.
  struct Case {
    size_t lines;  // between the first and the last line
    bool ends;
    int32_t maxLines;  // 0: the default
    std::string outcome;
  };
  const std::string tooManyLines = "EIdReplyError: The server's reply has too many lines (more than 10000).";
  const Case cases[] = {
      {20000, true, 30000, "ok"},  // 2 MB
      {9998, true, 0, "ok"},       // 10,000 lines with the first and the last
      {9999, true, 0, tooManyLines},
      {20000, true, 0, tooManyLines},
      {TIdTCPConnection::MaxReplyLength / 100 + 10, false, -1,
       "EIdReplyError: The server's reply is too long (more than 16777216 characters)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    FtpSession s;
    s.Open();
    // Zero is this table's mark for the default and is not passed on to the client.
    if (c.maxLines != 0) s.ftp->SetMaxReplyLines(c.maxLines);
    std::string reply = "211-status follows";
    // The inner lines begin with "x", so none can be taken for the closing "211 " line.
    for (size_t i = 0; i < c.lines; ++i) reply += "\n" + line;
    if (c.ends) reply += "\n211 end";
    s.server.Expect("STAT", reply);
    TStringList l;
    EXPECT_EQ(Outcome([&] { s.ftp->Status(l); }), c.outcome);
    if (c.outcome == "ok") {
      // The texts of the first and last lines are in the list too, so 20000 inner lines give
      // 20002.
      EXPECT_EQ(l.Count(), static_cast<int32_t>(c.lines) + 2);
      EXPECT_TRUE(s.ftp->Connected());
    } else {
      EXPECT_FALSE(s.ftp->Connected());
    }
  }
}

// A reply whose lines trickle in, each well within the read time-out, ends
// at the reply's own deadline (twice ReadTimeout unless set) with the
// connection closed; without a deadline the same reply is read whole.
TEST(FtpCommands, ReplyHasADeadline) {
  struct Case {
    int32_t replyTimeout;
    std::string outcome;
  };
  // With a read time-out of 1000 ms, 0 leaves the default deadline of 2000 ms. The reply needs at
  // least 3000 ms, so both finite deadlines pass while lines are still arriving, and the 100 ms
  // gaps stay far below the read time-out.
  const Case cases[] = {
      {0, "EIdReplyTimeout: The server's reply did not arrive whole within 2000 ms."},
      {700, "EIdReplyTimeout: The server's reply did not arrive whole within 700 ms."},
      {TimeoutInfinite, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyTimeout);
    FtpSession s;
    s.Open();
    s.ftp->SetReadTimeout(1000);
    if (c.replyTimeout != 0) s.ftp->SetReplyTimeout(c.replyTimeout);
    // 30 lines 100 ms apart: at least 3 s in all, whatever the machine's load.
    s.server.Expect("STAT", "211-status follows");
    // These steps wait for no command: after the answer to STAT the server sends them one by one.
    for (int i = 0; i < 30; ++i) s.server.Pause(std::chrono::milliseconds(100)).Reply(" line");
    s.server.Reply("211 end");
    TStringList l;
    EXPECT_EQ(Outcome([&] { s.ftp->Status(l); }), c.outcome);
    EXPECT_EQ(s.ftp->Connected(), c.outcome == "ok");
    if (c.outcome == "ok") {
      // 30 trickled lines plus the first and the last.
      EXPECT_EQ(l.Count(), 32);
    }
  }
}

// With no connection there is nobody to send TYPE to, so the setter just keeps the value and
// raises nothing.
TEST(FtpCommands, TransferTypeWhileDisconnectedIsStoredSilently) {
  auto ftp = Create<TIdFTP>();
  ftp->SetTransferType(ftBinary);
  EXPECT_EQ(ftp->TransferType(), ftBinary);
}

// A row describes what the server reveals about itself while connecting, which decides the command
// and the stamp form used later. A "*" in the expected command stands for text that depends on the
// machine's time zone.
struct ModTimeCase {
  const char* name;
  std::string feat;
  std::string greeting;
  Script systExtra;  // steps after SYST (SITE ZONE)
  bool gmt;
  std::string expected;  // command pattern
};

TEST(FtpCommands, ModificationTimeRules) {
  // The 7 ms must come out as ".007", padded to three digits; unpadded, ".7" would mean 700 ms.
  const TDateTime when = EncodeDateTime(2024, 3, 1, 8, 5, 9, 7);
  const TDateTime whole = EncodeDateTime(2024, 3, 1, 8, 5, 9, 0);
  // Features are weighed in the rows as follows: MFMT takes a UTC stamp with a fraction, the MDTM
  // forms differ by the character before "filename", and a known server zone shifts the stamp. For
  // UTC-300 that is 08:05:09 less 300 minutes, 03:05:09.
  const ModTimeCase cases[] = {
      {"MFMT with milliseconds", "211-Features:\n MFMT\n211 End", "220 ready", {}, true, "MFMT 20240301080509.007 f"},
      {"MDTM with the UTC stamp for the ';filename' form",
       "211-Features:\n MDTM YYYYMMDDHHMMSS[+-TZ];filename\n211 End",
       "220 ready",
       {},
       true,
       "MDTM 20240301080509 f"},
      {"MDTM with the UTC stamp for a greeting naming that service",
       "500 no",
       "220 Microsoft FTP Service",
       {},
       true,
       "MDTM 20240301080509 f"},
      {"MDTM with local time and offset for the ' filename' form",
       "211-Features:\n MDTM YYYYMMDDHHMMSS[+-TZ] filename\n211 End",
       "220 ready",
       {},
       true,
       "MDTM 2024030* f"},
      {"MDTM in the server's zone when it told us",
       "211-Features:\n SITE ZONE\n211 End",
       "220 ready",
       {{"SITE ZONE", "210 UTC-300"}},
       true,
       "MDTM 20240301030509 f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    // Features, zone and greeting are learned during Connect, so all of them must be scripted
    // before it.
    s.ScriptOpening(c.feat, {}, c.systExtra, c.greeting);
    s.ftp->Connect();
    s.server.Expect(c.expected, "213 ok");
    s.ftp->SetModTimeGMT(u"f", c.name == std::string("MFMT with milliseconds") ? when : whole);
    s.server.Finish();
    if (c.expected.find('*') != std::string::npos) {
      // Local time followed directly by the signed minute offset.
      const std::string sent = s.server.Commands().back();
      // "MDTM " and the 14 digits of the stamp fill positions 0 to 18, which puts the sign at 19.
      // The assertion keeps the index in range and asks for at least one character after it.
      ASSERT_GT(sent.size(), 20u);
      EXPECT_TRUE(sent[19] == '+' || sent[19] == '-') << sent;
    }
  }
  // Whole seconds leave the fraction out.
  FtpSession s;
  s.ScriptOpening("211-Features:\n MFMT\n211 End");
  s.ftp->Connect();
  s.server.Expect("MFMT 20240301080509 f", "213 ok");
  s.ftp->SetModTimeGMT(u"f", whole);
}

// Local and UTC times go through the same choice of command and stamp form,
// each form converting its own way (here two hours east of UTC).
TEST(FtpCommands, ModificationTimeFormsForLocalAndUTCTimes) {
  // A fixed zone lets this test compare whole commands, where the test above has to use a pattern.
  test::ScopedTimeZone zone(120);
  // Both values name the same instant, 10:05:09 at two hours east being 08:05:09 UTC, so most rows
  // expect the same command twice.
  const TDateTime local = EncodeDateTime(2024, 3, 1, 10, 5, 9, 7);
  const TDateTime utc = EncodeDateTime(2024, 3, 1, 8, 5, 9, 7);
  // In the MFMT row the two entry points differ: the UTC call keeps the .007 and the local call
  // sends whole seconds. With no features at all, the last row falls back to plain local time
  // without an offset.
  struct Case {
    const char* name;
    std::string feat;
    std::string greeting;
    Script systExtra;
    std::string fromLocal;
    std::string fromUTC;
  } cases[] = {
      {"MFMT", "211-Features:\n MFMT\n211 End", "220 ready", {}, "MFMT 20240301080509 f", "MFMT 20240301080509.007 f"},
      {"MDTM with a UTC stamp",
       "211-Features:\n MDTM YYYYMMDDHHMMSS[+-TZ];filename\n211 End",
       "220 ready",
       {},
       "MDTM 20240301080509 f",
       "MDTM 20240301080509 f"},
      {"MDTM with a local stamp and its zone",
       "211-Features:\n MDTM YYYYMMDDHHMMSS[+-TZ] filename\n211 End",
       "220 ready",
       {},
       "MDTM 20240301100509+120 f",
       "MDTM 20240301100509+120 f"},
      {"MDTM in the server's zone",
       "211-Features:\n SITE ZONE\n211 End",
       "220 ready",
       {{"SITE ZONE", "210 UTC-300"}},
       "MDTM 20240301030509 f",
       "MDTM 20240301030509 f"},
      {"MDTM in local time", "500 no", "220 ready", {}, "MDTM 20240301100509 f", "MDTM 20240301100509 f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.ScriptOpening(c.feat, {}, c.systExtra, c.greeting);
    s.ftp->Connect();
    // The steps are in the order of the two calls below; swapping the calls would break the MFMT
    // row.
    s.server.Expect(c.fromLocal, "213 ok").Expect(c.fromUTC, "213 ok");
    s.ftp->SetModTime(u"f", local);
    s.ftp->SetModTimeGMT(u"f", utc);
    s.server.Finish();
  }
}

TEST(FtpCommands, CompressionModeNeedsServerSupport) {
  // A compressor that never compresses: only the mode rules are under test.
  class IdleCompressor : public TIdZLibCompressorBase {
   public:
    using TIdZLibCompressorBase::TIdZLibCompressorBase;
  };
  // Created outside both blocks because the sessions are given a bare pointer, so it has to
  // outlive them.
  auto compressor = Create<IdleCompressor>();
  {
    FtpSession s;
    s.Open();
    s.ftp->SetCompressor(compressor.get());
    // A compressor is present this time, so the error comes from the server not having listed MODE
    // Z.
    EXPECT_EQ(Outcome([&] { s.ftp->TransferMode(dmDeflate); }),
              "EIdFTPUnsupportedTransferMode: Unsupported transfer mode.");
    s.server.Finish();
    EXPECT_EQ(s.CommandsAfter(kOpeningCommands).size(), 0u);
  }
  {
    FtpSession s;
    s.Open("211-Features:\n MODE Z\n211 End");
    s.ftp->SetCompressor(compressor.get());
    s.server.Expect("MODE Z", "200 ok");
    s.ftp->TransferMode(dmDeflate);
    EXPECT_EQ(s.ftp->CurrentTransferMode(), dmDeflate);
    // Dropping the compressor while connected goes back to stream mode.
    s.server.Expect("MODE S", "200 ok");
    // The setter itself sends MODE S, so its step has to be queued first.
    s.ftp->SetCompressor(nullptr);
    EXPECT_EQ(s.ftp->CurrentTransferMode(), dmStream);
  }
}

}  // namespace
}  // namespace vlk
