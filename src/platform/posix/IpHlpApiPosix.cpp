/*
 * Answers Windows-style adapter queries from the Linux interface list. The query first gathers the
 * addresses under their interface names, then measures the space they need, and finally lays out
 * linked records, strings and addresses in the caller's single buffer. A caller whose buffer is
 * absent or too small gets the needed size back and calls again; as the interfaces are read afresh
 * each time, the size can have changed in between. The functions are reached through a lookup by
 * name that returns untyped pointers, so the caller must cast them back to the exact signature.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winsock/IpHlpApi.h"

namespace vlk {
namespace {

struct AdapterInfo {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  std::vector<std::pair<sockaddr_storage, uint8_t>> addrs;  // address, prefix length
};

uint8_t PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  uint8_t bits = 0;
  for (size_t i = 0; i < n; ++i)
    for (int j = 7; j >= 0; --j) {
      if (!(b[i] & (1u << j))) return bits;
      ++bits;
    }
  return bits;
}

// Rounds up to a multiple of eight: 13 becomes 16, and 16 stays 16.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

uint32_t ws_GetAdaptersAddresses(uint32_t Family, uint32_t Flags, void*, IP_ADAPTER_ADDRESSES* Buffer,
                                 uint32_t* SizePointer) {
  if (SizePointer == nullptr) return ERROR_INVALID_PARAMETER;
  int wantFamily;
  // The caller uses the Windows family numbers, which differ from the host's for IPv6, so they are
  // translated before any comparison.
  switch (Family) {
    case 0:
      wantFamily = AF_UNSPEC;
      break;
    case 2:
      wantFamily = AF_INET;
      break;
    case 23:
      wantFamily = AF_INET6;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::vector<AdapterInfo> adapters;
  // getifaddrs gives an interface one entry per address, so entries with the same name are merged
  // into one adapter.
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    AdapterInfo* a = nullptr;
    for (auto& x : adapters)
      if (x.name == p->ifa_name) a = &x;
    // The pointer is looked up again for each entry because push_back may move the vector's
    // elements.
    if (a == nullptr) {
      adapters.push_back(AdapterInfo{});
      a = &adapters.back();
      a->name = p->ifa_name;
      a->index = ::if_nametoindex(p->ifa_name);
      a->flags = p->ifa_flags;
    }
    // The adapter is already recorded at this point, so it can still be reported when the caller
    // skips unicast addresses.
    if (p->ifa_addr == nullptr || (Flags & GAA_FLAG_SKIP_UNICAST)) continue;
    const int fam = p->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (wantFamily != AF_UNSPEC && fam != wantFamily) continue;
    sockaddr_storage ss{};
    // Copied because the list is freed before the records are built.
    std::memcpy(&ss, p->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    a->addrs.emplace_back(ss, PrefixLength(p->ifa_netmask));
  }
  ::freeifaddrs(list);

  // Adapters without any address of the asked family are not reported.
  std::vector<const AdapterInfo*> shown;
  for (const auto& a : adapters)
    if (!a.addrs.empty() || (Flags & GAA_FLAG_SKIP_UNICAST)) shown.push_back(&a);
  if (shown.empty()) return ERROR_NO_DATA;

  // These sums must match the take calls below piece by piece, or the records would run past the
  // buffer. For the name eth0 the strings need 8 + 8 + 16 = 32 bytes.
  size_t needed = 0;
  for (const auto* a : shown) {
    needed += Align8(sizeof(IP_ADAPTER_ADDRESSES));
    needed += Align8(a->name.size() + 1);
    needed += Align8(3 * sizeof(char16_t)) + Align8((a->name.size() + 1) * sizeof(char16_t));
    needed += a->addrs.size() * (Align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) + Align8(sizeof(SOCKADDR_STORAGE)));
  }
  // The size is written back only on this path; after a success it keeps the caller's value.
  if (Buffer == nullptr || *SizePointer < needed) {
    *SizePointer = static_cast<uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  char* base = reinterpret_cast<char*>(Buffer);
  // The zeros end the strings and both linked lists, and they stand for every field not set below.
  std::memset(base, 0, needed);
  size_t at = 0;
  // Hands out the next piece of the buffer and keeps the following one aligned to eight bytes.
  auto take = [&](size_t n) {
    char* p = base + at;
    at += Align8(n);
    return p;
  };
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  for (const auto* a : shown) {
    auto* rec = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(take(sizeof(IP_ADAPTER_ADDRESSES)));
    rec->Length = sizeof(IP_ADAPTER_ADDRESSES);
    rec->IfIndex = a->index;
    rec->Ipv6IfIndex = a->index;
    rec->AdapterName = take(a->name.size() + 1);
    std::memcpy(rec->AdapterName, a->name.c_str(), a->name.size() + 1);
    // One zeroed block serves as two empty strings: the suffix at its first unit and the
    // description at its second.
    rec->DnsSuffix = reinterpret_cast<char16_t*>(take(3 * sizeof(char16_t)));
    rec->Description = rec->DnsSuffix + 1;
    auto* friendly = reinterpret_cast<char16_t*>(take((a->name.size() + 1) * sizeof(char16_t)));
    // Widens the name byte by byte without decoding it as UTF-8.
    for (size_t i = 0; i < a->name.size(); ++i) friendly[i] = static_cast<unsigned char>(a->name[i]);
    rec->FriendlyName = friendly;
    // A fixed value; the interface is not asked for its own.
    rec->Mtu = 1500;
    rec->IfType = (a->flags & IFF_LOOPBACK) ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
    rec->OperStatus = (a->flags & IFF_UP) ? IfOperStatusUp : IfOperStatusDown;
    IP_ADAPTER_UNICAST_ADDRESS* prevAddr = nullptr;
    for (const auto& [ss, prefix] : a->addrs) {
      auto* u = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
      auto* sa = reinterpret_cast<SOCKADDR*>(take(sizeof(SOCKADDR_STORAGE)));
      u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
      u->DadState = IpDadStatePreferred;
      u->OnLinkPrefixLength = prefix;
      u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
      if (ss.ss_family == AF_INET) {
        const auto* n = reinterpret_cast<const sockaddr_in*>(&ss);
        // The address is rebuilt field by field because family numbers and structures are the
        // Windows ones. Port and address bytes are already in network order and are copied
        // unchanged.
        SOCKADDR_IN w{};
        w.sin_family = WS_AF_INET;
        w.sin_port = n->sin_port;
        std::memcpy(w.sin_addr.s_b, &n->sin_addr, 4);
        std::memcpy(sa, &w, sizeof w);
        u->Address.iSockaddrLength = sizeof w;
      } else {
        const auto* n = reinterpret_cast<const sockaddr_in6*>(&ss);
        SOCKADDR_IN6 w{};
        w.sin6_family = WS_AF_INET6;
        std::memcpy(w.sin6_addr.s6_bytes, &n->sin6_addr, 16);
        // A link-local address is usable only together with its interface, so the scope goes
        // along.
        w.sin6_scope_id = n->sin6_scope_id;
        std::memcpy(sa, &w, sizeof w);
        u->Address.iSockaddrLength = sizeof w;
      }
      u->Address.lpSockaddr = sa;
      // Appends at the tail, which keeps the order in which the system listed the addresses.
      if (prevAddr)
        prevAddr->Next = u;
      else
        rec->FirstUnicastAddress = u;
      prevAddr = u;
    }
    if (prev) prev->Next = rec;
    prev = rec;
  }
  return ERROR_SUCCESS;
}

uint32_t ws_ConvertLengthToIpv4Mask(uint32_t MaskLength, uint32_t* Mask) {
  if (Mask == nullptr) return ERROR_INVALID_PARAMETER;
  if (MaskLength > 32) {
    *Mask = 0xFFFFFFFFu;  // INADDR_NONE, as the host leaves it
    return ERROR_INVALID_PARAMETER;
  }
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined. A length of 20 gives
  // 0xFFFFF000, stored as the bytes 255, 255, 240, 0.
  const uint32_t host = MaskLength == 0 ? 0u : ~uint32_t(0) << (32 - MaskLength);
  const uint8_t bytes[4] = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                            static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  std::memcpy(Mask, bytes, 4);  // network order
  return ERROR_SUCCESS;
}

}  // namespace

// Names must match exactly, including case; an unknown or null name gives null.
FARPROC IpHlpApiExport(const char* ProcName) {
  if (ProcName == nullptr) return nullptr;
  const std::string_view name(ProcName);
  if (name == "GetAdaptersAddresses") return reinterpret_cast<FARPROC>(&ws_GetAdaptersAddresses);
  if (name == "ConvertLengthToIpv4Mask") return reinterpret_cast<FARPROC>(&ws_ConvertLengthToIpv4Mask);
  return nullptr;
}

}  // namespace vlk
