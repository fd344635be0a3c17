// The SHA family of FIPS 180-4: SHA-1 natively unless a provider offers it;
// SHA-256 and SHA-512 only through a provider.
#pragma once

#include "hash/IdHash.h"

namespace vlk {

class TIdHashSHA1 : public TIdHashNativeAndIntF {
 public:
  TIdHashSHA1() : FCBuffer(64, 0) {}
  static bool IsIntfAvailable();
  static bool IsAvailable() { return IsIntfAvailable(); }
  String ClassName() const override { return u"TIdHashSHA1"; }

 protected:
  TIdBytes FCBuffer;  // the block being filled
  uint32_t FState[5] = {};

  TIdBytes ComputeNativeDigest(TStream& AStream, int64_t ASize) override;
  TIdHashIntCtx NewProviderInstance() override;
  bool IntfAvailable() const override { return IsIntfAvailable(); }
};

// Without a provider these answer IsAvailable() false and an empty digest.
class TIdHashSHA256 : public TIdHashIntF {
 public:
  static bool IsIntfAvailable();
  static bool IsAvailable() { return IsIntfAvailable(); }
  String ClassName() const override { return u"TIdHashSHA256"; }

 protected:
  TIdHashIntCtx NewProviderInstance() override;
  bool IntfAvailable() const override { return IsIntfAvailable(); }
};

class TIdHashSHA512 : public TIdHashIntF {
 public:
  static bool IsIntfAvailable();
  static bool IsAvailable() { return IsIntfAvailable(); }
  String ClassName() const override { return u"TIdHashSHA512"; }

 protected:
  TIdHashIntCtx NewProviderInstance() override;
  bool IntfAvailable() const override { return IsIntfAvailable(); }
};

}  // namespace vlk
