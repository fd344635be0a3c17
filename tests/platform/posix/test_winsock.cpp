// The socket library stand-in, driven only as its callers drive it: loaded by
// name and called through the entry points GetProcAddress finds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/rtl/Modules.h"
#include "platform/winsock/IpHlpApi.h"
#include "platform/winsock/WinSock2.h"

namespace vlk {
namespace {

// Exercises module loading, sockets, name look-up and adapter listing on a POSIX host, with
// traffic over loopback. A Ws finds the entry points and starts the library when built, and its
// destructor undoes both, so sockets must be closed before it goes out of scope. Listener binds to
// port 0 and hands back the port the kernel picked, which tests then reach with addresses from
// Loop4 or Loop6. A socket call that fails returns SOCKET_ERROR or INVALID_SOCKET and leaves its
// code in lastError, which must be read before the next call; the address and name functions
// return their code directly.
template <typename T>
T Proc(HMODULE m, const char* name) {
  FARPROC p = GetProcAddress(m, name);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A missing entry
  // is therefore reported by name and still comes back as nullptr.
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<T>(p);
}

// The entry points of one loaded and started library.
struct Ws {
  // Must stay the first member: members are initialised in order of declaration, and each Proc
  // call below looks its name up in this handle.
  HMODULE lib = LoadLibrary(u"ws2_32.dll");
  TWSAStartupProc startup = Proc<TWSAStartupProc>(lib, "WSAStartup");
  TWSACleanupProc cleanup = Proc<TWSACleanupProc>(lib, "WSACleanup");
  TWSAGetLastErrorProc lastError = Proc<TWSAGetLastErrorProc>(lib, "WSAGetLastError");
  TsocketProc socket = Proc<TsocketProc>(lib, "socket");
  TbindProc bind = Proc<TbindProc>(lib, "bind");
  TlistenProc listen = Proc<TlistenProc>(lib, "listen");
  TacceptProc accept = Proc<TacceptProc>(lib, "accept");
  TconnectProc connect = Proc<TconnectProc>(lib, "connect");
  TsendProc send = Proc<TsendProc>(lib, "send");
  TrecvProc recv = Proc<TrecvProc>(lib, "recv");
  TsendtoProc sendto = Proc<TsendtoProc>(lib, "sendto");
  TrecvfromProc recvfrom = Proc<TrecvfromProc>(lib, "recvfrom");
  TselectProc select = Proc<TselectProc>(lib, "select");
  TclosesocketProc closesocket = Proc<TclosesocketProc>(lib, "closesocket");
  TshutdownProc shutdown = Proc<TshutdownProc>(lib, "shutdown");
  TgetsocknameProc getsockname = Proc<TgetsocknameProc>(lib, "getsockname");
  TgetpeernameProc getpeername = Proc<TgetpeernameProc>(lib, "getpeername");
  TgetsockoptProc getsockopt = Proc<TgetsockoptProc>(lib, "getsockopt");
  TsetsockoptProc setsockopt = Proc<TsetsockoptProc>(lib, "setsockopt");
  TioctlsocketProc ioctlsocket = Proc<TioctlsocketProc>(lib, "ioctlsocket");
  TWSAIoctlProc ioctl = Proc<TWSAIoctlProc>(lib, "WSAIoctl");
  ThtonsProc htons_ = Proc<ThtonsProc>(lib, "htons");
  TGetAddrInfoWProc getaddrinfo = Proc<TGetAddrInfoWProc>(lib, "GetAddrInfoW");
  TFreeAddrInfoWProc freeaddrinfo = Proc<TFreeAddrInfoWProc>(lib, "FreeAddrInfoW");
  TGetNameInfoWProc getnameinfo = Proc<TGetNameInfoWProc>(lib, "GetNameInfoW");
  TWSAEnumProtocolsWProc enumProtocols = Proc<TWSAEnumProtocolsWProc>(lib, "WSAEnumProtocolsW");

  // The version word carries the major number in the low byte and the minor in the high one, so
  // 0x0202 asks for 2.2. A constructor cannot use ASSERT, so a failed start is recorded and the
  // test runs on.
  Ws() {
    WSADATA data;
    EXPECT_EQ(startup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
  }
  // Cleanup goes first, because its pointer came from the module that FreeLibrary gives up.
  ~Ws() {
    cleanup();
    FreeLibrary(lib);
  }
};

SOCKADDR_IN Loop4(uint16_t port) {
  SOCKADDR_IN a{};
  a.sin_family = WS_AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_b[0] = 127;
  a.sin_addr.s_b[3] = 1;
  return a;
}

// Builds ::1, which is fifteen zero bytes followed by a single 1.
SOCKADDR_IN6 Loop6(uint16_t port) {
  SOCKADDR_IN6 a{};
  a.sin6_family = WS_AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr.s6_bytes[15] = 1;
  return a;
}

// Changes only the pointer's type and copies nothing, so the address passed in must live until the
// socket call returns.
const SOCKADDR* Sa(const void* p) { return static_cast<const SOCKADDR*>(p); }

// A listening socket on an ephemeral loopback port, and its port.
SOCKET Listener(Ws& ws, int32_t family, uint16_t& port) {
  SOCKET s = ws.socket(family, WS_SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  // Large enough for an address of either family, so one getsockname call below serves both
  // branches.
  SOCKADDR_STORAGE bound{};
  int32_t len = sizeof bound;
  if (family == WS_AF_INET) {
    // Port 0 lets the kernel choose a free port, which keeps tests that run side by side from
    // colliding.
    SOCKADDR_IN a = Loop4(0);
    EXPECT_EQ(ws.bind(s, Sa(&a), sizeof a), 0);
  } else {
    SOCKADDR_IN6 a = Loop6(0);
    EXPECT_EQ(ws.bind(s, Sa(&a), sizeof a), 0);
  }
  EXPECT_EQ(ws.listen(s, 5), 0);
  EXPECT_EQ(ws.getsockname(s, reinterpret_cast<SOCKADDR*>(&bound), &len), 0);
  EXPECT_EQ(bound.ss_family, family);
  uint16_t netPort;
  // In both families the port follows the two-byte family field, hence offset 2. It is copied out
  // in network order and turned round: bytes 1F 90 become 8080.
  std::memcpy(&netPort, reinterpret_cast<char*>(&bound) + 2, 2);
  port = ntohs(netPort);
  return s;
}

// Case and a left-out extension make no difference to the handle, and loads are counted: two loads
// allow two successful FreeLibrary calls, and the third fails.
TEST(Modules, LoadsBuiltInModulesByNameInAnyCase) {
  HMODULE a = LoadLibrary(u"WS2_32.DLL");
  HMODULE b = LoadLibrary(u"ws2_32");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(GetProcAddress(a, "socket"), nullptr);
  // A live handle without the asked name sets ERROR_PROC_NOT_FOUND, which callers can tell from
  // the ERROR_INVALID_HANDLE of a freed handle below.
  EXPECT_EQ(GetProcAddress(a, "WSARecvEx"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_TRUE(FreeLibrary(b));
  // Freed: the handle no longer answers.
  EXPECT_EQ(GetProcAddress(a, "socket"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(a));

  HMODULE ip = LoadLibrary(u"iphlpapi.dll");
  ASSERT_NE(ip, nullptr);
  EXPECT_NE(GetProcAddress(ip, "GetAdaptersAddresses"), nullptr);
  EXPECT_EQ(GetProcAddress(ip, "GetAdaptersInfo"), nullptr);
  FreeLibrary(ip);

  for (const char16_t* missing : {u"Wship6.dll", u"MSWSOCK.DLL", u"Normaliz.dll", u"IdnDL.dll", u""}) {
    // Cleared in each round, so that the code left by the previous name cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_EQ(LoadLibrary(missing), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
}

TEST(Modules, SubstituteHidesAndAddsModules) {
  // The built-in look-up is fetched before any substitute is set and captured by value in the
  // lambdas, so they can still pass names on to it.
  auto builtIn = BuiltInModuleLookup(u"WS2_32.DLL");
  SetModuleSubstitute(u"ws2_32.dll", [builtIn](const char* name) -> FARPROC {
    return std::string(name) == "GetAddrInfoW" ? nullptr : builtIn(name);
  });
  // This module cannot be loaded on its own, as the test above shows. With a substitute it loads
  // and answers with the socket library's entry points, including the one hidden from ws2_32.dll.
  SetModuleSubstitute(u"Wship6.dll", [builtIn](const char* name) { return builtIn(name); });
  HMODULE ws = LoadLibrary(u"WS2_32.DLL");
  HMODULE helper = LoadLibrary(u"WSHIP6.DLL");
  ASSERT_NE(ws, nullptr);
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(GetProcAddress(ws, "GetAddrInfoW"), nullptr);
  EXPECT_NE(GetProcAddress(ws, "socket"), nullptr);
  EXPECT_NE(GetProcAddress(helper, "GetAddrInfoW"), nullptr);
  FreeLibrary(ws);
  FreeLibrary(helper);
  // A substitute without a function hides the whole module, even a built-in one: the load itself
  // fails.
  SetModuleSubstitute(u"iphlpapi.dll", nullptr);
  EXPECT_EQ(LoadLibrary(u"iphlpapi.dll"), nullptr);
  // Substitutes are not tied to a handle and outlast FreeLibrary. Left in place, they would change
  // what later tests in the same process load; the reload below shows the built-in module is back.
  RemoveModuleSubstitute(u"iphlpapi.dll");
  RemoveModuleSubstitute(u"Wship6.dll");
  RemoveModuleSubstitute(u"ws2_32.dll");
  HMODULE again = LoadLibrary(u"WS2_32.DLL");
  EXPECT_NE(GetProcAddress(again, "GetAddrInfoW"), nullptr);
  FreeLibrary(again);
}

// Loads the module by hand, since a Ws would already have started it.
TEST(WinSock, CallsBeforeStartupFailWithNotInitialised) {
  HMODULE lib = LoadLibrary(u"WS2_32.DLL");
  auto socketProc = Proc<TsocketProc>(lib, "socket");
  auto lastError = Proc<TWSAGetLastErrorProc>(lib, "WSAGetLastError");
  auto cleanup = Proc<TWSACleanupProc>(lib, "WSACleanup");
  auto startup = Proc<TWSAStartupProc>(lib, "WSAStartup");
  EXPECT_EQ(socketProc(WS_AF_INET, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(lastError(), WSANOTINITIALISED);
  EXPECT_EQ(cleanup(), SOCKET_ERROR);
  WSADATA data;
  // 0x0001 asks for version 1.0, which is refused. The code is the return value itself, not
  // something to fetch from lastError, and with no successful start there is nothing to clean up.
  EXPECT_EQ(startup(0x0001, &data), WSAVERNOTSUPPORTED);
  FreeLibrary(lib);
}

// The parameter is the Windows family number, which need not be the host's: AF_INET6 is 23 on
// Windows and 10 on Linux.
class WinSockFamilies : public ::testing::TestWithParam<int32_t> {};

TEST_P(WinSockFamilies, ConnectAcceptSendReceiveAndNames) {
  Ws ws;
  const int32_t family = GetParam();
  uint16_t port;
  SOCKET server = Listener(ws, family, port);
  ASSERT_NE(port, 0);
  SOCKET client = ws.socket(family, WS_SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // listening socket and queues the connection.
  if (family == WS_AF_INET) {
    SOCKADDR_IN to = Loop4(port);
    ASSERT_EQ(ws.connect(client, Sa(&to), sizeof to), 0);
  } else {
    SOCKADDR_IN6 to = Loop6(port);
    ASSERT_EQ(ws.connect(client, Sa(&to), sizeof to), 0);
  }
  SOCKADDR_STORAGE peer{};
  int32_t peerLen = sizeof peer;
  SOCKET conn = ws.accept(server, reinterpret_cast<SOCKADDR*>(&peer), &peerLen);
  ASSERT_NE(conn, INVALID_SOCKET);
  EXPECT_EQ(peer.ss_family, family);
  // The length goes in as the buffer's capacity and comes back as the address's real size: 16
  // bytes for IPv4, 28 for IPv6.
  EXPECT_EQ(peerLen, family == WS_AF_INET ? 16 : 28);

  // The accepted peer is the client's local name.
  SOCKADDR_STORAGE local{};
  int32_t localLen = sizeof local;
  ASSERT_EQ(ws.getsockname(client, reinterpret_cast<SOCKADDR*>(&local), &localLen), 0);
  EXPECT_EQ(localLen, peerLen);
  // A comparison of whole addresses, padding included; it works because both buffers start zeroed.
  EXPECT_EQ(std::memcmp(&local, &peer, static_cast<size_t>(peerLen)), 0);
  SOCKADDR_STORAGE remote{};
  int32_t remoteLen = sizeof remote;
  ASSERT_EQ(ws.getpeername(client, reinterpret_cast<SOCKADDR*>(&remote), &remoteLen), 0);
  uint16_t remotePort;
  std::memcpy(&remotePort, reinterpret_cast<char*>(&remote) + 2, 2);
  EXPECT_EQ(ntohs(remotePort), port);

  // A buffer too small for the address is a fault, as on the host.
  SOCKADDR_STORAGE small{};
  int32_t smallLen = 8;
  // The POSIX call would cut the address short and report success, so this failure has to come
  // from the library: 8 bytes are fewer than the 16 or 28 needed.
  EXPECT_EQ(ws.getsockname(client, reinterpret_cast<SOCKADDR*>(&small), &smallLen), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEFAULT);

  const char msg[] = "hello over loopback";
  // sizeof counts the closing zero too, so 20 bytes travel for 19 characters and the received text
  // can be compared as a string.
  EXPECT_EQ(ws.send(client, msg, sizeof msg, 0), static_cast<int32_t>(sizeof msg));
  char buf[64] = {};
  int32_t got = 0;
  // A stream may deliver the message in pieces, so it is gathered until complete. The assertion
  // inside ends the test on 0 or an error, which would otherwise keep the loop going.
  while (got < static_cast<int32_t>(sizeof msg)) {
    const int32_t r = ws.recv(conn, buf + got, sizeof buf - got, 0);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_STREQ(buf, msg);

  // Orderly close: the receiver sees 0.
  EXPECT_EQ(ws.shutdown(client, WS_SD_SEND), 0);
  EXPECT_EQ(ws.recv(conn, buf, sizeof buf, 0), 0);
  EXPECT_EQ(ws.closesocket(client), 0);
  EXPECT_EQ(ws.closesocket(conn), 0);
  EXPECT_EQ(ws.closesocket(server), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, WinSockFamilies, ::testing::Values(WS_AF_INET, WS_AF_INET6),
                         [](const auto& info) { return info.param == WS_AF_INET ? "IPv4" : "IPv6"; });

TEST(WinSock, HostErrorCodes) {
  Ws ws;
  uint16_t port;
  SOCKET server = Listener(ws, WS_AF_INET, port);

  // Refused: close the listener, then connect to its port.
  ASSERT_EQ(ws.closesocket(server), 0);
  SOCKET c = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN to = Loop4(port);
  // The listener has just given this port up, so loopback answers with a refusal at once instead
  // of a time-out.
  EXPECT_EQ(ws.connect(c, Sa(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAECONNREFUSED);
  ws.closesocket(c);

  // Address in use.
  SOCKET a = Listener(ws, WS_AF_INET, port);
  // From here port is the number of the new listener a, which stays open to the end because the
  // would-block case connects to it as well.
  SOCKET b = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN same = Loop4(port);
  EXPECT_EQ(ws.bind(b, Sa(&same), sizeof same), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEADDRINUSE);

  // Unknown family, unknown option, closed socket.
  EXPECT_EQ(ws.socket(99, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(ws.lastError(), WSAEAFNOSUPPORT);
  int32_t v = 0, len = 4;
  // The failed bind left b open, so the error here is about the option and not about the handle.
  EXPECT_EQ(ws.getsockopt(b, WS_SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&v), &len), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOPROTOOPT);
  ws.closesocket(b);
  char buf[4];
  // Tried before another socket is opened, since the host may give the same number out again and
  // the call would then reach a live socket.
  EXPECT_EQ(ws.recv(b, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOTSOCK);
  EXPECT_EQ(ws.closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOTSOCK);

  // Would block: a non-blocking receive with nothing there.
  SOCKET c2 = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN to2 = Loop4(port);
  ASSERT_EQ(ws.connect(c2, Sa(&to2), sizeof to2), 0);
  u_long on = 1;
  EXPECT_EQ(ws.ioctlsocket(c2, WS_FIONBIO, &on), 0);
  // Nobody sends to c2, so without the non-blocking mode set just above this call would wait
  // without end.
  EXPECT_EQ(ws.recv(c2, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEWOULDBLOCK);
  ws.closesocket(c2);

  // Not connected.
  SOCKET c3 = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  EXPECT_EQ(ws.send(c3, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOTCONN);
  ws.closesocket(c3);
  ws.closesocket(a);
}

TEST(WinSock, SendToAClosedPeerReportsAnErrorInsteadOfEndingTheProcess) {
  Ws ws;
  uint16_t port;
  SOCKET server = Listener(ws, WS_AF_INET, port);
  SOCKET c = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN to = Loop4(port);
  ASSERT_EQ(ws.connect(c, Sa(&to), sizeof to), 0);
  // Null for both address and length is accepted when the caller does not care who connected.
  SOCKET conn = ws.accept(server, nullptr, nullptr);
  ASSERT_NE(conn, INVALID_SOCKET);
  ws.closesocket(conn);
  std::string block(65536, 'x');
  int32_t r = 0;
  // The first sends may still be accepted; bounded until the reset shows.
  for (int i = 0; i < 100 && r != SOCKET_ERROR; ++i)
    r = ws.send(c, block.data(), static_cast<int32_t>(block.size()), 0);
  // On POSIX, sending on a broken connection raises SIGPIPE, which by default ends the process, so
  // reaching this line is part of the test.
  EXPECT_EQ(r, SOCKET_ERROR);
  // The host may call this a broken pipe rather than a reset; callers are to see the reset code.
  EXPECT_EQ(ws.lastError(), WSAECONNRESET);
  ws.closesocket(c);
  ws.closesocket(server);
}

TEST(WinSock, SelectWaitsOnHostSetsAndKeepsOnlyReadySockets) {
  Ws ws;
  uint16_t port;
  SOCKET server = Listener(ws, WS_AF_INET, port);
  SOCKET c = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN to = Loop4(port);
  ASSERT_EQ(ws.connect(c, Sa(&to), sizeof to), 0);
  SOCKET conn = ws.accept(server, nullptr, nullptr);

  // Silent socket: the time-out passes and the set comes back empty.
  TFDSet rd{};
  // Neither socket is readable: conn has been sent nothing, and the server's only connection has
  // already been accepted.
  rd.fd_count = 2;
  rd.fd_array[0] = conn;
  rd.fd_array[1] = server;
  // Seconds, then microseconds: this waits 50 milliseconds.
  TIMEVAL tv{0, 50000};
  EXPECT_EQ(ws.select(0, &rd, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(rd.fd_count, 0u);

  // Data on one of two: only that one stays.
  ASSERT_EQ(ws.send(c, "z", 1, 0), 1);
  // The previous call emptied the set, so it has to be filled again. The order is now reversed:
  // conn starts at index 1 and must be moved down to index 0 when server drops out.
  rd.fd_count = 2;
  rd.fd_array[0] = server;
  rd.fd_array[1] = conn;
  TFDSet wr{};
  wr.fd_count = 1;
  wr.fd_array[0] = c;
  TIMEVAL longer{5, 0};
  // The result counts ready sockets over all sets: conn can be read and c can be written, which
  // makes 2. The five seconds are only an upper limit.
  EXPECT_EQ(ws.select(0, &rd, &wr, nullptr, &longer), 2);
  ASSERT_EQ(rd.fd_count, 1u);
  EXPECT_EQ(rd.fd_array[0], conn);
  ASSERT_EQ(wr.fd_count, 1u);

  // Nothing to wait on is an invalid argument; a closed handle is not a socket.
  TFDSet none{};
  EXPECT_EQ(ws.select(0, &none, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEINVAL);
  ws.closesocket(c);
  TFDSet stale{};
  stale.fd_count = 1;
  // A made-up handle is used because the number of a socket really closed could be in use again.
  stale.fd_array[0] = 0x7FFFFFF0u;
  EXPECT_EQ(ws.select(0, &stale, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOTSOCK);
  ws.closesocket(conn);
  ws.closesocket(server);
}

// Native value of an option, read past the library to see what it really set.
int NativeOpt(SOCKET s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  // The cast works because a SOCKET here holds the host's own descriptor. The leading :: picks the
  // host's function, and v starts at -1 so that a failed read cannot look like an option that is
  // off.
  EXPECT_EQ(::getsockopt(static_cast<int>(s), level, name, &v, &len), 0);
  return v;
}

// Each option is set through the library, then read both natively and through the library. The
// native read matters: a wrong number used for both setting and getting would still read back
// correctly.
TEST(WinSock, OptionNumbersAreTranslated) {
  Ws ws;
  // An IPv6 socket, because two of the cases are IPv6 options; the TCP and general ones work on it
  // too.
  SOCKET s = ws.socket(WS_AF_INET6, WS_SOCK_STREAM, 0);
  struct Case {
    int32_t level, name, value;
    int nlevel, nname;
  };
  const Case cases[] = {
      {WS_SOL_SOCKET, WS_SO_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE},
      {WS_SOL_SOCKET, WS_SO_REUSEADDR, 1, SOL_SOCKET, SO_REUSEADDR},
      {WS_IPPROTO_TCP, WS_TCP_NODELAY, 1, IPPROTO_TCP, TCP_NODELAY},
      {WS_IPPROTO_IPV6, WS_IPV6_V6ONLY, 1, IPPROTO_IPV6, IPV6_V6ONLY},
      {WS_IPPROTO_IPV6, WS_IPV6_UNICAST_HOPS, 17, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.name);
    ASSERT_EQ(ws.setsockopt(s, c.level, c.name, reinterpret_cast<const char*>(&c.value), 4), 0);
    EXPECT_EQ(NativeOpt(s, c.nlevel, c.nname), c.value);
    int32_t back = -1, len = 4;
    ASSERT_EQ(ws.getsockopt(s, c.level, c.name, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back, c.value);
  }
  // Buffer sizes read back as set (at least; the kernel may round up).
  const int32_t size = 65536;
  ASSERT_EQ(ws.setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<const char*>(&size), 4), 0);
  int32_t back = 0, len = 4;
  ASSERT_EQ(ws.getsockopt(s, WS_SOL_SOCKET, WS_SO_RCVBUF, reinterpret_cast<char*>(&back), &len), 0);
  // Linux reports twice the size it was given, 131072 for 65536, so equality here needs the
  // library to return the caller's own figure.
  EXPECT_EQ(back, size);
  int32_t type = 0;
  // The length is both input and output, so it is set again before each call.
  len = 4;
  ASSERT_EQ(ws.getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
  EXPECT_EQ(type, WS_SOCK_STREAM);

  // Keep-alive values in milliseconds become the kernel's seconds.
  tcp_keepalive ka{1, 7000, 3000};
  DWORD returned = 0;
  ASSERT_EQ(ws.ioctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr), 0);
  EXPECT_EQ(NativeOpt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
  // 7000 ms of idle time become 7 s, and the 3000 ms interval below becomes 3 s.
  EXPECT_EQ(NativeOpt(s, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(NativeOpt(s, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  tcp_keepalive off{0, 0, 0};
  ASSERT_EQ(ws.ioctl(s, SIO_KEEPALIVE_VALS, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr), 0);
  EXPECT_EQ(NativeOpt(s, SOL_SOCKET, SO_KEEPALIVE), 0);

  u_long on = 1;
  EXPECT_EQ(ws.ioctlsocket(s, WS_FIONBIO, &on), 0);
  // A command the library does not know is refused as an invalid argument, not ignored.
  EXPECT_EQ(ws.ioctlsocket(s, 0x1234, &on), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEINVAL);
  ws.closesocket(s);
}

TEST(WinSock, DatagramsTooLargeForTheBufferAreReported) {
  Ws ws;
  SOCKET rx = ws.socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
  // Despite its name this is the loopback address with port 0; getsockname below fetches the port
  // to send to.
  SOCKADDR_IN any = Loop4(0);
  ASSERT_EQ(ws.bind(rx, Sa(&any), sizeof any), 0);
  SOCKADDR_IN bound{};
  int32_t len = sizeof bound;
  ASSERT_EQ(ws.getsockname(rx, reinterpret_cast<SOCKADDR*>(&bound), &len), 0);
  SOCKET tx = ws.socket(WS_AF_INET, WS_SOCK_DGRAM, 0);
  ASSERT_EQ(ws.sendto(tx, "0123456789", 10, 0, Sa(&bound), sizeof bound), 10);
  char small[4];
  SOCKADDR_IN from{};
  int32_t fromLen = sizeof from;
  // Ten bytes meet a buffer of four. POSIX would return the first four and drop the rest without
  // an error, so the library has to notice the cut and report it.
  EXPECT_EQ(ws.recvfrom(rx, small, sizeof small, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLen), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEMSGSIZE);
  // More than a UDP datagram can carry, since its length field ends at 65535.
  std::string huge(70000, 'x');
  EXPECT_EQ(ws.sendto(tx, huge.data(), static_cast<int32_t>(huge.size()), 0, Sa(&bound), sizeof bound), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAEMSGSIZE);
  ws.closesocket(tx);
  ws.closesocket(rx);
}

TEST(WinSock, AddressInformation) {
  Ws ws;
  ADDRINFOW hints{};
  hints.ai_family = WS_AF_INET;
  hints.ai_socktype = WS_SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  ASSERT_EQ(ws.getaddrinfo(u"localhost", nullptr, &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->ai_family, WS_AF_INET);
  EXPECT_EQ(res->ai_addrlen, 16u);
  EXPECT_EQ(res->ai_addr->sa_family, WS_AF_INET);
  SOCKADDR_IN a;
  std::memcpy(&a, res->ai_addr, sizeof a);
  EXPECT_EQ(a.sin_addr.s_b[0], 127);
  // The list belongs to the caller and must go back through the library's own function before res
  // is used for the next look-up.
  ws.freeaddrinfo(res);

  hints.ai_family = WS_AF_INET6;
  hints.ai_flags = WS_AI_NUMERICHOST;
  ASSERT_EQ(ws.getaddrinfo(u"::1", nullptr, &hints, &res), 0);
  EXPECT_EQ(res->ai_family, WS_AF_INET6);
  EXPECT_EQ(res->ai_addrlen, 28u);
  char16_t host[WS_NI_MAXHOST];
  ASSERT_EQ(ws.getnameinfo(res->ai_addr, static_cast<int32_t>(res->ai_addrlen), host, WS_NI_MAXHOST, nullptr, 0,
                           WS_NI_NUMERICHOST),
            0);
  EXPECT_EQ(String(host), u"::1");
  // A name is required but none is known for this address: the tiny buffer
  // check comes first here.
  EXPECT_EQ(ws.getnameinfo(res->ai_addr, static_cast<int32_t>(res->ai_addrlen), host, 2, nullptr, 0, WS_NI_NUMERICHOST),
            WSAEFAULT);
  ws.freeaddrinfo(res);

  // Not a numeric address: host not found, with no look-up sent anywhere.
  EXPECT_EQ(ws.getaddrinfo(u"not-a-number", nullptr, &hints, &res), WSAHOST_NOT_FOUND);
  // Until this call res still held the pointer freed above. A failed look-up sets it to null, so a
  // caller cannot free or read an old list by mistake.
  EXPECT_EQ(res, nullptr);
  hints.ai_flags = 0;
  hints.ai_family = 99;
  EXPECT_EQ(ws.getaddrinfo(u"127.0.0.1", nullptr, &hints, &res), WSAEAFNOSUPPORT);
}

TEST(WinSock, ProtocolListNamesBothFamilies) {
  Ws ws;
  DWORD size = 0;
  // The first call offers no room and is meant to fail: it writes the needed number of bytes into
  // size, which the second call then uses.
  EXPECT_EQ(ws.enumProtocols(nullptr, nullptr, &size), SOCKET_ERROR);
  EXPECT_EQ(ws.lastError(), WSAENOBUFS);
  ASSERT_GT(size, 0u);
  std::vector<WSAPROTOCOL_INFOW> list(size / sizeof(WSAPROTOCOL_INFOW));
  // Success returns the number of entries, not 0 as most of the other calls do.
  const int32_t n = ws.enumProtocols(nullptr, list.data(), &size);
  ASSERT_GT(n, 0);
  bool v4 = false, v6 = false;
  for (int32_t i = 0; i < n; ++i) {
    v4 |= list[static_cast<size_t>(i)].iAddressFamily == WS_AF_INET;
    v6 |= list[static_cast<size_t>(i)].iAddressFamily == WS_AF_INET6;
  }
  EXPECT_TRUE(v4);
  EXPECT_TRUE(v6);  // the loopback tests above need ::1 as well
}

TEST(IpHelper, AdapterAddressesFitTheAskedBufferSize) {
  HMODULE lib = LoadLibrary(u"IPHLPAPI.DLL");
  auto get = Proc<TGetAdaptersAddressesProc>(lib, "GetAdaptersAddresses");
  auto mask = Proc<TConvertLengthToIpv4MaskProc>(lib, "ConvertLengthToIpv4Mask");
  uint32_t size = 16;
  // Buffers are made of 64-bit words so that the records in them are aligned; two words are the 16
  // bytes announced in size.
  std::vector<uint64_t> small(2);
  ASSERT_EQ(get(0, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(small.data()), &size), ERROR_BUFFER_OVERFLOW);
  ASSERT_GT(size, 16u);
  // Rounds the byte count up to whole words: 20 bytes give 27 / 8 = 3 words, or 24 bytes.
  std::vector<uint64_t> buf((size + 7) / 8);
  ASSERT_EQ(get(0, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size), ERROR_SUCCESS);
  bool sawLoopback = false;
  // The records are linked by pointers into buf, so buf must neither be resized nor go away during
  // the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      EXPECT_TRUE(u->Address.lpSockaddr->sa_family == WS_AF_INET || u->Address.lpSockaddr->sa_family == WS_AF_INET6);
      if (u->Address.lpSockaddr->sa_family == WS_AF_INET) {
        SOCKADDR_IN in;
        std::memcpy(&in, u->Address.lpSockaddr, sizeof in);
        if (in.sin_addr.s_b[0] == 127) {
          sawLoopback = true;
          EXPECT_EQ(a->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
          EXPECT_EQ(u->OnLinkPrefixLength, 8);
        }
      }
    }
  }
  EXPECT_TRUE(sawLoopback);

  uint32_t m = 0;
  // The mask is written in network byte order, so 24 bits read as 255, 255, 255, 0 in memory on
  // any host. An IPv4 mask has at most 32 bits, which is why 33 is refused below.
  EXPECT_EQ(mask(24, &m), ERROR_SUCCESS);
  const uint8_t want[4] = {255, 255, 255, 0};
  EXPECT_EQ(std::memcmp(&m, want, 4), 0);
  EXPECT_EQ(mask(33, &m), ERROR_INVALID_PARAMETER);
  FreeLibrary(lib);
}

}  // namespace
}  // namespace vlk

namespace vlk {
namespace {

// The counterpart of the datagram test: on a stream, bytes beyond the buffer are neither an error
// nor lost, so the library must not treat a full buffer as a cut message.
TEST(WinSock, ReceiveFromOnAStreamKeepsTheRestOfTheData) {
  Ws ws;
  uint16_t port;
  SOCKET server = Listener(ws, WS_AF_INET, port);
  SOCKET c = ws.socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN to = Loop4(port);
  ASSERT_EQ(ws.connect(c, Sa(&to), sizeof to), 0);
  SOCKET conn = ws.accept(server, nullptr, nullptr);
  ASSERT_EQ(ws.send(c, "abcdef", 6, 0), 6);
  char buf[8] = {};
  int32_t got = 0;
  SOCKADDR_IN from{};
  int32_t fromLen = sizeof from;
  // Bounded: a stream may deliver the bytes in pieces.
  for (int i = 0; i < 50 && got < 3; ++i) {
    // Asks for no more than what is missing from the first three bytes, so "def" has to stay
    // queued for the plain recv loop below.
    const int32_t r = ws.recvfrom(conn, buf + got, 3 - got, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLen);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_EQ(std::string(buf, 3), "abc");
  for (int i = 0; i < 50 && got < 6; ++i) {
    const int32_t r = ws.recv(conn, buf + got, 6 - got, 0);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  ws.closesocket(conn);
  ws.closesocket(c);
  ws.closesocket(server);
}

}  // namespace
}  // namespace vlk
