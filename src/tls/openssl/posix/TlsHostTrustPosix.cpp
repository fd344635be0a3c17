/*
 * Relies on OpenSSL's own default paths and chain check, keeping no state.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/openssl/TlsClientSession.h"
#include "tls/openssl/TlsHostTrust.h"

namespace vlk {

void StartHostOpenSSL() {}

std::shared_ptr<void> UseHostTrust(ssl_ctx_st* AContext, bool ALoadRoots) {
  if (ALoadRoots && SSL_CTX_set_default_verify_paths(AContext) != 1) {
    // Entries left in this thread's error queue would mislead later SSL_get_error calls.
    ERR_clear_error();
    throw ETlsSettingsError(u"Cannot load the system trust store.");
  }
  return nullptr;
}

String HostTrustRefusal(ssl_st*) { return {}; }

}  // namespace vlk
