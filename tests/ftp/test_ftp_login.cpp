// The login sequences: user and password, account, one-time passwords, the
// scrambled login and every FTP proxy type, with exact command order.
#include <gtest/gtest.h>

#include "FtpSession.h"

namespace vlk {
namespace {

using test::FtpSession;
using test::Outcome;
using test::Script;

// After the login: FEAT, TYPE, SYST, TYPE.
const Script kAfterLogin = {{"FEAT", "500 no"}, {"TYPE A", "200 ok"}, {"SYST", "215 UNIX"}, {"TYPE A", "200 ok"}};

// A row sets the proxy properties and lists the exact commands between HOST and the end of the
// login. When the login fails, the list ends with the QUIT that Connect sends before it raises.
struct LoginCase {
  const char* name;
  TIdFtpProxyType proxyType;
  const char16_t* proxyUser;
  const char16_t* proxyPassword;
  bool viaProxy;     // the control connection goes to the proxy (Host is the real server)
  Script login;      // after the greeting and HOST
  bool loginGoesOn;  // the rest of the session follows
  std::string outcome;
};

TEST(FtpLogin, SequencesByProxyType) {
  // The target appears as "ftp.example:2121" because its port is not 21. In the rows with two
  // logins the proxy's own comes first, and the real server's user and password follow once it has
  // been accepted. A 332 after the password needs an account: the firewall row answers with the
  // proxy password, while the plain row has none and fails. The last two rows are refused before
  // any user name is sent.
  const LoginCase cases[] = {
      {"plain user and password",
       fpcmNone,
       u"",
       u"",
       false,
       {{"USER user", "331 Password required"}, {"PASS secret", "230 Logged in"}},
       true,
       "ok"},
      {"USER answered 230", fpcmNone, u"", u"", false, {{"USER user", "230 No password needed"}}, true, "ok"},
      {"wrong password",
       fpcmNone,
       u"",
       u"",
       false,
       {{"USER user", "331 pw"}, {"PASS secret", "530 Login incorrect."}, {"QUIT", "221 bye"}},
       false,
       "EIdReplyRFCError 530"},
      {"USER refused",
       fpcmNone,
       u"",
       u"",
       false,
       {{"USER user", "500 no"}, {"QUIT", "221 bye"}},
       false,
       "EIdReplyRFCError 500"},
      {"account needed but unknown",
       fpcmNone,
       u"",
       u"",
       false,
       {{"USER user", "331 pw"}, {"PASS secret", "332 Need account"}, {"QUIT", "221 bye"}},
       false,
       "EIdReplyRFCError 332"},
      {"user@site",
       fpcmUserSite,
       u"puser",
       u"ppass",
       true,
       {{"USER puser", "331 pw"},
        {"PASS ppass", "230 proxy ok"},
        {"USER user@ftp.example:2121", "331 pw"},
        {"PASS secret", "230 ok"}},
       true,
       "ok"},
      {"site command",
       fpcmSite,
       u"",
       u"",
       true,
       {{"SITE ftp.example:2121", "200 connected"}, {"USER user", "331 pw"}, {"PASS secret", "230 ok"}},
       true,
       "ok"},
      {"open command with a proxy login",
       fpcmOpen,
       u"puser",
       u"ppass",
       true,
       {{"USER puser", "331 pw"},
        {"PASS secret", "230 ok"},
        {"OPEN ftp.example:2121", "220 open"},
        {"USER user", "331 pw"},
        {"PASS secret", "230 ok"}},
       true,
       "ok"},
      {"user@proxyuser@host with proxy password",
       fpcmUserPass,
       u"puser",
       u"ppass",
       true,
       {{"USER user@puser@ftp.example:2121", "331 pw"}, {"PASS secret@ppass", "230 ok"}},
       true,
       "ok"},
      {"user@proxyuser@host without proxy password",
       fpcmUserPass,
       u"puser",
       u"",
       true,
       {{"USER user@puser@ftp.example:2121", "331 pw"}, {"PASS secret", "230 ok"}},
       true,
       "ok"},
      {"transparent proxy logs in first",
       fpcmTransparent,
       u"puser",
       u"ppass",
       false,
       {{"USER puser", "331 pw"}, {"PASS ppass", "230 ok"}, {"USER user", "331 pw"}, {"PASS secret", "230 ok"}},
       true,
       "ok"},
      {"firewall id with account",
       fpcmUserHostFireWallID,
       u"fwid",
       u"fwpass",
       true,
       {{"USER user@ftp.example:2121 fwid", "331 pw"}, {"PASS secret", "332 account"}, {"ACCT fwpass", "230 ok"}},
       true,
       "ok"},
      {"border proxy",
       fpcmNovellBorder,
       u"puser",
       u"",
       true,
       {{"USER puser$user$ftp.example:2121", "331 pw"}, {"PASS puser$secret", "230 ok"}},
       true,
       "ok"},
      {"http proxy type is refused",
       fpcmHttpProxyWithFtp,
       u"",
       u"",
       true,
       {{"QUIT", "221 bye"}},
       false,
       "EIdSocksServerCommandError: Command not supported."},
      {"custom proxy without a handler",
       fpcmCustomProxy,
       u"",
       u"",
       true,
       {{"QUIT", "221 bye"}},
       false,
       "EIdFTPOnCustomFTPProxyRequired: OnCustomFTPProxy required but not assigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpSession s;
    std::vector<String> reported;
    // Installed before Connect, so that the status texts of the whole login are collected and can
    // be searched for passwords below.
    s.ftp->SetOnStatus([&](TObject*, TIdStatus, const String& t) { reported.push_back(t); });
    s.ftp->ProxySettings().SetProxyType(c.proxyType);
    s.ftp->ProxySettings().SetUserName(c.proxyUser);
    s.ftp->ProxySettings().SetPassword(c.proxyPassword);
    if (c.viaProxy) {
      // The scripted server plays the proxy here. "ftp.example" is not looked up or connected to;
      // it shows up only inside the commands, which proves that the client went to the proxy.
      s.ftp->ProxySettings().SetHost(u"127.0.0.1");
      s.ftp->ProxySettings().SetPort(s.server.Port());
      s.ftp->SetHost(u"ftp.example");
      s.ftp->SetPort(2121);
    }
    s.server.Reply("220 ready");
    // HOST names the real server even through a proxy, and an IP address goes in brackets. The 500
    // shows that a server without this command can still be used.
    s.server.Expect(c.viaProxy ? "HOST ftp.example" : "HOST [127.0.0.1]", "500 no");
    test::AddSteps(s.server, c.login);
    // FEAT, TYPE and SYST are scripted only for logins that succeed, as a failed one must not send
    // them.
    if (c.loginGoesOn) test::AddSteps(s.server, kAfterLogin);
    std::string message;
    std::string outcome = Outcome([&] {
      try {
        s.ftp->Connect();
      } catch (const Exception& e) {
        message = StringToUtf8(e.Message());
        throw;
      }
    });
    // Compared whole here, so a reply error has to read exactly as class and code.
    EXPECT_EQ(outcome, c.outcome);
    // Host and port are the real server's again, whatever happened.
    EXPECT_EQ(s.ftp->Host(), c.viaProxy ? u"ftp.example" : u"127.0.0.1");
    // Secrets reach the wire only.
    EXPECT_EQ(message.find("secret"), std::string::npos);
    // Both passwords are looked for on every row, including those where the server rejects the
    // login and the error is most likely to repeat what was sent.
    EXPECT_EQ(message.find("ppass"), std::string::npos);
    for (const auto& t : reported) {
      EXPECT_EQ(t.find(u"secret"), String::npos);
      EXPECT_EQ(t.find(u"ppass"), String::npos);
    }
    if (c.loginGoesOn) {
      EXPECT_TRUE(s.ftp->Connected());
    }
  }
}

TEST(FtpLogin, LoginMessageAndBanner) {
  FtpSession s;
  String banner;
  // The handler is set first because the event fires during Connect. It receives the reply with
  // its code and line end, while LoginMsg keeps the parsed form.
  s.ftp->SetOnBannerAfterLogin([&](TObject*, const String& t) { banner = t; });
  s.ScriptOpening();
  s.ftp->Connect();
  EXPECT_EQ(s.ftp->LoginMsg().NumericCode(), 230);
  EXPECT_EQ(banner, u"230 Logged in\r\n");
}

TEST(FtpLogin, AccountFromTheEvent) {
  FtpSession s;
  // The handler is asked when PASS is answered with 332 and no account is known. Without it, the
  // same reply ends the login with an error, as the table above shows.
  s.ftp->SetOnNeedAccount([](TObject*, String& acct) { acct = u"acct1"; });
  s.server.Reply("220 ready");
  // The 500 to ACCT does not stop the login: the steps after it are still expected, and Connect
  // returns normally.
  test::AddSteps(s.server, {{"HOST [127.0.0.1]", "500 no"},
                            {"USER user", "331 pw"},
                            {"PASS secret", "332 acct"},
                            {"ACCT acct1", "500 ignored"}});
  test::AddSteps(s.server, kAfterLogin);
  s.ftp->Connect();
  // The value from the handler is stored in the property and not just used for the one command.
  EXPECT_EQ(s.ftp->Account(), u"acct1");
}

TEST(FtpLogin, OneTimePasswordChallenge) {
  // RFC 2289's MD5 example: "This is a test." with seed TeSt and count 0.
  FtpSession s;
  // With a challenge in the 331 reply, this pass phrase is the input of the calculation and is not
  // sent; the six words go out in its place.
  s.ftp->SetPassword(u"This is a test.");
  s.server.Reply("220 ready");
  test::AddSteps(s.server, {{"HOST [127.0.0.1]", "500 no"},
                            {"USER user", "331 Response to otp-md5 0 TeSt required for skey."},
                            {"PASS INCH SEA ANNE LONG AHEM TOUR", "230 ok"}});
  test::AddSteps(s.server, kAfterLogin);
  s.ftp->Connect();
}

TEST(FtpLogin, ScrambledLoginOnlyWithAKey) {
  // The greeting names the server and carries a key, so the server side is ready in both blocks;
  // what differs is whether the client has a key of its own.
  const std::string greeting = "220 host WS_FTP Server 8.0 (305419896)";
  {
    // No key configured: the standard sequence, whatever the greeting says.
    FtpSession s;
    s.ScriptOpening("500 no", {}, {}, greeting);
    s.ftp->Connect();
  }
  {
    FtpSession s;
    const TIdBytes key{0x11, 0x22, 0x33, 0x44};
    // With the key set, a single XAUT replaces both USER and PASS, so the script has no step for
    // either.
    s.ftp->SetScrambledLoginKey(key);
    // The scrambled text joins user and password with a colon. The expected value is computed with
    // the same function the client has at hand, so this checks the command and its inputs; the
    // byte arithmetic has its own test with fixed numbers.
    String expected =
        u"XAUT 2 " + ScrambleLoginBytes({'u', 's', 'e', 'r', ':', 's', 'e', 'c', 'r', 'e', 't'}, key, 305419896u);
    s.server.Reply(greeting);
    test::AddSteps(s.server, {{"HOST [127.0.0.1]", "500 no"}, {StringToUtf8(expected), "230 ok"}});
    test::AddSteps(s.server, kAfterLogin);
    s.ftp->Connect();
  }
  auto ftp = Create<TIdFTP>();
  // The key must have the right length: three bytes are refused by the setter at once, with no
  // connection needed, while the four bytes above are accepted.
  EXPECT_THROW(ftp->SetScrambledLoginKey({1, 2, 3}), EIdFTPException);
}

}  // namespace
}  // namespace vlk
