/*
 * Makes a throwaway set of certificates with OpenSSL and serves TLS, or a bare socket, to clients
 * on loopback. The certificate set is built and signed in memory, then written as PEM files whose
 * paths tests put into server options and client settings. The server loads its context and starts
 * listening before its thread exists, so a client can connect as soon as construction returns. The
 * thread then takes connections one at a time and notes results in vectors without a lock, so they
 * are to be read after Join.
 */
#include "tls/openssl/TlsTestPeer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/TempFile.h"

namespace vlk::test {

namespace {

// Owning pointers free keys and certificates also when a later step in building the set throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Throws instead of returning null, so callers use the key unchecked.
KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The certificate needs
// its public key beforehand, because the value "hash" is computed from it.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // The certificate stores its own copy, so the extension is freed here; -1 appends it after those
  // already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for AKey named ACommonName, signed by ASignKey (as AIssuer,
// or itself when AIssuer is null), valid from AFrom to ATo seconds from now.
CertPtr MakeCert(EVP_PKEY* AKey, const char* ACommonName, EVP_PKEY* ASignKey, X509* AIssuer, bool ACa,
                 const char* ASubjectAltNames, long AFrom, long ATo, long ASerial) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ASerial);
  // Offsets are seconds from now and may be negative: -86400 makes the certificate valid since
  // yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), AFrom);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), ATo);
  X509_set_pubkey(cert.get(), AKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ACommonName), -1, -1, 0);
  // A self-signed certificate copies its issuer name from its own subject, so the subject must be
  // filled in before this.
  X509* issuer = AIssuer != nullptr ? AIssuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (ACa) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
  }
  AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (ASubjectAltNames != nullptr) AddExtension(cert.get(), issuer, NID_subject_alt_name, ASubjectAltNames);
  // Signing comes last, since the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), ASignKey, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  return cert;
}

void WriteCert(const std::string& APath, X509* ACert) {
  FILE* f = std::fopen(APath.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + APath);
  PEM_write_X509(f, ACert);
  std::fclose(f);
}

// No cipher and no passphrase are given, so the key is stored unencrypted and loads without a
// prompt.
void WriteKey(const std::string& APath, EVP_PKEY* AKey) {
  FILE* f = std::fopen(APath.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + APath);
  PEM_write_PrivateKey(f, AKey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  Dir = FreshTempPath().string();
  // create_directory gives false for a folder that already exists, so one left by someone else is
  // refused, not shared.
  if (!std::filesystem::create_directory(Dir)) throw std::runtime_error("cannot create " + Dir);
  const long day = 24 * 3600;
  // Names of authorities unique to this process: test programs that run at
  // the same time put their authorities into the same Windows stores, which
  // tell certificates apart by issuer and serial number.
  const std::string tag = std::filesystem::path(Dir).filename().string();
  const std::string caName = "VLK Test CA " + tag, intermediateName = "VLK Test Intermediate CA " + tag;
  KeyPtr caKey = NewKey();
  // The last argument is the serial number. Each certificate here has a different one, as issuer
  // and serial together identify a certificate.
  CertPtr ca = MakeCert(caKey.get(), caName.c_str(), caKey.get(), nullptr, true, nullptr, -day, 30 * day, 1);
  KeyPtr otherKey = NewKey();
  CertPtr other =
      MakeCert(otherKey.get(), "Someone Else's CA", otherKey.get(), nullptr, true, nullptr, -day, 30 * day, 2);
  KeyPtr serverKey = NewKey();
  const char* local = "DNS:localhost,IP:127.0.0.1,IP:::1";
  CertPtr server = MakeCert(serverKey.get(), "localhost", caKey.get(), ca.get(), false, local, -day, 30 * day, 10);
  CertPtr wrong = MakeCert(serverKey.get(), "elsewhere.test", caKey.get(), ca.get(), false, "DNS:elsewhere.test", -day,
                           30 * day, 11);
  // Valid from ten days ago until one day ago, so only the dates are wrong; name and authority are
  // right.
  CertPtr expired = MakeCert(serverKey.get(), "localhost", caKey.get(), ca.get(), false, local, -10 * day, -day, 12);
  // Signed with the server's own key and no issuer, so no authority stands behind it.
  CertPtr self = MakeCert(serverKey.get(), "localhost", serverKey.get(), nullptr, false, local, -day, 30 * day, 13);
  CertPtr untrusted =
      MakeCert(serverKey.get(), "localhost", otherKey.get(), other.get(), false, local, -day, 30 * day, 14);
  KeyPtr intermediateKey = NewKey();
  CertPtr intermediate = MakeCert(intermediateKey.get(), intermediateName.c_str(), caKey.get(), ca.get(), true, nullptr,
                                  -day, 30 * day, 16);
  CertPtr belowIntermediate = MakeCert(serverKey.get(), "localhost", intermediateKey.get(), intermediate.get(), false,
                                       local, -day, 30 * day, 17);
  KeyPtr clientKey = NewKey();
  CertPtr client =
      MakeCert(clientKey.get(), "vlk test client", caKey.get(), ca.get(), false, nullptr, -day, 30 * day, 15);

  CaFile = Dir + "/ca.pem";
  OtherCaFile = Dir + "/other-ca.pem";
  ServerKey = Dir + "/server.key";
  ServerCert = Dir + "/server.pem";
  WrongNameCert = Dir + "/wrong-name.pem";
  ExpiredCert = Dir + "/expired.pem";
  SelfSignedCert = Dir + "/self-signed.pem";
  UntrustedCert = Dir + "/untrusted.pem";
  IntermediateCaFile = Dir + "/intermediate-ca.pem";
  IntermediateCert = Dir + "/below-intermediate.pem";
  ClientCert = Dir + "/client.pem";
  ClientKey = Dir + "/client.key";
  WriteCert(CaFile, ca.get());
  WriteCert(OtherCaFile, other.get());
  WriteKey(ServerKey, serverKey.get());
  WriteCert(ServerCert, server.get());
  WriteCert(WrongNameCert, wrong.get());
  WriteCert(ExpiredCert, expired.get());
  WriteCert(SelfSignedCert, self.get());
  WriteCert(UntrustedCert, untrusted.get());
  WriteCert(IntermediateCaFile, intermediate.get());
  WriteCert(IntermediateCert, belowIntermediate.get());
  WriteCert(ClientCert, client.get());
  WriteKey(ClientKey, clientKey.get());

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(server.get(), EVP_sha256(), md, &len);
  static const char hex[] = "0123456789ABCDEF";
  // Two digits per byte with colons between: byte 0x3F becomes "3F", and the 32 bytes of SHA-256
  // give 64 digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) ServerFingerprint.push_back(':');
    ServerFingerprint.push_back(hex[md[i] >> 4]);
    ServerFingerprint.push_back(hex[md[i] & 15]);
  }
}

TestPki::~TestPki() {
  // With an error code remove_all reports failure there instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
}

TlsTestServer::TlsTestServer(const TlsServerOptions& AOptions, int AConnections, TlsServerScript AScript)
    : options_(AOptions), script_(std::move(AScript)) {
  // The server side writes through libssl's own socket calls; a client that
  // hung up must give an error there, not end the test program.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // A raw server leaves the context null and needs no certificate files.
  if (!options_.Raw) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, options_.MaxVersion);
    if (SSL_CTX_use_certificate_chain_file(ctx_, options_.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server cannot load its certificate");
    static const unsigned char id[] = "vlk-test";
    // OpenSSL ties sessions to this id and needs it to resume them when client certificates are
    // demanded. The size leaves out the terminating zero, giving 8 bytes.
    SSL_CTX_set_session_id_context(ctx_, id, sizeof id - 1);
    if (!options_.ClientCaFile.empty()) {
      SSL_CTX_load_verify_locations(ctx_, options_.ClientCaFile.c_str(), nullptr);
      // Without the second flag a client that sends no certificate would still be accepted.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  listen_ = ListenLoopback(port_);
  thread_ = std::thread([this, AConnections] { Run(AConnections); });
}

TlsTestServer::~TlsTestServer() {
  // The thread makes sessions from the context, so it must end before the context is freed.
  Join();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void TlsTestServer::Join() {
  // The check lets a test call Join itself and the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

void TlsTestServer::Run(int AConnections) {
  for (int i = 0; i < AConnections; ++i) {
    // A client that does not come within ten seconds ends the whole run, so later connections are
    // not waited for. The failure counts from 1.
    UniqueFd fd = AcceptWithin(listen_.Get(), std::chrono::seconds(10));
    if (!fd.Valid()) {
      failures_.push_back("no connection " + std::to_string(i + 1));
      return;
    }
    // No test may hang on a peer that stops talking.
    SetBlockingTimeouts(fd.Get(), std::chrono::seconds(10));
    if (options_.Raw) {
      script_(nullptr, fd.Get());
      continue;
    }
    SSL* ssl = SSL_new(ctx_);
    // OpenSSL takes a Windows socket as an int too.
    SSL_set_fd(ssl, static_cast<int>(fd.Get()));
    // A failed handshake is noted and the next connection still served. The error queue belongs to
    // the thread, so it is emptied lest old errors be taken for the next connection's.
    if (SSL_accept(ssl) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      failures_.push_back(std::string("server handshake: ") + text);
      ERR_clear_error();
      SSL_free(ssl);
      continue;
    }
    // Added only after a successful handshake, so positions count handshakes, not accepted
    // connections.
    reused_.push_back(SSL_session_reused(ssl) == 1);
    // The call returns a reference of our own, freed below; it is null when the client sent no
    // certificate, and then no subject is noted.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char name[256];
      X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
      subjects_.emplace_back(name);
      X509_free(peer);
    }
    script_(ssl, fd.Get());
    ERR_clear_error();
    SSL_free(ssl);
  }
}

// Returns what one read yields, at most one TLS record. An empty result stands for close-notify,
// an error or a timeout alike.
std::string ServerReadSome(SSL* ASsl) {
  char buf[65536];
  size_t got = 0;
  if (SSL_read_ex(ASsl, buf, sizeof buf, &got) != 1) return {};
  return std::string(buf, got);
}

bool ServerWrite(SSL* ASsl, const std::string& AData) {
  size_t done = 0;
  // Empty data counts as written without calling OpenSSL.
  return AData.empty() || (SSL_write_ex(ASsl, AData.data(), AData.size(), &done) == 1 && done == AData.size());
}

// The last part is added whole, so the result can exceed ATotal; it is shorter if the stream ends
// first. With full 16384-byte records, 50000 bytes take four reads: 16384, 32768, 49152, 50000.
std::string ServerReadExactly(SSL* ASsl, size_t ATotal) {
  std::string out;
  while (out.size() < ATotal) {
    const std::string part = ServerReadSome(ASsl);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

}  // namespace vlk::test
