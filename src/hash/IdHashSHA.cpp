/*
 * Computes SHA-1 natively or through a provider, and SHA-256 and SHA-512 through a provider alone.
 * A provider algorithm counts as available only when both the digest interface and its own query
 * say yes. The native SHA-1 run keeps its state in the object and sets it afresh each time.
 */
#include "hash/IdHashSHA.h"

#include <algorithm>

#include "hash/DigestKernels.h"

namespace vlk {

bool TIdHashSHA1::IsIntfAvailable() { return IsHashingIntfAvailable() && AskAvailable(SHA1HashAvailableQuery); }

TIdBytes TIdHashSHA1::ComputeNativeDigest(TStream& AStream, int64_t ASize) {
  FState[0] = 0x67452301u;
  FState[1] = 0xEFCDAB89u;
  FState[2] = 0x98BADCFEu;
  FState[3] = 0x10325476u;
  FState[4] = 0xC3D2E1F0u;
  ComputeBlocks(AStream, ASize, FCBuffer, true,
                [this](const uint8_t* ABlocks, size_t ACount) { Sha1Blocks(FState, ABlocks, ACount); });
  TIdBytes result(20);
  // SHA-1 writes its words most significant byte first, the reverse of MD4 and MD5: 0x67452301
  // becomes 67 45 23 01.
  for (size_t i = 0; i < 20; ++i) result[i] = static_cast<uint8_t>(FState[i / 4] >> (24 - 8 * (i % 4)));
  return result;
}

TIdHashIntCtx TIdHashSHA1::NewProviderInstance() { return NewHashInstance(SHA1HashInstanceFactory); }

bool TIdHashSHA256::IsIntfAvailable() { return IsHashingIntfAvailable() && AskAvailable(SHA256HashAvailableQuery); }

TIdHashIntCtx TIdHashSHA256::NewProviderInstance() { return NewHashInstance(SHA256HashInstanceFactory); }

bool TIdHashSHA512::IsIntfAvailable() { return IsHashingIntfAvailable() && AskAvailable(SHA512HashAvailableQuery); }

TIdHashIntCtx TIdHashSHA512::NewProviderInstance() { return NewHashInstance(SHA512HashInstanceFactory); }

}  // namespace vlk
