/*
 * Compresses and inflates data between streams, or between a stream and an I/O handler, by driving
 * zlib in pieces. TDeflater and TInflater own one zlib stream apiece and hand their output to a
 * sink, a callback that writes to a stream, updates a checksum or sends a block. CompressFrom and
 * InflateFrom pull the input and feed it to them, while the public methods choose the window bits
 * and the sink. DecompressFTPFromIO works the other way round: the I/O handler pushes bytes into a
 * TInflatingStream, whose Finish must follow to detect an early end.
 */
#include "compress/IdDeflateCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/IdResourceStringsCore.h"
#include "global/IdGlobal.h"
#include "platform/rtl/ScopeExit.h"

namespace vlk {

namespace {

// Either Feed puts an output buffer of this size on the stack, so its callers need 64 KiB of stack
// to spare.
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void RaiseDeflateError(int ACode, const z_stream& AStream) {
  // zlib leaves msg null for some failures; zError then supplies the general text for the code.
  const char* text = AStream.msg != nullptr ? AStream.msg : zError(ACode);
  throw EIdDeflateError(FormatInvariant(RSDeflateEngineError, {ACode, Utf8ToString(text)}));
}

[[noreturn]] void RaiseTruncated() { throw EIdDeflateError(RSDeflateTruncated); }

using TSink = std::function<void(const uint8_t* AData, size_t ALength)>;

// One deflate or inflate stream of the library, released on every path.
class TDeflater {
 public:
  TDeflater(int ALevel, int AWindowBits, int AMemLevel, int AStrategy) {
    // The zeroed FStream makes zlib use its default allocator. If this raises, the destructor does
    // not run, but a failed deflateInit2 keeps no memory.
    const int rc = deflateInit2(&FStream, ALevel, Z_DEFLATED, AWindowBits, AMemLevel, AStrategy);
    if (rc != Z_OK) RaiseDeflateError(rc, FStream);
  }
  ~TDeflater() { deflateEnd(&FStream); }
  // zlib's internal state points back at its z_stream, so a copy could not be used and would
  // release the same state twice.
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // Compresses the input; AFinish ends the stream.
  void Feed(const uint8_t* AData, size_t ALength, bool AFinish, const TSink& ASink) {
    FStream.next_in = const_cast<Bytef*>(AData);
    FStream.avail_in = static_cast<uInt>(ALength);
    uint8_t out[kChunk];
    for (;;) {
      FStream.next_out = out;
      FStream.avail_out = sizeof out;
      const int rc = deflate(&FStream, AFinish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) RaiseDeflateError(rc, FStream);
      const size_t produced = sizeof out - FStream.avail_out;
      if (produced > 0) ASink(out, produced);
      // When finishing, only Z_STREAM_END shows that all output is out. Otherwise the call is done
      // once the input is used up and out has room left: an exactly full buffer may mean that more
      // is pending, so deflate runs again. If nothing was pending, that extra round gives
      // Z_BUF_ERROR, which is harmless here.
      if (AFinish ? rc == Z_STREAM_END : (FStream.avail_in == 0 && FStream.avail_out != 0)) break;
    }
  }

 private:
  z_stream FStream{};
};

class TInflater {
 public:
  explicit TInflater(int AWindowBits) {
    const int rc = inflateInit2(&FStream, AWindowBits);
    if (rc != Z_OK) RaiseDeflateError(rc, FStream);
  }
  ~TInflater() { inflateEnd(&FStream); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;

  bool Ended() const { return FEnded; }
  // Bytes of the last input that lie behind the end of the stream.
  size_t Unused() const { return FStream.avail_in; }
  // Keeps the window bits and the allocated memory, so the next stream must have the same format
  // as the last.
  void Restart() {
    inflateReset(&FStream);
    FEnded = false;
  }

  // Inflates until the input is used up or the stream ends.
  void Feed(const uint8_t* AData, size_t ALength, const TSink& ASink) {
    FStream.next_in = const_cast<Bytef*>(AData);
    FStream.avail_in = static_cast<uInt>(ALength);
    uint8_t out[kChunk];
    while (!FEnded) {
      FStream.next_out = out;
      FStream.avail_out = sizeof out;
      const int rc = inflate(&FStream, Z_NO_FLUSH);
      // Z_BUF_ERROR is not listed because it only reports that no progress was possible, which
      // ends the loop below. No preset dictionary is ever supplied, so a stream that asks for one
      // counts as corrupt.
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        RaiseDeflateError(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, FStream);
      const size_t produced = sizeof out - FStream.avail_out;
      if (produced > 0) ASink(out, produced);
      if (rc == Z_STREAM_END)
        FEnded = true;
      else if ((FStream.avail_in == 0 && FStream.avail_out != 0) || (rc == Z_BUF_ERROR && produced == 0))
        break;
    }
  }

 private:
  z_stream FStream{};
  bool FEnded = false;
};

// The sink holds a reference, so the stream must outlive it.
TSink StreamSink(TStream& AStream) {
  return
      [&AStream](const uint8_t* AData, size_t ALength) { AStream.WriteBuffer(AData, static_cast<int64_t>(ALength)); };
}

void CompressFrom(TStream& AInStream, TDeflater& ADeflater, const TSink& ASink) {
  std::vector<uint8_t> in(kChunk);
  for (;;) {
    const int64_t got = AInStream.Read(in.data(), static_cast<int64_t>(in.size()));
    // The end shows only as a read that yields nothing, so the finishing call carries no data.
    // Empty input therefore still produces a complete compressed stream.
    const bool last = got <= 0;
    ADeflater.Feed(in.data(), last ? 0 : static_cast<size_t>(got), last, ASink);
    if (last) return;
  }
}

// Inflates one stream from AInStream's position; afterwards the input stands
// right behind the compressed data. Raises when the data ends early.
void InflateFrom(TStream& AInStream, TInflater& AInflater, const TSink& ASink) {
  std::vector<uint8_t> in(kChunk);
  while (!AInflater.Ended()) {
    const int64_t got = AInStream.Read(in.data(), static_cast<int64_t>(in.size()));
    if (got <= 0) RaiseTruncated();
    AInflater.Feed(in.data(), static_cast<size_t>(got), ASink);
  }
  // The last read may have gone past the end of the stream. If it took 100 bytes and the stream
  // ended after 90, Unused is 10 and the input moves back by 10, so it has to be seekable.
  if (AInflater.Unused() > 0) AInStream.Seek(-static_cast<int64_t>(AInflater.Unused()), soCurrent);
}

// Tests for method 8, a window of at most 32 KiB, a 16-bit value divisible by 31 and no preset
// dictionary. 0x78 0x9C passes: 0x78 * 256 + 0x9C is 30876, which is 31 * 996.
bool IsZLibHeader(uint8_t ACmf, uint8_t AFlg) {
  return (ACmf & 0x0F) == 8 && (ACmf >> 4) <= 7 && (static_cast<uint32_t>(ACmf) * 256 + AFlg) % 31 == 0 &&
         (AFlg & 0x20) == 0;
}

// Takes the compressed bytes of a download as the I/O handler's stream read
// delivers them, and writes their inflated form to the target. Concatenated
// deflate streams are inflated one after another.
class TInflatingStream : public TStream {
 public:
  TInflatingStream(TStream& ATarget, int AWindowBits) : FTarget(ATarget), FInflater(AWindowBits) {}

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* ABuffer, int64_t ACount) override {
    if (ACount <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(ABuffer);
    size_t left = static_cast<size_t>(ACount);
    while (left > 0) {
      // Restarting waits until more bytes arrive. Done right at the end of a stream, it would
      // clear Ended and make Finish report a complete download as truncated.
      if (FInflater.Ended()) FInflater.Restart();
      FInflater.Feed(p, left, StreamSink(FTarget));
      // With 100 bytes left and a stream that ends after 60, Unused is 40: p moves on by 60 and
      // the next round inflates the other 40 as a new stream.
      const size_t used = left - FInflater.Unused();
      p += used;
      left -= used;
      if (!FInflater.Ended()) break;
    }
    FStarted = true;
    FCount += ACount;
    return ACount;
  }
  // Whatever move is asked for, the answer is the number of compressed bytes taken so far, not the
  // inflated size.
  int64_t Seek(int64_t, TSeekOrigin) override { return FCount; }
  void SetSize(int64_t) override {}
  // Raises when the last stream did not end.
  void Finish() const {
    // A download without a single byte passes as empty.
    if (FStarted && !FInflater.Ended()) RaiseTruncated();
  }

 private:
  TStream& FTarget;
  TInflater FInflater;
  int64_t FCount = 0;
  bool FStarted = false;
};

}  // namespace

void TIdDeflateCompressor::DeflateStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel) {
  // Positive window bits make zlib add its own header and Adler-32 trailer, the form that
  // InflateStream recognises.
  CompressStream(AInStream, AOutStream, ALevel, MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

void TIdDeflateCompressor::InflateStream(TStream& AInStream, TStream& AOutStream) {
  const int64_t start = AInStream.Position();
  uint8_t header[2] = {0, 0};
  const bool wrapped = AInStream.Read(header, 2) == 2 && IsZLibHeader(header[0], header[1]);
  // The two bytes read were already deflate data, so they must be read again.
  if (!wrapped) AInStream.SetPosition(start);

  // Raw inflation, with the zlib trailer checked here so that a member
  // whose trailer was removed (gzip unwrapping) can still be inflated.
  TInflater inflater(-MAX_WBITS);
  uLong adler = adler32(0L, Z_NULL, 0);
  const TSink out = StreamSink(AOutStream);
  InflateFrom(AInStream, inflater, [&](const uint8_t* AData, size_t ALength) {
    adler = adler32(adler, AData, static_cast<uInt>(ALength));
    out(AData, ALength);
  });
  if (!wrapped) return;
  uint8_t trailer[4];
  const int64_t got = AInStream.Read(trailer, 4);
  // Nothing behind the data means the trailer was removed, and the checksum is skipped. One to
  // three bytes are a cut-off trailer and raise.
  if (got == 0) return;
  if (got != 4) RaiseTruncated();
  // The trailer is big-endian: 00 00 00 01 gives 1, the Adler-32 of empty data.
  const uint32_t expected = static_cast<uint32_t>(trailer[0]) << 24 | static_cast<uint32_t>(trailer[1]) << 16 |
                            static_cast<uint32_t>(trailer[2]) << 8 | trailer[3];
  if (expected != static_cast<uint32_t>(adler)) throw EIdDeflateError(RSZLibChecksumMismatch);
}

void TIdDeflateCompressor::CompressStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel,
                                          int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  // zlib refuses levels above 9, so higher ones are lowered to 9.
  TDeflater deflater(std::min<int>(ALevel, 9), AWindowBits, AMemLevel, AStrategy);
  CompressFrom(AInStream, deflater, StreamSink(AOutStream));
}

void TIdDeflateCompressor::DecompressStream(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits) {
  // The window bits also select the format: negative for raw deflate, 8 to 15 for zlib, 32 added
  // to detect zlib or gzip. With a wrapper zlib checks the trailer itself.
  TInflater inflater(AWindowBits);
  InflateFrom(AInStream, inflater, StreamSink(AOutStream));
}

void TIdDeflateCompressor::CompressFTPToIO(TStream& AInStream, TIdIOHandler& AIOHandler, TIdCompressionLevel ALevel,
                                           int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy) {
  TDeflater deflater(std::min<int>(ALevel, 9), AWindowBits, AMemLevel, AStrategy);
  TIdBytes block;
  AIOHandler.BeginWork(wmWrite, 0);
  // Set up only after BeginWork has returned, so that EndWork also runs when reading, compressing
  // or sending raises.
  const auto endWork = ScopeExit([&] { AIOHandler.EndWork(wmWrite); });
  CompressFrom(AInStream, deflater, [&](const uint8_t* AData, size_t ALength) {
    block.assign(AData, AData + ALength);
    AIOHandler.Write(block);
  });
}

void TIdDeflateCompressor::DecompressFTPFromIO(TIdIOHandler& AIOHandler, TStream& AOutputStream, int32_t AWindowBits) {
  TInflatingStream sink(AOutputStream, AWindowBits);
  AIOHandler.ReadStream(sink, -1, true);
  // Write cannot tell a pause from the end of the data, so truncation can be judged only after the
  // read has returned.
  sink.Finish();
}

}  // namespace vlk
