// Published test vectors and the range, availability and stream rules of the
// native digests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "hash/IdFIPS.h"
#include "hash/IdHashCRC.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"

namespace vlk {
namespace {

// The provider hooks are shared by the whole process, so they are reset on both sides of each
// test: before, to drop what earlier tests set, and after, to leave nothing behind.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetHashProviderHooks(); }
  void TearDown() override { ResetHashProviderHooks(); }
};

// Widens char by char, which is right only for codes below 128.
String Ascii(const std::string& s) { return String(s.begin(), s.end()); }

TIdBytes BytesOf(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

// Any name other than the first three yields CRC-32, so a further algorithm needs its own line
// here.
std::unique_ptr<TIdHash> MakeHash(const std::string& AName) {
  if (AName == "MD4") return std::make_unique<TIdHashMessageDigest4>();
  if (AName == "MD5") return std::make_unique<TIdHashMessageDigest5>();
  if (AName == "SHA1") return std::make_unique<TIdHashSHA1>();
  return std::make_unique<TIdHashCRC32>();
}

struct Vector {
  const char* Algorithm;
  std::string Input;
  // Upper case without separators, since the comparison is exact.
  const char* Hex;
};

// RFC 1320 and RFC 1321 appendix A.5, FIPS 180 examples, CRC-32 check values.
const std::string kDigits80 = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// The 56-letter SHA1 input is just too long for its padding to fit in one 64-byte block, and the
// million letters fill exactly 15625 blocks, so there the padding stands in a block of its own.
// These entries copy kDigits80 while they are initialised, so it must stay defined above them.
const Vector kVectors[] = {
    {"MD4", "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
    {"MD4", "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
    {"MD4", "abc", "A448017AAF21D8525FC10AE87AA6729D"},
    {"MD4", "message digest", "D9130A8164549FE818874806E1C7014B"},
    {"MD4", "abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
    {"MD4", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043F8582F241DB351CE627E153E7F0E4"},
    {"MD4", kDigits80, "E33B4DDC9C38F2199C3E7B164FCC0536"},
    {"MD5", "", "D41D8CD98F00B204E9800998ECF8427E"},
    {"MD5", "a", "0CC175B9C0F1B6A831C399E269772661"},
    {"MD5", "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"MD5", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"MD5", kDigits80, "57EDF4A22BE3C955AC49DA2E2107B67A"},
    {"SHA1", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"SHA1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {"SHA1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {"SHA1", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    {"CRC32", "", "00000000"},
    {"CRC32", "123456789", "CBF43926"},
    {"CRC32", "The quick brown fox jumps over the lazy dog", "414FA339"},
};

TEST_F(DigestTest, PublishedVectorsThroughEveryFrontEnd) {
  for (const Vector& v : kVectors) {
    // Cut to 40 characters so that a failure does not print the million-letter input.
    SCOPED_TRACE(std::string(v.Algorithm) + " of " + v.Input.substr(0, 40));
    // One object serves all three calls below, so each digest must start from a fresh state and
    // carry nothing over.
    auto hash = MakeHash(v.Algorithm);
    const String expected = Ascii(v.Hex);
    EXPECT_EQ(hash->HashBytesAsHex(BytesOf(v.Input)), expected);
    // The default encoding is ASCII, which keeps these inputs as they are.
    EXPECT_EQ(hash->HashStringAsHex(Ascii(v.Input)), expected);
    TMemoryStream stream;
    stream.WriteBuffer(v.Input.data(), static_cast<int64_t>(v.Input.size()));
    stream.SetPosition(0);
    EXPECT_EQ(hash->HashStreamAsHex(stream), expected);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(v.Input.size()));
  }
}

TEST_F(DigestTest, ResultSizesAndCrcByteOrder) {
  EXPECT_EQ(TIdHashMessageDigest4().HashBytes({}).size(), 16u);
  EXPECT_EQ(TIdHashMessageDigest5().HashBytes({}).size(), 16u);
  EXPECT_EQ(TIdHashSHA1().HashBytes({}).size(), 20u);
  TIdHashCRC32 crc;
  const TIdBytes digest = crc.HashBytes(BytesOf("123456789"));
  ASSERT_EQ(digest.size(), 4u);
  uint32_t host = 0;
  // On a little-endian machine the four bytes are 26 39 F4 CB, although the hex text of the same
  // digest reads CBF43926. Copying them into an integer makes the check hold for either byte
  // order.
  std::memcpy(&host, digest.data(), 4);
  EXPECT_EQ(host, 0xCBF43926u);  // the value in host byte order
  EXPECT_EQ(crc.HashValue(BytesOf("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc.HashValue(u"123456789"), 0xCBF43926u);
}

TEST_F(DigestTest, HashStringUsesTheGivenEncoding) {
  // U+00E9 is one byte in the 8-bit encoding and two in UTF-8.
  TIdHashMessageDigest5 md5;
  EXPECT_EQ(md5.HashString(u"\u00e9", EightBitTextEncoding()), md5.HashBytes({0xE9}));
  EXPECT_EQ(md5.HashString(u"\u00e9", UTF8TextEncoding()), md5.HashBytes({0xC3, 0xA9}));
}

// Every length around the 64-byte block and the 56-byte padding limit, and
// inputs that straddle the stream's read pieces, against a byte-at-a-time
// reference for CRC-32 and against the vectors' algorithms computed over
// concatenations.
TEST_F(DigestTest, BlockBoundariesAgreeBetweenWholeAndRangeDigests) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  // Must cover the farthest range below, 65533 + 200001 = 265534 bytes.
  TIdBytes data(300000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  for (const char* name : {"MD4", "MD5", "SHA1", "CRC32"}) {
    auto hash = MakeHash(name);
    // MD4, MD5 and SHA-1 padding adds at least nine bytes, one marker and eight for the length: 55
    // + 9 fills one block exactly, while 56 needs a second. The same step comes again between 119
    // and 120.
    for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 65535u, 65536u, 65537u, 200001u}) {
      // Starts 3 and 65533 are not multiples of 64, so blocks counted from the start of the range
      // do not line up with those of the stream.
      for (size_t start : {0u, 3u, 64u, 65533u}) {
        SCOPED_TRACE(std::string(name) + " len " + std::to_string(len) + " start " + std::to_string(start));
        const TIdBytes slice(data.begin() + static_cast<std::ptrdiff_t>(start),
                             data.begin() + static_cast<std::ptrdiff_t>(start + len));
        // The stream is never rewound here; an explicit start makes the digest independent of
        // where the previous call left it.
        EXPECT_EQ(hash->HashStream(stream, static_cast<int64_t>(start), static_cast<int64_t>(len)),
                  hash->HashBytes(slice));
      }
    }
  }
}

TEST_F(DigestTest, CrcBulkPathMatchesTheBytewiseDefinition) {
  std::mt19937 rng(3);
  // The lengths lie on both sides of 8 and 1024, with 70000 as a long run.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 1023u, 1024u, 1025u, 70000u}) {
    TIdBytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The register starts as all ones and is inverted at the end, so empty data gives 0, the same
    // as the empty vector above.
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) {
      c ^= b;
      // Handles one bit per turn, lowest first: a set bit shifts out and folds in the reflected
      // polynomial, a clear bit only shifts.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    EXPECT_EQ(TIdHashCRC32().HashValue(data), ~c) << "length " << len;
  }
}

struct RangeCase {
  // A negative StartPos means the stream's current position, and a negative Size means up to the
  // end.
  int64_t StartPos, Size;
  int64_t PositionBefore;  // where the stream stands when AStartPos is negative
  int64_t From, To;        // the bytes digested, To exclusive
};

TEST_F(DigestTest, StreamRangesFollowStartAndSize) {
  TIdBytes data(1000);
  // The pattern repeats only after 256 bytes, so a range that is off by one holds different bytes
  // and is noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // Ranges are cut to the 1000 bytes present: start 100 with size 5000 ends at 1000, and start
  // 1500 counts as 1000 and digests nothing. Size 0 also means nothing, unlike -1.
  const RangeCase cases[] = {
      {100, 50, 0, 100, 150},   {100, -1, 0, 100, 1000}, {100, 5000, 0, 100, 1000}, {-1, -1, 250, 250, 1000},
      {-1, 10, 990, 990, 1000}, {0, 0, 500, 0, 0},       {1000, -1, 0, 1000, 1000}, {1500, -1, 0, 1000, 1000},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.StartPos) + " size " + std::to_string(c.Size));
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    stream.SetPosition(c.PositionBefore);
    const TIdBytes expected(data.begin() + c.From, data.begin() + c.To);
    TIdHashCRC32 crc;
    TIdHashSHA1 sha1;
    const String crcHex = crc.HashStreamAsHex(stream, c.StartPos, c.Size);
    // The first digest moved the stream, and rows with a negative start depend on the position, so
    // it is put back for the second.
    stream.SetPosition(c.PositionBefore);
    EXPECT_EQ(sha1.HashStreamAsHex(stream, c.StartPos, c.Size), sha1.HashBytesAsHex(expected));
    EXPECT_EQ(crcHex, crc.HashBytesAsHex(expected));
  }
}

TEST_F(DigestTest, DefaultHooksLeaveOnlyNativeDigests) {
  EXPECT_TRUE(TIdHashCRC32::IsAvailable());
  // IsAvailable answers false for these even though the native code can compute them, as shown
  // below, so it cannot be used to tell whether a digest will come out.
  EXPECT_FALSE(TIdHashMessageDigest4::IsAvailable());
  EXPECT_FALSE(TIdHashMessageDigest5::IsAvailable());
  EXPECT_FALSE(TIdHashSHA1::IsAvailable());
  EXPECT_FALSE(TIdHashSHA256::IsAvailable());
  EXPECT_FALSE(TIdHashSHA512::IsAvailable());
  EXPECT_FALSE(GetFIPSMode());
  // The return value reports that the mode was not switched on, and the next line confirms it is
  // still off.
  EXPECT_FALSE(SetFIPSMode(true));
  EXPECT_FALSE(GetFIPSMode());
  // Computed all the same, natively.
  EXPECT_EQ(TIdHashMessageDigest5().HashStringAsHex(u""), u"D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(TIdHashSHA1().HashStringAsHex(u"abc"), u"A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Provider-only digests answer nothing.
  EXPECT_TRUE(TIdHashSHA256().HashStringAsHex(u"abc").empty());
  // A missing provider shows as an empty result, not an exception, so callers have to test for
  // emptiness.
  EXPECT_TRUE(TIdHashSHA512().HashBytes(BytesOf("abc")).empty());
}

// A stream that hands out its bytes a few at a time, or fails after some.
class TTrickleStream : public TStream {
 public:
  // AFailAt is the position from which reads raise; the default of -1 turns that off.
  TTrickleStream(TIdBytes AData, int64_t APiece, int64_t AFailAt = -1)
      : FData(std::move(AData)), FPiece(APiece), FFailAt(AFailAt) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    // Checked before anything is copied, so a read that begins below the limit is still served in
    // full.
    if (FFailAt >= 0 && FPosition >= FFailAt) throw EReadError(u"Stream read error");
    // The smallest of the request, the piece size and what is left; at the end of the data that is
    // 0, which tells the reader to stop.
    const int64_t n = std::min({Count, FPiece, static_cast<int64_t>(FData.size()) - FPosition});
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  // Offset counts from the chosen origin, and any origin other than the first two means the end,
  // so offset 0 there gives the size.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    FPosition = (Origin == soBeginning ? 0
                 : Origin == soCurrent ? FPosition
                                       : static_cast<int64_t>(FData.size())) +
                Offset;
    return FPosition;
  }
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }

 private:
  TIdBytes FData;
  int64_t FPiece, FFailAt;
  int64_t FPosition = 0;
};

TEST_F(DigestTest, ShortReadsAreJoinedAndReadErrorsPropagate) {
  TIdBytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Pieces of 63 and 65 bytes drift against the 64-byte block, so partial blocks have to be
  // carried from one read to the next; 1000 delivers everything at once.
  for (int64_t piece : {1, 3, 63, 64, 65, 1000}) {
    for (const char* name : {"MD4", "MD5", "SHA1", "CRC32"}) {
      auto hash = MakeHash(name);
      TTrickleStream stream(data, piece);
      EXPECT_EQ(hash->HashStream(stream), hash->HashBytes(data)) << name << " piece " << piece;
    }
  }
  for (const char* name : {"MD5", "SHA1", "CRC32"}) {
    auto hash = MakeHash(name);
    // Three reads of 100 bytes succeed and the fourth raises. The error must reach the caller, as
    // a digest of the first 300 bytes would look like a valid result.
    TTrickleStream stream(data, 100, 300);
    EXPECT_THROW(hash->HashStream(stream), EReadError) << name;
  }
}

}  // namespace
}  // namespace vlk
