// SOCKS against a real proxy (dante on loopback): connections with each
// version, with and without user name and password, a wrong password, a
// listening socket on the proxy for an incoming connection, the datagram
// relay, a chain of two proxies, and the FTP client through the proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdSimpleServer.h"
#include "core/IdTCPClient.h"
#include "ftp/IdFTP.h"
#include "proxy/IdSocks.h"
#include "stack/IdStack.h"
#include "support/Loopback.h"
#include "support/RealServer.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using namespace std::chrono_literals;
using test::RealServer;
using test::TempDir;
using test::UniqueFd;

std::string Utf8(const String& s) { return StringToUtf8(s); }

// Accepts one connection, greets it, and answers one line with "echo: "
// and that line.
class GreetingServer {
 public:
  GreetingServer() : FListener(test::ListenLoopback(FPort)) {
    FThread = std::thread([this] {
      UniqueFd peer = test::AcceptWithin(FListener.Get(), 10s);
      if (!peer.Valid()) return;
      test::SendAll(peer.Get(), "hello through the proxy\r\n");
      test::LineReader reader(peer.Get());
      std::string line;
      if (reader.ReadLine(line, 10s)) test::SendAll(peer.Get(), "echo: " + line + "\r\n");
      test::ReceiveUntilClosed(peer.Get(), 10s);
    });
  }
  ~GreetingServer() { FThread.join(); }
  uint16_t Port() const { return FPort; }

 private:
  uint16_t FPort = 0;
  UniqueFd FListener;
  std::thread FThread;
};

TIdSocksInfo* UseProxy(TIdTCPClient& AClient, const RealServer& ADante, TSocksVersion AVersion) {
  auto* handler = CreateOwned<TIdIOHandlerStack>(AClient);
  AClient.SetIOHandler(handler);
  auto* proxy = CreateOwned<TIdSocksInfo>(AClient);
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(ADante.Port());
  proxy->SetVersion(AVersion);
  handler->SetTransparentProxy(proxy);
  return proxy;
}

void ExpectConversation(TIdTCPClient& AClient) {
  EXPECT_EQ(Utf8(AClient.IOHandler()->ReadLn()), "hello through the proxy");
  AClient.IOHandler()->WriteLn(u"ping");
  EXPECT_EQ(Utf8(AClient.IOHandler()->ReadLn()), "echo: ping");
}

struct ConnectCase {
  TSocksVersion Version;
  const char16_t* Host;
};

class DanteConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(DanteConnect, TalksToTheHostThroughTheProxy) {
  TempDir dir;
  RealServer dante("dante", dir.Path());
  GreetingServer host;
  auto client = Create<TIdTCPClient>();
  UseProxy(*client, dante, GetParam().Version);
  client->SetReadTimeout(10000);
  client->Connect(GetParam().Host, host.Port());
  // The socket itself is connected to the proxy, not to the host.
  EXPECT_EQ(client->Socket()->Binding()->PeerPort(), dante.Port());
  ExpectConversation(*client);
  client->Disconnect();
}

// Version 4 resolves the name itself, version 5 lets the proxy resolve it.
// (dante refuses the 4A form; a 4A proxy of another make is used below.)
INSTANTIATE_TEST_SUITE_P(Versions, DanteConnect,
                         ::testing::Values(ConnectCase{svSocks4, u"localhost"}, ConnectCase{svSocks5, u"127.0.0.1"},
                                           ConnectCase{svSocks5, u"localhost"}));

TEST(DanteAuthentication, UserAndPasswordLogInAndAWrongPasswordFailsWithItsMessage) {
  TempDir dir;
  RealServer dante("dante", dir.Path(), {"--auth"});
  {
    GreetingServer host;
    auto client = Create<TIdTCPClient>();
    TIdSocksInfo* proxy = UseProxy(*client, dante, svSocks5);
    proxy->SetAuthentication(saUsernamePassword);
    proxy->SetUsername(Utf8ToString(RealServer::User()));
    proxy->SetPassword(Utf8ToString(RealServer::Password()));
    client->SetReadTimeout(10000);
    client->Connect(u"127.0.0.1", host.Port());
    ExpectConversation(*client);
    client->Disconnect();
  }
  struct Case {
    TSocksAuthentication Authentication;
    std::string Password;
    std::string Message;
  };
  const std::string wrong = "not-the-password";
  for (const Case& c : {Case{saUsernamePassword, wrong, "Authentication error to socks server."},
                        Case{saNoAuthentication, "", "Invalid socks authentication method."}}) {
    uint16_t port = 0;
    UniqueFd unused = test::ListenLoopback(port);
    auto client = Create<TIdTCPClient>();
    TIdSocksInfo* proxy = UseProxy(*client, dante, svSocks5);
    proxy->SetAuthentication(c.Authentication);
    proxy->SetUsername(Utf8ToString(RealServer::User()));
    proxy->SetPassword(Utf8ToString(c.Password));
    client->SetReadTimeout(10000);
    try {
      client->Connect(u"127.0.0.1", port);
      ADD_FAILURE() << "connected";
    } catch (const EIdSocksError& e) {
      EXPECT_EQ(Utf8(e.Message()), c.Message);
      if (!c.Password.empty()) {
        EXPECT_EQ(Utf8(e.Message()).find(c.Password), std::string::npos);
      }
    }
    EXPECT_FALSE(client->Connected());
  }
}

class DanteBind : public ::testing::TestWithParam<TSocksVersion> {};

// What an active-mode data connection does: the listening socket is on the
// proxy, the peer connects there, and the bytes flow through.
TEST_P(DanteBind, APeerConnectsToTheAddressTheProxyListensOn) {
  TempDir dir;
  RealServer dante("dante", dir.Path());
  auto server = Create<TIdSimpleServer>();
  auto* handler = CreateOwned<TIdIOHandlerStack>(*server);
  server->SetIOHandler(handler);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(dante.Port());
  proxy->SetVersion(GetParam());
  handler->SetReadTimeout(10000);
  server->BeginListen();
  const std::string address = Utf8(server->Binding()->IP());
  const uint16_t port = server->Binding()->Port();
  ASSERT_TRUE(test::IsLoopbackAddress(address)) << address;
  ASSERT_NE(port, 0);
  ASSERT_NE(port, dante.Port());

  UniqueFd peer = test::ConnectToLoopbackAddress(address, port);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(test::SendAll(peer.Get(), "data through the proxy\r\n"));
  server->Listen(10000);
  EXPECT_TRUE(test::IsLoopbackAddress(Utf8(server->Binding()->PeerIP())));
  EXPECT_NE(server->Binding()->PeerPort(), 0);
  EXPECT_EQ(Utf8(handler->ReadLn()), "data through the proxy");
  handler->WriteLn(u"and back");
  test::LineReader reader(peer.Get());
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line, 10s));
  EXPECT_EQ(line, "and back");
}

INSTANTIATE_TEST_SUITE_P(Versions, DanteBind, ::testing::Values(svSocks4, svSocks5));

TEST(DanteBind, NobodyConnectingEndsWithAcceptTimedOut) {
  TempDir dir;
  RealServer dante("dante", dir.Path());
  auto server = Create<TIdSimpleServer>();
  auto* handler = CreateOwned<TIdIOHandlerStack>(*server);
  server->SetIOHandler(handler);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(dante.Port());
  proxy->SetVersion(svSocks5);
  server->SetAcceptWait(100);
  EXPECT_THROW(server->Listen(300), EIdAcceptTimeout);
}

TEST(DanteChain, TwoProxiesOneAfterTheOther) {
  TempDir dir;
  RealServer first("dante", dir.Path());
  RealServer second("dante", dir.Path(), {"--auth"});
  GreetingServer host;
  auto client = Create<TIdTCPClient>();
  TIdSocksInfo* proxy = UseProxy(*client, first, svSocks5);
  auto* next = CreateOwned<TIdSocksInfo>(*client);
  next->SetHost(u"127.0.0.1");
  next->SetPort(second.Port());
  next->SetVersion(svSocks5);
  next->SetAuthentication(saUsernamePassword);
  next->SetUsername(Utf8ToString(RealServer::User()));
  next->SetPassword(Utf8ToString(RealServer::Password()));
  proxy->SetChainedProxy(next);
  client->SetReadTimeout(10000);
  client->Connect(u"127.0.0.1", host.Port());
  EXPECT_EQ(client->Socket()->Binding()->PeerPort(), first.Port());
  ExpectConversation(*client);
  client->Disconnect();
}

TEST(DanteDatagrams, ADatagramGoesThroughTheRelayAndItsAnswerComesBack) {
  TempDir dir;
  RealServer dante("dante", dir.Path());
  // A datagram echo on loopback.
  UniqueFd echo(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(echo.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(echo.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t echoPort = ntohs(addr.sin_port);
  std::thread echoThread([&] {
    timeval tv{10, 0};
    setsockopt(echo.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(echo.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n > 0) sendto(echo.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  });

  TIdStackUsage stack;
  auto proxy = Create<TIdSocksInfo>();
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(dante.Port());
  proxy->SetVersion(svSocks5);
  TIdSocketHandle datagrams;
  try {
    proxy->OpenUDP(&datagrams);
    proxy->SendToUDP(&datagrams, u"127.0.0.1", echoPort, Id_IPv4, TIdBytes{'p', 'i', 'n', 'g'});
    TIdBytes answer;
    String ip;
    uint16_t port = 0;
    TIdIPVersion version = Id_IPv6;
    const int32_t n = proxy->RecvFromUDP(&datagrams, answer, ip, port, version, 10000);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(answer, (TIdBytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(Utf8(ip), "127.0.0.1");
    EXPECT_EQ(port, echoPort);
    EXPECT_EQ(version, Id_IPv4);
  } catch (...) {
    echoThread.join();
    throw;
  }
  echoThread.join();
  proxy->CloseUDP(&datagrams);
  datagrams.CloseSocket();
}

// A client of the FTP server with the test account whose connections all
// go through the SOCKS proxy on APort; with a password, it logs in to the
// proxy (user name and password method).
std::unique_ptr<TIdFTP> FtpThroughSocks(uint16_t AFtpPort, uint16_t AProxyPort, TSocksVersion AVersion,
                                        const String& AProxyPassword = String()) {
  auto ftp = test::TestAccountClient(AFtpPort);
  auto* handler = CreateOwned<TIdIOHandlerStack>(*ftp);
  ftp->SetIOHandler(handler);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(AProxyPort);
  proxy->SetVersion(AVersion);
  if (!AProxyPassword.empty()) {
    proxy->SetAuthentication(saUsernamePassword);
    proxy->SetUsername(Utf8ToString(RealServer::User()));
    proxy->SetPassword(AProxyPassword);
  }
  return ftp;
}

// TIdFTP through the proxy: the control connection and every data
// connection go through it. Passive data connections are outgoing
// connections; active ones listen on the proxy (BIND).
struct FtpThroughProxyCase {
  TSocksVersion Version;
  bool Passive;
  bool Extended;
  const char* Name;
};

class FtpThroughDante : public ::testing::TestWithParam<FtpThroughProxyCase> {};

TEST_P(FtpThroughDante, SessionAndDownloadByteForByte) {
  TempDir dir(true);
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 5);
  dir.Write("payload.bin", content);
  dir.Write("one.bin", "1");
  RealServer ftpServer("vsftpd", dir.Path());
  TempDir proxyDir;
  // Version 4 has no password; version 5 logs in to the proxy.
  const bool login = GetParam().Version == svSocks5;
  RealServer dante("dante", proxyDir.Path(), login ? std::vector<std::string>{"--auth"} : std::vector<std::string>{});

  auto ftp = FtpThroughSocks(ftpServer.Port(), dante.Port(), GetParam().Version,
                             login ? Utf8ToString(RealServer::Password()) : String());
  ftp->SetPassive(GetParam().Passive);
  ftp->SetUseExtensionDataPort(GetParam().Extended);
  ftp->Connect();
  // The control connection ends at the proxy, not at the FTP server.
  EXPECT_EQ(ftp->Socket()->Binding()->PeerPort(), dante.Port());
  EXPECT_FALSE(ftp->SystemDesc().empty());
  ftp->Noop();
  // Where each data connection really ends, seen from the socket itself
  // while bytes flow: the proxy in either mode.
  std::set<uint16_t> dataPeers;
  ftp->SetOnWork([&](TObject*, TWorkMode, int64_t) {
    TIdTCPConnection* data = ftp->DataChannel();
    if (data == nullptr || data->Socket() == nullptr || !data->Socket()->Binding()->HandleAllocated()) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(static_cast<int>(data->Socket()->Binding()->Handle()), reinterpret_cast<sockaddr*>(&peer), &len) ==
        0)
      dataPeers.insert(ntohs(peer.sin_port));
  });
  EXPECT_EQ(ftp->Size(u"payload.bin"), static_cast<int64_t>(content.size()));
  for (const char* name : {"payload.bin", "one.bin"}) {
    TMemoryStream m;
    ftp->Get(Utf8ToString(name), &m);
    EXPECT_EQ(StreamBytes(m), dir.Read(name)) << name;
  }
  TMemoryStream up;
  const std::string payload = RandomBytes(200000, 9);
  up.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
  ftp->Put(&up, u"up.bin");
  EXPECT_EQ(dir.Read("up.bin"), payload);
  EXPECT_EQ(dataPeers, std::set<uint16_t>{dante.Port()});
  ftp->SetOnWork(nullptr);
  ftp->Quit();
  EXPECT_FALSE(ftp->Connected());
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpThroughDante,
                         ::testing::Values(FtpThroughProxyCase{svSocks5, true, false, "socks5_passive_PASV"},
                                           FtpThroughProxyCase{svSocks5, true, true, "socks5_passive_EPSV"},
                                           FtpThroughProxyCase{svSocks5, false, false, "socks5_active_PORT"},
                                           FtpThroughProxyCase{svSocks4, true, false, "socks4_passive_PASV"},
                                           FtpThroughProxyCase{svSocks4, false, false, "socks4_active_PORT"}),
                         [](const ::testing::TestParamInfo<FtpThroughProxyCase>& info) {
                           return std::string(info.param.Name);
                         });

TEST(FtpThroughDante, AWrongProxyPasswordFailsWithItsMessageAndNothingElse) {
  TempDir dir;
  RealServer ftpServer("vsftpd", dir.Path());
  TempDir proxyDir;
  RealServer dante("dante", proxyDir.Path(), {"--auth"});
  auto ftp = FtpThroughSocks(ftpServer.Port(), dante.Port(), svSocks5, u"wrong-proxy-secret");
  ftp->SetReadTimeout(10000);
  try {
    ftp->Connect();
    ADD_FAILURE() << "connected";
  } catch (const EIdSocksAuthError& e) {
    EXPECT_EQ(Utf8(e.Message()), "Authentication error to socks server.");
    EXPECT_EQ(Utf8(e.Message()).find("wrong-proxy-secret"), std::string::npos);
  }
  EXPECT_FALSE(ftp->Connected());
}

// Version 4A lets the proxy resolve the host name; dante refuses that form,
// so a SOCKS 4A proxy of another make stands in. The FTP session names its
// server "localhost"; the passive data connection goes to the address the
// server announced, also sent as text for the proxy to read.
TEST(FtpThroughSocks4A, TheProxyResolvesTheNameAndCarriesTheSession) {
  TempDir dir(true);
  const std::string content = RandomBytes(500000, 51);
  dir.Write("payload.bin", content);
  RealServer ftpServer("vsftpd", dir.Path());
  TempDir proxyDir;
  RealServer proxyServer("socks4a", proxyDir.Path());
  auto ftp = FtpThroughSocks(ftpServer.Port(), proxyServer.Port(), svSocks4A);
  ftp->SetHost(u"localhost");
  ftp->SetPassive(true);
  ftp->Connect();
  EXPECT_EQ(ftp->Socket()->Binding()->PeerPort(), proxyServer.Port());
  TMemoryStream m;
  ftp->Get(u"payload.bin", &m);
  EXPECT_EQ(StreamBytes(m), content);
  ftp->Quit();
  std::ifstream in(proxyServer.StateDir() + "/log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.rfind("4A localhost " + std::to_string(ftpServer.Port()) + "\n", 0), 0u) << log;
  // The data connection goes where the control connection went (the name,
  // for the proxy to resolve), not to the address the 227 reply named.
  EXPECT_NE(log.find("\n4A localhost "), std::string::npos) << log;
  EXPECT_EQ(log.find("\n4A 127.0.0.1 "), std::string::npos) << log;
}

}  // namespace
}  // namespace vlk
