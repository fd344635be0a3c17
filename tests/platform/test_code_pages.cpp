// The host code-page converter: which code pages it knows, the count-then-
// convert contract, replacement rules, and agreement with the host's own
// converter (iconv, or the system's on Windows) on the same input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/CodePages.h"
#include "support/HostText.h"
#include "support/Loopback.h"

namespace vlk {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so a table row can mix 'a' with 0xEF without a narrowing error inside the braces.
// Each value keeps only its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

// Count first, then convert into a buffer of exactly that size.
std::u16string Decode(uint32_t cp, const Bytes& in, uint32_t flags = 0) {
  // A null buffer with size 0 asks for the length alone. A failed conversion also counts as 0 and
  // comes back as an empty string with nothing reported here, so tests of failure call the
  // converter directly.
  const int32_t n = MultiByteToWideChar(cp, flags, in.data(), static_cast<int32_t>(in.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    // The writing pass must return the same n, or the buffer sized from the count would be wrong.
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(n, MultiByteToWideChar(cp, flags, in.data(), static_cast<int32_t>(in.size()), out.data(), n));
  }
  return out;
}

// The same def and used go to both passes, so the flag a caller reads comes from the writing pass,
// or from the count when n is 0.
Bytes Encode(uint32_t cp, const std::u16string& in, bool* used = nullptr, const uint8_t* def = nullptr,
             uint32_t flags = 0) {
  const int32_t n = WideCharToMultiByte(cp, flags, in.data(), static_cast<int32_t>(in.size()), nullptr, 0, def, used);
  Bytes out(static_cast<size_t>(n));
  if (n > 0) {
    EXPECT_EQ(n, WideCharToMultiByte(cp, flags, in.data(), static_cast<int32_t>(in.size()), out.data(), n, def, used));
  }
  return out;
}

// Reference conversions by the host's own converter.
std::u16string ReferenceDecode(uint32_t cp, const char* name, const Bytes& in) {
  std::u16string out;
  // A host failure is recorded under the converter's name and the test goes on with whatever out
  // holds, so a second mismatch may follow from the first.
  EXPECT_TRUE(test::ReferenceDecode(cp, name, in, out)) << name;
  return out;
}

Bytes ReferenceEncode(uint32_t cp, const char* name, const std::u16string& in) {
  Bytes out;
  EXPECT_TRUE(test::ReferenceEncode(cp, name, in, out)) << name;
  return out;
}

TEST(CodePages, KnowsTheWindowsCodePagesWithTheirCharacterSizes) {
  struct Case {
    uint32_t CodePage;
    uint32_t MaxCharSize;
  };
  // MaxCharSize counts bytes for one character at its longest: 4 for 65001, where U+1F600 takes F0
  // 9F 98 80.
  const Case cases[] = {
      {1250, 1},  {1251, 1},  {1252, 1},  {1253, 1},  {1254, 1},  {1255, 1},  {1256, 1},  {1257, 1},
      {1258, 1},  {874, 1},   {932, 2},   {936, 2},   {949, 2},   {950, 2},   {20127, 1}, {20866, 1},
      {21866, 1}, {28591, 1}, {28592, 1}, {28593, 1}, {28594, 1}, {28595, 1}, {28596, 1}, {28597, 1},
      {28598, 1}, {28599, 1}, {28605, 1}, {65000, 5}, {65001, 4}, {1200, 2},  {1201, 2},  {12000, 4},
      {12001, 4}, {437, 1},   {850, 1},   {866, 1},   {54936, 4},
  };
  for (const Case& c : cases) {
    if (c.CodePage == 54936 && test::RunningUnderWine()) continue;  // Wine's converter has no GB18030
    CPINFO info{};
    ASSERT_TRUE(GetCPInfo(c.CodePage, info)) << c.CodePage;
    EXPECT_EQ(info.MaxCharSize, c.MaxCharSize) << c.CodePage;
    EXPECT_EQ(info.DefaultChar[0], '?') << c.CodePage;
  }
  // Unknown pages are refused by GetCPInfo. The converter itself answers them with 0, so only the
  // last error tells the reason.
  CPINFO info{};
  EXPECT_FALSE(GetCPInfo(12345, info));
  EXPECT_FALSE(GetCPInfo(65002, info));
  EXPECT_EQ(MultiByteToWideChar(12345, 0, B({0x41}).data(), 1, nullptr, 0), 0);
  EXPECT_EQ(CodePageLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePages, LocaleNamesGiveTheAnsiCodePage) {
  struct Case {
    const char* Locale;
    uint32_t CodePage;
  };
  // The set name between "." and "@" decides, so "@euro" has no effect. A name without a set, an
  // empty name and an unknown set all give 65001.
  const Case cases[] = {
      {"en_US.UTF-8", 65001},
      {"tr_TR.utf8", 65001},
      {"tr_TR.ISO-8859-9", 28599},
      {"de_DE.ISO-8859-15@euro", 28605},
      {"ru_RU.KOI8-R", 20866},
      {"ja_JP.eucJP", 20932},
      {"zh_CN.GB18030", 54936},
      {"C", 65001},
      {"POSIX", 65001},
      {"", 65001},
      {"xx_XX.NOSUCHSET", 65001},
  };
  for (const Case& c : cases) EXPECT_EQ(CodePageOfLocaleName(c.Locale), c.CodePage) << c.Locale;
  CPINFO info{};
  // The host's own page differs between machines, so the test asks only that it is a known one and
  // that CP_ACP is accepted in its place.
  EXPECT_TRUE(GetCPInfo(GetACP(), info));
  EXPECT_TRUE(GetCPInfo(CP_ACP, info));
}

TEST(CodePages, CountWithoutBufferMatchesWhatIsWrittenAndShortBuffersFail) {
  // Pages such as 1254 and 932 cannot hold all of this text and put replacements in it. The loop
  // therefore compares sizes and errors, never the decoded text with the original.
  const std::u16string text = u"HATA Oluştu: \U0001F600 日本";
  for (uint32_t cp : {65001u, 65000u, 1200u, 1201u, 1254u, 932u, 12000u}) {
    const Bytes bytes = Encode(cp, text);
    ASSERT_FALSE(bytes.empty()) << cp;
    // One byte short is the tightest failing case. The text has 18 UTF-16 code units, so page 1200
    // needs 36 bytes and gets 35; the call must return 0, not the number of bytes that fitted.
    Bytes small(bytes.size() - 1);
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), static_cast<int32_t>(text.size()), small.data(),
                                  static_cast<int32_t>(small.size())),
              0)
        << cp;
    EXPECT_EQ(CodePageLastError(), ERROR_INSUFFICIENT_BUFFER) << cp;

    const std::u16string back = Decode(cp, bytes);
    ASSERT_FALSE(back.empty()) << cp;
    // Room for decoded text is counted in UTF-16 code units, not bytes: 17 here for page 1200,
    // against 18 needed.
    std::u16string shortText(back.size() - 1, u'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int32_t>(bytes.size()), shortText.data(),
                                  static_cast<int32_t>(shortText.size())),
              0)
        << cp;
    EXPECT_EQ(CodePageLastError(), ERROR_INSUFFICIENT_BUFFER) << cp;
  }
}

TEST(CodePages, NullTerminatedInputIncludesTheTerminator) {
  const uint8_t in[] = {'a', 'b', 0, 'c'};
  // A length of -1 reads up to and including the first zero, so 'c' is never reached and the count
  // is 3, not 2. A caller that wants the text alone must subtract one.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, in, -1, nullptr, 0), 3);
  const char16_t w[] = u"xyz";
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0), 4);
}

TEST(CodePages, Utf8InvalidInputBecomesOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* Name;
    Bytes In;
    std::u16string Out;
  };
  // A cut-off sequence is replaced as a whole as far as it was a valid start: E2 82 gives one
  // U+FFFD. A0 may not follow ED, so ED ends there and A0 and 80 are each replaced too, which
  // makes three.
  const Case cases[] = {
      {"lone continuation", B({0x41, 0x80, 0x42}), u"A\uFFFDB"},
      {"overlong two-byte lead", B({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
      {"truncated three-byte at end", B({0x41, 0xE2, 0x82}), u"A\uFFFD"},
      {"truncated then ASCII", B({0xE2, 0x82, 0x41}), u"\uFFFDA"},
      {"encoded surrogate", B({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", B({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead bytes", B({0xFE, 0xFF}), u"\uFFFD\uFFFD"},
      {"four-byte truncated", B({0xF0, 0x9F, 0x98}), u"\uFFFD"},
      {"valid four-byte", B({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {"ASCII run of nine then invalid", B({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xFF}), u"abcdefghi\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(CP_UTF8, c.In), c.Out) << c.Name;
  // Strict decoding fails instead.
  const Bytes bad = B({0x41, 0x80});
  // The strict flag already fails the counting pass, so a caller learns of bad input before it
  // allocates anything.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad.data(), 2, nullptr, 0), 0);
  EXPECT_EQ(CodePageLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePages, UnpairedSurrogatesEncodeAsReplacementInUtf8) {
  bool used = false;
  EXPECT_EQ(Encode(CP_UTF8, std::u16string(u"a") + char16_t(0xD800) + u"b", &used), B({'a', 0xEF, 0xBF, 0xBD, 'b'}));
  EXPECT_TRUE(used);
  // A low surrogate before a high one is not a pair, so each is replaced on its own: two times
  // three bytes.
  EXPECT_EQ(Encode(CP_UTF8, std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800)),
            B({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
  const std::u16string lone(1, char16_t(0xDFFF));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 1, nullptr, 0), 0);
}

TEST(CodePages, Utf8AgreesWithTheHostConverterOnRandomText) {
  // The standard fixes the output of mt19937 for a given seed, so a failing text comes back on the
  // next run.
  std::mt19937 rng(12345);
  std::u16string text;
  for (int i = 0; i < 20000; ++i) {
    // The kinds cover each UTF-8 length: one byte, two, three below the surrogates, three above
    // them, and four. A plain draw over the full range would hardly ever produce the short forms.
    const uint32_t kind = rng() % 5;
    uint32_t cp = kind == 0   ? rng() % 0x80
                  : kind == 1 ? 0x80 + rng() % 0x780
                  : kind == 2 ? 0x800 + rng() % 0xD000
                  : kind == 3 ? 0xE000 + rng() % 0x2000
                              : 0x10000 + rng() % 0x100000;
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair. For U+1F600 the rest is 0xF600; its upper
      // bits give 0x3D and so D83D, its low ten bits give 0x200 and so DE00.
      cp -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(cp));
    }
  }
  const Bytes ours = Encode(CP_UTF8, text);
  EXPECT_EQ(ours, ReferenceEncode(CP_UTF8, "UTF-8", text));
  EXPECT_EQ(Decode(CP_UTF8, ours), text);
}

TEST(CodePages, SingleByteCodePagesAgreeWithTheHostConverterOnEveryByte) {
  struct Case {
    uint32_t CodePage;
    const char* Iconv;
  };
  const Case cases[] = {{1252, "CP1252"},       {1254, "CP1254"},  {1251, "CP1251"}, {28591, "ISO-8859-1"},
                        {28605, "ISO-8859-15"}, {20866, "KOI8-R"}, {437, "CP437"},   {874, "CP874"}};
  for (const Case& c : cases) {
    for (int b = 0; b < 256; ++b) {
      const Bytes one = {static_cast<uint8_t>(b)};
      std::u16string reference;
      // The host may refuse an unassigned byte or return something other than one unit. Both count
      // as unassigned, and then our side must give U+FFFD.
      const bool ok = test::ReferenceDecode(c.CodePage, c.Iconv, one, reference) && reference.size() == 1;
      const std::u16string ours = Decode(c.CodePage, one);
      // Has to be an ASSERT, since ours[0] is read below.
      ASSERT_EQ(ours.size(), 1u);
      if (ok) {
        EXPECT_EQ(ours[0], reference[0]) << c.CodePage << " byte " << b;
        // Every assigned byte must also encode back to itself, which catches an error in the
        // reverse table that decoding alone would not show.
        EXPECT_EQ(Encode(c.CodePage, ours), one) << c.CodePage << " byte " << b;
      } else {
        EXPECT_EQ(ours[0], 0xFFFD) << c.CodePage << " byte " << b;
      }
    }
  }
}

TEST(CodePages, TurkishText) {
  const std::u16string text = u"HATA Oluştu: İşlem başarısız ğüöç";
  const Bytes cp1254 = Encode(1254, text);
  EXPECT_EQ(cp1254, ReferenceEncode(1254, "CP1254", text));
  // "HATA Olu" takes eight bytes in this page, so ş sits at index 8. The fixed value holds even if
  // the host's converter were wrong.
  EXPECT_EQ(cp1254[8], 0xFE);  // ş
  EXPECT_EQ(Decode(1254, cp1254), text);
  EXPECT_EQ(Decode(28599, Encode(28599, text)), text);
}

TEST(CodePages, UnmappableTextBecomesTheDefaultCharacter) {
  struct Case {
    uint32_t CodePage;
    std::u16string In;
    Bytes Out;
  };
  // Each row contains at least one character its page cannot hold, because the loop expects the
  // used flag every time. In the first row € has its own byte 0x80 and only ş is replaced. The
  // 32-bit pages write '?' as a full four-byte unit in their own byte order.
  const Case cases[] = {
      {1252, u"a€ş", B({'a', 0x80, '?'})},
      {20127, u"é", B({'?'})},
      {28591, u"é\u0100", B({0xE9, '?'})},
      {1254, u"\U0001F600x", B({'?', 'x'})},  // a surrogate pair is one character
      {932, u"ş", B({'?'})},
      {50220, u"日ş本", Bytes()},  // stateful: checked by round trip below
      {12000, std::u16string(u"a") + char16_t(0xD800), B({'a', 0, 0, 0, '?', 0, 0, 0})},
      {12001, std::u16string(1, char16_t(0xDC00)), B({0, 0, 0, '?'})},
  };
  for (const Case& c : cases) {
    bool used = false;
    const Bytes got = Encode(c.CodePage, c.In, &used);
    if (c.CodePage == 50220) {
      if (test::RunningUnderWine()) continue;  // Wine's converter has no ISO-2022
      // The replacement sits between the two escape-wrapped runs.
      const std::u16string back = Decode(c.CodePage, got);
      EXPECT_EQ(back, u"日?本");
      EXPECT_TRUE(used);
      continue;
    }
    EXPECT_EQ(got, c.Out) << c.CodePage;
    EXPECT_TRUE(used) << c.CodePage;
  }
  // The caller's default character is passed as a zero-terminated byte string.
  const uint8_t star[] = {'*', 0};
  bool used = false;
  EXPECT_EQ(Encode(1252, u"xş", &used, star), B({'x', '*'}));
  EXPECT_TRUE(used);
  // The flag is still true from the call before, so this shows that a conversion without
  // substitutions clears it.
  EXPECT_EQ(Encode(1252, u"xy", &used, star), B({'x', 'y'}));
  EXPECT_FALSE(used);
  const std::u16string s = u"ş";
  // With this flag an unmappable character makes the call fail, where the default would have been
  // a '?'.
  EXPECT_EQ(WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, s.data(), 1, nullptr, 0), 0);
}

TEST(CodePages, InvalidMultiByteInputBecomesReplacement) {
  // A lead byte at the very end, and one followed by a byte that cannot trail.
  EXPECT_EQ(Decode(932, B({'a', 0x93})), u"a\uFFFD");
  // 93 FA is a complete character, so only the lead byte 81 with nothing after it is replaced.
  EXPECT_EQ(Decode(932, B({0x93, 0xFA, 0x81})), u"日\uFFFD");
  EXPECT_EQ(Decode(20127, B({0x41, 0x80, 0xFF})), u"A\uFFFD\uFFFD");
  // The third byte is half a code unit. It becomes one replacement and is not dropped.
  EXPECT_EQ(Decode(1200, B({0x41, 0x00, 0x42})), u"A\uFFFD");
  const Bytes bad = B({'a', 0x93});
  EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bad.data(), 2, nullptr, 0), 0);
}

TEST(CodePages, Utf16CodePagesCopyCodeUnitsInTheirByteOrder) {
  // The lone low surrogate at the end must pass through unchanged both ways, unlike in pages 12000
  // and 12001, where it is replaced.
  const std::u16string text = std::u16string(u"A\U0001F600") + char16_t(0xDC00);
  EXPECT_EQ(Encode(1200, text), B({0x41, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC}));
  EXPECT_EQ(Encode(1201, text), B({0, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0xDC, 0x00}));
  EXPECT_EQ(Decode(1200, Encode(1200, text)), text);
  EXPECT_EQ(Decode(1201, Encode(1201, text)), text);
}

TEST(CodePages, Utf7DirectCharactersAndBase64Runs) {
  struct Case {
    std::u16string Text;
    std::string Bytes;
  };
  // Inside a run the UTF-16 bits are cut into groups of six and written in base64. ☺ is 263A, or
  // 001001 100011 1010 padded with 00: 9, 35, 40, which is "Jjo". A literal "+" is written "+-",
  // and "!" is not sent directly but as the run "+ACE-".
  const Case cases[] = {
      {u"Hi Mom", "Hi Mom"},
      {u"A+B", "A+-B"},
      {u"☺", "+Jjo-"},
      {u"Hi Mom -☺-!", "Hi Mom -+Jjo--+ACE-"},
      {u"日本語", "+ZeVnLIqe-"},
      {u"\U0001F600", "+2D3eAA-"},
      {u"a\r\n\tb", "a\r\n\tb"},
      {std::u16string(1, char16_t(0xD800)), "+2AA-"},  // unpaired surrogates pass as code units
  };
  for (const Case& c : cases) {
    const Bytes got = Encode(CP_UTF7, c.Text);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.Bytes);
    EXPECT_EQ(Decode(CP_UTF7, got), c.Text);
  }
}

TEST(CodePages, Utf7InteroperatesWithTheHostConverter) {
  const std::u16string text = u"HATA Oluştu: ~dosya~ 100% (tamam) \U0001F600 a+b=c; \"x\" [y] {z}";
  const Bytes ours = Encode(CP_UTF7, text);
  // UTF-7 lets an encoder choose between direct and base64 form for some characters, so the bytes
  // may differ from the host's. Only the decoded text is compared, in both directions.
  EXPECT_EQ(ReferenceDecode(CP_UTF7, "UTF-7", ours), text);
  EXPECT_EQ(Decode(CP_UTF7, ReferenceEncode(CP_UTF7, "UTF-7", text)), text);
  // Runs closed by a character outside the alphabet, and a run at the end
  // without its "-".
  const std::string loose = "+AGEAYgBj.+AGQ";
  // "AGEAYgBj" is exactly 48 bits, the units of "abc"; the "." then ends the run and is kept as
  // text. "AGQ" is 18 bits: "d" and two padding bits, which must not yield another character.
  EXPECT_EQ(Decode(CP_UTF7, Bytes(loose.begin(), loose.end())), u"abc.d");
  // A byte above 0x7F is never valid in UTF-7. It costs one replacement and decoding goes on with
  // the next byte.
  EXPECT_EQ(Decode(CP_UTF7, B({'a', 0xE9, 'b'})), u"a\uFFFDb");
}

}  // namespace
}  // namespace vlk
