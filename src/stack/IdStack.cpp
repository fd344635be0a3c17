/*
 * Builds and frees the one shared stack by usage count, and supplies the parts of the stack that
 * need no direct host call. Two factory pointers choose the concrete classes, so the code here
 * works through virtual calls that a binding answers. A failed call flows from CheckForSocketError
 * through WSGetLastError to RaiseSocketError, which turns the code into text and an exception.
 * Address queries all start from GetLocalAddressList and keep the IPv4 entries. A usage must be
 * taken with IncUsage before GlobalStack is used, and given back with DecUsage.
 */
#include "stack/IdStack.h"

#include "global/IdResourceStrings.h"
#include "stack/IdIPAddress.h"

namespace vlk {

// The Windows binding's classes (IdStackWindows.cpp). Named here so the
// defaults below are set at load time without depending on initialisation
// order between units.
std::unique_ptr<TIdStack> CreateStackWindows();
std::unique_ptr<TIdSocketList> CreateSocketListWindows();

TIdStack* GlobalStack = nullptr;
int32_t StackUsageCount = 0;
TIdStackClass StackClass = &CreateStackWindows;
TIdSocketListClass SocketListClass = &CreateSocketListWindows;

// The function-local static is built on first call, so code running during static initialisation
// in another unit can already take the lock.
TCriticalSection& StackLock() {
  // Kept to process end: a component destroyed during shutdown still needs it.
  static TCriticalSection* lock = new TCriticalSection();
  return *lock;
}

// ---- local addresses

TIdStackLocalAddressList::TIdStackLocalAddressList()
    : TCollection([](TCollection* c) {
        // Factory handed to the base collection: an item it creates by itself is an IPv4 entry
        // with empty address and mask.
        return std::unique_ptr<TCollectionItem>(new TIdStackLocalAddressIPv4(c, String(), String()));
      }) {}

// The unchecked cast holds because the factory and both Add methods put in only classes derived
// from TIdStackLocalAddress.
TIdStackLocalAddress* TIdStackLocalAddressList::GetAddress(int32_t AIndex) const {
  return static_cast<TIdStackLocalAddress*>(Items(AIndex));
}

// Compares text, not address values, so two spellings of one IPv6 address do not match each other.
int32_t TIdStackLocalAddressList::IndexOfIP(const String& AIP) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetAddress(i)->IPAddress() == AIP) return i;
  return -1;
}

int32_t TIdStackLocalAddressList::IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TIdStackLocalAddress* a = GetAddress(i);
    if (a->IPVersion() == AIPVersion && a->IPAddress() == AIP) return i;
  }
  return -1;
}

// The collection takes ownership of the new item; the returned pointer is for access only and must
// not be deleted by the caller.
TIdStackLocalAddressIPv4* TIdStackLocalAddressList::AddIPv4(const String& AIPAddress, const String& ASubNetMask) {
  return static_cast<TIdStackLocalAddressIPv4*>(
      AddItem(std::unique_ptr<TCollectionItem>(new TIdStackLocalAddressIPv4(this, AIPAddress, ASubNetMask))));
}

TIdStackLocalAddressIPv6* TIdStackLocalAddressList::AddIPv6(const String& AIPAddress) {
  return static_cast<TIdStackLocalAddressIPv6*>(
      AddItem(std::unique_ptr<TCollectionItem>(new TIdStackLocalAddressIPv6(this, AIPAddress))));
}

// ---- packet information

void TIdPacketInfo::Reset() {
  // These values match the member initialisers in the class, so a reused packet looks like a new
  // one. A field added there needs a line here too, or data from the previous datagram stays
  // visible.
  FSourceIP.clear();
  FSourcePort = 0;
  FSourceIF = 0;
  FSourceIPVersion = Id_IPv4;
  FDestIP.clear();
  FDestPort = 0;
  FDestIF = 0;
  FDestIPVersion = Id_IPv4;
  FTTL = 0;
}

// ---- socket lists

std::unique_ptr<TIdSocketList> TIdSocketList::CreateSocketList() {
  if (SocketListClass == nullptr) throw EIdStackError(RSStackClassUndefined);
  return SocketListClass();
}

bool TIdSocketList::Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                           int32_t ATimeout) {
  // The first list given, in the order read, write, except, only picks whose DoSelect runs; that
  // one call receives all three. The lists should therefore come from the same binding. With no
  // list at all the answer is false at once, without waiting for the timeout.
  TIdSocketList* any = AReadList ? AReadList : AWriteList ? AWriteList : AExceptList;
  if (any == nullptr) return false;
  return any->DoSelect(AReadList, AWriteList, AExceptList, ATimeout);
}

bool TIdSocketList::DoSelect(TIdSocketList*, TIdSocketList*, TIdSocketList*, int32_t) { return false; }

// ---- the stack

TIdStack::TIdStack() = default;
TIdStack::~TIdStack() = default;

// Checks and construction happen only on the step from 0 to 1. The count is raised last, so if the
// factory throws it stays 0 and a later call can try again.
void TIdStack::IncUsage() {
  TLockGuard g(StackLock());
  if (StackUsageCount == 0) {
    // With a count of 0 the pointer must be null; anything else means a stack was installed
    // without going through the count.
    if (GlobalStack != nullptr) throw EIdException(RSStackAlreadyCreated);
    if (StackClass == nullptr) throw EIdException(RSStackClassUndefined);
    // Ownership leaves the unique_ptr here and is held by the raw global until DecUsage takes it
    // back.
    GlobalStack = StackClass().release();
  }
  ++StackUsageCount;
}

void TIdStack::DecUsage() {
  TIdStack* doomed = nullptr;
  {
    TLockGuard g(StackLock());
    // A surplus call is ignored, so the count cannot go below 0.
    if (StackUsageCount <= 0) return;
    if (--StackUsageCount == 0) {
      doomed = GlobalStack;
      // Cleared before the object is destroyed, so code run by the destructor sees no global
      // stack. When the count is still above 0, doomed stays null and nothing is freed.
      GlobalStack = nullptr;
    }
    // Freed under the lock, so a racing IncUsage builds the next one only after.
    std::unique_ptr<TIdStack> free(doomed);
  }
}

// This overload and the two below serve callers that don't need the IP version: the virtual form
// fills a local that is then dropped.
TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
  TIdIPVersion v;
  return Accept(ASocket, VIP, VPort, v);
}

void TIdStack::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
  TIdIPVersion v;
  GetPeerName(ASocket, VIP, VPort, v);
}

void TIdStack::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort) {
  TIdIPVersion v;
  GetSocketName(ASocket, VIP, VPort, v);
}

TIdIPv6Address TIdStack::HostToNetwork(const TIdIPv6Address& AValue) {
  TIdIPv6Address r;
  // Converts within each of the eight elements through the scalar overload; the order of the
  // elements does not change.
  for (size_t i = 0; i < 8; ++i) r[i] = HostToNetwork(AValue[i]);
  return r;
}

TIdIPv6Address TIdStack::NetworkToHost(const TIdIPv6Address& AValue) {
  TIdIPv6Address r;
  for (size_t i = 0; i < 8; ++i) r[i] = NetworkToHost(AValue[i]);
  return r;
}

String TIdStack::WSTranslateSocketErrorMsg(int32_t AErr) {
  struct Text {
    int32_t code;
    const char16_t* text;
  };
  static const Text kTexts[] = {
      {10004, u"Interrupted system call."},
      {10009, u"Bad file number."},
      {10013, u"Access denied."},
      {10014, u"Buffer fault."},
      {10022, u"Invalid argument."},
      {10024, u"Too many open files."},
      {10035, u"Operation would block."},
      {10036, u"Operation now in progress."},
      {10037, u"Operation already in progress."},
      {10038, u"Socket operation on non-socket."},
      {10039, u"Destination address required."},
      {10040, u"Message too long."},
      {10041, u"Protocol wrong type for socket."},
      {10042, u"Bad protocol option."},
      {10043, u"Protocol not supported."},
      {10044, u"Socket type not supported."},
      {10045, u"Operation not supported on socket."},
      {10046, u"Protocol family not supported."},
      {10047, u"Address family not supported by protocol family."},
      {10048, u"Address already in use."},
      {10049, u"Cannot assign requested address."},
      {10050, u"Network is down."},
      {10051, u"Network is unreachable."},
      {10052, u"Net dropped connection or reset."},
      {10053, u"Software caused connection abort."},
      {10054, u"Connection reset by peer."},
      {10055, u"No buffer space available."},
      {10056, u"Socket is already connected."},
      {10057, u"Socket is not connected."},
      {10058, u"Cannot send or receive after socket is closed."},
      {10059, u"Too many references, cannot splice."},
      {10060, u"Connection timed out."},
      {10061, u"Connection refused."},
      {10062, u"Too many levels of symbolic links."},
      {10063, u"File name too long."},
      {10064, u"Host is down."},
      {10065, u"No route to host."},
      {10066, u"Directory not empty"},
  };
  String text;
  // A code not in the table leaves the text empty, but the number still goes into the message.
  for (const auto& t : kTexts)
    if (t.code == AErr) text = t.text;
  return FormatInvariant(RSStackError, {AErr, text});
}

void TIdStack::RaiseSocketError(int32_t AErr) {
  const String text = WSTranslateSocketErrorMsg(AErr);
  // Gets its own class so callers can catch a bad handle separately; it derives from
  // EIdSocketError, so general handlers still catch it.
  if (AErr == Id_WSAENOTSOCK) throw EIdNotASocket(text, AErr);
  throw EIdSocketError::CreateError(AErr, text);
}

int32_t TIdStack::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, const String& AIP,
                         uint16_t APort, TIdIPVersion AIPVersion) {
  return SendTo(ASocket, ABuffer, AOffset, -1, AIP, APort, AIPVersion);
}

void TIdStack::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t, int32_t) {
  SetSocketOption(ASocket, Id_SOL_SOCKET, Id_SO_KEEPALIVE, AEnabled ? 1 : 0);
}

uint16_t TIdStack::CalcCheckSum(const TIdBytes& AData) {
  uint32_t sum = 0;
  const size_t n = AData.size();
  size_t i = 0;
  // Pairs bytes low first: 01 02 03 adds 0x0201 here, and the odd last byte then adds 0x0003 as if
  // followed by a zero, giving 0x0204 and a result of 0xFDFB.
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(AData[i]) | (static_cast<uint32_t>(AData[i + 1]) << 8);
  if (i < n) sum += AData[i];
  sum = (sum >> 16) + (sum & 0xFFFF);
  // The first fold can itself carry: 0x1FFFF becomes 0x10000, and this second one brings the carry
  // back into the low 16 bits, giving 1. Empty data yields 0xFFFF.
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

String TIdStack::ResolveHost(const String& AHost, TIdIPVersion AIPVersion) {
  switch (AIPVersion) {
    case Id_IPv4:
      // The name shortcut applies to IPv4 only. An IPv4 literal is returned exactly as passed in,
      // whereas the IPv6 branch may rewrite its text.
      if (TextEqualsIgnoreCase(AHost, u"LOCALHOST")) return u"127.0.0.1";
      if (IsIP(AHost)) return AHost;
      return LookupHostByName(AHost, Id_IPv4);
    case Id_IPv6: {
      String canon = CanonicalIPv6Text(AHost);
      if (!canon.empty()) return canon;
      return LookupHostByName(AHost, Id_IPv6);
    }
  }
  IPVersionUnsupported();
}

bool TIdStack::IsIP(const String& AIP) {
  String rest = AIP;
  for (int i = 0; i < 4; ++i) {
    // The default of -1 makes unparsable text fail the same range test as a number such as 300.
    const int32_t n = TrimmedStrToIntDef(CutToken(rest, u"."), -1);
    if (n < 0 || n > 255) return false;
  }
  // Text left after four parts rejects the input, as in 10.0.0.1.5.
  return rest.empty();
}

int32_t TIdStack::CheckForSocketError(int32_t AResult) {
  if (AResult == Id_SOCKET_ERROR) RaiseLastSocketError();
  return AResult;
}

// An ignored failure returns the error code itself, for example 10035 when that is listed, so the
// caller must compare the result with the listed codes before using it as a count.
int32_t TIdStack::CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore) {
  if (AResult != Id_SOCKET_ERROR) return AResult;
  const int32_t err = WSGetLastError();
  for (int32_t i : AIgnore)
    if (i == err) return err;
  RaiseSocketError(err);
  // An override that returned; the failure must still reach the caller.
  throw EIdSocketError(WSTranslateSocketErrorMsg(err), err);
}

void TIdStack::RaiseLastSocketError() {
  const int32_t err = WSGetLastError();
  RaiseSocketError(err);
  throw EIdSocketError(WSTranslateSocketErrorMsg(err), err);
}

void TIdStack::IPVersionUnsupported() { throw EIdIPVersionUnsupported(RSInvalidIPVersion); }

bool TIdStack::IsValidIPv4MulticastGroup(const String& Value) {
  if (!IsIP(Value)) return false;
  String rest = Value;
  const int32_t first = TrimmedStrToInt(CutToken(rest, u"."));
  return first >= 224 && first <= 239;
}

bool TIdStack::IsValidIPv6MulticastGroup(const String& Value) {
  const String canon = CanonicalIPv6Text(Value);
  return !canon.empty() && StartsWithText(canon, u"FF");
}

// Appends to whatever the caller's list already holds; LocalAddresses clears its own list first.
void TIdStack::AddLocalAddressesToList(TStrings& AAddresses) {
  TIdStackLocalAddressList list;
  GetLocalAddressList(list);
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetAddress(i)->IPVersion() == Id_IPv4) AAddresses.Add(list.GetAddress(i)->IPAddress());
}

String TIdStack::LocalAddress() {
  TIdStackLocalAddressList list;
  GetLocalAddressList(list);
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetAddress(i)->IPVersion() == Id_IPv4) return list.GetAddress(i)->IPAddress();
  return String();
}

TStrings& TIdStack::LocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<TStringList>();
  TIdStackLocalAddressList list;
  // Queried before the clear, so if it throws the previous contents remain. The returned list
  // belongs to the stack and must not outlive it.
  GetLocalAddressList(list);
  FLocalAddresses->Clear();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetAddress(i)->IPVersion() == Id_IPv4) FLocalAddresses->Add(list.GetAddress(i)->IPAddress());
  return *FLocalAddresses;
}

}  // namespace vlk
