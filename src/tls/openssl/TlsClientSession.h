// A client-side TLS session on libssl over one connected socket handle: the
// context with its settings (minimum version, trust, client certificate,
// pinned fingerprint or explicitly no verification), the handshake with SNI
// and the host-name check, reads and writes with time-outs, close-notify in
// both directions (for data-connection ends and for returning a control
// connection to clear text), truncation detection, and session keeping so
// that a second connection can resume the first one's session.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "global/IdException.h"
#include "stack/IdSocketHandle.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct bio_method_st;

namespace vlk {

// Every failure of the TLS layer.
VLK_DECLARE_EXCEPTION(ETlsError, EIdException);
// The settings cannot be applied (unreadable CA file, certificate or key).
VLK_DECLARE_EXCEPTION(ETlsSettingsError, ETlsError);
// The handshake did not complete: the peer dropped it, spoke something other
// than TLS, refused our parameters, or the time ran out.
VLK_DECLARE_EXCEPTION(ETlsHandshakeError, ETlsError);
// The handshake completed but the server's certificate was rejected (chain,
// name, validity or pinned fingerprint); the message says why.
VLK_DECLARE_EXCEPTION(ETlsCertificateError, ETlsHandshakeError);
// The peer closed the connection without close-notify before everything
// expected had arrived: the data may be cut short.
VLK_DECLARE_EXCEPTION(ETlsTruncatedError, ETlsError);

enum TTlsMinVersion { tmvTLS12, tmvTLS13 };

enum TTlsVerifyMode {
  // The chain against the system trust store (or CAFile) and the name
  // against the host connected to. On Windows the system trust store is
  // Windows' own (ROOT, CA, Disallowed; see TlsHostTrust.h).
  tvmVerifyPeer,
  // Only the SHA-256 fingerprint of the server's certificate counts.
  tvmPinnedFingerprint,
  // No check at all; for test servers, never the default.
  tvmNoVerification,
};

struct TTlsSettings {
  TTlsMinVersion MinVersion = tmvTLS12;
  TTlsVerifyMode VerifyMode = tvmVerifyPeer;
  // PEM file of trusted certificates; empty: the system trust store.
  String CAFile;
  // Client certificate (chain) and private key, PEM; both or neither.
  String CertFile;
  String KeyFile;
  // Hex SHA-256 of the certificate's DER form; colons and case are ignored.
  // Checked in tvmPinnedFingerprint mode, and on top of the chain and name
  // checks in tvmVerifyPeer mode when given.
  String PinnedFingerprint;
  // Bound on the whole handshake, milliseconds.
  int32_t HandshakeTimeout = 30000;
  // How long a close waits for the peer's close-notify, milliseconds.
  int32_t CloseNotifyTimeout = 5000;
};

// One libssl context with its settings and the latest session of the
// connection that keeps sessions; shared by a handler and its clones so that
// data connections resume the control connection's session.
class TTlsClientContext {
 public:
  // Raises ETlsSettingsError when a file cannot be used.
  static std::shared_ptr<TTlsClientContext> Make(const TTlsSettings& ASettings);
  ~TTlsClientContext();
  TTlsClientContext(const TTlsClientContext&) = delete;
  TTlsClientContext& operator=(const TTlsClientContext&) = delete;

  const TTlsSettings& Settings() const { return FSettings; }
  ssl_ctx_st* Native() const { return FContext; }
  // The host name the certificate is checked against: set by the first
  // handshake, reused by the clones (whose peer is a bare address).
  String VerifyHost() const;
  void SetVerifyHost(const String& AHost);
  // A copy of the session to offer for resumption (owned by the caller), or null.
  ssl_session_st* TakeSessionReference() const;
  void KeepSession(ssl_session_st* ASession);  // takes the reference
  bool HasSession() const;

 private:
  explicit TTlsClientContext(const TTlsSettings& ASettings);
  TTlsSettings FSettings;
  ssl_ctx_st* FContext = nullptr;
  // What the host's trust needs while the context lives (it is freed first).
  std::shared_ptr<void> FHostTrust;
  mutable std::mutex FLock;
  ssl_session_st* FSession = nullptr;
  String FVerifyHost;
};

class TTlsClientSession {
 public:
  // AKeepsSessions: sessions (TLS 1.3 tickets arrive after the handshake)
  // are stored in the context for resumption by later connections.
  TTlsClientSession(std::shared_ptr<TTlsClientContext> AContext, TIdSocketHandle* ASocket, bool AKeepsSessions,
                    bool AReadAhead = false);
  ~TTlsClientSession();
  TTlsClientSession(const TTlsClientSession&) = delete;
  TTlsClientSession& operator=(const TTlsClientSession&) = delete;

  // The client handshake; AHost is the name for SNI and the certificate check
  // (empty: the context's VerifyHost). Offers the context's session when
  // there is one. Raises ETlsHandshakeError / ETlsCertificateError.
  void Handshake(const String& AHost);
  // Up to ALength bytes, waiting at most ATimeout ms in all (negative: no
  // limit; 0: no wait at all, only what has arrived); -1 when the time ran
  // out with nothing to give; 0 after the
  // peer's close-notify (or an unclean close once the expected size arrived).
  // Raises ETlsTruncatedError, ETlsError and the socket's errors.
  int32_t Read(uint8_t* ABuffer, int32_t ALength, int32_t ATimeout);
  // Sends all ALength bytes; returns ALength.
  int32_t Write(const uint8_t* ABuffer, int32_t ALength);
  // Sends close-notify (once) and, with AWaitForPeer, waits up to the
  // settings' CloseNotifyTimeout for the peer's; true when it came. Bytes the
  // peer sends after its close-notify stay on the socket, in clear.
  bool Shutdown(bool AWaitForPeer);
  // Decrypted bytes or unprocessed records are held already.
  bool HasPending() const;
  bool Established() const { return FEstablished; }
  bool SessionReused() const;
  bool PeerClosedCleanly() const { return FPeerClosed; }
  // Bytes expected in all (a download's announced size; -1: unknown). An
  // unclean close is then tolerated once that many bytes were read.
  void SetExpectedSize(int64_t ASize) { FExpectedSize = ASize; }
  int64_t BytesRead() const { return FBytesRead; }
  String ProtocolVersion() const;
  String CipherName() const;

  // For the socket glue only.
  TIdSocketHandle* Socket() const { return FSocket; }
  int32_t WaitTimeout() const { return FWaitTimeout; }
  // How long a write waits for the peer to make room (negative: no limit).
  int32_t SendTimeout() const { return FSendTimeout; }
  void SetSendTimeout(int32_t AValue) { FSendTimeout = AValue; }
  void SetPendingError(std::exception_ptr AError) { FPendingError = std::move(AError); }
  // The wait for data ran out. A flag, not an exception: a read that may
  // not wait (the usual case during a bulk transfer) ends this way once per
  // record, and building and throwing an exception each time cost more CPU
  // than decrypting the record.
  void SetPendingTimeout() { FPendingTimeout = true; }
  bool KeepsSessions() const { return FKeepsSessions; }
  TTlsClientContext* Context() const { return FContext.get(); }

 private:
  [[noreturn]] void RaiseFailure(int32_t AResult, const String& AWhat);
  void CheckPinnedFingerprint();
  void RethrowPending();
  bool HasPendingFailure() const { return FPendingTimeout || FPendingError != nullptr; }
  void ClearPendingFailure() {
    FPendingTimeout = false;
    FPendingError = nullptr;
  }
  // Every call into the engine starts with no wait time-out recorded, and
  // without a time-out left by an earlier read that returned data (the
  // engine looked for more and found none): that one is no wait of this call.
  void StartOperation() {
    FWaitTimeout = -1;
    FPendingTimeout = false;
  }

  std::shared_ptr<TTlsClientContext> FContext;
  TIdSocketHandle* FSocket;
  struct SslFree {
    void operator()(ssl_st* ASsl) const noexcept;
  };
  std::unique_ptr<ssl_st, SslFree> FSsl;
  bool FKeepsSessions;
  bool FEstablished = false;
  bool FPeerClosed = false;
  bool FCloseSent = false;
  int32_t FWaitTimeout = -1;
  int32_t FSendTimeout = -1;
  int64_t FExpectedSize = -1;
  int64_t FBytesRead = 0;
  String FHost;
  std::exception_ptr FPendingError;
  bool FPendingTimeout = false;
};

// Lower-case hex SHA-256 of a DER certificate, without separators.
String TlsFingerprintOfDer(const uint8_t* ADer, size_t ALength);

}  // namespace vlk
