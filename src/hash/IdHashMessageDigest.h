// The MD family of RFC 1320 (MD4) and RFC 1321 (MD5), computed natively unless
// a provider offers them.
#pragma once

#include "hash/IdHash.h"

namespace vlk {

class TIdHashMessageDigest : public TIdHashNativeAndIntF {
 public:
  TIdHashMessageDigest() : FCBuffer(64, 0) {}
  String ClassName() const override { return u"TIdHashMessageDigest"; }

 protected:
  TIdBytes FCBuffer;  // the block being filled
};

class TIdHashMessageDigest4 : public TIdHashMessageDigest {
 public:
  static bool IsIntfAvailable();
  static bool IsAvailable() { return IsIntfAvailable(); }
  String ClassName() const override { return u"TIdHashMessageDigest4"; }

 protected:
  uint32_t FState[4] = {};

  // Compresses whole 64-byte blocks into FState.
  virtual void TransformBlocks(const uint8_t* ABlocks, size_t ACount);
  // Back to the initial chaining values and an empty block buffer.
  void ResetBuffer();

  TIdBytes ComputeNativeDigest(TStream& AStream, int64_t ASize) override;
  TIdHashIntCtx NewProviderInstance() override;
  bool IntfAvailable() const override { return IsIntfAvailable(); }
};

// MD5: the MD4 frame with the MD5 transform.
class TIdHashMessageDigest5 : public TIdHashMessageDigest4 {
 public:
  static bool IsIntfAvailable();
  static bool IsAvailable() { return IsIntfAvailable(); }
  String ClassName() const override { return u"TIdHashMessageDigest5"; }

 protected:
  void TransformBlocks(const uint8_t* ABlocks, size_t ACount) override;
  TIdHashIntCtx NewProviderInstance() override;
  bool IntfAvailable() const override { return IsIntfAvailable(); }
};

}  // namespace vlk
