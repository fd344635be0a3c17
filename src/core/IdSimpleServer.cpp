#include "core/IdSimpleServer.h"

#include "core/IdCustomTransparentProxy.h"
#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "global/IdGlobal.h"
#include "platform/rtl/ScopeExit.h"
#include "stack/IdStack.h"

namespace vlk {

void TIdSimpleServer::InitializeComponent() {
  TIdTCPConnection::InitializeComponent();
  FAcceptWait = 1000;
  FListenHandle = Id_INVALID_SOCKET;
}

void TIdSimpleServer::SetIOHandler(TIdIOHandler* AValue) {
  if (AValue != nullptr && dynamic_cast<TIdIOHandlerSocket*>(AValue) == nullptr)
    throw EIdCannotUseNonSocketIOHandler(RSCannotUseNonSocketIOHandler);
  TIdTCPConnection::SetIOHandler(AValue);
}

TIdSocketHandle* TIdSimpleServer::Binding() const { return FSocket != nullptr ? FSocket->Binding() : nullptr; }

void TIdSimpleServer::SetIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (FSocket != nullptr) FSocket->SetIPVersion(AValue);
}

void TIdSimpleServer::Abort() { FAbortedRequested = true; }

void TIdSimpleServer::EndListen() {
  FAbortedRequested = false;
  FListening = false;
}

void TIdSimpleServer::CreateBinding() {
  if (FIOHandler == nullptr) CreateIOHandler();
  FIOHandler->Open();
}

void TIdSimpleServer::BeginListen() {
  EndListen();
  CreateBinding();
  if (TIdCustomTransparentProxy* proxy = EnabledProxy()) {
    // The proxy server listens for us; its address becomes the binding's.
    Binding()->SetIP(FBoundIP);
    proxy->Bind(FIOHandler, FBoundPort);
  } else {
    Bind();
    Binding()->Listen(1);
  }
  FListening = true;
}

void TIdSimpleServer::Bind() {
  TIdSocketHandle* binding = Binding();
  try {
    FireBeforeBind();
    binding->SetIPVersion(FIPVersion);
    binding->AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    FListenHandle = binding->Handle();
    binding->SetIP(FBoundIP);
    binding->SetPort(FBoundPort);
    binding->SetClientPortMin(FBoundPortMin);
    binding->SetClientPortMax(FBoundPortMax);
    binding->Bind();
    FireAfterBind();
  } catch (...) {
    FListenHandle = Id_INVALID_SOCKET;
    throw;
  }
}

TIdCustomTransparentProxy* TIdSimpleServer::EnabledProxy() const {
  return FSocket != nullptr ? FSocket->EnabledTransparentProxy() : nullptr;
}

namespace {
// Waits on a socket that another handle owns: it never closes it. Once a
// connection was accepted (and refused), the binding holds that one, not
// the listening socket.
class TSocketWatch : public TIdSocketHandle {
 public:
  explicit TSocketWatch(TIdStackSocketHandle AHandle) { SetHandle(AHandle); }
  ~TSocketWatch() override { Reset(); }
  TSocketWatch(const TSocketWatch&) = delete;
  TSocketWatch& operator=(const TSocketWatch&) = delete;
};
}  // namespace

bool TIdSimpleServer::WaitForConnection(int32_t ATimeout) {
  TIdCustomTransparentProxy* const proxy = EnabledProxy();
  std::unique_ptr<TSocketWatch> watch;
  if (proxy == nullptr) watch = std::make_unique<TSocketWatch>(FListenHandle);
  // One wait: for the proxy's report of the peer, or on the own socket.
  auto wait = [&](int32_t AMSec) {
    return proxy != nullptr ? proxy->Listen(FIOHandler, AMSec) : watch->Readable(AMSec);
  };
  const int32_t slice = FAcceptWait;
  if (ATimeout == TimeoutDefault) ATimeout = TimeoutInfinite;
  if (ATimeout == TimeoutInfinite) {
    for (;;) {
      if (wait(slice)) return true;
      if (FAbortedRequested) return false;
    }
  }
  while (slice < ATimeout) {
    if (wait(slice)) return true;
    if (FAbortedRequested) return false;
    ATimeout -= slice;
  }
  return wait(ATimeout > 0 ? ATimeout : 0);
}

void TIdSimpleServer::CloseListenHandle() {
  if (FListenHandle == Id_INVALID_SOCKET) return;
  TIdSocketHandle* binding = Binding();
  if (binding != nullptr && binding->HandleAllocated() && binding->Handle() == FListenHandle) {
    // Nothing was accepted: the binding still holds the listening socket and
    // must forget it as it closes, or it would close the number again later.
    binding->CloseSocket();
  } else {
    GlobalStack->Disconnect(FListenHandle);
  }
  FListenHandle = Id_INVALID_SOCKET;
}

bool TIdSimpleServer::AcceptFilteredConnection(int32_t ATimeout) {
  const bool unlimited = ATimeout < 0;
  const uint32_t start = TickCount32();
  int32_t left = ATimeout;
  for (;;) {
    if (!WaitForConnection(left)) return false;
    if (Binding()->Accept(FListenHandle)) {
      if (!FAcceptFilter || FAcceptFilter(Binding()->PeerIP())) {
        FIOHandler->AfterAccept();
        return true;
      }
      ++FRefusedCount;
      Binding()->CloseSocket();
    }
    if (FAbortedRequested) return false;
    if (!unlimited) {
      left = ATimeout - static_cast<int32_t>(TickDifference(start, TickCount32()));
      if (left <= 0) return false;
    }
  }
}

void TIdSimpleServer::Listen(int32_t ATimeout) {
  if (!FListening) BeginListen();
  FRefusedCount = 0;
  bool accepted = false;
  {
    const auto closeListener = ScopeExit([this] { CloseListenHandle(); });
    // Through a proxy the socket to the proxy server carries the peer's
    // connection already.
    accepted = EnabledProxy() != nullptr ? WaitForConnection(ATimeout) : AcceptFilteredConnection(ATimeout);
  }
  if (!accepted) throw EIdAcceptTimeout(RSAcceptTimeout);
}

void TIdSimpleServer::FireBeforeBind() {
  if (FOnBeforeBind) FOnBeforeBind(this);
}

void TIdSimpleServer::FireAfterBind() {
  if (FOnAfterBind) FOnAfterBind(this);
}

}  // namespace vlk
