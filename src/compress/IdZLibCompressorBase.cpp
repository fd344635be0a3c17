/*
 * Unwraps gzip, zlib and FTP deflate data on top of a few engine methods that a descendant must
 * override; here those raise through AbstractError. DecompressGZipStream does the most: it parses
 * the header, turns the input into zlib form in place, lets InflateStream do the work and then
 * checks length and CRC itself. The other format methods adjust the position or window bits and
 * pass the call on. Streams are used from their current position, and gzip input must also be
 * seekable, writable and resizable.
 */
#include "compress/IdZLibCompressorBase.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "core/IdResourceStringsCore.h"
#include "global/IdException.h"

namespace vlk {

namespace {

[[noreturn]] void InvalidHeader() { throw EIdException(RSZLibInvalidHeader); }
[[noreturn]] void ChecksumMismatch() { throw EIdException(RSZLibChecksumMismatch); }

// Raises at the end of the data, which also stops the search for a terminating zero in
// DecompressGZipStream.
uint8_t ReadHeaderByte(TStream& AStream) {
  uint8_t b = 0;
  if (AStream.Read(&b, 1) != 1) InvalidHeader();
  return b;
}

void SkipHeaderBytes(TStream& AStream, int64_t ACount) {
  const int64_t pos = AStream.Position();
  // A seek alone may go past the end without failing, so the remaining length is compared first.
  if (AStream.Size() - pos < ACount) InvalidHeader();
  AStream.Seek(ACount, soCurrent);
}

uint32_t ReadLittleEndian32(const uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. 05 01 00 00 gives 261.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The gzip header flag bits.
constexpr uint8_t kFlagHeaderCrc = 2;
constexpr uint8_t kFlagExtra = 4;
constexpr uint8_t kFlagName = 8;
constexpr uint8_t kFlagComment = 16;
constexpr uint8_t kFlagReserved = 0xE0;

}  // namespace

void TIdZLibCompressorBase::DeflateStream(TStream&, TStream&, TIdCompressionLevel) { AbstractError(); }
void TIdZLibCompressorBase::InflateStream(TStream&, TStream&) { AbstractError(); }
void TIdZLibCompressorBase::CompressStream(TStream&, TStream&, TIdCompressionLevel, int32_t, int32_t, int32_t) {
  AbstractError();
}
void TIdZLibCompressorBase::DecompressStream(TStream&, TStream&, int32_t) { AbstractError(); }
void TIdZLibCompressorBase::CompressFTPToIO(TStream&, TIdIOHandler&, TIdCompressionLevel, int32_t, int32_t, int32_t) {
  AbstractError();
}
void TIdZLibCompressorBase::DecompressFTPFromIO(TIdIOHandler&, TStream&, int32_t) { AbstractError(); }

void TIdZLibCompressorBase::DecompressDeflateStream(TStream& AInStream, TStream& AOutStream) {
  // Ten bytes is the length of a gzip header without optional fields; the stream must stand at its
  // first byte.
  AInStream.Seek(10, soCurrent);
  InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::DecompressGZipStream(TStream& AInStream, TStream& AOutStream) {
  // The member header. The identification bytes and the method are checked
  // so that other data is refused instead of being inflated as garbage, and
  // every skip stays within the stream.
  if (ReadHeaderByte(AInStream) != 0x1F || ReadHeaderByte(AInStream) != 0x8B || ReadHeaderByte(AInStream) != 8)
    InvalidHeader();
  const uint8_t flags = ReadHeaderByte(AInStream);
  // A reserved bit may announce a field unknown here, and the start of the data could then not be
  // found.
  if ((flags & kFlagReserved) != 0) InvalidHeader();
  // Steps over the time stamp (4 bytes), the extra flags and the operating system (1 each).
  SkipHeaderBytes(AInStream, 6);
  if ((flags & kFlagExtra) != 0) {
    const uint8_t lo = ReadHeaderByte(AInStream);
    const uint8_t hi = ReadHeaderByte(AInStream);
    // The length is stored low byte first: lo 5 and hi 1 skip 261 bytes.
    SkipHeaderBytes(AInStream, static_cast<int64_t>(lo) | static_cast<int64_t>(hi) << 8);
  }
  // Both texts end with a zero byte, and the name comes before the comment, so the order of this
  // list matters.
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if ((flags & flag) == 0) continue;
    while (ReadHeaderByte(AInStream) != 0) {
    }
  }
  if ((flags & kFlagHeaderCrc) != 0) SkipHeaderBytes(AInStream, 2);

  // The trailer: CRC-32 and length of the member's data. Keep it to check
  // the result, since the inflation below cannot see it.
  const int64_t dataStart = AInStream.Position();
  const int64_t size = AInStream.Size();
  // There must be room for the eight trailer bytes and at least one byte of data.
  if (size - dataStart < 8 + 1) InvalidHeader();
  uint8_t trailer[8];
  // The trailer is taken from the end of the whole stream, so the member has to be the last thing
  // in it.
  AInStream.SetPosition(size - 8);
  AInStream.ReadBuffer(trailer, 8);

  // A zlib header directly in front of the deflate data.
  static const uint8_t kZLibHeader[2] = {0x78, 0x9C};
  // The header takes at least ten bytes, so two can always be overwritten in front of the data.
  // The caller's stream stays changed afterwards.
  AInStream.SetPosition(dataStart - 2);
  AInStream.WriteBuffer(kZLibHeader, 2);
  AInStream.Seek(-2, soCurrent);
  // With the trailer cut off, InflateStream finds nothing behind the data and skips its Adler-32
  // check, which gzip data could not pass. The trailer must have been read before this.
  AInStream.SetSize(size - 8);

  // The output may already hold earlier data; only what is added from here on is checked.
  const int64_t outStart = AOutStream.Position();
  InflateStream(AInStream, AOutStream);
  const int64_t outEnd = AOutStream.Position();

  // gzip stores the length modulo 2^32, and the cast reduces the real one alike: 4294967301 bytes
  // compare as 5.
  if (static_cast<uint32_t>(outEnd - outStart) != ReadLittleEndian32(trailer + 4)) ChecksumMismatch();
  // Check the CRC when the output can be read back.
  AOutStream.SetPosition(outStart);
  std::vector<uint8_t> chunk(65536);
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t left = outEnd - outStart;
  bool readable = true;
  while (left > 0) {
    const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
    const int64_t got = AOutStream.Read(chunk.data(), want);
    if (got <= 0) {
      // A target that cannot be read back is no error; the length check above then has to suffice.
      readable = false;
      break;
    }
    crc = crc32(crc, chunk.data(), static_cast<uInt>(got));
    left -= got;
  }
  // Comes before the comparison so that the output stands at its end even when the mismatch
  // raises.
  AOutStream.SetPosition(outEnd);
  if (readable && static_cast<uint32_t>(crc) != ReadLittleEndian32(trailer)) ChecksumMismatch();
}

void TIdZLibCompressorBase::CompressFTPDeflate(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel,
                                               int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
}

void TIdZLibCompressorBase::DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits) {
  // Adding 32 lets zlib detect a zlib or gzip header, so 15 becomes 47. Negative values mean raw
  // deflate and must stay as they are.
  DecompressStream(AInStream, AOutStream, AWindowBits > 0 ? AWindowBits + 32 : AWindowBits);
}

void TIdZLibCompressorBase::CompressHTTPDeflate(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel) {
  DeflateStream(AInStream, AOutStream, ALevel);
}

void TIdZLibCompressorBase::DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream) {
  const int64_t start = AInStream.Position();
  uint8_t header[2];
  if (AInStream.Read(header, 2) != 2) {
    AInStream.SetPosition(start);
    InvalidHeader();
  }
  // A zlib header is a multiple of 31 when read as a big-endian number. A gzip start, 0x1F 0x8B,
  // is 8075 and leaves 15, so it is refused.
  if ((static_cast<uint32_t>(header[0]) * 256 + header[1]) % 31 != 0) {
    AInStream.SetPosition(start);
    InvalidHeader();
  }
  AInStream.SetPosition(start);
  InflateStream(AInStream, AOutStream);
  // After success the input is back at its start, not behind the compressed data.
  AInStream.SetPosition(start);
}

}  // namespace vlk
