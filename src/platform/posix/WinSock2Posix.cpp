// The socket library on POSIX sockets. Every entry point keeps the host
// contract of its namesake: handles are SOCKET values, failures answer
// SOCKET_ERROR (or INVALID_SOCKET) and leave a Windows error code behind for
// WSAGetLastError, address families and option numbers are the host's, and
// the socket set is a count plus 64 handles.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/winsock/WinSock2.h"

namespace vlk {
namespace {

// Number of ws_WSAStartup calls not yet matched by ws_WSACleanup. Threads share it, hence the
// atomic; Started lets a call through only while it is above zero.
std::atomic<int32_t> gStartupCount{0};
// Kept per thread, so a failure on one thread never overwrites the code another thread is about to
// read with ws_WSAGetLastError.
thread_local int32_t tLastError = 0;

void SetError(int32_t code) { tLastError = code; }

// Besides errno values from failed calls, this also translates the pending error read through
// SO_ERROR, so it has to cope with a value that means success.
int32_t ErrnoToWinSock(int e) {
  switch (e) {
    // SO_ERROR answers 0 when nothing is pending; without this case the default would turn that
    // into WSAEINVAL.
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    // A handle that names no open socket is "not a socket" to the host.
    case EBADF:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
      // EWOULDBLOCK has the same value as EAGAIN on Linux, so a separate case for it would not
      // compile.
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // A send after the peer reset the connection.
    case EPIPE:
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    // Errors with no counterpart above all collapse into WSAEINVAL, so a caller cannot tell them
    // apart.
    default:
      return WSAEINVAL;
  }
}

// Reads errno, so it must run straight after the failing call, before a close or another system
// call can change it. The result lets callers write "return FailErrno()"; those that answer
// INVALID_SOCKET ignore it and use only the stored code.
int32_t FailErrno() {
  SetError(ErrnoToWinSock(errno));
  return SOCKET_ERROR;
}

// The counterpart of FailErrno for codes that are already in the host's numbering and need no
// translation.
int32_t Fail(int32_t code) {
  SetError(code);
  return SOCKET_ERROR;
}

// Entry points test this before ToFd, so a call without startup reports WSANOTINITIALISED even
// when its handle is bad as well. The error is stored here; the caller only has to return its own
// failure value.
bool Started() {
  if (gStartupCount.load() > 0) return true;
  SetError(WSANOTINITIALISED);
  return false;
}

// A SOCKET is the descriptor's number; anything beyond int range names no socket.
bool ToFd(SOCKET s, int& fd) {
  // The range is checked before the narrowing cast; a larger handle could otherwise be cut down to
  // the number of some unrelated open descriptor. Whether the descriptor is really open is left to
  // the system call that follows.
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) {
    SetError(WSAENOTSOCK);
    return false;
  }
  fd = static_cast<int>(s);
  return true;
}

// Success is reported through ok rather than the result, since AF_UNSPEC is a legal answer here
// that individual callers such as ws_socket still refuse.
int NativeFamily(int32_t af, bool& ok) {
  ok = true;
  switch (af) {
    case WS_AF_UNSPEC:
      return AF_UNSPEC;
    case WS_AF_INET:
      return AF_INET;
    case WS_AF_INET6:
      return AF_INET6;
    default:
      ok = false;
      return -1;
  }
}

int32_t HostFamily(int af) {
  switch (af) {
    case AF_INET:
      return WS_AF_INET;
    case AF_INET6:
      return WS_AF_INET6;
    case AF_UNSPEC:
      return WS_AF_UNSPEC;
    default:
      return af;  // never a family the caller knows; it reports it unsupported
  }
}

// Host socket address -> native one. Answers 0 or a host error code.
int32_t ToNative(const SOCKADDR* addr, int32_t len, sockaddr_storage& out, socklen_t& outLen) {
  // Zeroed before any check, so padding and fields that are not copied reach the kernel as zero.
  // outLen is set only on success, so callers must look at the result before they use it.
  std::memset(&out, 0, sizeof out);
  if (addr == nullptr || len < static_cast<int32_t>(sizeof(uint16_t))) return WSAEFAULT;
  uint16_t family;
  // The family is copied out first because it decides how long the rest has to be. memcpy is used
  // since the caller's buffer need not be aligned for these structures.
  std::memcpy(&family, addr, sizeof family);
  if (family == WS_AF_INET) {
    if (len < static_cast<int32_t>(sizeof(SOCKADDR_IN))) return WSAEFAULT;
    SOCKADDR_IN in;
    std::memcpy(&in, addr, sizeof in);
    auto* n = reinterpret_cast<sockaddr_in*>(&out);
    n->sin_family = AF_INET;
    // Ports and addresses are in network byte order on both sides, so they are copied unchanged;
    // only the family number is translated.
    n->sin_port = in.sin_port;
    std::memcpy(&n->sin_addr, in.sin_addr.s_b, 4);
    outLen = sizeof(sockaddr_in);
    return 0;
  }
  if (family == WS_AF_INET6) {
    if (len < static_cast<int32_t>(sizeof(SOCKADDR_IN6))) return WSAEFAULT;
    SOCKADDR_IN6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    auto* n = reinterpret_cast<sockaddr_in6*>(&out);
    n->sin6_family = AF_INET6;
    n->sin6_port = in6.sin6_port;
    n->sin6_flowinfo = in6.sin6_flowinfo;
    std::memcpy(&n->sin6_addr, in6.sin6_addr.s6_bytes, 16);
    n->sin6_scope_id = in6.sin6_scope_id;
    outLen = sizeof(sockaddr_in6);
    return 0;
  }
  if (family == WS_AF_UNSPEC) {
    // Lets ws_connect pass an unspecified address on, which on a datagram socket dissolves an
    // earlier association. Only the family field matters then.
    out.ss_family = AF_UNSPEC;
    outLen = sizeof(sockaddr);
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

// Native socket address -> host layout in the caller's buffer (length in/out).
int32_t FromNative(const sockaddr_storage& in, SOCKADDR* out, int32_t* outLen) {
  // Answers success with the buffer and length untouched, so ws_accept and ws_recvfrom can pass
  // their optional address arguments straight through.
  if (out == nullptr || outLen == nullptr) return 0;  // caller did not ask
  if (in.ss_family == AF_INET) {
    // outLen carries the buffer's capacity in and the size written out. A buffer that is too small
    // is refused before anything is written, so no partial address is left behind.
    if (*outLen < static_cast<int32_t>(sizeof(SOCKADDR_IN))) return WSAEFAULT;
    const auto* n = reinterpret_cast<const sockaddr_in*>(&in);
    SOCKADDR_IN a{};
    a.sin_family = WS_AF_INET;
    a.sin_port = n->sin_port;
    std::memcpy(a.sin_addr.s_b, &n->sin_addr, 4);
    std::memcpy(out, &a, sizeof a);
    *outLen = sizeof a;
    return 0;
  }
  if (in.ss_family == AF_INET6) {
    if (*outLen < static_cast<int32_t>(sizeof(SOCKADDR_IN6))) return WSAEFAULT;
    const auto* n = reinterpret_cast<const sockaddr_in6*>(&in);
    SOCKADDR_IN6 a{};
    a.sin6_family = WS_AF_INET6;
    a.sin6_port = n->sin6_port;
    a.sin6_flowinfo = n->sin6_flowinfo;
    std::memcpy(a.sin6_addr.s6_bytes, &n->sin6_addr, 16);
    a.sin6_scope_id = n->sin6_scope_id;
    std::memcpy(out, &a, sizeof a);
    *outLen = sizeof a;
    return 0;
  }
  // Some other family: hand back its number so the caller can refuse it.
  if (*outLen < static_cast<int32_t>(sizeof(uint16_t))) return WSAEFAULT;
  // This branch also takes the zeroed address of a call that filled none in, such as a receive on
  // a connected stream socket: the caller then gets just the two bytes of WS_AF_UNSPEC and a
  // length of 2.
  const uint16_t fam = static_cast<uint16_t>(HostFamily(in.ss_family));
  std::memcpy(out, &fam, sizeof fam);
  *outLen = sizeof(uint16_t);
  return 0;
}

// ---------------------------------------------------------------- options

enum class OptKind { Int, Linger, TimeoutMs, Bool };

// One row pairs a host (level, name) with the native pair. The kind selects how ws_getsockopt and
// ws_setsockopt convert the value, because linger and time-out values have different layouts on
// the two sides.
struct OptMap {
  int32_t level, name;
  int nlevel, nname;
  OptKind kind;
};

// An option missing here is answered with WSAENOPROTOOPT in both directions, except for the
// structures IsMembershipOption accepts when setting. The packet information and hop limit rows
// map to the native switches that ask for control messages, which ws_WSARecvMsg then translates.
constexpr OptMap kOptions[] = {
    {WS_SOL_SOCKET, WS_SO_DEBUG, SOL_SOCKET, SO_DEBUG, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_ACCEPTCONN, SOL_SOCKET, SO_ACCEPTCONN, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_LINGER, SOL_SOCKET, SO_LINGER, OptKind::Linger},
    {WS_SOL_SOCKET, WS_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_SNDLOWAT, SOL_SOCKET, SO_SNDLOWAT, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_RCVLOWAT, SOL_SOCKET, SO_RCVLOWAT, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_SNDTIMEO, SOL_SOCKET, SO_SNDTIMEO, OptKind::TimeoutMs},
    {WS_SOL_SOCKET, WS_SO_RCVTIMEO, SOL_SOCKET, SO_RCVTIMEO, OptKind::TimeoutMs},
    {WS_SOL_SOCKET, WS_SO_ERROR, SOL_SOCKET, SO_ERROR, OptKind::Int},
    {WS_SOL_SOCKET, WS_SO_TYPE, SOL_SOCKET, SO_TYPE, OptKind::Int},
    {WS_IPPROTO_TCP, WS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_OPTIONS, IPPROTO_IP, IP_OPTIONS, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_TOS, IPPROTO_IP, IP_TOS, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_TTL, IPPROTO_IP, IP_TTL, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO, OptKind::Int},
    {WS_IPPROTO_IP, WS_IP_HOPLIMIT, IPPROTO_IP, IP_RECVTTL, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_MULTICAST_IF, IPPROTO_IPV6, IPV6_MULTICAST_IF, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_MULTICAST_HOPS, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_MULTICAST_LOOP, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_PKTINFO, IPPROTO_IPV6, IPV6_RECVPKTINFO, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_HOPLIMIT, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, OptKind::Int},
    {WS_IPPROTO_IPV6, WS_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY, OptKind::Int},
};

// Host level and name must both match, since the same option number can occur under different
// levels. The pointer refers to the constant table, so it stays valid and nobody frees it.
const OptMap* FindOption(int32_t level, int32_t name) {
  for (const auto& o : kOptions)
    if (o.level == level && o.name == name) return &o;
  return nullptr;
}

// Options whose data is a structure of the same layout on both sides.
bool IsMembershipOption(int32_t level, int32_t name, int& nlevel, int& nname) {
  // Only ws_setsockopt asks this, and it does so before FindOption, so the caller's bytes go to
  // the kernel as they are. Reading these options through ws_getsockopt ends in WSAENOPROTOOPT, as
  // the table has no rows for them.
  if (level == WS_IPPROTO_IP && (name == WS_IP_ADD_MEMBERSHIP || name == WS_IP_DROP_MEMBERSHIP)) {
    nlevel = IPPROTO_IP;
    nname = name == WS_IP_ADD_MEMBERSHIP ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    return true;
  }
  if (level == WS_IPPROTO_IPV6 && (name == WS_IPV6_ADD_MEMBERSHIP || name == WS_IPV6_DROP_MEMBERSHIP)) {
    nlevel = IPPROTO_IPV6;
    nname = name == WS_IPV6_ADD_MEMBERSHIP ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP;
    return true;
  }
  if (level == WS_IPPROTO_IP && name == WS_IP_MULTICAST_IF) {
    nlevel = IPPROTO_IP;
    nname = IP_MULTICAST_IF;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- entry points

int32_t ws_WSAStartup(WORD wVersionRequired, WSADATA* lpWSAData) {
  // The low byte is the major version and the high byte the minor one: 0x0101 is 1.1 and 0x0002 is
  // 2.0.
  const uint8_t major = static_cast<uint8_t>(wVersionRequired & 0xFF);
  const uint8_t minor = static_cast<uint8_t>(wVersionRequired >> 8);
  // Failures here are returned directly and not stored as the last error, and they leave the
  // startup count alone, so a refused startup needs no matching cleanup.
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  if (lpWSAData == nullptr) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  // The version agreed on is the one requested, capped at 2.2: a request for 1.1 (0x0101) or 2.0
  // (0x0002) is echoed, while 3.0 (0x0003) gets 0x0202.
  lpWSAData->wVersion = major > 2 || (major == 2 && minor >= 2) ? 0x0202 : wVersionRequired;
  lpWSAData->wHighVersion = 0x0202;
  std::strncpy(lpWSAData->szDescription, "WinSock 2.0", WSADESCRIPTION_LEN);
  std::strncpy(lpWSAData->szSystemStatus, "Running", WSASYS_STATUS_LEN);
  gStartupCount.fetch_add(1);
  return 0;
}

int32_t ws_WSACleanup() {
  // A plain decrement could take the count below zero when cleanups race. The exchange succeeds
  // only if the count is still n; otherwise it reloads n and the loop tests it again, so a surplus
  // cleanup ends in WSANOTINITIALISED.
  int32_t n = gStartupCount.load();
  while (n > 0)
    if (gStartupCount.compare_exchange_weak(n, n - 1)) return 0;
  return Fail(WSANOTINITIALISED);
}

int32_t ws_WSAGetLastError() { return tLastError; }
void ws_WSASetLastError(int32_t iError) { tLastError = iError; }

// These conversions work without startup and never touch the last error.
u_long ws_htonl(u_long v) { return htonl(v); }
u_short ws_htons(u_short v) { return htons(v); }
u_long ws_ntohl(u_long v) { return ntohl(v); }
u_short ws_ntohs(u_short v) { return ntohs(v); }

u_long ws_inet_addr(const char* cp) {
  // Only the four-part dotted form; anything else is INADDR_NONE.
  if (cp == nullptr) return 0xFFFFFFFFu;
  in_addr a;
  if (inet_aton(cp, &a) == 0) return 0xFFFFFFFFu;
  return a.s_addr;
}

SOCKET ws_socket(int32_t af, int32_t type, int32_t protocol) {
  if (!Started()) return INVALID_SOCKET;
  bool ok;
  const int family = NativeFamily(af, ok);
  // NativeFamily accepts the unspecified family because address lookups need it, but a socket has
  // to have a definite one.
  if (!ok || af == WS_AF_UNSPEC) {
    SetError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // The type is handed to the kernel without translation, so this range check is what keeps stray
  // bits from being read as native flags such as SOCK_NONBLOCK.
  if (type < WS_SOCK_STREAM || type > WS_SOCK_SEQPACKET) {
    SetError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  // SOCK_CLOEXEC sets the flag in the same step as the creation, so a program started by another
  // thread at that moment cannot inherit the socket. ws_accept does the same with accept4.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

SOCKET ws_WSASocketW(int32_t af, int32_t type, int32_t protocol, WSAPROTOCOL_INFOW* info, uint32_t, DWORD) {
  // Overlapped use needs nothing special from a POSIX socket.
  if (info != nullptr) {
    // A protocol record, for example one filled in by ws_WSAEnumProtocolsW, overrides all three
    // separate arguments. Its numbers are the host's, so ws_socket can translate them as usual.
    af = info->iAddressFamily;
    type = info->iSocketType;
    protocol = info->iProtocol;
  }
  return ws_socket(af, type, protocol);
}

// The pipe that carries a socket's bytes into files (ReceiveToFile): made on
// first use, kept for the next block, closed with the socket.
struct TRelayPipe {
  int Read = -1;
  int Write = -1;
};
// Guards gRelays only. It is not held while data moves, so a slow transfer on one socket does not
// stop others from finding their pipes.
std::mutex gRelayLock;
// Keyed by descriptor number, which the system reuses; an entry must therefore be gone before its
// socket's number is free again.
std::unordered_map<int, TRelayPipe> gRelays;

void CloseRelay(int fd) {
  // The entry is moved out under the lock and its ends are closed after the lock is released. A
  // socket that never received into a file has no entry, and the function returns without closing
  // anything.
  TRelayPipe pipe;
  {
    std::lock_guard<std::mutex> g(gRelayLock);
    auto it = gRelays.find(fd);
    if (it == gRelays.end()) return;
    pipe = it->second;
    gRelays.erase(it);
  }
  ::close(pipe.Read);
  ::close(pipe.Write);
}

int32_t ws_closesocket(SOCKET s) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  // Has to come before the close of fd: once the number is free, another thread may open a socket
  // that gets it and would find, or lose, the old pipe.
  CloseRelay(fd);
  // Wake any thread still blocked on this socket (connect, accept, recv), as
  // closing does on the host; a close alone would leave it blocked.
  ::shutdown(fd, SHUT_RDWR);
  // The result of the shutdown above is ignored, since it fails harmlessly on a socket that is not
  // connected. Only the close decides what the caller sees.
  if (::close(fd) != 0) return FailErrno();
  return 0;
}

int32_t ws_shutdown(SOCKET s, int32_t how) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  // The direction is mapped by name rather than passed through, and an unknown value is refused
  // before it reaches the kernel.
  int nhow;
  switch (how) {
    case WS_SD_RECEIVE:
      nhow = SHUT_RD;
      break;
    case WS_SD_SEND:
      nhow = SHUT_WR;
      break;
    case WS_SD_BOTH:
      nhow = SHUT_RDWR;
      break;
    default:
      return Fail(WSAEINVAL);
  }
  if (::shutdown(fd, nhow) != 0) return FailErrno();
  return 0;
}

int32_t ws_bind(SOCKET s, const SOCKADDR* name, int32_t namelen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  sockaddr_storage a;
  socklen_t len;
  // ToNative answers 0 or a host error code, so the code goes to Fail and not through the errno
  // translation.
  if (int32_t e = ToNative(name, namelen, a, len)) return Fail(e);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return FailErrno();
  return 0;
}

int32_t ws_connect(SOCKET s, const SOCKADDR* name, int32_t namelen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  sockaddr_storage a;
  socklen_t len;
  if (int32_t e = ToNative(name, namelen, a, len)) return Fail(e);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  // Calling connect again after an interruption would answer EALREADY or EISCONN instead of the
  // real outcome, so the code waits until the socket becomes writable and asks for the result.
  if (r != 0 && errno == EINTR) {
    // Interrupted by a signal: the attempt goes on; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t elen = sizeof err;
    // SO_ERROR holds the outcome of the finished attempt: 0 means connected, any other value is
    // the errno connect would have given.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return FailErrno();
    if (err == 0) return 0;
    // Put back into errno so that the common failure path below translates it like a direct
    // failure.
    errno = err;
  }
  if (r != 0) {
    // A non-blocking connect under way is "would block" on the host.
    if (errno == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
    return FailErrno();
  }
  return 0;
}

int32_t ws_listen(SOCKET s, int32_t backlog) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (::listen(fd, backlog) != 0) return FailErrno();
  return 0;
}

SOCKET ws_accept(SOCKET s, SOCKADDR* addr, int32_t* addrlen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return INVALID_SOCKET;
  sockaddr_storage a;
  // The native length is kept apart from addrlen: the kernel fills a buffer large enough for any
  // family, and FromNative then checks the caller's smaller capacity.
  socklen_t len = sizeof a;
  int nfd;
  // Signals restart the wait, so WSAEINTR from this call means the listening socket was shut down
  // and not that a signal arrived.
  do {
    nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (nfd < 0 && errno == EINTR);
  if (nfd < 0) {
    // A listening socket shut down by a close from another thread.
    if (errno == EINVAL)
      SetError(WSAEINTR);
    else
      FailErrno();
    return INVALID_SOCKET;
  }
  // The connection is already accepted at this point. If its address does not fit the caller's
  // buffer, the new socket is closed, because the caller never learns its handle and could not do
  // so.
  if (int32_t e = FromNative(a, addr, addrlen)) {
    ::close(nfd);
    SetError(e);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(nfd);
}

// Flag bits differ in value between the two systems, so each is moved separately. Bits that are
// not listed are dropped without an error.
int NativeMsgFlags(int32_t flags) {
  int n = 0;
  if (flags & WS_MSG_OOB) n |= MSG_OOB;
  if (flags & WS_MSG_PEEK) n |= MSG_PEEK;
  if (flags & WS_MSG_DONTROUTE) n |= MSG_DONTROUTE;
  if (flags & WS_MSG_WAITALL) n |= MSG_WAITALL;
  return n;
}

int32_t ws_recv(SOCKET s, char* buf, int32_t len, int32_t flags) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  // Without this test a negative length would turn into a huge size_t in the cast below.
  if (len < 0) return Fail(WSAEFAULT);
  ssize_t r;
  // Only signals are retried. A short count is returned as it is, and 0 means the peer has
  // finished sending or that len was 0.
  do {
    r = ::recv(fd, buf, static_cast<size_t>(len), NativeMsgFlags(flags));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FailErrno();
  return static_cast<int32_t>(r);
}

int32_t ws_send(SOCKET s, const char* buf, int32_t len, int32_t flags) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEFAULT);
  ssize_t r;
  do {
    // MSG_NOSIGNAL: a send on a connection the peer closed reports an error
    // instead of raising SIGPIPE, which would end the process.
    r = ::send(fd, buf, static_cast<size_t>(len), NativeMsgFlags(flags) | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == EPIPE) {
    // The kernel says "broken pipe" both for a socket that never connected
    // and for one the peer reset; the host tells the two apart.
    // A socket that once connected keeps its local port.
    sockaddr_storage self{};
    // Filled in by getsockname; the zeroed address leaves the port at 0 when there is none.
    socklen_t slen = sizeof self;
    // Stays false if the address cannot be read, which makes the answer WSAENOTCONN. With a local
    // port of 50000, for example, the socket was connected once and the answer is WSAECONNRESET.
    bool everConnected = false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) == 0)
      everConnected = reinterpret_cast<sockaddr_in*>(&self)->sin_port != 0;  // same place in both families
    return Fail(everConnected ? WSAECONNRESET : WSAENOTCONN);
  }
  if (r < 0) return FailErrno();
  return static_cast<int32_t>(r);
}

int32_t ws_recvfrom(SOCKET s, char* buf, int32_t len, int32_t flags, SOCKADDR* from, int32_t* fromlen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEFAULT);
  sockaddr_storage a;
  socklen_t alen = sizeof a;
  // On a connected stream socket the kernel may leave the address alone. Zeroed, it reads as the
  // unspecified family, so FromNative does not hand stack contents to the caller.
  std::memset(&a, 0, sizeof a);
  // MSG_TRUNC reports a datagram's full size (so an oversize one can be
  // refused as the host does); on a stream socket it would discard data.
  int type = 0;
  socklen_t tlen = sizeof type;
  // If the type cannot be read the socket counts as a stream, the choice that never discards data;
  // a real error then shows up in the receive itself.
  const bool datagram = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type != SOCK_STREAM;
  ssize_t r;
  do {
    r = ::recvfrom(fd, buf, static_cast<size_t>(len), NativeMsgFlags(flags) | (datagram ? MSG_TRUNC : 0),
                   reinterpret_cast<sockaddr*>(&a), &alen);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FailErrno();
  // The sender's address is converted before the size check, so the caller knows who sent a
  // datagram even when that datagram is then refused as too long. With len 100 and a 150-byte
  // datagram, r is 150, the buffer holds the first 100 bytes and the answer is WSAEMSGSIZE.
  if (int32_t e = FromNative(a, from, fromlen)) return Fail(e);
  // The host reports a datagram larger than the buffer as an error.
  if (r > len) return Fail(WSAEMSGSIZE);
  return static_cast<int32_t>(r);
}

int32_t ws_sendto(SOCKET s, const char* buf, int32_t len, int32_t flags, const SOCKADDR* to, int32_t tolen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEFAULT);
  sockaddr_storage a;
  // Stays 0 when there is no destination, which together with the null address makes sendto act
  // like a plain send on a connected socket.
  socklen_t alen = 0;
  if (to != nullptr) {
    if (int32_t e = ToNative(to, tolen, a, alen)) return Fail(e);
  }
  ssize_t r;
  do {
    // MSG_NOSIGNAL for the same reason as in ws_send; here EPIPE takes the ordinary translation
    // and becomes WSAECONNRESET.
    r = ::sendto(fd, buf, static_cast<size_t>(len), NativeMsgFlags(flags) | MSG_NOSIGNAL,
                 to ? reinterpret_cast<sockaddr*>(&a) : nullptr, alen);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FailErrno();
  return static_cast<int32_t>(r);
}

int32_t NameCall(SOCKET s, SOCKADDR* name, int32_t* namelen, bool peer) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  // FromNative would accept null pointers as "did not ask", but here the address is the whole
  // point of the call, so they are refused first.
  if (name == nullptr || namelen == nullptr) return Fail(WSAEFAULT);
  sockaddr_storage a;
  socklen_t len = sizeof a;
  std::memset(&a, 0, sizeof a);
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return FailErrno();
  if (int32_t e = FromNative(a, name, namelen)) return Fail(e);
  return 0;
}

int32_t ws_getpeername(SOCKET s, SOCKADDR* name, int32_t* namelen) { return NameCall(s, name, namelen, true); }
int32_t ws_getsockname(SOCKET s, SOCKADDR* name, int32_t* namelen) { return NameCall(s, name, namelen, false); }

int32_t ws_getsockopt(SOCKET s, int32_t level, int32_t optname, char* optval, int32_t* optlen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (optval == nullptr || optlen == nullptr) return Fail(WSAEFAULT);
  const OptMap* o = FindOption(level, optname);
  if (o == nullptr) return Fail(WSAENOPROTOOPT);
  switch (o->kind) {
    case OptKind::Int:
    case OptKind::Bool: {
      if (*optlen < 1) return Fail(WSAEFAULT);
      int v = 0;
      socklen_t l = sizeof v;
      if (::getsockopt(fd, o->nlevel, o->nname, &v, &l) != 0) return FailErrno();
      // The pending error is an errno number and has to be translated like a failed call's.
      // Reading it also clears it in the kernel, so a second read answers 0.
      if (o->nlevel == SOL_SOCKET && o->nname == SO_ERROR) v = ErrnoToWinSock(v);
      // A buffer set to 65536 comes back from the kernel as 131072 and is answered as 65536.
      if (o->nlevel == SOL_SOCKET && (o->nname == SO_SNDBUF || o->nname == SO_RCVBUF)) {
        // The kernel reports twice the size it was given (its bookkeeping);
        // the host reports the size as set.
        v /= 2;
      }
      // Callers may pass a whole integer or a single byte for a flag. With four bytes or more the
      // full value is stored; with one to three, only one byte, and optlen says which happened.
      if (*optlen >= 4) {
        const int32_t v32 = v;
        std::memcpy(optval, &v32, 4);
        *optlen = 4;
      } else {
        *optval = static_cast<char>(v);
        *optlen = 1;
      }
      return 0;
    }
    case OptKind::Linger: {
      // The host's structure has two 16-bit fields where the native one has two ints, so the
      // values are converted one by one instead of being copied as a block.
      if (*optlen < static_cast<int32_t>(sizeof(LINGER))) return Fail(WSAEFAULT);
      linger l{};
      socklen_t len = sizeof l;
      if (::getsockopt(fd, o->nlevel, o->nname, &l, &len) != 0) return FailErrno();
      LINGER w{static_cast<uint16_t>(l.l_onoff), static_cast<uint16_t>(l.l_linger)};
      std::memcpy(optval, &w, sizeof w);
      *optlen = sizeof w;
      return 0;
    }
    case OptKind::TimeoutMs: {
      if (*optlen < 4) return Fail(WSAEFAULT);
      timeval tv{};
      socklen_t len = sizeof tv;
      if (::getsockopt(fd, o->nlevel, o->nname, &tv, &len) != 0) return FailErrno();
      // A time of 1 s and 500000 microseconds becomes 1500 ms. Zero means no time limit on both
      // sides and needs no special case.
      const uint32_t ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      std::memcpy(optval, &ms, 4);
      *optlen = 4;
      return 0;
    }
  }
  return Fail(WSAENOPROTOOPT);
}

int32_t ws_setsockopt(SOCKET s, int32_t level, int32_t optname, const char* optval, int32_t optlen) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (optval == nullptr || optlen < 0) return Fail(WSAEFAULT);
  int nlevel, nname;
  // Tried first because these options carry structures; the kinds in the table would read them as
  // a number.
  if (IsMembershipOption(level, optname, nlevel, nname)) {
    if (::setsockopt(fd, nlevel, nname, optval, static_cast<socklen_t>(optlen)) != 0) return FailErrno();
    return 0;
  }
  const OptMap* o = FindOption(level, optname);
  if (o == nullptr) return Fail(WSAENOPROTOOPT);
  switch (o->kind) {
    case OptKind::Int:
    case OptKind::Bool: {
      int v;
      // Mirrors the reading side: four bytes or more give an int, and one to three bytes use the
      // first byte only. It is taken as unsigned, so 0xFF becomes 255 and not -1.
      if (optlen >= 4) {
        int32_t v32;
        std::memcpy(&v32, optval, 4);
        v = v32;
      } else if (optlen >= 1) {
        v = static_cast<uint8_t>(*optval);
      } else {
        return Fail(WSAEFAULT);
      }
      if (::setsockopt(fd, o->nlevel, o->nname, &v, sizeof v) != 0) return FailErrno();
      return 0;
    }
    case OptKind::Linger: {
      if (optlen < static_cast<int32_t>(sizeof(LINGER))) return Fail(WSAEFAULT);
      LINGER w;
      std::memcpy(&w, optval, sizeof w);
      // Any non-zero switch is reduced to 1; the time is in seconds on both sides.
      linger l{w.l_onoff != 0 ? 1 : 0, w.l_linger};
      if (::setsockopt(fd, o->nlevel, o->nname, &l, sizeof l) != 0) return FailErrno();
      return 0;
    }
    case OptKind::TimeoutMs: {
      if (optlen < 4) return Fail(WSAEFAULT);
      uint32_t ms;
      std::memcpy(&ms, optval, 4);
      // 1500 ms is split into 1 s and 500000 microseconds. The remainder is below 1000 ms, so the
      // microsecond part stays under a full second, as the kernel requires.
      timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      if (::setsockopt(fd, o->nlevel, o->nname, &tv, sizeof tv) != 0) return FailErrno();
      return 0;
    }
  }
  return Fail(WSAENOPROTOOPT);
}

int32_t ws_ioctlsocket(SOCKET s, int32_t cmd, u_long* argp) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (argp == nullptr) return Fail(WSAEFAULT);
  if (cmd == WS_FIONBIO) {
    // The present flags are read first so that only the non-blocking bit changes; writing
    // O_NONBLOCK alone would clear the others, such as O_APPEND.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return FailErrno();
    const int wanted = *argp != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) return FailErrno();
    return 0;
  }
  if (cmd == WS_FIONREAD) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return FailErrno();
    *argp = static_cast<u_long>(n);
    return 0;
  }
  return Fail(WSAEINVAL);
}

// Waits on up to three host socket sets; on return each set holds only its
// ready sockets and the result is their total count (0 on time-out).
int32_t ws_select(int32_t, TFDSet* readfds, TFDSet* writefds, TFDSet* exceptfds, const TIMEVAL* timeout) {
  if (!Started()) return SOCKET_ERROR;
  TFDSet* sets[3] = {readfds, writefds, exceptfds};
  // One entry for each distinct descriptor, however many sets name it; refs remembers which set
  // positions it stands for.
  std::vector<pollfd> fds;
  // Ties one position in a caller's set to its poll entry. An index is kept rather than a pointer
  // because fds may move its elements while it grows.
  struct Ref {
    int set;
    uint32_t index;
    size_t pollIndex;
  };
  std::vector<Ref> refs;
  for (int i = 0; i < 3; ++i) {
    TFDSet* set = sets[i];
    if (set == nullptr) continue;
    // This limit also bounds the result sets below: they receive at most what their input set
    // held, so their 64 places cannot overflow.
    if (set->fd_count > WS_FD_SETSIZE) return Fail(WSAEINVAL);
    for (uint32_t j = 0; j < set->fd_count; ++j) {
      int fd;
      if (!ToFd(set->fd_array[j], fd)) return SOCKET_ERROR;
      size_t k = 0;
      while (k < fds.size() && fds[k].fd != fd) ++k;
      if (k == fds.size()) fds.push_back(pollfd{fd, 0, 0});
      // A socket in both the read and the write set gets one entry asking for POLLIN and POLLOUT,
      // and two refs. If it is ready for both, it counts twice in the total.
      fds[k].events = static_cast<short>(fds[k].events | (i == 0 ? POLLIN : i == 1 ? POLLOUT : POLLPRI));
      refs.push_back(Ref{i, j, k});
    }
  }
  // The host refuses a wait on nothing at all.
  if (fds.empty()) return Fail(WSAEINVAL);

  using Clock = std::chrono::steady_clock;
  const bool infinite = timeout == nullptr;
  int64_t totalMs = 0;
  if (!infinite) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Microseconds are rounded up so that a short wait does not become a mere test: 1 microsecond
    // gives 1 ms and 1500 give 2 ms, while 0 stays 0. The seconds are widened before the
    // multiplication to avoid overflow.
    totalMs = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  // A fixed end point, so a wait that signals interrupt is continued with the time left and does
  // not start over. It has no effect on an infinite wait, which passes -1 to poll.
  const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  int r;
  for (;;) {
    int waitMs = -1;
    if (!infinite) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left > 0 ? static_cast<int>(left > INT_MAX ? INT_MAX : left) : 0;
    }
    r = ::poll(fds.data(), fds.size(), waitMs);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return FailErrno();
  // poll does not fail for a closed descriptor but marks its entry. This check runs before any
  // results are stored, so the caller's sets are still as passed when the error is returned.
  for (const auto& p : fds)
    if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);

  // Results are gathered apart from the input, because the loop still reads handles from the
  // caller's sets by index.
  TFDSet result[3] = {};
  int32_t total = 0;
  for (const auto& ref : refs) {
    const short rev = fds[ref.pollIndex].revents;
    bool ready;
    switch (ref.set) {
      // Readable includes a closed or failed connection: a recv then answers at once.
      case 0:
        ready = (rev & (POLLIN | POLLHUP | POLLERR)) != 0;
        break;
      case 1:
        // A failed connection attempt reports itself writable and in error at once. It is kept out
        // of the write set here and shows up in the exception set instead.
        ready = (rev & POLLOUT) != 0 && (rev & POLLERR) == 0;
        break;
      // Exceptions: out-of-band data or a failed connection attempt.
      default:
        ready = (rev & (POLLPRI | POLLERR)) != 0;
        break;
    }
    if (ready) {
      TFDSet& out = result[ref.set];
      // Refs were added in set order, so the ready sockets keep the relative order they had in the
      // caller's set.
      out.fd_array[out.fd_count++] = sets[ref.set]->fd_array[ref.index];
      ++total;
    }
  }
  for (int i = 0; i < 3; ++i)
    if (sets[i] != nullptr) {
      // On a time-out the counts are written as 0, so a caller that waits in a loop has to fill
      // its sets again each time.
      sets[i]->fd_count = result[i].fd_count;
      std::memcpy(sets[i]->fd_array, result[i].fd_array, sizeof result[i].fd_array);
    }
  return total;
}

int32_t ws_gethostname(char* name, int32_t namelen) {
  if (!Started()) return SOCKET_ERROR;
  if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
  // The name goes into a local buffer first, so the caller's is touched only once the whole name
  // is known to fit.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return FailErrno();
  const size_t len = std::strlen(buf);
  // The terminator counts too: a name of 3 characters needs a namelen of at least 4.
  if (len + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, len + 1);
  return 0;
}

// ---------------------------------------------------------------- database records

struct ServentStore {
  // The record handed out; its pointers lead into the strings and vectors below, which therefore
  // have to live as long as it does.
  SERVENT ent{};
  std::string name, proto;
  std::vector<std::string> aliases;
  std::vector<char*> aliasPtrs;
};
// One record per thread. A returned pointer stays valid until the same thread looks up another
// service, and callers must not free it.
thread_local ServentStore tServent;

SERVENT* FillServent(const servent* s) {
  ServentStore& st = tServent;
  st.name = s->s_name ? s->s_name : "";
  st.proto = s->s_proto ? s->s_proto : "";
  st.aliases.clear();
  // The alias strings are all added before the first pointer is taken. A growing vector moves its
  // strings, and a short string's characters move with it, which would leave earlier pointers
  // dangling.
  for (char** a = s->s_aliases; a && *a; ++a) st.aliases.emplace_back(*a);
  st.aliasPtrs.clear();
  for (auto& a : st.aliases) st.aliasPtrs.push_back(a.data());
  // The null entry ends the list, so a service without aliases still gets a valid, empty one.
  st.aliasPtrs.push_back(nullptr);
  st.ent.s_name = st.name.data();
  st.ent.s_aliases = st.aliasPtrs.data();
  // The port stays in network byte order, as the resolver gave it; the cast only narrows it to 16
  // bits.
  st.ent.s_port = static_cast<int16_t>(s->s_port);
  st.ent.s_proto = st.proto.data();
  return &st.ent;
}

SERVENT* ws_getservbyname(const char* name, const char* proto) {
  if (!Started()) return nullptr;
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  servent se;
  servent* res = nullptr;
  // Holds the strings that se points to. It ends with this call, which is why FillServent copies
  // everything into the thread's own store.
  char buf[4096];
  // The reentrant lookup answers 0 with a null result when there is simply no such entry, so both
  // have to be tested. A null proto matches any protocol.
  if (getservbyname_r(name, proto, &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
    SetError(WSANO_DATA);
    return nullptr;
  }
  return FillServent(res);
}

SERVENT* ws_getservbyport(int32_t port, const char* proto) {
  if (!Started()) return nullptr;
  servent se;
  servent* res = nullptr;
  char buf[4096];
  // The port is expected in network byte order and is passed on as given.
  if (getservbyport_r(port, proto, &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
    SetError(WSANO_DATA);
    return nullptr;
  }
  return FillServent(res);
}

struct HostentStore {
  HOSTENT ent{};
  std::string name;
  std::vector<std::string> aliases;
  std::vector<char*> aliasPtrs;
  // Raw IPv4 addresses of four bytes each, in network order; addrPtrs points into them.
  std::vector<std::array<char, 4>> addrs;
  std::vector<char*> addrPtrs;
};
// Both host lookups share this record within a thread, so the result of ws_gethostbyname is
// overwritten by a later ws_gethostbyaddr on that thread.
thread_local HostentStore tHostent;

// The last step of both lookups. Name, aliases and addresses must be complete before the call,
// because the pointers taken here are good only until one of those containers changes again.
HOSTENT* FinishHostent() {
  HostentStore& st = tHostent;
  st.aliasPtrs.clear();
  for (auto& a : st.aliases) st.aliasPtrs.push_back(a.data());
  st.aliasPtrs.push_back(nullptr);
  st.addrPtrs.clear();
  for (auto& a : st.addrs) st.addrPtrs.push_back(a.data());
  st.addrPtrs.push_back(nullptr);
  st.ent.h_name = st.name.data();
  st.ent.h_aliases = st.aliasPtrs.data();
  st.ent.h_addrtype = WS_AF_INET;
  st.ent.h_length = 4;
  st.ent.h_addr_list = st.addrPtrs.data();
  return &st.ent;
}

// The resolver has its own error numbers, separate from errno, so they need a table of their own.
int32_t EaiToWinSock(int e) {
  switch (e) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return WSAHOST_NOT_FOUND;
#endif
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    // The real cause is in errno here, so the translation has to run straight after the resolver
    // call, before anything else can change it.
    case EAI_SYSTEM:
      return ErrnoToWinSock(errno);
    default:
      return WSANO_RECOVERY;
  }
}

// IPv4 records only, as the classic call gives.
HOSTENT* ws_gethostbyname(const char* name) {
  if (!Started()) return nullptr;
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address again for every type it
  // knows.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  const int e = ::getaddrinfo(name, nullptr, &hints, &res);
  if (e != 0) {
    SetError(EaiToWinSock(e));
    return nullptr;
  }
  HostentStore& st = tHostent;
  // Only the first result carries the canonical name. The text is copied before the list is freed;
  // without one, the name asked for serves.
  st.name = res->ai_canonname ? res->ai_canonname : name;
  st.aliases.clear();
  st.addrs.clear();
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    std::array<char, 4> a;
    std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    st.addrs.push_back(a);
  }
  ::freeaddrinfo(res);
  return FinishHostent();
}

HOSTENT* ws_gethostbyaddr(const char* addr, int32_t len, int32_t type) {
  if (!Started()) return nullptr;
  // A length above 4 is accepted and the first four bytes are used; a null address is told apart
  // from a wrong family in the error code.
  if (addr == nullptr || type != WS_AF_INET || len < 4) {
    SetError(addr == nullptr ? WSAEFAULT : WSAEAFNOSUPPORT);
    return nullptr;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, addr, 4);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise the resolver would answer with its
  // digits as if they were a name.
  const int e = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (e != 0) {
    SetError(EaiToWinSock(e));
    return nullptr;
  }
  HostentStore& st = tHostent;
  st.name = host;
  st.aliases.clear();
  st.addrs.clear();
  std::array<char, 4> a;
  std::memcpy(a.data(), addr, 4);
  st.addrs.push_back(a);
  return FinishHostent();
}

// ---------------------------------------------------------------- address information

std::string NarrowUtf8(const char16_t* s) { return s ? StringToUtf8(StringView(s)) : std::string(); }

// Failures are both returned and stored as the last error, unlike in the socket calls, which
// return SOCKET_ERROR. On success the caller owns the list and releases it with ws_FreeAddrInfoW.
int32_t ws_GetAddrInfoW(const char16_t* node, const char16_t* service, const ADDRINFOW* hints, ADDRINFOW** result) {
  if (result == nullptr) {
    SetError(WSAEFAULT);
    return WSAEFAULT;
  }
  *result = nullptr;
  if (!Started()) return WSANOTINITIALISED;
  // Without hints this stays all zero, which leaves family, socket type and protocol open.
  addrinfo h{};
  if (hints != nullptr) {
    bool ok;
    h.ai_family = NativeFamily(hints->ai_family, ok);
    if (!ok) {
      SetError(WSAEAFNOSUPPORT);
      return WSAEAFNOSUPPORT;
    }
    h.ai_socktype = hints->ai_socktype;
    h.ai_protocol = hints->ai_protocol;
    // The flag bits are translated one at a time, and those without a line here are ignored.
    if (hints->ai_flags & WS_AI_PASSIVE) h.ai_flags |= AI_PASSIVE;
    if (hints->ai_flags & WS_AI_CANONNAME) h.ai_flags |= AI_CANONNAME;
    if (hints->ai_flags & WS_AI_NUMERICHOST) h.ai_flags |= AI_NUMERICHOST;
    if (hints->ai_flags & WS_AI_NUMERICSERV) h.ai_flags |= AI_NUMERICSERV;
    if (hints->ai_flags & WS_AI_ADDRCONFIG) h.ai_flags |= AI_ADDRCONFIG;
  }
  const std::string n = NarrowUtf8(node);
  const std::string sv = NarrowUtf8(service);
  // International names are converted to their ASCII form by the resolver,
  // as the host's own call does.
  bool nonAscii = false;
  for (unsigned char c : n) nonAscii |= c >= 0x80;
  // A numeric address never needs name conversion, so AI_IDN is left out when the caller allows
  // only digits.
  if (nonAscii && !(h.ai_flags & AI_NUMERICHOST)) h.ai_flags |= AI_IDN;
  addrinfo* res = nullptr;
  // NarrowUtf8 turns null into an empty string, so the original pointers are tested: "not given"
  // must reach the resolver as null.
  const int e = ::getaddrinfo(node ? n.c_str() : nullptr, service ? sv.c_str() : nullptr, &h, &res);
  if (e != 0) {
    const int32_t code = EaiToWinSock(e);
    SetError(code);
    return code;
  }
  ADDRINFOW* head = nullptr;
  // Points at the link to be filled next, first head and then the ai_next of the last item. That
  // keeps the resolver's order and needs no special case for the first item.
  ADDRINFOW** tail = &head;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    auto* item = new (std::nothrow) ADDRINFOW{};
    auto* addr = item ? static_cast<SOCKADDR*>(std::calloc(1, sizeof(SOCKADDR_STORAGE))) : nullptr;
    if (item == nullptr || addr == nullptr) {
      // The address is null in both failing cases, so only the item may need freeing, and deleting
      // a null item does nothing. The items linked so far are released below, and result is still
      // null.
      delete item;
      ::freeaddrinfo(res);
      for (ADDRINFOW* q = head; q;) {
        ADDRINFOW* next = q->ai_next;
        std::free(q->ai_addr);
        delete[] q->ai_canonname;
        delete q;
        q = next;
      }
      SetError(WSA_NOT_ENOUGH_MEMORY);
      return WSA_NOT_ENOUGH_MEMORY;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    // Goes in as the capacity and comes back as the real size, which becomes ai_addrlen. The
    // conversion cannot fail here, since the buffer holds either of the two families let through
    // above.
    int32_t alen = sizeof(SOCKADDR_STORAGE);
    FromNative(ss, addr, &alen);
    item->ai_flags = hints ? hints->ai_flags : 0;
    item->ai_family = HostFamily(p->ai_family);
    item->ai_socktype = p->ai_socktype;
    item->ai_protocol = p->ai_protocol;
    item->ai_addrlen = static_cast<size_t>(alen);
    item->ai_addr = addr;
    if (p->ai_canonname != nullptr) {
      const String c = Utf8ToString(p->ai_canonname);
      // One unit more than the text, so that the copy takes the terminator along. ws_FreeAddrInfoW
      // releases this array with delete[].
      item->ai_canonname = new char16_t[c.size() + 1];
      std::memcpy(item->ai_canonname, c.c_str(), (c.size() + 1) * sizeof(char16_t));
    }
    *tail = item;
    tail = &item->ai_next;
  }
  ::freeaddrinfo(res);
  // The lookup succeeded but held neither IPv4 nor IPv6 entries; an empty list is reported as an
  // error and not as success with null.
  if (head == nullptr) {
    SetError(WSANO_DATA);
    return WSANO_DATA;
  }
  *result = head;
  return 0;
}

// Each part is released the way ws_GetAddrInfoW obtained it: free for the address, delete[] for
// the name, delete for the item. The next link is read before its item goes, and a null list is
// accepted.
void ws_FreeAddrInfoW(ADDRINFOW* ai) {
  while (ai != nullptr) {
    ADDRINFOW* next = ai->ai_next;
    std::free(ai->ai_addr);
    delete[] ai->ai_canonname;
    delete ai;
    ai = next;
  }
}

int32_t ws_GetNameInfoW(const SOCKADDR* sa, int32_t salen, char16_t* host, DWORD hostlen, char16_t* serv, DWORD servlen,
                        int32_t flags) {
  if (!Started()) return WSANOTINITIALISED;
  sockaddr_storage a;
  socklen_t alen;
  if (int32_t e = ToNative(sa, salen, a, alen)) {
    SetError(e);
    return e;
  }
  // With neither output wanted there is nothing to answer, which the call treats as an error.
  if (host == nullptr && serv == nullptr) {
    SetError(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  int nflags = 0;
  if (flags & WS_NI_NOFQDN) nflags |= NI_NOFQDN;
  if (flags & WS_NI_NUMERICHOST) nflags |= NI_NUMERICHOST;
  if (flags & WS_NI_NAMEREQD) nflags |= NI_NAMEREQD;
  if (flags & WS_NI_NUMERICSERV) nflags |= NI_NUMERICSERV;
  if (flags & WS_NI_DGRAM) nflags |= NI_DGRAM;
  char h[NI_MAXHOST] = {};
  char s[NI_MAXSERV] = {};
  // A part the caller did not ask for is passed as null with size 0, so the resolver skips it.
  const int e = ::getnameinfo(reinterpret_cast<sockaddr*>(&a), alen, host ? h : nullptr, host ? sizeof h : 0,
                              serv ? s : nullptr, serv ? sizeof s : 0, nflags);
  if (e != 0) {
    const int32_t code = EaiToWinSock(e);
    SetError(code);
    return code;
  }
  // Lengths count 16-bit units including the terminator: "localhost" has 9 and needs a buffer of
  // 10. Text that does not fit is refused whole and never cut short.
  auto put = [](const char* text, char16_t* buf, DWORD len) -> bool {
    const String t = Utf8ToString(text);
    if (t.size() + 1 > len) return false;
    std::memcpy(buf, t.c_str(), (t.size() + 1) * sizeof(char16_t));
    return true;
  };
  // The host name is written before the service is tried, so after WSAEFAULT the host buffer may
  // already be filled.
  if ((host && !put(h, host, hostlen)) || (serv && !put(s, serv, servlen))) {
    SetError(WSAEFAULT);
    return WSAEFAULT;
  }
  return 0;
}

// ---------------------------------------------------------------- protocols, ioctl, messages

bool FamilyAvailable(int family) {
  // Creating a socket is the test: a system with the family switched off refuses it. The
  // descriptor is closed at once.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Meant to be called twice: first with a null or short buffer, which fails with WSAENOBUFS and
// puts the needed size into bufferLength, then with one that is large enough. On success the
// result is the number of records.
int32_t ws_WSAEnumProtocolsW(int32_t* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* bufferLength) {
  if (!Started()) return SOCKET_ERROR;
  if (bufferLength == nullptr) return Fail(WSAEFAULT);
  struct Entry {
    int32_t family, type, protocol;
    const char16_t* name;
  };
  std::vector<Entry> entries;
  const Entry all[] = {
      {WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP, u"TCP/IP"},
      {WS_AF_INET, WS_SOCK_DGRAM, WS_IPPROTO_UDP, u"UDP/IP"},
      {WS_AF_INET6, WS_SOCK_STREAM, WS_IPPROTO_TCP, u"TCP/IPv6"},
      {WS_AF_INET6, WS_SOCK_DGRAM, WS_IPPROTO_UDP, u"UDP/IPv6"},
  };
  const bool v6 = FamilyAvailable(AF_INET6);
  for (const auto& e : all) {
    if (e.family == WS_AF_INET6 && !v6) continue;
    if (protocols != nullptr) {
      bool wanted = false;
      // The filter is a list of protocol numbers ended by 0; a null list lets everything through.
      // Given {WS_IPPROTO_TCP, 0}, only the TCP rows remain.
      for (int32_t* p = protocols; *p != 0; ++p) wanted |= *p == e.protocol;
      if (!wanted) continue;
    }
    entries.push_back(e);
  }
  // Worked out after both filters, so the size asked for covers just the records that will be
  // written.
  const DWORD needed = static_cast<DWORD>(entries.size() * sizeof(WSAPROTOCOL_INFOW));
  if (buffer == nullptr || *bufferLength < needed) {
    *bufferLength = needed;
    return Fail(WSAENOBUFS);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    WSAPROTOCOL_INFOW info{};
    info.iVersion = 2;
    info.iAddressFamily = entries[i].family;
    info.iSocketType = entries[i].type;
    info.iProtocol = entries[i].protocol;
    info.iMaxSockAddr = entries[i].family == WS_AF_INET6 ? 28 : 16;
    info.iMinSockAddr = info.iMaxSockAddr;
    info.ProtocolChain.ChainLen = 1;
    info.dwCatalogEntryId = static_cast<DWORD>(1001 + i);
    info.dwMessageSize = entries[i].type == WS_SOCK_DGRAM ? 65507 : 0;
    std::u16string_view nm(entries[i].name);
    // The terminator is not copied: info starts out zeroed, so the text is already followed by
    // zeros.
    std::memcpy(info.szProtocol, nm.data(), nm.size() * sizeof(char16_t));
    std::memcpy(&buffer[i], &info, sizeof info);
  }
  return static_cast<int32_t>(entries.size());
}

// Receives one message with its sender and control data. Callers get this function through
// ws_WSAIoctl, as it has no row in kExports. It always works synchronously and refuses an
// overlapped request.
int32_t ws_WSARecvMsg(SOCKET s, WSAMSG* msg, DWORD* received, void* overlapped, void*) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (msg == nullptr || overlapped != nullptr) return Fail(msg == nullptr ? WSAEFAULT : WSAEOPNOTSUPP);
  std::vector<iovec> iov(msg->dwBufferCount);
  // The host's buffer descriptors are rebuilt as native ones, pointing at the same memory, so the
  // kernel writes straight into the caller's buffers.
  for (DWORD i = 0; i < msg->dwBufferCount; ++i) iov[i] = iovec{msg->lpBuffers[i].buf, msg->lpBuffers[i].len};
  sockaddr_storage from{};
  // Native control messages land here first, since their headers and sizes differ from the host's.
  // The alignment allows the headers to be read in place.
  alignas(cmsghdr) char control[512];
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t r;
  do {
    r = ::recvmsg(fd, &m, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return FailErrno();
  if (msg->name != nullptr) {
    // Works on a copy, so the caller's namelen changes only when the address was converted.
    int32_t len = msg->namelen;
    if (int32_t e = FromNative(from, msg->name, &len)) return Fail(e);
    msg->namelen = len;
  }
  // Translate the control messages the host offers: packet information
  // (destination address and interface) and the hop limit.
  size_t used = 0;
  char* out = msg->Control.buf;
  // Without a control buffer the room is 0, so the first message to be translated sets
  // WS_MSG_CTRUNC instead of being written.
  const size_t room = msg->Control.buf ? msg->Control.len : 0;
  DWORD outFlags = 0;
  auto emit = [&](int32_t level, int32_t type, const void* data, size_t len) {
    // The space includes header and padding, which keeps the next header aligned; cmsg_len holds
    // the length without the trailing padding.
    const size_t space = WSA_CMSG_SPACE(len);
    // A message is written whole or left out and flagged. The walk goes on, so a smaller message
    // after it may still fit.
    if (used + space > room) {
      outFlags |= WS_MSG_CTRUNC;
      return;
    }
    auto* h = reinterpret_cast<WSACMSGHDR*>(out + used);
    // Clears the padding as well, so the caller reads zeros there.
    std::memset(h, 0, space);
    h->cmsg_len = WSA_CMSG_LEN(len);
    h->cmsg_level = level;
    h->cmsg_type = type;
    std::memcpy(WSA_CMSG_DATA(h), data, len);
    used += space;
  };
  // The kernel attaches these only if the matching option was switched on before through
  // ws_setsockopt. Other kinds of control message are passed over in silence.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      IN_PKTINFO w{};
      std::memcpy(w.ipi_addr.s_b, &pi.ipi_addr, 4);
      w.ipi_ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
      emit(WS_IPPROTO_IP, WS_IP_PKTINFO, &w, sizeof w);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      IN6_PKTINFO w{};
      std::memcpy(w.ipi6_addr.s6_bytes, &pi.ipi6_addr, 16);
      w.ipi6_ifindex = pi.ipi6_ifindex;
      emit(WS_IPPROTO_IPV6, WS_IPV6_PKTINFO, &w, sizeof w);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      // The IPv4 time to live arrives under a native type of its own and is handed out as the
      // host's hop limit.
      const int32_t v = ttl;
      emit(WS_IPPROTO_IP, WS_IP_HOPLIMIT, &v, sizeof v);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
      int hops;
      std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
      const int32_t v = hops;
      emit(WS_IPPROTO_IPV6, WS_IPV6_HOPLIMIT, &v, sizeof v);
    }
  }
  // The capacity passed in is replaced by the number of bytes used, so a caller that reuses msg
  // has to restore it before the next receive.
  msg->Control.len = static_cast<u_long>(used);
  // A datagram too long for the buffers still succeeds here and is marked by this flag, whereas
  // ws_recvfrom turns it into an error.
  if (m.msg_flags & MSG_TRUNC) outFlags |= WS_MSG_TRUNC;
  msg->dwFlags = outFlags;
  if (received != nullptr) *received = static_cast<DWORD>(r);
  return 0;
}

// Writes all of n bytes waiting in the pipe into the file; on failure the
// rest is read away, so the pipe is empty for the next block either way.
// 0, or the system's error code.
int DrainRelay(const TRelayPipe& pipe, int file, size_t n) {
  int failure = 0;
  while (n > 0 && failure == 0) {
    // Without an offset the data goes to the file's current position and moves it on. One call may
    // take less than n, so the loop carries on with the rest.
    const ssize_t w = ::splice(pipe.Read, nullptr, file, nullptr, n, SPLICE_F_MOVE);
    if (w > 0) {
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EINVAL) {
      // A file that takes no spliced pages: through memory instead.
      char block[65536];
      const ssize_t r = ::read(pipe.Read, block, std::min(n, sizeof block));
      // End of data while bytes are still expected has no errno of its own and is reported as EIO.
      if (r <= 0) return r < 0 ? errno : EIO;
      for (ssize_t done = 0; done < r && failure == 0;) {
        // A write may be partial, so it resumes at block + done. One that makes no progress counts
        // as a full disk.
        const ssize_t k = ::write(file, block + done, static_cast<size_t>(r - done));
        if (k > 0) {
          done += k;
        } else if (!(k < 0 && errno == EINTR)) {
          failure = k < 0 ? errno : ENOSPC;
        }
      }
      // Subtracted even if the write failed: these bytes have already left the pipe, and counting
      // them would make the loop below wait for data that never comes.
      n -= static_cast<size_t>(r);
    } else {
      failure = w < 0 ? errno : ENOSPC;
    }
  }
  char sink[65536];
  // Reached with n above 0 only after a failure. Bytes left in the pipe would otherwise be written
  // ahead of the next block.
  while (n > 0) {
    const ssize_t r = ::read(pipe.Read, sink, std::min(n, sizeof sink));
    if (r <= 0) break;
    n -= static_cast<size_t>(r);
  }
  return failure;
}

// Moves up to nBytes from the socket into the file without copying them through the program. The
// result is the count moved, 0 if nothing was asked for or the peer has finished, SOCKET_ERROR for
// trouble with the socket or pipe, and -2 for the file, whose untranslated errno goes to
// lpFileError.
int32_t ws_ReceiveToFile(SOCKET s, intptr_t hFile, int32_t nBytes, int32_t* lpFileError) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (nBytes <= 0) return 0;
  TRelayPipe pipe;
  {
    // Covers lookup and creation. The pair of descriptors is copied out, so the transfers below
    // run without the lock.
    std::lock_guard<std::mutex> g(gRelayLock);
    auto it = gRelays.find(fd);
    if (it == gRelays.end()) {
      int ends[2];
      // On failure nothing has been stored yet, so a later call simply tries again.
      if (::pipe2(ends, O_CLOEXEC) != 0) return FailErrno();
      // Room for a whole block, so one splice takes what a receive would
      // (the default pipe holds 64 KiB; a refused size keeps that). Sized
      // for blocks of the usual size even when the first one is small.
      ::fcntl(ends[1], F_SETPIPE_SZ, std::max<int32_t>(nBytes, 256 * 1024));
      it = gRelays.emplace(fd, TRelayPipe{ends[0], ends[1]}).first;
    }
    pipe = it->second;
  }
  ssize_t n;
  do {
    // This same thread empties the pipe afterwards, so waiting here for room in a full pipe could
    // never end; SPLICE_F_NONBLOCK rules that out. Fewer than nBytes may arrive, as with a
    // receive.
    n = ::splice(fd, nullptr, pipe.Write, nullptr, static_cast<size_t>(nBytes), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  if (n == 0) return 0;
  // Exactly the n bytes just taken are written out. They have already left the socket, so after -2
  // they cannot be received again.
  if (const int failure = DrainRelay(pipe, static_cast<int>(hFile), static_cast<size_t>(n))) {
    if (lpFileError != nullptr) *lpFileError = failure;
    return -2;
  }
  return static_cast<int32_t>(n);
}

// sendfile has no MSG_NOSIGNAL: SIGPIPE is held back for the call, and one
// the call raised is taken away, so a connection the peer closed is an
// error like any other, not the end of the process.
ssize_t SendFileWithoutSigPipe(int socket, int file, size_t n) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already waiting belongs to someone else and must not be swallowed along
  // with the one this call may raise.
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  const bool held = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old) == 0;
  ssize_t r;
  do {
    r = ::sendfile(socket, file, nullptr, n);
  } while (r < 0 && errno == EINTR);
  // Saved because the signal calls below may change errno, which the caller needs in order to tell
  // the failures apart.
  const int error = errno;
  if (r < 0 && error == EPIPE && held && !pendingBefore) {
    // A zero time-out collects the waiting signal without blocking. It has to happen before the
    // old mask returns, as unblocking would deliver the signal and by default end the process.
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  // The saved mask is put back rather than SIGPIPE unblocked, so a thread that had it blocked
  // before keeps it so.
  if (held) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return r;
}

// Sends up to nBytes from the file's current position, which moves on by the amount sent, so
// repeated calls continue where the last one stopped. The count may be short, and 0 means the
// file's end or nothing asked for. SOCKET_ERROR blames the socket, -2 the file, and -3 tells the
// caller to read and send by itself.
int32_t ws_SendFromFile(SOCKET s, intptr_t hFile, int32_t nBytes, int32_t* lpFileError) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (nBytes <= 0) return 0;
  const ssize_t n = SendFileWithoutSigPipe(fd, static_cast<int>(hFile), static_cast<size_t>(nBytes));
  if (n >= 0) return static_cast<int32_t>(n);
  // The socket's side: no room, or the connection is gone (a send after the
  // peer reset it says "broken pipe").
  if (errno == EPIPE) return Fail(WSAECONNRESET);
  // These errors concern the connection and are translated; what remains after the next test is
  // put down to the file.
  if (errno == EAGAIN || errno == ECONNRESET || errno == ENOTCONN || errno == ENOTSOCK) return FailErrno();
  // A file the kernel cannot send from (a pipe, a device): the caller reads
  // it itself.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return -3;
  // The system's own number, not a host socket code; the last error stays untouched.
  if (lpFileError != nullptr) *lpFileError = errno;
  return -2;
}

int32_t ws_WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned,
                    void* overlapped, void*) {
  int fd;
  if (!Started() || !ToFd(s, fd)) return SOCKET_ERROR;
  if (overlapped != nullptr) return Fail(WSAEOPNOTSUPP);
  // Cleared before the request is looked at, so the failures below report 0 bytes.
  if (returned != nullptr) *returned = 0;
  switch (code) {
    case SIO_KEEPALIVE_VALS: {
      if (in == nullptr || inLen < sizeof(tcp_keepalive)) return Fail(WSAEFAULT);
      tcp_keepalive ka;
      std::memcpy(&ka, in, sizeof ka);
      // With the switch off only SO_KEEPALIVE changes, and the two times in the request are
      // ignored.
      const int on = ka.onoff != 0 ? 1 : 0;
      if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return FailErrno();
      if (on) {
        // The kernel counts in whole seconds; round up so a short time stays non-zero.
        const int idle = static_cast<int>((static_cast<uint64_t>(ka.keepalivetime) + 999) / 1000);
        const int intvl = static_cast<int>((static_cast<uint64_t>(ka.keepaliveinterval) + 999) / 1000);
        // Keeps the seconds between 1 and 32767: 1500 ms rounds up to 2, 0 ms is raised to 1, and
        // 40000000 ms would be 40000 and is cut to 32767.
        const int idleSec = idle < 1 ? 1 : idle > 32767 ? 32767 : idle;
        const int intvlSec = intvl < 1 ? 1 : intvl > 32767 ? 32767 : intvl;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec) != 0) return FailErrno();
        if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvlSec, sizeof intvlSec) != 0) return FailErrno();
      }
      return 0;
    }
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (in == nullptr || inLen < sizeof(GUID) || out == nullptr || outLen < sizeof(FARPROC)) return Fail(WSAEFAULT);
      GUID g;
      std::memcpy(&g, in, sizeof g);
      // Stays null for an unknown identifier, which is how the failure below is recognised. The
      // three functions offered here have no rows in kExports, so WinSockExport does not find
      // them.
      FARPROC f = nullptr;
      if (g == WSAID_WSARECVMSG) f = reinterpret_cast<FARPROC>(&ws_WSARecvMsg);
      if (g == WSAID_RECEIVETOFILE) f = reinterpret_cast<FARPROC>(&ws_ReceiveToFile);
      if (g == WSAID_SENDFROMFILE) f = reinterpret_cast<FARPROC>(&ws_SendFromFile);
      if (f != nullptr) {
        std::memcpy(out, &f, sizeof f);
        if (returned != nullptr) *returned = sizeof f;
        return 0;
      }
      // Other extensions (the host's whole-file send among them) are not offered.
      return Fail(WSAEINVAL);
    }
    case SIO_ROUTING_INTERFACE_QUERY: {
      // The local address the host would send from to reach the destination:
      // found by connecting a throw-away datagram socket.
      if (in == nullptr || out == nullptr) return Fail(WSAEFAULT);
      sockaddr_storage dest;
      socklen_t dlen;
      if (int32_t e = ToNative(static_cast<const SOCKADDR*>(in), static_cast<int32_t>(inLen), dest, dlen))
        return Fail(e);
      // Connecting a datagram socket sends nothing; it only makes the kernel choose a route and
      // with it the local address, which getsockname then reads.
      const int probe = ::socket(dest.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return FailErrno();
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      if (::connect(probe, reinterpret_cast<sockaddr*>(&dest), dlen) != 0 ||
          ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
        // Taken before the close, which could replace it with an errno of its own.
        const int e = errno;
        ::close(probe);
        return Fail(ErrnoToWinSock(e));
      }
      ::close(probe);
      // Starts as the buffer's capacity; FromNative refuses one that is too small and otherwise
      // leaves the size written, which is reported through returned.
      int32_t olen = static_cast<int32_t>(outLen);
      if (int32_t e = FromNative(local, static_cast<SOCKADDR*>(out), &olen)) return Fail(e);
      if (returned != nullptr) *returned = static_cast<DWORD>(olen);
      return 0;
    }
    default:
      return Fail(WSAEINVAL);
  }
}

struct Export {
  const char* name;
  FARPROC proc;
};

// Drops the signature so that functions of different types fit one table. Whoever fetches a
// pointer has to cast it back to the function's exact type before calling it.
template <typename F>
FARPROC P(F f) {
  return reinterpret_cast<FARPROC>(f);
}

// WinSockExport searches only this table, so a new entry point cannot be found by name until it
// has a row here.
const Export kExports[] = {
    {"WSAStartup", P(&ws_WSAStartup)},
    {"WSACleanup", P(&ws_WSACleanup)},
    {"WSAGetLastError", P(&ws_WSAGetLastError)},
    {"WSASetLastError", P(&ws_WSASetLastError)},
    {"accept", P(&ws_accept)},
    {"bind", P(&ws_bind)},
    {"closesocket", P(&ws_closesocket)},
    {"connect", P(&ws_connect)},
    {"ioctlsocket", P(&ws_ioctlsocket)},
    {"getpeername", P(&ws_getpeername)},
    {"getsockname", P(&ws_getsockname)},
    {"getsockopt", P(&ws_getsockopt)},
    {"setsockopt", P(&ws_setsockopt)},
    {"htonl", P(&ws_htonl)},
    {"htons", P(&ws_htons)},
    {"ntohl", P(&ws_ntohl)},
    {"ntohs", P(&ws_ntohs)},
    {"inet_addr", P(&ws_inet_addr)},
    {"listen", P(&ws_listen)},
    {"recv", P(&ws_recv)},
    {"recvfrom", P(&ws_recvfrom)},
    {"select", P(&ws_select)},
    {"send", P(&ws_send)},
    {"sendto", P(&ws_sendto)},
    {"shutdown", P(&ws_shutdown)},
    {"socket", P(&ws_socket)},
    {"gethostbyname", P(&ws_gethostbyname)},
    {"gethostbyaddr", P(&ws_gethostbyaddr)},
    {"gethostname", P(&ws_gethostname)},
    {"getservbyname", P(&ws_getservbyname)},
    {"getservbyport", P(&ws_getservbyport)},
    {"WSAIoctl", P(&ws_WSAIoctl)},
    {"WSASocketW", P(&ws_WSASocketW)},
    {"WSAEnumProtocolsW", P(&ws_WSAEnumProtocolsW)},
    {"GetAddrInfoW", P(&ws_GetAddrInfoW)},
    {"GetNameInfoW", P(&ws_GetNameInfoW)},
    {"FreeAddrInfoW", P(&ws_FreeAddrInfoW)},
};

}  // namespace

// Looks for an exact, case-sensitive match and answers null for an unknown name, without setting a
// last error. It needs no startup, which lets a caller fetch WSAStartup itself this way.
FARPROC WinSockExport(const char* ProcName) {
  if (ProcName == nullptr) return nullptr;
  const std::string_view name(ProcName);
  for (const auto& e : kExports)
    if (name == e.name) return e.proc;
  return nullptr;
}

}  // namespace vlk
