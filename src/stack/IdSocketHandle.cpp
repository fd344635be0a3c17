#include "stack/IdSocketHandle.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "global/IdResourceStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/winsock/WinSock2.h"
#include "stack/IdStackBSDBase.h"

namespace vlk {

namespace {
std::mutex gHooksLock;
TIdSocketWaitHooks gHooks;
}  // namespace

void SetSocketWaitHooks(const TIdSocketWaitHooks& AHooks) {
  std::lock_guard<std::mutex> g(gHooksLock);
  gHooks = AHooks;
}

TIdSocketWaitHooks SocketWaitHooks() {
  std::lock_guard<std::mutex> g(gHooksLock);
  return gHooks;
}

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection)
    : TCollectionItem(ACollection), FReadSocketList(TIdSocketList::CreateSocketList()) {
  // Nothing in the system places handles in a collection with a default
  // port, so the local port starts at 0.
  Reset();
}

TIdSocketHandle::~TIdSocketHandle() {
  try {
    CloseSocket();
  } catch (...) {
    // A destructor must not throw; the socket is gone either way.
  }
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle AHandle) {
  if (FHandle != Id_INVALID_SOCKET) FReadSocketList->Remove(FHandle);
  FHandle = AHandle;
  FNonBlocking = false;
  FReceiveLowWater = 1;
  FHandleAllocated = AHandle != Id_INVALID_SOCKET;
  if (AHandle == Id_INVALID_SOCKET) {
    FSocketType = 0;
    return;
  }
  FReadSocketList->Add(AHandle);
  GlobalStack->GetSocketOption(AHandle, Id_SOL_SOCKET, Id_SO_TYPE, FSocketType);
  if (FSocketType == Id_SOCK_STREAM) {
    int32_t noDelay = 0;
    GlobalStack->GetSocketOption(AHandle, Id_SOCKETOPTIONLEVEL_TCP, Id_TCP_NODELAY, noDelay);
    FUseNagle = noDelay == 0;
  }
}

void TIdSocketHandle::AllocateSocket(TIdSocketType ASocketType, TIdSocketProtocol AProtocol) {
  CloseSocket();
  SetHandle(GlobalStack->NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

bool TIdSocketHandle::TryBind(uint16_t APort) {
  // Any failure of one try only means this port is not ours.
  try {
    GlobalStack->Bind(FHandle, FIP, APort, FIPVersion);
    UpdateBindingLocal();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TIdSocketHandle::Bind() {
  SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMax < FClientPortMin)
      throw EIdInvalidPortRange(FormatInvariant(RSInvalidPortRange, {FClientPortMin, FClientPortMax}));
    for (uint32_t port = FClientPortMax; port >= FClientPortMin; --port)
      if (TryBind(static_cast<uint16_t>(port))) return;
    throw EIdCanNotBindPortInRange(FormatInvariant(RSCannotBindRange, {FClientPortMin, FClientPortMax}));
  }
  if (!TryBind(FPort)) throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
}

void TIdSocketHandle::Connect() {
  GlobalStack->Connect(FHandle, FPeerIP, FPeerPort, FIPVersion);
  // A close from another thread (a connect time-out) may have taken the
  // socket meanwhile; then there is nothing to read back.
  TLockGuard g(FConnectionHandle);
  if (FHandleAllocated) {
    UpdateBindingLocal();
    UpdateBindingPeer();
  }
}

void TIdSocketHandle::Listen(int32_t AQueueCount) { GlobalStack->Listen(FHandle, AQueueCount); }

bool TIdSocketHandle::Accept(TIdStackSocketHandle ASocket) {
  Reset(true);
  String ip;
  uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  const TIdStackSocketHandle s = GlobalStack->Accept(ASocket, ip, port, version);
  if (s == Id_INVALID_SOCKET) return false;
  FIPVersion = version;
  SetHandle(s);
  UpdateBindingLocal();
  UpdateBindingPeer();
  return true;
}

int32_t TIdSocketHandle::Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding) {
  const TIdBytes bytes = BytesOfString(AData, AByteEncoding);
  return Send(bytes, 0, -1);
}

int32_t TIdSocketHandle::Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  if (!FNonBlocking) return GlobalStack->Send(FHandle, ABuffer, AOffset, ASize);
  const int32_t len = AvailableLength(ABuffer, ASize, AOffset);
  return SendWithin(len > 0 ? ABuffer.data() + AOffset : nullptr, len > 0 ? len : 0, IdTimeoutInfinite);
}

int32_t TIdSocketHandle::Receive(TIdBytes& VBuffer) {
  if (!FNonBlocking) return GlobalStack->Receive(FHandle, VBuffer);
  for (;;) {
    const int32_t n = ReceiveNow(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
    if (n >= 0 || GlobalStack->WSGetLastError() != Id_WSAEWOULDBLOCK) return GlobalStack->CheckForSocketError(n);
    WaitFor(IdTimeoutInfinite, false);
  }
}

bool TIdSocketHandle::EnsureNonBlocking() {
  if (FNonBlocking) return true;
  auto* stack = dynamic_cast<TIdStackBSDBase*>(GlobalStack);
  if (stack == nullptr || !FHandleAllocated) return false;
  stack->SetBlocking(FHandle, false);
  FNonBlocking = true;
  return true;
}

int32_t TIdSocketHandle::ReceiveNow(void* ABuffer, int32_t ALength) {
  if (EnsureNonBlocking())
    return static_cast<TIdStackBSDBase*>(GlobalStack)->WSRead(FHandle, ABuffer, std::max(ALength, 0), 0);
  // A stack without the non-blocking switch: looking first keeps the
  // receive from waiting.
  if (!Select(0)) {
    GlobalStack->WSSetLastError(Id_WSAEWOULDBLOCK);
    return -1;
  }
  TIdBytes block(static_cast<size_t>(std::max(ALength, 0)));
  const int32_t n = GlobalStack->Receive(FHandle, block);
  if (n > 0) std::memcpy(ABuffer, block.data(), static_cast<size_t>(n));
  return n;
}

int32_t TIdSocketHandle::SendWithin(const void* ABuffer, int32_t ALength, int32_t AMSec) {
  if (!EnsureNonBlocking()) {
    // Without non-blocking mode the send can only be started once there is
    // room, and then blocks until the host took all of it.
    if (!WaitForRoom(AMSec)) return -1;
    const auto* p = static_cast<const uint8_t*>(ABuffer);
    return GlobalStack->Send(FHandle, TIdBytes(p, p + std::max(ALength, 0)), 0, -1);
  }
  auto* stack = static_cast<TIdStackBSDBase*>(GlobalStack);
  for (;;) {
    // Raw: the result (and a would-block) is looked at here, not raised.
    const int32_t n = stack->WSWriteRaw(FHandle, ABuffer, std::max(ALength, 0), 0);
    if (n >= 0 || GlobalStack->WSGetLastError() != Id_WSAEWOULDBLOCK) return n;
    if (!WaitForRoom(AMSec)) return -1;
  }
}

void TIdSocketHandle::SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion) {
  SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                             TIdIPVersion AIPVersion) {
  GlobalStack->SendTo(FHandle, ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

int32_t TIdSocketHandle::RecvFrom(TIdBytes& ABuffer, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
  return GlobalStack->ReceiveFrom(FHandle, ABuffer, VIP, VPort, VIPVersion);
}

void TIdSocketHandle::Broadcast(const String& AData, uint16_t APort, const String& AIP,
                                const IIdTextEncodingPtr& AByteEncoding) {
  Broadcast(BytesOfString(AData, AByteEncoding), APort, AIP);
}

void TIdSocketHandle::Broadcast(const TIdBytes& AData, uint16_t APort, const String& AIP) {
  const String target = Trim(AIP);
  const String ip = target.empty() ? String(u"255.255.255.255") : GlobalStack->ResolveHost(target, Id_IPv4);
  SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, 1);
  const auto restore = ScopeExit([&] { SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, FBroadcastEnabled ? 1 : 0); });
  SendTo(ip, APort, AData, Id_IPv4);
}

int32_t TIdSocketHandle::ReceiveToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) {
  if (!EnsureNonBlocking()) return IdFileMoveNotOffered;
  return static_cast<TIdStackBSDBase*>(GlobalStack)->WSReceiveToFile(FHandle, AFile, ALength, VFileError);
}

int32_t TIdSocketHandle::SendFromFile(intptr_t AFile, int32_t ALength, int32_t AMSec, int32_t& VFileError) {
  if (!EnsureNonBlocking()) return IdFileMoveNotOffered;
  auto* stack = static_cast<TIdStackBSDBase*>(GlobalStack);
  for (;;) {
    const int32_t n = stack->WSSendFromFile(FHandle, AFile, ALength, VFileError);
    if (n != -1 || GlobalStack->WSGetLastError() != Id_WSAEWOULDBLOCK) return n;
    if (!WaitForRoom(AMSec)) return -1;
  }
}

bool TIdSocketHandle::Readable(int32_t AMSec) { return WaitFor(AMSec, false); }

void TIdSocketHandle::SetReceiveLowWater(int32_t ABytes) {
  if (!FHandleAllocated) return;
  try {
    int32_t mark = 1;
    if (ABytes > 1) {
      // At most a quarter of the kernel's receive buffer (the size reported
      // is half of it): a mark the buffer cannot hold twice over makes
      // Linux clamp the receive window to the mark, and then the sender
      // stops at every mark until the reader wakes.
      int32_t reported = 0;
      GetSockOpt(Id_SOL_SOCKET, Id_SO_RCVBUF, reported);
      mark = std::max(std::min(ABytes, reported / 2), 1);
    }
    if (mark == FReceiveLowWater) return;
    SetSockOpt(Id_SOL_SOCKET, Id_SO_RCVLOWAT, mark);
    FReceiveLowWater = mark;
  } catch (const EIdException&) {
    // No such mark here (Windows has none for TCP): waits stay as they are.
    FReceiveLowWater = 1;
  }
}

bool TIdSocketHandle::BytesWaiting() {
  uint32_t n = 0;
  return GlobalStack->IOControl(FHandle, Id_FIONREAD, n) == 0 && n > 0;
}

bool TIdSocketHandle::WaitForRoom(int32_t AMSec) {
  if (WaitFor(AMSec, true)) return true;
  GlobalStack->WSSetLastError(Id_WSAETIMEDOUT);
  return false;
}

bool TIdSocketHandle::Writable(int32_t AMSec) { return WaitFor(AMSec, true); }

bool TIdSocketHandle::WaitFor(int32_t AMSec, bool AForWrite) {
  const int32_t timeout = AMSec == IdTimeoutDefault ? IdTimeoutInfinite : AMSec;
  auto wait = [this, AForWrite](int32_t t) {
    if (!FHandleAllocated) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    if (!AForWrite) return Select(t);
    if (FWriteSocketList == nullptr) {
      FWriteSocketList = TIdSocketList::CreateSocketList();
      FErrorSocketList = TIdSocketList::CreateSocketList();
    }
    // A select leaves only the ready sockets in the lists: start afresh. A
    // connection that failed while the wait ran (a reset) counts as an error,
    // not as room to send; either way the send that follows says what
    // happened, instead of the wait running out.
    FWriteSocketList->Clear();
    FWriteSocketList->Add(FHandle);
    FErrorSocketList->Clear();
    FErrorSocketList->Add(FHandle);
    return ReportWait(TIdSocketList::Select(nullptr, FWriteSocketList.get(), FErrorSocketList.get(), t));
  };
  // Bytes below the receive low-water mark wake no wait: a read wait under
  // a mark looks at short intervals whether any have arrived.
  const bool underMark = !AForWrite && FReceiveLowWater > 1;
  auto look = [&](int32_t t) { return wait(t) || (underMark && BytesWaiting()); };
  // The wait goes in slices: for the anti-freeze hook, which runs between
  // them, and under a mark.
  std::optional<int32_t> slice;
  const TIdSocketWaitHooks hooks = SocketWaitHooks();
  if (hooks.ShouldUse != nullptr && hooks.IdleTimeOut != nullptr && hooks.ShouldUse())
    slice = static_cast<int32_t>(hooks.IdleTimeOut());
  if (underMark) {
    constexpr int32_t LowWaterLookMs = 5;
    slice = std::min(slice.value_or(LowWaterLookMs), LowWaterLookMs);
  }
  if (!slice) return wait(timeout);
  if (timeout == IdTimeoutInfinite) {
    for (;;)
      if (look(*slice)) return true;
  }
  int32_t remaining = timeout;
  while (*slice < remaining) {
    if (look(*slice)) return true;
    remaining -= *slice;
  }
  return look(remaining);
}

bool TIdSocketHandle::Select(int32_t ATimeout) { return ReportWait(FReadSocketList->SelectRead(ATimeout)); }

bool TIdSocketHandle::ReportWait(bool AReady) {
  const TIdSocketWaitHooks hooks = SocketWaitHooks();
  if (hooks.DoProcess != nullptr) hooks.DoProcess(!AReady, false);
  return AReady;
}

void TIdSocketHandle::CloseSocket() {
  if (!FHandleAllocated) return;
  TLockGuard g(FConnectionHandle);
  if (!FHandleAllocated) return;
  FHandleAllocated = false;
  Disconnect();
  SetHandle(Id_INVALID_SOCKET);
}

void TIdSocketHandle::Disconnect() { GlobalStack->Disconnect(FHandle); }

void TIdSocketHandle::AbortConnection() {
  if (!FHandleAllocated) return;
  // Held so that a close in the owning thread cannot come in between.
  TLockGuard g(FConnectionHandle);
  if (!FHandleAllocated) return;
  auto* stack = dynamic_cast<TIdStackBSDBase*>(GlobalStack);
  if (stack == nullptr) return;
  // A reset rather than an orderly end: after a shut-down read, a sending
  // peer can be left facing a closed window with no reset to come (a
  // server then waits to write, with ABOR unread, until its idle time-out).
  const LINGER abortive{1, 0};
  try {
    stack->SetSocketOption(FHandle, Id_SOL_SOCKET, Id_SO_LINGER, &abortive, static_cast<int32_t>(sizeof abortive));
  } catch (const EIdException&) {
    // Shutting it down still ends the connection on this side.
  }
  stack->WSShutdownSocket(FHandle, Id_SD_Both);
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  SetHandle(Id_INVALID_SOCKET);
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = ID_DEFAULT_IP_VERSION;
}

void TIdSocketHandle::SetPeer(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetBinding(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FIP = AIP;
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TIdSocketHandle::UpdateBindingLocal() { GlobalStack->GetSocketName(FHandle, FIP, FPort, FIPVersion); }

void TIdSocketHandle::UpdateBindingPeer() { GlobalStack->GetPeerName(FHandle, FPeerIP, FPeerPort, FIPVersion); }

void TIdSocketHandle::GetSockOpt(TIdSocketOptionLevel ALevel, TIdSocketOption AOptName, int32_t& VOptVal) {
  GlobalStack->GetSocketOption(FHandle, ALevel, AOptName, VOptVal);
}

void TIdSocketHandle::SetSockOpt(TIdSocketOptionLevel ALevel, TIdSocketOption AOptName, int32_t AOptVal) {
  GlobalStack->SetSocketOption(FHandle, ALevel, AOptName, AOptVal);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval) {
  GlobalStack->SetKeepAliveValues(FHandle, AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::SetTTL(int32_t AValue) {
  if (FIPVersion == Id_IPv4)
    SetSockOpt(Id_IPPROTO_IP, Id_IP_TTL, AValue);
  else
    SetSockOpt(Id_IPPROTO_IPv6, Id_IPV6_UNICAST_HOPS, AValue);
}

void TIdSocketHandle::SetNagleOpt(bool AEnabled) {
  if (FHandleAllocated && FSocketType == Id_SOCK_STREAM)
    SetSockOpt(Id_SOCKETOPTIONLEVEL_TCP, Id_TCP_NODELAY, AEnabled ? 0 : 1);
}

void TIdSocketHandle::SetLoopBack(bool AValue) { GlobalStack->SetLoopBack(FHandle, AValue, FIPVersion); }

void TIdSocketHandle::SetMulticastTTL(uint8_t AValue) { GlobalStack->SetMulticastTTL(FHandle, AValue, FIPVersion); }

void TIdSocketHandle::AddMulticastMembership(const String& AGroupIP) {
  GlobalStack->AddMulticastMembership(FHandle, AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const String& AGroupIP) {
  GlobalStack->DropMulticastMembership(FHandle, AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::Assign(const TPersistent* Source) {
  if (const auto* src = dynamic_cast<const TIdSocketHandle*>(Source)) {
    FIP = src->FIP;
    FPort = src->FPort;
    FPeerIP = src->FPeerIP;
    FPeerPort = src->FPeerPort;
    FIPVersion = src->FIPVersion;
    return;
  }
  TCollectionItem::Assign(Source);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion value) {
  if (value == FIPVersion) return;
  if (FHandleAllocated) throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  FIPVersion = value;
}

void TIdSocketHandle::SetUseNagle(bool value) {
  if (value == FUseNagle) return;
  FUseNagle = value;
  SetNagleOpt(value);
}

void TIdSocketHandle::SetBroadcastEnabled(bool value) {
  if (value == FBroadcastEnabled) return;
  FBroadcastEnabled = value;
  if (FHandleAllocated) SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, value ? 1 : 0);
}

}  // namespace vlk
