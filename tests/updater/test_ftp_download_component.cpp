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

namespace vlk {
namespace {

namespace fs = std::filesystem;

// The session up to the first transfer, as the client opens it without TLS.
void ScriptLogin(test::FakeFtpServer& server) {
  server.Reply("220 ready");
  server.Expect("HOST *", "500 HOST not understood");
  server.Expect("USER vlk", "331 Password required");
  server.Expect("PASS pw-1", "230 Logged in");
  server.Expect("FEAT", "500 FEAT not understood");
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
