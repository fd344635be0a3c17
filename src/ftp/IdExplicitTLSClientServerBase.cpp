/*
 * Keeps a TCP client's TLS setting in step with its port and I/O handler, and turns a failed
 * negotiation into either a decision to go on or a closed connection and an exception. Once
 * loading is over, setting changes pass through SetUseTLS, also when SetIOHandler or Loaded finds
 * no secure handler. Connect picks clear text or TLS for the start of the connection, and
 * StartTLSHandshake switches a clear connection over later. The failure steps ask their event only
 * when TLS is not required.
 */
#include "ftp/IdExplicitTLSClientServerBase.h"

#include <exception>

namespace vlk {

TIdExplicitTLSClient::TIdExplicitTLSClient(TComponent* AOwner) : TIdTCPClientCustom(AOwner) {}

TIdExplicitTLSClient::~TIdExplicitTLSClient() = default;

void TIdExplicitTLSClient::InitializeComponent() {
  TIdTCPClientCustom::InitializeComponent();
  FCapabilities = std::make_unique<TStringList>();
  FUseTLS = utNoTLSSupport;
}

TIdSSLIOHandlerSocketBase* TIdExplicitTLSClient::SecureIOHandler() const {
  return dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
}

void TIdExplicitTLSClient::RequireSecureIOHandler() {
  if (SecureIOHandler() == nullptr) throw EIdTLSClientSSLIOHandlerRequred(RSTLSSSLIOHandlerRequired);
}

void TIdExplicitTLSClient::SetUseTLS(TIdUseTLS AValue) {
  if (Connected()) throw EIdTLSClientCanNotSetWhileConnected(RSTLSSLCanNotSetWhileConnected);
  // While loading, the value is stored without the handler check or the port move, since the
  // handler may be assigned later; Loaded drops it again if no secure one came.
  if (HasState(csLoading)) {
    FUseTLS = AValue;
    return;
  }
  if (AValue != utNoTLSSupport) RequireSecureIOHandler();
  if (AValue != FUseTLS) {
    // Only the protocol's standard ports move; a port the user chose stays.
    if (AValue == utUseImplicitTLS) {
      // With ports 21 and 990, choosing implicit TLS turns 21 into 990 and leaving it turns 990
      // back into 21; 2121 matches neither and stays.
      if (Port() == FRegularProtPort) SetPort(FImplicitTLSProtPort);
    } else if (Port() == FImplicitTLSProtPort) {
      SetPort(FRegularProtPort);
    }
    FUseTLS = AValue;
  }
}

void TIdExplicitTLSClient::SetIOHandler(TIdIOHandler* AValue) {
  TIdTCPClientCustom::SetIOHandler(AValue);
  if (dynamic_cast<TIdSSLIOHandlerSocketBase*>(AValue) == nullptr && FUseTLS != utNoTLSSupport) {
    SetUseTLS(utNoTLSSupport);
  }
}

void TIdExplicitTLSClient::Loaded() {
  TIdTCPClientCustom::Loaded();
  if (SecureIOHandler() == nullptr) SetUseTLS(utNoTLSSupport);
}

void TIdExplicitTLSClient::Connect() {
  if (FUseTLS == utUseRequireTLS || FUseTLS == utUseExplicitTLS) {
    As<TIdSSLIOHandlerSocketBase>(IOHandler());
    if (IOHandler() == nullptr) RaiseInvalidCast();
  }
  // Pass-through means clear text, so only implicit mode has TLS on from the first byte.
  if (auto* ssl = SecureIOHandler()) ssl->SetPassThrough(FUseTLS != utUseImplicitTLS);
  TIdTCPClientCustom::Connect();
}

void TIdExplicitTLSClient::StartTLSHandshake() {
  auto* ssl = SecureIOHandler();
  if (ssl == nullptr) return;
  try {
    ssl->SetPassThrough(false);
  } catch (const EIdTLSInputAcrossSwitch&) {
    // Not a handshake that failed but injected input: no event may decide
    // to go on in clear text; the connection is closed already.
    throw;
  } catch (const Exception& e) {
    ProcessTLSHandShakeFailure(e.Message());
  }
}

bool TIdExplicitTLSClient::DoOnTLSNotAvailable() {
  // Starts as true: with no event assigned, a server without TLS is used in clear text. The other
  // two events start as false and so end the session.
  bool go = true;
  if (FOnTLSNotAvailable) FOnTLSNotAvailable(this, go);
  return go;
}

bool TIdExplicitTLSClient::DoOnTLSNegCmdFailed() {
  bool go = false;
  if (FOnTLSNegCmdFailed) FOnTLSNegCmdFailed(this, go);
  return go;
}

bool TIdExplicitTLSClient::DoOnTLSHandShakeFailed() {
  bool go = false;
  if (FOnTLSHandShakeFailed) FOnTLSHandShakeFailed(this, go);
  return go;
}

void TIdExplicitTLSClient::ProcessTLSHandShakeFailure(const String& AReason) {
  if (FUseTLS != utUseRequireTLS && DoOnTLSHandShakeFailed()) return;
  if (Connected()) Disconnect(false);
  String message = RSTLSSSLNotAvailable;
  if (!AReason.empty()) message += u" " + AReason;
  // The handler's own failure (a refused certificate, a time-out) stays
  // attached, so that a caller can tell them apart without reading text.
  std::throw_with_nested(EIdTLSClientTLSHandShakeFailed(message));
}

void TIdExplicitTLSClient::ProcessTLSNegCmdFailure() {
  // Required TLS never reaches the event, so no application code can allow clear text here.
  if (FUseTLS == utUseRequireTLS) {
    if (Connected()) Disconnect(true);
    throw EIdTLSClientTLSNotAvailable(RSTLSSSLNotAvailable);
  }
  if (DoOnTLSNegCmdFailed()) return;
  if (Connected()) Disconnect(true);
  throw EIdTLSClientTLSNotAvailable(RSTLSSSLSSLCmdFailed);
}

void TIdExplicitTLSClient::ProcessTLSNotAvail() {
  if (FUseTLS != utUseRequireTLS && DoOnTLSNotAvailable()) return;
  if (Connected()) Disconnect(true);
  throw EIdTLSClientTLSNotAvailable(RSTLSSSLSSLCmdFailed);
}

}  // namespace vlk
