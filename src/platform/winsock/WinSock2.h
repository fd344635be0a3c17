// The socket library's contract as the socket units see it: the Windows
// Sockets 2 data layouts, constants, error codes and entry-point types. On
// Windows the real library is loaded; on Linux the library itself
// (platform/posix/WinSock2Posix.cpp) implements the contract on POSIX
// sockets. Either way it is reached only by name, through
// LoadLibrary("WS2_32.DLL") and GetProcAddress.
// The layouts follow the target: a Windows build checks them against the
// system's own headers at compile time (stack/win32/SocketLayoutCheck.cpp).
//
// POSIX defines many of the classic names (AF_INET, FD_SET, SOL_SOCKET...) as
// macros, so the constants here carry a WS_ prefix where they would clash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/Modules.h"
#include "platform/winsock/WinSockConsts.h"

namespace vlk {

// ---- data layouts ----
struct IN_ADDR {
  uint8_t s_b[4];  // network order
};
struct IN6_ADDR {
  uint8_t s6_bytes[16];  // network order
};
struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};
struct SOCKADDR_IN {
  uint16_t sin_family;
  uint16_t sin_port;  // network order
  IN_ADDR sin_addr;
  uint8_t sin_zero[8];
};
struct SOCKADDR_IN6 {
  uint16_t sin6_family;
  uint16_t sin6_port;  // network order
  uint32_t sin6_flowinfo;
  IN6_ADDR sin6_addr;
  uint32_t sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN) == 16, "IPv4 socket address is 16 bytes");
static_assert(sizeof(SOCKADDR_IN6) == 28, "IPv6 socket address is 28 bytes");
// Room for any socket address the library hands back.
struct SOCKADDR_STORAGE {
  uint16_t ss_family;
  char ss_pad[126];
};
static_assert(sizeof(SOCKADDR_STORAGE) == 128, "address buffers are 128 bytes");

// The host's socket set: a count and room for 64 handles (520 bytes on
// 64-bit Windows, where the handles are 8 bytes and aligned).
constexpr uint32_t WS_FD_SETSIZE = 64;
struct TFDSet {
  uint32_t fd_count;
  SOCKET fd_array[WS_FD_SETSIZE];
};

struct TIMEVAL {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct LINGER {
  uint16_t l_onoff;
  uint16_t l_linger;
};

struct IP_MREQ {
  IN_ADDR imr_multiaddr;
  IN_ADDR imr_interface;
};
struct IPV6_MREQ {
  IN6_ADDR ipv6mr_multiaddr;
  uint32_t ipv6mr_interface;
};
static_assert(sizeof(IP_MREQ) == 8 && sizeof(IPV6_MREQ) == 20, "membership requests");

struct tcp_keepalive {
  uint32_t onoff;
  uint32_t keepalivetime;      // ms
  uint32_t keepaliveinterval;  // ms
};

constexpr size_t WSADESCRIPTION_LEN = 256;
constexpr size_t WSASYS_STATUS_LEN = 128;
// 64-bit Windows puts the small fields and the pointer before the texts.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
#ifdef _WIN64
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
#else
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
#endif
};

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
// Identifier of the message-receive extension function.
constexpr GUID WSAID_WSARECVMSG = {0xF689D7C8, 0x6F1F, 0x436B, {0x8A, 0x53, 0xE5, 0x4F, 0xE3, 0x51, 0xC3, 0x22}};
// Identifier of the whole-file send extension function.
constexpr GUID WSAID_TRANSMITFILE = {0xB5367DF0, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
// Identifiers of this library's own extension functions, which move bytes
// between a connected stream socket and a file inside the kernel. A host
// library that does not know them answers WSAEINVAL, as for any unknown
// identifier, and the caller moves the bytes itself.
constexpr GUID WSAID_RECEIVETOFILE = {0x5C0A3E71, 0x2B9D, 0x4E6A, {0x9F, 0x14, 0x7D, 0x52, 0xC8, 0x0B, 0x61, 0xE3}};
constexpr GUID WSAID_SENDFROMFILE = {0x5C0A3E72, 0x2B9D, 0x4E6A, {0x9F, 0x14, 0x7D, 0x52, 0xC8, 0x0B, 0x61, 0xE3}};

constexpr int32_t MAX_PROTOCOL_CHAIN = 7;
constexpr int32_t WSAPROTOCOL_LEN = 255;
struct WSAPROTOCOLCHAIN {
  int32_t ChainLen;
  DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
};
struct WSAPROTOCOL_INFOW {
  DWORD dwServiceFlags1, dwServiceFlags2, dwServiceFlags3, dwServiceFlags4;
  DWORD dwProviderFlags;
  GUID ProviderId;
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  int32_t iVersion;
  int32_t iAddressFamily;
  int32_t iMaxSockAddr;
  int32_t iMinSockAddr;
  int32_t iSocketType;
  int32_t iProtocol;
  int32_t iProtocolMaxOffset;
  int32_t iNetworkByteOrder;
  int32_t iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  char16_t szProtocol[WSAPROTOCOL_LEN + 1];
};

struct ADDRINFOW {
  int32_t ai_flags;
  int32_t ai_family;
  int32_t ai_socktype;
  int32_t ai_protocol;
  size_t ai_addrlen;
  char16_t* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOW* ai_next;
};

// Classic database records; the library keeps one of each per thread.
struct HOSTENT {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;
};
// 64-bit Windows puts the protocol before the port.
struct SERVENT {
  char* s_name;
  char** s_aliases;
#ifdef _WIN64
  char* s_proto;
  int16_t s_port;  // network order
#else
  int16_t s_port;  // network order
  char* s_proto;
#endif
};

struct WSABUF {
  u_long len;
  char* buf;
};
struct WSAMSG {
  SOCKADDR* name;
  int32_t namelen;
  WSABUF* lpBuffers;
  DWORD dwBufferCount;
  WSABUF Control;
  DWORD dwFlags;
};
struct WSACMSGHDR {
  size_t cmsg_len;
  int32_t cmsg_level;
  int32_t cmsg_type;
  // followed by the data, aligned
};
constexpr size_t WSA_CMSGHDR_ALIGN(size_t n) { return (n + alignof(WSACMSGHDR) - 1) & ~(alignof(WSACMSGHDR) - 1); }
constexpr size_t WSA_CMSGDATA_ALIGN(size_t n) { return (n + alignof(size_t) - 1) & ~(alignof(size_t) - 1); }
constexpr size_t WSA_CMSG_SPACE(size_t n) { return WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR) + WSA_CMSGHDR_ALIGN(n)); }
constexpr size_t WSA_CMSG_LEN(size_t n) { return WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + n; }
inline unsigned char* WSA_CMSG_DATA(WSACMSGHDR* c) {
  return reinterpret_cast<unsigned char*>(c) + WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR));
}
inline WSACMSGHDR* WSA_CMSG_FIRSTHDR(const WSAMSG* m) {
  return m->Control.len >= sizeof(WSACMSGHDR) ? reinterpret_cast<WSACMSGHDR*>(m->Control.buf) : nullptr;
}
inline WSACMSGHDR* WSA_CMSG_NXTHDR(const WSAMSG* m, WSACMSGHDR* c) {
  if (c == nullptr) return WSA_CMSG_FIRSTHDR(m);
  char* next = reinterpret_cast<char*>(c) + WSA_CMSGDATA_ALIGN(c->cmsg_len);
  if (next + sizeof(WSACMSGHDR) > m->Control.buf + m->Control.len) return nullptr;
  return reinterpret_cast<WSACMSGHDR*>(next);
}
struct IN_PKTINFO {
  IN_ADDR ipi_addr;
  uint32_t ipi_ifindex;
};
struct IN6_PKTINFO {
  IN6_ADDR ipi6_addr;
  uint32_t ipi6_ifindex;
};

// ---- entry-point types (the signatures looked up by name) ----
using TWSAStartupProc = int32_t(VLK_WINAPI*)(WORD wVersionRequired, WSADATA* lpWSAData);
using TWSACleanupProc = int32_t(VLK_WINAPI*)();
using TacceptProc = SOCKET(VLK_WINAPI*)(SOCKET s, SOCKADDR* addr, int32_t* addrlen);
using TbindProc = int32_t(VLK_WINAPI*)(SOCKET s, const SOCKADDR* name, int32_t namelen);
using TclosesocketProc = int32_t(VLK_WINAPI*)(SOCKET s);
using TconnectProc = int32_t(VLK_WINAPI*)(SOCKET s, const SOCKADDR* name, int32_t namelen);
using TioctlsocketProc = int32_t(VLK_WINAPI*)(SOCKET s, int32_t cmd, u_long* argp);
using TgetpeernameProc = int32_t(VLK_WINAPI*)(SOCKET s, SOCKADDR* name, int32_t* namelen);
using TgetsocknameProc = int32_t(VLK_WINAPI*)(SOCKET s, SOCKADDR* name, int32_t* namelen);
using TgetsockoptProc = int32_t(VLK_WINAPI*)(SOCKET s, int32_t level, int32_t optname, char* optval, int32_t* optlen);
using TsetsockoptProc = int32_t(VLK_WINAPI*)(SOCKET s, int32_t level, int32_t optname, const char* optval,
                                             int32_t optlen);
using ThtonlProc = u_long(VLK_WINAPI*)(u_long hostlong);
using ThtonsProc = u_short(VLK_WINAPI*)(u_short hostshort);
using TntohlProc = u_long(VLK_WINAPI*)(u_long netlong);
using TntohsProc = u_short(VLK_WINAPI*)(u_short netshort);
using Tinet_addrProc = u_long(VLK_WINAPI*)(const char* cp);
using TlistenProc = int32_t(VLK_WINAPI*)(SOCKET s, int32_t backlog);
using TrecvProc = int32_t(VLK_WINAPI*)(SOCKET s, char* buf, int32_t len, int32_t flags);
using TrecvfromProc = int32_t(VLK_WINAPI*)(SOCKET s, char* buf, int32_t len, int32_t flags, SOCKADDR* from,
                                           int32_t* fromlen);
using TselectProc = int32_t(VLK_WINAPI*)(int32_t nfds, TFDSet* readfds, TFDSet* writefds, TFDSet* exceptfds,
                                         const TIMEVAL* timeout);
using TsendProc = int32_t(VLK_WINAPI*)(SOCKET s, const char* buf, int32_t len, int32_t flags);
using TsendtoProc = int32_t(VLK_WINAPI*)(SOCKET s, const char* buf, int32_t len, int32_t flags, const SOCKADDR* to,
                                         int32_t tolen);
using TshutdownProc = int32_t(VLK_WINAPI*)(SOCKET s, int32_t how);
using TsocketProc = SOCKET(VLK_WINAPI*)(int32_t af, int32_t type, int32_t protocol);
using TgethostbynameProc = HOSTENT*(VLK_WINAPI*)(const char* name);
using TgethostbyaddrProc = HOSTENT*(VLK_WINAPI*)(const char* addr, int32_t len, int32_t type);
using TgethostnameProc = int32_t(VLK_WINAPI*)(char* name, int32_t namelen);
using TgetservbynameProc = SERVENT*(VLK_WINAPI*)(const char* name, const char* proto);
using TgetservbyportProc = SERVENT*(VLK_WINAPI*)(int32_t port, const char* proto);
using TWSAGetLastErrorProc = int32_t(VLK_WINAPI*)();
using TWSASetLastErrorProc = void(VLK_WINAPI*)(int32_t iError);
using TWSAIoctlProc = int32_t(VLK_WINAPI*)(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer,
                                           void* lpvOutBuffer, DWORD cbOutBuffer, DWORD* lpcbBytesReturned,
                                           void* lpOverlapped, void* lpCompletionRoutine);
using TWSASocketWProc = SOCKET(VLK_WINAPI*)(int32_t af, int32_t type, int32_t protocol,
                                            WSAPROTOCOL_INFOW* lpProtocolInfo, uint32_t g, DWORD dwFlags);
using TWSAEnumProtocolsWProc = int32_t(VLK_WINAPI*)(int32_t* lpiProtocols, WSAPROTOCOL_INFOW* lpProtocolBuffer,
                                                    DWORD* lpdwBufferLength);
using TGetAddrInfoWProc = int32_t(VLK_WINAPI*)(const char16_t* pNodeName, const char16_t* pServiceName,
                                               const ADDRINFOW* pHints, ADDRINFOW** ppResult);
using TGetNameInfoWProc = int32_t(VLK_WINAPI*)(const SOCKADDR* pSockaddr, int32_t SockaddrLength, char16_t* pNodeBuffer,
                                               DWORD NodeBufferSize, char16_t* pServiceBuffer, DWORD ServiceBufferSize,
                                               int32_t Flags);
using TFreeAddrInfoWProc = void(VLK_WINAPI*)(ADDRINFOW* pAddrInfo);
using TWSARecvMsgProc = int32_t(VLK_WINAPI*)(SOCKET s, WSAMSG* lpMsg, DWORD* lpdwNumberOfBytesRecvd, void* lpOverlapped,
                                             void* lpCompletionRoutine);
// Moves up to nBytes that have arrived on s into the file hFile at its
// position, without waiting (s is non-blocking): the count moved, 0 when the
// peer has closed, SOCKET_ERROR with the socket's error (WSAEWOULDBLOCK:
// nothing has arrived), or -2 when the file could not take them, with the
// system's error code in *lpFileError. Nothing moved stays in between.
using TReceiveToFileProc = int32_t(VLK_WINAPI*)(SOCKET s, intptr_t hFile, int32_t nBytes, int32_t* lpFileError);
// Sends up to nBytes of hFile from its position (which moves on by what was
// sent), without waiting: the count sent, 0 at the end of the file,
// SOCKET_ERROR with the socket's error (WSAEWOULDBLOCK: no room), -2 when
// the file could not be read, with the system's code in *lpFileError, or -3
// when this file cannot be sent this way (a pipe, a device: nothing was
// sent, and the caller reads it itself).
using TSendFromFileProc = int32_t(VLK_WINAPI*)(SOCKET s, intptr_t hFile, int32_t nBytes, int32_t* lpFileError);

// The socket library's entry points by name; nullptr for names it does not offer.
FARPROC WinSockExport(const char* ProcName);

}  // namespace vlk
