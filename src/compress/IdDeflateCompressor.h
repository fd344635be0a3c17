// The deflate engine behind the compressor base, built on the system's
// deflate library. Assign it to an FTP client for "MODE Z" transfers.
#pragma once

#include "compress/IdZLibCompressorBase.h"
#include "core/IdExceptionCore.h"

namespace vlk {

// Corrupt or truncated compressed data, or a failure inside the engine.
VLK_DECLARE_EXCEPTION(EIdDeflateError, EIdException);

class TIdDeflateCompressor : public TIdZLibCompressorBase {
 public:
  explicit TIdDeflateCompressor(TComponent* AOwner = nullptr) : TIdZLibCompressorBase(AOwner) {}

  void DeflateStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel) override;
  // Accepts zlib-wrapped data; data without a zlib header is taken as raw
  // deflate data. The trailing Adler-32 is checked when present (the gzip
  // unwrapping of the base removes it and checks the member's own trailer).
  void InflateStream(TStream& AInStream, TStream& AOutStream) override;
  void CompressStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel, int32_t AWindowBits,
                      int32_t AMemLevel, int32_t AStrategy) override;
  void DecompressStream(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits) override;
  void CompressFTPToIO(TStream& AInStream, TIdIOHandler& AIOHandler, TIdCompressionLevel ALevel, int32_t AWindowBits,
                       int32_t AMemLevel, int32_t AStrategy) override;
  void DecompressFTPFromIO(TIdIOHandler& AIOHandler, TStream& AOutputStream, int32_t AWindowBits) override;

  String ClassName() const override { return u"TIdDeflateCompressor"; }
};

}  // namespace vlk
