// Listening on the proxy server (BIND) against a scripted proxy on a
// loopback socket: the address the proxy announces becomes the local
// binding, the second reply names the peer, and the handler keeps its own
// settings while the proxy connects it. Also the address family of a
// connection made through a proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "core/IdSimpleServer.h"
#include "core/IdTCPClient.h"
#include "proxy/IdSocks.h"
#include "stack/IdStack.h"
#include "support/Loopback.h"

namespace vlk {
namespace {

using namespace std::chrono_literals;
using test::UniqueFd;

std::string Utf8(const String& s) { return StringToUtf8(s); }

std::string Raw(std::initializer_list<int> ABytes) {
  std::string out;
  for (int b : ABytes) out.push_back(static_cast<char>(b));
  return out;
}

// A proxy that takes one connection, reads the request of AExpected bytes
// and sends AAnswer at once (both replies and the peer's data can come in
// one piece). Records the bytes it got.
class ScriptedProxyServer {
 public:
  ScriptedProxyServer(std::vector<std::pair<size_t, std::string>> ASteps) : FListener(test::ListenLoopback(FPort)) {
    FThread = std::thread([this, steps = std::move(ASteps)] {
      UniqueFd peer = test::AcceptWithin(FListener.Get(), 10s);
      if (!peer.Valid()) return;
      for (const auto& [count, answer] : steps) {
        std::string got;
        while (got.size() < count) {
          char c[256];
          const long n = test::ReceiveSome(peer.Get(), c, std::min(sizeof c, count - got.size()));
          if (n <= 0) return;
          got.append(c, static_cast<size_t>(n));
        }
        FReceived += got;
        test::SendAll(peer.Get(), answer);
      }
      test::ReceiveUntilClosed(peer.Get(), 10s);
    });
  }
  ~ScriptedProxyServer() {
    if (FThread.joinable()) FThread.join();
  }
  uint16_t Port() const { return FPort; }
  // Waits until the client closed; every byte the proxy got.
  std::string Finish() {
    FThread.join();
    return FReceived;
  }

 private:
  uint16_t FPort = 0;
  UniqueFd FListener;
  std::string FReceived;
  std::thread FThread;
};

struct BindCase {
  const char* Name;
  TSocksVersion Version;
  std::vector<std::pair<size_t, std::string>> Steps;
  std::string Expected;
  std::string BoundIP;
  uint16_t BoundPort;
  std::string PeerIP;
  uint16_t PeerPort;
};

TEST(SocksBind, BothRepliesInOnePieceAndTheHandlersOwnSettingsKept) {
  TIdStackUsage stack;
  const std::string data = "data\r\n";
  const BindCase cases[] = {
      {"Version4",
       svSocks4,
       {{9, Raw({0, 90, 0x12, 0x34, 127, 0, 0, 9}) + Raw({0, 90, 0x56, 0x78, 127, 0, 0, 7}) + data}},
       Raw({4, 2, 0, 0, 0, 0, 0, 0, 0}),
       "127.0.0.9",
       0x1234,
       "127.0.0.7",
       0x5678},
      {"Version5",
       svSocks5,
       {{3, Raw({5, 0})},
        {10,
         Raw({5, 0, 0, 1, 127, 0, 0, 9, 0x12, 0x34}) + Raw({5, 0, 0, 3, 9}) + "localhost" + Raw({0x56, 0x78}) + data}},
       Raw({5, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}),
       "127.0.0.9",
       0x1234,
       "127.0.0.1",
       0x5678},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      ScriptedProxyServer proxyServer(c.Steps);
      auto server = Create<TIdSimpleServer>();
      auto* handler = CreateOwned<TIdIOHandlerStack>(*server);
      server->SetIOHandler(handler);
      handler->SetReadTimeout(4321);
      auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
      ASSERT_NE(proxy, nullptr);
      proxy->SetHost(u"127.0.0.1");
      proxy->SetPort(proxyServer.Port());
      proxy->SetVersion(c.Version);
      server->BeginListen();
      EXPECT_EQ(Utf8(server->Binding()->IP()), c.BoundIP);
      EXPECT_EQ(server->Binding()->Port(), c.BoundPort);
      // The short-lived client that connected the handler left it as it was.
      EXPECT_EQ(handler->WorkTarget(), server.get());
      EXPECT_EQ(handler->ReadTimeout(), 4321);
      EXPECT_EQ(handler->TransparentProxy(), proxy);
      EXPECT_EQ(proxy->Version(), c.Version);
      // The second reply is already in the input buffer: the socket has
      // nothing more to report, and yet the peer has connected.
      server->SetAcceptWait(100);
      server->Listen(500);
      EXPECT_EQ(Utf8(server->Binding()->PeerIP()), c.PeerIP);
      EXPECT_EQ(server->Binding()->PeerPort(), c.PeerPort);
      EXPECT_EQ(Utf8(handler->ReadLn()), "data");
      server->Disconnect();
      EXPECT_EQ(proxyServer.Finish(), c.Expected);
    }
  }
}

// A listening server whose socket is bound on the SOCKS 5 proxy at APort.
std::unique_ptr<TIdSimpleServer> ListenerThroughSocks5(uint16_t APort) {
  auto server = Create<TIdSimpleServer>();
  auto* handler = CreateOwned<TIdIOHandlerStack>(*server);
  server->SetIOHandler(handler);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(APort);
  proxy->SetVersion(svSocks5);
  return server;
}

TEST(SocksBind, AProxyThatNeverReportsAPeerEndsWithAcceptTimedOut) {
  TIdStackUsage stack;
  ScriptedProxyServer proxyServer({{3, Raw({5, 0})}, {10, Raw({5, 0, 0, 1, 127, 0, 0, 9, 0x12, 0x34})}});
  auto server = ListenerThroughSocks5(proxyServer.Port());
  server->SetAcceptWait(100);
  EXPECT_THROW(server->Listen(300), EIdAcceptTimeout);
  server->Disconnect();
}

TEST(SocksBind, ARefusedBindRaisesTheProxysReason) {
  TIdStackUsage stack;
  ScriptedProxyServer proxyServer({{3, Raw({5, 0})}, {10, Raw({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}});
  auto server = ListenerThroughSocks5(proxyServer.Port());
  try {
    server->BeginListen();
    ADD_FAILURE() << "bound";
  } catch (const EIdSocksServerPermissionError& e) {
    EXPECT_EQ(Utf8(e.Message()), "Connection not allowed by ruleset.");
  }
  // The proxy is back on, ready for the next attempt.
  auto* proxy = dynamic_cast<TIdSocksInfo*>(server->Socket()->TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->Version(), svSocks5);
  server->Disconnect();
}

// The socket goes to the proxy, so it takes the proxy's address family, not
// the destination's: an IPv6 host is reachable through a proxy reached over
// IPv4 (version 5 carries the IPv6 address in its request).
TEST(SocksConnect, AnIPv6HostThroughAProxyReachedOverIPv4) {
  TIdStackUsage stack;
  ScriptedProxyServer proxyServer({{3, Raw({5, 0})}, {22, Raw({5, 0, 0, 1, 127, 0, 0, 1, 0x08, 0x49}) + "hello\r\n"}});
  auto client = Create<TIdTCPClient>();
  auto* handler = CreateOwned<TIdIOHandlerStack>(*client);
  client->SetIOHandler(handler);
  auto* proxy = dynamic_cast<TIdSocksInfo*>(handler->TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  proxy->SetHost(u"127.0.0.1");
  proxy->SetPort(proxyServer.Port());
  proxy->SetIPVersion(Id_IPv4);
  proxy->SetVersion(svSocks5);
  client->SetIPVersion(Id_IPv6);
  client->SetReadTimeout(10000);
  client->Connect(u"::1", 2121);
  EXPECT_EQ(client->Socket()->Binding()->IPVersion(), Id_IPv4);
  EXPECT_EQ(Utf8(client->IOHandler()->ReadLn()), "hello");
  client->Disconnect();
  EXPECT_EQ(proxyServer.Finish(),
            Raw({5, 1, 0}) + Raw({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x08, 0x49}));
}

}  // namespace
}  // namespace vlk
