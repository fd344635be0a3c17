/*
 * Runs a TLS client on libssl over a socket handle that it does not own. A custom BIO sends
 * libssl's record bytes through that handle, and the failures it meets are parked in the session,
 * which turns them into exceptions once the C call has returned. A context, shared between
 * sessions, holds the settings, the name to verify and the latest resumable session. A session is
 * built on a context, shakes hands before any reads or writes, and is shut down before the socket
 * closes. Absolute deadlines in the socket glue bound the waits inside libssl calls.
 */
#include "tls/openssl/TlsClientSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/IdExceptionCore.h"
#include "core/IdResourceStringsCore.h"
#include "global/IdResourceStrings.h"
#include "platform/rtl/Strings.h"
#include "stack/IdStack.h"
#include "stack/IdStackBSDBase.h"
#include "tls/openssl/TlsHostTrust.h"

namespace vlk {

namespace {

using Clock = std::chrono::steady_clock;

// What one socket read may take when reading ahead: as much as a plain
// receive asks for.
constexpr size_t kReadAheadBytes = 256 * 1024;

// The socket glue keeps its own state per session; OpenSSL only sees a BIO
// whose data pointer is this.
struct SocketGlue {
  // Not owned. The session owns the SSL object, which owns the BIO and with it this glue, so the
  // pointer outlives its user.
  TTlsClientSession* Session = nullptr;
  TIdBytes Buffer;
  // Set when the socket reports an orderly end and not reset afterwards; it lets the callers tell
  // a dropped connection from other libssl errors.
  bool Eof = false;
  // While set, Deadline caps the waits of reads and writes alike. Handshake, Read and Shutdown set
  // it and clear it when done, since an expired deadline left behind would cut short the next
  // Write.
  bool HasDeadline = false;
  Clock::time_point Deadline;
};

// The smaller of the caller's time-out and the time left, where a negative time-out means no
// limit. With 3000 ms left, -1 gives 3000 and 500 gives 500; once the deadline has passed, the
// result is 0, which GlueRead takes as "do not wait".
int32_t RemainingWait(const SocketGlue& glue, int32_t ATimeout) {
  if (!glue.HasDeadline) return ATimeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(glue.Deadline - Clock::now()).count();
  const int32_t bounded = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
  return ATimeout < 0 ? bounded : std::min(ATimeout, bounded);
}

// Exceptions must not cross OpenSSL's C frames: the glue catches them and
// the session raises them again once OpenSSL returned.
int GlueRead(BIO* ABio, char* AOut, int ALength) {
  // Three outcomes matter to the callers: 0 with Eof set for an orderly end, -1 with the retry
  // flag for a wait that ran out (libssl reports SSL_ERROR_WANT_READ), and -1 without the flag for
  // an exception parked in the session.
  auto* glue = static_cast<SocketGlue*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  if (ALength <= 0) return 0;
  try {
    TIdSocketHandle* socket = glue->Session->Socket();
    // Received first, waited for only when nothing has arrived; without
    // read-ahead exactly the size OpenSSL asked for, so nothing past a
    // record is taken off the socket.
    for (;;) {
      const int32_t n = socket->ReceiveNow(AOut, ALength);
      if (n > 0) return n;
      if (n == 0) {
        glue->Eof = true;
        return 0;
      }
      // Would-block merely means that nothing has arrived yet, so it leads to the wait below;
      // other errors go to the stack's error check.
      if (GlobalStack->WSGetLastError() != Id_WSAEWOULDBLOCK) GlobalStack->CheckForSocketError(n);
      const int32_t wait = RemainingWait(*glue, glue->Session->WaitTimeout());
      if (wait == 0 || !socket->Readable(wait)) {
        glue->Session->SetPendingTimeout();
        BIO_set_retry_read(ABio);
        return -1;
      }
    }
  } catch (...) {
    glue->Session->SetPendingError(std::current_exception());
    return -1;
  }
}

// Loops until everything is sent, so libssl sees either a complete write or a failure and has no
// partial write to resume. Without a deadline each pass gets the full send time-out again, so the
// limit applies to a stall and not to the whole buffer.
int GlueWrite(BIO* ABio, const char* AIn, int ALength) {
  auto* glue = static_cast<SocketGlue*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  if (ALength <= 0) return 0;
  try {
    int32_t sent = 0;
    while (sent < ALength) {
      TIdSocketHandle* socket = glue->Session->Socket();
      // A peer that stops reading holds the write no longer than the
      // session's send time-out (and a handshake no longer than its own).
      const int32_t n =
          socket->SendWithin(AIn + sent, ALength - sent, RemainingWait(*glue, glue->Session->SendTimeout()));
      // Zero bytes sent without a socket error is treated as a closed connection; otherwise the
      // loop would spin without progress.
      if (n <= 0) {
        GlobalStack->CheckForSocketError(n);
        throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
      }
      sent += n;
    }
    return ALength;
  } catch (...) {
    glue->Session->SetPendingError(std::current_exception());
    return -1;
  }
}

// Flush must report success although nothing is buffered here, because libssl flushes during the
// handshake and takes 0 as a failure. The data pointer is null between BIO_new and BIO_set_data,
// hence the test for it.
long GlueControl(BIO* ABio, int ACommand, long, void*) {
  auto* glue = static_cast<SocketGlue*>(BIO_get_data(ABio));
  switch (ACommand) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return glue != nullptr && glue->Eof ? 1 : 0;
    default:
      return 0;
  }
}

// A custom BIO starts out uninitialised, and libcrypto refuses reads and writes on it until this
// flag is set.
int GlueCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

// Reached through SSL_free, which drops the BIO's last reference; this is where the glue allocated
// by the session's constructor is deleted.
int GlueDestroy(BIO* ABio) {
  delete static_cast<SocketGlue*>(BIO_get_data(ABio));
  BIO_set_data(ABio, nullptr);
  return 1;
}

// Built once, on first use, and shared by all sessions. It is kept until the process ends, because
// a live BIO points to its method table.
BIO_METHOD* GlueMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vlk socket handle");
    BIO_meth_set_read(m, GlueRead);
    BIO_meth_set_write(m, GlueWrite);
    BIO_meth_set_ctrl(m, GlueControl);
    BIO_meth_set_create(m, GlueCreate);
    BIO_meth_set_destroy(m, GlueDestroy);
    return m;
  }();
  return method;
}

// The same BIO serves both directions, so the read side finds the glue for writes too.
SocketGlue* GlueOf(ssl_st* ASsl) { return static_cast<SocketGlue*>(BIO_get_data(SSL_get_rbio(ASsl))); }

// The text of the oldest queued OpenSSL error (the cause, not a follow-up),
// and the queue cleared.
String TakeOpenSSLError() {
  // An empty result means that the queue held nothing; RaiseFailure then falls back to the numeric
  // error code.
  unsigned long first = 0;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
    if (first == 0) first = e;
  if (first == 0) return {};
  const char* reason = ERR_reason_error_string(first);
  if (reason != nullptr) return Utf8ToString(reason);
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return Utf8ToString(text);
}

String MessageOf(std::exception_ptr AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return Utf8ToString(e.what());
  }
}

// Decides two things in Handshake: whether SNI is sent, and whether the certificate is matched by
// address or by name.
bool IsAddressLiteral(const std::string& AHost) {
  // OpenSSL's own reading of an address, the one it matches the certificate's
  // addresses with; the same on every host.
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(AHost.c_str());
  if (address == nullptr) return false;
  ASN1_OCTET_STRING_free(address);
  return true;
}

// Returns 64 lower-case hex digits, or an empty string for anything else. "AB:CD" becomes "abcd",
// which has 4 digits and so yields empty; 32 pairs joined by 31 colons (95 characters) come out as
// 64 digits.
std::string NormalisedFingerprint(const String& AText) {
  std::string out;
  for (char16_t c : AText) {
    if (c == u':' || c == u' ') continue;
    if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return {};
    out.push_back(static_cast<char>(c));
  }
  return out.size() == 64 ? out : std::string();
}

// Called by libssl from inside a handshake or a read, whenever a resumable session becomes
// available. Returning 0 leaves the reference with libssl; returning 1 claims it, so KeepSession
// must have stored it by then.
int OnNewSession(SSL* ASsl, SSL_SESSION* ASession) {
  auto* session = static_cast<TTlsClientSession*>(SSL_get_app_data(ASsl));
  if (session == nullptr || !session->KeepsSessions()) return 0;
  session->Context()->KeepSession(ASession);
  return 1;  // the reference is ours now
}

}  // namespace

// The 32-byte digest becomes 64 characters. The form has to match what NormalisedFingerprint
// returns, since CheckPinnedFingerprint compares the two as strings.
String TlsFingerprintOfDer(const uint8_t* ADer, size_t ALength) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(ADer, ALength, md, &len, EVP_sha256(), nullptr);
  const std::string hex = HexOfBytes(md, len);
  return String(hex.begin(), hex.end());
}

// ---------------------------------------------------------------------------
// Context

TTlsClientContext::TTlsClientContext(const TTlsSettings& ASettings) : FSettings(ASettings) {}

// The body runs before the members are destroyed, so FHostTrust is still held while the libssl
// context is freed. Each session shares ownership of this object, so it stays until the last of
// them is gone.
TTlsClientContext::~TTlsClientContext() {
  if (FSession != nullptr) SSL_SESSION_free(FSession);
  if (FContext != nullptr) SSL_CTX_free(FContext);
}

std::shared_ptr<TTlsClientContext> TTlsClientContext::Make(const TTlsSettings& ASettings) {
  std::shared_ptr<TTlsClientContext> self(new TTlsClientContext(ASettings));
  StartHostOpenSSL();
  // The error queue belongs to the thread and may hold entries from earlier calls.
  // TakeOpenSSLError reports the oldest entry, so a leftover would be named as the cause of a
  // failure here.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw ETlsSettingsError(u"Cannot create a TLS context: " + TakeOpenSSLError());
  // From here on the context is owned by self, so the throws below release it.
  self->FContext = ctx;
  SSL_CTX_set_min_proto_version(ctx, ASettings.MinVersion == tmvTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // A renegotiation request from the server is refused, never followed.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The client flag makes libssl announce new sessions through the callback; the other keeps it
  // from storing them itself, so the one copy kept is the context's.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);

  if (ASettings.VerifyMode == tvmVerifyPeer) {
    if (!ASettings.CAFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, StringToUtf8(ASettings.CAFile).c_str(), nullptr) != 1)
      throw ETlsSettingsError(u"Cannot read the CA file \"" + ASettings.CAFile + u"\": " + TakeOpenSSLError());
    // The flag is true when no CA file is named. The returned object must live as long as the
    // context and is therefore stored beside it.
    self->FHostTrust = UseHostTrust(ctx, ASettings.CAFile.empty());
  }
  // A pin given with full verification is checked as well: a caller who
  // names a certificate expects no other to pass.
  if ((ASettings.VerifyMode == tvmPinnedFingerprint ||
       (ASettings.VerifyMode == tvmVerifyPeer && !ASettings.PinnedFingerprint.empty())) &&
      NormalisedFingerprint(ASettings.PinnedFingerprint).empty())
    throw ETlsSettingsError(u"The pinned fingerprint is not a SHA-256 fingerprint (64 hex digits).");

  // True when exactly one of the two is given.
  if (ASettings.CertFile.empty() != ASettings.KeyFile.empty())
    throw ETlsSettingsError(u"A client certificate needs both the certificate file and the key file.");
  if (!ASettings.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, StringToUtf8(ASettings.CertFile).c_str()) != 1)
      throw ETlsSettingsError(u"Cannot use the client certificate \"" + ASettings.CertFile + u"\": " +
                              TakeOpenSSLError());
    // The key's own content never goes into a message.
    if (SSL_CTX_use_PrivateKey_file(ctx, StringToUtf8(ASettings.KeyFile).c_str(), SSL_FILETYPE_PEM) != 1)
      throw ETlsSettingsError(u"Cannot use the client key \"" + ASettings.KeyFile + u"\": " + TakeOpenSSLError() +
                              u".");
    // Both files can load and still not match; this finds out now instead of in the middle of a
    // handshake.
    if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      throw ETlsSettingsError(u"The client key does not belong to the client certificate.");
    }
  }
  return self;
}

// Returns a copy made under the lock, since sessions sharing the context may run on different
// threads. FLock covers FVerifyHost and FSession; the settings are fixed at construction and need
// no lock.
String TTlsClientContext::VerifyHost() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FVerifyHost;
}

void TTlsClientContext::SetVerifyHost(const String& AHost) {
  std::lock_guard<std::mutex> lock(FLock);
  FVerifyHost = AHost;
}

// The copy is made under the lock because KeepSession may free the stored session at any moment.
// The caller must free the result.
ssl_session_st* TTlsClientContext::TakeSessionReference() const {
  std::lock_guard<std::mutex> lock(FLock);
  // A copy: libssl treats a TLS 1.3 session it offered as used up, while
  // every data connection of a control connection offers the same one.
  return FSession != nullptr ? SSL_SESSION_dup(FSession) : nullptr;
}

// The latest session wins: when a server sends two tickets, the second replaces the first.
// ASession must come with a reference that the caller gives up.
void TTlsClientContext::KeepSession(ssl_session_st* ASession) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSession != nullptr) SSL_SESSION_free(FSession);
  FSession = ASession;
}

bool TTlsClientContext::HasSession() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSession != nullptr;
}

// ---------------------------------------------------------------------------
// Session

TTlsClientSession::TTlsClientSession(std::shared_ptr<TTlsClientContext> AContext, TIdSocketHandle* ASocket,
                                     bool AKeepsSessions, bool AReadAhead)
    : FContext(std::move(AContext)), FSocket(ASocket), FKeepsSessions(AKeepsSessions) {
  // Leftover errors on this thread would otherwise be reported as the cause if creating the
  // session fails.
  ERR_clear_error();
  FSsl.reset(SSL_new(FContext->Native()));
  if (FSsl == nullptr) throw ETlsError(u"Cannot create a TLS session: " + TakeOpenSSLError());
  BIO* bio = BIO_new(GlueMethod());
  if (bio == nullptr) throw ETlsError(u"Cannot create a TLS session: " + TakeOpenSSLError());
  auto* glue = new SocketGlue;
  glue->Session = this;
  BIO_set_data(bio, glue);
  // One BIO passed for both directions hands over a single reference. From here SSL_free releases
  // the BIO and the glue.
  SSL_set_bio(FSsl.get(), bio, bio);
  // Lets OnNewSession find its way back from the SSL object. The pointer stays valid because the
  // class can be neither copied nor moved.
  SSL_set_app_data(FSsl.get(), this);
  // Reading ahead takes whole socket buffers at a time (fewer calls for bulk
  // data) but may swallow clear text that follows a close-notify, so only
  // connections that never return to clear text use it.
  SSL_set_read_ahead(FSsl.get(), AReadAhead ? 1 : 0);
  // Room for many records per socket read, not one.
  if (AReadAhead) SSL_set_default_read_buffer_len(FSsl.get(), kReadAheadBytes);
  // With automatic retry off, a record without application data ends SSL_read_ex with "want read"
  // instead of libssl reading on by itself. The loop in Read relies on this to decide whether to
  // continue.
  SSL_clear_mode(FSsl.get(), SSL_MODE_AUTO_RETRY);
  SSL_set_connect_state(FSsl.get());
}

void TTlsClientSession::SslFree::operator()(ssl_st* ASsl) const noexcept { SSL_free(ASsl); }

// Sends no close-notify; a caller that wants an orderly end calls Shutdown first. FSsl is declared
// after FContext and so is freed before the context is let go.
TTlsClientSession::~TTlsClientSession() = default;

// Returns normally when nothing is parked. Each failure is cleared before it is thrown, so that a
// later call does not report it again.
void TTlsClientSession::RethrowPending() {
  if (FPendingTimeout) {
    FPendingTimeout = false;
    throw EIdReadTimeout(RSReadTimeout);
  }
  if (FPendingError) {
    std::exception_ptr e = std::move(FPendingError);
    FPendingError = nullptr;
    std::rethrow_exception(e);
  }
}

void TTlsClientSession::Handshake(const String& AHost) {
  FHost = AHost.empty() ? FContext->VerifyHost() : AHost;
  // Stored before the handshake starts, and just by a session that keeps sessions and was given a
  // name, so a data connection cannot replace the name that the others verify against.
  if (FKeepsSessions && !AHost.empty()) FContext->SetVerifyHost(AHost);
  const std::string host = StringToUtf8(FHost);
  const TTlsSettings& settings = FContext->Settings();
  const bool literal = IsAddressLiteral(host);
  // SNI carries DNS names, not address literals, so none is sent for an address.
  if (!host.empty() && !literal) SSL_set_tlsext_host_name(FSsl.get(), host.c_str());
  if (settings.VerifyMode == tvmVerifyPeer) {
    // Without a name the chain alone would be checked, and a valid certificate for any other host
    // would pass.
    if (host.empty()) throw ETlsHandshakeError(u"No host name to check the server certificate against.");
    X509_VERIFY_PARAM* param = SSL_get0_param(FSsl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (literal)
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_verify(FSsl.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // libssl then completes the handshake whatever the chain looks like. In pinned mode the
    // decision falls after SSL_connect, in CheckPinnedFingerprint.
    SSL_set_verify(FSsl.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (SSL_SESSION* offered = FContext->TakeSessionReference()) {
    // The SSL object takes a reference of its own, so the copy's first one is released right away.
    SSL_set_session(FSsl.get(), offered);
    SSL_SESSION_free(offered);
  }

  SocketGlue* glue = GlueOf(FSsl.get());
  // A time-out of 0 or less means no limit. The deadline is one for the whole handshake: with
  // 30000 ms, a read that starts after 29 s waits at most 1 s more.
  glue->HasDeadline = settings.HandshakeTimeout > 0;
  glue->Deadline = Clock::now() + std::chrono::milliseconds(settings.HandshakeTimeout);
  StartOperation();
  ERR_clear_error();
  const int r = SSL_connect(FSsl.get());
  glue->HasDeadline = false;
  if (r != 1) RaiseFailure(r, u"handshake");
  // Comes before FEstablished is set, so a mismatch leaves the session unestablished and Shutdown
  // will not try to end it with close-notify.
  if (settings.VerifyMode == tvmPinnedFingerprint ||
      (settings.VerifyMode == tvmVerifyPeer && !settings.PinnedFingerprint.empty()))
    CheckPinnedFingerprint();
  FEstablished = true;
}

void TTlsClientSession::CheckPinnedFingerprint() {
  X509* cert = SSL_get1_peer_certificate(FSsl.get());
  String actual;
  if (cert != nullptr) {
    // Given a null pointer, i2d_X509 allocates the output itself, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) actual = TlsFingerprintOfDer(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  const std::string pinned = NormalisedFingerprint(FContext->Settings().PinnedFingerprint);
  // A missing certificate, or one that could not be encoded, counts as a mismatch.
  if (actual.empty() || StringToUtf8(actual) != pinned)
    throw ETlsCertificateError(u"The server certificate of " + FHost +
                               u" does not match the pinned fingerprint (it has " +
                               (actual.empty() ? String(u"none") : actual) + u").");
}

void TTlsClientSession::RaiseFailure(int32_t AResult, const String& AWhat) {
  // Must come before TakeOpenSSLError: SSL_get_error consults the error queue, which that call
  // empties.
  const int error = SSL_get_error(FSsl.get(), AResult);
  const String reason = TakeOpenSSLError();
  SocketGlue* glue = GlueOf(FSsl.get());
  // AWhat is more than message text: the exact word "handshake" selects the exception types below.
  const bool handshake = AWhat == u"handshake";
  const String prefix = u"TLS " + AWhat + u" with " + (FHost.empty() ? String(u"the server") : FHost) + u" failed: ";
  if (handshake) {
    const long verify = SSL_get_verify_result(FSsl.get());
    // The certificate verdict goes first, ahead of parked socket failures, so the caller learns of
    // the rejection and not of a side effect such as a dropped connection.
    if (FContext->Settings().VerifyMode == tvmVerifyPeer && verify != X509_V_OK) {
      ClearPendingFailure();
      const String refusal = HostTrustRefusal(FSsl.get());
      throw ETlsCertificateError(u"The server certificate of " + FHost + u" was rejected: " +
                                 (refusal.empty() ? Utf8ToString(X509_verify_cert_error_string(verify)) : refusal) +
                                 u".");
    }
    if (FPendingTimeout) {
      FPendingTimeout = false;
      throw ETlsHandshakeError(prefix + u"timed out.");
    }
    if (FPendingError) {
      const std::exception_ptr pending = std::move(FPendingError);
      FPendingError = nullptr;
      // Rethrown just to sort it by type; each branch ends in an ETlsHandshakeError, so callers of
      // the handshake meet one family of exceptions.
      try {
        std::rethrow_exception(pending);
      } catch (const EIdReadTimeout&) {
        throw ETlsHandshakeError(prefix + u"timed out.");
      } catch (const EIdSocketError& e) {
        if (e.LastError() == Id_WSAECONNRESET || e.LastError() == Id_WSAECONNABORTED)
          throw ETlsHandshakeError(prefix + u"the server closed the connection (" + e.Message() + u").");
        throw ETlsHandshakeError(prefix + e.Message());
      } catch (...) {
        throw ETlsHandshakeError(prefix + MessageOf(pending));
      }
    }
    if (glue->Eof) throw ETlsHandshakeError(prefix + u"the server closed the connection.");
    throw ETlsHandshakeError(prefix + (reason.empty() ? String(u"error ") + IntToStr(error) : reason) + u".");
  }
  // After the handshake, socket exceptions keep their own type and are not wrapped as TLS errors.
  RethrowPending();
  if (glue->Eof) throw ETlsTruncatedError(prefix + u"the server closed the connection without close-notify.");
  throw ETlsError(prefix + (reason.empty() ? String(u"error ") + IntToStr(error) : reason) + u".");
}

int32_t TTlsClientSession::Read(uint8_t* ABuffer, int32_t ALength, int32_t ATimeout) {
  // A request for no bytes also returns 0, the same answer as a closed connection.
  if (FPeerClosed || ALength <= 0) return 0;
  SocketGlue* glue = GlueOf(FSsl.get());
  StartOperation();
  // The deadline covers the whole call: with 200 ms, a ticket that arrives after 150 ms leaves 50
  // ms for data. With 0 the deadline is already due, so GlueRead takes what is there and does not
  // wait.
  glue->HasDeadline = ATimeout >= 0;
  glue->Deadline = Clock::now() + std::chrono::milliseconds(std::max(ATimeout, 0));
  // Clears the deadline on every way out, the exceptions included.
  struct EndWait {
    SocketGlue* glue;
    ~EndWait() { glue->HasDeadline = false; }
  } endWait{glue};
  // Records that carry no data (TLS 1.3 tickets, alerts of no consequence)
  // end a read with "want more"; the wait goes on until the time is up.
  for (;;) {
    size_t got = 0;
    // SSL_get_error looks at the thread's queue, so a stale entry could turn a plain "want read"
    // into a protocol error.
    ERR_clear_error();
    const int r = SSL_read_ex(FSsl.get(), ABuffer, static_cast<size_t>(ALength), &got);
    if (r == 1) {
      FBytesRead += static_cast<int64_t>(got);
      return static_cast<int32_t>(got);
    }
    const int error = SSL_get_error(FSsl.get(), r);
    if (error == SSL_ERROR_ZERO_RETURN) {
      FPeerClosed = true;
      return 0;
    }
    // "Want read" has two sources: GlueRead ran out of time, which gives -1, or a record without
    // data was consumed, which goes round again. A parked exception falls through to be thrown
    // below.
    if (error == SSL_ERROR_WANT_READ) {
      if (FPendingTimeout) {
        FPendingTimeout = false;
        return -1;
      }
      if (!FPendingError) continue;
    }
    RethrowPending();
    // With an expected size of 1000, a bare close after 1000 bytes returns 0, while after 999
    // bytes, or with the size unknown (-1), it raises the truncation error.
    if (glue->Eof) {
      ERR_clear_error();
      // Without close-notify an attacker (or a broken server) may have cut
      // the stream; only a known size that fully arrived makes it an ending.
      if (FExpectedSize >= 0 && FBytesRead >= FExpectedSize) {
        FPeerClosed = true;
        return 0;
      }
      throw ETlsTruncatedError(
          u"The server closed the TLS connection without close-notify: the data may be incomplete.");
    }
    RaiseFailure(r, u"read");
  }
}

// No deadline is active here, so a stalled peer is limited by the send time-out alone. A failure
// raises even if part of the data has gone out, and the caller is not told how much.
int32_t TTlsClientSession::Write(const uint8_t* ABuffer, int32_t ALength) {
  if (ALength <= 0) return 0;
  StartOperation();
  size_t done = 0;
  while (done < static_cast<size_t>(ALength)) {
    size_t n = 0;
    ERR_clear_error();
    const int r = SSL_write_ex(FSsl.get(), ABuffer + done, static_cast<size_t>(ALength) - done, &n);
    if (r != 1) RaiseFailure(r, u"write");
    done += n;
  }
  return ALength;
}

bool TTlsClientSession::Shutdown(bool AWaitForPeer) {
  if (FSsl == nullptr || !FEstablished) return false;
  SocketGlue* glue = GlueOf(FSsl.get());
  ERR_clear_error();
  int r = 0;
  if (!FCloseSent) {
    // Set before the attempt, so a failed close-notify is not sent a second time.
    FCloseSent = true;
    r = SSL_shutdown(FSsl.get());
    if (r < 0) {
      // The peer may be gone already; a close is not the place to fail.
      ClearPendingFailure();
      ERR_clear_error();
      return false;
    }
    // SSL_shutdown returns 1 when the peer's close-notify is already in, and 0 when just ours has
    // been sent.
    if (r == 1) FPeerClosed = true;
  }
  if (FPeerClosed) return true;
  if (!AWaitForPeer) return false;
  glue->HasDeadline = true;
  // A negative setting counts as 0: only what has already arrived is looked at.
  glue->Deadline = Clock::now() + std::chrono::milliseconds(std::max(FContext->Settings().CloseNotifyTimeout, 0));
  StartOperation();
  // Data still in flight before the peer's close-notify is dropped: a
  // connection being closed has no reader left.
  for (int guard = 0; guard < 100000 && !FPeerClosed; ++guard) {
    // Once ours is sent, this call reads for the peer's. The deadline limits waiting, not a peer
    // that keeps data ready, because GlueRead receives before it looks at the time; the pass
    // counter ends that case after at most 100000 reads of 4096 bytes, about 410 million bytes.
    r = SSL_shutdown(FSsl.get());
    if (r == 1) {
      FPeerClosed = true;
      break;
    }
    if (r < 0) {
      const int error = SSL_get_error(FSsl.get(), r);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ && !HasPendingFailure()) continue;  // a ticket or the like came first
      if (error == SSL_ERROR_SSL && !HasPendingFailure() && !glue->Eof) {
        // Application data arrived first: read it away and try again.
        uint8_t sink[4096];
        size_t got = 0;
        if (SSL_read_ex(FSsl.get(), sink, sizeof sink, &got) == 1) continue;
        // The close-notify may turn up during this read instead of in SSL_shutdown, and it counts
        // just the same.
        if (SSL_get_error(FSsl.get(), 0) == SSL_ERROR_ZERO_RETURN) FPeerClosed = true;
      }
      break;
    }
  }
  glue->HasDeadline = false;
  // Failures met while waiting are dropped; the caller sees them merely as a false result.
  ClearPendingFailure();
  ERR_clear_error();
  return FPeerClosed;
}

// Also true for bytes read ahead but not yet decrypted, so a caller must ask here before waiting
// on the socket, which may have nothing more to show. True does not promise application data, as
// the held record may be a ticket or an alert.
bool TTlsClientSession::HasPending() const { return FSsl != nullptr && SSL_has_pending(FSsl.get()) == 1; }

bool TTlsClientSession::SessionReused() const { return FSsl != nullptr && SSL_session_reused(FSsl.get()) == 1; }

// Needs no null check, because the constructor throws when the SSL object cannot be created.
String TTlsClientSession::ProtocolVersion() const { return Utf8ToString(SSL_get_version(FSsl.get())); }

String TTlsClientSession::CipherName() const {
  const char* name = SSL_get_cipher_name(FSsl.get());
  return name != nullptr ? Utf8ToString(name) : String();
}

}  // namespace vlk
