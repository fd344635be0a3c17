/*
 * Implements the socket stack and its socket lists on top of Winsock. The first stack constructed
 * loads the libraries that later calls depend on. Addresses travel as text: FillSockAddr turns
 * them into host structures and ReadSockAddr turns them back, so connecting, accepting and
 * datagram calls share one conversion and one refusal of unknown IP versions. Some calls hand back
 * the bare Winsock result, while others pass it through CheckForSocketError. Socket lists guard
 * their descriptor set with a lock but wait on copies of it, and name and adapter queries reduce
 * host structures to strings.
 */
#include "stack/IdStackWindows.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "global/IdResourceStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/winsock/IpHlpApi.h"
#include "stack/IdIDN.h"
#include "stack/IdIPAddress.h"
#include "stack/IdWinsock2.h"
#include "stack/IdWship6.h"

namespace vlk {

TIdServeFile ServeFileHook;

std::unique_ptr<TIdStack> CreateStackWindows() { return std::make_unique<TIdStackWindows>(); }
std::unique_ptr<TIdSocketList> CreateSocketListWindows() { return std::make_unique<TIdSocketListWindows>(); }

namespace {

// Set once the libraries are loaded; they stay loaded to process end.
bool gStartedOnce = false;
// Stays null when the library cannot be loaded; AdapterFunction then settles on the replacement
// functions instead of failing.
std::atomic<HMODULE> gIPHlpApi{nullptr};

// Adapter-information functions, looked up in "iphlpapi.dll" on first use;
// a missing one is replaced by a function that answers "not supported".
uint32_t VLK_WINAPI NoGetAdaptersAddresses(uint32_t, uint32_t, void*, IP_ADAPTER_ADDRESSES*, uint32_t*) {
  return ERROR_NOT_SUPPORTED;
}
// Fails for every length, so a caller testing for ERROR_SUCCESS never takes the all-ones mask as a
// real one. Lengths up to 32 answer "not supported", 33 and above "invalid parameter".
uint32_t VLK_WINAPI NoConvertLengthToIpv4Mask(uint32_t MaskLength, uint32_t* Mask) {
  if (Mask != nullptr) *Mask = 0xFFFFFFFFu;
  return MaskLength <= 32 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
}
uint32_t VLK_WINAPI NoGetAdaptersInfo(void*, uint32_t*) { return ERROR_NOT_SUPPORTED; }

// Returns the cached pointer if the slot is filled, otherwise looks the name up once and caches
// the outcome, replacement included. A replacement cached before the library is loaded would
// therefore stay for the life of the process, so StartLibraries has to run first. Two threads may
// both do the first lookup; they store the same pointer, and the atomic slot keeps each read
// whole.
template <typename Proc>
Proc AdapterFunction(std::atomic<Proc>& slot, const char* name, Proc replacement) {
  Proc p = slot.load();
  if (p != nullptr) return p;
  FARPROC found = nullptr;
  if (HMODULE h = gIPHlpApi.load()) found = GetProcAddress(h, name);
  // The slot never receives null, because null is what marks a lookup as still to be done.
  p = found ? reinterpret_cast<Proc>(found) : replacement;
  slot.store(p);
  return p;
}
std::atomic<TGetAdaptersAddressesProc> gGetAdaptersAddresses{nullptr};
std::atomic<TConvertLengthToIpv4MaskProc> gConvertLengthToIpv4Mask{nullptr};
std::atomic<TGetAdaptersInfoProc> gGetAdaptersInfo{nullptr};

// Runs under the constructor's one-time flag. An exception from one of the first three steps
// leaves the flag unset, so the next stack constructed runs the whole sequence again. A failed
// load of the adapter library raises nothing here, as only the address listing needs it.
void StartLibraries() {
  InitializeWinSock();
  InitLibrary();
  InitIDNLibrary();
  if (gIPHlpApi.load() == nullptr) gIPHlpApi.store(LoadLibrary(u"iphlpapi.dll"));
}

// Frees an address-information list in every case.
struct AddrInfoHolder {
  ADDRINFOW* list = nullptr;
  // Runs on every way out of the owning scope, including the exceptions raised while a resolver
  // result is being examined. The null test covers a lookup that failed before it produced a list.
  ~AddrInfoHolder() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

}  // namespace

// Maps a resolver result to the socket error that RaiseSocketError is given. A value outside the
// table passes through unchanged, so a result that already is a socket error code keeps its
// meaning.
int32_t AddrInfoErrorToSocketError(int32_t AValue) {
  switch (AValue) {
    case 1:
      return 0;
    case 2:
      return WSATRY_AGAIN;
    case 3:
      return WSAEINVAL;
    case 4:
      return WSANO_RECOVERY;
    case 5:
      return WSAEAFNOSUPPORT;
    case 6:
      return WSA_NOT_ENOUGH_MEMORY;
    case 7:
      return WSANO_DATA;
    case 8:
      return WSAHOST_NOT_FOUND;
    case 9:
      return WSATYPE_NOT_FOUND;
    case 10:
      return WSAESOCKTNOSUPPORT;
    case 11:
      // The real cause lies in the thread's last error, so nothing that could overwrite it may run
      // between the failed resolver call and this one.
      RaiseLastOSError(static_cast<int>(GetLastError()));
    default:
      return AValue;
  }
}

// ---------------------------------------------------------------- socket list

TIdStackSocketHandle TIdSocketListWindows::GetItem(int32_t AIndex) {
  TLockGuard g(FLock);
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(FFDSet.fd_count)) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  return FFDSet.fd_array[AIndex];
}

// Does not look for duplicates: a handle added twice takes two of the WS_FD_SETSIZE slots, is
// counted twice, and needs two calls of Remove to disappear. A full set throws and stays as it
// was.
void TIdSocketListWindows::Add(TIdStackSocketHandle AHandle) {
  TLockGuard g(FLock);
  if (FFDSet.fd_count >= WS_FD_SETSIZE) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  FFDSet.fd_array[FFDSet.fd_count++] = AHandle;
}

// The copy has its own set and lock, so later changes to either list do not show in the other.
// CopySet holds this list's lock only while the set is read.
std::unique_ptr<TIdSocketList> TIdSocketListWindows::Clone() {
  auto c = std::make_unique<TIdSocketListWindows>();
  c->SetSet(CopySet());
  return c;
}

int32_t TIdSocketListWindows::Count() {
  TLockGuard g(FLock);
  return static_cast<int32_t>(FFDSet.fd_count);
}

// Removes the first match only and does nothing if the handle is absent.
void TIdSocketListWindows::Remove(TIdStackSocketHandle AHandle) {
  TLockGuard g(FLock);
  for (uint32_t i = 0; i < FFDSet.fd_count; ++i)
    if (FFDSet.fd_array[i] == AHandle) {
      // The last entry fills the gap, so no shifting is needed but the order is not kept: removing
      // 10 from 10, 20, 30 leaves 30, 20. A loop that removes by index must look at the same index
      // again.
      FFDSet.fd_array[i] = FFDSet.fd_array[FFDSet.fd_count - 1];
      FFDSet.fd_array[FFDSet.fd_count - 1] = 0;
      --FFDSet.fd_count;
      return;
    }
}

void TIdSocketListWindows::Clear() {
  TLockGuard g(FLock);
  // Only the count is reset. Old handles remain in the array, but every reader here stops at
  // fd_count.
  FFDSet.fd_count = 0;
}

bool TIdSocketListWindows::ContainsSocket(TIdStackSocketHandle AHandle) {
  TLockGuard g(FLock);
  for (uint32_t i = 0; i < FFDSet.fd_count; ++i)
    if (FFDSet.fd_array[i] == AHandle) return true;
  return false;
}

// Gives the waiting methods a snapshot to work on. select overwrites the sets it is given and may
// block for a long time, so it must neither run on FFDSet itself nor run with the lock held.
TFDSet TIdSocketListWindows::CopySet() {
  TLockGuard g(FLock);
  return FFDSet;
}

void TIdSocketListWindows::SetSet(const TFDSet& ASet) {
  TLockGuard g(FLock);
  FFDSet = ASet;
}

// Waits on up to three sets, any of which may be null, and cuts each down to the sockets that are
// ready. Returns true if at least one is ready and false on timeout; an error goes to
// CheckForSocketError of GlobalStack, which therefore has to exist before any list is waited on.
bool TIdSocketListWindows::SelectOnSets(TFDSet* AReadSet, TFDSet* AWriteSet, TFDSet* AExceptSet, int32_t ATimeout) {
  TIMEVAL tv;
  // A null time pointer makes select wait without limit, so it is left null for IdTimeoutInfinite
  // alone.
  const TIMEVAL* ptv = nullptr;
  if (ATimeout != IdTimeoutInfinite) {
    // Every other negative value, IdTimeoutDefault included, becomes 0 and so polls without
    // waiting. The owner's default has to be put in place before this call.
    const int32_t t = ATimeout < 0 ? 0 : ATimeout;
    tv.tv_sec = t / 1000;
    // The remainder in milliseconds is scaled to microseconds: 2500 gives 2 seconds and 500000
    // microseconds.
    tv.tv_usec = (t % 1000) * 1000;
    ptv = &tv;
  }
  const int32_t r = select(0, AReadSet, AWriteSet, AExceptSet, ptv);
  return GlobalStack->CheckForSocketError(r) > 0;
}

// Tells only whether some socket is readable. The reduced set is a local copy, so the list keeps
// all its members.
bool TIdSocketListWindows::SelectRead(int32_t ATimeout) {
  TFDSet set = CopySet();
  return SelectOnSets(&set, nullptr, nullptr, ATimeout);
}

// Delivers the readable sockets in VSocketList and leaves this list unchanged. On a timeout
// VSocketList is not touched, so it may still be null or hold an earlier result; callers must look
// at the return value first.
bool TIdSocketListWindows::SelectReadList(std::unique_ptr<TIdSocketList>& VSocketList, int32_t ATimeout) {
  TFDSet set = CopySet();
  const bool any = SelectOnSets(&set, nullptr, nullptr, ATimeout);
  if (any) {
    if (!VSocketList) VSocketList = CreateSocketList();
    // The lock spans Clear and all the Add calls, so that another thread using the list does not
    // meet it half filled. The scope exit releases it even if one of them throws.
    VSocketList->Lock();
    const auto unlock = ScopeExit([&] { VSocketList->Unlock(); });
    VSocketList->Clear();
    for (uint32_t i = 0; i < set.fd_count; ++i) VSocketList->Add(set.fd_array[i]);
  }
  return any;
}

// Waits on all three lists at once and then replaces each given list by its ready sockets. Callers
// who need the full lists again must keep a Clone, because a timeout leaves them empty.
bool TIdSocketListWindows::DoSelect(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                                    int32_t ATimeout) {
  auto asWindows = [](TIdSocketList* l) { return l ? As<TIdSocketListWindows>(l) : nullptr; };
  TIdSocketListWindows* lists[3] = {asWindows(AReadList), asWindows(AWriteList), asWindows(AExceptList)};
  TFDSet sets[3];
  TFDSet* ptrs[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i)
    if (lists[i] != nullptr) {
      sets[i] = lists[i]->CopySet();
      ptrs[i] = &sets[i];
    }
  const bool any = SelectOnSets(ptrs[0], ptrs[1], ptrs[2], ATimeout);
  // Reached only when the wait did not throw, so a failed select leaves the lists as they were.
  // Changes another thread made to a list during the wait are overwritten here.
  for (int i = 0; i < 3; ++i)
    if (lists[i] != nullptr) lists[i]->SetSet(sets[i]);
  return any;
}

// ---------------------------------------------------------------- the stack

TIdStackWindows::TIdStackWindows() {
  // Construction is serialised by the stack lock; the flag keeps the
  // libraries from being loaded twice.
  if (!gStartedOnce) {
    try {
      StartLibraries();
    } catch (const Exception& e) {
      throw EIdStackInitializationFailed(e.Message());
    }
    // Set only after everything has loaded, so a failed start can be tried again by constructing
    // another stack.
    gStartedOnce = true;
  }
}

TIdStackWindows::~TIdStackWindows() = default;

// Builds the host address for a text IP and port and returns the length of the structure used,
// which differs between the two versions and must be passed on to the socket call. An empty AIP
// leaves the address at zero, the wildcard that lets the host choose.
int32_t TIdStackWindows::FillSockAddr(SOCKADDR_STORAGE& VAddr, const String& AIP, uint16_t APort,
                                      TIdIPVersion AIPVersion) {
  // Clears the bytes beyond the shorter address structure as well, since callers pass in
  // uninitialised storage.
  std::memset(&VAddr, 0, sizeof VAddr);
  switch (AIPVersion) {
    case Id_IPv4: {
      SOCKADDR_IN a{};
      a.sin_family = WS_AF_INET;
      a.sin_port = htons(APort);
      if (!AIP.empty()) TranslateStringToTInAddr(AIP, a.sin_addr.s_b, Id_IPv4);
      std::memcpy(&VAddr, &a, sizeof a);
      return sizeof a;
    }
    case Id_IPv6: {
      SOCKADDR_IN6 a{};
      a.sin6_family = WS_AF_INET6;
      a.sin6_port = htons(APort);
      if (!AIP.empty()) TranslateStringToTInAddr(AIP, a.sin6_addr.s6_bytes, Id_IPv6);
      std::memcpy(&VAddr, &a, sizeof a);
      return sizeof a;
    }
  }
  // Reached for a version value outside the two enumerators, which the type allows.
  IPVersionUnsupported();
}

// The inverse of FillSockAddr: the family stored in the address selects the version, and the port
// returns to host order. A family other than the two known ones, such as the 0 of storage that was
// never filled, is refused without changing the outputs.
void TIdStackWindows::ReadSockAddr(const SOCKADDR_STORAGE& AAddr, String& VIP, uint16_t& VPort,
                                   TIdIPVersion& VIPVersion) {
  if (AAddr.ss_family == WS_AF_INET) {
    SOCKADDR_IN a;
    // The bytes are copied into a structure of the right type rather than read through a cast
    // pointer, which would break the aliasing rules.
    std::memcpy(&a, &AAddr, sizeof a);
    VIP = TranslateTInAddrToString(a.sin_addr.s_b, Id_IPv4);
    VPort = ntohs(a.sin_port);
    VIPVersion = Id_IPv4;
  } else if (AAddr.ss_family == WS_AF_INET6) {
    SOCKADDR_IN6 a;
    std::memcpy(&a, &AAddr, sizeof a);
    VIP = TranslateTInAddrToString(a.sin6_addr.s6_bytes, Id_IPv6);
    VPort = ntohs(a.sin6_port);
    VIPVersion = Id_IPv6;
  } else {
    IPVersionUnsupported();
  }
}

// Returns Id_INVALID_SOCKET without raising and without touching the outputs when accept fails, so
// the caller must test the handle before using the peer address.
TIdStackSocketHandle TIdStackWindows::Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                             TIdIPVersion& VIPVersion) {
  SOCKADDR_STORAGE addr{};
  int32_t len = sizeof addr;
  const TIdStackSocketHandle s = accept(ASocket, reinterpret_cast<SOCKADDR*>(&addr), &len);
  if (s == Id_INVALID_SOCKET) return s;
  // Tested before ReadSockAddr would refuse the family, because the caller never receives the
  // handle once an exception is thrown; without the close here the accepted socket would leak.
  if (addr.ss_family != WS_AF_INET && addr.ss_family != WS_AF_INET6) {
    closesocket(s);
    IPVersionUnsupported();
  }
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
  return s;
}

void TIdStackWindows::Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  SOCKADDR_STORAGE addr;
  const int32_t len = FillSockAddr(addr, AIP, APort, AIPVersion);
  CheckForSocketError(bind(ASocket, reinterpret_cast<SOCKADDR*>(&addr), len));
}

void TIdStackWindows::Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                              TIdIPVersion AIPVersion) {
  SOCKADDR_STORAGE addr;
  const int32_t len = FillSockAddr(addr, AIP, APort, AIPVersion);
  CheckForSocketError(connect(ASocket, reinterpret_cast<SOCKADDR*>(&addr), len));
}

void TIdStackWindows::Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) {
  CheckForSocketError(listen(ASocket, ABackLog));
}

// Ends the sending side first so that the peer sees an orderly end of data, then frees the handle.
// Both results are dropped, so a connection that is already gone does not raise.
void TIdStackWindows::Disconnect(TIdStackSocketHandle ASocket) {
  shutdown(ASocket, Id_SD_Send);
  closesocket(ASocket);
}

int32_t TIdStackWindows::WSClose(TIdStackSocketHandle ASocket) { return closesocket(ASocket); }

int32_t TIdStackWindows::WSShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) {
  return shutdown(ASocket, AHow);
}

// Hands back recv's own result: a byte count, 0 when the peer has closed the stream, or
// Id_SOCKET_ERROR. The caller does the checking.
int32_t TIdStackWindows::WSRead(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags) {
  return recv(ASocket, static_cast<char*>(ABuffer), ABufferLength, AFlags);
}

int32_t TIdStackWindows::WSWrite(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                                 int32_t AFlags) {
  return CheckForSocketError(WSWriteRaw(ASocket, ABuffer, ABufferLength, AFlags));
}

// The unchecked form of WSWrite, for callers that need to see Id_SOCKET_ERROR themselves. Either
// form may report fewer bytes than asked for, so the caller has to send the rest.
int32_t TIdStackWindows::WSWriteRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                                    int32_t AFlags) {
  return send(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags);
}

// Moves the bytes through a socket extension if one is found for this socket. IdFileMoveNotOffered
// is distinct from a socket error and from IdFileMoveFileFailed, so a caller can tell that nothing
// was attempted and copy through a buffer instead.
int32_t TIdStackWindows::WSReceiveToFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength,
                                         int32_t& VFileError) {
  const TReceiveToFileProc p = ReceiveToFile.Find(ASocket);
  return p != nullptr ? p(ASocket, AFile, ALength, &VFileError) : IdFileMoveNotOffered;
}

int32_t TIdStackWindows::WSSendFromFile(TIdStackSocketHandle ASocket, intptr_t AFile, int32_t ALength,
                                        int32_t& VFileError) {
  const TSendFromFileProc p = SendFromFile.Find(ASocket);
  return p != nullptr ? p(ASocket, AFile, ALength, &VFileError) : IdFileMoveNotOffered;
}

int32_t TIdStackWindows::IOControl(TIdStackSocketHandle s, int32_t cmd, uint32_t& arg) {
  // ioctlsocket takes a u_long, a different type from uint32_t, so the value goes through a local
  // and is copied back whether or not the call succeeds.
  u_long v = arg;
  const int32_t r = ioctlsocket(s, cmd, &v);
  arg = v;
  return r;
}

void TIdStackWindows::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                  TIdIPVersion& VIPVersion) {
  SOCKADDR_STORAGE addr{};
  int32_t len = sizeof addr;
  CheckForSocketError(getpeername(ASocket, reinterpret_cast<SOCKADDR*>(&addr), &len));
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

void TIdStackWindows::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                    TIdIPVersion& VIPVersion) {
  SOCKADDR_STORAGE addr{};
  int32_t len = sizeof addr;
  CheckForSocketError(getsockname(ASocket, reinterpret_cast<SOCKADDR*>(&addr), &len));
  ReadSockAddr(addr, VIP, VPort, VIPVersion);
}

// Resolves a name to the text of the first address the resolver lists for the requested version;
// further addresses are ignored. A name with no usable entry raises WSAHOST_NOT_FOUND.
String TIdStackWindows::LookupHostByName(const String& AHostName, TIdIPVersion AIPVersion) {
  // Must come before IdIPFamily, which maps every value other than Id_IPv4 to the IPv6 family and
  // would let an unknown version through.
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) IPVersionUnsupported();
  // Names are converted to their ASCII form only when the IDN functions are in use; otherwise the
  // resolver receives the name as typed.
  const String name = UseIDNAPI() ? IDNToPunnyCode(AHostName) : AHostName;
  ADDRINFOW hints{};
  hints.ai_family = IdIPFamily(AIPVersion);
  hints.ai_socktype = Id_SOCK_STREAM;
  AddrInfoHolder res;
  const int32_t r = getaddrinfo(name.c_str(), nullptr, &hints, &res.list);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  if (res.list == nullptr || res.list->ai_addr == nullptr) RaiseSocketError(WSAHOST_NOT_FOUND);
  SOCKADDR_STORAGE addr{};
  // Bounded by both lengths, so neither the resolver's entry is read past its end nor the local
  // storage overrun.
  std::memcpy(&addr, res.list->ai_addr, res.list->ai_addrlen < sizeof addr ? res.list->ai_addrlen : sizeof addr);
  String ip;
  uint16_t port;
  TIdIPVersion v;
  ReadSockAddr(addr, ip, port, v);
  return ip;
}

// Works in two steps: the text is parsed into a host address, then that address is looked up in
// reverse.
String TIdStackWindows::HostByAddress(const String& AAddress, TIdIPVersion AIPVersion) {
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) IPVersionUnsupported();
  ADDRINFOW hints{};
  // Limits the first step to parsing a numeric address, so a host name passed by mistake fails
  // instead of being resolved.
  hints.ai_flags = WS_AI_NUMERICHOST;
  hints.ai_family = IdIPFamily(AIPVersion);
  hints.ai_socktype = Id_SOCK_STREAM;
  AddrInfoHolder res;
  int32_t r = getaddrinfo(AAddress.c_str(), nullptr, &hints, &res.list);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  std::vector<char16_t> host(WS_NI_MAXHOST, 0);
  r = getnameinfo(res.list->ai_addr, static_cast<int32_t>(res.list->ai_addrlen), host.data(), WS_NI_MAXHOST, nullptr, 0,
                  WS_NI_NAMEREQD);
  if (r != 0) RaiseSocketError(AddrInfoErrorToSocketError(r));
  return String(host.data());
}

String TIdStackWindows::ReadLocalHostName() {
  char buf[250] = {};
  CheckForSocketError(gethostname(buf, sizeof buf));
  // A host name that fills the buffer may arrive without its terminator, which the conversion
  // below needs.
  buf[sizeof buf - 1] = 0;
  return Utf8ToString(buf);
}

uint16_t TIdStackWindows::HostToNetwork(uint16_t AValue) { return htons(AValue); }
uint32_t TIdStackWindows::HostToNetwork(uint32_t AValue) { return htonl(AValue); }
// Swaps each half with htonl and then exchanges the halves. On a little-endian host
// 0x0102030405060708 has halves that become 0x04030201 and 0x08070605, joined as
// 0x0807060504030201, which lies in memory as 01 02 up to 08.
uint64_t TIdStackWindows::HostToNetwork(uint64_t AValue) {
  const uint32_t lo = htonl(static_cast<uint32_t>(AValue));
  const uint32_t hi = htonl(static_cast<uint32_t>(AValue >> 32));
  return (static_cast<uint64_t>(lo) << 32) | hi;
}
uint16_t TIdStackWindows::NetworkToHost(uint16_t AValue) { return ntohs(AValue); }
uint32_t TIdStackWindows::NetworkToHost(uint32_t AValue) { return ntohl(AValue); }
// The same steps as HostToNetwork, since reversing the bytes twice restores the value.
uint64_t TIdStackWindows::NetworkToHost(uint64_t AValue) {
  const uint32_t lo = ntohl(static_cast<uint32_t>(AValue));
  const uint32_t hi = ntohl(static_cast<uint32_t>(AValue >> 32));
  return (static_cast<uint64_t>(lo) << 32) | hi;
}

int32_t TIdStackWindows::WSGetLastError() {
  const int32_t e = WSAGetLastError();
  // This one status value is reported as WSAEHOSTUNREACH so that callers can compare against
  // ordinary socket codes. The comparison is unsigned because the value does not fit a positive
  // int32_t.
  return static_cast<uint32_t>(e) == 0xC000023Du ? WSAEHOSTUNREACH : e;
}

void TIdStackWindows::WSSetLastError(int32_t AErr) { WSASetLastError(AErr); }

String TIdStackWindows::WSTranslateSocketErrorMsg(int32_t AErr) {
  if (AErr == WSAHOST_NOT_FOUND) return FormatInvariant(RSStackError, {AErr, String(RSStackHOST_NOT_FOUND)});
  return TIdStackBSDBase::WSTranslateSocketErrorMsg(AErr);
}

// Returns the bare recvfrom result. The sender is read only on success, and 0 counts as success
// because an empty datagram still has a sender; on an error the outputs keep their old values.
int32_t TIdStackWindows::RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags,
                                  String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
  SOCKADDR_STORAGE addr{};
  int32_t len = sizeof addr;
  const int32_t r =
      recvfrom(ASocket, static_cast<char*>(ABuffer), ALength, AFlags, reinterpret_cast<SOCKADDR*>(&addr), &len);
  if (r >= 0) ReadSockAddr(addr, VIP, VPort, VIPVersion);
  return r;
}

// Sends one datagram or throws, so a normal return means that all ABufferLength bytes were taken.
// A message too large for the transport gets its own exception type, letting callers tell it from
// other socket errors.
int32_t TIdStackWindows::WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                                  int32_t AFlags, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  SOCKADDR_STORAGE addr;
  const int32_t len = FillSockAddr(addr, AIP, APort, AIPVersion);
  const int32_t r = sendto(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags,
                           reinterpret_cast<SOCKADDR*>(&addr), len);
  if (r == Id_SOCKET_ERROR) {
    const int32_t err = WSGetLastError();
    if (err == Id_WSAEMSGSIZE) throw EIdPackageSizeTooBig(RSPackageSizeTooBig);
    RaiseSocketError(err);
  }
  if (r < ABufferLength) throw EIdNotAllBytesSent(RSNotAllBytesSent);
  return r;
}

// Receives one datagram and records in APkt where it came from and, if the host supplies it, the
// address and interface it arrived on and its TTL. VBuffer must already have its full size: it is
// not resized, and the return value says how many bytes are valid.
uint32_t TIdStackWindows::ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) {
  APkt.Reset();
  // Before Windows 5.1 the plain receive is used, which knows only the sender. The destination
  // version is taken from the source, and the destination address, interface and TTL stay as Reset
  // left them.
  if (!WindowsVersionAtLeast(5, 1)) {
    String ip;
    uint16_t port = 0;
    TIdIPVersion v = Id_IPv4;
    const int32_t r = ReceiveFrom(ASocket, VBuffer, ip, port, v);
    APkt.SetSourceIP(ip);
    APkt.SetSourcePort(port);
    APkt.SetSourceIPVersion(v);
    APkt.SetDestIPVersion(v);
    return static_cast<uint32_t>(r);
  }
  SOCKADDR_STORAGE from{};
  // Holds the control records. They are walked in place through WSACMSGHDR pointers, hence the
  // alignment.
  alignas(WSACMSGHDR) char control[256];
  WSABUF data{static_cast<u_long>(VBuffer.size()), reinterpret_cast<char*>(VBuffer.data())};
  WSAMSG msg{};
  msg.name = reinterpret_cast<SOCKADDR*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  DWORD received = 0;
  CheckForSocketError(WSARecvMsg(ASocket, &msg, &received, nullptr, nullptr));
  String ip;
  uint16_t port = 0;
  TIdIPVersion v = Id_IPv4;
  ReadSockAddr(from, ip, port, v);
  APkt.SetSourceIP(ip);
  APkt.SetSourcePort(port);
  APkt.SetSourceIPVersion(v);
  // Records appear only for details that have been enabled on the socket, so the loop may run zero
  // times and leave the destination fields as Reset left them.
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
    // One type test serves both protocol levels. It relies on Id_IP_PKTINFO and Id_IPV6_PKTINFO
    // having the same number, and the level then decides which structure the payload holds.
    if (c->cmsg_type == Id_IP_PKTINFO) {
      if (c->cmsg_level == Id_IPPROTO_IP) {
        IN_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
        APkt.SetDestIP(TranslateTInAddrToString(pi.ipi_addr.s_b, Id_IPv4));
        APkt.SetDestIF(pi.ipi_ifindex);
        APkt.SetDestIPVersion(Id_IPv4);
      } else if (c->cmsg_level == Id_IPPROTO_IPv6) {
        IN6_PKTINFO pi;
        std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
        APkt.SetDestIP(TranslateTInAddrToString(pi.ipi6_addr.s6_bytes, Id_IPv6));
        APkt.SetDestIF(pi.ipi6_ifindex);
        APkt.SetDestIPVersion(Id_IPv6);
      }
    } else if (c->cmsg_type == Id_IP_HOPLIMIT) {
      int32_t ttl;
      // The payload is a full int although a hop count fits in 8 bits, so it is copied whole
      // before being narrowed.
      std::memcpy(&ttl, WSA_CMSG_DATA(c), sizeof ttl);
      APkt.SetTTL(static_cast<uint8_t>(ttl));
    }
  }
  return received;
}

// AOptLen goes in as the room available at AOptVal and comes back as the number of bytes written.
void TIdStackWindows::GetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel,
                                      TIdSocketOption AOptName, void* AOptVal, int32_t& AOptLen) {
  CheckForSocketError(getsockopt(ASocket, ALevel, AOptName, static_cast<char*>(AOptVal), &AOptLen));
}

void TIdStackWindows::SetSocketOption(TIdStackSocketHandle ASocket, TIdSocketOptionLevel ALevel,
                                      TIdSocketOption AOptName, const void* AOptVal, int32_t AOptLen) {
  CheckForSocketError(setsockopt(ASocket, ALevel, AOptName, static_cast<const char*>(AOptVal), AOptLen));
}

void TIdStackWindows::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
  // FIONBIO switches non-blocking mode on, so the flag is the reverse of ABlocking.
  u_long v = ABlocking ? 0 : 1;
  CheckForSocketError(ioctlsocket(ASocket, Id_FIONBIO, &v));
}

bool TIdStackWindows::WouldBlock(int32_t AResult) { return CheckForSocketError(AResult, {Id_WSAEWOULDBLOCK}) != 0; }

TIdStackSocketHandle TIdStackWindows::WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol, bool AOverlapped) {
  if (AOverlapped) return WSASocket(AFamily, AStruct, AProtocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  return socket(AFamily, AStruct, AProtocol);
}

// Probes by creating a stream socket of the family and closing it at once. Any failure to create
// one counts as no support, whatever its cause.
bool TIdStackWindows::CheckIPVersionSupport(TIdIPVersion AIPVersion) {
  const TIdStackSocketHandle s = WSSocket(IdIPFamily(AIPVersion), Id_SOCK_STREAM, 0, false);
  if (s == Id_INVALID_SOCKET) return false;
  WSClose(s);
  return true;
}

// Looks for an IPv6 entry in the host's protocol catalogue without opening a socket. If the second
// enumeration fails, its negative result skips the loop and the answer is false.
bool TIdStackWindows::SupportsIPv6() {
  DWORD size = 0;
  // Called without a buffer, this is expected to fail and only report the size needed.
  WSAEnumProtocols(nullptr, nullptr, &size);
  if (size == 0) return false;
  // Rounds up to whole entries, so a size one byte more than two entries allocates three and the
  // buffer is never smaller than the size passed along.
  std::vector<WSAPROTOCOL_INFOW> list((size + sizeof(WSAPROTOCOL_INFOW) - 1) / sizeof(WSAPROTOCOL_INFOW));
  const int32_t n = WSAEnumProtocols(nullptr, list.data(), &size);
  for (int32_t i = 0; i < n; ++i)
    if (list[static_cast<size_t>(i)].iAddressFamily == Id_PF_INET6) return true;
  return false;
}

// Tries the services database first and falls back to reading the text as a number, so both "http"
// and "8080" are accepted. Text that is neither raises EIdInvalidServiceName.
uint16_t TIdStackWindows::WSGetServByName(const String& AServiceName) {
  std::string name;
  // The database call takes narrow characters. Those from 0x100 up become '?', while the number
  // fallback and the error text use the original string.
  for (Char c : AServiceName) name.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  if (SERVENT* s = getservbyname(name.c_str(), nullptr)) return ntohs(static_cast<uint16_t>(s->s_port));
  try {
    return static_cast<uint16_t>(TrimmedStrToInt(AServiceName));
  } catch (const EConvertError&) {
    throw EIdInvalidServiceName(FormatInvariant(RSInvalidServiceName, {AServiceName}));
  }
}

// Adds the official service name first and then its aliases. A port without an entry raises before
// the list is changed.
void TIdStackWindows::AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) {
  SERVENT* s = getservbyport(htons(APortNumber), nullptr);
  if (s == nullptr) RaiseLastSocketError();
  AAddresses.Add(Utf8ToString(s->s_name ? s->s_name : ""));
  for (char** a = s->s_aliases; a != nullptr && *a != nullptr; ++a) AAddresses.Add(Utf8ToString(*a));
}

void TIdStackWindows::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS,
                                         int32_t AInterval) {
  // A single control call switches keep-alive on and sets the idle time and probe interval, both
  // in milliseconds, for this socket. Switching off needs no times and goes to the base class, as
  // do older systems.
  if (AEnabled && WindowsVersionAtLeast(5, 0)) {
    tcp_keepalive ka{1, static_cast<uint32_t>(ATimeMS), static_cast<uint32_t>(AInterval)};
    DWORD returned = 0;
    WSAIoctl(ASocket, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
    return;
  }
  TIdStackBSDBase::SetKeepAliveValues(ASocket, AEnabled, ATimeMS, AInterval);
}

// The one-byte value is widened to an int32_t before it is set, and both the level and the option
// number change with the IP version; mixing the two pairs would address a different option.
void TIdStackWindows::SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) {
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) IPVersionUnsupported();
  SetSocketOption(AHandle, AIPVersion == Id_IPv4 ? Id_IPPROTO_IP : Id_IPPROTO_IPv6,
                  AIPVersion == Id_IPv4 ? Id_IP_MULTICAST_TTL : Id_IPV6_MULTICAST_HOPS, static_cast<int32_t>(AValue));
}

void TIdStackWindows::SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) {
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) IPVersionUnsupported();
  SetSocketOption(AHandle, AIPVersion == Id_IPv4 ? Id_IPPROTO_IP : Id_IPPROTO_IPv6,
                  AIPVersion == Id_IPv4 ? Id_IP_MULTICAST_LOOP : Id_IPV6_MULTICAST_LOOP, AValue ? 1 : 0);
}

// Does the work of joining and leaving, which differ only in the option number. Text that is not a
// multicast group of the given version is ignored without an error, so a normal return does not
// prove that the membership changed.
void TIdStackWindows::MembershipRequest(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                        TIdIPVersion AIPVersion, bool AAdd) {
  if (AIPVersion == Id_IPv4) {
    if (!IsValidIPv4MulticastGroup(AGroupIP)) return;
    IP_MREQ req{};
    TranslateStringToTInAddr(AGroupIP, req.imr_multiaddr.s_b, Id_IPv4);
    // With no local address the interface stays zero, which leaves the choice of interface to the
    // host.
    if (!ALocalIP.empty()) TranslateStringToTInAddr(ALocalIP, req.imr_interface.s_b, Id_IPv4);
    SetSocketOption(AHandle, Id_IPPROTO_IP, AAdd ? Id_IP_ADD_MEMBERSHIP : Id_IP_DROP_MEMBERSHIP, &req,
                    static_cast<int32_t>(sizeof req));
  } else if (AIPVersion == Id_IPv6) {
    if (!IsValidIPv6MulticastGroup(AGroupIP)) return;
    IPV6_MREQ req{};
    TranslateStringToTInAddr(AGroupIP, req.ipv6mr_multiaddr.s6_bytes, Id_IPv6);
    // Zero selects the default interface; ALocalIP has no effect for IPv6.
    req.ipv6mr_interface = 0;
    SetSocketOption(AHandle, Id_IPPROTO_IPv6, AAdd ? Id_IPV6_ADD_MEMBERSHIP : Id_IPV6_DROP_MEMBERSHIP, &req,
                    static_cast<int32_t>(sizeof req));
  } else {
    IPVersionUnsupported();
  }
}

void TIdStackWindows::AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                             const String& ALocalIP, TIdIPVersion AIPVersion) {
  MembershipRequest(AHandle, AGroupIP, ALocalIP, AIPVersion, true);
}

void TIdStackWindows::DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                              const String& ALocalIP, TIdIPVersion AIPVersion) {
  MembershipRequest(AHandle, AGroupIP, ALocalIP, AIPVersion, false);
}

// Computes the checksum of a message and stores it in the two bytes at AOffset. For IPv6 the sum
// must also cover a pseudo-header with both addresses, so the sum is taken over a temporary copy
// with that header in front, and VBuffer changes only in the final step.
void TIdStackWindows::WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP,
                                    uint16_t APort, TIdIPVersion AIPVersion) {
  // Both bytes must lie inside the buffer: with 8 bytes the largest valid offset is 6.
  if (AOffset < 0 || static_cast<size_t>(AOffset) + 2 > VBuffer.size())
    throw EIdException(FormatInvariant(RSByteRangeOutOfBounds, {AOffset, 2, static_cast<int64_t>(VBuffer.size())}));
  if (AIPVersion == Id_IPv4) {
    const uint16_t sum = CalcCheckSum(VBuffer);
    std::memcpy(VBuffer.data() + AOffset, &sum, 2);
    return;
  }
  if (AIPVersion != Id_IPv6) IPVersionUnsupported();
  // The source address is the one the host would route from to the destination.
  SOCKADDR_STORAGE dest;
  const int32_t destLen = FillSockAddr(dest, AIP, APort, Id_IPv6);
  SOCKADDR_STORAGE source{};
  DWORD returned = 0;
  CheckForSocketError(WSAIoctl(s, SIO_ROUTING_INTERFACE_QUERY, &dest, static_cast<DWORD>(destLen), &source,
                               sizeof source, &returned, nullptr, nullptr));
  SOCKADDR_IN6 src, dst;
  std::memcpy(&src, &source, sizeof src);
  std::memcpy(&dst, &dest, sizeof dst);
  // The pseudo-header takes 40 bytes: source at 0, destination at 16, message length at 32, three
  // zero bytes at 36 and the protocol number at 39. An 8-byte message gives 48 bytes in all.
  TIdBytes data(40 + VBuffer.size(), 0);
  std::memcpy(data.data(), src.sin6_addr.s6_bytes, 16);
  std::memcpy(data.data() + 16, dst.sin6_addr.s6_bytes, 16);
  const uint32_t len = static_cast<uint32_t>(VBuffer.size());
  // The length is written most significant byte first whatever the host order: 300 is stored as 0,
  // 0, 1, 44.
  data[32] = static_cast<uint8_t>(len >> 24);
  data[33] = static_cast<uint8_t>(len >> 16);
  data[34] = static_cast<uint8_t>(len >> 8);
  data[35] = static_cast<uint8_t>(len);
  data[39] = static_cast<uint8_t>(Id_IPPROTO_ICMPv6);
  std::memcpy(data.data() + 40, VBuffer.data(), VBuffer.size());
  // The checksum field has to count as zero in its own sum. It is cleared in the copy, 40 bytes
  // further on than in VBuffer, so an offset of 2 clears bytes 42 and 43.
  data[40 + static_cast<size_t>(AOffset)] = 0;
  data[41 + static_cast<size_t>(AOffset)] = 0;
  const uint16_t sum = CalcCheckSum(data);
  std::memcpy(VBuffer.data() + AOffset, &sum, 2);
}

// Adds the host's usable unicast addresses to AAddresses without clearing what is already there.
// Hosts that report no addresses, or lack the adapter functions, add nothing and raise no error.
void TIdStackWindows::GetLocalAddressList(TIdStackLocalAddressList& AAddresses) {
  auto getAdapters = AdapterFunction(gGetAdaptersAddresses, "GetAdaptersAddresses", &NoGetAdaptersAddresses);
  auto lengthToMask = AdapterFunction(gConvertLengthToIpv4Mask, "ConvertLengthToIpv4Mask", &NoConvertLengthToIpv4Mask);
  constexpr uint32_t kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  uint32_t size = 15360;
  std::vector<uint64_t> buf;
  uint32_t r;
  for (int attempt = 0;; ++attempt) {
    // Elements of 64 bits give the alignment that the adapter structures need. The byte size is
    // rounded up, so 15360 bytes make 1920 elements. On overflow the call has put the required
    // size into size, which the next round allocates.
    buf.assign((size + 7) / 8, 0);
    r = getAdapters(0, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    // Addresses may appear between the two calls; a few rounds are enough.
    if (r != ERROR_BUFFER_OVERFLOW || attempt >= 8) break;
  }
  // These two results mean that there is nothing to list, not that the query failed.
  if (r == ERROR_NO_DATA || r == ERROR_ADDRESS_NOT_ASSOCIATED) return;
  if (r == ERROR_NOT_SUPPORTED) {
    // The older adapter service; this host offers none, so it answers
    // "not supported" and the list stays empty.
    auto getInfo = AdapterFunction(gGetAdaptersInfo, "GetAdaptersInfo", &NoGetAdaptersInfo);
    uint32_t infoSize = 0;
    const uint32_t ri = getInfo(nullptr, &infoSize);
    if (ri != ERROR_NOT_SUPPORTED && ri != ERROR_NO_DATA && ri != ERROR_BUFFER_OVERFLOW && ri != 0)
      RaiseLastOSError(static_cast<int>(ri));
    return;
  }
  // Also catches a buffer that was still too small after the ninth call.
  if (r != ERROR_SUCCESS) RaiseLastOSError(static_cast<int>(r));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // Loopback addresses cannot be reached from other hosts, and a receive-only adapter cannot
    // send, so neither is listed.
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || (a->Flags & IP_ADAPTER_RECEIVE_ONLY)) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Skips addresses that are still being checked for duplicates, have failed that check or are
      // deprecated.
      if (u->DadState != IpDadStatePreferred || u->Address.lpSockaddr == nullptr) continue;
      SOCKADDR_STORAGE addr{};
      std::memcpy(&addr, u->Address.lpSockaddr,
                  static_cast<size_t>(u->Address.iSockaddrLength) < sizeof addr
                      ? static_cast<size_t>(u->Address.iSockaddrLength)
                      : sizeof addr);
      if (addr.ss_family == WS_AF_INET) {
        SOCKADDR_IN in;
        std::memcpy(&in, &addr, sizeof in);
        String mask;
        uint32_t m = 0;
        // Turns a prefix length into a mask, 24 giving 255.255.255.0. If the conversion is
        // unavailable the mask stays empty and the address is still added.
        if (lengthToMask(u->OnLinkPrefixLength, &m) == ERROR_SUCCESS) mask = TranslateTInAddrToString(&m, Id_IPv4);
        AAddresses.AddIPv4(TranslateTInAddrToString(in.sin_addr.s_b, Id_IPv4), mask);
      } else if (addr.ss_family == WS_AF_INET6) {
        SOCKADDR_IN6 in6;
        std::memcpy(&in6, &addr, sizeof in6);
        AAddresses.AddIPv6(TranslateTInAddrToString(in6.sin6_addr.s6_bytes, Id_IPv6));
      }
    }
  }
}

}  // namespace vlk
