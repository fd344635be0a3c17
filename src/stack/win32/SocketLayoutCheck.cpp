// The socket library's contract (platform/winsock, and the IDN entry points
// of stack/IdIDN.h) against the system's own headers, at compile time, for
// each Windows target: sizes and offsets of every record passed to the
// library, the constants, and the shape and calling convention of every
// entry-point type.
//
// This is the one file that sees both the project's socket header and
// <winsock2.h>. The project's header comes first and the system's macros
// (SOCKET_ERROR, WSAE*, FD_SETSIZE...) are defined after it, so they cannot
// rewrite its declarations; below, only names that are no system macro are
// used, and constants are copied before the system headers come in.
#include <array>
#include <cstddef>
#include <type_traits>

#include "platform/winsock/IpHlpApi.h"
#include "platform/winsock/WinSock2.h"
#include "stack/IdIDN.h"

namespace vlk::layout {
namespace ours {
// After the system headers come in, INVALID_SOCKET is their macro, so the project's constant can
// no longer be reached by that name. Without these copies the checks on the unprefixed names would
// compare the system's value with itself and pass whatever the project declares.
constexpr auto InvalidSocket = INVALID_SOCKET;
constexpr auto SocketError = SOCKET_ERROR;
constexpr auto AfInet6 = WS_AF_INET6;
constexpr auto SolSocket = WS_SOL_SOCKET;
constexpr auto SoKeepAlive = WS_SO_KEEPALIVE;
constexpr auto SoReuseAddr = WS_SO_REUSEADDR;
constexpr auto SoLinger = WS_SO_LINGER;
constexpr auto SoRcvBuf = WS_SO_RCVBUF;
constexpr auto IpTtl = WS_IP_TTL;
constexpr auto IpMulticastTtl = WS_IP_MULTICAST_TTL;
constexpr auto IpAddMembership = WS_IP_ADD_MEMBERSHIP;
constexpr auto IpPktInfo = WS_IP_PKTINFO;
constexpr auto Ipv6V6Only = WS_IPV6_V6ONLY;
constexpr auto TcpNoDelay = WS_TCP_NODELAY;
constexpr auto FionBio = WS_FIONBIO;
constexpr auto FionRead = WS_FIONREAD;
constexpr auto KeepAliveVals = SIO_KEEPALIVE_VALS;
constexpr auto ExtensionPointer = SIO_GET_EXTENSION_FUNCTION_POINTER;
constexpr auto RoutingQuery = SIO_ROUTING_INTERFACE_QUERY;
constexpr auto FdSetSize = WS_FD_SETSIZE;
constexpr auto AiNumericHost = WS_AI_NUMERICHOST;
constexpr auto NiNameReqd = WS_NI_NAMEREQD;
constexpr auto WouldBlock = WSAEWOULDBLOCK;
constexpr auto NotSocket = WSAENOTSOCK;
constexpr auto ConnRefused = WSAECONNREFUSED;
constexpr auto NotInitialised = WSANOTINITIALISED;
constexpr auto HostNotFound = WSAHOST_NOT_FOUND;
// auto can only deduce a type here because the project's name is a typed value. The system's macro
// of the same name is a bare brace list, which is why its copy below spells out ::GUID.
constexpr auto RecvMsgId = WSAID_WSARECVMSG;
constexpr auto TransmitFileId = WSAID_TRANSMITFILE;
}  // namespace ours
}  // namespace vlk::layout

// The system's headers, after every project declaration.
#include <winsock2.h>
#include <ws2tcpip.h>
// These need winsock2.h first.
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

namespace vlk::layout {

// ---- records ----
#define VLK_SAME_FIELD(OURS, THEIRS, FIELD) \
  static_assert(offsetof(vlk::OURS, FIELD) == offsetof(THEIRS, FIELD), #OURS "." #FIELD " is where the system has it")
// Equal sizes do not prove equal order, because two swapped fields of one width leave sizeof
// unchanged. That is why many records get field checks as well.
#define VLK_SAME_SIZE(OURS, THEIRS) static_assert(sizeof(vlk::OURS) == sizeof(THEIRS), #OURS " has the system's size")

// The system's SOCKET is pointer-sized: 4 bytes on 32-bit Windows and 8 on 64-bit. A fixed-width
// type would pass on one target only.
VLK_SAME_SIZE(SOCKET, ::SOCKET);
// The system's INVALID_SOCKET casts to an unqualified SOCKET, which inside this namespace means
// vlk::SOCKET. The size check above is what lets that cast stand for the system's type.
static_assert(ours::InvalidSocket == INVALID_SOCKET && ours::SocketError == SOCKET_ERROR);

// The system orders this record differently per target. On 32-bit Windows szDescription follows
// the versions at offset 4; on 64-bit the two limits and lpVendorInfo come first and push it to
// 16.
VLK_SAME_SIZE(WSADATA, ::WSADATA);
VLK_SAME_FIELD(WSADATA, ::WSADATA, wVersion);
VLK_SAME_FIELD(WSADATA, ::WSADATA, wHighVersion);
VLK_SAME_FIELD(WSADATA, ::WSADATA, szDescription);
VLK_SAME_FIELD(WSADATA, ::WSADATA, szSystemStatus);
VLK_SAME_FIELD(WSADATA, ::WSADATA, iMaxSockets);
VLK_SAME_FIELD(WSADATA, ::WSADATA, iMaxUdpDg);
VLK_SAME_FIELD(WSADATA, ::WSADATA, lpVendorInfo);

// The handles follow a 4-byte count, so on 64-bit Windows padding moves them from offset 4 to 8.
VLK_SAME_SIZE(TFDSet, ::fd_set);
static_assert(offsetof(vlk::TFDSet, fd_array) == offsetof(::fd_set, fd_array), "socket set handles");
// A build may define FD_SETSIZE before winsock2.h, and that resizes the system's fd_set. The
// project's record and constant then have to change with it.
static_assert(ours::FdSetSize == FD_SETSIZE, "socket set room");
// Windows keeps long at 32 bits on 64-bit targets too, so timeval is 8 bytes on both; 64-bit
// fields would make it 16.
VLK_SAME_SIZE(TIMEVAL, ::timeval);
VLK_SAME_SIZE(LINGER, ::linger);

VLK_SAME_SIZE(SOCKADDR, ::sockaddr);
VLK_SAME_SIZE(SOCKADDR_IN, ::sockaddr_in);
static_assert(offsetof(vlk::SOCKADDR_IN, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(vlk::SOCKADDR_IN, sin_addr) == offsetof(::sockaddr_in, sin_addr));
// The record has no tail padding: flow information at 4, the 16-byte address at 8 and the scope at
// 24 give 28 bytes.
VLK_SAME_SIZE(SOCKADDR_IN6, ::sockaddr_in6);
static_assert(offsetof(vlk::SOCKADDR_IN6, sin6_flowinfo) == offsetof(::sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(vlk::SOCKADDR_IN6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr));
static_assert(offsetof(vlk::SOCKADDR_IN6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
VLK_SAME_SIZE(SOCKADDR_STORAGE, ::SOCKADDR_STORAGE);
VLK_SAME_SIZE(IP_MREQ, ::ip_mreq);
VLK_SAME_SIZE(IPV6_MREQ, ::ipv6_mreq);
VLK_SAME_SIZE(IN_PKTINFO, ::IN_PKTINFO);
VLK_SAME_SIZE(IN6_PKTINFO, ::IN6_PKTINFO);
VLK_SAME_SIZE(tcp_keepalive, ::tcp_keepalive);

// The address type and length are 16-bit here, not int as on many other systems. On 64-bit Windows
// they sit at 16 and 18, and the address list starts at 24.
VLK_SAME_SIZE(HOSTENT, ::hostent);
VLK_SAME_FIELD(HOSTENT, ::hostent, h_name);
VLK_SAME_FIELD(HOSTENT, ::hostent, h_aliases);
VLK_SAME_FIELD(HOSTENT, ::hostent, h_addrtype);
VLK_SAME_FIELD(HOSTENT, ::hostent, h_length);
VLK_SAME_FIELD(HOSTENT, ::hostent, h_addr_list);
// On 64-bit Windows the system puts s_proto (16) before s_port (24), the reverse of the 32-bit
// order. Either order gives 32 bytes there, so only the field checks can catch a mix-up.
VLK_SAME_SIZE(SERVENT, ::servent);
VLK_SAME_FIELD(SERVENT, ::servent, s_name);
VLK_SAME_FIELD(SERVENT, ::servent, s_aliases);
VLK_SAME_FIELD(SERVENT, ::servent, s_port);
VLK_SAME_FIELD(SERVENT, ::servent, s_proto);

VLK_SAME_SIZE(ADDRINFOW, ::ADDRINFOW);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_flags);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_family);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_socktype);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_protocol);
// This length is a size_t, so it widens to 8 bytes on 64-bit Windows and shifts the three pointers
// behind it to 24, 32 and 40.
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_addrlen);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_canonname);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_addr);
VLK_SAME_FIELD(ADDRINFOW, ::ADDRINFOW, ai_next);

VLK_SAME_SIZE(WSABUF, ::WSABUF);
VLK_SAME_FIELD(WSABUF, ::WSABUF, buf);
// Control is a whole WSABUF held by value, so an error in that record would also move dwFlags. On
// 64-bit Windows Control is at 32 and dwFlags at 48.
VLK_SAME_SIZE(WSAMSG, ::WSAMSG);
VLK_SAME_FIELD(WSAMSG, ::WSAMSG, namelen);
VLK_SAME_FIELD(WSAMSG, ::WSAMSG, lpBuffers);
VLK_SAME_FIELD(WSAMSG, ::WSAMSG, dwBufferCount);
VLK_SAME_FIELD(WSAMSG, ::WSAMSG, Control);
VLK_SAME_FIELD(WSAMSG, ::WSAMSG, dwFlags);
VLK_SAME_SIZE(WSACMSGHDR, ::WSACMSGHDR);
VLK_SAME_SIZE(GUID, ::GUID);
// WSAEnumProtocolsW fills an array of these, so a wrong size would misplace every record after the
// first.
VLK_SAME_SIZE(WSAPROTOCOL_INFOW, ::WSAPROTOCOL_INFOW);
VLK_SAME_FIELD(WSAPROTOCOL_INFOW, ::WSAPROTOCOL_INFOW, iAddressFamily);
VLK_SAME_FIELD(WSAPROTOCOL_INFOW, ::WSAPROTOCOL_INFOW, szProtocol);

// The adapter records are read in place, field by field.
VLK_SAME_FIELD(IP_ADAPTER_UNICAST_ADDRESS, ::IP_ADAPTER_UNICAST_ADDRESS, Next);
VLK_SAME_FIELD(IP_ADAPTER_UNICAST_ADDRESS, ::IP_ADAPTER_UNICAST_ADDRESS, Address);
VLK_SAME_FIELD(IP_ADAPTER_UNICAST_ADDRESS, ::IP_ADAPTER_UNICAST_ADDRESS, DadState);
// The system's record has this field only when the build targets Windows Vista or later; an older
// target fails to compile here.
VLK_SAME_FIELD(IP_ADAPTER_UNICAST_ADDRESS, ::IP_ADAPTER_UNICAST_ADDRESS, OnLinkPrefixLength);
// Held by value as Address in the unicast record, so its size decides where the fields after it
// begin.
VLK_SAME_SIZE(SOCKET_ADDRESS, ::SOCKET_ADDRESS);
// No size is compared for the two adapter records, because the system's versions grow with the
// targeted Windows and the list is followed through Next. Code that starts reading another field
// needs a line for it here.
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, Next);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, AdapterName);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, FirstUnicastAddress);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, FriendlyName);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, PhysicalAddress);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, Flags);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, IfType);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, OperStatus);
VLK_SAME_FIELD(IP_ADAPTER_ADDRESSES, ::IP_ADAPTER_ADDRESSES, Ipv6IfIndex);

// ---- constants ----
static_assert(ours::AfInet6 == AF_INET6 && ours::SolSocket == SOL_SOCKET);
static_assert(ours::SoKeepAlive == SO_KEEPALIVE && ours::SoReuseAddr == SO_REUSEADDR && ours::SoLinger == SO_LINGER &&
              ours::SoRcvBuf == SO_RCVBUF);
// Winsock 1.1 numbered some of these options differently: IP_TTL is 7 in the old winsock.h and 4
// in ws2tcpip.h.
static_assert(ours::IpTtl == IP_TTL && ours::IpMulticastTtl == IP_MULTICAST_TTL &&
              ours::IpAddMembership == IP_ADD_MEMBERSHIP && ours::IpPktInfo == IP_PKTINFO &&
              ours::Ipv6V6Only == IPV6_V6ONLY && ours::TcpNoDelay == TCP_NODELAY);
// FIONBIO has its top bit set, so it is negative as a signed long. Casting both sides compares the
// bits whatever the signedness.
static_assert(static_cast<unsigned long>(ours::FionBio) == static_cast<unsigned long>(FIONBIO) &&
              static_cast<unsigned long>(ours::FionRead) == static_cast<unsigned long>(FIONREAD));
static_assert(ours::KeepAliveVals == SIO_KEEPALIVE_VALS &&
              ours::ExtensionPointer == SIO_GET_EXTENSION_FUNCTION_POINTER &&
              ours::RoutingQuery == SIO_ROUTING_INTERFACE_QUERY);
static_assert(ours::AiNumericHost == AI_NUMERICHOST && ours::NiNameReqd == NI_NAMEREQD);
static_assert(ours::WouldBlock == WSAEWOULDBLOCK && ours::NotSocket == WSAENOTSOCK &&
              ours::ConnRefused == WSAECONNREFUSED && ours::NotInitialised == WSANOTINITIALISED &&
              ours::HostNotFound == WSAHOST_NOT_FOUND);

// The two GUID types are unrelated and share no comparison, and memcmp is not usable in a constant
// expression, so the fields are compared one by one.
constexpr bool SameGuid(const vlk::GUID& a, const ::GUID& b) {
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}
constexpr ::GUID kRecvMsgId = WSAID_WSARECVMSG;
constexpr ::GUID kTransmitFileId = WSAID_TRANSMITFILE;
// These identifiers are looked up at run time, where a wrong digit would show only as an extension
// function that cannot be found.
static_assert(SameGuid(ours::RecvMsgId, kRecvMsgId) && SameGuid(ours::TransmitFileId, kTransmitFileId));

// ---- entry points: same number of arguments, each of the system's size,
// and (on 32-bit Windows) the system's calling convention: a type without
// it has no Shape below and does not compile. ----
template <typename T>
constexpr size_t SizeOf() {
  // sizeof(void) is ill-formed, so a void result counts as 0, a size no real type has. A procedure
  // therefore never matches a function that returns a value.
  if constexpr (std::is_void_v<T>)
    return 0;
  else
    return sizeof(T);
}
template <typename F>
struct Shape;
template <typename R, typename... A>
struct Shape<R(VLK_WINAPI*)(A...)> {
  // The result's size comes first, then the arguments in order: recv gives {4, 8, 8, 4, 4} on
  // 64-bit Windows. Types of one width look alike here, so what pointers lead to is covered by the
  // record checks above.
  static constexpr std::array<size_t, sizeof...(A) + 1> Sizes{SizeOf<R>(), SizeOf<A>()...};
};
template <typename Ours, typename Theirs>
constexpr bool SameShape() {
  // Arrays of different lengths are different types without a common ==, so a differing argument
  // count stops the build in this expression, before the assertion's message.
  return Shape<Ours>::Sizes.size() == Shape<Theirs>::Sizes.size() && Shape<Ours>::Sizes == Shape<Theirs>::Sizes;
}
// decltype does not evaluate its operand, so naming the function adds no import and nothing to
// link.
#define VLK_SAME_ENTRY(OURS, THEIRS) \
  static_assert(SameShape<vlk::OURS, decltype(&::THEIRS)>(), #OURS " matches the system's " #THEIRS)

VLK_SAME_ENTRY(TWSAStartupProc, WSAStartup);
VLK_SAME_ENTRY(TWSACleanupProc, WSACleanup);
VLK_SAME_ENTRY(TacceptProc, accept);
VLK_SAME_ENTRY(TbindProc, bind);
VLK_SAME_ENTRY(TclosesocketProc, closesocket);
VLK_SAME_ENTRY(TconnectProc, connect);
VLK_SAME_ENTRY(TioctlsocketProc, ioctlsocket);
VLK_SAME_ENTRY(TgetpeernameProc, getpeername);
VLK_SAME_ENTRY(TgetsocknameProc, getsockname);
VLK_SAME_ENTRY(TgetsockoptProc, getsockopt);
VLK_SAME_ENTRY(TsetsockoptProc, setsockopt);
VLK_SAME_ENTRY(ThtonlProc, htonl);
VLK_SAME_ENTRY(ThtonsProc, htons);
VLK_SAME_ENTRY(TntohlProc, ntohl);
VLK_SAME_ENTRY(TntohsProc, ntohs);
VLK_SAME_ENTRY(Tinet_addrProc, inet_addr);
VLK_SAME_ENTRY(TlistenProc, listen);
VLK_SAME_ENTRY(TrecvProc, recv);
VLK_SAME_ENTRY(TrecvfromProc, recvfrom);
VLK_SAME_ENTRY(TselectProc, select);
VLK_SAME_ENTRY(TsendProc, send);
VLK_SAME_ENTRY(TsendtoProc, sendto);
VLK_SAME_ENTRY(TshutdownProc, shutdown);
VLK_SAME_ENTRY(TsocketProc, socket);
VLK_SAME_ENTRY(TgethostbynameProc, gethostbyname);
VLK_SAME_ENTRY(TgethostbyaddrProc, gethostbyaddr);
VLK_SAME_ENTRY(TgethostnameProc, gethostname);
VLK_SAME_ENTRY(TgetservbynameProc, getservbyname);
VLK_SAME_ENTRY(TgetservbyportProc, getservbyport);
VLK_SAME_ENTRY(TWSAGetLastErrorProc, WSAGetLastError);
VLK_SAME_ENTRY(TWSASetLastErrorProc, WSASetLastError);
VLK_SAME_ENTRY(TWSAIoctlProc, WSAIoctl);
VLK_SAME_ENTRY(TWSASocketWProc, WSASocketW);
VLK_SAME_ENTRY(TWSAEnumProtocolsWProc, WSAEnumProtocolsW);
// The emulation declared in stack/IdWship6.h stands in for these three functions, so its
// signatures must keep the same shapes.
VLK_SAME_ENTRY(TGetAddrInfoWProc, GetAddrInfoW);
VLK_SAME_ENTRY(TGetNameInfoWProc, GetNameInfoW);
VLK_SAME_ENTRY(TFreeAddrInfoWProc, FreeAddrInfoW);
// The system supplies this function as a pointer type to be fetched by identifier, so the macro,
// which takes a declared function's address, does not fit.
static_assert(SameShape<vlk::TWSARecvMsgProc, LPFN_WSARECVMSG>(), "TWSARecvMsgProc matches the system's WSARecvMsg");
VLK_SAME_ENTRY(TGetAdaptersAddressesProc, GetAdaptersAddresses);
VLK_SAME_ENTRY(TConvertLengthToIpv4MaskProc, ConvertLengthToIpv4Mask);
VLK_SAME_ENTRY(TGetAdaptersInfoProc, GetAdaptersInfo);
VLK_SAME_ENTRY(TGetIpAddrTableProc, GetIpAddrTable);
VLK_SAME_ENTRY(TGetUniDirectionalAdapterInfoProc, GetUniDirectionalAdapterInfo);
VLK_SAME_ENTRY(TIdnToAsciiProc, IdnToAscii);
VLK_SAME_ENTRY(TIdnToUnicodeProc, IdnToUnicode);

}  // namespace vlk::layout
