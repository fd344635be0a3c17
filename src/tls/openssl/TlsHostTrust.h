// What the host itself trusts for server authentication, given to a TLS
// context. Linux: the system's certificate folder that OpenSSL was built
// for. Windows: the system's certificate stores, never a path: the
// cross-built OpenSSL knows only folders of the build machine, which on
// Windows name a folder at the root of the current drive that any local user
// may create and fill.
#pragma once

#include <memory>

#include "platform/rtl/Strings.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vlk {

// Starts OpenSSL the way this host needs before the first context: on
// Windows without reading any configuration file (OpenSSL's only candidate
// there is a build-machine path); on Linux as usual, so the system's own
// configuration (its security level, owned by the administrator) applies.
void StartHostOpenSSL();

// Gives AContext the host's trust: with ALoadRoots (no CA file was given)
// the roots the host trusts for server authentication; on Windows, in every
// verifying context, the system's intermediate certificates to complete a
// chain and the refusal of any certificate the system distrusts. Returns
// what the context keeps alive for as long as it exists (may be empty).
// Raises ETlsSettingsError when the host's trust cannot be read.
std::shared_ptr<void> UseHostTrust(ssl_ctx_st* AContext, bool ALoadRoots);

// Why the host's trust refused the peer of this session during its
// handshake ("" when it did not).
String HostTrustRefusal(ssl_st* ASsl);

}  // namespace vlk
