/*
 * Supplies the program's address-information functions as pointers that InitLibrary fills. It
 * takes them from the socket library or from Wship6.dll, and when neither offers the full set of
 * lookup, reverse lookup and release, it installs emulations built on the classic host and service
 * calls, for IPv4 only. The three are switched together, because a result list must be released by
 * the counterpart of the function that built it. They are null before InitLibrary and after
 * CloseLibrary, so calls are valid only in between.
 */
#include "stack/IdWship6.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "global/IdGlobal.h"
#include "stack/IdWinsock2.h"

namespace vlk {

// Plain pointers with no lock: InitLibrary and CloseLibrary must not run while another thread may
// be calling through them.
TGetAddrInfoWProc getaddrinfo = nullptr;
TGetNameInfoWProc getnameinfo = nullptr;
TFreeAddrInfoWProc freeaddrinfo = nullptr;
// These are extras. Each may be null even after InitLibrary has found the main three, and is
// always null under emulation, so test one before casting and calling it.
FARPROC InetPtonW = nullptr, InetNtopW = nullptr, GetAddrInfoExW = nullptr, SetAddrInfoExW = nullptr,
        FreeAddrInfoExW = nullptr;
FARPROC WSASetSocketPeerTargetName = nullptr, WSADeleteSocketPeerTargetName = nullptr,
        WSAImpersonateSocketPeer = nullptr, WSAQuerySocketSecurity = nullptr, WSARevertImpersonation = nullptr;

namespace {

std::atomic<HMODULE> gWship6{nullptr};
std::atomic<HMODULE> gFwpuclnt{nullptr};
bool gEmulating = false;

void ClearVariables() {
  getaddrinfo = nullptr;
  getnameinfo = nullptr;
  freeaddrinfo = nullptr;
  InetPtonW = InetNtopW = GetAddrInfoExW = SetAddrInfoExW = FreeAddrInfoExW = nullptr;
  WSASetSocketPeerTargetName = WSADeleteSocketPeerTargetName = WSAImpersonateSocketPeer = WSAQuerySocketSecurity =
      WSARevertImpersonation = nullptr;
}

// The exchange takes each handle out of its variable as it is read, so a second call frees nothing
// twice. The socket library is not released here; it belongs to UninitializeWinSock.
void ReleaseHelpers() {
  if (HMODULE h = gWship6.exchange(nullptr)) FreeLibrary(h);
  if (HMODULE h = gFwpuclnt.exchange(nullptr)) FreeLibrary(h);
  ClearVariables();
  gEmulating = false;
}

// ---- emulation helpers

constexpr int32_t kMaxCanonName = 1025;

// Port and address must already be in network order. Allocation does not throw, because the
// emulations report failure by code like the host functions they replace; nullptr means out of
// memory with nothing left allocated.
ADDRINFOW* NewEntry(int32_t flags, int32_t type, int32_t protocol, uint16_t netPort, const uint8_t addr[4]) {
  auto* e = new (std::nothrow) ADDRINFOW{};
  if (e == nullptr) return nullptr;
  auto* sa = new (std::nothrow) SOCKADDR_IN{};
  if (sa == nullptr) {
    delete e;
    return nullptr;
  }
  sa->sin_family = WS_AF_INET;
  sa->sin_port = netPort;
  std::memcpy(sa->sin_addr.s_b, addr, 4);
  e->ai_flags = flags;
  e->ai_family = WS_AF_INET;
  e->ai_socktype = type;
  e->ai_protocol = protocol;
  e->ai_addrlen = sizeof(SOCKADDR_IN);
  e->ai_addr = reinterpret_cast<SOCKADDR*>(sa);
  return e;
}

// Cuts the name to 1025 characters and copies the terminator too. On failure the entry's name
// stays null, so the list can still be released normally.
bool SetCanonName(ADDRINFOW* e, const String& name) {
  const String n = name.substr(0, kMaxCanonName);
  e->ai_canonname = new (std::nothrow) char16_t[n.size() + 1];
  if (e->ai_canonname == nullptr) return false;
  std::memcpy(e->ai_canonname, n.c_str(), (n.size() + 1) * sizeof(char16_t));
  return true;
}

String DottedText(const uint8_t a[4]) {
  return IntToStr(a[0]) + u"." + IntToStr(a[1]) + u"." + IntToStr(a[2]) + u"." + IntToStr(a[3]);
}

// Names travel to the classic calls in the host's ANSI code page.
std::string Ansi(const String& s) {
  std::string out;
  // Each UTF-16 unit gives one byte: U+00E9 becomes 0xE9, while U+0416 becomes '?'.
  for (Char c : s) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return out;
}

bool AllDecimal(const String& s) {
  // An empty service text is thus not a number and goes to the service-name lookup.
  if (s.empty()) return false;
  for (Char c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Call it straight after the failed lookup, while the thread's last error is still that one. Codes
// other than the two kept here, such as WSANO_DATA, are reported as host not found.
int32_t LookupFailure() {
  const int32_t e = WSAGetLastError();
  return e == WSATRY_AGAIN || e == WSANO_RECOVERY ? e : WSAHOST_NOT_FOUND;
}

}  // namespace

// Undoes the allocations of NewEntry and SetCanonName, so each delete must match the type and form
// used there. A null list is accepted.
void VLK_WINAPI IdEmulatedFreeAddrInfo(ADDRINFOW* ai) {
  while (ai != nullptr) {
    ADDRINFOW* next = ai->ai_next;
    delete[] ai->ai_canonname;
    delete reinterpret_cast<SOCKADDR_IN*>(ai->ai_addr);
    delete ai;
    ai = next;
  }
}

// Works in stages: check the hints, turn the service into a port, turn the node into a list of
// addresses, then add datagram twins if wanted. The list reaches the caller only at the end;
// earlier failures release whatever was built.
int32_t VLK_WINAPI IdEmulatedGetAddrInfo(const char16_t* pNodeName, const char16_t* pServiceName,
                                         const ADDRINFOW* pHints, ADDRINFOW** ppResult) {
  if (ppResult != nullptr) *ppResult = nullptr;
  if (pNodeName == nullptr && pServiceName == nullptr) return WSAHOST_NOT_FOUND;
  int32_t flags = 0, family = 0, type = 0, protocol = 0;
  if (pHints != nullptr) {
    // Hints may carry only flags, family, type and protocol; the remaining fields have to be zero
    // or null.
    if (pHints->ai_addrlen != 0 || pHints->ai_canonname != nullptr || pHints->ai_addr != nullptr ||
        pHints->ai_next != nullptr)
      return WSANO_RECOVERY;
    flags = pHints->ai_flags;
    family = pHints->ai_family;
    type = pHints->ai_socktype;
    protocol = pHints->ai_protocol;
    if ((flags & WS_AI_CANONNAME) && pNodeName == nullptr) return WSAEINVAL;
    if (family != WS_AF_UNSPEC && family != WS_AF_INET) return WSAEAFNOSUPPORT;
    if (type < 0 || type > WS_SOCK_RAW) return WSAESOCKTNOSUPPORT;
  }
  if (ppResult == nullptr) return WSAEFAULT;

  // Service.
  uint16_t port = 0, udpPort = 0;
  bool datagramCopies = false;
  if (pServiceName != nullptr) {
    const String service(pServiceName);
    if (AllDecimal(service)) {
      port = htons(static_cast<uint16_t>(TrimmedStrToInt64Def(service, 0)));
      udpPort = port;
      // No socket type was asked for, so the list is built as stream entries and each one gets a
      // datagram twin at the end.
      if (type == 0) {
        type = WS_SOCK_STREAM;
        datagramCopies = true;
      }
    } else {
      const std::string name = Ansi(service);
      bool tcp = false, udp = false;
      // UDP is asked first so that TCP, when also found, has the last word on port, while udpPort
      // keeps the UDP answer for the twins. The ports are copied out at once because the next
      // lookup may reuse the record, and they are already in network order. A name known only for
      // UDP yields datagram entries alone.
      if (type == 0 || type == WS_SOCK_DGRAM) {
        if (SERVENT* s = getservbyname(name.c_str(), "udp")) {
          udp = true;
          port = udpPort = static_cast<uint16_t>(s->s_port);
        }
      }
      if (type == 0 || type == WS_SOCK_STREAM) {
        if (SERVENT* s = getservbyname(name.c_str(), "tcp")) {
          tcp = true;
          port = static_cast<uint16_t>(s->s_port);
        }
      }
      if (!tcp && !udp) return type != 0 ? WSATYPE_NOT_FOUND : WSAHOST_NOT_FOUND;
      if (type == 0) {
        type = tcp ? WS_SOCK_STREAM : WS_SOCK_DGRAM;
        datagramCopies = tcp && udp;
      }
    }
  }

  // tail points at the link to fill next, so append keeps the order without walking the list and
  // the first entry lands in head.
  ADDRINFOW* head = nullptr;
  ADDRINFOW** tail = &head;
  auto append = [&](ADDRINFOW* e) {
    *tail = e;
    tail = &e->ai_next;
  };
  // Node.
  uint8_t addr[4] = {0, 0, 0, 0};
  if (pNodeName == nullptr) {
    if (!(flags & WS_AI_PASSIVE)) addr[0] = 127, addr[3] = 1;
    ADDRINFOW* e = NewEntry(flags, type, protocol, port, addr);
    if (e == nullptr) return WSA_NOT_ENOUGH_MEMORY;
    append(e);
  } else {
    const String node(pNodeName);
    const std::string ansi = Ansi(node);
    size_t dots = 0;
    for (Char c : node) dots += c == u'.';
    // Three dots are required because inet_addr also accepts short forms such as "10.1".
    // 0xFFFFFFFF is its failure answer, so a name like "a.b.c.d" goes on to the name lookup.
    const u_long numeric = dots == 3 ? inet_addr(ansi.c_str()) : 0xFFFFFFFFu;
    if (dots == 3 && numeric != 0xFFFFFFFFu) {
      std::memcpy(addr, &numeric, 4);
      ADDRINFOW* e = NewEntry(flags | WS_AI_NUMERICHOST, type, protocol, port, addr);
      if (e == nullptr) return WSA_NOT_ENOUGH_MEMORY;
      append(e);
      if ((flags & WS_AI_CANONNAME) && !SetCanonName(e, DottedText(addr))) {
        IdEmulatedFreeAddrInfo(head);
        return WSA_NOT_ENOUGH_MEMORY;
      }
    } else {
      if (flags & WS_AI_NUMERICHOST) return WSAHOST_NOT_FOUND;
      std::string name = ansi;
      HOSTENT* h = nullptr;
      // At most 16 lookups are made; an empty or unchanged canonical name ends the chase sooner.
      // The name is copied before the next call, which may overwrite the record. Leaving by break
      // guarantees at least one address, so head is set below.
      for (int attempt = 0;; ++attempt) {
        h = gethostbyname(name.c_str());
        if (h == nullptr) return LookupFailure();
        if (h->h_addrtype == WS_AF_INET && h->h_length == 4 && h->h_addr_list != nullptr &&
            h->h_addr_list[0] != nullptr)
          break;
        // An answer without an address: follow its canonical name.
        const std::string next = h->h_name ? h->h_name : "";
        if (attempt + 1 >= 16 || next.empty() || next == name) return WSANO_RECOVERY;
        name = next;
      }
      for (char** a = h->h_addr_list; *a != nullptr; ++a) {
        std::memcpy(addr, *a, 4);
        ADDRINFOW* e = NewEntry(flags, type, protocol, port, addr);
        if (e == nullptr) {
          IdEmulatedFreeAddrInfo(head);
          return WSA_NOT_ENOUGH_MEMORY;
        }
        append(e);
      }
      if ((flags & WS_AI_CANONNAME) && !SetCanonName(head, Utf8ToString(h->h_name ? h->h_name : ""))) {
        IdEmulatedFreeAddrInfo(head);
        return WSA_NOT_ENOUGH_MEMORY;
      }
    }
  }
  if (datagramCopies) {
    // Addresses A and B become A stream, A datagram, B stream, B datagram. Moving e on to the copy
    // is essential: otherwise the loop would copy its own copies without end.
    for (ADDRINFOW* e = head; e != nullptr; e = e->ai_next) {
      const auto* sa = reinterpret_cast<const SOCKADDR_IN*>(e->ai_addr);
      ADDRINFOW* copy = NewEntry(e->ai_flags, WS_SOCK_DGRAM, e->ai_protocol, udpPort, sa->sin_addr.s_b);
      if (copy == nullptr) {
        IdEmulatedFreeAddrInfo(head);
        return WSA_NOT_ENOUGH_MEMORY;
      }
      copy->ai_next = e->ai_next;
      e->ai_next = copy;
      e = copy;
    }
  }
  *ppResult = head;
  return 0;
}

// Either buffer may be null, but not both. The service is written first, so a failure on the host
// name can leave the service buffer already filled.
int32_t VLK_WINAPI IdEmulatedGetNameInfo(const SOCKADDR* pSockaddr, int32_t SockaddrLength, char16_t* pNodeBuffer,
                                         DWORD NodeBufferSize, char16_t* pServiceBuffer, DWORD ServiceBufferSize,
                                         int32_t Flags) {
  if (pSockaddr == nullptr || SockaddrLength < static_cast<int32_t>(sizeof(SOCKADDR_IN))) return WSANO_RECOVERY;
  SOCKADDR_IN sa;
  std::memcpy(&sa, pSockaddr, sizeof sa);
  if (sa.sin_family != WS_AF_INET) return WSAEAFNOSUPPORT;
  if (pNodeBuffer == nullptr && pServiceBuffer == nullptr) return WSAHOST_NOT_FOUND;
  if ((Flags & WS_NI_NAMEREQD) && (Flags & WS_NI_NUMERICHOST)) return WSAEINVAL;
  auto put = [](const String& text, char16_t* buf, DWORD size) {
    // The size counts characters including the terminator: "80" needs 3, and a size of 2 is
    // refused.
    if (text.size() >= size) return false;
    std::memcpy(buf, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return true;
  };
  if (pServiceBuffer != nullptr) {
    const uint16_t port = ntohs(sa.sin_port);
    String service = IntToStr(port);
    if (!(Flags & WS_NI_NUMERICSERV)) {
      // The port goes in as stored, in network order. A null protocol matches any; without a match
      // the decimal text stands.
      if (SERVENT* s = getservbyport(sa.sin_port, (Flags & WS_NI_DGRAM) ? "udp" : nullptr))
        service = Utf8ToString(s->s_name ? s->s_name : "");
    }
    if (!put(service, pServiceBuffer, ServiceBufferSize)) return WSANO_RECOVERY;
  }
  if (pNodeBuffer != nullptr) {
    String host;
    if (Flags & WS_NI_NUMERICHOST) {
      host = DottedText(sa.sin_addr.s_b);
    } else {
      HOSTENT* h = gethostbyaddr(reinterpret_cast<const char*>(sa.sin_addr.s_b), 4, WS_AF_INET);
      if (h != nullptr && h->h_name != nullptr) {
        host = Utf8ToString(h->h_name);
        // Keeps the part before the first dot: "mail.example.org" becomes "mail".
        if (Flags & WS_NI_NOFQDN) {
          const size_t dot = host.find(u'.');
          if (dot != String::npos) host.resize(dot);
        }
      } else if (Flags & WS_NI_NAMEREQD) {
        return LookupFailure();
      } else {
        host = DottedText(sa.sin_addr.s_b);
      }
    }
    if (!put(host, pNodeBuffer, NodeBufferSize)) return WSANO_RECOVERY;
  }
  return 0;
}

// Can be called again: loaded helper libraries are reused and the pointers are filled anew.
void InitLibrary() {
  InitializeWinSock();
  HMODULE lib = WinsockHandle();
  FARPROC gai = GetProcAddress(lib, "GetAddrInfoW");
  if (gai == nullptr) {
    if (gWship6.load() == nullptr) gWship6.store(LoadLibrary(u"Wship6.dll"));
    lib = gWship6.load();
    if (lib != nullptr) gai = GetProcAddress(lib, "GetAddrInfoW");
  }
  if (gai != nullptr) {
    FARPROC gni = GetProcAddress(lib, "GetNameInfoW");
    FARPROC fai = gni ? GetProcAddress(lib, "FreeAddrInfoW") : nullptr;
    // All three must come from the same library; a partial set falls through to the emulation.
    if (gni != nullptr && fai != nullptr) {
      getaddrinfo = reinterpret_cast<TGetAddrInfoWProc>(gai);
      getnameinfo = reinterpret_cast<TGetNameInfoWProc>(gni);
      freeaddrinfo = reinterpret_cast<TFreeAddrInfoWProc>(fai);
      InetPtonW = GetProcAddress(lib, "InetPtonW");
      InetNtopW = GetProcAddress(lib, "InetNtopW");
      GetAddrInfoExW = GetProcAddress(lib, "GetAddrInfoExW");
      SetAddrInfoExW = GetProcAddress(lib, "SetAddrInfoExW");
      FreeAddrInfoExW = GetProcAddress(lib, "FreeAddrInfoExW");
      // Optional: if this library is missing, the peer-security pointers stay null and the main
      // functions still work.
      if (gFwpuclnt.load() == nullptr) gFwpuclnt.store(LoadLibrary(u"Fwpuclnt.dll"));
      if (HMODULE f = gFwpuclnt.load()) {
        WSASetSocketPeerTargetName = GetProcAddress(f, "WSASetSocketPeerTargetName");
        WSADeleteSocketPeerTargetName = GetProcAddress(f, "WSADeleteSocketPeerTargetName");
        WSAImpersonateSocketPeer = GetProcAddress(f, "WSAImpersonateSocketPeer");
        WSAQuerySocketSecurity = GetProcAddress(f, "WSAQuerySocketSecurity");
        WSARevertImpersonation = GetProcAddress(f, "WSARevertImpersonation");
      }
      gEmulating = false;
      return;
    }
  }
  // Has to precede the assignments below, because it sets every pointer to null. It also drops a
  // Wship6.dll that proved incomplete.
  ReleaseHelpers();
  getaddrinfo = &IdEmulatedGetAddrInfo;
  getnameinfo = &IdEmulatedGetNameInfo;
  freeaddrinfo = &IdEmulatedFreeAddrInfo;
  gEmulating = true;
}

// Leaves the socket library loaded, so classic calls keep working until UninitializeWinSock.
void CloseLibrary() { ReleaseHelpers(); }

bool UsingAddrInfoEmulation() { return gEmulating; }

}  // namespace vlk
