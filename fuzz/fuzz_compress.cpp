// Compressed data from outside: gzip members (header unwrapping, trailer
// check), zlib-wrapped and raw deflate data, the HTTP deflate form, and a
// "MODE Z" download read from the data connection (scripted, in pieces).
//
// Input: byte 0 picks the entry point, the window bits and the receive size;
// the rest is the compressed data. Expected failures: the library's
// EIdException family ("Error - invalid header", EIdDeflateError for corrupt
// or truncated data, checksum mismatches, the peer closing). Output is
// bounded by the input size times deflate's largest ratio.
#include <cstdint>

#include "FuzzSupport.h"
#include "compress/IdDeflateCompressor.h"
#include "platform/rtl/Streams.h"
#include "support/ScriptedIOHandler.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> data = in.Rest();

  auto engine = Create<TIdDeflateCompressor>();
  TMemoryStream input;
  if (!data.empty()) input.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  input.SetPosition(0);
  TMemoryStream output;
  // -15..-8 raw, 8..15 zlib or gzip (32 added by the FTP form), 0 default.
  static const int32_t kWindowBits[] = {15, -15, 0, 9, -9, 8, 31, 47};
  const int32_t bits = kWindowBits[(mode >> 3) & 7];
  try {
    switch (mode & 7) {
      case 0:
        engine->DecompressGZipStream(input, output);
        break;
      case 1:
        engine->DecompressHTTPDeflate(input, output);
        break;
      case 2:
        engine->InflateStream(input, output);
        break;
      case 3:
        engine->DecompressFTPDeflate(input, output, bits);
        break;
      case 4:
        engine->DecompressDeflateStream(input, output);
        break;
      default: {
        auto handler = Create<test::TScriptedIOHandler>();
        handler->Open();
        handler->SetMaxReceive(1 + ((mode >> 6) & 3) * 7);
        handler->QueueData(data);
        handler->QueueClose();
        engine->DecompressFTPFromIO(*handler, output, bits);
        break;
      }
    }
  } catch (const EIdException&) {
  }
  return 0;
}
