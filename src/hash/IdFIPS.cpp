/*
 * Holds the process-wide provider hooks, the defaults that offer nothing, and the thin wrappers
 * through which the digest classes reach them. A provider digest runs in a fixed order: ask
 * availability, create an instance, update it any number of times, then take the final digest. The
 * hooks are plain globals with no lock, so they have to be in place before other threads start
 * hashing.
 */
#include "hash/IdFIPS.h"

namespace vlk {

namespace {

bool AnswerFalse() { return false; }
TIdHashIntCtx NoInstance() { return nullptr; }
TIdHashIntCtx NoKeyedInstance(const TIdBytes&) { return nullptr; }
// Together with NoInstance and EmptyDigest this lets the whole create, update and final sequence
// run without a provider: the null instance is never touched and the digest comes out empty.
void IgnoreUpdate(const TIdHashIntCtx&, const uint8_t*, size_t) {}
TIdBytes EmptyDigest(const TIdHashIntCtx&) { return {}; }

}  // namespace

// These globals get their defaults during static initialisation, so a provider should install its
// hooks from code that runs after it, not from another file's static initialiser.
TIdFIPSModeQuery FIPSModeQuery = AnswerFalse;
TIdFIPSModeSwitch FIPSModeSwitch = [](bool) { return false; };
TIdHashAvailableQuery HashingIntfQuery = AnswerFalse;

TIdHashAvailableQuery MD4HashAvailableQuery = AnswerFalse;
TIdHashInstanceFactory MD4HashInstanceFactory = NoInstance;
TIdHashAvailableQuery MD5HashAvailableQuery = AnswerFalse;
TIdHashInstanceFactory MD5HashInstanceFactory = NoInstance;
TIdHashAvailableQuery SHA1HashAvailableQuery = AnswerFalse;
TIdHashInstanceFactory SHA1HashInstanceFactory = NoInstance;
TIdHashAvailableQuery SHA256HashAvailableQuery = AnswerFalse;
TIdHashInstanceFactory SHA256HashInstanceFactory = NoInstance;
TIdHashAvailableQuery SHA512HashAvailableQuery = AnswerFalse;
TIdHashInstanceFactory SHA512HashInstanceFactory = NoInstance;

TIdHashInstanceUpdate HashInstanceUpdate = IgnoreUpdate;
TIdHashInstanceFinal HashInstanceFinal = EmptyDigest;

TIdHashAvailableQuery HMACIntfQuery = AnswerFalse;
TIdHashAvailableQuery HMACMD5AvailableQuery = AnswerFalse;
TIdHMACInstanceFactory HMACMD5InstanceFactory = NoKeyedInstance;
TIdHashAvailableQuery HMACSHA1AvailableQuery = AnswerFalse;
TIdHMACInstanceFactory HMACSHA1InstanceFactory = NoKeyedInstance;
TIdHashAvailableQuery HMACSHA256AvailableQuery = AnswerFalse;
TIdHMACInstanceFactory HMACSHA256InstanceFactory = NoKeyedInstance;
TIdHashAvailableQuery HMACSHA512AvailableQuery = AnswerFalse;
TIdHMACInstanceFactory HMACSHA512InstanceFactory = NoKeyedInstance;
TIdHashInstanceUpdate HMACInstanceUpdate = IgnoreUpdate;
TIdHashInstanceFinal HMACInstanceFinal = EmptyDigest;

// Repeats the defaults of the definitions above; a new hook has to be added in both places, or a
// reset would leave the old provider's function in it.
void ResetHashProviderHooks() {
  FIPSModeQuery = AnswerFalse;
  FIPSModeSwitch = [](bool) { return false; };
  HashingIntfQuery = AnswerFalse;
  for (auto* q : {&MD4HashAvailableQuery, &MD5HashAvailableQuery, &SHA1HashAvailableQuery, &SHA256HashAvailableQuery,
                  &SHA512HashAvailableQuery, &HMACIntfQuery, &HMACMD5AvailableQuery, &HMACSHA1AvailableQuery,
                  &HMACSHA256AvailableQuery, &HMACSHA512AvailableQuery})
    *q = AnswerFalse;
  for (auto* f : {&MD4HashInstanceFactory, &MD5HashInstanceFactory, &SHA1HashInstanceFactory,
                  &SHA256HashInstanceFactory, &SHA512HashInstanceFactory})
    *f = NoInstance;
  for (auto* f :
       {&HMACMD5InstanceFactory, &HMACSHA1InstanceFactory, &HMACSHA256InstanceFactory, &HMACSHA512InstanceFactory})
    *f = NoKeyedInstance;
  HashInstanceUpdate = IgnoreUpdate;
  HashInstanceFinal = EmptyDigest;
  HMACInstanceUpdate = IgnoreUpdate;
  HMACInstanceFinal = EmptyDigest;
}

// Calling an empty std::function throws std::bad_function_call, which is why this and the wrappers
// below test the hook first.
bool GetFIPSMode() { return FIPSModeQuery ? FIPSModeQuery() : false; }

bool SetFIPSMode(bool AMode) { return FIPSModeSwitch ? FIPSModeSwitch(AMode) : false; }

bool IsHashingIntfAvailable() { return HashingIntfQuery ? HashingIntfQuery() : false; }

bool AskAvailable(const TIdHashAvailableQuery& AQuery) { return AQuery ? AQuery() : false; }

TIdHashIntCtx NewHashInstance(const TIdHashInstanceFactory& AFactory) { return AFactory ? AFactory() : nullptr; }

void UpdateHashInstance(const TIdHashIntCtx& AInst, const uint8_t* AData, size_t ALength) {
  if (HashInstanceUpdate) HashInstanceUpdate(AInst, AData, ALength);
}

TIdBytes FinalHashInstance(const TIdHashIntCtx& AInst) {
  return HashInstanceFinal ? HashInstanceFinal(AInst) : TIdBytes{};
}

// Has to be called before the digest is started, since the digest classes here do not check the
// mode themselves.
void CheckNotFIPSMode(const String& AAlgorithm) {
  if (GetFIPSMode()) throw EIdFIPSAlgorithmNotAllowed(FormatInvariant(RSFIPSAlgorithmNotAllowed, {AAlgorithm}));
}

}  // namespace vlk
