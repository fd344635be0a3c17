// Encoding and decoding 1 MiB of text with our encodings, and with iconv on
// the same input in the same run as the reference. Throughput is reported
// per byte of encoded text.
//
// Ours goes through the public API the I/O handler uses (count, allocate,
// convert); iconv converts into a buffer prepared outside the timed loop.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "global/IdGlobal.h"

namespace {

using namespace vlk;

constexpr size_t kTextBytes = 1 << 20;

// The piece repeated as often as its UTF-8 form fits in kTextBytes.
String Repeat(const String& piece) {
  const size_t n = kTextBytes / StringToUtf8(piece).size();
  String s;
  s.reserve(n * piece.size());
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Directory-listing-like lines with Turkish names: mostly ASCII, some two-byte
// characters, as on a control or listing connection.
String ListingText() {
  const String line = u"-rw-r--r--   1 ftp      ftp        1048576 Dec 15 03:00 Güncelleme_şubat_ÇİZELGE.exe\r\n";
  return Repeat(line);
}

// Mixed scripts with three- and four-byte UTF-8 sequences.
String MixedText() {
  const String chunk = u"HATA Oluştu: dosya bulunamadı — 日本語のファイル名 \U0001F600 Ελληνικά Кириллица. ";
  return Repeat(chunk);
}

// Every code unit below 0x100, for the 8-bit encoding and Latin code pages.
String Latin1Text() {
  String s;
  s.reserve(kTextBytes);
  for (size_t i = 0; i < kTextBytes; ++i) {
    // Mostly printable ASCII with Latin-1 letters mixed in.
    s.push_back(static_cast<char16_t>(i % 7 == 0 ? 0xC0 + (i % 60) : 0x20 + (i % 95)));
  }
  return s;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : FCd(iconv_open(to, from)) {
    if (FCd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Iconv() { iconv_close(FCd); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  size_t Convert(const void* in, size_t inBytes, void* out, size_t outBytes) {
    iconv(FCd, nullptr, nullptr, nullptr, nullptr);
    char* pin = const_cast<char*>(static_cast<const char*>(in));
    char* pout = static_cast<char*>(out);
    size_t outLeft = outBytes;
    if (iconv(FCd, &pin, &inBytes, &pout, &outLeft) == static_cast<size_t>(-1)) {
      throw std::runtime_error("iconv failed");
    }
    return outBytes - outLeft;
  }

 private:
  iconv_t FCd;
};

void EncodeOurs(benchmark::State& state, const IIdTextEncodingPtr& enc, const String& text) {
  size_t bytes = 0;
  for (auto _ : state) {
    TIdBytes b = enc->GetBytes(text);
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void DecodeOurs(benchmark::State& state, const IIdTextEncodingPtr& enc, const String& text) {
  const TIdBytes b = enc->GetBytes(text);
  for (auto _ : state) {
    String s = enc->GetString(b);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void EncodeIconv(benchmark::State& state, const char* name, const IIdTextEncodingPtr& enc, const String& text) {
  Iconv cd(name, "UTF-16LE");
  std::string out(text.size() * 4 + 16, '\0');
  const size_t expected = enc->GetBytes(text).size();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = cd.Convert(text.data(), text.size() * 2, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  if (bytes != expected) state.SkipWithError("iconv and ours disagree on the length");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void DecodeIconv(benchmark::State& state, const char* name, const IIdTextEncodingPtr& enc, const String& text) {
  Iconv cd("UTF-16LE", name);
  const TIdBytes b = enc->GetBytes(text);
  std::u16string out(b.size() + 16, u'\0');
  size_t produced = 0;
  for (auto _ : state) {
    produced = cd.Convert(b.data(), b.size(), out.data(), out.size() * 2);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.compare(0, produced / 2, text) != 0 || produced / 2 != text.size()) {
    state.SkipWithError("iconv and ours disagree on the text");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

const String& Listing() {
  static const String s = ListingText();
  return s;
}
const String& Mixed() {
  static const String s = MixedText();
  return s;
}
const String& Latin1() {
  static const String s = Latin1Text();
  return s;
}

IIdTextEncodingPtr Cp1254() {
  static const IIdTextEncodingPtr e = TextEncodingForCodePage(1254);
  return e;
}

// UTF-8, listing text
void BM_Utf8Listing_Encode_Ours(benchmark::State& s) { EncodeOurs(s, UTF8TextEncoding(), Listing()); }
void BM_Utf8Listing_Encode_Iconv(benchmark::State& s) { EncodeIconv(s, "UTF-8", UTF8TextEncoding(), Listing()); }
void BM_Utf8Listing_Decode_Ours(benchmark::State& s) { DecodeOurs(s, UTF8TextEncoding(), Listing()); }
void BM_Utf8Listing_Decode_Iconv(benchmark::State& s) { DecodeIconv(s, "UTF-8", UTF8TextEncoding(), Listing()); }
// UTF-8, mixed scripts
void BM_Utf8Mixed_Encode_Ours(benchmark::State& s) { EncodeOurs(s, UTF8TextEncoding(), Mixed()); }
void BM_Utf8Mixed_Encode_Iconv(benchmark::State& s) { EncodeIconv(s, "UTF-8", UTF8TextEncoding(), Mixed()); }
void BM_Utf8Mixed_Decode_Ours(benchmark::State& s) { DecodeOurs(s, UTF8TextEncoding(), Mixed()); }
void BM_Utf8Mixed_Decode_Iconv(benchmark::State& s) { DecodeIconv(s, "UTF-8", UTF8TextEncoding(), Mixed()); }
// 8-bit against iconv's Latin-1
void BM_8Bit_Encode_Ours(benchmark::State& s) { EncodeOurs(s, EightBitTextEncoding(), Latin1()); }
void BM_8Bit_Encode_Iconv(benchmark::State& s) { EncodeIconv(s, "ISO-8859-1", EightBitTextEncoding(), Latin1()); }
void BM_8Bit_Decode_Ours(benchmark::State& s) { DecodeOurs(s, EightBitTextEncoding(), Latin1()); }
void BM_8Bit_Decode_Iconv(benchmark::State& s) { DecodeIconv(s, "ISO-8859-1", EightBitTextEncoding(), Latin1()); }
// A single-byte code page (Turkish) through the code-page encoding
void BM_Cp1254_Encode_Ours(benchmark::State& s) { EncodeOurs(s, Cp1254(), Listing()); }
void BM_Cp1254_Encode_Iconv(benchmark::State& s) { EncodeIconv(s, "CP1254", Cp1254(), Listing()); }
void BM_Cp1254_Decode_Ours(benchmark::State& s) { DecodeOurs(s, Cp1254(), Listing()); }
void BM_Cp1254_Decode_Iconv(benchmark::State& s) { DecodeIconv(s, "CP1254", Cp1254(), Listing()); }

BENCHMARK(BM_Utf8Listing_Encode_Ours);
BENCHMARK(BM_Utf8Listing_Encode_Iconv);
BENCHMARK(BM_Utf8Listing_Decode_Ours);
BENCHMARK(BM_Utf8Listing_Decode_Iconv);
BENCHMARK(BM_Utf8Mixed_Encode_Ours);
BENCHMARK(BM_Utf8Mixed_Encode_Iconv);
BENCHMARK(BM_Utf8Mixed_Decode_Ours);
BENCHMARK(BM_Utf8Mixed_Decode_Iconv);
BENCHMARK(BM_8Bit_Encode_Ours);
BENCHMARK(BM_8Bit_Encode_Iconv);
BENCHMARK(BM_8Bit_Decode_Ours);
BENCHMARK(BM_8Bit_Decode_Iconv);
BENCHMARK(BM_Cp1254_Encode_Ours);
BENCHMARK(BM_Cp1254_Encode_Iconv);
BENCHMARK(BM_Cp1254_Decode_Ours);
BENCHMARK(BM_Cp1254_Decode_Iconv);

}  // namespace

BENCHMARK_MAIN();
