// The digest class tree: the abstract digest with its string, byte and stream
// front ends, the 32-bit checksums, and the digests a provider can compute
// (some of them also natively). Results are TIdBytes in the byte order the
// standards give; hexadecimal texts are upper case.
#pragma once

#include <cstdint>
#include <functional>

#include "global/IdGlobal.h"
#include "hash/IdFIPS.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/Streams.h"

namespace vlk {

class TIdHash : public TObject {
 public:
  TIdHash() = default;

  // The digest of the string's bytes in ADestEncoding (the default encoding
  // when none is given).
  TIdBytes HashString(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  String HashStringAsHex(const String& AStr, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  TIdBytes HashBytes(const TIdBytes& ASrc);
  String HashBytesAsHex(const TIdBytes& ASrc);
  // From the stream's current position to its end.
  TIdBytes HashStream(TStream& AStream);
  String HashStreamAsHex(TStream& AStream);
  // AStartPos >= 0 moves the stream there first (otherwise it starts where it
  // stands); ASize < 0 takes everything to the end, otherwise at most ASize
  // bytes. Stream read errors propagate.
  TIdBytes HashStream(TStream& AStream, int64_t AStartPos, int64_t ASize);
  String HashStreamAsHex(TStream& AStream, int64_t AStartPos, int64_t ASize);

  // Whether this digest can be computed now (a class operation; every class
  // answers for itself).
  static bool IsAvailable() { return true; }

  String ClassName() const override { return u"TIdHash"; }

 protected:
  virtual TIdBytes ComputeDigestBytes(TStream& AStream, int64_t ASize) = 0;
  virtual String DigestToHexText(const TIdBytes& AHash) = 0;

  // Two upper-case hexadecimal digits per byte, in digest order.
  static String BytesToHex(const TIdBytes& ABytes);
};

// 32-bit checksums computed byte by byte.
class TIdHash32 : public TIdHash {
 public:
  uint32_t HashValue(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding = nullptr);
  uint32_t HashValue(const TIdBytes& ASrc);
  uint32_t HashValue(TStream& AStream);
  uint32_t HashValue(TStream& AStream, int64_t AStartPos, int64_t ASize);

  String ClassName() const override { return u"TIdHash32"; }

 protected:
  virtual void HashStart(uint32_t& VRunningHash) = 0;
  virtual void HashEnd(uint32_t& VRunningHash);
  virtual void HashByte(uint32_t& VRunningHash, uint8_t AByte) = 0;
  // Feeds a run of bytes; the default passes each to HashByte, a checksum
  // with a faster bulk form overrides it (the result must be the same).
  virtual void HashRun(uint32_t& VRunningHash, const uint8_t* AData, size_t ALength);

  TIdBytes ComputeDigestBytes(TStream& AStream, int64_t ASize) override;
  // The value as 8 digits, most significant first.
  String DigestToHexText(const TIdBytes& AHash) override;
};

// Digests computed by the provider behind the hooks.
class TIdHashIntF : public TIdHash {
 public:
  String ClassName() const override { return u"TIdHashIntF"; }

 protected:
  virtual TIdHashIntCtx NewProviderInstance() = 0;
  // The class's IsIntfAvailable, reachable through an instance.
  virtual bool IntfAvailable() const = 0;

  // Feeds the stream to the provider in pieces of 2048 bytes and takes the
  // final digest (also when feeding raised; the error then propagates).
  TIdBytes ComputeDigestBytes(TStream& AStream, int64_t ASize) override;
  String DigestToHexText(const TIdBytes& AHash) override { return BytesToHex(AHash); }
};

// Computed by the provider when it offers the algorithm, otherwise natively.
class TIdHashNativeAndIntF : public TIdHashIntF {
 public:
  String ClassName() const override { return u"TIdHashNativeAndIntF"; }

 protected:
  TIdBytes ComputeDigestBytes(TStream& AStream, int64_t ASize) override;
  virtual TIdBytes ComputeNativeDigest(TStream& AStream, int64_t ASize) = 0;

  using TBlockSink = std::function<void(const uint8_t* ABlocks, size_t ABlockCount)>;
  // The Merkle-Damgard frame of MD4, MD5 and SHA-1: reads up to ASize bytes,
  // hands every whole 64-byte block to ASink, then the final one or two
  // blocks with the 0x80 byte, zero fill and the length in bits (big-endian
  // when ABigEndianLength). ABuffer (64 bytes) holds the partial block. The
  // length is that of the bytes the stream actually delivered.
  static void ComputeBlocks(TStream& AStream, int64_t ASize, TIdBytes& ABuffer, bool ABigEndianLength,
                            const TBlockSink& ASink);
};

}  // namespace vlk
