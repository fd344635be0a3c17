// The abstract deflate engine that compressed ("MODE Z") transfers call, and
// the wrappers built on it: the FTP forms that choose the window-bits
// convention, the HTTP deflate header check and the gzip member unwrapping.
// An application assigns a concrete engine derived from this class.
#pragma once

#include <cstdint>

#include "core/IdBaseComponent.h"
#include "core/IdIOHandler.h"
#include "platform/rtl/Streams.h"

namespace vlk {

// A deflate compression level, 0 to 9.
using TIdCompressionLevel = uint8_t;

class TIdZLibCompressorBase : public TIdBaseComponent {
 public:
  explicit TIdZLibCompressorBase(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

  // Whether the engine can be used now; a compressed transfer is refused
  // when it is not.
  virtual bool IsReady() { return true; }

  // The operations an engine supplies; here they raise EAbstractError.
  // Writes the zlib-wrapped deflate form of AInStream (position to end).
  virtual void DeflateStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel);
  // Inflates zlib-wrapped data from AInStream's position.
  virtual void InflateStream(TStream& AInStream, TStream& AOutStream);
  // With explicit deflate parameters, as the deflate library defines them
  // (window bits + 32 on decompression detects a zlib or gzip header).
  virtual void CompressStream(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel, int32_t AWindowBits,
                              int32_t AMemLevel, int32_t AStrategy);
  virtual void DecompressStream(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits);
  // Skips a fixed 10-byte gzip header, then InflateStream.
  virtual void DecompressDeflateStream(TStream& AInStream, TStream& AOutStream);
  // Compresses AInStream onto the data connection as one deflate stream.
  virtual void CompressFTPToIO(TStream& AInStream, TIdIOHandler& AIOHandler, TIdCompressionLevel ALevel,
                               int32_t AWindowBits, int32_t AMemLevel, int32_t AStrategy);
  // Decompresses everything the data connection delivers until the peer
  // closes it.
  virtual void DecompressFTPFromIO(TIdIOHandler& AIOHandler, TStream& AOutputStream, int32_t AWindowBits);
  // Unwraps one gzip member (RFC 1952) at AInStream's position and inflates
  // it. AInStream must be seekable and writable: its two bytes in front of
  // the deflate data are rewritten into a zlib header and its size is cut
  // by the 8-byte trailer. Raises EIdException "Error - invalid header" for a
  // header that is not a gzip member, and "Decompressed data does not match
  // its checksum." when the result disagrees with the member's trailer.
  virtual void DecompressGZipStream(TStream& AInStream, TStream& AOutStream);

  void CompressFTPDeflate(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel, int32_t AWindowBits,
                          int32_t AMemLevel, int32_t AStrategy);
  // Window bits above 0 get 32 added (automatic header detection).
  void DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits);
  void CompressHTTPDeflate(TStream& AInStream, TStream& AOutStream, TIdCompressionLevel ALevel);
  // Checks the two zlib header bytes (EIdException "Error - invalid header"),
  // inflates, and leaves AInStream at the position it had.
  void DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream);

  String ClassName() const override { return u"TIdZLibCompressorBase"; }
};

}  // namespace vlk
