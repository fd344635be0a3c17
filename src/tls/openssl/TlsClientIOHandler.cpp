#include "tls/openssl/TlsClientIOHandler.h"

#include <mutex>

#include "platform/rtl/ScopeExit.h"
#include "stack/IdStack.h"
#include "stack/IdStackConsts.h"

namespace vlk {

TIdTLSClientIOHandler::TIdTLSClientIOHandler(TComponent* AOwner) : TIdSSLIOHandlerSocketBase(AOwner) {}

TIdTLSClientIOHandler::~TIdTLSClientIOHandler() {
  // A data connection may be dropped without a close (the active-mode
  // upload ends that way): the server must still see close-notify, or it
  // takes the upload for a cut one.
  try {
    EndSession(FIsClone && FSentData);
  } catch (const std::exception&) {
  }
}

const TIdIOHandlerClass& TIdTLSClientIOHandler::ClassType() {
  static const TIdIOHandlerClass type(u"TIdTLSClientIOHandler", &TIdSSLIOHandlerSocketBase::ClassType(),
                                      &MakeIOHandlerOf<TIdTLSClientIOHandler>);
  return type;
}

void TIdTLSClientIOHandler::SetTlsSettings(const TTlsSettings& AValue) {
  FSettings = AValue;
  FContext.reset();
}

std::shared_ptr<TTlsClientContext> TIdTLSClientIOHandler::Context() {
  if (!FContext) FContext = TTlsClientContext::Make(FSettings);
  return FContext;
}

void TIdTLSClientIOHandler::StartSession() {
  RefuseInputAcrossSwitch();
  FSession.reset();
  FSessionReused = false;
  FSentData = false;
  // Data connections never return to clear text, so they may read ahead.
  auto session = std::make_unique<TTlsClientSession>(Context(), FBinding.get(), !FIsClone, FIsClone);
  session->SetExpectedSize(FExpectedSize);
  try {
    // A clone's peer is the address of a data connection; the certificate is
    // checked against the name the control connection was made to.
    session->Handshake(FIsClone ? String() : FHost);
  } catch (...) {
    TIdSSLIOHandlerSocketBase::Close();
    throw;
  }
  FSessionReused = session->SessionReused();
  FSession = std::move(session);
  DoSessionStarted();
}

void TIdTLSClientIOHandler::DoSessionStarted() {
  if (FOnSessionStarted) FOnSessionStarted(this, FSessionReused);
}

void TIdTLSClientIOHandler::EndSession(bool AWaitForPeer) {
  if (!FSession) return;
  std::unique_ptr<TTlsClientSession> session = std::move(FSession);
  if (BindingAllocated()) session->Shutdown(AWaitForPeer);
}

void TIdTLSClientIOHandler::SetPassThrough(bool Value) {
  const bool was = fPassThrough;
  TIdSSLIOHandlerSocketBase::SetPassThrough(Value);
  if (!Value) {
    if (!FSession && BindingAllocated()) StartSession();
  } else if (!was) {
    // Back to clear text ("CCC"): both close-notifies, then plain bytes.
    EndSession(true);
  }
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdTLSClientIOHandler::Clone() {
  std::unique_ptr<TIdTLSClientIOHandler> clone = Create<TIdTLSClientIOHandler>();
  clone->FSettings = FSettings;
  clone->FContext = Context();
  clone->FIsClone = true;
  clone->FOnSessionStarted = FOnSessionStarted;
  clone->SetIPVersion(IPVersion());
  return clone;
}

void TIdTLSClientIOHandler::StartSSL() {
  if (!fPassThrough && FSession) return;
  TIdSSLIOHandlerSocketBase::SetPassThrough(false);
  StartSession();
}

void TIdTLSClientIOHandler::ConnectSocket() {
  // A proxy's negotiation is between us and the proxy, in clear text; TLS
  // is with the host behind it. Implicit TLS: the handshake follows the
  // connect at once (and refuses anything the proxy sent beyond its reply).
  const bool implicitTLS = !fPassThrough;
  {
    fPassThrough = true;
    const auto restore = ScopeExit([&] { fPassThrough = !implicitTLS; });
    TIdSSLIOHandlerSocketBase::ConnectSocket();
  }
  if (implicitTLS) StartSession();
}

void TIdTLSClientIOHandler::Close() {
  // After an upload the server answers our close-notify with its own once
  // it has everything; waiting for it keeps the final reply in step.
  EndSession(FIsClone && FSentData);
  TIdSSLIOHandlerSocketBase::Close();
}

bool TIdTLSClientIOHandler::Readable(int32_t AMSec) {
  if (!fPassThrough && FSession && FSession->HasPending()) return true;
  return TIdSSLIOHandlerSocketBase::Readable(AMSec);
}

int64_t TIdTLSClientIOHandler::WriteFile(const String& AFile, bool AEnableTransferFile) {
  return TIdSSLIOHandlerSocketBase::WriteFile(AFile, AEnableTransferFile && fPassThrough);
}

String TIdTLSClientIOHandler::TlsVersion() const { return FSession ? FSession->ProtocolVersion() : String(); }

String TIdTLSClientIOHandler::CipherName() const { return FSession ? FSession->CipherName() : String(); }

void TIdTLSClientIOHandler::SetExpectedSize(int64_t ASize) {
  FExpectedSize = ASize;
  if (FSession) FSession->SetExpectedSize(ASize);
}

int32_t TIdTLSClientIOHandler::ReadSessionNow(uint8_t* ABuffer, int32_t ALength) {
  if (FDeferredError) {
    std::exception_ptr e = std::move(FDeferredError);
    FDeferredError = nullptr;
    std::rethrow_exception(e);
  }
  if (!FSession) {
    if (!BindingAllocated()) return 0;
    StartSession();
  }
  const int32_t n = FSession->Read(ABuffer, ALength, 0);
  if (n < 0) {
    // Nothing decrypted yet: reported like a socket with nothing to read.
    GlobalStack->WSSetLastError(Id_WSAEWOULDBLOCK);
    return -1;
  }
  return n;
}

int32_t TIdTLSClientIOHandler::ReceiveEncrypted(TIdBytes& VBuffer) {
  return ReadSessionNow(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TIdTLSClientIOHandler::ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) {
  if (fPassThrough) return TIdSSLIOHandlerSocketBase::ReceiveFromSourceInto(ABuffer, ALength);
  int32_t total = ReadSessionNow(ABuffer, ALength);
  // A read gives one record at most; the records that have arrived behind
  // it go into the same block.
  while (total > 0 && total < ALength) {
    int32_t n;
    try {
      n = ReadSessionNow(ABuffer + total, ALength - total);
    } catch (...) {
      FDeferredError = std::current_exception();
      break;
    }
    if (n <= 0) break;
    total += n;
  }
  return total;
}

bool TIdTLSClientIOHandler::ReceivesWithoutWaiting() {
  return fPassThrough ? TIdSSLIOHandlerSocketBase::ReceivesWithoutWaiting() : BindingAllocated();
}

int32_t TIdTLSClientIOHandler::SendEncrypted(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  if (!FSession) StartSession();
  FSentData = true;
  FSession->SetSendTimeout(ResolveTimeout(TimeoutDefault));
  return FSession->Write(ABuffer.data() + AOffset, ALength);
}

void RegisterTLSClientIOHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIdSSLRegEntry* entry = GSSLRegistry().Add();
    entry->SetProductName(TLSEngineProductName);
    entry->SetDescription(u"Client-side TLS 1.2 and 1.3 on libssl");
    TIdClientSSLClass cls;
    cls.Name = u"TIdTLSClientIOHandler";
    // Made without an owner: the caller owns what the factory returns.
    cls.Create = [](TComponent*) -> std::unique_ptr<TIdSSLIOHandlerSocketBase> {
      return Create<TIdTLSClientIOHandler>();
    };
    entry->SetClientClass(cls);
  });
}

}  // namespace vlk
