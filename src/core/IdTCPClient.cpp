/*
 * Opens an outgoing TCP connection and keeps the settings for it. Each setting lives in a field
 * here, so it can be set before a handler exists, and the setters also forward it to a handler
 * that is present. Connect checks host and port, creates a handler if there is none, copies all
 * the settings into it and opens it. When a step after that fails, the handler is closed and the
 * first exception goes on to the caller.
 */
#include "core/IdTCPClient.h"

#include "core/IdExceptionCore.h"
#include "core/IdIOHandlerStack.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

void TIdTCPClientCustom::InitializeComponent() {
  TIdTCPConnection::InitializeComponent();
  FReadTimeout = TimeoutDefault;
  FBoundPort = 0;
  FBoundPortMin = 0;
  FBoundPortMax = 0;
  FUseNagle = true;
}

void TIdTCPClientCustom::PassSettingsToIOHandler() {
  if (FIOHandler == nullptr) return;
  FIOHandler->SetPort(FPort);
  FIOHandler->SetHost(FHost);
  FIOHandler->SetConnectTimeout(FConnectTimeout);
  FIOHandler->SetReadTimeout(FReadTimeout);
  // The settings below exist only on a socket handler; with another kind of handler they stay in
  // the fields.
  if (FSocket != nullptr) {
    FSocket->SetBoundIP(FBoundIP);
    FSocket->SetBoundPort(FBoundPort);
    FSocket->SetBoundPortMin(FBoundPortMin);
    FSocket->SetBoundPortMax(FBoundPortMax);
    FSocket->SetIPVersion(FIPVersion);
    FSocket->SetReuseSocket(FReuseSocket);
    FSocket->SetUseNagle(FUseNagle);
    FSocket->SetOnBeforeBind(FOnBeforeBind);
    FSocket->SetOnAfterBind(FOnAfterBind);
    FSocket->SetOnSocketAllocated(FOnSocketAllocated);
  }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
  // The base class must take over the handler first, since PassSettingsToIOHandler works on
  // FIOHandler and FSocket. With nullptr the second call returns at once.
  TIdTCPConnection::SetIOHandler(AValue);
  PassSettingsToIOHandler();
}

TIdIOHandler* TIdTCPClientCustom::CreateImplicitIOHandler() {
  // Must come before the request for a default handler, so that there is one to make.
  RegisterIOHandlerStackAsDefault();
  return TIdIOHandler::MakeDefaultIOHandler(this);
}

void TIdTCPClientCustom::Connect() {
  // The three checks run before a handler is created, so a refused call does not leave a new one
  // behind.
  if (Connected()) throw EIdAlreadyConnected(RSAlreadyConnected);
  if (FHost.empty()) throw EIdHostRequired(String());
  if (FPort == 0) throw EIdPortRequired(String());
  if (FIOHandler == nullptr) {
    TIdIOHandler* handler = CreateImplicitIOHandler();
    SetIOHandler(handler);
    handler->SetOnStatus(FOnStatus);
    // Marks the handler as made here. After a failure only such a handler is detached; one
    // supplied by the caller stays attached for the next try.
    FManagedIOHandler = true;
  }
  try {
    // Repeated for a handler that was attached earlier: values changed directly on it are
    // overwritten by the fields before it opens.
    PassSettingsToIOHandler();
    FIOHandler->Open();
    if (FIOHandler->Intercept() != nullptr) FIOHandler->Intercept()->Connect(this);
    ReportStatus(hsConnected, {FHost});
    // Still inside the try block, so an exception from the OnConnected handler also closes the
    // connection.
    NotifyConnected();
  } catch (...) {
    // The connect's own failure is what the caller needs to see; a failure
    // while cleaning up must not replace it.
    if (FIOHandler != nullptr) {
      try {
        FIOHandler->Close();
      } catch (...) {
      }
      if (FManagedIOHandler) SetIOHandler(nullptr);
    }
    // Rethrows the connect's exception; the one swallowed above is already finished with.
    throw;
  }
}

void TIdTCPClientCustom::Connect(const String& AHost) {
  // The new host stays set even when Connect raises.
  SetHost(AHost);
  Connect();
}

void TIdTCPClientCustom::Connect(const String& AHost, uint16_t APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

String TIdTCPClientCustom::ConnectAndGetAll() {
  Connect();
  // Set up only after Connect has succeeded. It disconnects once the data has been read, and also
  // when reading raises.
  const auto disconnect = ScopeExit([&] { Disconnect(); });
  return FIOHandler->AllData();
}

void TIdTCPClientCustom::NotifyConnected() {
  if (FOnConnected) FOnConnected(this);
}

// ---------------------------------------------------------------------------
// Settings

void TIdTCPClientCustom::SetBoundIP(const String& AValue) {
  FBoundIP = AValue;
  // Without a socket handler the value waits in the field until PassSettingsToIOHandler hands it
  // over. The other setters follow the same pattern.
  if (FSocket != nullptr) FSocket->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t AValue) {
  FBoundPort = AValue;
  if (FSocket != nullptr) FSocket->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
  FBoundPortMax = AValue;
  if (FSocket != nullptr) FSocket->SetBoundPortMax(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
  FBoundPortMin = AValue;
  if (FSocket != nullptr) FSocket->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  FConnectTimeout = AValue;
  if (FIOHandler != nullptr) FIOHandler->SetConnectTimeout(AValue);
}

void TIdTCPClientCustom::SetHost(const String& AValue) {
  FHost = AValue;
  if (FIOHandler != nullptr) FIOHandler->SetHost(AValue);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
  FIPVersion = AValue;
  if (FSocket != nullptr) FSocket->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetPort(uint16_t AValue) {
  FPort = AValue;
  if (FIOHandler != nullptr) FIOHandler->SetPort(AValue);
}

int32_t TIdTCPClientCustom::ReadTimeout() const {
  // The handler's value wins, as it may have been changed directly; the field answers only while
  // there is no handler.
  return FIOHandler != nullptr ? FIOHandler->ReadTimeout() : FReadTimeout;
}

void TIdTCPClientCustom::SetReadTimeout(int32_t AValue) {
  FReadTimeout = AValue;
  if (FIOHandler != nullptr) FIOHandler->SetReadTimeout(AValue);
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const {
  return FSocket != nullptr ? FSocket->ReuseSocket() : FReuseSocket;
}

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
  FReuseSocket = AValue;
  if (FSocket != nullptr) FSocket->SetReuseSocket(AValue);
}

bool TIdTCPClientCustom::UseNagle() const { return FSocket != nullptr ? FSocket->UseNagle() : FUseNagle; }

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FSocket != nullptr) FSocket->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetOnBeforeBind(TNotifyEvent AValue) {
  FOnBeforeBind = std::move(AValue);
  // Passes the field, because AValue has been moved from. The two setters below do the same.
  if (FSocket != nullptr) FSocket->SetOnBeforeBind(FOnBeforeBind);
}

void TIdTCPClientCustom::SetOnAfterBind(TNotifyEvent AValue) {
  FOnAfterBind = std::move(AValue);
  if (FSocket != nullptr) FSocket->SetOnAfterBind(FOnAfterBind);
}

void TIdTCPClientCustom::SetOnSocketAllocated(TNotifyEvent AValue) {
  FOnSocketAllocated = std::move(AValue);
  if (FSocket != nullptr) FSocket->SetOnSocketAllocated(FOnSocketAllocated);
}

}  // namespace vlk
