/*
 * Manages the life of one TCP socket for the buffered I/O handler, from handle creation through
 * local binding to close. Open prepares the handle and, with a host and port set, calls the
 * virtual ConnectSocket, which here goes only as far as the bound socket; a derived class makes
 * the connection. Settings live in fields and are copied to the handle, so they outlast any single
 * socket. The optional proxy is either referenced or held as a private copy, and
 * FImplicitTransparentProxy records which.
 */
#include "core/IdIOHandlerSocket.h"

#include <typeinfo>

#include "core/IdCustomTransparentProxy.h"
#include "global/IdGlobal.h"
#include "platform/rtl/Files.h"
#include "stack/IdStack.h"
#include "stack/IdStackWindows.h"

namespace vlk {

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* AOwner) : TIdIOHandler(AOwner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  try {
    Close();
  } catch (...) {
    // Nothing can be reported from a destructor; the socket is closed.
  }
  // Dropping the proxy also withdraws the free notification, so a proxy that outlives this handler
  // does not notify a destroyed object.
  SetTransparentProxy(nullptr);
  FBinding.reset();
}

void TIdIOHandlerSocket::InitializeComponent() {
  TIdIOHandler::InitializeComponent();
  FUseNagle = true;
  FIPVersion = Id_IPv4;
}

const TIdIOHandlerClass& TIdIOHandlerSocket::ClassType() {
  static const TIdIOHandlerClass cls(u"TIdIOHandlerSocket", &TIdIOHandler::ClassType(), nullptr);
  return cls;
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  if (FBinding != nullptr) {
    // Reset only forgets the socket; one still held would leak.
    if (FBinding->HandleAllocated()) FBinding->CloseSocket();
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TIdSocketHandle>(nullptr);
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  // Without a host or port the handle exists but holds no socket, so BindingAllocated stays false.
  if (!FHost.empty() && FPort > 0) ConnectSocket();
}

void TIdIOHandlerSocket::Close() {
  if (FBinding != nullptr) FBinding->CloseSocket();
  TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::BindingAllocated() const { return FBinding != nullptr && FBinding->HandleAllocated(); }

// Unread input counts as connected even after the socket is gone, so callers looping on this can
// still drain the buffer.
bool TIdIOHandlerSocket::Connected() {
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TIdIOHandlerSocket::ConnectSocket() {
  FireBeforeBind();
  // Through a proxy the socket connects to the proxy server, whose address
  // family may differ from the destination's (the proxy carries either).
  TIdCustomTransparentProxy* const proxy = EnabledTransparentProxy();
  // The order matters: the address family is chosen before the socket is allocated, and the local
  // address, ports and reuse option are in place before Bind uses them. OnSocketAllocated runs in
  // between, so ports it sets on the handle are overwritten from the fields below.
  FBinding->SetIPVersion(proxy != nullptr ? proxy->IPVersion() : FIPVersion);
  FBinding->AllocateSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
  FireSocketAllocated();
  if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  FBinding->SetReuseSocket(FReuseSocket);
  FBinding->Bind();
  FBinding->SetUseNagle(FUseNagle);
  FireAfterBind();
}

void TIdIOHandlerSocket::FireBeforeBind() {
  if (FOnBeforeBind) FOnBeforeBind(this);
}

void TIdIOHandlerSocket::FireAfterBind() {
  if (FOnAfterBind) FOnAfterBind(this);
}

void TIdIOHandlerSocket::FireSocketAllocated() {
  if (FOnSocketAllocated) FOnSocketAllocated(this);
}

int32_t TIdIOHandlerSocket::CheckIOError(int32_t AResult) {
  // Would-block is a receive that found nothing yet: the reader waits then.
  return GlobalStack->CheckForSocketError(
      AResult, {Id_WSAESHUTDOWN, Id_WSAECONNABORTED, Id_WSAECONNRESET, Id_WSAETIMEDOUT, Id_WSAEWOULDBLOCK});
}

void TIdIOHandlerSocket::RaiseIOError(int32_t AError) {
  GlobalStack->RaiseSocketError(AError);
  // Only a stack whose RaiseSocketError returns gets here.
  throw EIdSocketError(FormatInvariant(u"Socket Error # %d", {AError}), AError);
}

int64_t TIdIOHandlerSocket::WriteFile(const String& AFile, bool AEnableTransferFile) {
  // A missing file is an error here too: answering 0 would report an upload
  // of nothing as a success.
  if (AEnableTransferFile && FileExists(AFile) && !WriteBufferingActive() && ServeFileHook && BindingAllocated())
    return ServeFileHook(FBinding->Handle(), AFile);
  return TIdIOHandler::WriteFile(AFile, AEnableTransferFile);
}

String TIdIOHandlerSocket::Destination() const {
  if (FPort > 0 && FPort != FDefaultPort) return FHost + u":" + IntToStr(FPort);
  return FHost;
}

void TIdIOHandlerSocket::SetDestination(const String& AValue) {
  // The last colon splits the text, so "a:b:80" gives host "a:b" and port 80. With "a:70000" the
  // host becomes "a" and the port falls back to FDefaultPort.
  const size_t colon = AValue.rfind(u':');
  if (colon == String::npos) return;
  SetHost(AValue.substr(0, colon));
  const String portText = Trim(AValue.substr(colon + 1, 255));
  // A port outside 0..65535 is no port either.
  const int32_t port = TrimmedStrToIntDef(portText, -1);
  SetPort(port >= 0 && port <= 65535 && AllDigits(portText) ? port : FDefaultPort);
}

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const {
  return FBinding != nullptr ? FBinding->ReuseSocket() : FReuseSocket;
}

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket AValue) {
  // The field keeps the value for the next ConnectSocket, while an existing handle gets it at
  // once.
  FReuseSocket = AValue;
  if (FBinding != nullptr) FBinding->SetReuseSocket(AValue);
}

bool TIdIOHandlerSocket::UseNagle() const { return FBinding != nullptr ? FBinding->UseNagle() : FUseNagle; }

void TIdIOHandlerSocket::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FBinding != nullptr) FBinding->SetUseNagle(AValue);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::TransparentProxy() {
  if (FTransparentProxy == nullptr) {
    FOwnedTransparentProxy = CreateDefaultTransparentProxy();
    FTransparentProxy = FOwnedTransparentProxy.get();
    // The flag is set only if a proxy was really created; after a null result the next call tries
    // again.
    FImplicitTransparentProxy = FTransparentProxy != nullptr;
  }
  return FTransparentProxy;
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* AValue) {
  if (AValue == FTransparentProxy) return;
  if (AValue != nullptr && AValue->Owner() == nullptr) {
    // A proxy nobody owns may go away at any time: keep a copy of our own.
    if (!FImplicitTransparentProxy || typeid(*FTransparentProxy) != typeid(*AValue)) {
      // The recursive call releases the old proxy, owned or referenced, before the copy replaces
      // it. An implicit proxy of the same class skips this and is only reassigned, so pointers to
      // it stay valid. The typeid test is reached only when the flag is set, which implies a
      // non-null proxy.
      SetTransparentProxy(nullptr);
      FOwnedTransparentProxy = AValue->CreateOfSameClass();
      FTransparentProxy = FOwnedTransparentProxy.get();
      FImplicitTransparentProxy = true;
    }
    FTransparentProxy->Assign(AValue);
    return;
  }
  if (FImplicitTransparentProxy) {
    // Pointer and flag are cleared before the object is destroyed, so nothing running during its
    // destruction finds it through this handler.
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
    FOwnedTransparentProxy.reset();
  } else if (FTransparentProxy != nullptr) {
    FTransparentProxy->RemoveFreeNotification(this);
    FTransparentProxy = nullptr;
  }
  FTransparentProxy = AValue;
  if (AValue != nullptr) AValue->FreeNotification(this);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::EnabledTransparentProxy() const {
  return FTransparentProxy != nullptr && FTransparentProxy->Enabled() ? FTransparentProxy : nullptr;
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation Operation) {
  // Only a referenced proxy is forgotten here; the lifetime of an implicit one is governed by
  // FOwnedTransparentProxy.
  if (Operation == opRemove && !FImplicitTransparentProxy && AComponent == FTransparentProxy)
    FTransparentProxy = nullptr;
  TIdIOHandler::Notification(AComponent, Operation);
}

}  // namespace vlk
