// Socket-layer types and constants: IP versions, the socket handle type and
// the host's numbers for families, levels, options and error codes.
#pragma once

#include <array>
#include <cstdint>

#include "platform/winsock/WinSockConsts.h"

namespace vlk {

// A fixed underlying type: a version the library does not know (a newer
// caller's, or one read from outside) is still a value of the type, which
// the calls refuse with EIdIPVersionUnsupported, not undefined behaviour.
enum TIdIPVersion : int32_t { Id_IPv4, Id_IPv6 };
constexpr TIdIPVersion ID_DEFAULT_IP_VERSION = Id_IPv4;

// Eight 16-bit groups in host order, most significant group first.
using TIdIPv6Address = std::array<uint16_t, 8>;

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

using TIdStackSocketHandle = SOCKET;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = INVALID_SOCKET;
constexpr int32_t Id_SOCKET_ERROR = SOCKET_ERROR;

// Waits: -2 means no limit, -1 the owner's default.
constexpr int32_t IdTimeoutDefault = -1;
constexpr int32_t IdTimeoutInfinite = -2;

constexpr int32_t Id_PF_INET4 = WS_AF_INET;
constexpr int32_t Id_PF_INET6 = WS_AF_INET6;
constexpr int32_t IdIPFamily(TIdIPVersion v) { return v == Id_IPv4 ? Id_PF_INET4 : Id_PF_INET6; }

constexpr int32_t Id_SOCK_STREAM = WS_SOCK_STREAM;
constexpr int32_t Id_SOCK_DGRAM = WS_SOCK_DGRAM;
constexpr int32_t Id_SOCK_RAW = WS_SOCK_RAW;
using TIdSocketType = int32_t;
using TIdSocketProtocol = int32_t;
using TIdSocketOptionLevel = int32_t;
using TIdSocketOption = int32_t;

constexpr int32_t Id_IPPROTO_IP = WS_IPPROTO_IP;
constexpr int32_t Id_IPPROTO_ICMP = WS_IPPROTO_ICMP;
constexpr int32_t Id_IPPROTO_TCP = WS_IPPROTO_TCP;
constexpr int32_t Id_IPPROTO_UDP = WS_IPPROTO_UDP;
constexpr int32_t Id_IPPROTO_IPv6 = WS_IPPROTO_IPV6;
constexpr int32_t Id_IPPROTO_ICMPv6 = WS_IPPROTO_ICMPV6;
constexpr int32_t Id_SOL_SOCKET = WS_SOL_SOCKET;
constexpr int32_t Id_SOL_IP = WS_IPPROTO_IP;
constexpr int32_t Id_SOL_IPv6 = WS_IPPROTO_IPV6;
constexpr int32_t Id_SOL_TCP = WS_IPPROTO_TCP;

constexpr int32_t Id_SO_REUSEADDR = WS_SO_REUSEADDR;
constexpr int32_t Id_SO_KEEPALIVE = WS_SO_KEEPALIVE;
constexpr int32_t Id_SO_BROADCAST = WS_SO_BROADCAST;
constexpr int32_t Id_SO_LINGER = WS_SO_LINGER;
constexpr int32_t Id_SO_SNDBUF = WS_SO_SNDBUF;
constexpr int32_t Id_SO_RCVBUF = WS_SO_RCVBUF;
constexpr int32_t Id_SO_RCVLOWAT = WS_SO_RCVLOWAT;
constexpr int32_t Id_SO_SNDTIMEO = WS_SO_SNDTIMEO;
constexpr int32_t Id_SO_RCVTIMEO = WS_SO_RCVTIMEO;
constexpr int32_t Id_SO_ERROR = WS_SO_ERROR;
constexpr int32_t Id_SO_TYPE = WS_SO_TYPE;
constexpr int32_t Id_TCP_NODELAY = WS_TCP_NODELAY;
constexpr int32_t Id_IP_TTL = WS_IP_TTL;
constexpr int32_t Id_IPV6_UNICAST_HOPS = WS_IPV6_UNICAST_HOPS;
constexpr int32_t Id_IP_MULTICAST_TTL = WS_IP_MULTICAST_TTL;
constexpr int32_t Id_IP_MULTICAST_LOOP = WS_IP_MULTICAST_LOOP;
constexpr int32_t Id_IP_ADD_MEMBERSHIP = WS_IP_ADD_MEMBERSHIP;
constexpr int32_t Id_IP_DROP_MEMBERSHIP = WS_IP_DROP_MEMBERSHIP;
constexpr int32_t Id_IPV6_MULTICAST_HOPS = WS_IPV6_MULTICAST_HOPS;
constexpr int32_t Id_IPV6_MULTICAST_LOOP = WS_IPV6_MULTICAST_LOOP;
constexpr int32_t Id_IPV6_ADD_MEMBERSHIP = WS_IPV6_ADD_MEMBERSHIP;
constexpr int32_t Id_IPV6_DROP_MEMBERSHIP = WS_IPV6_DROP_MEMBERSHIP;
constexpr int32_t Id_IP_PKTINFO = WS_IP_PKTINFO;
constexpr int32_t Id_IPV6_PKTINFO = WS_IPV6_PKTINFO;
constexpr int32_t Id_IP_HOPLIMIT = WS_IP_HOPLIMIT;
constexpr int32_t Id_IPV6_HOPLIMIT = WS_IPV6_HOPLIMIT;
constexpr int32_t Id_IPV6_V6ONLY = WS_IPV6_V6ONLY;

constexpr int32_t Id_SD_Recv = WS_SD_RECEIVE;
constexpr int32_t Id_SD_Send = WS_SD_SEND;
constexpr int32_t Id_SD_Both = WS_SD_BOTH;
constexpr int32_t Id_SOCKETOPTIONLEVEL_TCP = Id_IPPROTO_TCP;
constexpr int32_t Id_FIONBIO = WS_FIONBIO;
constexpr int32_t Id_FIONREAD = WS_FIONREAD;

constexpr int32_t Id_WSAEINTR = WSAEINTR;
constexpr int32_t Id_WSAEBADF = WSAEBADF;
constexpr int32_t Id_WSAEACCES = WSAEACCES;
constexpr int32_t Id_WSAEINVAL = WSAEINVAL;
constexpr int32_t Id_WSAEMFILE = WSAEMFILE;
// Results of moving bytes between a socket and a file inside the kernel
// (besides counts and -1 for a socket error): the file failed, or the
// socket library cannot do it.
constexpr int32_t IdFileMoveFileFailed = -2;
constexpr int32_t IdFileMoveNotOffered = -3;
constexpr int32_t Id_WSAEWOULDBLOCK = WSAEWOULDBLOCK;
constexpr int32_t Id_WSAEINPROGRESS = WSAEINPROGRESS;
constexpr int32_t Id_WSAEALREADY = WSAEALREADY;
constexpr int32_t Id_WSAENOTSOCK = WSAENOTSOCK;
constexpr int32_t Id_WSAEMSGSIZE = WSAEMSGSIZE;
constexpr int32_t Id_WSAEADDRINUSE = WSAEADDRINUSE;
constexpr int32_t Id_WSAEADDRNOTAVAIL = WSAEADDRNOTAVAIL;
constexpr int32_t Id_WSAECONNABORTED = WSAECONNABORTED;
constexpr int32_t Id_WSAECONNRESET = WSAECONNRESET;
constexpr int32_t Id_WSAENOTCONN = WSAENOTCONN;
constexpr int32_t Id_WSAESHUTDOWN = WSAESHUTDOWN;
constexpr int32_t Id_WSAETIMEDOUT = WSAETIMEDOUT;
constexpr int32_t Id_WSAECONNREFUSED = WSAECONNREFUSED;
constexpr int32_t Id_WSAEHOSTUNREACH = WSAEHOSTUNREACH;
constexpr int32_t Id_WSAHOST_NOT_FOUND = WSAHOST_NOT_FOUND;

}  // namespace vlk
