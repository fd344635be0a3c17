/*
 * Pins the text helpers to exact results: UTF-8 conversion, case mapping, Format directives,
 * string positions, and the text and codes of exceptions. The tests share nothing except the C
 * locale of the process, which the last one changes and must put back.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Strings.h"

using namespace vlk;

TEST(Utf8, RoundTripsAndReplacesInvalid) {
  const String s = u"HATA Olu\u015Ftu: \U0001F600";
  EXPECT_EQ(Utf8ToString(StringToUtf8(s)), s);
  EXPECT_EQ(StringToUtf8(u"\u015F"), "\xC5\x9F");
  struct Case {
    std::string in;
    String out;
  };
  // The last input is written as two literals because in "\xFFb" the b would be read as another
  // hex digit.
  const Case cases[] = {
      {"\xC3", u"\uFFFD"},                      // truncated sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToString(c.in), c.out) << c.in;
  EXPECT_EQ(StringToUtf8(String(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // unpaired surrogate
}

TEST(CaseMapping, IsUnicodeAndLocaleIndependent) {
  EXPECT_EQ(UpperCase(u"abc\u00E9\u015F"), u"ABC\u00C9\u015E");
  EXPECT_EQ(LowerCase(u"ABC\u00C9"), u"abc\u00E9");
  EXPECT_EQ(UpperCaseAscii(u"ab\u00E9"), u"AB\u00E9");
  EXPECT_TRUE(SameText(u"List", u"LIST"));
  EXPECT_FALSE(SameText(u"List", u"LISTS"));
  // By code unit 'a' (0x61) comes after 'B' (0x42), so a negative result shows that case is
  // ignored.
  EXPECT_LT(CompareText(u"a", u"B"), 0);
}

TEST(Format, DirectivesAsTheMessagesUseThem) {
  struct Case {
    const char16_t* fmt;
    std::initializer_list<FormatArg> args;
    String out;
  };
  EXPECT_EQ(Format(u"Socket Error # %d", {10061}), u"Socket Error # 10061");
  EXPECT_EQ(Format(u"%s-%d-%x", {u"a", -5, 255}), u"a--5-FF");
  // Width pads with spaces on the left, "-" moves them to the right, and a precision on %d pads
  // with zeros.
  EXPECT_EQ(Format(u"[%2d][%-3d][%.2d][%4s]", {5, 7, 5, u"ab"}), u"[ 5][7  ][05][  ab]");
  EXPECT_EQ(Format(u"%d%%", {25}), u"25%");
  EXPECT_EQ(Format(u"%1:s %0:s", {u"a", u"b"}), u"b a");
  EXPECT_EQ(Format(u"%.1f|%n", {2.75, 1234567.0}), u"2.8|1,234,567.00");
  // The smallest int64 has no positive counterpart, so its digits cannot come from simply negating
  // it.
  EXPECT_EQ(Format(u"%d", {int64_t(-9223372036854775807LL - 1)}), u"-9223372036854775808");
  // A wrong argument type, a missing argument and an unfinished directive all throw.
  EXPECT_THROW(Format(u"%d", {u"x"}), EConvertError);
  EXPECT_THROW(Format(u"%d %d", {1}), EConvertError);
  EXPECT_THROW(Format(u"%", {1}), EConvertError);
}

TEST(Strings, PosCopyTrim) {
  EXPECT_EQ(Pos(u"b", u"abcb"), 2);
  // The search starts at 3, but the result is still counted from the start of the string.
  // Positions begin at 1, which leaves 0 to mean not found.
  EXPECT_EQ(Pos(u"b", u"abcb", 3), 4);
  EXPECT_EQ(Pos(u"z", u"abc"), 0);
  EXPECT_EQ(Copy(u"abcdef", 2, 3), u"bcd");
  // A count past the end is cut to what is there, and a start past the end gives an empty string.
  EXPECT_EQ(Copy(u"abc", 3, 10), u"c");
  EXPECT_EQ(Copy(u"abc", 4, 1), u"");
  EXPECT_EQ(Trim(u" \t x y \r\n"), u"x y");
  EXPECT_EQ(IntToHex(0xAB, 4), u"00AB");
}

TEST(Exceptions, WhatIsUtf8AndOsErrorKeepsCode) {
  try {
    throw EConvertError(u"HATA Olu\u015Ftu: x");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "HATA Olu\xC5\x9Ftu: x");
    EXPECT_EQ(e.ClassName(), u"EConvertError");
  }
  try {
    RaiseLastOSError(2);
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 2);
    EXPECT_NE(e.Message().find(u"Code: 2."), String::npos);
  }
}

TEST(Format, FloatsIgnoreTheCLocale) {
  // A locale with "," as decimal separator (scripts/setup generates it).
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string behind the pointer.
  const std::string saved = old ? old : "C";
#ifdef _WIN32
  const char* comma = "German_Germany.1252";
#else
  const char* comma = "de_DE.UTF-8";
#endif
  ASSERT_NE(setlocale(LC_NUMERIC, comma), nullptr) << comma << " locale missing";
  // For %e the precision counts all significant digits, so 12345 with .3 gives 1.23E+04.
  EXPECT_EQ(Format(u"%.2f|%.3e|%g", {1.5, 12345.0, 0.25}), u"1.50|1.23E+04|0.25");
  setlocale(LC_NUMERIC, saved.c_str());
}
