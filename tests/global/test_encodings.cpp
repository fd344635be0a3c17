// The seven text encodings: conversions, counts, preambles, the argument
// checks of the convenience forms, and the shared instances.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "global/IdGlobal.h"
#include "support/Loopback.h"

namespace vlk {
namespace {

// Feeds tables of texts and bytes to encodings taken from the factories and compares the results
// with hand-written values. The parameterized suite runs each row through encode, count and
// decode. The plain tests then cover ranges, in-place writes, refused arguments, size bounds,
// shared instances and random input. Strings are indexed from 1, while character arrays, byte
// arrays and destinations are indexed from 0, and many expected values depend on that. The
// encodings are shared through reference-counted pointers, and one test changes the process-wide
// default kind, so it has to put the old value back before it ends.
TIdBytes B(std::initializer_list<int> v) {
  TIdBytes r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

TIdBytes Ascii(const std::string& s) { return TIdBytes(s.begin(), s.end()); }

String WithUnit(const String& a, char16_t unit, const String& b) { return a + unit + b; }

struct ConversionCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* Name;
  // A callable instead of an instance, so the factory runs inside the test body and not while the
  // parameter table is being built.
  std::function<IIdTextEncodingPtr()> Encoding;
  String Text;
  // Serves twice: as the expected result of encoding Text and as the input of the decoding checks.
  TIdBytes Bytes;
  String Decoded;  // what Bytes decode to (the text itself when it survives)
};

class EncodingConversions : public ::testing::TestWithParam<ConversionCase> {};

// Both source forms, string and character array, must give the same bytes, and each count must
// match the size of what is really produced. Decoding starts from the expected bytes and not from
// the encoder's output, so a broken encoder cannot hide or cause a decoding failure.
TEST_P(EncodingConversions, EncodeCountAndDecode) {
  const ConversionCase& c = GetParam();
  const IIdTextEncodingPtr enc = c.Encoding();
  EXPECT_EQ(enc->GetBytes(c.Text), c.Bytes);
  EXPECT_EQ(enc->GetByteCount(c.Text), static_cast<int32_t>(c.Bytes.size()));
  const TIdWideChars chars(c.Text.begin(), c.Text.end());
  EXPECT_EQ(enc->GetBytes(chars), c.Bytes);
  EXPECT_EQ(enc->GetString(c.Bytes), c.Decoded);
  // Characters are counted in UTF-16 units, not code points: the four UTF-8 bytes of U+1F600 count
  // as 2.
  EXPECT_EQ(enc->GetCharCount(c.Bytes), static_cast<int32_t>(c.Decoded.size()));
  EXPECT_EQ(enc->GetChars(c.Bytes), TIdWideChars(c.Decoded.begin(), c.Decoded.end()));
}

// The letter ş (U+015F) tells the encodings apart: it is FE in code page 1254, C5 9F in UTF-8 and
// missing from the 8-bit encoding, which writes a question mark.
const String kTurkish = u"HATA Oluştu: ";

// The UTF-7 rows follow from 6-bit groups. U+015F is 000000 010101 1111, padded to 0, 21, 60,
// which gives AV8. In "-+Jjo--+ACE-" the first dash after Jjo closes the run, the second is the
// text's own, and "!" is written as a run of its own. For UTF-16, U+1F600 minus 0x10000 is 0xF600;
// its upper ten bits give D83D and its lower ten DE00, so little-endian order is 3D D8 00 DE. The
// lone DC00 passes through UTF-16 unchanged, but UTF-8 replaces a lone surrogate with EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    All, EncodingConversions,
    ::testing::Values(
        ConversionCase{"ascii_plain", ASCIITextEncoding, u"USER anonymous\r\n", Ascii("USER anonymous\r\n"),
                       u"USER anonymous\r\n"},
        ConversionCase{"ascii_replaces_above_7f", ASCIITextEncoding, u"é€A", B({'?', '?', 'A'}), u"??A"},
        ConversionCase{"8bit_e9", EightBitTextEncoding, u"é", B({0xE9}), u"é"},
        ConversionCase{"8bit_euro_is_question_mark", EightBitTextEncoding, u"€", B({'?'}), u"?"},
        ConversionCase{"8bit_turkish_s_is_question_mark", EightBitTextEncoding, kTurkish,
                       B({'H', 'A', 'T', 'A', ' ', 'O', 'l', 'u', '?', 't', 'u', ':', ' '}), u"HATA Olu?tu: "},
        ConversionCase{"utf8_turkish", UTF8TextEncoding, kTurkish,
                       B({'H', 'A', 'T', 'A', ' ', 'O', 'l', 'u', 0xC5, 0x9F, 't', 'u', ':', ' '}), kTurkish},
        ConversionCase{"utf8_surrogate_pair", UTF8TextEncoding, u"\U0001F600", B({0xF0, 0x9F, 0x98, 0x80}),
                       u"\U0001F600"},
        ConversionCase{"utf8_unpaired_surrogate", UTF8TextEncoding, WithUnit(u"a", 0xD83D, u"b"),
                       B({'a', 0xEF, 0xBF, 0xBD, 'b'}), u"a\uFFFDb"},
        ConversionCase{"utf16le_pair_and_unpaired", UTF16LETextEncoding, WithUnit(u"A\U0001F600", 0xDC00, u""),
                       B({0x41, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC}), WithUnit(u"A\U0001F600", 0xDC00, u"")},
        ConversionCase{"utf16be_pair_and_unpaired", UTF16BETextEncoding, WithUnit(u"A\U0001F600", 0xDC00, u""),
                       B({0, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0xDC, 0x00}), WithUnit(u"A\U0001F600", 0xDC00, u"")},
        ConversionCase{"utf7_direct", UTF7TextEncoding, u"Hi Mom", Ascii("Hi Mom"), u"Hi Mom"},
        ConversionCase{"utf7_base64_run", UTF7TextEncoding, u"Hi Mom -☺-!", Ascii("Hi Mom -+Jjo--+ACE-"),
                       u"Hi Mom -☺-!"},
        ConversionCase{"utf7_plus", UTF7TextEncoding, u"1+1", Ascii("1+-1"), u"1+1"},
        ConversionCase{"utf7_turkish", UTF7TextEncoding, kTurkish, Ascii("HATA Olu+AV8-tu: "), kTurkish},
        ConversionCase{"utf7_surrogate_pair", UTF7TextEncoding, u"\U0001F600", Ascii("+2D3eAA-"), u"\U0001F600"},
        ConversionCase{"cp1254_turkish", [] { return TextEncodingForCodePage(1254); }, kTurkish,
                       B({'H', 'A', 'T', 'A', ' ', 'O', 'l', 'u', 0xFE, 't', 'u', ':', ' '}), kTurkish},
        ConversionCase{"cp1252_unmappable", [] { return TextEncodingForCodePage(1252); }, u"€ş", B({0x80, '?'}), u"€?"},
        ConversionCase{"cp932", [] { return TextEncodingForCodePage(932); }, u"日本x", B({0x93, 0xFA, 0x96, 0x7B, 'x'}),
                       u"日本x"}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.Name); });

// How much bad input one U+FFFD stands for differs by encoding. ASCII gives one for each high
// byte, UTF-8 gives a single one for the cut-off sequence E2 82, and UTF-16 drops an odd last byte
// without any replacement.
TEST(Encodings, DecodingReplacesWhatCannotBeRead) {
  struct Case {
    const char* Name;
    IIdTextEncodingPtr Encoding;
    TIdBytes Bytes;
    String Text;
  };
  const Case cases[] = {
      {"ascii high bytes", ASCIITextEncoding(), B({0x41, 0x80, 0xFF}), u"A\uFFFD\uFFFD"},
      {"utf8 truncated", UTF8TextEncoding(), B({'a', 0xE2, 0x82}), u"a\uFFFD"},
      {"utf8 lone continuation", UTF8TextEncoding(), B({0x80, 'b'}), u"\uFFFDb"},
      {"utf16le odd last byte ignored", UTF16LETextEncoding(), B({0x41, 0, 0x42, 0, 0x43}), u"AB"},
      {"utf16be odd last byte ignored", UTF16BETextEncoding(), B({0, 0x41, 0, 0x42, 0x43}), u"AB"},
      {"utf7 high byte", UTF7TextEncoding(), B({'a', 0xE9}), u"a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Encoding->GetString(c.Bytes), c.Text) << c.Name;
    // The count must include the replacement characters: "a", E2, 82 counts as 2, not 1 and not 3.
    EXPECT_EQ(c.Encoding->GetCharCount(c.Bytes), static_cast<int32_t>(c.Text.size())) << c.Name;
  }
}

// Every byte value equals its code point here, so the conversion loses nothing for U+0000 to
// U+00FF. The first pair is a zero, which also shows that conversion goes by length and does not
// stop at a terminator.
TEST(Encodings, EightBitMapsEveryByteOneToOne) {
  const IIdTextEncodingPtr enc = EightBitTextEncoding();
  TIdBytes all(256);
  String text(256, u'\0');
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) {
    all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    text[static_cast<size_t>(i)] = static_cast<char16_t>(i);
  }
  EXPECT_EQ(enc->GetString(all), text);
  EXPECT_EQ(enc->GetBytes(text), all);
  EXPECT_TRUE(enc->IsSingleByte());
}

TEST(Encodings, PropertiesOfEachClass) {
  struct Case {
    const char* Name;
    // The multibyte entries are constructed directly. Asking TextEncodingForCodePage for 1200,
    // 1201 or 65001 would return the dedicated UTF-16 and UTF-8 instances, whose maxima differ
    // from those of the generic class.
    IIdTextEncodingPtr Encoding;
    bool SingleByte;
    // The expected figures include some slack. UTF-16 has (10 + 1) * 2 = 22 and UTF-8 (10 + 1) * 3
    // = 33, while the generic class on 65001 allows four bytes for each unit, (10 + 1) * 4 = 44.
    // UTF-7 has 10 * 3 + 2 = 32.
    int32_t MaxBytesFor10;
    int32_t MaxCharsFor10;
    // An odd byte count shows the rounding: for UTF-16, 5 bytes round up to 3 units plus one
    // spare, giving 4, and 10 bytes give 5 + 1 = 6.
    int32_t MaxCharsFor5;
    TIdBytes Preamble;
  };
  const Case cases[] = {
      {"ascii", ASCIITextEncoding(), true, 10, 10, 5, {}},
      {"8bit", EightBitTextEncoding(), true, 10, 10, 5, {}},
      {"utf16le", UTF16LETextEncoding(), false, 22, 6, 4, B({0xFF, 0xFE})},
      {"utf16be", UTF16BETextEncoding(), false, 22, 6, 4, B({0xFE, 0xFF})},
      {"utf7", UTF7TextEncoding(), false, 32, 10, 5, {}},
      {"utf8", UTF8TextEncoding(), false, 33, 11, 6, B({0xEF, 0xBB, 0xBF})},
      {"cp1254", std::make_shared<TIdMBCSEncoding>(1254), true, 11, 10, 5, {}},
      {"cp932", std::make_shared<TIdMBCSEncoding>(932), false, 22, 10, 5, {}},
      {"mbcs 1200", std::make_shared<TIdMBCSEncoding>(1200), false, 22, 10, 5, B({0xFF, 0xFE})},
      {"mbcs 1201", std::make_shared<TIdMBCSEncoding>(1201), false, 22, 10, 5, B({0xFE, 0xFF})},
      {"mbcs 65001", std::make_shared<TIdMBCSEncoding>(65001), false, 44, 10, 5, B({0xEF, 0xBB, 0xBF})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Encoding->IsSingleByte(), c.SingleByte) << c.Name;
    EXPECT_EQ(c.Encoding->GetMaxByteCount(10), c.MaxBytesFor10) << c.Name;
    EXPECT_EQ(c.Encoding->GetMaxCharCount(10), c.MaxCharsFor10) << c.Name;
    EXPECT_EQ(c.Encoding->GetMaxCharCount(5), c.MaxCharsFor5) << c.Name;
    EXPECT_EQ(c.Encoding->GetPreamble(), c.Preamble) << c.Name;
  }
}

// The text mixes plain letters, plus signs and symbols so that UTF-7 has to enter and leave its
// base64 runs again and again, which is where its output grows. The lone D800 adds a unit that
// some encodings must replace.
TEST(Encodings, MaxCountsBoundRealConversions) {
  const String text = WithUnit(u"+a☺+☺+\U0001F600日本語 ~!☺a☺", 0xD800, u"x\r\n+");
  for (const IIdTextEncodingPtr& enc : {ASCIITextEncoding(), EightBitTextEncoding(), UTF16LETextEncoding(),
                                        UTF16BETextEncoding(), UTF7TextEncoding(), UTF8TextEncoding()}) {
    const TIdBytes bytes = enc->GetBytes(text);
    EXPECT_LE(static_cast<int32_t>(bytes.size()), enc->GetMaxByteCount(static_cast<int32_t>(text.size())));
    // The second bound is checked on the bytes just produced, so the maximum has to hold for
    // decoding too.
    EXPECT_LE(enc->GetCharCount(bytes), enc->GetMaxCharCount(static_cast<int32_t>(bytes.size())));
  }
}

// A string range starts at 1 and an array range at 0, so index 2 means ş in the string but b in
// the array made from the same text.
TEST(Encodings, RangeFormsConvertOnlyTheirRange) {
  const IIdTextEncodingPtr utf8 = UTF8TextEncoding();
  const String s = u"aşb";
  EXPECT_EQ(utf8->GetBytes(s, 2, 1), B({0xC5, 0x9F}));
  // Characters 2 and 3 are ş and b, which take 2 + 1 = 3 bytes.
  EXPECT_EQ(utf8->GetByteCount(s, 2, 2), 3);
  const TIdWideChars chars(s.begin(), s.end());
  EXPECT_EQ(utf8->GetBytes(chars, 2, 1), B({'b'}));
  // An empty range is fine as long as its index lies inside the array; index 0 of an empty array
  // is refused in the error table below.
  EXPECT_EQ(utf8->GetByteCount(chars, 0, 0), 0);
  const TIdBytes bytes = B({'x', 0xC5, 0x9F, 'y'});
  EXPECT_EQ(utf8->GetString(bytes, 1, 2), u"ş");
  // Bytes 1 to 3 are C5 9F 79, which hold two characters.
  EXPECT_EQ(utf8->GetCharCount(bytes, 1, 3), 2);
  EXPECT_EQ(utf8->GetChars(bytes, 3, 1), TIdWideChars{u'y'});
  EXPECT_EQ(utf8->GetString(bytes, 1, -5), u"");  // a negative count passes and gives nothing

  // In place: written at the index, nothing else touched, array not resized.
  TIdBytes dest = B({1, 2, 3, 4, 5, 6});
  // Source index 1 is the first character, destination index 1 the second byte. The three
  // characters need 1 + 2 + 1 = 4 bytes, so the marks 1 and 6 at both ends must survive.
  EXPECT_EQ(utf8->GetBytes(s, 1, 3, dest, 1), 4);
  EXPECT_EQ(dest, B({1, 'a', 0xC5, 0x9F, 'b', 6}));
  TIdWideChars out = {u'.', u'.', u'.', u'.'};
  // The four bytes give three characters, filling positions 1 to 3. The return value counts
  // characters written, not bytes read.
  EXPECT_EQ(utf8->GetChars(bytes, 0, 4, out, 1), 3);
  EXPECT_EQ(out, (TIdWideChars{u'.', u'x', u'ş', u'y'}));
  const uint8_t raw[] = {'h', 'i'};
  TIdWideChars tail = {u'.', u'.'};
  EXPECT_EQ(utf8->GetChars(raw, 2, tail, 0), 2);
  EXPECT_EQ(tail, (TIdWideChars{u'h', u'i'}));
}

// Each call breaks one rule and keeps its other arguments valid where it can, so the message shows
// which check fired. An index equal to the length is refused even with a zero count. The lambdas
// hold references to the locals above, so they may only run while this test is active.
TEST(Encodings, ArgumentErrorsUseTheFixedMessages) {
  const IIdTextEncodingPtr enc = UTF8TextEncoding();
  const TIdWideChars chars = {u'a', u'b', u'c'};
  const TIdWideChars none;
  const TIdBytes bytes = B({'a', 'b', 'c'});
  struct Case {
    const char* Name;
    std::function<void()> Call;
    String Message;
  };
  const Case cases[] = {
      {"empty chars, index 0, count 0", [&] { enc->GetByteCount(none, 0, 0); }, u"Character index out of bounds (0)"},
      {"char index negative", [&] { enc->GetBytes(chars, -1, 1); }, u"Character index out of bounds (-1)"},
      {"char index at end", [&] { enc->GetBytes(chars, 3, 0); }, u"Character index out of bounds (3)"},
      {"char count negative", [&] { enc->GetByteCount(chars, 0, -2); }, u"Invalid count (-2)"},
      {"char count too long", [&] { enc->GetByteCount(chars, 1, 3); }, u"Invalid count (3)"},
      {"string index 0", [&] { enc->GetBytes(String(u"abc"), 0, 1); }, u"Character index out of bounds (0)"},
      {"string count too long", [&] { enc->GetBytes(String(u"abc"), 2, 3); }, u"Invalid count (3)"},
      {"string count negative", [&] { enc->GetByteCount(String(u"abc"), 1, -1); }, u"Invalid count (-1)"},
      {"byte index negative", [&] { enc->GetString(bytes, -1, 1); }, u"Invalid destination index (-1)"},
      {"byte index at end", [&] { enc->GetCharCount(bytes, 3, 0); }, u"Invalid destination index (3)"},
      {"byte count too long", [&] { enc->GetChars(bytes, 1, 3); }, u"Invalid destination array"},
      {"into bytes: missing source",
       [&] {
         // The destination has room, so only the empty source can be the cause.
         TIdBytes d(4);
         enc->GetBytes(none, 0, 1, d, 0);
       },
       u"Invalid source array"},
      {"into bytes: empty destination",
       [&] {
         TIdBytes d;
         enc->GetBytes(chars, 0, 1, d, 0);
       },
       u"Invalid destination array"},
      {"into bytes: negative count",
       [&] {
         TIdBytes d(4);
         enc->GetBytes(chars, 0, -1, d, 0);
       },
       u"Invalid count (-1)"},
      {"into bytes: index beyond",
       [&] {
         // One byte is needed and the valid start positions are 0 to 3, so index 4 is refused
         // before room is considered.
         TIdBytes d(4);
         enc->GetBytes(chars, 0, 1, d, 4);
       },
       u"Invalid destination index (4)"},
      {"into bytes: too little room",
       [&] {
         // Two ş need 4 bytes, but only 4 - 1 = 3 are left after the index. Room is measured in
         // encoded bytes, not in characters.
         TIdBytes d(4);
         enc->GetBytes(String(u"şş"), 1, 2, d, 1);
       },
       u"Invalid destination array"},
      {"into bytes from pointer: null source",
       [&] {
         // The typed null selects the pointer form, which has no array size to check and must look
         // at the pointer itself.
         TIdBytes d(4);
         enc->GetBytes(static_cast<const TIdWideChar*>(nullptr), 2, d, 0);
       },
       u"Invalid source array"},
      {"into chars: missing source",
       [&] {
         TIdWideChars d(4);
         enc->GetChars(TIdBytes(), 0, 1, d, 0);
       },
       u"Invalid source array"},
      {"into chars: negative count",
       [&] {
         TIdWideChars d(4);
         enc->GetChars(bytes, 0, -3, d, 0);
       },
       u"Invalid count (-3)"},
      {"into chars: index beyond length",
       [&] {
         TIdWideChars d(4);
         enc->GetChars(bytes, 0, 1, d, 5);
       },
       u"Invalid destination index (5)"},
      {"into chars: too little room",
       [&] {
         // Three characters would start at position 2 of 4, where only two places remain.
         TIdWideChars d(4);
         enc->GetChars(bytes, 0, 3, d, 2);
       },
       u"Invalid destination array"},
      {"into chars: byte range beyond source",
       [&] {
         // The destination is large enough on purpose: the source range 2 + 4 = 6 runs past the
         // three bytes that exist.
         TIdWideChars d(8);
         enc->GetChars(bytes, 2, 4, d, 0);
       },
       u"Invalid destination array"},
  };
  for (const Case& c : cases) {
    // The derived class has to be caught before its base, otherwise the base handler would accept
    // an EIdException too. The class name is compared as well, which rules out other classes
    // derived from Exception.
    try {
      c.Call();
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const EIdException& e) {
      ADD_FAILURE() << c.Name << ": raised EIdException, expected the base class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message) << c.Name;
      EXPECT_EQ(e.ClassName(), u"Exception") << c.Name;
    }
  }
}

// A refused call must leave the destination whole, not partly filled. The first ş would fit into
// the three bytes, yet nothing may be written because both together need four.
TEST(Encodings, FailedChecksWriteNothing) {
  const IIdTextEncodingPtr enc = UTF8TextEncoding();
  TIdBytes dest = B({9, 9, 9});
  EXPECT_THROW(enc->GetBytes(String(u"şş"), 1, 2, dest, 0), Exception);
  EXPECT_EQ(dest, B({9, 9, 9}));
  TIdWideChars out = {u'z', u'z'};
  EXPECT_THROW(enc->GetChars(B({'a', 'b', 'c'}), 0, 3, out, 0), Exception);
  EXPECT_EQ(out, (TIdWideChars{u'z', u'z'}));
}

// Zero-length work is valid and must return 0 or an empty result without raising, even though most
// bad ranges raise.
TEST(Encodings, ZeroCountsAndEmptyInputsGiveNothing) {
  for (const IIdTextEncodingPtr& enc : {ASCIITextEncoding(), UTF8TextEncoding(), UTF16BETextEncoding()}) {
    EXPECT_EQ(enc->GetByteCount(String()), 0);
    EXPECT_TRUE(enc->GetBytes(String()).empty());
    EXPECT_TRUE(enc->GetBytes(TIdWideChars()).empty());
    EXPECT_EQ(enc->GetString(TIdBytes()), u"");
    EXPECT_TRUE(enc->GetChars(TIdBytes()).empty());
    EXPECT_TRUE(enc->GetBytes(String(u"abc"), 2, 0).empty());
    // Parentheses matter here: this is two bytes of value 7, while braces would make the array {2,
    // 7}.
    TIdBytes d(2, 7);
    EXPECT_EQ(enc->GetBytes(String(u"abc"), 1, 0, d, 0), 0);
    EXPECT_EQ(d, TIdBytes(2, 7));
    TIdWideChars w;
    // With no bytes to convert, an empty destination is accepted at index 0, since no room is
    // needed.
    EXPECT_EQ(enc->GetChars(B({'a'}), 0, 0, w, 0), 0);
  }
}

TEST(Encodings, PrimitivesNeverWritePastTheirRoom) {
  // The caller's room is smaller than the text: only what fits is written.
  const String text = u"ABCDEF";
  for (const IIdTextEncodingPtr& enc :
       {ASCIITextEncoding(), EightBitTextEncoding(), UTF16LETextEncoding(), UTF16BETextEncoding()}) {
    // AA is not a byte that any of these encodings produces for the letters A to F, so a changed
    // value proves a write past the room.
    uint8_t buf[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // The room of 3 is odd, so the two-byte encodings cannot fill it exactly with whole units. The
    // check is therefore an upper limit and not an exact count.
    const int32_t n = enc->GetBytes(text.data(), 6, buf, 3);
    EXPECT_LE(n, 3);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(buf[i], 0xAA);
    char16_t chars[4] = {u'#', u'#', u'#', u'#'};
    // These bytes hold three UTF-16 units or six single-byte characters, more than the two places
    // offered in either case.
    const uint8_t in[] = {0, 0x41, 0, 0x42, 0, 0x43};
    const int32_t m = enc->GetChars(in, 6, chars, 2);
    EXPECT_LE(m, 2);
    EXPECT_EQ(chars[2], u'#');
  }
  // Asking the big-endian decoder for more characters than the bytes hold
  // gives only what the bytes hold.
  char16_t chars[8] = {};
  const uint8_t two[] = {0, 0x41, 0, 0x42};
  // Four bytes hold two units although there is room for eight. The third place keeps its initial
  // zero, which shows that decoding stopped at the end of the input.
  EXPECT_EQ(UTF16BETextEncoding()->GetChars(two, 4, chars, 8), 2);
  EXPECT_EQ(chars[2], 0);
}

// Code pages that have a dedicated class resolve to that shared instance, so pointer comparison
// works for them. Code page 1252 gets a new object on each call, so two such encodings must not be
// compared by pointer.
TEST(Encodings, FactoriesHandOutSharedInstances) {
  EXPECT_EQ(TextEncodingForCodePage(65001), TextEncodingOfKind(tekUTF8));
  EXPECT_EQ(TextEncodingForCodePage(65000), UTF7TextEncoding());
  EXPECT_EQ(TextEncodingForCodePage(1200), UTF16LETextEncoding());
  EXPECT_EQ(TextEncodingForCodePage(1201), UTF16BETextEncoding());
  EXPECT_EQ(TextEncodingForCodePage(20127), ASCIITextEncoding());
  const IIdTextEncodingPtr a = TextEncodingForCodePage(1252);
  const IIdTextEncodingPtr b = TextEncodingForCodePage(1252);
  EXPECT_NE(a, b);
  // The cast to a reference throws if the object has another class, which fails the test instead
  // of reading through a null pointer.
  EXPECT_EQ(dynamic_cast<TIdMBCSEncoding&>(*a).CodePage(), 1252u);

  struct Case {
    TIdTextEncodingKind Kind;
    IIdTextEncodingPtr Expected;
  };
  const Case cases[] = {{tekOSDefault, OSDefaultTextEncoding()},
                        {tek8Bit, EightBitTextEncoding()},
                        {tekASCII, ASCIITextEncoding()},
                        {tekUTF16BE, UTF16BETextEncoding()},
                        {tekUTF16LE, UTF16LETextEncoding()},
                        {tekUTF7, UTF7TextEncoding()},
                        {tekUTF8, UTF8TextEncoding()}};
  // Comparing addresses shows that no two kinds share an object. The table keeps the instances
  // alive, so an address cannot be reused while the set is being filled.
  std::set<IIdTextEncoding*> distinct;
  for (const Case& c : cases) {
    EXPECT_EQ(TextEncodingOfKind(c.Kind), c.Expected) << c.Kind;
    distinct.insert(c.Expected.get());
  }
  EXPECT_EQ(distinct.size(), 7u);
  EXPECT_NE(dynamic_cast<TIdUTF8Encoding*>(UTF8TextEncoding().get()), nullptr);
  EXPECT_NE(dynamic_cast<TIdUTF7Encoding*>(UTF8TextEncoding().get()), nullptr);  // UTF-8 derives from UTF-7
  // The big-endian class derives from the little-endian one, so a cast to the little-endian class
  // does not tell the two apart. Code that must distinguish them has to test for big-endian first.
  EXPECT_NE(dynamic_cast<TIdUTF16LittleEndianEncoding*>(UTF16BETextEncoding().get()), nullptr);
}

TEST(Encodings, DefaultEncodingFollowsTheProcessWideKind) {
  const TIdTextEncodingKind saved = DefaultTextEncodingKind;
  // This also catches a test in the same process that changed the kind and did not restore it.
  EXPECT_EQ(saved, tekASCII);
  EXPECT_EQ(DefaultTextEncoding(), ASCIITextEncoding());
  // Making the default refer to itself must end at ASCII and not loop.
  DefaultTextEncodingKind = tekDefault;
  EXPECT_EQ(DefaultTextEncoding(), ASCIITextEncoding());
  EXPECT_EQ(TextEncodingOfKind(tekDefault), ASCIITextEncoding());
  DefaultTextEncodingKind = tekUTF8;
  EXPECT_EQ(DefaultTextEncoding(), UTF8TextEncoding());
  IIdTextEncodingPtr unset;
  AssignEncodingIfUnset(unset);
  EXPECT_EQ(unset, UTF8TextEncoding());
  IIdTextEncodingPtr set = EightBitTextEncoding();
  // The pointer is already set, so the kind passed as the second argument must be ignored.
  AssignEncodingIfUnset(set, tekUTF16LE);
  EXPECT_EQ(set, EightBitTextEncoding());
  // EXPECT checks carry on after a failure, so this line is still reached. An ASSERT above it
  // would return early and leave UTF-8 as the default.
  DefaultTextEncodingKind = saved;
}

TEST(Encodings, UnknownCodePagesAreRefused) {
  // The last value is 65536, which no longer fits in 16 bits; cut to that width it would become 0
  // and a different page would be looked up.
  for (uint32_t cp : {12345u, 65002u, 1u + 65535u}) {
    try {
      TIdMBCSEncoding e(cp);
      ADD_FAILURE() << cp;
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), Format(u"Invalid codepage (%d)", {cp}));
    }
  }
  EXPECT_THROW(TextEncodingForCodePage(4242), EIdException);
  // US-ASCII exists here, so it stays itself.
  EXPECT_EQ(TIdMBCSEncoding(20127).CodePage(), 20127u);
}

TEST(Encodings, OneSharedInstanceWhenThreadsRaceForIt) {
  // Each test runs in its own process, so the slot starts empty here.
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own element without a lock and no
  // reallocation can move them. The joins make the results visible before they are compared.
  std::vector<IIdTextEncodingPtr> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] { got[static_cast<size_t>(i)] = OSDefaultTextEncoding(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(OSDefaultTextEncoding(), got[0]);
}

// These short texts come close to the maximum or reach it. One ☺ in UTF-7 is +Jjo-, 5 bytes, and
// ☺a☺a☺ is +Jjo-a+Jjo-a+Jjo-, 17 bytes for five units. A lone surrogate in UTF-8 costs the three
// bytes of its replacement.
TEST(Encodings, UpperBoundsHoldForWorstCaseText) {
  struct Case {
    IIdTextEncodingPtr Encoding;
    String Text;
  };
  const Case cases[] = {
      {UTF7TextEncoding(), u"☺"},
      {UTF7TextEncoding(), u"☺+☺"},
      {UTF7TextEncoding(), u"☺a☺a☺"},
      {UTF7TextEncoding(), u"+"},
      {UTF7TextEncoding(), u"+☺+"},
      {UTF8TextEncoding(), u"日"},
      {UTF8TextEncoding(), String(1, char16_t(0xD800))},
  };
  for (const Case& c : cases) {
    EXPECT_LE(c.Encoding->GetByteCount(c.Text), c.Encoding->GetMaxByteCount(static_cast<int32_t>(c.Text.size())))
        << StringToUtf8(c.Text);
  }
}

// The whole-input forms convert code-page text once at the maximum size;
// the in-place forms count first. Both must agree, also for a subclass
// whose maximum is too small, and when one encoding's conversion runs
// inside another's on the same thread.
class TooSmallMaximum : public TIdUTF8Encoding {
 public:
  // One byte is too little for nearly every text, so a conversion that relied on this size alone
  // would cut its result short.
  int32_t GetMaxByteCount(int32_t) const override { return 1; }
  int32_t GetMaxCharCount(int32_t) const override { return 1; }
};

class NestedEncoding : public TIdMBCSEncoding {
 public:
  NestedEncoding() : TIdMBCSEncoding(65001) {}
  // Runs a whole conversion of another encoding before its own. If both used the same per-thread
  // scratch buffer, the inner call would overwrite the outer one's state. The using declaration
  // below brings back the overloads that this override hides.
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override {
    const TIdBytes inner = TextEncodingForCodePage(1254)->GetBytes(String(u"şşşş"));
    EXPECT_EQ(inner, TIdBytes(4, 0xFE));
    return TIdMBCSEncoding::GetBytes(AChars, ACharCount, ABytes, AByteCount);
  }
  using TIdMBCSEncoding::GetBytes;
};

TEST(Encodings, SingleConversionAgreesWithCountThenConvert) {
  const String text = WithUnit(u"HATA Oluştu: 日本語 \U0001F600", 0xDC01, u" ~+☺");
  const IIdTextEncodingPtr encodings[] = {UTF8TextEncoding(),
                                          UTF7TextEncoding(),
                                          TextEncodingForCodePage(1254),
                                          TextEncodingForCodePage(932),
                                          std::make_shared<TooSmallMaximum>(),
                                          std::make_shared<NestedEncoding>()};
  for (const IIdTextEncodingPtr& enc : encodings) {
    // The reference result is built in two steps, a count and then an in-place write into exactly
    // that much room. The whole-input form must give the same bytes.
    TIdBytes counted(static_cast<size_t>(enc->GetByteCount(text)));
    enc->GetBytes(text, 1, static_cast<int32_t>(text.size()), counted, 0);
    EXPECT_EQ(enc->GetBytes(text), counted);
    TIdWideChars chars(static_cast<size_t>(enc->GetCharCount(counted)));
    // Decoding starts from the encoded bytes because the original text does not survive
    // everywhere: code page 1254 has no 日, for example.
    enc->GetChars(counted, 0, static_cast<int32_t>(counted.size()), chars, 0);
    EXPECT_EQ(enc->GetChars(counted), chars);
    EXPECT_EQ(enc->GetString(counted), String(chars.begin(), chars.end()));
  }
}

// Random bytes and random code units (lone surrogates included) through
// every route: counts agree with what is produced, and nothing reads or
// writes outside its buffer (the sanitizer build checks the latter).
TEST(Encodings, ArbitraryInputNeverBreaksAConversion) {
  std::vector<IIdTextEncodingPtr> encodings = {ASCIITextEncoding(),   EightBitTextEncoding(), UTF16LETextEncoding(),
                                               UTF16BETextEncoding(), UTF7TextEncoding(),     UTF8TextEncoding()};
  for (uint16_t cp : {1254, 1255, 932, 936, 949, 950, 54936, 50220, 12000, 20866}) {
    // Wine's converter has neither GB18030 nor ISO-2022.
    if ((cp == 54936 || cp == 50220) && test::RunningUnderWine()) continue;
    encodings.push_back(TextEncodingForCodePage(cp));
  }
  // The fixed seed makes every run use the same sequence, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const size_t len = 1 + rng() % 40;
    TIdBytes bytes(len);
    // Every third round draws only from 80 to FF, which makes incomplete and badly ordered
    // multibyte sequences far more frequent than evenly spread bytes would.
    for (auto& b : bytes) b = static_cast<uint8_t>(round % 3 == 0 ? 0x80 + rng() % 0x80 : rng());
    String text(len, u'\0');
    // Even rounds draw from D700 to DFFF, since 0xD700 + 0x8FF = 0xDFFF. Most of those units are
    // surrogates, in random order and often unpaired.
    for (auto& c : text) c = static_cast<char16_t>(round % 2 == 0 ? 0xD700 + rng() % 0x900 : rng());
    for (const IIdTextEncodingPtr& enc : encodings) {
      const String decoded = enc->GetString(bytes);
      // Only counts and bounds are compared. Random input is often replaced on the way, so a round
      // trip would prove nothing.
      EXPECT_EQ(enc->GetCharCount(bytes), static_cast<int32_t>(decoded.size()));
      EXPECT_LE(static_cast<int32_t>(decoded.size()), enc->GetMaxCharCount(static_cast<int32_t>(bytes.size())));
      const TIdBytes encoded = enc->GetBytes(text);
      EXPECT_EQ(enc->GetByteCount(text), static_cast<int32_t>(encoded.size()));
      EXPECT_LE(static_cast<int32_t>(encoded.size()), enc->GetMaxByteCount(static_cast<int32_t>(text.size())));
    }
  }
}

TEST(Encodings, LongTextRoundTripsThroughEveryUnicodeEncoding) {
  String text;
  // Steps of 7 keep the text short while still touching the first three planes, up to 0x2FFFF.
  for (char32_t cp = 0x20; cp < 0x30000; cp += 7) {
    // Surrogates are not characters by themselves; UTF-8 would replace them and the round trip
    // would fail.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp >= 0x10000) {
      // Splits the offset from 0x10000 into two ten-bit halves. The first such value reached is
      // 0x10002, offset 2, which becomes D800 DC02.
      text.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(cp));
    }
  }
  for (const IIdTextEncodingPtr& enc :
       {UTF8TextEncoding(), UTF7TextEncoding(), UTF16LETextEncoding(), UTF16BETextEncoding()}) {
    EXPECT_EQ(enc->GetString(enc->GetBytes(text)), text);
  }
}

}  // namespace
}  // namespace vlk
