#include "core/IdSimpleServer.h"

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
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
  Bind();
  Binding()->Listen(1);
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

bool TIdSimpleServer::WaitForConnection(int32_t ATimeout) {
  TIdSocketHandle* binding = Binding();
  const int32_t slice = FAcceptWait;
  if (ATimeout == TimeoutDefault) ATimeout = TimeoutInfinite;
  if (ATimeout == TimeoutInfinite) {
    for (;;) {
      if (binding->Readable(slice)) return true;
      if (FAbortedRequested) return false;
    }
  }
  while (slice < ATimeout) {
    if (binding->Readable(slice)) return true;
    if (FAbortedRequested) return false;
    ATimeout -= slice;
  }
  return binding->Readable(ATimeout > 0 ? ATimeout : 0);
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

void TIdSimpleServer::Listen(int32_t ATimeout) {
  if (!FListening) BeginListen();
  bool accepted = false;
  try {
    if (WaitForConnection(ATimeout)) {
      Binding()->Accept(FListenHandle);
      FIOHandler->AfterAccept();
      accepted = true;
    }
  } catch (...) {
    CloseListenHandle();
    throw;
  }
  CloseListenHandle();
  if (!accepted) throw EIdAcceptTimeout(RSAcceptTimeout);
}

void TIdSimpleServer::FireBeforeBind() {
  if (FOnBeforeBind) FOnBeforeBind(this);
}

void TIdSimpleServer::FireAfterBind() {
  if (FOnAfterBind) FOnAfterBind(this);
}

}  // namespace vlk
