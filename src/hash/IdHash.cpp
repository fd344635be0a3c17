/*
 * Turns strings, byte arrays and streams into digests along one path: the front ends all end in
 * the virtual ComputeDigestBytes, and the hex forms pass its result to DigestToHexText. TIdHash32
 * folds the bytes into a running 32-bit value, TIdHashIntF feeds a provider instance, and
 * TIdHashNativeAndIntF chooses between provider and native code at each call. The native digests
 * share ComputeBlocks for block splitting and padding. A stream that ends early is no error: the
 * digest then covers the bytes that were read.
 */
#include "hash/IdHash.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vlk {

namespace {

// Native digests read the stream in large pieces, so a file is read with few
// system calls; the results do not depend on the piece size.
constexpr int64_t kNativeReadPiece = 64 * 1024;
constexpr int64_t kProviderPiece = 2048;

// A read-only stream over bytes the caller keeps alive, so whole-input
// digests need no copy of their input.
class TBytesViewStream : public TStream {
 public:
  TBytesViewStream(const uint8_t* AData, size_t ASize) : FData(AData), FSize(static_cast<int64_t>(ASize)) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // After a seek past the end FSize - FPosition is negative; the outer max turns that into a
    // read of 0 bytes.
    const int64_t n = std::max<int64_t>(0, std::min(Count, FSize - FPosition));
    if (n > 0) std::memcpy(Buffer, FData + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
    // Only the lower bound is clamped. A position beyond the end is kept, and Read answers 0
    // there.
    FPosition = std::max<int64_t>(0, base + Offset);
    return FPosition;
  }
  int64_t Size() override { return FSize; }

 private:
  const uint8_t* FData;
  int64_t FSize;
  int64_t FPosition = 0;
};

// The number of bytes a range digest covers, from the stream's position.
int64_t PrepareRange(TStream& AStream, int64_t AStartPos, int64_t ASize) {
  // The position has to be set before the available count is taken. With a 100-byte stream, start
  // 90 and size 50, available is 10 and so is the result.
  if (AStartPos >= 0) AStream.SetPosition(AStartPos);
  const int64_t available = std::max<int64_t>(0, AStream.Size() - AStream.Position());
  return ASize < 0 ? available : std::min(ASize, available);
}

}  // namespace

// ---- TIdHash

TIdBytes TIdHash::HashString(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding) {
  return HashBytes(BytesOfString(ASrc, ADestEncoding));
}

String TIdHash::HashStringAsHex(const String& AStr, const IIdTextEncodingPtr& ADestEncoding) {
  return DigestToHexText(HashString(AStr, ADestEncoding));
}

TIdBytes TIdHash::HashBytes(const TIdBytes& ASrc) {
  TBytesViewStream stream(ASrc.data(), ASrc.size());
  return ComputeDigestBytes(stream, stream.Size());
}

String TIdHash::HashBytesAsHex(const TIdBytes& ASrc) { return DigestToHexText(HashBytes(ASrc)); }

TIdBytes TIdHash::HashStream(TStream& AStream) { return HashStream(AStream, -1, -1); }

String TIdHash::HashStreamAsHex(TStream& AStream) { return DigestToHexText(HashStream(AStream)); }

TIdBytes TIdHash::HashStream(TStream& AStream, int64_t AStartPos, int64_t ASize) {
  const int64_t count = PrepareRange(AStream, AStartPos, ASize);
  return ComputeDigestBytes(AStream, count);
}

String TIdHash::HashStreamAsHex(TStream& AStream, int64_t AStartPos, int64_t ASize) {
  return DigestToHexText(HashStream(AStream, AStartPos, ASize));
}

String TIdHash::BytesToHex(const TIdBytes& ABytes) {
  // The digits are ASCII, so widening each char to a String element is enough.
  const std::string hex = HexOfBytes(ABytes.data(), ABytes.size(), true);
  return String(hex.begin(), hex.end());
}

// ---- TIdHash32

void TIdHash32::HashEnd(uint32_t&) {}

void TIdHash32::HashRun(uint32_t& VRunningHash, const uint8_t* AData, size_t ALength) {
  for (size_t i = 0; i < ALength; ++i) HashByte(VRunningHash, AData[i]);
}

TIdBytes TIdHash32::ComputeDigestBytes(TStream& AStream, int64_t ASize) {
  uint32_t running = 0;
  HashStart(running);
  // The buffer is no larger than the input needs, and at least one byte long even for an empty
  // range.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(std::max<int64_t>(ASize, 1), kNativeReadPiece)));
  int64_t left = ASize;
  while (left > 0) {
    const int64_t n = AStream.Read(piece.data(), std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    if (n <= 0) break;
    HashRun(running, piece.data(), static_cast<size_t>(n));
    left -= n;
  }
  HashEnd(running);
  TIdBytes result(4);
  // Stored in the machine's own byte order. DigestToHexText copies it back the same way, so the
  // hex text shows the value itself on any machine.
  std::memcpy(result.data(), &running, 4);
  return result;
}

String TIdHash32::DigestToHexText(const TIdBytes& AHash) {
  uint32_t value = 0;
  std::memcpy(&value, AHash.data(), std::min<size_t>(AHash.size(), 4));
  return IntToHex(value, 8);
}

uint32_t TIdHash32::HashValue(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding) {
  return ReadUInt32At(HashString(ASrc, ADestEncoding), 0);
}

uint32_t TIdHash32::HashValue(const TIdBytes& ASrc) { return ReadUInt32At(HashBytes(ASrc), 0); }

uint32_t TIdHash32::HashValue(TStream& AStream) { return ReadUInt32At(HashStream(AStream), 0); }

uint32_t TIdHash32::HashValue(TStream& AStream, int64_t AStartPos, int64_t ASize) {
  return ReadUInt32At(HashStream(AStream, AStartPos, ASize), 0);
}

// ---- TIdHashIntF

TIdBytes TIdHashIntF::ComputeDigestBytes(TStream& AStream, int64_t ASize) {
  TIdHashIntCtx inst = NewProviderInstance();
  try {
    // Read in large pieces but hand the provider 2048 bytes at a time.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(std::max<int64_t>(ASize, 1), kNativeReadPiece)));
    int64_t left = ASize;
    while (left > 0) {
      const int64_t n = AStream.Read(piece.data(), std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
      if (n <= 0) break;
      // A read of 5000 bytes reaches the provider as 2048, 2048 and 904.
      for (int64_t off = 0; off < n; off += kProviderPiece)
        UpdateHashInstance(inst, piece.data() + off, static_cast<size_t>(std::min(kProviderPiece, n - off)));
      left -= n;
    }
  } catch (...) {
    // The final step is run here only to let the provider finish its computation; its digest is
    // dropped and the first error goes on to the caller.
    FinalHashInstance(inst);
    throw;
  }
  return FinalHashInstance(inst);
}

// ---- TIdHashNativeAndIntF

TIdBytes TIdHashNativeAndIntF::ComputeDigestBytes(TStream& AStream, int64_t ASize) {
  // Asked anew for each digest, so a provider installed later is used from the next call on.
  if (IntfAvailable()) return TIdHashIntF::ComputeDigestBytes(AStream, ASize);
  return ComputeNativeDigest(AStream, ASize);
}

void TIdHashNativeAndIntF::ComputeBlocks(TStream& AStream, int64_t ASize, TIdBytes& ABuffer, bool ABigEndianLength,
                                         const TBlockSink& ASink) {
  ABuffer.assign(64, 0);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(std::max<int64_t>(ASize, 64), kNativeReadPiece)));
  size_t tail = 0;  // bytes waiting in ABuffer
  uint64_t total = 0;
  int64_t left = ASize;
  while (left > 0) {
    const int64_t n = AStream.Read(piece.data(), std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    if (n <= 0) break;
    left -= n;
    total += static_cast<uint64_t>(n);
    const uint8_t* p = piece.data();
    size_t avail = static_cast<size_t>(n);
    // A stream may deliver any number of bytes per read, so the partial block is completed first.
    // With 10 bytes waiting and 100 read, 54 fill the block, and the other 46 become the new tail.
    if (tail > 0) {
      const size_t take = std::min(avail, 64 - tail);
      std::memcpy(ABuffer.data() + tail, p, take);
      tail += take;
      p += take;
      avail -= take;
      // The block is still short only when this read is used up, so there is nothing left to
      // handle below.
      if (tail < 64) continue;
      ASink(ABuffer.data(), 1);
      tail = 0;
    }
    // Whole blocks go to the sink straight from the read buffer, without a copy through ABuffer.
    if (avail >= 64) {
      ASink(p, avail / 64);
      p += avail / 64 * 64;
      avail %= 64;
    }
    std::memcpy(ABuffer.data(), p, avail);
    tail = avail;
  }

  // 0x80, zero fill, and the 64-bit length in bits: one block when it fits
  // after the tail, else two.
  uint8_t last[128] = {};
  std::memcpy(last, ABuffer.data(), tail);
  last[tail] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 free places. A tail of 55 just fits in 64; a tail
  // of 56 needs a second block. Empty input still yields one block.
  const size_t size = tail < 56 ? 64 : 128;
  const uint64_t bits = total * 8;
  // For 3 bytes the length is 24 bits: big-endian puts 0x18 in the block's last byte,
  // little-endian in the first of the eight.
  for (int i = 0; i < 8; ++i)
    last[size - 8 + static_cast<size_t>(i)] =
        static_cast<uint8_t>(ABigEndianLength ? bits >> (56 - 8 * i) : bits >> (8 * i));
  ASink(last, size / 64);
  // Clears the input bytes left in the caller's buffer.
  std::fill(ABuffer.begin(), ABuffer.end(), 0);
}

}  // namespace vlk
