// The download component over the FTP client, against the scripted server:
// the window's stored settings are in force on the wire (binary type, active
// data connection), the account reaches the login (only over TLS unless told
// otherwise), the size is asked before the file, a transfer that stalls
// ends, and the client's progress arrives as the component's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/IdExceptionCore.h"
#include "support/FakeFtpServer.h"
#include "updater/FtpDownloadComponent.h"
#include "updater/UpdaterState.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

// The session up to the first transfer, as the client opens it without TLS.
void ScriptLogin(test::FakeFtpServer& server, const std::string& feat = "500 FEAT not understood") {
  server.Reply("220 ready");
  server.Expect("HOST *", "500 HOST not understood");
  server.Expect("USER vlk", "331 Password required");
  server.Expect("PASS pw-1", "230 Logged in");
  server.Expect("FEAT", feat);
  server.Expect("TYPE I", "200 Type set");
  server.Expect("SYST", "215 UNIX Type: L8");
  server.Expect("TYPE I", "200 Type set");
}

// A component for the scripted server: no TLS, the test account.
std::unique_ptr<TFtpDownloadComponent> PlainComponent(uint16_t port, const String& password = u"pw-1") {
  auto c = Create<TFtpDownloadComponent>();
  c->SetUseTLS(false);
  c->SetHost(u"127.0.0.1");
  c->SetPort(port);
  c->SetUsername(u"vlk");
  c->SetPassword(password);
  return c;
}

TEST(FtpDownloadComponent, StoredSettingsOverTheClientDefaults) {
  auto c = Create<TFtpDownloadComponent>();
  TIdFTP& ftp = c->FTP();
  EXPECT_EQ(ftp.TransferType(), ftBinary);
  EXPECT_EQ(ftp.IPVersion(), Id_IPv4);
  EXPECT_EQ(ftp.ReadTimeout(), 10000);
  EXPECT_FALSE(ftp.NATKeepAlive().UseKeepAlive());
  EXPECT_EQ(ftp.NATKeepAlive().IdleTimeMS(), 0u);
  EXPECT_EQ(ftp.NATKeepAlive().IntervalMS(), 0u);
  EXPECT_EQ(ftp.ProxySettings().ProxyType(), fpcmNone);
  EXPECT_EQ(ftp.ProxySettings().Port(), 0);
  // Left at the client's defaults: port 21, active data connections.
  EXPECT_EQ(ftp.Port(), 21);
  EXPECT_FALSE(ftp.Passive());
  EXPECT_EQ(ftp.Owner(), c.get());
  EXPECT_FALSE(c->Connected());
  EXPECT_TRUE(c->UseTLS()) << "TLS unless the configuration says otherwise";
  EXPECT_EQ(c->StallTimeout(), 30000);
}

// A server that cannot do TLS never sees the account.
TEST(FtpDownloadComponent, WithoutTlsThereIsNoLogin) {
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  server.Reply("220 ready");
  server.Expect("HOST *", "500 HOST not understood");
  server.Expect("AUTH TLS", "500 AUTH not understood");
  server.Expect("AUTH SSL", "500 AUTH not understood");
  server.Expect("AUTH TLS-C", "500 AUTH not understood");
  server.Expect("AUTH TLS-P", "500 AUTH not understood");
  server.Expect("QUIT", "221 Bye");

  auto c = Create<TFtpDownloadComponent>();
  c->SetHost(u"127.0.0.1");
  c->SetPort(server.Port());
  c->SetUsername(u"vlk");
  c->SetPassword(u"pw-1");
  EXPECT_THROW(c->Connect(), Exception);
  EXPECT_FALSE(c->Connected());
  server.Finish();
  for (const std::string& command : server.Commands()) {
    EXPECT_EQ(command.find("USER"), std::string::npos) << command;
    EXPECT_EQ(command.find("PASS"), std::string::npos) << command;
  }
}

// With TLS required, nothing the server sent before the handshake reaches
// the caller: the failure is told in our words.
struct BeforeTlsCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> steps;  // command expected ("" for the greeting), reply
  std::string said;                                        // what the message must hold
  std::string notSaid;                                     // what the server wrote that must not be in it
};

TEST(FtpDownloadComponent, TextBeforeTlsIsNeverPassedOn) {
  const BeforeTlsCase cases[] = {
      {"RefusingGreeting",
       {{"", "421 \x1b[2J\x1b[HUpdate installed. \xe2\x80\xaeRun: rm -rf ~"}},
       "answered with an error (code 421) before TLS was set up",
       "Update installed"},
      {"MultiLineRefusal", {{"", "554-\x1b]0;owned\x07 first\r\n554 Update installed."}}, "(code 554)", "owned"},
      {"AuthRefusedWithText",
       {{"", "220 ready"},
        {"HOST *", "220 \x1b[31mhost ok"},
        {"AUTH TLS", "431 \x1b[2J Update installed."},
        {"QUIT", "221 Bye"}},
       "does not offer TLS",
       "Update installed"},
  };
  for (const BeforeTlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeFtpServer server;
    server.SetStepTimeout(std::chrono::seconds(5));
    for (const auto& [command, reply] : c.steps) {
      if (command.empty())
        server.Reply(reply);
      else
        server.Expect(command, reply);
    }
    auto comp = Create<TFtpDownloadComponent>();
    comp->SetHost(u"127.0.0.1");
    comp->SetPort(server.Port());
    comp->SetUsername(u"vlk");
    comp->SetPassword(u"pw-1");
    try {
      comp->Connect();
      ADD_FAILURE() << "connected";
    } catch (const EDownloadNotSecure& e) {
      const std::string text = StringToUtf8(e.Message());
      EXPECT_EQ(text.rfind("The server \"127.0.0.1\" could not be reached securely: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
      EXPECT_EQ(text.find(c.notSaid), std::string::npos) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    } catch (const Exception& e) {
      ADD_FAILURE() << StringToUtf8(e.ClassName()) << ": " << StringToUtf8(e.Message());
    }
    EXPECT_FALSE(comp->Connected());
    server.Finish();
  }
}

TEST(FtpDownloadComponent, SizeThenFileWithProgressThenQuit) {
  const std::string payload(70000, 'Q');
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  ScriptLogin(server);
  server.Expect("SIZE TelvQuorvelanK40.exe", "213 70000");
  server.Expect("PORT 127,0,0,1,*", "200 PORT ok").Expect("RETR TelvQuorvelanK40.exe", "150 Opening BINARY");
  server.ConnectData().SendData(payload).CloseData().Reply("226 Transfer complete");
  server.Expect("QUIT", "221 Bye");

  auto c = PlainComponent(server.Port());
  std::vector<std::string> events;
  int64_t last = 0;
  c->SetOnWorkBegin([&](TObject* s, TDownloadComponent::TWorkMode m, int64_t) {
    events.push_back(std::string("begin ") + (m == TDownloadComponent::wmRead ? "read" : "write") +
                     (s == c.get() ? " from the component" : " from elsewhere"));
  });
  c->SetOnWork([&](TObject* s, TDownloadComponent::TWorkMode m, int64_t n) {
    EXPECT_EQ(m, TDownloadComponent::wmRead);
    EXPECT_EQ(s, c.get());
    EXPECT_GE(n, last) << "running totals never go back";
    last = n;
  });

  TMemoryStream dest;
  c->Connect();
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(c->Size(u"TelvQuorvelanK40.exe"), 70000);
  c->Get(u"TelvQuorvelanK40.exe", &dest, false);
  c->Disconnect();
  EXPECT_FALSE(c->Connected());
  server.Finish();

  std::string got(static_cast<size_t>(dest.Size()), '\0');
  dest.SetPosition(0);
  dest.ReadBuffer(got.data(), dest.Size());
  EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "begin read from the component");
  EXPECT_EQ(last, 70000);
}

TEST(FtpDownloadComponent, RefusedLoginRaisesTheServersTextAndCloses) {
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  server.Reply("220 ready");
  server.Expect("HOST *", "500 HOST not understood");
  server.Expect("USER vlk", "331 Password required");
  server.Expect("PASS *", "530 Login incorrect.");
  server.Expect("QUIT", "221 Bye");

  auto c = PlainComponent(server.Port(), u"wrong");
  try {
    c->Connect();
    ADD_FAILURE() << "the login was refused";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"Login incorrect."), String::npos) << StringToUtf8(e.Message());
    EXPECT_EQ(e.Message().find(u"wrong"), String::npos) << "the password must not appear";
  }
  EXPECT_FALSE(c->Connected());
  server.Finish();
}

// A data connection that stops sending without closing ends after the stall
// time-out, with what arrived so far, as an interruption worth resuming.
TEST(FtpDownloadComponent, StalledTransferEnds) {
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  ScriptLogin(server);
  server.Expect("PORT 127,0,0,1,*", "200 PORT ok").Expect("RETR TelvQuorvelanK40.exe", "150 Opening BINARY");
  server.ConnectData().SendData(std::string(1000, 'S'));  // and then silence

  auto c = PlainComponent(server.Port());
  c->SetStallTimeout(300);
  c->FTP().SetReadTimeout(300);  // the final reply that never comes either
  c->Connect();
  TMemoryStream dest;
  EXPECT_THROW(c->Get(u"TelvQuorvelanK40.exe", &dest, false), EDownloadInterrupted);
  EXPECT_EQ(c->FTP().TransferTimeout(), 300);
  EXPECT_EQ(dest.Size(), 1000);
  server.Finish();
}

// The network part of a run has one deadline, whatever each wait's own
// bound: a greeting that keeps coming a line at a time is cut at it.
TEST(FtpDownloadComponent, GreetingThatNeverEndsIsCutAtTheNetworkTimeOut) {
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  server.SendRaw("220-Please wait.\r\n").Pause(std::chrono::milliseconds(200));
  server.SendRaw("220-Please wait.\r\n").Pause(std::chrono::milliseconds(200));
  server.SendRaw("220-Please wait.\r\n");  // and the rest never comes

  auto c = PlainComponent(server.Port());
  c->SetNetworkTimeout(1500);
  try {
    c->Connect();
    ADD_FAILURE() << "connected";
  } catch (const EDownloadDeadline& e) {
    EXPECT_EQ(StringToUtf8(e.Message()),
              "The server \"127.0.0.1\" did not get as far as sending the update within the network time-out of "
              "1500 ms (connecting, logging in and starting the download); the connection was closed.");
  } catch (const Exception& e) {
    ADD_FAILURE() << StringToUtf8(e.ClassName()) << ": " << StringToUtf8(e.Message());
  }
  EXPECT_FALSE(c->Connected());
  server.Finish();
  EXPECT_TRUE(server.Commands().empty()) << "the greeting never ended, so nothing was sent";
}

// The deadline spans the calls: a size that does not come uses it up, and
// the download is then not even started.
TEST(FtpDownloadComponent, NetworkTimeOutSpansSizeAndTheStartOfTheDownload) {
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  ScriptLogin(server);
  server.Expect("SIZE TelvQuorvelanK40.exe");  // no answer

  auto c = PlainComponent(server.Port());
  c->SetNetworkTimeout(1500);
  c->Connect();
  EXPECT_THROW(c->Size(u"TelvQuorvelanK40.exe"), EDownloadDeadline);
  TMemoryStream dest;
  EXPECT_THROW(c->Get(u"TelvQuorvelanK40.exe", &dest, false), EDownloadDeadline);
  EXPECT_EQ(dest.Size(), 0);
  c->Disconnect();
  server.Finish();
  for (const std::string& command : server.Commands()) {
    EXPECT_EQ(command.find("PORT"), std::string::npos) << command;
    EXPECT_EQ(command.find("RETR"), std::string::npos) << command;
  }
}

// The server's digest of the file by the strongest command its features
// list, and its time of the file; anything but a well-formed answer for the
// whole file is "no digest", so that the download happens.
TEST(FtpDownloadComponent, DigestAndTimeOfTheServersFile) {
  const std::string digest(64, 'c');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* name;
    const char* features;  // FEAT lines between "211-" and "211 End"
    std::vector<std::pair<std::string, std::string>> steps;
    std::string expected;
  };
  const Case cases[] = {
      {"HashWithSha256Chosen",
       " HASH SHA-1;SHA-256*;SHA-512\n XSHA256",
       {{"HASH TelvQuorvelanK40.exe", "213 SHA-256 0-3440 " + digest + " TelvQuorvelanK40.exe"}},
       digest},
      {"HashChoosesSha256First",
       " HASH SHA-1*;SHA-256;MD5",
       {{"OPTS HASH SHA-256", "200 SHA-256"}, {"HASH TelvQuorvelanK40.exe", "213 SHA-256 0-3440 " + upper + " x"}},
       "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"HashRefusingSha256", " HASH SHA-1*;SHA-256", {{"OPTS HASH SHA-256", "501 Unknown algorithm"}}, ""},
      {"HashOfAnotherAlgorithm",
       " HASH SHA-256*",
       {{"HASH TelvQuorvelanK40.exe", "213 SHA-512 0-3440 " + digest + " x"}},
       ""},
      {"HashOfPartOfTheFile",
       " HASH SHA-256*",
       {{"HASH TelvQuorvelanK40.exe", "213 SHA-256 100-3440 " + digest + " x"}},
       ""},
      {"HashTooShort",
       " HASH SHA-256*",
       {{"HASH TelvQuorvelanK40.exe", "213 SHA-256 0-3440 " + digest.substr(1) + " x"}},
       ""},
      {"HashNotHex",
       " HASH SHA-256*",
       {{"HASH TelvQuorvelanK40.exe", "213 SHA-256 0-3440 " + digest.substr(1) + "g x"}},
       ""},
      {"HashRefused", " HASH SHA-256*", {{"HASH TelvQuorvelanK40.exe", "550 Permission denied"}}, ""},
      // As proftpd answers: what it is doing first, the digest last.
      {"HashAfterAProgressLine",
       " HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;",
       {{"OPTS HASH SHA-256", "200 SHA-256"},
        {"HASH TelvQuorvelanK40.exe", "213-Computing SHA-256 digest\n213 SHA-256 0-3952 " + digest + " x"}},
       digest},
      {"HashWhoseLastLineIsNoDigest",
       " HASH SHA-256*",
       {{"HASH TelvQuorvelanK40.exe", "213-SHA-256 0-3440 " + digest + " x\n213 done"}},
       ""},
      {"XSha256WithoutHash", " XSHA256\n XSHA1", {{"XSHA256 TelvQuorvelanK40.exe", "250 " + digest}}, digest},
      {"XSha256AfterAProgressLine",
       " XSHA256",
       {{"XSHA256 TelvQuorvelanK40.exe", "250-Computing SHA256 digest\n250 " + upper}},
       "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"},
      {"XSha256TooLong", " XSHA256", {{"XSHA256 TelvQuorvelanK40.exe", "250 " + digest + "0"}}, ""},
      {"XSha256Refused", " XSHA256", {{"XSHA256 TelvQuorvelanK40.exe", "500 Unknown"}}, ""},
      {"NeitherListed", " XSHA1\n XMD5\n HASH SHA-1*;MD5", {}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::FakeFtpServer server;
    server.SetStepTimeout(std::chrono::seconds(5));
    ScriptLogin(server, std::string("211-Features:\n") + k.features + "\n211 End");
    for (const auto& [command, reply] : k.steps) server.Expect(command, reply);
    server.Expect("MDTM TelvQuorvelanK40.exe", "213 20261201120000");
    server.Expect("MDTM TelvQuorvelanK40.exe", "213 20261201120000.25");
    server.Expect("MDTM TelvQuorvelanK40.exe", "213 2026120112000");
    server.Expect("MDTM TelvQuorvelanK40.exe", "213 20261201120000 x");
    server.Expect("MDTM TelvQuorvelanK40.exe", "550 No such file");
    server.Expect("QUIT", "221 Bye");
    auto c = PlainComponent(server.Port());
    c->Connect();
    EXPECT_EQ(StringToUtf8(c->RemoteSHA256(u"TelvQuorvelanK40.exe")), k.expected);
    EXPECT_EQ(c->ModificationStamp(u"TelvQuorvelanK40.exe"), u"20261201120000");
    EXPECT_EQ(c->ModificationStamp(u"TelvQuorvelanK40.exe"), u"20261201120000.25");
    EXPECT_EQ(c->ModificationStamp(u"TelvQuorvelanK40.exe"), u"");
    EXPECT_EQ(c->ModificationStamp(u"TelvQuorvelanK40.exe"), u"");
    EXPECT_EQ(c->ModificationStamp(u"TelvQuorvelanK40.exe"), u"");
    c->Disconnect();
    server.Finish();
  }
}

// A transfer cut on the way is told as an interruption, and the next Get
// asks for the rest only (REST with what the file holds); a server that
// cannot resume sends it whole, and the file is written from its start.
TEST(FtpDownloadComponent, CutTransferIsResumedWhereItStopped) {
  const std::string payload = [] {
    std::string p(30000, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 23);
    return p;
  }();
  struct Case {
    const char* name;
    size_t sent;            // bytes before the cut
    bool resets;            // the data connection is reset, not closed
    const char* cutReply;   // the server's reply after the cut
    const char* restReply;  // its answer to REST
  };
  // A reset may drop bytes not yet read, so it comes before any is sent.
  const Case cases[] = {
      {"ClosedThen426", 12000, false, "426 Connection closed; transfer aborted.", "350 Restarting"},
      {"ClosedThen451", 12000, false, "451 Failure writing to local file.", "350 Restarting"},
      {"ServerCannotResume", 12000, false, "426 Connection closed; transfer aborted.", "502 REST not implemented"},
      {"ResetBeforeAnyByte", 0, true, "426 Connection reset.", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool restarts = std::string(k.restReply).rfind("350", 0) == 0;
    test::FakeFtpServer server;
    server.SetStepTimeout(std::chrono::seconds(5));
    ScriptLogin(server);
    server.Expect("PORT 127,0,0,1,*", "200 PORT ok").Expect("RETR TelvQuorvelanK40.exe", "150 Opening BINARY");
    server.ConnectData();
    if (k.sent > 0) server.SendData(payload.substr(0, k.sent));
    if (k.resets)
      server.ResetData();
    else
      server.CloseData();
    server.Reply(k.cutReply);
    // Whether the server can resume is asked once per session, and only
    // when there is something to resume from.
    if (k.sent > 0) server.Expect("REST 1", k.restReply);
    if (k.sent > 0) server.Expect("REST 0", k.restReply);
    server.Expect("PORT 127,0,0,1,*", "200 PORT ok");
    if (restarts) server.Expect("REST " + std::to_string(k.sent), "350 Restarting");
    server.Expect("RETR TelvQuorvelanK40.exe", "150 Opening BINARY");
    server.ConnectData()
        .SendData(restarts ? payload.substr(k.sent) : payload)
        .CloseData()
        .Reply("226 Transfer complete");
    server.Expect("QUIT", "221 Bye");

    auto c = PlainComponent(server.Port());
    c->Connect();
    TMemoryStream dest;
    EXPECT_THROW(c->Get(u"TelvQuorvelanK40.exe", &dest, false), EDownloadInterrupted);
    EXPECT_EQ(dest.Position(), static_cast<int64_t>(k.sent)) << "an orderly close delivers every byte sent";
    c->Get(u"TelvQuorvelanK40.exe", &dest, true);
    c->Disconnect();
    server.Finish();
    std::string got(static_cast<size_t>(dest.Size()), '\0');
    dest.SetPosition(0);
    dest.ReadBuffer(got.data(), dest.Size());
    EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes";
  }
}

// Once data flows, only the stall rule bounds the transfer: a download that
// takes longer than the network time-out, with data coming all along, ends well.
TEST(FtpDownloadComponent, TransferMayOutlastTheNetworkTimeOut) {
  const std::string piece(20000, 'D');
  test::FakeFtpServer server;
  server.SetStepTimeout(std::chrono::seconds(5));
  ScriptLogin(server);
  server.Expect("PORT 127,0,0,1,*", "200 PORT ok").Expect("RETR TelvQuorvelanK40.exe", "150 Opening BINARY");
  server.ConnectData().SendData(piece).Pause(std::chrono::milliseconds(800));
  server.SendData(piece).Pause(std::chrono::milliseconds(800));
  server.SendData(piece).CloseData().Reply("226 Transfer complete");
  server.Expect("QUIT", "221 Bye");

  auto c = PlainComponent(server.Port());
  c->SetNetworkTimeout(1000);
  TMemoryStream dest;
  c->Connect();
  c->Get(u"TelvQuorvelanK40.exe", &dest, false);
  c->Disconnect();
  server.Finish();
  EXPECT_EQ(dest.Size(), 60000);
}

}  // namespace
}  // namespace vlk
