// The socket library's numbers: the handle type, address families, levels,
// options, flags and error codes of the Windows Sockets 2 contract. Apart from
// the rest of the contract (layouts and entry points) so that the socket
// units' public constants can name them without pulling in the library.
#pragma once

#include <cstdint>

namespace vlk {

// The host's socket handle: pointer-sized on Windows (8 bytes on 64-bit),
// 32 bits in the Linux stand-in.
#ifdef _WIN32
using SOCKET = uintptr_t;
#else
using SOCKET = uint32_t;
#endif
// All bits set: 0xFFFFFFFF for a 32-bit handle, sixteen F digits for a 64-bit one. SOCKET is
// unsigned, so test for failure by comparing with this constant; a check for less than zero is
// never true.
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int32_t SOCKET_ERROR = -1;
using WORD = uint16_t;
using DWORD = uint32_t;
using u_long = uint32_t;
using u_short = uint16_t;

// ---- address families, socket types, levels and options (host numbering) ----
constexpr int32_t WS_AF_UNSPEC = 0;
constexpr int32_t WS_AF_INET = 2;
// Linux numbers this family 10, so a family value must be translated before it reaches a POSIX
// call.
constexpr int32_t WS_AF_INET6 = 23;
constexpr int32_t WS_SOCK_STREAM = 1;
constexpr int32_t WS_SOCK_DGRAM = 2;
constexpr int32_t WS_SOCK_RAW = 3;
constexpr int32_t WS_SOCK_RDM = 4;
constexpr int32_t WS_SOCK_SEQPACKET = 5;

constexpr int32_t WS_IPPROTO_IP = 0;
constexpr int32_t WS_IPPROTO_ICMP = 1;
constexpr int32_t WS_IPPROTO_TCP = 6;
constexpr int32_t WS_IPPROTO_UDP = 17;
constexpr int32_t WS_IPPROTO_IPV6 = 41;
constexpr int32_t WS_IPPROTO_ICMPV6 = 58;
constexpr int32_t WS_SOL_SOCKET = 0xFFFF;

constexpr int32_t WS_SO_DEBUG = 0x0001;
constexpr int32_t WS_SO_ACCEPTCONN = 0x0002;
// On Windows this can let a socket bind a port another socket is actively using, which is laxer
// than the Linux option of the same name.
constexpr int32_t WS_SO_REUSEADDR = 0x0004;
constexpr int32_t WS_SO_KEEPALIVE = 0x0008;
constexpr int32_t WS_SO_DONTROUTE = 0x0010;
constexpr int32_t WS_SO_BROADCAST = 0x0020;
constexpr int32_t WS_SO_LINGER = 0x0080;
constexpr int32_t WS_SO_OOBINLINE = 0x0100;
constexpr int32_t WS_SO_SNDBUF = 0x1001;
constexpr int32_t WS_SO_RCVBUF = 0x1002;
constexpr int32_t WS_SO_SNDLOWAT = 0x1003;
constexpr int32_t WS_SO_RCVLOWAT = 0x1004;
// Windows takes the two time-outs as a count of milliseconds, where POSIX takes a timeval.
constexpr int32_t WS_SO_SNDTIMEO = 0x1005;
constexpr int32_t WS_SO_RCVTIMEO = 0x1006;
// Reading this option also clears the pending error, so keep the value that was read.
constexpr int32_t WS_SO_ERROR = 0x1007;
constexpr int32_t WS_SO_TYPE = 0x1008;

constexpr int32_t WS_TCP_NODELAY = 0x0001;

// Option numbers mean something only together with their level: 4 is WS_IP_TTL under
// WS_IPPROTO_IP, WS_IPV6_UNICAST_HOPS under WS_IPPROTO_IPV6 and WS_SO_REUSEADDR under
// WS_SOL_SOCKET.
constexpr int32_t WS_IP_OPTIONS = 1;
constexpr int32_t WS_IP_HDRINCL = 2;
constexpr int32_t WS_IP_TOS = 3;
constexpr int32_t WS_IP_TTL = 4;
constexpr int32_t WS_IP_MULTICAST_IF = 9;
constexpr int32_t WS_IP_MULTICAST_TTL = 10;
constexpr int32_t WS_IP_MULTICAST_LOOP = 11;
constexpr int32_t WS_IP_ADD_MEMBERSHIP = 12;
constexpr int32_t WS_IP_DROP_MEMBERSHIP = 13;
constexpr int32_t WS_IP_PKTINFO = 19;
constexpr int32_t WS_IP_HOPLIMIT = 21;

constexpr int32_t WS_IPV6_HOPOPTS = 1;
constexpr int32_t WS_IPV6_UNICAST_HOPS = 4;
constexpr int32_t WS_IPV6_MULTICAST_IF = 9;
constexpr int32_t WS_IPV6_MULTICAST_HOPS = 10;
constexpr int32_t WS_IPV6_MULTICAST_LOOP = 11;
// Takes an IPV6_MREQ, which picks the interface by index; the IPv4 request in IP_MREQ picks it by
// address.
constexpr int32_t WS_IPV6_ADD_MEMBERSHIP = 12;
constexpr int32_t WS_IPV6_DROP_MEMBERSHIP = 13;
constexpr int32_t WS_IPV6_PKTINFO = 19;
constexpr int32_t WS_IPV6_HOPLIMIT = 21;
// Windows starts IPv6 sockets with this on and Linux normally with it off, so dual-stack code
// should set it explicitly.
constexpr int32_t WS_IPV6_V6ONLY = 27;

constexpr int32_t WS_SD_RECEIVE = 0;
// Ends sending only; the socket can still receive what the peer has yet to send.
constexpr int32_t WS_SD_SEND = 1;
constexpr int32_t WS_SD_BOTH = 2;

constexpr int32_t WS_MSG_OOB = 0x1;
constexpr int32_t WS_MSG_PEEK = 0x2;
constexpr int32_t WS_MSG_DONTROUTE = 0x4;
constexpr int32_t WS_MSG_WAITALL = 0x8;
// Linux uses 0x100 for its MSG_WAITALL, so passing flags through untranslated would change their
// meaning.
constexpr int32_t WS_MSG_TRUNC = 0x0100;
constexpr int32_t WS_MSG_CTRUNC = 0x0200;

// ioctlsocket commands
constexpr int32_t WS_FIONBIO = static_cast<int32_t>(0x8004667Eu);
// Fits a signed 32-bit value as it stands; 0x8004667E has the top bit set and needs the cast.
constexpr int32_t WS_FIONREAD = 0x4004667F;
// WSAIoctl codes
constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004u;
// The input buffer holds a GUID such as WSAID_WSARECVMSG, and the output buffer receives the
// function pointer.
constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006u;
constexpr DWORD SIO_ROUTING_INTERFACE_QUERY = 0xC8000014u;

constexpr int32_t WSA_FLAG_OVERLAPPED = 0x01;

// getaddrinfo / getnameinfo flags
constexpr int32_t WS_AI_PASSIVE = 0x01;
constexpr int32_t WS_AI_CANONNAME = 0x02;
constexpr int32_t WS_AI_NUMERICHOST = 0x04;
constexpr int32_t WS_AI_NUMERICSERV = 0x08;
constexpr int32_t WS_AI_ADDRCONFIG = 0x0400;
constexpr int32_t WS_NI_NOFQDN = 0x01;
constexpr int32_t WS_NI_NUMERICHOST = 0x02;
// Makes a lookup without a name fail instead of returning the address as text.
constexpr int32_t WS_NI_NAMEREQD = 0x04;
constexpr int32_t WS_NI_NUMERICSERV = 0x08;
constexpr int32_t WS_NI_DGRAM = 0x10;
constexpr uint32_t WS_NI_MAXHOST = 1025;
constexpr uint32_t WS_NI_MAXSERV = 32;

// ---- error codes ----
constexpr int32_t WSA_NOT_ENOUGH_MEMORY = 8;
// From here up to WSAELOOP and beyond, codes are 10000 plus the BSD errno: EINTR 4 gives 10004.
// Linux numbers differ for many errors (EAGAIN is 11, not 35), so adding 10000 to a Linux errno is
// wrong.
constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
// Not a broken socket: the non-blocking call would have had to wait. On Windows a non-blocking
// connect under way reports this too, rather than WSAEINPROGRESS.
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEPFNOSUPPORT = 10046;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAENETRESET = 10052;
constexpr int32_t WSAECONNABORTED = 10053;
// On Windows a UDP receive can report this as well, after an earlier datagram drew an ICMP
// port-unreachable answer.
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETOOMANYREFS = 10059;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAELOOP = 10062;
constexpr int32_t WSAENAMETOOLONG = 10063;
constexpr int32_t WSAEHOSTDOWN = 10064;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSAENOTEMPTY = 10066;
constexpr int32_t WSASYSNOTREADY = 10091;
constexpr int32_t WSAVERNOTSUPPORTED = 10092;
constexpr int32_t WSANOTINITIALISED = 10093;
constexpr int32_t WSATYPE_NOT_FOUND = 10109;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
// A temporary resolver failure, worth retrying, unlike WSAHOST_NOT_FOUND.
constexpr int32_t WSATRY_AGAIN = 11002;
constexpr int32_t WSANO_RECOVERY = 11003;
// The name exists but has no record of the requested type.
constexpr int32_t WSANO_DATA = 11004;

}  // namespace vlk
