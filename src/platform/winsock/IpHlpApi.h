// The adapter-information library ("iphlpapi.dll"): the local interfaces and
// their unicast addresses in the host's record layout, read from getifaddrs.
#pragma once

#include <cstdint>

#include "platform/winsock/WinSock2.h"

namespace vlk {

struct SOCKET_ADDRESS {
  SOCKADDR* lpSockaddr;
  int32_t iSockaddrLength;
};

constexpr int32_t IpDadStatePreferred = 4;

struct IP_ADAPTER_UNICAST_ADDRESS {
  uint32_t Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  int32_t PrefixOrigin;
  int32_t SuffixOrigin;
  int32_t DadState;
  uint32_t ValidLifetime;
  uint32_t PreferredLifetime;
  uint32_t LeaseLifetime;
  uint8_t OnLinkPrefixLength;
};

constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr DWORD IP_ADAPTER_RECEIVE_ONLY = 0x08;
constexpr int32_t IfOperStatusUp = 1;
constexpr int32_t IfOperStatusDown = 2;

constexpr uint32_t GAA_FLAG_SKIP_UNICAST = 0x0001;
constexpr uint32_t GAA_FLAG_SKIP_ANYCAST = 0x0002;
constexpr uint32_t GAA_FLAG_SKIP_MULTICAST = 0x0004;
constexpr uint32_t GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
constexpr uint32_t GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;

// The fields of the host's adapter record that callers read, in its order.
struct IP_ADAPTER_ADDRESSES {
  uint32_t Length;
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  char16_t* DnsSuffix;
  char16_t* Description;
  char16_t* FriendlyName;
  uint8_t PhysicalAddress[8];
  DWORD PhysicalAddressLength;
  DWORD Flags;
  DWORD Mtu;
  DWORD IfType;
  int32_t OperStatus;
  DWORD Ipv6IfIndex;
};

using TGetAdaptersAddressesProc = uint32_t(VLK_WINAPI*)(uint32_t Family, uint32_t Flags, void* Reserved,
                                                        IP_ADAPTER_ADDRESSES* AdapterAddresses, uint32_t* SizePointer);
using TConvertLengthToIpv4MaskProc = uint32_t(VLK_WINAPI*)(uint32_t MaskLength, uint32_t* Mask);
// Entry points of the older adapter services, declared for the callers that
// fall back to them; the library does not offer them (lookups find nothing).
using TGetAdaptersInfoProc = uint32_t(VLK_WINAPI*)(void* AdapterInfo, uint32_t* SizePointer);
using TGetIpAddrTableProc = uint32_t(VLK_WINAPI*)(void* IpAddrTable, uint32_t* SizePointer, int32_t Order);
using TGetUniDirectionalAdapterInfoProc = uint32_t(VLK_WINAPI*)(void* IPIfInfo, uint32_t* OutBufLen);

FARPROC IpHlpApiExport(const char* ProcName);

}  // namespace vlk
