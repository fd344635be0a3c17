// Time stamps, zone offsets and permission texts as FTP servers write them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "ftp/IdGlobalProtocols.h"
#include "global/IdGlobal.h"
#include "support/ScopedTimeZone.h"

namespace vlk {
namespace {

using test::ScopedTimeZone;

// Gives an offset as a fraction of a day: Hours(3, 30) is 3.5 / 24, about 0.1458. Offsets west of
// GMT are negated by the caller, since EncodeTime takes a time of day.
TDateTime Hours(int h, int m = 0) { return EncodeTime(static_cast<uint16_t>(h), static_cast<uint16_t>(m), 0, 0); }

TEST(MLSTime, TextToDateTime) {
  struct Case {
    const char16_t* Text;
    TDateTime Expected;
  } cases[] = {
      {u"20210610102345.123", EncodeDateTime(2021, 6, 10, 10, 23, 45, 123)},
      {u"20210610102345", EncodeDateTime(2021, 6, 10, 10, 23, 45, 0)},
      {u"20210610102345.5", EncodeDateTime(2021, 6, 10, 10, 23, 45, 5)},  // digits as they stand
      {u"20210610", EncodeDateTime(2021, 6, 10, 0, 0, 0, 0)},             // missing fields read as 0
      {u"20200229235959.999", EncodeDateTime(2020, 2, 29, 23, 59, 59, 999)},
      {u"2021061010234x", EncodeDateTime(2021, 6, 10, 10, 23, 0, 0)},  // unreadable field: 0
      {u"18000101120000", EncodeDateTime(1800, 1, 1, 12, 0, 0, 0)},    // before the epoch
      {u"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(MLSTextToGMT(c.Text), c.Expected) << StringToUtf8(c.Text);

  // Before the epoch the time of day must survive the round trip.
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(MLSTextToGMT(u"18000101120000"), y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{1800, 1, 1, 12, 0, 0}));
}

TEST(MLSTime, ImpossibleStampsRaiseConversionErrors) {
  // A missing or unreadable field becomes 0, which is a legal hour but no legal month, so 2021
  // alone raises while 20210610 does not. The range check must come before narrowing to 16 bits,
  // where 65541 - 65536 = 5 would pass.
  for (const char16_t* text : {
           u"2021",                  // month 0
           u"20211310102345",        // month 13
           u"00000610102345",        // year 0
           u"20210229000000",        // not a leap year
           u"20210610240000",        // hour 24
           u"20210610106000",        // minute 60
           u"20210610102345.1000",   // 1000 ms
           u"20210610102345.65541",  // would wrap to 5 ms in 16 bits
           u"-0010610102345",        // negative year
       }) {
    EXPECT_THROW(MLSTextToGMT(text), EConvertError) << StringToUtf8(text);
  }
}

TEST(MLSTime, DateTimeToText) {
  const TDateTime withMs = EncodeDateTime(2021, 6, 10, 9, 5, 7, 40);
  const TDateTime noMs = EncodeDateTime(2021, 6, 10, 9, 5, 7, 0);
  // GMTToMLSText drops a fraction of 0 ms even when asked for it, whereas LocalToMDTMText writes
  // .000. Padding, as in year 0005, keeps each field at its fixed place.
  EXPECT_EQ(GMTToMLSText(withMs, true), u"20210610090507.040");
  EXPECT_EQ(GMTToMLSText(withMs, false), u"20210610090507");
  EXPECT_EQ(GMTToMLSText(noMs, true), u"20210610090507");
  EXPECT_EQ(GMTToMLSText(EncodeDateTime(5, 1, 2, 3, 4, 5, 6), true), u"00050102030405.006");
  EXPECT_EQ(LocalToMDTMText(noMs, true, false), u"20210610090507.000");
  EXPECT_EQ(LocalToMDTMText(withMs, false, false), u"20210610090507");
  // Round trip through the text.
  EXPECT_DOUBLE_EQ(MLSTextToGMT(GMTToMLSText(withMs, true)), withMs);
}

// MDTM text keeps the local clock and appends the minutes east of GMT as a signed number; MLS text
// is shifted to GMT. At 330 minutes east, local 12:00 gives 120000 with +330 in the first and
// 063000 in the second.
TEST(MLSTime, LocalFormsFollowTheHostZone) {
  const TDateTime t = EncodeDateTime(2021, 6, 10, 12, 0, 0, 0);
  struct Case {
    int MinutesEast;
    const char16_t* MDTMWithOffset;
    const char16_t* MLSOfLocal;
  } cases[] = {
      {180, u"20210610120000.000+180", u"20210610090000"},
      {0, u"20210610120000.000+0", u"20210610120000"},
      {-300, u"20210610120000.000-300", u"20210610170000"},
      {330, u"20210610120000.000+330", u"20210610063000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.MinutesEast);
    // Must be a named local: a temporary would be destroyed at the semicolon, before the
    // conversions run.
    ScopedTimeZone zone(c.MinutesEast);
    EXPECT_EQ(LocalToMDTMText(t, true, true), c.MDTMWithOffset);
    EXPECT_EQ(LocalToMLSText(t, false), c.MLSOfLocal);
    // Shifting by a fraction such as 330 / 1440 can round, so a difference of 1e-9 day, about 0.09
    // ms, is allowed.
    EXPECT_NEAR(MLSTextToLocal(c.MLSOfLocal), t, 1e-9);
  }
  // Needs a zone other than GMT: if empty text were shifted too, the result would be off by 0.125
  // day.
  ScopedTimeZone zone(180);
  EXPECT_EQ(MLSTextToLocal(u""), 0);
}

// Names match in either case. An unknown or empty name gives -0000, which differs from the +0000
// of Z.
TEST(ZoneOffsets, TableAndLookUp) {
  EXPECT_EQ(ZoneOffsetTable.front().Zone, u"A");
  EXPECT_EQ(ZoneOffsetTable.back().Zone, u"Z");
  struct Case {
    const char16_t* Zone;
    const char16_t* Offset;
  } cases[] = {
      {u"EST", u"+1100"},  {u"est", u"+1100"}, {u"CDT", u"+1030"}, {u"WST", u"+0900"}, {u"HAT", u"-0230"},
      {u"mesz", u"+0200"}, {u"Z", u"+0000"},   {u"XYZ", u"-0000"}, {u"", u"-0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneOffsetText(c.Zone), c.Offset) << StringToUtf8(c.Zone);
}

// Only the first word counts, so text after a space is ignored but letters joined to the digits
// spoil the offset. Unreadable text gives 0, the same as UTC, so a caller cannot tell the two
// apart.
TEST(ZoneOffsets, OffsetTexts) {
  struct Case {
    const char16_t* Text;
    TDateTime Expected;
  } cases[] = {
      {u"-0330", -Hours(3, 30)},
      {u"+05:30", Hours(5, 30)},
      {u"-05:00", -Hours(5)},
      {u"+0200", Hours(2)},
      {u"  +0200 server time", Hours(2)},
      {u"EST", Hours(11)},  // the first EST row
      {u"hat", -Hours(2, 30)},
      {u"UTC", 0},
      {u"XYZ", 0},
      {u"+0530abc", 0},  // more than five characters
      {u"+05:3", 0},
      {u"+0a00", 0},
      {u"+2500", 0},  // no such time of day
      {u"+0575", 0},
      {u"+", 0},
      {u"", 0},
      {u"   ", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(GMTOffsetFromText(c.Text), c.Expected) << StringToUtf8(c.Text);
}

// Server texts of any shape: the offset reader never raises, the time-stamp
// reader raises nothing but the conversion error.
TEST(ServerTexts, RandomTextsFailOnlyAsDescribed) {
  static constexpr char16_t kAlphabet[] = u"0123456789+-:. xX$ESTutc\t";
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    String text(rng() % 24, u' ');
    // std::size counts the literal's closing null; the - 1 keeps it out of the texts.
    for (auto& c : text) c = kAlphabet[rng() % (std::size(kAlphabet) - 1)];
    EXPECT_NO_THROW(GMTOffsetFromText(text)) << StringToUtf8(text);
    try {
      MLSTextToGMT(text);
    } catch (const EConvertError&) {
    } catch (...) {
      ADD_FAILURE() << "unexpected exception for " << StringToUtf8(text);
    }
  }
}

// Digits are decimal numerals read as octal places, and only the low three bits of each count: 8
// is binary 1000 and gives ---, 9 is 1001 and gives --x. A leading digit replaces the x places,
// even where x is not set, as 7000 shows.
TEST(Permissions, DigitsAndModes) {
  struct Case {
    int32_t Digits;
    const char16_t* Text;
  } cases[] = {
      {644, u"rw-r--r--"},  {1777, u"rwxrwxrwt"}, {2755, u"rwxr-sr-x"}, {755, u"rwxr-xr-x"},
      {4755, u"rwsr-xr-x"}, {0, u"---------"},    {777, u"rwxrwxrwx"},  {4644, u"rwsr--r--"},
      {7000, u"--s--s--t"}, {1000, u"--------t"}, {888, u"---------"},  {999, u"--x--x--x"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigitsToPermissionText(c.Digits), c.Text) << c.Digits;

  EXPECT_EQ(ModeToPermissionText(0100755), u"rwxr-xr-x");  // file-type bits play no part
  EXPECT_EQ(ModeToPermissionText(06711), u"rws--s--x");
  EXPECT_EQ(PermissionChar(0644, 0600, u'x'), u'x');
  EXPECT_EQ(PermissionChar(0644, 0700, u'x'), u'-');  // every bit must be set
  // The first mask wins over the second: 01000 gives t, 0001 alone gives x, and neither gives a
  // dash.
  EXPECT_EQ(PermissionCharOfTwo(0001, 01000, 0001, u't', u'x'), u'x');
  EXPECT_EQ(PermissionCharOfTwo(01000, 01000, 0001, u't', u'x'), u't');
  EXPECT_EQ(PermissionCharOfTwo(0, 01000, 0001, u't', u'x'), u'-');
}

}  // namespace
}  // namespace vlk
