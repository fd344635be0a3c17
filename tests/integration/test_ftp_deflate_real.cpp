// Compressed ("MODE Z") transfers against proftpd's deflate module on
// loopback: downloads and uploads byte for byte in passive and active mode,
// and the switch back to stream mode.
#include <gtest/gtest.h>

#include <string>

#include "compress/IdDeflateCompressor.h"
#include "ftp/IdFTP.h"
#include "support/RealServer.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RandomBytes;
using test::StreamBytes;

using test::RealServer;
using test::TempDir;

// Text that deflates to a small fraction of its size, so that the compressed
// stream ends long before the data does.
std::string CompressibleBytes(size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (unsigned i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of a very repetitive log\n";
  s.resize(n);
  return s;
}

struct Payload {
  const char* name;
  std::string data;
};

// proftpd 1.3.8's deflate module is only partly usable for uploads (the same
// happens with a client written in a few lines of Python and its zlib):
// - it inflates at most 128 KiB per read of the data connection, and when
//   one read of compressed data holds more than that, the rest of that
//   input is lost: the inflation fails ("invalid stored block lengths" in
//   its log), the file is cut short and the reply is 451;
// - it takes about 200 ms per 16 KiB of compressed input, so a few MiB of
//   incompressible data need minutes.
// Uploads here therefore stay small (the compressible one inflates to less
// than 128 KiB in all); downloads have neither limit.
TEST(FtpDeflateReal, GetAndPutByteForByteThenBackToStreamMode) {
  const Payload downloads[] = {{"random.bin", RandomBytes(3 * 1024 * 1024 + 17, 5)},
                               {"text.txt", CompressibleBytes(5 * 1024 * 1024 + 3)},
                               {"small.txt", "a\n"},
                               {"empty.bin", ""}};
  const Payload uploads[] = {{"random.bin", RandomBytes(160 * 1024 + 5, 9)},
                             {"text.txt", CompressibleBytes(100 * 1024)},
                             {"small.txt", "a\n"},
                             {"empty.bin", ""}};
  TempDir dir(true);
  for (const auto& p : downloads) dir.Write(p.name, p.data);
  RealServer server("proftpd", dir.Path());
  auto compressor = Create<TIdDeflateCompressor>();
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    auto ftp = test::TestAccountClient(server.Port());
    ftp->SetPassive(passive);
    ftp->SetCompressor(compressor.get());
    ftp->Connect();
    ASSERT_TRUE(ftp->IsCompressionSupported());
    ftp->TransferMode(dmDeflate);
    ASSERT_EQ(ftp->CurrentTransferMode(), dmDeflate);

    for (const auto& p : downloads) {
      SCOPED_TRACE(p.name);
      TMemoryStream down;
      ftp->Get(Utf8ToString(p.name), &down);
      EXPECT_TRUE(StreamBytes(down) == p.data) << "got " << down.Size() << " of " << p.data.size() << " bytes";
    }
    for (const auto& p : uploads) {
      SCOPED_TRACE(std::string("up ") + p.name);
      const std::string upName = std::string("up-") + p.name;
      TMemoryStream up;
      // The position is left at the end: a whole-stream store must not care.
      up.WriteBuffer(p.data.data(), static_cast<int64_t>(p.data.size()));
      ftp->Put(&up, Utf8ToString(upName));
      EXPECT_TRUE(dir.Read(upName) == p.data) << "stored " << dir.Read(upName).size() << " of " << p.data.size();
      // From a start position: REST, then only the rest of the stream.
      ftp->Put(&up, Utf8ToString(upName), false, static_cast<int64_t>(p.data.size() / 2));
      EXPECT_TRUE(dir.Read(upName) == p.data);
    }

    // Back to stream mode: the same files travel uncompressed.
    ftp->TransferMode(dmStream);
    ASSERT_EQ(ftp->CurrentTransferMode(), dmStream);
    for (const auto& p : downloads) {
      SCOPED_TRACE(std::string("stream ") + p.name);
      TMemoryStream down;
      ftp->Get(Utf8ToString(p.name), &down);
      EXPECT_TRUE(StreamBytes(down) == p.data);
      TMemoryStream up;
      up.WriteBuffer(p.data.data(), static_cast<int64_t>(p.data.size()));
      ftp->Put(&up, u"plain.bin");
      EXPECT_TRUE(dir.Read("plain.bin") == p.data);
    }
    // Unassigning the compressor while connected goes back to stream mode
    // on the server as well.
    ftp->TransferMode(dmDeflate);
    ftp->SetCompressor(nullptr);
    EXPECT_EQ(ftp->CurrentTransferMode(), dmStream);
    TMemoryStream check;
    ftp->Get(u"text.txt", &check);
    EXPECT_TRUE(StreamBytes(check) == downloads[1].data);
    ftp->Quit();
  }
}

}  // namespace
}  // namespace vlk
