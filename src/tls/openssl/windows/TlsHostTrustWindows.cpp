// Windows' trust for server certificates, read from the system's stores each
// time a context is made (so a root an administrator removes stops counting
// for the next connection): ROOT as trust anchors, CA as untrusted
// intermediates, Disallowed as refusals.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <set>
#include <string>

#include "tls/openssl/TlsClientSession.h"
#include "tls/openssl/TlsHostTrust.h"
#include "tls/openssl/win32/CertStoreBridge.h"

namespace vlk {

namespace {

struct HostTrust {
  HostTrust() = default;
  HostTrust(const HostTrust&) = delete;
  HostTrust& operator=(const HostTrust&) = delete;
  ~HostTrust() { sk_X509_pop_free(Intermediates, X509_free); }

  STACK_OF(X509) * Intermediates = sk_X509_new_null();
  // Digests of the distrusted public keys: the key is what a compromise or a
  // misissuance condemns, so a new certificate for the same key (re-issued,
  // cross-signed) is refused too.
  std::set<std::string> DistrustedKeys;
};

std::string KeyDigest(const X509* ACert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(ACert, EVP_sha256(), md, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

String SubjectText(X509* ACert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return u"?";
  X509_NAME_print_ex(out, X509_get_subject_name(ACert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  String text = len > 0 ? Utf8ToString(std::string(data, static_cast<size_t>(len))) : String(u"?");
  BIO_free(out);
  return text;
}

template <typename Each>
bool VisitStore(const char16_t* AStore, bool AServerAuthOnly, Each AEach) {
  return win32::HostVisitSystemStore(AStore, AServerAuthOnly, [&](const uint8_t* ADer, size_t ALength) {
    const unsigned char* p = ADer;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ALength));
    // A certificate OpenSSL cannot read could not be part of a chain it
    // builds either: leaving it out changes no decision.
    if (cert == nullptr) {
      ERR_clear_error();
      return;
    }
    AEach(cert);
    X509_free(cert);
  });
}

int RefusalIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* AText, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<String*>(AText); });
  return index;
}

void RecordRefusal(X509_STORE_CTX* AStore, const String& AText) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(AStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  delete static_cast<String*>(SSL_get_ex_data(ssl, RefusalIndex()));
  SSL_set_ex_data(ssl, RefusalIndex(), new String(AText));
}

// Replaces OpenSSL's chain check: the same check with the CA store's
// certificates as extra untrusted ones (a server that sends no intermediate
// still verifies, as it does for Windows' own clients), then the refusal of
// every chain that holds a distrusted key.
int VerifyWithHostStores(X509_STORE_CTX* AStore, void* AArg) {
  const auto* trust = static_cast<const HostTrust*>(AArg);
  STACK_OF(X509)* peer = X509_STORE_CTX_get0_untrusted(AStore);
  STACK_OF(X509)* extended = peer != nullptr ? sk_X509_dup(peer) : sk_X509_new_null();
  if (extended == nullptr) {
    X509_STORE_CTX_set_error(AStore, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  // The peer's own certificates come first, so they are preferred.
  for (int i = 0; i < sk_X509_num(trust->Intermediates); ++i)
    sk_X509_push(extended, sk_X509_value(trust->Intermediates, i));
  X509_STORE_CTX_set0_untrusted(AStore, extended);
  const int verified = X509_verify_cert(AStore);
  X509_STORE_CTX_set0_untrusted(AStore, peer);
  sk_X509_free(extended);
  if (verified <= 0 || trust->DistrustedKeys.empty()) return verified;

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(AStore);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (trust->DistrustedKeys.count(KeyDigest(cert)) == 0) continue;
    X509_STORE_CTX_set_current_cert(AStore, cert);
    X509_STORE_CTX_set_error_depth(AStore, i);
    X509_STORE_CTX_set_error(AStore, X509_V_ERR_CERT_REJECTED);
    RecordRefusal(AStore, u"the certificate \"" + SubjectText(cert) +
                              u"\" in its chain is in Windows' Disallowed store (distrusted on this computer)");
    return 0;
  }
  return verified;
}

}  // namespace

void StartHostOpenSSL() {
  static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  (void)started;
}

std::shared_ptr<void> UseHostTrust(ssl_ctx_st* AContext, bool ALoadRoots) {
  auto trust = std::make_shared<HostTrust>();
  if (trust->Intermediates == nullptr) throw ETlsSettingsError(u"Cannot load the system trust store: out of memory.");
  if (ALoadRoots) {
    X509_STORE* store = SSL_CTX_get_cert_store(AContext);
    const bool opened = VisitStore(u"ROOT", true, [&](X509* ACert) {
      // A root present in both the user's and the machine's store is added
      // twice; the second add changes nothing.
      if (X509_STORE_add_cert(store, ACert) != 1) ERR_clear_error();
    });
    if (!opened) throw ETlsSettingsError(u"Cannot open Windows' ROOT certificate store.");
    VisitStore(u"CA", true, [&](X509* ACert) {
      if (X509_up_ref(ACert) == 1 && sk_X509_push(trust->Intermediates, ACert) <= 0) X509_free(ACert);
    });
  }
  VisitStore(u"Disallowed", false, [&](X509* ACert) {
    std::string digest = KeyDigest(ACert);
    if (!digest.empty()) trust->DistrustedKeys.insert(std::move(digest));
  });
  SSL_CTX_set_cert_verify_callback(AContext, VerifyWithHostStores, trust.get());
  return trust;
}

String HostTrustRefusal(ssl_st* ASsl) {
  const auto* text = static_cast<const String*>(SSL_get_ex_data(ASsl, RefusalIndex()));
  return text != nullptr ? *text : String();
}

}  // namespace vlk
