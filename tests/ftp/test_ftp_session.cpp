// Connect, the feature query, system type and time zone, QUIT and REIN,
// against the scripted server.
#include <gtest/gtest.h>

#include "FtpSession.h"

namespace vlk {
namespace {

using test::FakeFtpServer;
using test::FtpSession;
using test::Outcome;
using test::Script;

// Each row gets its own session, so a refused greeting can't affect the next row. In the third row
// the script sends two replies: the 120 is preliminary and reading goes on, and the 530 after it
// decides the outcome.
TEST(FtpConnect, GreetingVariants) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string outcome;
    bool quitExpected;
  } cases[] = {
      {"530 greeting fails without QUIT", "530 Not allowed", "EIdReplyRFCError 530", false},
      {"421 greeting", "421 Too many users", "EIdFTPServiceNotAvailable 421", false},
      {"120 then 530", "120 Wait\n530 No", "EIdReplyRFCError 530", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.server.Reply(c.greeting);
    EXPECT_EQ(Outcome([&] { s.ftp->Connect(); }), c.outcome);
    EXPECT_FALSE(s.ftp->Connected());
    s.server.Finish();
    // An empty command list shows that the client sent nothing after the refusal, neither HOST nor
    // QUIT.
    EXPECT_TRUE(s.server.Commands().empty());
  }
}

// The warning event carries just the 120 reply, with a CRLF line end added, while Greeting() ends
// up holding the 220. The handler must be set before Connect(), because the greeting is read
// during that call.
TEST(FtpConnect, PreliminaryGreetingIsAWarning) {
  FtpSession s;
  String warning;
  s.ftp->SetOnBannerWarning([&](TObject*, const String& t) { warning = t; });
  s.ScriptOpening("500 no", {}, {}, "120 Ready in 5 minutes\n220 Ready now");
  s.ftp->Connect();
  EXPECT_EQ(warning, u"120 Ready in 5 minutes\r\n");
  EXPECT_EQ(s.ftp->Greeting()->NumericCode(), 220);
}

TEST(FtpConnect, HostVariants) {
  {
    // A host name is sent as it is; a 220 answer replaces the greeting.
    FtpSession s;
    s.ftp->SetServerHOST(u"ftp.example.com");
    s.server.Reply("220 first");
    s.server.Expect("HOST ftp.example.com", "220 virtual host ready");
    // USER is answered with 230, so the client is logged in without a password and the script goes
    // straight to FEAT with no PASS step.
    test::AddSteps(s.server, {{"USER user", "230 ok"},
                              {"FEAT", "500 no"},
                              {"TYPE A", "200 ok"},
                              {"SYST", "215 UNIX"},
                              {"TYPE A", "200 ok"}});
    s.ftp->Connect();
    EXPECT_EQ(s.ftp->Greeting()->Text().Strings(0), u"virtual host ready");
  }
  {
    // Refused and still connected: the first greeting stays.
    FtpSession s;
    s.ScriptOpening();
    s.ftp->Connect();
    EXPECT_EQ(s.ftp->Greeting()->Text().Strings(0), u"Fake FTP ready");
  }
  {
    // Refused and closed: one reconnect without HOST.
    FtpSession s;
    // An address goes into HOST in square brackets, unlike the plain host name above. The second
    // Reply is the greeting for the second connection, and the steps after it start at USER
    // because HOST is left out this time.
    s.server.Reply("220 first").Expect("HOST [127.0.0.1]", "502 unknown").CloseControl();
    s.server.Reply("220 second");
    test::AddSteps(s.server, {{"USER user", "331 pw"},
                              {"PASS secret", "230 ok"},
                              {"FEAT", "500 no"},
                              {"TYPE A", "200 ok"},
                              {"SYST", "215 UNIX"},
                              {"TYPE A", "200 ok"}});
    s.ftp->Connect();
    EXPECT_TRUE(s.ftp->Connected());
    // The reconnect leaves out HOST for that attempt but does not change the caller's setting, so
    // a later Connect() starts from the same choice.
    EXPECT_TRUE(s.ftp->UseHOST());
    EXPECT_EQ(s.ftp->Greeting()->Text().Strings(0), u"second");
  }
}

// Checks what the client keeps of a FEAT answer and what it turns on because of it. The opening
// and closing 211 lines are not stored and the spaces around a feature are trimmed, so "   SIZE  "
// becomes "SIZE". A refused FEAT leaves an empty list and the login still succeeds.
TEST(FtpConnect, FeatureListVariants) {
  struct Case {
    const char* name;
    std::string feat;
    Script extra;  // CLNT
    std::vector<String> capabilities;
    bool mls;
    bool utf8;
  } cases[] = {
      {"indented lines",
       "211-Features:\n MLST size*;modify*;\n UTF8\n211 End",
       {},
       {u"MLST size*;modify*;", u"UTF8"},
       true,
       true},
      {"odd spacing", "211-Extensions supported:\n   SIZE  \n MDTM\n211 END", {}, {u"SIZE", u"MDTM"}, false, false},
      {"refused", "500 FEAT not understood", {}, {}, false, false},
      {"client identification",
       "211-Features:\n CLNT\n211 End",
       {{"CLNT VLK FTP 1.0.0", "200 Noted"}},
       {u"CLNT"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    s.ScriptOpening(c.feat, c.extra);
    s.ftp->Connect();
    std::vector<String> caps;
    for (int32_t i = 0; i < s.ftp->Capabilities().Count(); ++i) caps.push_back(s.ftp->Capabilities().Strings(i));
    EXPECT_EQ(caps, c.capabilities);
    EXPECT_EQ(s.ftp->CanUseMLS(), c.mls);
    // UTF8 in the feature list switches the control connection's string encoding. The rows without
    // that feature must stay on another encoding, so this comparison is checked in both
    // directions.
    EXPECT_EQ(s.ftp->IOHandler()->DefStringEncoding() == UTF8TextEncoding(), c.utf8);
  }
}

// The parts are trimmed and joined with single spaces, and each part depends on the one before it.
// Without a name the result is empty, and without a version the platform is dropped as well, so
// "App", "" and "Linux" give just "App".
TEST(FtpConnect, ClientIdentificationText) {
  struct Case {
    const char16_t* name;
    const char16_t* version;
    const char16_t* platform;
    const char16_t* output;
  } cases[] = {
      {u" App ", u" 2.1 ", u"Linux", u"App 2.1 Linux"},
      {u"App", u"", u"Linux", u"App"},
      {u"", u"2.1", u"Linux", u""},
      {u"App", u"2.1", u"", u"App 2.1"},
  };
  for (const auto& c : cases) {
    TIdFTPClientIdentifier id;
    id.SetClientName(c.name);
    id.SetClientVersion(c.version);
    id.SetPlatformDescription(c.platform);
    EXPECT_EQ(id.ClntOutput(), c.output);
  }
}

// A plain number after UTC counts minutes: -300 / 60 gives -5 hours. 1500 minutes would be 25
// hours, which is refused as an offset, so none is available. Text that can't be read differs from
// a refused command: it still counts as available, with offset 0.
TEST(FtpConnect, SystemTypeAndTimeZone) {
  struct Case {
    const char* name;
    std::string zoneReply;
    bool available;
    double offsetHours;
  } cases[] = {
      {"minutes west", "210 UTC-300", true, -5},
      {"minutes too large", "210 UTC-1500", false, 0},
      {"signed hours and minutes", "210 +02:00", true, 2},
      {"unreadable text", "210 somewhere", true, 0},
      {"refused", "500 no", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    // The feature line names SITE ZONE next to CHMOD, and the client must pick it out of that
    // combined entry before it asks for the zone.
    s.ScriptOpening("211-Features:\n SITE ZONE;CHMOD\n211 End", {}, {{"SITE ZONE", c.zoneReply}});
    s.ftp->Connect();
    EXPECT_EQ(s.ftp->TZInfo().GMTOffsetAvailable(), c.available);
    if (c.available) {
      // The offset is a fraction of a day, so it is multiplied by 24 to get hours. The tolerance
      // absorbs the rounding of values such as -5/24.
      EXPECT_NEAR(s.ftp->TZInfo().GMTOffset() * 24, c.offsetHours, 1e-9);
    }
  }
  // A refused SYST does not stop the login. The description falls back to "Unknown" and the TYPE A
  // that follows is still sent.
  FtpSession s;
  s.server.Reply("220 ready");
  test::AddSteps(s.server, {{"HOST [127.0.0.1]", "500 no"},
                            {"USER user", "230 ok"},
                            {"FEAT", "500 no"},
                            {"TYPE A", "200 ok"},
                            {"SYST", "500 no"},
                            {"TYPE A", "200 ok"}});
  s.ftp->Connect();
  EXPECT_EQ(s.ftp->SystemDesc(), u"Unknown");
}

// With automatic login off there is no USER, PASS or TYPE step. The order also differs from a
// login: here SYST comes before FEAT, while the login asks for FEAT first.
TEST(FtpConnect, WithoutAutoLoginOnlySystemAndFeatures) {
  FtpSession s;
  s.ftp->SetAutoLogin(false);
  s.server.Reply("220 ready");
  test::AddSteps(s.server, {{"HOST [127.0.0.1]", "500 no"}, {"SYST", "215 UNIX Type: L8"}, {"FEAT", "500 no"}});
  s.ftp->Connect();
  EXPECT_EQ(s.ftp->SystemDesc(), u"UNIX Type: L8");
}

TEST(FtpConnect, StatusReportsReadyAndNeverShowsThePassword) {
  FtpSession s;
  std::vector<String> statuses;
  s.ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { statuses.push_back(t); });
  s.ScriptOpening();
  s.ftp->Connect();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), u"Connection established");
  // Checks each status text collected during the login, because the PASS command carries the
  // password and must not reach a status handler in readable form.
  for (const auto& t : statuses) EXPECT_EQ(t.find(u"secret"), String::npos);
}

TEST(FtpConnect, QuitWaitsBrieflyForTheGoodbye) {
  {
    FtpSession s;
    s.Open();
    s.server.Expect("QUIT", "221 Goodbye");
    s.ftp->Quit();
    EXPECT_FALSE(s.ftp->Connected());
  }
  {
    // A server that does not answer: closed without reading a reply.
    FtpSession s;
    s.Open();
    s.server.Expect("QUIT");
    s.ftp->Quit();
    EXPECT_FALSE(s.ftp->Connected());
  }
}

TEST(FtpConnect, ReInitializeLogsOut) {
  FtpSession s;
  s.Open();
  s.ftp->SetTransferType(ftASCII);
  s.ftp->SetPassive(true);
  // The last argument of List() below is false, which asks for names alone, so NLST is expected.
  // The data connection is accepted before the command arrives, and the 226 follows once the
  // server has closed it.
  s.server.Expect("PASV", s.server.PasvReply()).AcceptData().Expect("NLST", "150 ok");
  s.server.SendData("a.txt\r\nb.txt\r\n").CloseData().Reply("226 done");
  s.ftp->List(nullptr, u"", false);
  // Two parsed entries must exist before REIN. Otherwise the zero counts checked afterwards would
  // hold even if nothing had been cleared.
  ASSERT_EQ(s.ftp->DirectoryListing()->Count(), 2);
  s.server.Expect("REIN", "220 Ready for new user");
  s.ftp->ReInitialize(0);
  EXPECT_TRUE(s.ftp->Username().empty());
  EXPECT_TRUE(s.ftp->Password().empty());
  EXPECT_TRUE(s.ftp->Connected());
  // The old user's listing is gone, parsed entries included.
  EXPECT_EQ(s.ftp->ListResult().Count(), 0);
  EXPECT_EQ(s.ftp->DirectoryListing()->Count(), 0);
  // A refused REIN is reported to the caller as an exception with the server's code, rather than
  // being ignored.
  s.server.Expect("REIN", "502 no");
  EXPECT_EQ(Outcome([&] { s.ftp->ReInitialize(0); }), "EIdReplyRFCError 502");
}

TEST(FtpConnect, NATFastTrack) {
  // The fast-track commands come right after the login, before SYST.
  FtpSession t;
  // The test sets neither passive mode nor extended data ports, yet both are expected to be on
  // after Connect(). Fast-tracking depends on them, and the setters refuse to turn them off while
  // it is requested.
  t.ftp->SetTryNATFastTrack(true);
  t.server.Reply("220 ready");
  test::AddSteps(t.server, {{"HOST [127.0.0.1]", "500 no"},
                            {"USER user", "230 ok"},
                            {"FEAT", "211-Features:\n EPSV\n EPRT\n211 End"},
                            {"TYPE A", "200 ok"},
                            {"EPSV ALL", "229 ok"},
                            {"ABOR", "226 ok"},
                            {"SYST", "215 UNIX"},
                            {"TYPE A", "200 ok"}});
  t.ftp->Connect();
  EXPECT_TRUE(t.ftp->UsingNATFastTrack());
  EXPECT_TRUE(t.ftp->Passive());
  EXPECT_TRUE(t.ftp->UsingExtDataPort());
}

// A new session (a reconnect to another server, or REIN and a new login)
// starts from nothing the previous one negotiated, and from the settings as
// the caller left them: here extended data ports turned off and FEAT no
// longer asked for, after a server that offered EPSV, MLSD, languages and
// its time zone.
TEST(FtpConnect, ANewSessionForgetsWhatThePreviousOneNegotiated) {
  const std::string feat = "211-Features:\n EPRT\n EPSV\n MLSD\n LANG EN*;FR\n SITE ZONE\n211 End";
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "reconnect to another server" : "REIN and a new login");
    FtpSession first;
    first.ftp->SetPassive(true);
    first.ftp->SetUseExtensionDataPort(true);
    first.ScriptOpening(feat, {}, {{"SITE ZONE", "210 UTC-300"}});
    first.ftp->Connect();
    ASSERT_TRUE(first.ftp->CanUseMLS());
    ASSERT_TRUE(first.ftp->TZInfo().GMTOffsetAvailable());
    ASSERT_EQ(first.ftp->LangsSupported().Count(), 2);
    first.server.Expect("EPSV", first.server.EpsvReply()).AcceptData().Expect("MLSD", "150 ok");
    first.server.SendData("type=file;size=1; f\r\n").CloseData().Reply("226 done");
    first.ftp->List(nullptr, String(), true);
    // ResumeSupported() sends commands itself, so the script must be ready before the call. The
    // probe asks for restart position 1 and then puts it back to 0, so that the next transfer is
    // not affected.
    first.server.Expect("REST 1", "350 ok").Expect("REST 0", "350 ok");
    ASSERT_TRUE(first.ftp->ResumeSupported());

    first.ftp->SetUseExtensionDataPort(false);
    first.ftp->SetAutoIssueFEAT(false);
    FakeFtpServer second;
    // The name stands for whichever server runs the second session: the new one after a reconnect,
    // or the same one after REIN. The checks at the end of the loop can then be shared by both
    // ways.
    FakeFtpServer& next = reconnect ? second : first.server;
    if (reconnect) {
      first.server.Expect("QUIT", "221 Bye");
      first.ftp->Quit();
      next.Reply("220 Another server");
      next.Expect("HOST [127.0.0.1]", "500 HOST not understood");
      next.Expect("USER user", "331 Password required").Expect("PASS secret", "230 Logged in");
      // PASS is followed directly by TYPE A because FEAT was turned off above. With no new feature
      // list, anything the client still believes about features could only come from the first
      // session.
      next.Expect("TYPE A", "200 Type set").Expect("SYST", "215 Windows_NT").Expect("TYPE A", "200 Type set");
      first.ftp->SetPort(second.Port());
      first.ftp->Connect();
    } else {
      next.Expect("REIN", "220 Ready for new user");
      // ReInitialize() clears the user name and password, so both have to be set again before
      // Login().
      first.ftp->ReInitialize(0);
      next.Expect("USER user", "331 Password required").Expect("PASS secret", "230 Logged in");
      next.Expect("TYPE A", "200 Type set");
      first.ftp->SetUsername(u"user");
      first.ftp->SetPassword(u"secret");
      first.ftp->Login();
    }
    EXPECT_FALSE(first.ftp->CanUseMLS());
    EXPECT_FALSE(first.ftp->UsingExtDataPort());
    EXPECT_FALSE(first.ftp->TZInfo().GMTOffsetAvailable());
    EXPECT_EQ(first.ftp->LangsSupported().Count(), 0);
    EXPECT_EQ(first.ftp->Capabilities().Count(), 0);
    // PASV and LIST, not EPSV and MLSD; and the resume probe asked anew.
    next.Expect("PASV", next.PasvReply()).AcceptData().Expect("LIST", "150 ok");
    next.SendData("-rw-r--r-- 1 u g 1 Jan 01 00:00 f\r\n").CloseData().Reply("226 done");
    next.Expect("REST 1", "502 no").Expect("REST 0", "502 no");
    EXPECT_EQ(Outcome([&] { first.ftp->List(nullptr, String(), true); }), "ok");
    EXPECT_FALSE(first.ftp->ResumeSupported());
    EXPECT_EQ(first.ftp->ListResult().Count(), 1);
    next.Finish();
    // The login after REIN sends no SYST, so a new system description can be expected only after
    // the reconnect.
    if (reconnect) {
      EXPECT_EQ(first.ftp->SystemDesc(), u"Windows_NT");
    }
  }
}

}  // namespace
}  // namespace vlk
