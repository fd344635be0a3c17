/*
 * Computes MD4 and MD5 natively or hands them to a provider that offers them. MD5 inherits the
 * whole native run from MD4, which reaches the right kernel through the virtual TransformBlocks.
 * The chaining state is part of the object and is reset at each start, so an object can be reused
 * but not shared by two digests at once.
 */
#include "hash/IdHashMessageDigest.h"

#include <algorithm>

#include "hash/DigestKernels.h"

namespace vlk {

bool TIdHashMessageDigest4::IsIntfAvailable() {
  return IsHashingIntfAvailable() && AskAvailable(MD4HashAvailableQuery);
}

void TIdHashMessageDigest4::TransformBlocks(const uint8_t* ABlocks, size_t ACount) {
  Md4Blocks(FState, ABlocks, ACount);
}

void TIdHashMessageDigest4::ResetBuffer() {
  FState[0] = 0x67452301u;
  FState[1] = 0xEFCDAB89u;
  FState[2] = 0x98BADCFEu;
  FState[3] = 0x10325476u;
  std::fill(FCBuffer.begin(), FCBuffer.end(), 0);
}

TIdBytes TIdHashMessageDigest4::ComputeNativeDigest(TStream& AStream, int64_t ASize) {
  ResetBuffer();
  ComputeBlocks(AStream, ASize, FCBuffer, false,
                [this](const uint8_t* ABlocks, size_t ACount) { TransformBlocks(ABlocks, ACount); });
  TIdBytes result(16);
  // Each state word is written least significant byte first: 0x67452301 becomes 01 23 45 67.
  for (size_t i = 0; i < 16; ++i) result[i] = static_cast<uint8_t>(FState[i / 4] >> (8 * (i % 4)));
  return result;
}

TIdHashIntCtx TIdHashMessageDigest4::NewProviderInstance() { return NewHashInstance(MD4HashInstanceFactory); }

bool TIdHashMessageDigest5::IsIntfAvailable() {
  return IsHashingIntfAvailable() && AskAvailable(MD5HashAvailableQuery);
}

void TIdHashMessageDigest5::TransformBlocks(const uint8_t* ABlocks, size_t ACount) {
  Md5Blocks(FState, ABlocks, ACount);
}

TIdHashIntCtx TIdHashMessageDigest5::NewProviderInstance() { return NewHashInstance(MD5HashInstanceFactory); }

}  // namespace vlk
