/*
 * Routes digests and HMACs to libcrypto by filling a set of global hook variables. A factory hook
 * builds a shared context, the update hook feeds it bytes, and the final hook returns the result
 * and frees the libcrypto object inside, so a context gives one result. Digest and HMAC contexts
 * travel in the same opaque handle type and are told apart by a tag. Fetches use libcrypto's
 * default library context, so switching FIPS mode changes what later fetches can find.
 */
#include "hash/openssl/OpenSSLHashProvider.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <string>

#include "hash/IdFIPS.h"
#include "platform/rtl/OwnedPtr.h"

namespace vlk {

namespace {

// Running computations are tagged so that an HMAC context handed to a digest
// hook (or the other way round) is refused rather than misread.
enum TContextKind { ckDigest, ckMac };

// Owns whichever libcrypto object its factory stored; the other pointer stays null, which both
// free functions accept. The final functions null the pointer they free, so the destructor does
// not free it a second time.
struct TContext {
  TContextKind Kind;
  EVP_MD_CTX* Digest = nullptr;
  EVP_MAC_CTX* Mac = nullptr;
  ~TContext() {
    EVP_MD_CTX_free(Digest);
    EVP_MAC_CTX_free(Mac);
  }
};

using MdPtr = OwnedPtr<EVP_MD, EVP_MD_free>;
using MacPtr = OwnedPtr<EVP_MAC, EVP_MAC_free>;

// A refused fetch leaves its reasons on the thread's error queue; they are
// answered by "not available" here, so the queue is cleared for the next user.
bool CanFetch(const char* AName) {
  MdPtr md(EVP_MD_fetch(nullptr, AName, nullptr));
  if (!md) ERR_clear_error();
  return md != nullptr;
}

TIdHashIntCtx NewDigest(const char* AName) {
  MdPtr md(EVP_MD_fetch(nullptr, AName, nullptr));
  if (!md) {
    ERR_clear_error();
    return nullptr;
  }
  auto ctx = std::make_shared<TContext>();
  ctx->Kind = ckDigest;
  ctx->Digest = EVP_MD_CTX_new();
  // On failure the shared pointer goes out of scope and the destructor frees the half-built
  // context.
  if (!ctx->Digest || EVP_DigestInit_ex2(ctx->Digest, md.get(), nullptr) != 1) return nullptr;
  return ctx;
}

TIdHashIntCtx NewMac(const char* ADigestName, const TIdBytes& AKey) {
  // Fetching HMAC says nothing about the digest beneath it, which is only named in the parameters,
  // so the digest is probed first.
  if (!CanFetch(ADigestName)) return nullptr;
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return nullptr;
  auto ctx = std::make_shared<TContext>();
  ctx->Kind = ckMac;
  ctx->Mac = EVP_MAC_CTX_new(mac.get());
  if (!ctx->Mac) return nullptr;
  // The parameter needs writable characters, hence the copy, which must live until EVP_MAC_init
  // has read it. A size of 0 makes libcrypto measure the string itself.
  std::string digest(ADigestName);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                         OSSL_PARAM_construct_end()};
  // A null key pointer means "no key given" to EVP_MAC_init, and an empty vector may return null
  // from data(). Pointing at a dummy byte with length 0 sets a real, empty key.
  static const unsigned char kEmptyKey = 0;
  if (EVP_MAC_init(ctx->Mac, AKey.empty() ? &kEmptyKey : AKey.data(), AKey.size(), params) != 1) return nullptr;
  return ctx;
}

// Gives null for an empty handle or the wrong kind; the update functions then do nothing and the
// final functions return no bytes.
TContext* ContextOf(const TIdHashIntCtx& AInst, TContextKind AKind) {
  auto* ctx = static_cast<TContext*>(AInst.get());
  return ctx && ctx->Kind == AKind ? ctx : nullptr;
}

void UpdateDigest(const TIdHashIntCtx& AInst, const uint8_t* AData, size_t ALength) {
  TContext* ctx = ContextOf(AInst, ckDigest);
  if (!ctx || !ctx->Digest) return;
  if (EVP_DigestUpdate(ctx->Digest, AData, ALength) != 1) throw EIdOpenSSLHashError(u"Digest update failed");
}

TIdBytes FinalDigest(const TIdHashIntCtx& AInst) {
  TContext* ctx = ContextOf(AInst, ckDigest);
  if (!ctx || !ctx->Digest) return {};
  // The buffer starts at the largest digest size and is cut to what was written: SHA-256 reports
  // 32, so 64 bytes shrink to 32.
  TIdBytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(ctx->Digest, out.data(), &len);
  // A context is finished once; a second final gives nothing.
  EVP_MD_CTX_free(ctx->Digest);
  ctx->Digest = nullptr;
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

void UpdateMac(const TIdHashIntCtx& AInst, const uint8_t* AData, size_t ALength) {
  TContext* ctx = ContextOf(AInst, ckMac);
  if (!ctx || !ctx->Mac) return;
  if (EVP_MAC_update(ctx->Mac, AData, ALength) != 1) throw EIdOpenSSLHashError(u"HMAC update failed");
}

TIdBytes FinalMac(const TIdHashIntCtx& AInst) {
  TContext* ctx = ContextOf(AInst, ckMac);
  if (!ctx || !ctx->Mac) return {};
  TIdBytes out(EVP_MAX_MD_SIZE);
  size_t len = 0;
  const int ok = EVP_MAC_final(ctx->Mac, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx->Mac);
  ctx->Mac = nullptr;
  // A failed final is reported as an empty result, whereas a failed update throws.
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

bool EnterOrLeaveFIPSMode(bool AMode) {
  // Entering needs the FIPS module; without it every later fetch would fail,
  // so refuse rather than leave the process without digests.
  if (AMode && !OSSL_PROVIDER_available(nullptr, "fips") && !OSSL_PROVIDER_load(nullptr, "fips")) {
    ERR_clear_error();
    return false;
  }
  // Sets the default property query, which is consulted at fetch time, so contexts already created
  // keep their implementation. Leaving the mode does not unload the FIPS provider.
  return EVP_default_properties_enable_fips(nullptr, AMode ? 1 : 0) == 1;
}

}  // namespace

void InstallOpenSSLHashProvider(bool ATakeOverNativeDigests) {
#ifdef _WIN32
  // The cross-built library's configuration folder is a path of the build
  // machine; on Windows no file there may steer it (see TlsHostTrust.h).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  // Resetting first gives the hooks skipped below their defaults, so a second install with other
  // arguments leaves nothing behind from the first.
  ResetHashProviderHooks();
  FIPSModeQuery = [] { return EVP_default_properties_is_fips_enabled(nullptr) == 1; };
  FIPSModeSwitch = EnterOrLeaveFIPSMode;
  HashingIntfQuery = [] { return true; };

  // Covers the plain digests only: with false, HMAC-SHA1 below still comes from libcrypto.
  if (ATakeOverNativeDigests) {
    MD4HashAvailableQuery = [] { return CanFetch("MD4"); };
    MD4HashInstanceFactory = [] { return NewDigest("MD4"); };
    MD5HashAvailableQuery = [] { return CanFetch("MD5"); };
    MD5HashInstanceFactory = [] { return NewDigest("MD5"); };
    SHA1HashAvailableQuery = [] { return CanFetch("SHA1"); };
    SHA1HashInstanceFactory = [] { return NewDigest("SHA1"); };
  }
  SHA256HashAvailableQuery = [] { return CanFetch("SHA256"); };
  SHA256HashInstanceFactory = [] { return NewDigest("SHA256"); };
  SHA512HashAvailableQuery = [] { return CanFetch("SHA512"); };
  SHA512HashInstanceFactory = [] { return NewDigest("SHA512"); };
  // One update and final pair serves all the digests, since each context already carries its
  // algorithm.
  HashInstanceUpdate = UpdateDigest;
  HashInstanceFinal = FinalDigest;

  HMACIntfQuery = [] {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac != nullptr;
  };
  HMACMD5AvailableQuery = [] { return CanFetch("MD5"); };
  HMACMD5InstanceFactory = [](const TIdBytes& AKey) { return NewMac("MD5", AKey); };
  HMACSHA1AvailableQuery = [] { return CanFetch("SHA1"); };
  HMACSHA1InstanceFactory = [](const TIdBytes& AKey) { return NewMac("SHA1", AKey); };
  HMACSHA256AvailableQuery = [] { return CanFetch("SHA256"); };
  HMACSHA256InstanceFactory = [](const TIdBytes& AKey) { return NewMac("SHA256", AKey); };
  HMACSHA512AvailableQuery = [] { return CanFetch("SHA512"); };
  HMACSHA512InstanceFactory = [](const TIdBytes& AKey) { return NewMac("SHA512", AKey); };
  HMACInstanceUpdate = UpdateMac;
  HMACInstanceFinal = FinalMac;
}

void UninstallOpenSSLHashProvider() { ResetHashProviderHooks(); }

}  // namespace vlk
