// The common text, number, byte and time helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "global/IdGlobal.h"
#include "global/IdResourceStrings.h"
#include "support/Loopback.h"

namespace vlk {
namespace {

// Checks the common helpers mostly by looping over small tables of inputs and expected results,
// with the text or case name printed on failure. The text helpers count positions from 1 and the
// byte helpers from 0, and several take the length before the index, so argument order deserves
// care when adding rows. Lengths beyond the end are cut to what exists in the extracting helpers,
// but raise in those that read, write or copy at fixed places. Tests that alter the C locale, the
// TZ variable or the zone substitute change state of the whole process and undo it themselves.
TIdBytes B(std::initializer_list<int> v) {
  TIdBytes r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

// Without a match the whole text is the token. The input is then emptied if Delete is set and left
// alone if not, so a loop that cuts with Delete always runs out of text. An empty delimiter never
// matches.
TEST(CutToken, SplitsAtTheFirstDelimiter) {
  struct Case {
    String Input;
    String Delim;
    bool Delete;
    bool CaseSensitive;
    String Result;
    String Rest;
  };
  const Case cases[] = {
      {u"abc def", u" ", true, true, u"abc", u"def"},
      {u"abc", u" ", true, true, u"abc", u""},
      {u"abc def", u" ", false, true, u"abc", u"abc def"},
      {u"abc", u" ", false, true, u"abc", u"abc"},
      {u"ValueXsep", u"x", true, false, u"Value", u"sep"},
      {u"ValueXsep", u"x", true, true, u"ValueXsep", u""},
      {u"a::b::c", u"::", true, true, u"a", u"b::c"},
      {u" lead", u" ", true, true, u"", u"lead"},
      {u"trail ", u" ", true, true, u"trail", u""},
      {u"", u" ", true, true, u"", u""},
      {u"KEY=ş=Ş", u"=", true, false, u"KEY", u"ş=Ş"},
      // Only ASCII letters fold: "ş" does not match "Ş".
      {u"aşb", u"Ş", true, false, u"aşb", u""},
      {u"no delimiter", u"", true, true, u"no delimiter", u""},
  };
  for (const Case& c : cases) {
    // CutToken changes its argument, so it works on a copy and the table row stays usable for the
    // failure text.
    String input = c.Input;
    EXPECT_EQ(CutToken(input, c.Delim, c.Delete, c.CaseSensitive), c.Result) << StringToUtf8(c.Input);
    EXPECT_EQ(input, c.Rest) << StringToUtf8(c.Input);
  }
  String dflt = u"227 Entering";
  // The defaults cut at a space and remove the token together with its delimiter.
  EXPECT_EQ(CutToken(dflt), u"227");
  EXPECT_EQ(dflt, u"Entering");
}

// Hex digits fill the bits of the target type, while decimal numbers must fit its signed range. So
// $FFFFFFFF is -1 in 32 bits and 4294967295 in 64, but 2147483648 is refused in 32 bits. A sign
// may come before the hex prefix: -$10 is -16.
TEST(IntegerText, GrammarOfTheTrimmedParsers) {
  struct Case {
    String Text;
    bool Valid32;
    int32_t Value32;
    bool Valid64;
    int64_t Value64;
  };
  const Case cases[] = {
      {u"0", true, 0, true, 0},
      {u"42", true, 42, true, 42},
      {u"  42\t\r\n", true, 42, true, 42},
      {u"+7", true, 7, true, 7},
      {u"-7", true, -7, true, -7},
      {u"$ff", true, 255, true, 255},
      {u"x1F", true, 31, true, 31},
      {u"X1f", true, 31, true, 31},
      {u"0x10", true, 16, true, 16},
      {u"0X10", true, 16, true, 16},
      {u"-$10", true, -16, true, -16},
      {u"$FFFFFFFF", true, -1, true, 4294967295LL},
      {u"$100000000", false, 0, true, 4294967296LL},
      {u"$FFFFFFFFFFFFFFFF", false, 0, true, -1},
      {u"$1FFFFFFFFFFFFFFFF", false, 0, false, 0},
      {u"2147483647", true, 2147483647, true, 2147483647},
      {u"2147483648", false, 0, true, 2147483648LL},
      {u"-2147483648", true, INT32_MIN, true, -2147483648LL},
      {u"-2147483649", false, 0, true, -2147483649LL},
      {u"9223372036854775807", false, 0, true, INT64_MAX},
      {u"-9223372036854775808", false, 0, true, INT64_MIN},
      {u"9223372036854775808", false, 0, false, 0},
      {u"", false, 0, false, 0},
      {u"   ", false, 0, false, 0},
      {u"-", false, 0, false, 0},
      {u"$", false, 0, false, 0},
      {u"0x", false, 0, false, 0},
      {u"12a", false, 0, false, 0},
      {u"1 2", false, 0, false, 0},
      {u"1.0", false, 0, false, 0},
      {u"$fg", false, 0, false, 0},
      {u"--1", false, 0, false, 0},
      {u"٣", false, 0, false, 0},  // only ASCII digits count
  };
  for (const Case& c : cases) {
    const std::string name = StringToUtf8(c.Text);
    // The fallback -99 is not the value of any row, so getting it back can only mean that the text
    // was refused.
    EXPECT_EQ(TrimmedStrToIntDef(c.Text, -99), c.Valid32 ? c.Value32 : -99) << name;
    EXPECT_EQ(TrimmedStrToInt64Def(c.Text, -99), c.Valid64 ? c.Value64 : -99) << name;
    if (c.Valid32) {
      EXPECT_EQ(TrimmedStrToInt(c.Text), c.Value32) << name;
    } else {
      try {
        TrimmedStrToInt(c.Text);
        ADD_FAILURE() << name;
      } catch (const EConvertError& e) {
        // The message quotes the text after trimming, so three spaces are reported as a pair of
        // empty quotes.
        EXPECT_EQ(e.Message(), u"'" + Trim(c.Text) + u"' is not a valid integer value") << name;
      }
    }
  }
}

// Leading spaces pass but trailing ones do not, and a leading tab is refused too. Size does not
// matter at 32 bits: 99999999999 is numeric.
TEST(IntegerText, IsNumericTextTakesTheWholeTextUntrimmed) {
  struct Case {
    String Text;
    bool Numeric;
  };
  const Case cases[] = {{u"123", true}, {u" 123", true}, {u"123 ", false},       {u"", false},    {u"$1A", true},
                        {u"-5", true},  {u"5-", false},  {u"99999999999", true}, {u"\t1", false}, {u"abc", false}};
  for (const Case& c : cases) EXPECT_EQ(IsNumericText(c.Text), c.Numeric) << StringToUtf8(c.Text);
}

TEST(TextHelpers, ComparisonsIgnoreCase) {
  EXPECT_TRUE(TextEqualsIgnoreCase(u"utf8", u"UTF8"));
  // Letters outside ASCII fold here, unlike in CutToken, where ş and Ş stay different.
  EXPECT_TRUE(TextEqualsIgnoreCase(u"Ğüç", u"ğÜÇ"));
  EXPECT_FALSE(TextEqualsIgnoreCase(u"abc", u"abcd"));
  struct Case {
    String S;
    String Affix;
    bool Starts;
    bool Ends;
  };
  // An empty affix matches every text, the empty one included, and an affix longer than the text
  // matches none.
  const Case cases[] = {
      {u"Hello World", u"hello", true, false},
      {u"Hello World", u"WORLD", false, true},
      {u"abc", u"", true, true},
      {u"", u"", true, true},
      {u"ab", u"abc", false, false},
      {u"MDTM", u"mdtm", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsWithText(c.S, c.Affix), c.Starts) << StringToUtf8(c.S) << "/" << StringToUtf8(c.Affix);
    EXPECT_EQ(EndsWithText(c.S, c.Affix), c.Ends) << StringToUtf8(c.S) << "/" << StringToUtf8(c.Affix);
  }
}

TEST(TextHelpers, SearchingAndReplacing) {
  // Results count from 0 and -1 means not found, so a result must not be tested as a truth value.
  EXPECT_EQ(IndexInStringArray(u"list", {u"LIST", u"NLST"}, false), 0);
  EXPECT_EQ(IndexInStringArray(u"list", {u"LIST", u"NLST"}, true), -1);
  EXPECT_EQ(IndexInStringArray(u"NLST", {u"LIST", u"NLST"}), 1);
  EXPECT_EQ(IndexInStringArray(u"x", {}), -1);
  // With duplicates the first position wins.
  EXPECT_EQ(IndexInSmallIntArray(226, {150, 226, 226}), 1);
  EXPECT_EQ(IndexInSmallIntArray(-1, {150, 226}), -1);
  EXPECT_EQ(ReplaceFirstOccurrence(u"a-b-c", u"-", u"+"), u"a+b-c");
  EXPECT_EQ(ReplaceFirstOccurrence(u"a-b-c", u"x", u"+"), u"a-b-c");
  EXPECT_EQ(ReplaceFirstOccurrence(u"aAa", u"A", u""), u"aa");
  // An empty search text leaves the input as it is instead of matching at the start.
  EXPECT_EQ(ReplaceFirstOccurrence(u"abc", u"", u"z"), u"abc");
}

// Positions start at 1. One past the end just does not match, while zero or a negative one raises.
TEST(TextHelpers, CharacterTestsAtPositions) {
  const String s = u"ab";
  EXPECT_TRUE(CharAtEquals(s, 2, u'b'));
  EXPECT_FALSE(CharAtEquals(s, 3, u'b'));
  EXPECT_TRUE(CharAtIsOneOf(s, 1, u"xa"));
  EXPECT_FALSE(CharAtIsOneOf(s, 1, u"xyz"));
  EXPECT_FALSE(CharAtIsOneOf(s, 9, u"ab"));
  // The result is the 1-based place in the set, so 0 is free to mean no match.
  EXPECT_EQ(CharAtIndexInSet(s, 2, u"abc"), 2);
  EXPECT_EQ(CharAtIndexInSet(s, 2, u"xyz"), 0);
  EXPECT_EQ(CharAtIndexInSet(s, 3, u"abc"), 0);
  const std::function<void()> badCalls[] = {[&] { CharAtEquals(s, 0, u'a'); }, [&] { CharAtIsOneOf(s, -1, u"a"); },
                                            [&] { CharAtIndexInSet(s, 0, u"a"); }};
  for (const auto& call : badCalls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"Invalid ACharPos");
    }
  }
  EXPECT_TRUE(IsDigitChar(u'0'));
  EXPECT_TRUE(IsDigitChar(u'9'));
  EXPECT_FALSE(IsDigitChar(u'a'));
  EXPECT_FALSE(IsDigitChar(u'٣'));
  EXPECT_TRUE(AllDigits(u"2023"));
  // The length comes first and then the start: two characters from position 3 of ab12cd are 12.
  // Three characters would take in the c and fail.
  EXPECT_TRUE(AllDigits(u"ab12cd", 2, 3));
  EXPECT_FALSE(AllDigits(u"ab12cd", 3, 3));
  EXPECT_FALSE(AllDigits(u""));
  // A length of -1 means the rest of the text. Nothing is left from position 3 of a two-character
  // text, and an empty range does not count as digits.
  EXPECT_FALSE(AllDigits(u"12", -1, 3));
}

TEST(TextHelpers, FormatInvariantIgnoresTheUserLocale) {
  // A locale with "," as decimal separator must not leak in.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the buffer behind the returned pointer.
  const std::string saved = old ? old : "C";
  // If this locale is not installed, the call fails and leaves the old one in force; the expected
  // texts hold either way.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(FormatInvariant(u"Socket Error # %d", {10061}), u"Socket Error # 10061");
  EXPECT_EQ(FormatInvariant(u"%s: %d%%", {String(u"İşlem"), 50}), u"İşlem: 50%");
  EXPECT_EQ(FormatInvariant(u"%.2f", {3.14159}), u"3.14");
  EXPECT_EQ(FormatInvariant(u"%n", {1234567.5}), u"1,234,567.50");
  // The width pads on the left, a minus sign pads on the right, and hex digits come out in upper
  // case.
  EXPECT_EQ(FormatInvariant(u"%2d|%-3d|%x", {5, 7, 255}), u" 5|7  |FF");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_THROW(FormatInvariant(u"%d", {String(u"x")}), EConvertError);
}

TEST(Bytes, StringsToBytesAndBack) {
  const IIdTextEncodingPtr utf8 = UTF8TextEncoding();
  // The length is cut to what is left: 5 characters from position 2 of abc are only b and c.
  EXPECT_EQ(BytesOfString(u"abc", 5, 2), B({'b', 'c'}));
  EXPECT_EQ(BytesOfString(u"abc", 1, 3), B({'c'}));
  EXPECT_EQ(BytesOfString(u"abc", -1, 4), TIdBytes());
  EXPECT_EQ(BytesOfString(u""), TIdBytes());
  EXPECT_EQ(BytesOfString(u"ş"), B({'?'}));  // default encoding is ASCII
  EXPECT_EQ(BytesOfString(u"ş", utf8), B({0xC5, 0x9F}));
  EXPECT_EQ(BytesOfChar(u'ş', utf8), B({0xC5, 0x9F}));
  EXPECT_EQ(BytesOfChar(u'A'), B({'A'}));

  const TIdBytes bytes = B({'x', 0xC5, 0x9F, 'y'});
  EXPECT_EQ(StringOfBytes(bytes, utf8), u"xşy");
  // Here the start comes first and counts from 0, the reverse of the string form above, which
  // takes the length and then a position from 1.
  EXPECT_EQ(StringOfBytes(bytes, 1, 2, utf8), u"ş");
  EXPECT_EQ(StringOfBytes(bytes, 3, 100, utf8), u"y");
  EXPECT_EQ(StringOfBytes(bytes), u"x\uFFFD\uFFFDy");
  // Nothing to decode: no encoding is even consulted.
  struct Refusing : TIdASCIIEncoding {
    // Stands in for an encoding that must not be called: any use of this form fails the test,
    // though the empty result alone would look right.
    String GetString(const TIdBytes&, int32_t, int32_t) const override {
      ADD_FAILURE() << "encoding consulted";
      return {};
    }
  };
  const IIdTextEncodingPtr refusing = std::make_shared<Refusing>();
  EXPECT_EQ(StringOfBytes(TIdBytes(), 0, -1, refusing), u"");
  EXPECT_EQ(StringOfBytes(bytes, 4, -1, refusing), u"");
  EXPECT_EQ(StringOfBytes(bytes, 9, 2, refusing), u"");
  EXPECT_EQ(StringOfBytes(bytes, 0, 0, refusing), u"");
}

// The expected arrays have the low byte first, so they hold on little-endian hosts.
TEST(Bytes, FixedWidthValuesInHostOrder) {
  EXPECT_EQ(BytesOfInt64(0x0102030405060708LL), B({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(BytesOfInt32(-2), B({0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(BytesOfUInt32(0xA1B2C3D4u), B({0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(BytesOfInt16(-1), B({0xFF, 0xFF}));
  EXPECT_EQ(BytesOfUInt16(0x1234), B({0x34, 0x12}));
  EXPECT_EQ(BytesOfByte(0x7F), B({0x7F}));

  TIdBytes buf(12, 0);
  WriteInt64At(-3, buf, 2);
  // The 64-bit value fills bytes 2 to 9 and this write takes 0 to 3. Bytes 4 to 7 keep their FF,
  // which is what the unsigned read at 4 expects.
  WriteInt32At(0x11223344, buf, 0);  // overlaps the first two bytes of the 64-bit value
  WriteInt16At(-2, buf, 10);
  EXPECT_EQ(ReadInt32At(buf, 0), 0x11223344);
  EXPECT_EQ(ReadUInt32At(buf, 4), 0xFFFFFFFFu);
  EXPECT_EQ(ReadInt16At(buf, 10), -2);
  EXPECT_EQ(ReadUInt16At(buf, 10), 0xFFFEu);
  EXPECT_EQ(ReadInt64At(BytesOfInt64(INT64_MIN)), INT64_MIN);

  // Past the end raises instead of touching memory outside the array.
  const std::function<void()> outside[] = {
      [&] { ReadInt64At(buf, 5); },     [&] { ReadInt32At(buf, -1); },     [&] { ReadUInt16At(buf, 11); },
      [&] { WriteInt32At(1, buf, 9); }, [&] { WriteInt16At(1, buf, 12); }, [&] { ReadInt16At(TIdBytes(), 0); },
  };
  // Each row leaves the array by a little: eight bytes from 5 would end at 13 of 12, and so would
  // four bytes from 9.
  for (const auto& call : outside) EXPECT_THROW(call(), EIdException);
  // A refused write must not grow the array to make room.
  EXPECT_EQ(buf.size(), 12u);
}

TEST(Bytes, RangesAndLengths) {
  const TIdBytes b = B({1, 2, 3, 4, 5});
  EXPECT_EQ(BytesOfRange(b), b);
  EXPECT_EQ(BytesOfRange(b, 2, 1), B({2, 3}));
  // Ten bytes from index 3 of five are cut to the last two.
  EXPECT_EQ(BytesOfRange(b, 10, 3), B({4, 5}));
  EXPECT_EQ(BytesOfRange(b, -1, 7), TIdBytes());

  struct Case {
    // Any negative length means everything from the index on, so -5 behaves like -1.
    int32_t Length;
    // The same index means different places: 4 is the fourth letter of the string, leaving 2, but
    // the fifth byte of the array, leaving 1.
    int32_t Index;
    int32_t ForString;  // "hello"
    int32_t ForBytes;   // 5 bytes
  };
  const Case cases[] = {{-1, 1, 5, 4}, {-1, 0, 6, 5}, {3, 1, 3, 3}, {10, 4, 2, 1},
                        {-1, 6, 0, 0}, {-1, 9, 0, 0}, {0, 1, 0, 0}, {-5, 2, 4, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(AvailableLength(String(u"hello"), c.Length, c.Index), c.ForString) << c.Length << "," << c.Index;
    EXPECT_EQ(AvailableLength(b, c.Length, c.Index), c.ForBytes) << c.Length << "," << c.Index;
  }

  TIdBytes overlap = B({1, 2, 3, 4, 5, 6});
  // Source 0 to 3 and target 2 to 5 overlap. A plain forward copy would read bytes it had already
  // overwritten and give 1, 2, 1, 2, 1, 2.
  CopyByteRange(overlap, 0, overlap, 2, 4);
  EXPECT_EQ(overlap, B({1, 2, 1, 2, 3, 4}));
  TIdBytes dest(3, 0);
  CopyByteRange(b, 3, dest, 1, 2);
  EXPECT_EQ(dest, B({0, 4, 5}));
  EXPECT_THROW(CopyByteRange(b, 4, dest, 0, 2), EIdException);
  EXPECT_THROW(CopyByteRange(b, 0, dest, 2, 2), EIdException);
  EXPECT_THROW(CopyByteRange(b, 0, dest, 0, -1), EIdException);

  EXPECT_EQ(MinOf(3, -4), -4);
  // The low 32 bits of this large value are zero, so a version that cut its arguments to 32 bits
  // would return 0 instead of 5.
  EXPECT_EQ(MinOf(int64_t{1} << 40, int64_t{5}), 5);
  EXPECT_EQ(MaxOf(3, -4), 3);
}

TEST(Bytes, ChooseEncodingPrefersTheFirstSetOne) {
  const IIdTextEncodingPtr a = UTF8TextEncoding();
  const IIdTextEncodingPtr b = EightBitTextEncoding();
  EXPECT_EQ(ChooseEncoding(a, b), a);
  EXPECT_EQ(ChooseEncoding(nullptr, b), b);
  // The kind is consulted only when both pointers are null.
  EXPECT_EQ(ChooseEncoding(nullptr, nullptr, tekUTF16BE), UTF16BETextEncoding());
  EXPECT_EQ(ChooseEncoding(nullptr, nullptr), ASCIITextEncoding());
}

// When the new tick is smaller, the expected result is the distance from the old one to 4294967295
// plus the new one. For 4294967280 and 16 that is 15 + 16 = 31.
TEST(Time, TickDifferenceAcrossTheWrap) {
  struct Case {
    uint32_t Old;
    uint32_t New;
    uint32_t Diff;
  };
  const Case cases[] = {
      {5, 5, 0},
      {100, 250, 150},
      {4294967280u, 16, 31},
      {4294967295u, 0, 0},
      {0, 4294967295u, 4294967295u},
      {4294967295u, 4294967295u, 0},
      {1, 0, 4294967294u},
  };
  for (const Case& c : cases) EXPECT_EQ(TickDifference(c.Old, c.New), c.Diff) << c.Old << "->" << c.New;

  // Wine's tick counter is updated on a timer of its own and can lag a sleep.
  if (test::RunningUnderWine()) return;
  const uint32_t a = TickCount32();
  SleepMilliseconds(20);
  const uint32_t b = TickCount32();
  // The limit is below the 20 ms slept because the tick counter may advance in coarse steps.
  EXPECT_GE(TickDifference(a, b), 15u);
}

// The offset is the negated sum of the base bias and the bias of the current state, and the latter
// counts only if its change date has a month. New York in daylight time gives -(300 - 60) = -240;
// without dates the -60 is left out and the result is -300.
TEST(Time, OffsetFromTheZoneInformation) {
  struct Case {
    const char* Name;
    uint32_t ZoneId;
    int32_t Bias;
    uint16_t StandardMonth;
    int32_t StandardBias;
    uint16_t DaylightMonth;
    int32_t DaylightBias;
    double Minutes;  // expected offset, east positive
  };
  const Case cases[] = {
      {"UTC", TIME_ZONE_ID_UNKNOWN, 0, 0, 0, 0, 0, 0},
      {"Istanbul", TIME_ZONE_ID_UNKNOWN, -180, 0, 0, 0, 0, 180},
      {"New York standard", TIME_ZONE_ID_STANDARD, 300, 11, 0, 3, -60, -300},
      {"New York daylight", TIME_ZONE_ID_DAYLIGHT, 300, 11, 0, 3, -60, -240},
      {"daylight without dates", TIME_ZONE_ID_DAYLIGHT, 300, 0, 0, 0, -60, -300},
      {"standard bias applied", TIME_ZONE_ID_STANDARD, -60, 10, 30, 3, -60, 30},
      {"India", TIME_ZONE_ID_UNKNOWN, -330, 0, 0, 0, 0, 330},
      {"Chatham daylight", TIME_ZONE_ID_DAYLIGHT, -765, 4, 0, 9, -60, 825},
  };
  for (const Case& c : cases) {
    TIME_ZONE_INFORMATION info{};
    info.Bias = c.Bias;
    info.StandardDate.wMonth = c.StandardMonth;
    info.StandardBias = c.StandardBias;
    info.DaylightDate.wMonth = c.DaylightMonth;
    info.DaylightBias = c.DaylightBias;
    // The function returns a fraction of a day, so minutes are divided by 1440.
    EXPECT_NEAR(OffsetFromTimeZoneInformation(c.ZoneId, info), c.Minutes / 1440.0, 1e-12) << c.Name;
  }
  TIME_ZONE_INFORMATION info{};
  try {
    // 7 is not one of the zone states, so it must raise instead of being treated as standard time.
    OffsetFromTimeZoneInformation(7, info);
    ADD_FAILURE() << "unknown zone state accepted";
  } catch (const EIdFailedToRetreiveTimeZoneInfo& e) {
    EXPECT_EQ(e.Message(), u"Failed attempting to retrieve time zone information.");
  }
}

#ifndef _WIN32
// POSIX zones come from TZ; Windows has one zone for the whole machine.
TEST(Time, LocalOffsetFollowsTheHostZone) {
  const char* old = std::getenv("TZ");
  // The pointer from getenv may become invalid once the variable is changed, so the text is
  // copied. Later the pointer serves only to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    const char* Zone;
    double Minutes;
  };
  // POSIX zone strings count hours west of UTC as positive, so <+03>-3 lies three hours east and
  // gives 180 minutes.
  const Case cases[] = {{"UTC0", 0}, {"<+03>-3", 180}, {"<-0430>4:30", -270}};
  for (const Case& c : cases) {
    setenv("TZ", c.Zone, 1);
    // Makes the C library read the changed variable again.
    tzset();
    EXPECT_NEAR(LocalOffsetFromUTC(), c.Minutes / 1440.0, 1e-12) << c.Zone;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
#endif

// The zone substitute is how tests choose a zone on every host; the
// arithmetic itself is checked above.
TEST(Time, LocalOffsetReadsTheZoneSubstitute) {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.DaylightBias = -60;
  // Without a month the daylight bias would be skipped and the result would be 60 minutes instead
  // of -(-60 - 60) = 120.
  zone.DaylightDate.wMonth = 3;
  SetTimeZoneSubstitute(zone, TIME_ZONE_ID_DAYLIGHT);
  EXPECT_NEAR(LocalOffsetFromUTC(), 120 / 1440.0, 1e-12);
  SetTimeZoneSubstitute(zone, TIME_ZONE_ID_INVALID);
  EXPECT_THROW(LocalOffsetFromUTC(), EIdFailedToRetreiveTimeZoneInfo);
  // The substitute applies to the whole process, so it has to go before other tests ask for the
  // local offset.
  RemoveTimeZoneSubstitute();
  EXPECT_NO_THROW(LocalOffsetFromUTC());
}

TEST(Host, MainThreadAndVersion) {
  EXPECT_TRUE(IsMainThread());
  // Starts as true so that the final check passes only if the thread really ran and stored false.
  // The join ends that write before the value is read.
  bool other = true;
  std::thread t([&other] { other = IsMainThread(); });
  t.join();
  EXPECT_FALSE(other);
  // The minor number counts only when the major numbers are equal: 10.0 is at least 6.2 although 0
  // is less than 2.
  EXPECT_TRUE(WindowsVersionAtLeast(6, 2));
  EXPECT_TRUE(WindowsVersionAtLeast(10, 0));
  EXPECT_FALSE(WindowsVersionAtLeast(10, 1));
  EXPECT_FALSE(WindowsVersionAtLeast(11, 0));
}

}  // namespace
}  // namespace vlk
