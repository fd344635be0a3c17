// Process-wide hooks through which a cryptographic provider can take digests
// over and declare a FIPS mode. Every hook starts with a default that offers
// nothing (no FIPS mode, no algorithm, empty digests); a provider replaces
// them once at start-up, before any digest is taken. ResetHashProviderHooks()
// puts the defaults back. A hook that is set to an empty function behaves as
// its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "global/IdException.h"
#include "global/IdGlobal.h"

namespace vlk {

// One running provider computation. The provider gives it its own deleter,
// so dropping the last reference frees it even when the final step is never
// reached.
using TIdHashIntCtx = std::shared_ptr<void>;

using TIdFIPSModeQuery = std::function<bool()>;
// Asks the provider to enter (true) or leave (false) FIPS mode; answers
// whether it did.
using TIdFIPSModeSwitch = std::function<bool(bool AMode)>;
using TIdHashAvailableQuery = std::function<bool()>;
using TIdHashInstanceFactory = std::function<TIdHashIntCtx()>;
using TIdHashInstanceUpdate = std::function<void(const TIdHashIntCtx& AInst, const uint8_t* AData, size_t ALength)>;
using TIdHashInstanceFinal = std::function<TIdBytes(const TIdHashIntCtx& AInst)>;
using TIdHMACInstanceFactory = std::function<TIdHashIntCtx(const TIdBytes& AKey)>;

// The FIPS mode and the digest interface as a whole.
extern TIdFIPSModeQuery FIPSModeQuery;
extern TIdFIPSModeSwitch FIPSModeSwitch;
extern TIdHashAvailableQuery HashingIntfQuery;

// One availability query and one instance factory per provider algorithm.
extern TIdHashAvailableQuery MD4HashAvailableQuery;
extern TIdHashInstanceFactory MD4HashInstanceFactory;
extern TIdHashAvailableQuery MD5HashAvailableQuery;
extern TIdHashInstanceFactory MD5HashInstanceFactory;
extern TIdHashAvailableQuery SHA1HashAvailableQuery;
extern TIdHashInstanceFactory SHA1HashInstanceFactory;
extern TIdHashAvailableQuery SHA256HashAvailableQuery;
extern TIdHashInstanceFactory SHA256HashInstanceFactory;
extern TIdHashAvailableQuery SHA512HashAvailableQuery;
extern TIdHashInstanceFactory SHA512HashInstanceFactory;

// Feeding and finishing an instance of any of the algorithms above.
extern TIdHashInstanceUpdate HashInstanceUpdate;
extern TIdHashInstanceFinal HashInstanceFinal;

// The keyed-digest (HMAC) counterparts. Nothing in the library calls them;
// they are here so that one provider can serve an application completely.
extern TIdHashAvailableQuery HMACIntfQuery;
extern TIdHashAvailableQuery HMACMD5AvailableQuery;
extern TIdHMACInstanceFactory HMACMD5InstanceFactory;
extern TIdHashAvailableQuery HMACSHA1AvailableQuery;
extern TIdHMACInstanceFactory HMACSHA1InstanceFactory;
extern TIdHashAvailableQuery HMACSHA256AvailableQuery;
extern TIdHMACInstanceFactory HMACSHA256InstanceFactory;
extern TIdHashAvailableQuery HMACSHA512AvailableQuery;
extern TIdHMACInstanceFactory HMACSHA512InstanceFactory;
extern TIdHashInstanceUpdate HMACInstanceUpdate;
extern TIdHashInstanceFinal HMACInstanceFinal;

// Puts every hook back to its default.
void ResetHashProviderHooks();

// The hooks as callers use them; each falls back to the default when its hook
// is empty.
bool GetFIPSMode();
bool SetFIPSMode(bool AMode);
bool IsHashingIntfAvailable();
// Asks the query (false when it is empty).
bool AskAvailable(const TIdHashAvailableQuery& AQuery);
TIdHashIntCtx NewHashInstance(const TIdHashInstanceFactory& AFactory);
void UpdateHashInstance(const TIdHashIntCtx& AInst, const uint8_t* AData, size_t ALength);
TIdBytes FinalHashInstance(const TIdHashIntCtx& AInst);

inline constexpr char16_t RSFIPSAlgorithmNotAllowed[] = u"Algorithm %s not permitted in FIPS mode";
VLK_DECLARE_EXCEPTION(EIdFIPSAlgorithmNotAllowed, EIdException);

// Raises EIdFIPSAlgorithmNotAllowed for AAlgorithm when the process is in
// FIPS mode.
void CheckNotFIPSMode(const String& AAlgorithm);

}  // namespace vlk
