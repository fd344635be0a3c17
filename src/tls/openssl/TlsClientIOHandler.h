// The secure socket I/O handler on libssl: clear bytes while PassThrough is
// true, TLS while it is false. Switching to false on a connected socket runs
// the client handshake (and on a socket that connects later, the handshake
// follows the connect: implicit TLS); switching back to true sends
// close-notify, waits a bounded time for the server's and goes on in clear
// text (the control connection after "CCC"). Clones share the settings and
// the TLS session, so protected data connections resume the control
// connection's session as servers that check session reuse demand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tls/IdSSL.h"
#include "tls/openssl/TlsClientSession.h"

namespace vlk {

// After each completed handshake: whether the session was resumed.
using TTlsSessionStartedEvent = std::function<void(TObject* ASender, bool AResumed)>;

class TIdTLSClientIOHandler : public TIdSSLIOHandlerSocketBase {
 public:
  explicit TIdTLSClientIOHandler(TComponent* AOwner = nullptr);
  ~TIdTLSClientIOHandler() override;

  static const TIdIOHandlerClass& ClassType();

  // Verification, minimum version, CA file, client certificate. Changing
  // them starts a fresh context (no session to resume).
  const TTlsSettings& TlsSettings() const { return FSettings; }
  void SetTlsSettings(const TTlsSettings& AValue);

  // Runs the client handshake when switched to false on a connected socket
  // (raising ETlsHandshakeError or ETlsCertificateError, the socket closed);
  // switched to true, ends TLS with close-notify and continues in clear.
  void SetPassThrough(bool Value) override;
  // An unconnected handler with the same settings that resumes this
  // handler's TLS session.
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override;
  // The handshake on the current connection.
  void StartSSL() override;

  // Sends close-notify first (a data connection that sent data waits a
  // bounded time for the server's), then closes the socket.
  void Close() override;
  bool Readable(int32_t AMSec = TimeoutDefault) override;
  // No whole-file send straight to the socket while TLS is on: the bytes
  // must go through the session.
  int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false) override;

  // The data connection's session was resumed from the control connection's.
  bool SessionReused() const { return FSessionReused; }
  // "TLSv1.3" and the like, and the cipher; empty without TLS.
  String TlsVersion() const;
  String CipherName() const;
  // The size a download announced (-1: unknown). A server that closes
  // without close-notify raises ETlsTruncatedError unless that much arrived.
  void SetExpectedSize(int64_t ASize) override;

  // Fired by this handler and by its clones (the data connections), so a
  // caller sees whether each data connection resumed the control session.
  const TTlsSessionStartedEvent& OnSessionStarted() const { return FOnSessionStarted; }
  void SetOnSessionStarted(TTlsSessionStartedEvent AValue) { FOnSessionStarted = std::move(AValue); }

  String ClassName() const override { return u"TIdTLSClientIOHandler"; }

 protected:
  void ConnectSocket() override;
  // Takes only what the session can give without waiting (would-block when
  // nothing): the handler waits for the socket only then, so bulk data is
  // read without a wait call before each read.
  int32_t ReceiveEncrypted(TIdBytes& VBuffer) override;
  // Decrypts straight into the input buffer, as many records as have
  // arrived (up to ALength), not one record per call.
  int32_t ReceiveFromSourceInto(uint8_t* ABuffer, int32_t ALength) override;
  bool ReceivesWithoutWaiting() override;
  int32_t SendEncrypted(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

 private:
  // One read of the session without waiting, as ReceiveEncrypted answers.
  int32_t ReadSessionNow(uint8_t* ABuffer, int32_t ALength);

  std::shared_ptr<TTlsClientContext> Context();
  void StartSession();
  void EndSession(bool AWaitForPeer);
  void DoSessionStarted();

  TTlsSettings FSettings;
  std::shared_ptr<TTlsClientContext> FContext;
  std::unique_ptr<TTlsClientSession> FSession;
  bool FIsClone = false;
  bool FSentData = false;
  bool FSessionReused = false;
  int64_t FExpectedSize = -1;
  // A failure met after some records were already taken: raised by the
  // next read, so the bytes before it reach the reader first.
  std::exception_ptr FDeferredError;
  TTlsSessionStartedEvent FOnSessionStarted;
};

// The registry's name for this engine.
inline constexpr char16_t TLSEngineProductName[] = u"OpenSSL";

// Lists the engine in GSSLRegistry() under TLSEngineProductName (once).
void RegisterTLSClientIOHandler();

}  // namespace vlk
