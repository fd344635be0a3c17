// A digest provider on libcrypto for the hooks of hash/IdFIPS.h. The library
// never installs it by itself: an application that wants SHA-256 and SHA-512
// (or FIPS mode) calls InstallOpenSSLHashProvider() once at start-up, before
// any digest is taken, and links VLK::vlk_hash_openssl.
#pragma once

#include "global/IdException.h"

namespace vlk {

// Raised when libcrypto refuses a step of a running digest.
VLK_DECLARE_EXCEPTION(EIdOpenSSLHashError, EIdException);

// Fills every hook. With ATakeOverNativeDigests false, MD4, MD5 and SHA-1 are
// left to the native code (their queries answer false) and only SHA-256,
// SHA-512, the HMACs and the FIPS mode come from libcrypto. An algorithm that
// libcrypto cannot fetch (MD4 without the legacy provider, anything but the
// approved ones in FIPS mode) answers false.
void InstallOpenSSLHashProvider(bool ATakeOverNativeDigests = true);

// Puts the default hooks back (the same as ResetHashProviderHooks()).
void UninstallOpenSSLHashProvider();

}  // namespace vlk
