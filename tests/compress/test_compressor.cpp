/*
 * Tests the deflate compressor in its plain, zlib, gzip, HTTP and FTP forms, in memory and over a
 * scripted connection. Sample makes repeatable input, and RawDeflate and GzipMember build gzip
 * members with zlib directly, so unwrapping is tested against data the compressor did not make
 * itself. TRecordingCompressor sits between the base class and the engine to show which position,
 * header and window bits the base passes on. Streams share one position for reading and writing,
 * so a packed stream has to be set back before it is unpacked; Fill does that for the inputs.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "compress/IdDeflateCompressor.h"
#include "support/ScriptedIOHandler.h"

namespace vlk {
namespace {

using test::TScriptedIOHandler;

// The fixed seed makes each run see the same bytes. The compressible form repeats a 20-character
// phrase; the other takes the top byte of a linear congruential generator, whose low bits would
// repeat after short periods.
TIdBytes Sample(size_t n, bool compressible) {
  TIdBytes b(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = compressible ? static_cast<uint8_t>("the quick brown fox "[i % 20]) : static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// An empty vector may have a null data pointer, so nothing is written for it. The position goes
// back to the start for the reader.
void Fill(TMemoryStream& s, const TIdBytes& b) {
  if (!b.empty()) s.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
  s.SetPosition(0);
}

// Raw deflate of the bytes, as a gzip member carries them.
TIdBytes RawDeflate(const TIdBytes& data) {
  // Negative window bits make zlib leave out its own header and checksum, which a gzip member
  // replaces with its own.
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The output has to hold the whole result, because deflate is called just once with Z_FINISH;
  // total_out then gives the real length.
  TIdBytes out(compressBound(static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Lowest byte first, as the gzip trailer wants it: 20000 is 0x4E20 and becomes 20 4E 00 00.
void PutLE32(TIdBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An empty string means that the field is absent and its flag stays clear. The tests fill this by
// position, so the order of the members matters.
struct TGzipOptions {
  std::string Extra, Name, Comment;
  bool HeaderCrc = false;
};

// A gzip member (RFC 1952) with the optional fields asked for.
TIdBytes GzipMember(const TIdBytes& data, const TGzipOptions& o, size_t* ADataOffset = nullptr) {
  uint8_t flags = 0;
  if (o.HeaderCrc) flags |= 2;
  if (!o.Extra.empty()) flags |= 4;
  if (!o.Name.empty()) flags |= 8;
  if (!o.Comment.empty()) flags |= 16;
  // The fixed header is 10 bytes long, so the first optional field, or the data when there is
  // none, starts at index 10. The corruption cases rely on this.
  TIdBytes m = {0x1F, 0x8B, 8, flags, 1, 2, 3, 4, 0, 3};
  if (!o.Extra.empty()) {
    m.push_back(static_cast<uint8_t>(o.Extra.size()));
    m.push_back(static_cast<uint8_t>(o.Extra.size() >> 8));
    m.insert(m.end(), o.Extra.begin(), o.Extra.end());
  }
  // The name has to precede the comment, since a reader tells them apart by order and flags alone;
  // each ends with a zero byte.
  for (const std::string* s : {&o.Name, &o.Comment})
    if (!s->empty()) {
      m.insert(m.end(), s->begin(), s->end());
      m.push_back(0);
    }
  if (o.HeaderCrc) {
    // Covers the header bytes written so far, so it has to be computed after the optional fields;
    // the low 16 bits are stored.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m.data(), static_cast<uInt>(m.size())));
    m.push_back(static_cast<uint8_t>(crc));
    m.push_back(static_cast<uint8_t>(crc >> 8));
  }
  if (ADataOffset != nullptr) *ADataOffset = m.size();
  const TIdBytes body = RawDeflate(data);
  m.insert(m.end(), body.begin(), body.end());
  // The checksum and the length describe the unpacked data and fill the last 8 bytes, starting at
  // size - 8 and size - 4.
  PutLE32(m, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  PutLE32(m, static_cast<uint32_t>(data.size()));
  return m;
}

// Records what the base hands to the engine, then lets the engine work.
class TRecordingCompressor : public TIdDeflateCompressor {
 public:
  using TIdDeflateCompressor::TIdDeflateCompressor;
  // Peeks at the two bytes the engine is about to read and sets the position back, so that
  // recording does not change what is inflated.
  void InflateStream(TStream& AIn, TStream& AOut) override {
    InflatePosition = AIn.Position();
    uint8_t h[2] = {0, 0};
    AIn.Read(h, 2);
    InflateHeader = {h[0], h[1]};
    AIn.SetPosition(InflatePosition);
    TIdDeflateCompressor::InflateStream(AIn, AOut);
  }
  // Appends one entry for each call, so a test sees the number of calls as well as the value.
  void DecompressStream(TStream& AIn, TStream& AOut, int32_t AWindowBits) override {
    WindowBits.push_back(AWindowBits);
    TIdDeflateCompressor::DecompressStream(AIn, AOut, AWindowBits);
  }
  int64_t InflatePosition = -1;
  TIdBytes InflateHeader;
  std::vector<int32_t> WindowBits;
};

TEST(DeflateCompressor, RoundTripsInEveryForm) {
  auto c = Create<TIdDeflateCompressor>();
  EXPECT_TRUE(c->IsReady());
  // In zlib's terms 15 is a zlib stream, -15 raw deflate, 31 gzip, and 47 (15 + 32) recognises
  // zlib or gzip by the header. The last pair reads a stream made with a small window through a
  // larger one.
  struct {
    int32_t CompressBits;
    int32_t DecompressBits;
  } forms[] = {{15, 15}, {-15, -15}, {31, 47}, {15, 47}, {31, 31}, {9, 15}};
  // Covers the empty input, a single byte and an input well beyond deflate's 32 KB window. One
  // compressor serves every round, so state left over from a call would show up.
  for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(200000)}) {
    for (bool compressible : {true, false}) {
      const TIdBytes data = Sample(size, compressible);
      {
        TMemoryStream in, packed, out;
        Fill(in, data);
        c->DeflateStream(in, packed, 9);
        packed.SetPosition(0);
        c->InflateStream(packed, out);
        EXPECT_EQ(out.Bytes(), data) << size;
        EXPECT_EQ(packed.Position(), packed.Size());
      }
      for (const auto& f : forms) {
        TMemoryStream in, packed, out;
        Fill(in, data);
        c->CompressStream(in, packed, 7, f.CompressBits, 8, 0);
        packed.WriteBuffer("tail", 4);  // data behind the stream is left alone
        packed.SetPosition(0);
        c->DecompressStream(packed, out, f.DecompressBits);
        EXPECT_EQ(out.Bytes(), data) << size << " bits " << f.CompressBits;
        // The unpacking has to stop right behind the stream: input read too far in one block must
        // be given back, or fewer than the 4 bytes of "tail" would remain.
        EXPECT_EQ(packed.Size() - packed.Position(), 4);
      }
    }
  }
}

TEST(DeflateCompressor, FtpFormsPickTheWindowBits) {
  auto c = Create<TRecordingCompressor>();
  const TIdBytes data = Sample(5000, true);
  // The window bits 15 reach the engine as 15 + 32 = 47, which turns on header detection; 0 and
  // -15 pass unchanged.
  for (auto [given, passed] : {std::pair{15, 47}, std::pair{0, 0}, std::pair{-15, -15}}) {
    TMemoryStream in, packed, out;
    Fill(in, data);
    // Zero has a meaning only for unpacking, so the stream for that round is packed with 15.
    c->CompressFTPDeflate(in, packed, 7, given == 0 ? 15 : given, 8, 0);
    packed.SetPosition(0);
    // The recorder is shared by the rounds; without this the second would compare {47, 0} with
    // {0}.
    c->WindowBits.clear();
    if (given == 0) {
      // 0 asks the library to take the window from the header.
      c->DecompressFTPDeflate(packed, out, 0);
    } else {
      c->DecompressFTPDeflate(packed, out, given);
    }
    EXPECT_EQ(c->WindowBits, (std::vector<int32_t>{passed}));
    EXPECT_EQ(out.Bytes(), data);
  }
}

TEST(DeflateCompressor, HttpDeflateChecksTheHeaderAndKeepsThePosition) {
  auto c = Create<TIdDeflateCompressor>();
  const TIdBytes data = Sample(3000, true);
  TMemoryStream in, packed, out;
  Fill(in, data);
  // Two foreign bytes in front show that packing starts at the current position and that unpacking
  // returns to where it began, not to 0.
  packed.WriteBuffer("xx", 2);
  c->CompressHTTPDeflate(in, packed, 6);
  EXPECT_EQ(packed.Bytes()[2], 0x78);
  EXPECT_EQ(packed.Bytes()[3], 0x9C);
  packed.SetPosition(2);
  c->DecompressHTTPDeflate(packed, out);
  EXPECT_EQ(out.Bytes(), data);
  EXPECT_EQ(packed.Position(), 2);

  // A zlib header read as a big-endian number must be divisible by 31. 0x789C is 30876 = 31 * 996,
  // so 0x789D fails.
  TIdBytes bad = {0x78, 0x9D, 1, 2, 3};
  TMemoryStream badIn, badOut;
  Fill(badIn, bad);
  try {
    c->DecompressHTTPDeflate(badIn, badOut);
    FAIL() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Error - invalid header");
  }
  // The header is refused before any output is written.
  EXPECT_EQ(badOut.Size(), 0);
  // One byte is too short for the two-byte header.
  TMemoryStream tiny;
  Fill(tiny, {0x78});
  EXPECT_THROW(c->DecompressHTTPDeflate(tiny, badOut), EIdException);
}

TEST(DeflateCompressor, GzipMembersWithOptionalFieldsAreUnwrapped) {
  const TIdBytes data = Sample(20000, true);
  // Ranges from no optional field to all four at once, because each one moves the start of the
  // compressed data.
  const TGzipOptions options[] = {
      {},
      {"", "hello", "", false},
      {"XY\x04\x00data", "file.bin", "a comment", true},
      {"", "", "only a comment", false},
  };
  for (const auto& o : options) {
    auto c = Create<TRecordingCompressor>();
    size_t dataOffset = 0;
    const TIdBytes member = GzipMember(data, o, &dataOffset);
    TMemoryStream in, out;
    Fill(in, member);
    c->DecompressGZipStream(in, out);
    EXPECT_EQ(out.Bytes(), data) << o.Name;
    // Unpacking shortens the caller's stream by the 8 trailer bytes, so the input does not survive
    // the call unchanged.
    EXPECT_EQ(in.Size(), static_cast<int64_t>(member.size()) - 8);
    // The engine starts two bytes before the raw data and finds a zlib header there. Without
    // optional fields the data begins at 10, so it starts at 8, where the member itself held 0 and
    // 3.
    EXPECT_EQ(c->InflatePosition, static_cast<int64_t>(dataOffset) - 2);
    EXPECT_EQ(c->InflateHeader, (TIdBytes{0x78, 0x9C}));
  }
  // Without optional fields the fixed-header form works as well.
  auto c = Create<TIdDeflateCompressor>();
  const TIdBytes member = GzipMember(data, {});
  TMemoryStream in, out;
  Fill(in, member);
  c->DecompressDeflateStream(in, out);
  EXPECT_EQ(out.Bytes(), data);
}

TEST(DeflateCompressor, CorruptGzipMembersAreRefused) {
  const TIdBytes data = Sample(5000, false);
  // The header takes 10 bytes and "name" with its zero byte 5, so the deflate data begins at index
  // 15. The indexes in the cases below depend on this layout: 15 is the first block header, and 30
  // lies behind its 5 bytes, within the stored data.
  const TIdBytes good = GzipMember(data, {"", "name", "", false});
  struct {
    const char* Name;
    std::function<void(TIdBytes&)> Damage;
    String Message;  // empty: an engine error
  } cases[] = {
      {"not gzip", [](TIdBytes& m) { m[0] = 0x42; }, u"Error - invalid header"},
      {"other method", [](TIdBytes& m) { m[2] = 7; }, u"Error - invalid header"},
      {"reserved flag", [](TIdBytes& m) { m[3] |= 0x80; }, u"Error - invalid header"},
      {"name never ends", [](TIdBytes& m) { m.resize(12); }, u"Error - invalid header"},
      {"header only", [](TIdBytes& m) { m.resize(8); }, u"Error - invalid header"},
      {"extra longer than the member",
       [](TIdBytes& m) {
         // With the flag for an extra field set, the first two letters of the name are read as its
         // length: 0xFFFF is 65535, more than the member holds.
         m[3] |= 4;
         m[10] = 0xFF;
         m[11] = 0xFF;
       },
       u"Error - invalid header"},
      {"crc differs", [](TIdBytes& m) { m[m.size() - 8] ^= 1; }, u"Decompressed data does not match its checksum."},
      {"length differs", [](TIdBytes& m) { m[m.size() - 4] ^= 1; }, u"Decompressed data does not match its checksum."},
      // Stored blocks carry the bytes as they are: damage there inflates
      // "fine" and only the member's checksum shows it.
      {"stored bytes damaged", [](TIdBytes& m) { m[30] ^= 0xFF; }, u"Decompressed data does not match its checksum."},
      {"block type damaged", [](TIdBytes& m) { m[15] = 0xFF; }, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case damages its own copy, so the faults do not add up.
    TIdBytes member = good;
    c.Damage(member);
    auto comp = Create<TIdDeflateCompressor>();
    TMemoryStream in, out;
    Fill(in, member);
    try {
      comp->DecompressGZipStream(in, out);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const EIdDeflateError&) {
      EXPECT_TRUE(c.Message.empty());
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(DeflateCompressor, TruncatedAndCorruptStreamsRaise) {
  auto c = Create<TIdDeflateCompressor>();
  const TIdBytes data = Sample(50000, false);
  TMemoryStream in, packed;
  Fill(in, data);
  c->DeflateStream(in, packed, 6);
  TIdBytes bytes = packed.Bytes();
  // The first half keeps a valid header, so the error has to come from the missing end.
  TIdBytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  TMemoryStream cutIn, out;
  Fill(cutIn, cut);
  try {
    c->InflateStream(cutIn, out);
    FAIL() << "no exception";
  } catch (const EIdDeflateError& e) {
    EXPECT_EQ(e.Message(), u"Compressed data ended early.");
  }
  TIdBytes wrongSum = bytes;
  // The last byte belongs to the checksum behind the data: the data inflates correctly and only
  // the comparison can fail.
  wrongSum.back() ^= 1;
  TMemoryStream wrongIn, out2;
  Fill(wrongIn, wrongSum);
  EXPECT_THROW(c->InflateStream(wrongIn, out2), EIdDeflateError);
  // The header is valid, but 0xFF then announces block type 3, which deflate does not define.
  TIdBytes garbage = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
  TMemoryStream garbageIn, out3;
  Fill(garbageIn, garbage);
  EXPECT_THROW(c->DecompressStream(garbageIn, out3, 15), EIdDeflateError);
}

TEST(DeflateCompressor, TheBaseAloneIsAbstract) {
  // The base can be created and reports itself ready, yet the work is left to derived classes:
  // each call below has to raise instead of returning with empty output.
  auto base = Create<TIdZLibCompressorBase>();
  TMemoryStream a, b;
  EXPECT_TRUE(base->IsReady());
  EXPECT_THROW(base->DeflateStream(a, b, 1), EAbstractError);
  EXPECT_THROW(base->InflateStream(a, b), EAbstractError);
  EXPECT_THROW(base->DecompressFTPDeflate(a, b, 15), EAbstractError);
  auto h = Create<TScriptedIOHandler>();
  EXPECT_THROW(base->DecompressFTPFromIO(*h, b, 15), EAbstractError);
}

TEST(DeflateCompressor, FtpTransfersThroughTheDataConnection) {
  auto c = Create<TIdDeflateCompressor>();
  const TIdBytes data = Sample(150000, true);
  // Upload: the server receives one deflate stream.
  auto up = Create<TScriptedIOHandler>();
  up->SetSilentWhenExhausted(true);
  up->Open();
  TMemoryStream in;
  Fill(in, data);
  c->CompressFTPToIO(in, *up, 7, 15, 8, 0);
  TMemoryStream sent, check;
  Fill(sent, up->Sent());
  c->InflateStream(sent, check);
  EXPECT_EQ(check.Bytes(), data);

  // Download, arriving in pieces of every kind of size.
  for (int32_t piece : {1, 7, 1000, 0}) {
    auto down = Create<TScriptedIOHandler>();
    down->Open();
    // Pieces of one byte split even the two-byte zlib header, so the unpacking must carry its
    // state from one receive to the next.
    down->SetMaxReceive(piece);
    down->QueueData(up->Sent());
    down->QueueClose();
    int64_t lastTotal = 0;
    down->SetOnWork([&](TObject*, TWorkMode, int64_t n) { lastTotal = n; });
    TMemoryStream out;
    c->DecompressFTPFromIO(*down, out, 15);
    EXPECT_EQ(out.Bytes(), data) << piece;
    // Progress counts the compressed bytes that arrived, not the 150000 unpacked ones.
    EXPECT_EQ(lastTotal, static_cast<int64_t>(up->Sent().size()));
  }

  // A download cut short is an error, not a shorter file.
  auto cut = Create<TScriptedIOHandler>();
  cut->Open();
  // Deflate shrinks data by about 1032 to 1 at best, so 150000 bytes stay above 145 and 100 bytes
  // are a real cut. A much smaller sample could break this.
  cut->QueueData(TIdBytes(up->Sent().begin(), up->Sent().begin() + 100));
  cut->QueueClose();
  TMemoryStream out;
  EXPECT_THROW(c->DecompressFTPFromIO(*cut, out, 15), EIdDeflateError);
}

}  // namespace
}  // namespace vlk
