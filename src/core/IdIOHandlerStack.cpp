#include "core/IdIOHandlerStack.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/IdAntiFreezeBase.h"
#include "core/IdCustomTransparentProxy.h"
#include "core/IdExceptionCore.h"
#include "global/IdGlobal.h"
#include "stack/IdIPAddress.h"
#include "stack/IdStack.h"

namespace vlk {

namespace {
// A time-out that an anti-freeze imposes on an otherwise unlimited connect.
constexpr int32_t kAntiFreezeConnectTimeout = 120000;
// How often the waiting thread looks at the connect thread.
constexpr int32_t kConnectPollStep = 125;
}  // namespace

// ---------------------------------------------------------------------------
// Connect thread

TIdConnectThread::~TIdConnectThread() { WaitFor(); }

void TIdConnectThread::Execute() {
  try {
    FBinding->Connect();
  } catch (const EIdSocketError& e) {
    FExceptionOccured = true;
    FExceptionMessage = e.Message();
    // Bad handle and not-a-socket are what closing the socket after a
    // time-out causes; they are not the connect's own failure.
    if (e.LastError() != Id_WSAEBADF && e.LastError() != Id_WSAENOTSOCK) FLastSocketError = e.LastError();
  } catch (const Exception& e) {
    FExceptionOccured = true;
    FExceptionMessage = e.Message();
  } catch (const std::exception& e) {
    FExceptionOccured = true;
    FExceptionMessage = Utf8ToString(e.what());
  }
}

// ---------------------------------------------------------------------------
// Stack handler

const TIdIOHandlerClass& TIdIOHandlerStack::ClassType() {
  static const TIdIOHandlerClass cls(u"TIdIOHandlerStack", &TIdIOHandlerSocket::ClassType(),
                                     &MakeIOHandlerOf<TIdIOHandlerStack>);
  return cls;
}

void RegisterIOHandlerStackAsDefault() {
  static std::once_flag once;
  std::call_once(once, [] { TIdIOHandler::SetDefaultClass(TIdIOHandlerStack::ClassType()); });
}

namespace {
// Registration when the unit is loaded, as for any other handler class.
const bool gRegistered = (RegisterIOHandlerStackAsDefault(), true);
}  // namespace

bool TIdIOHandlerStack::Connected() {
  FillInputBuffer(false, 0, false);
  return TIdIOHandlerSocket::Connected();
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool lost;
  if (FClosedGracefully) {
    lost = true;
    if (BindingAllocated()) {
      Close();
      ReportStatus(hsDisconnected);
    }
  } else {
    lost = !BindingAllocated();
  }
  if (lost && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) RaiseClosedGracefully();
}

bool TIdIOHandlerStack::Readable(int32_t AMSec) {
  if (FBinding == nullptr) RaiseClosedGracefully();
  return FBinding->Readable(AMSec);
}

int32_t TIdIOHandlerStack::ReceiveFromSource(TIdBytes& VBuffer) {
  return FBinding->ReceiveNow(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TIdIOHandlerStack::ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) {
  return FBinding->ReceiveNow(ABuffer, ALength);
}

bool TIdIOHandlerStack::ReceivesWithoutWaiting() { return FBinding != nullptr; }

void TIdIOHandlerStack::SetReceiveLowWater(int32_t ABytes) {
  if (FBinding != nullptr) FBinding->SetReceiveLowWater(ABytes);
}

int32_t TIdIOHandlerStack::ReceiveFromSourceToFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) {
  return FBinding->ReceiveToFile(AFile, ALength, VFileError);
}

int32_t TIdIOHandlerStack::SendToTargetFromFile(intptr_t AFile, int32_t ALength, int32_t& VFileError) {
  return FBinding->SendFromFile(AFile, ALength, ResolveTimeout(TimeoutDefault), VFileError);
}

int32_t TIdIOHandlerStack::SendToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  // A peer that stops reading holds a send no longer than it could hold a
  // read: the same time-out applies.
  const int32_t len = AvailableLength(ABuffer, ALength, AOffset);
  return FBinding->SendWithin(len > 0 ? ABuffer.data() + AOffset : nullptr, len, ResolveTimeout(TimeoutDefault));
}

void TIdIOHandlerStack::ConnectSocket() {
  TIdIOHandlerSocket::ConnectSocket();
  // Through an enabled proxy the socket connects to the proxy server, which
  // then negotiates the connection to Host.
  TIdCustomTransparentProxy* const proxy = EnabledTransparentProxy();
  const String host = proxy != nullptr ? proxy->Host() : FHost;
  const uint16_t port = proxy != nullptr ? proxy->Port() : static_cast<uint16_t>(FPort);
  const TIdIPVersion ipVersion = proxy != nullptr ? proxy->IPVersion() : FIPVersion;
  String address;
  if (ipVersion == Id_IPv6) {
    address = CanonicalIPv6Text(host);
    if (address.empty()) {
      ReportStatus(hsResolving, {host});
      address = GlobalStack->ResolveHost(host, Id_IPv6);
    }
  } else if (GlobalStack->IsIP(host)) {
    address = host;
  } else {
    ReportStatus(hsResolving, {host});
    address = GlobalStack->ResolveHost(host, Id_IPv4);
  }
  FBinding->SetPeer(address, port, ipVersion);
  ReportStatus(hsConnecting, {FBinding->PeerIP()});
  if (FConnectTimeout != 0)
    ConnectWithTimeout(FConnectTimeout);
  else if (TIdAntiFreezeBase::ShouldUse())
    ConnectWithTimeout(kAntiFreezeConnectTimeout);
  else
    FBinding->Connect();
  if (proxy != nullptr) proxy->Connect(this, FHost, static_cast<uint16_t>(FPort), FIPVersion);
}

void TIdIOHandlerStack::ConnectWithTimeout(int32_t ATimeout) {
  if (ATimeout == TimeoutDefault) ATimeout = TimeoutInfinite;
  auto thread = std::make_unique<TIdConnectThread>(FBinding.get());
  thread->Start();
  int32_t left = ATimeout;
  while (!thread->Finished() && (ATimeout == TimeoutInfinite || left > 0)) {
    int32_t step = kConnectPollStep;
    if (TIdAntiFreezeBase::ShouldUse() && GlobalAntiFreeze != nullptr)
      step = std::min<int32_t>(step, static_cast<int32_t>(GlobalAntiFreeze->IdleTimeOut()));
    if (ATimeout != TimeoutInfinite) step = std::min(step, left);
    // Waiting on the thread instead of sleeping returns as soon as it ends.
    thread->WaitFor(step);
    TIdAntiFreezeBase::DoProcess(true, false);
    if (ATimeout != TimeoutInfinite) left -= step;
  }
  if (!thread->Finished()) {
    thread->Terminate();
    // Closing the socket ends the blocked connect; the thread is joined
    // before anything is raised, so none outlives the call.
    Close();
    thread->WaitFor();
    throw EIdConnectTimeout(RSConnectTimeout);
  }
  thread->WaitFor();
  if (thread->ExceptionOccured()) {
    if (thread->LastSocketError() != 0)
      throw EIdSocketError::CreateError(thread->LastSocketError(), thread->ExceptionMessage());
    throw EIdConnectException(thread->ExceptionMessage());
  }
}

}  // namespace vlk
