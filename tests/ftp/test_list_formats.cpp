// The detailed LIST forms: tables of real lines (from vsftpd, pure-ftpd,
// proftpd and pyftpdlib) and hand-written variations for the Unix, Windows
// and EPLF parsers with the fields each must give, the year of short Unix
// dates, bad lines among good ones, and which parser detection picks.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "ftp/IdFTPListParseEPLF.h"
#include "ftp/IdFTPListParseUnix.h"
#include "ftp/IdFTPListParseWindows.h"
#include "platform/rtl/Exceptions.h"
#include "support/ScopedTimeZone.h"

namespace vlk {
namespace {

using test::ScopedTimeZone;

// Marks an unset size in the three tables. The checks turn it into two expectations, SizeAvail()
// false and Size() equal to 0, so -1 itself is never expected from an entry.
constexpr int64_t kUnset = -1;

// "YYYY-MM-DD HH:MM[:SS]" of a date-time, or "" for an unset one.
std::string DateText(bool AAvail, TDateTime AValue) {
  // The empty text lets a table row say "no date" with "", so one comparison checks both whether
  // the date is there and what it is.
  if (!AAvail) return "";
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(AValue, y, mo, d, h, mi, s, ms);
  char buf[64];
  // Seconds are printed when they are not zero, so the Unix and Windows rows can stop at the
  // minute while an EPLF row reads "1996-02-13 23:58:22". Unexpected seconds in a Unix or Windows
  // date change the text and fail the comparison. Milliseconds are decoded but not shown.
  if (s != 0)
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", y, mo, d, h, mi, s);
  else
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", y, mo, d, h, mi);
  return buf;
}

// A short Unix date ("Mon DD HH:MM") of forty days ago at 10:54, as a server
// writes it for a recent file, and the full date it stands for.
struct RecentDate {
  // The date as it stands in a listing line, without a year, such as "Mar  4 10:54".
  std::string Listed;
  // The same moment with its year, in the form DateText gives, such as "2026-03-04 10:54".
  std::string Full;
};

// Works from the current date, so the rows stay recent whenever the tests run. The year comes from
// the calendar and not from the parser's own inference, which makes it an independent check. On
// 2026-01-20 the result is "Dec 11 10:54" and "2025-12-11 10:54", a date whose year must be
// inferred as last year's.
RecentDate FortyDaysAgo() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  uint16_t y, m, d;
  // A TDateTime counts in days, so subtracting 40 goes back forty days, across month and year
  // ends.
  DecodeDate(Now() - 40, y, m, d);
  char listed[64];
  // The day is padded with a blank to two places, as in "Mar  4". DecodeDate counts months from 1,
  // hence the m - 1 for the array.
  std::snprintf(listed, sizeof listed, "%s %2u 10:54", kMonths[m - 1], d);
  char full[64];
  std::snprintf(full, sizeof full, "%04u-%02u-%02u 10:54", y, m, d);
  return {listed, full};
}

// Replaces "RECENT" in a table text by the listed or the full recent date.
std::string WithRecent(std::string AText, const std::string& ADate) {
  // A text without the word comes back unchanged, so callers can pass each row through here
  // whether its date is fixed or recent. Only the first occurrence is replaced.
  const size_t at = AText.find("RECENT");
  if (at != std::string::npos) AText.replace(at, 6, ADate);
  return AText;
}

// ---------------------------------------------------------------------------
// Unix

struct UnixCase {
  const char* Line;
  // Expected as both FileName and LocalFileName. Leading, double and trailing blanks belong to the
  // name.
  const char* Name;
  TIdDirItemType Type;
  int64_t Size;  // kUnset: SizeAvail false
  const char* Permissions;
  // 0 when the line has no link count or one that cannot be read: 99999999999 does not fit 32 bits
  // and gives 0, while the entry is kept.
  uint32_t Links;
  const char* Owner;
  const char* Group;
  // What follows the first " -> " of a symbolic link. It is empty for other types, even when their
  // name contains an arrow.
  const char* Target;
  const char* Date;  // "" for unset; RECENT for the recent date
  // True for the rows whose line has a time in place of the year and whose date could be read. A
  // date that is refused, such as "Mar  4 25:00", leaves it false.
  bool Inferred;
};

// Three tests use these rows: as one listing, line by line, and as raw material for the mutations.
// Each row must give exactly one entry, because the listing test matches entries to rows by index.
// Lines that must be refused belong in kNotUnixLines.
const UnixCase kUnixCases[] = {
    // vsftpd: numeric owner and group, zero-padded day in the year form.
    {"-rw-r--r--    1 0        0               2 RECENT  leading space", " leading space", ditFile, 2, "-rw-r--r--", 1,
     "0", "0", "", "RECENT", true},
    {"-rw-r--r--    1 0        0        5000000000 RECENT big.sparse", "big.sparse", ditFile, 5000000000, "-rw-r--r--",
     1, "0", "0", "", "RECENT", true},
    {"lrwxrwxrwx    1 0        0               8 RECENT link-to-data -> data.bin", "link-to-data", ditSymbolicLink, 8,
     "lrwxrwxrwx", 1, "0", "0", "data.bin", "RECENT", true},
    {"-rw-r--r--    1 0        0               4 Mar 04  2019 old.txt", "old.txt", ditFile, 4, "-rw-r--r--", 1, "0",
     "0", "", "2019-03-04 00:00", false},
    {"prw-r--r--    1 0        0               0 RECENT pipe", "pipe", ditFIFO, 0, "prw-r--r--", 1, "0", "0", "",
     "RECENT", true},
    {"drwxr-xr-x    2 0        0            4096 RECENT sub", "sub", ditDirectory, 4096, "drwxr-xr-x", 2, "0", "0", "",
     "RECENT", true},
    // pure-ftpd: wider columns.
    {"-rw-r--r--    1 0          0                   2 RECENT name with spaces.txt", "name with spaces.txt", ditFile, 2,
     "-rw-r--r--", 1, "0", "0", "", "RECENT", true},
    {"-rw-r--r--    1 0          0                   4 Mar  4  2019 old.txt", "old.txt", ditFile, 4, "-rw-r--r--", 1,
     "0", "0", "", "2019-03-04 00:00", false},
    // proftpd.
    {"lrwxrwxrwx   1 0        0               3 RECENT link-to-sub -> sub", "link-to-sub", ditSymbolicLink, 3,
     "lrwxrwxrwx", 1, "0", "0", "sub", "RECENT", true},
    // pyftpdlib: owner names; the name as the session's encoding decoded it.
    {"-rw-r--r--   1 root     root     5000000000 RECENT big.sparse", "big.sparse", ditFile, 5000000000, "-rw-r--r--",
     1, "root", "root", "", "RECENT", true},
    {"-rw-r--r--   1 root     root            2 RECENT grüße.txt", "grüße.txt", ditFile, 2, "-rw-r--r--", 1, "root",
     "root", "", "RECENT", true},
    {"-rw-r--r--   1 1000     1000            9 Mar  4  2019 日本語.txt", "日本語.txt", ditFile, 9, "-rw-r--r--", 1,
     "1000", "1000", "", "2019-03-04 00:00", false},
    // Written by hand: marks after the permissions, missing or spaced group.
    {"-rw-r--r--+  1 anna     staff         120 Mar  4  2019 acl.txt", "acl.txt", ditFile, 120, "-rw-r--r--", 1, "anna",
     "staff", "", "2019-03-04 00:00", false},
    {"-rw-r--r--@  1 anna     staff         120 Mar  4  2019 xattr.txt", "xattr.txt", ditFile, 120, "-rw-r--r--", 1,
     "anna", "staff", "", "2019-03-04 00:00", false},
    {"drwxr-xr-x.  2 root     root         4096 Dec 31  1999 selinux", "selinux", ditDirectory, 4096, "drwxr-xr-x", 2,
     "root", "root", "", "1999-12-31 00:00", false},
    {"-rw-r--r--   1 anna          120 Mar  4  2019 nogroup.txt", "nogroup.txt", ditFile, 120, "-rw-r--r--", 1, "anna",
     "", "", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     Domain Users     1000 Mar  4  2019 spaced-group", "spaced-group", ditFile, 1000,
     "-rw-r--r--", 1, "anna", "Domain Users", "", "2019-03-04 00:00", false},
    {"-rw-r--r-- anna staff 7 Mar  4  2019 nolinks", "nolinks", ditFile, 7, "-rw-r--r--", 0, "anna", "staff", "",
     "2019-03-04 00:00", false},
    // Devices carry their numbers in place of a size.
    {"crw-rw-rw-   1 root     root       1,   3 Mar  4  2019 null", "null", ditCharDev, kUnset, "crw-rw-rw-", 1, "root",
     "root", "", "2019-03-04 00:00", false},
    {"brw-rw----   1 root     disk     259,0 Mar  4  2019 nvme0n1", "nvme0n1", ditBlockDev, kUnset, "brw-rw----", 1,
     "root", "disk", "", "2019-03-04 00:00", false},
    {"srwxrwxrwx   1 root     root            0 Mar  4  2019 socket", "socket", ditSocket, 0, "srwxrwxrwx", 1, "root",
     "root", "", "2019-03-04 00:00", false},
    {"-rwsr-xr-x   1 root     root        1000 Mar  4  2019 suid", "suid", ditFile, 1000, "-rwsr-xr-x", 1, "root",
     "root", "", "2019-03-04 00:00", false},
    {"drwxrwxrwT  10 root     root        4096 mar  4  2019 tmp", "tmp", ditDirectory, 4096, "drwxrwxrwT", 10, "root",
     "root", "", "2019-03-04 00:00", false},
    // Links: the first arrow splits; an arrow in a file's name is its name.
    {"lrwxrwxrwx   1 anna     staff          10 Mar  4  2019 a -> b -> c", "a", ditSymbolicLink, 10, "lrwxrwxrwx", 1,
     "anna", "staff", "b -> c", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     staff          10 Mar  4  2019 x -> y", "x -> y", ditFile, 10, "-rw-r--r--", 1, "anna",
     "staff", "", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     staff          10 Mar  4  2019  two  blanks ", " two  blanks ", ditFile, 10, "-rw-r--r--",
     1, "anna", "staff", "", "2019-03-04 00:00", false},
    // A name that looks like a date stays a name.
    {"-rw-r--r--   1 anna     staff          10 Mar  4  2019 Jan 01 2000 x", "Jan 01 2000 x", ditFile, 10, "-rw-r--r--",
     1, "anna", "staff", "", "2019-03-04 00:00", false},
    // Fields that cannot be read stay unset; the entry is kept.
    {"-rw-r--r--   1 anna     staff  99999999999999999999 Mar  4  2019 huge", "huge", ditFile, kUnset, "-rw-r--r--", 1,
     "anna", "staff", "", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     staff  9223372036854775807 Mar  4  2019 max", "max", ditFile, INT64_MAX, "-rw-r--r--", 1,
     "anna", "staff", "", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     staff  9223372036854775808 Mar  4  2019 max+1", "max+1", ditFile, kUnset, "-rw-r--r--", 1,
     "anna", "staff", "", "2019-03-04 00:00", false},
    {"-rw-r--r--   1 anna     staff        1000 Feb 30  2019 feb30", "feb30", ditFile, 1000, "-rw-r--r--", 1, "anna",
     "staff", "", "", false},
    {"-rw-r--r--   1 anna     staff        1000 Jan  1  0000 year0", "year0", ditFile, 1000, "-rw-r--r--", 1, "anna",
     "staff", "", "", false},
    {"-rw-r--r--   1 anna     staff        1000 Mar  4 25:00 hour25", "hour25", ditFile, 1000, "-rw-r--r--", 1, "anna",
     "staff", "", "", false},
    {"-rw-r--r--   1 anna     staff        1000 Mar 32 10:00 day32", "day32", ditFile, 1000, "-rw-r--r--", 1, "anna",
     "staff", "", "", false},
    {"-rw-r--r-- 99999999999 anna staff 1000 Mar  4  2019 many-links", "many-links", ditFile, 1000, "-rw-r--r--", 0,
     "anna", "staff", "", "2019-03-04 00:00", false},
};

// Serves entries parsed from a listing, entries parsed alone and their copies. ARecent must be the
// pair that was used to build the line, otherwise the raw text and the date cannot match.
void ExpectUnixEntry(const TIdUnixFTPListItem& AItem, const UnixCase& ACase, const RecentDate& ARecent) {
  // Parsing must leave the raw line as it was given, including its runs of blanks.
  EXPECT_EQ(AItem.Data(), Utf8ToString(WithRecent(ACase.Line, ARecent.Listed)));
  EXPECT_EQ(AItem.FileName(), Utf8ToString(ACase.Name));
  EXPECT_EQ(AItem.LocalFileName(), Utf8ToString(ACase.Name));
  EXPECT_EQ(AItem.ItemType(), ACase.Type);
  EXPECT_EQ(AItem.SizeAvail(), ACase.Size != kUnset);
  // An unset size reads as 0, so SizeAvail is what tells an unreadable size from a truly empty
  // file. The row "max+1" has 9223372036854775808, one more than an int64_t holds, and must give
  // false and 0.
  EXPECT_EQ(AItem.Size(), ACase.Size == kUnset ? 0 : ACase.Size);
  EXPECT_EQ(AItem.PermissionDisplay(), Utf8ToString(ACase.Permissions));
  EXPECT_EQ(AItem.NumberOfLinks(), ACase.Links);
  EXPECT_EQ(AItem.OwnerName(), Utf8ToString(ACase.Owner));
  EXPECT_EQ(AItem.GroupName(), Utf8ToString(ACase.Group));
  EXPECT_EQ(AItem.LinkedItemName(), Utf8ToString(ACase.Target));
  // Unset dates compare as "" on both sides. A date in the year form has no time of day and is
  // expected at 00:00.
  EXPECT_EQ(DateText(AItem.ModifiedAvail(), AItem.ModifiedDate()), WithRecent(ACase.Date, ARecent.Full));
  EXPECT_EQ(AItem.ModifiedYearInferred(), ACase.Inferred);
}

TEST(UnixListing, RealAndHandWrittenLines) {
  // Taken once and used for both the lines and the checks. A second call after midnight would give
  // the next day and break the comparison.
  const RecentDate recent = FortyDaysAgo();
  // All lines as one listing: each line is one entry, in order.
  TStringList listing;
  // The summary line must not become an entry. If it did, the count below would be one too high
  // and each row would be compared with its neighbour's entry.
  listing.Add(u"total 48");
  for (const auto& c : kUnixCases) listing.Add(Utf8ToString(WithRecent(c.Line, recent.Listed)));
  TIdFTPListItems items;
  String format;
  TIdFTPListParseClass parser = nullptr;
  // Detection and parsing in one call: the registry picks the parser from the lines and the SYST
  // text, fills items and reports its choice through format and parser.
  ASSERT_TRUE(ListParserRegistry().CheckListParseCapa(listing, items, format, parser, u"UNIX Type: L8", true));
  EXPECT_EQ(format, u"Unix");
  EXPECT_EQ(parser, TIdFTPLPUnix::Instance());
  // This has to stop the test on failure, because the loop below uses the row index to fetch the
  // entry.
  ASSERT_EQ(items.Count(), static_cast<int32_t>(std::size(kUnixCases)));
  for (size_t i = 0; i < std::size(kUnixCases); ++i) {
    SCOPED_TRACE(kUnixCases[i].Line);
    // The items are handed out as the base class. The cast gives null for an entry of another
    // class, so a wrong class fails the assertion instead of being read as a Unix entry.
    const auto* item = dynamic_cast<const TIdUnixFTPListItem*>(items.Items(static_cast<int32_t>(i)));
    ASSERT_NE(item, nullptr);
    ExpectUnixEntry(*item, kUnixCases[i], recent);
  }
}

// Runs the same rows through the parser directly, without detection, and shows that the result of
// a single line does not depend on its neighbours.
TEST(UnixListing, EntryLineAloneAndCopies) {
  const RecentDate recent = FortyDaysAgo();
  TIdFTPListItems items;
  for (const auto& c : kUnixCases) {
    SCOPED_TRACE(c.Line);
    auto* item = As<TIdUnixFTPListItem>(TIdFTPLPUnix::Instance()->CreateListItem(items));
    // ParseEntryLine takes its text from the entry's Data, so the line has to be set first.
    item->SetData(Utf8ToString(WithRecent(c.Line, recent.Listed)));
    ASSERT_TRUE(TIdFTPLPUnix::Instance()->ParseEntryLine(*item, u""));
    ExpectUnixEntry(*item, c, recent);
    // The copy belongs to no collection and must give each of the Unix fields as well as the base
    // ones. This would catch a field left out of Assign.
    TIdUnixFTPListItem copy(nullptr);
    copy.Assign(item);
    ExpectUnixEntry(copy, c, recent);
  }
  // The Unix fields need the Unix entry class.
  TIdFTPListItem* plain = items.Add();
  // The line itself is a readable Unix line, so the exception can only come from the class of the
  // entry.
  plain->SetData(u"-rw-r--r-- 1 a b 1 Mar  4  2019 x");
  EXPECT_THROW(TIdFTPLPUnix::Instance()->ParseEntryLine(*plain, u""), EInvalidCast);
}

// Lines that are no entry leave none and change nothing.
const char* const kNotUnixLines[] = {
    "total 48",
    "ls: cannot open directory .: Permission denied",
    "-rw-r--r--   1 anna staff 1000 Mar  4  2019",
    "-rw-r--r--   1 anna staff 1000 Mar  4  2019 ",
    "-rw-r--r--   1 anna staff 1000 Mar  4 10:00",
    "?rw-r--r--   1 anna staff 1000 Mar  4  2019 unknown-type",
    "-rwxrwxrwz   1 anna staff 1000 Mar  4  2019 bad-mode",
    "-rw-r--r--x  1 anna staff 1000 Mar  4  2019 eleven-letters",
    "-rw-r--r--   1 anna staff 1k Mar  4  2019 size-with-unit",
    "-rw-r--r--   1 anna staff 1000 Foo  4  2019 no-month",
    "-rw-r--r--   1 anna staff 1000 Mar 123  2019 three-digit-day",
    "-rw-r--r--   1 anna staff 1000 Mar  4  19 two-digit-year",
    "-rw-r--r--   1 anna staff 1000 Mar  4 1:2 short-minute",
    "-rw-r--r-- Mar  4  2019 no-size",
    "lrwxrwxrwx   1 anna staff 1000 Mar  4  2019  -> only-target",
    "-rw-r--r-- 1 a b c d e f g h i j k l m n o p q r s t u v w x y z 1 Mar  4  2019 too-many-fields",
};

// Puts the bad lines between two good ones. If a bad line stopped the parse, "last" would be
// missing; if one were accepted, the count would exceed two.
TEST(UnixListing, BadLinesAreSkippedOneByOne) {
  TStringList listing;
  listing.Add(u"-rw-r--r--   1 anna staff 10 Mar  4  2019 first");
  for (const char* line : kNotUnixLines) listing.Add(Utf8ToString(line));
  // The start of this line is well formed. The name alone has MaxListingLineLength characters, so
  // the whole line is past the limit and is dropped for its length.
  listing.Add(u"-rw-r--r--   1 anna staff 10 Mar  4  2019 " + String(MaxListingLineLength, u'n'));
  listing.Add(u"");
  listing.Add(u"-rw-r--r--   1 anna staff 20 Mar  4  2019 last");
  TIdFTPListItems items;
  ASSERT_TRUE(ListParserRegistry().ParseListing(listing, items, u"Unix"));
  ASSERT_EQ(items.Count(), 2);
  EXPECT_EQ(items.Items(0)->FileName(), u"first");
  EXPECT_EQ(items.Items(1)->FileName(), u"last");
  // The two good lines differ in size, 10 and 20, so this also shows that the last entry has the
  // values of its own line.
  EXPECT_EQ(items.Items(1)->Size(), 20);

  for (const char* line : kNotUnixLines) {
    SCOPED_TRACE(line);
    TIdUnixFTPListItem item(nullptr);
    item.SetData(Utf8ToString(line));
    // A marker that shows partial writes. In the "no-month" line the owner "anna" can be read
    // before the month "Foo" fails, so a parser that stored fields as it went would overwrite it.
    // Fields may be stored only once the whole line is accepted.
    item.SetOwnerName(u"untouched");
    EXPECT_FALSE(TIdFTPLPUnix::Instance()->ParseEntryLine(item, u""));
    EXPECT_EQ(item.OwnerName(), u"untouched");
    EXPECT_EQ(item.FileName(), u"");
  }
  // The longest line that is still read.
  const String longest = u"-rw-r--r--   1 anna staff 10 Mar  4  2019 ";
  TIdUnixFTPListItem item(nullptr);
  // Pads the name until the whole line has exactly MaxListingLineLength characters: the fixed part
  // takes 42 and the name the rest. The limit is inclusive.
  item.SetData(longest + String(MaxListingLineLength - longest.size(), u'n'));
  EXPECT_TRUE(TIdFTPLPUnix::Instance()->ParseEntryLine(item, u""));
  // One character more and the same line is refused.
  item.SetData(item.Data() + u"n");
  EXPECT_FALSE(TIdFTPLPUnix::Instance()->ParseEntryLine(item, u""));
}

// InferListingYear picks the latest year in which the date exists and lies no later than tomorrow,
// looking at next year, this year and last year. The table holds the edges of that rule.
TEST(UnixListing, YearOfShortDates) {
  struct Case {
    uint16_t NowYear, NowMonth, NowDay;
    uint16_t Month, Day;
    // An int, and not the uint16_t of the function's result, so that -1 can stand for a date no
    // year fits.
    int Year;  // -1: none
  };
  // On 2025-01-10 a 29 February falls in 2024, which is last year and accepted. On 2026-03-01 the
  // same 2024 lies two years back and is out of reach, so there is no answer. 30 February and
  // month 13 exist in no year.
  const Case cases[] = {
      {2026, 6, 10, 6, 10, 2026},  // today
      {2026, 6, 10, 6, 11, 2026},  // tomorrow: a server a time zone ahead
      {2026, 6, 10, 6, 12, 2025},  // later than that: last year's
      {2026, 6, 10, 1, 1, 2026},  {2026, 6, 10, 12, 31, 2025},
      {2026, 12, 31, 1, 1, 2027},  // the server has reached the new year
      {2027, 1, 1, 12, 31, 2026}, {2027, 1, 1, 1, 2, 2027},
      {2025, 1, 10, 2, 29, 2024},  // the last 29 February there was
      {2026, 3, 1, 2, 29, -1},     // none in 2025, 2026 or 2027
      {2024, 3, 1, 2, 29, 2024},  {2026, 6, 10, 2, 30, -1},
      {2026, 6, 10, 13, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.NowYear << "-" << c.NowMonth << "-" << c.NowDay << " " << c.Month << "/"
                                    << c.Day);
    // One minute before midnight is the tightest time for the limit. From 10 June 23:59, the start
    // of 12 June is 24 hours and one minute away, so that row must fall back to 2025 by a single
    // minute.
    const TDateTime now = EncodeDateTime(c.NowYear, c.NowMonth, c.NowDay, 23, 59, 0, 0);
    uint16_t year = 0;
    // The return value says whether a year was found. The year is compared only in that case, so
    // its content after a failure is left open.
    EXPECT_EQ(InferListingYear(c.Month, c.Day, now, year), c.Year != -1);
    if (c.Year != -1) {
      EXPECT_EQ(year, c.Year);
    }
  }
}

// ---------------------------------------------------------------------------
// Windows

struct WindowsCase {
  const char* Line;
  const char* Name;
  // Kept apart from Name because a name wholly in capitals gets a lower-case local name: Y2K.TXT
  // becomes y2k.txt.
  const char* LocalName;
  TIdDirItemType Type;
  int64_t Size;  // kUnset: SizeAvail false
  // The listed date and time as they stand, month first: "10-23-20  03:15PM" gives 2020-10-23
  // 15:15.
  const char* Date;
};

// Two-digit years turn at 70: 69 gives 2069 and 70 gives 1970. 12:00AM is 00:00, 12:30PM stays
// 12:30, and a time without AM or PM is read on the 24-hour clock. An impossible date or time,
// such as 13:23PM, 00:23AM or 24:00, leaves the date unset but keeps the entry with its name and
// size.
const WindowsCase kWindowsCases[] = {
    {"10-23-20  03:15PM       <DIR>          aspnet_client", "aspnet_client", "aspnet_client", ditDirectory, kUnset,
     "2020-10-23 15:15"},
    {"10-23-20  03:15PM                  689 iisstart.htm", "iisstart.htm", "iisstart.htm", ditFile, 689,
     "2020-10-23 15:15"},
    {"01-05-2021  11:02AM           5000000000 big.iso", "big.iso", "big.iso", ditFile, 5000000000, "2021-01-05 11:02"},
    {"12-31-99  12:00AM                    0 Y2K.TXT", "Y2K.TXT", "y2k.txt", ditFile, 0, "1999-12-31 00:00"},
    {"06-10-21  12:30PM       <DIR>          noon", "noon", "noon", ditDirectory, kUnset, "2021-06-10 12:30"},
    {"06-10-69  22:23                   1000 twenty-four-hours.txt", "twenty-four-hours.txt", "twenty-four-hours.txt",
     ditFile, 1000, "2069-06-10 22:23"},
    {"06-10-70  10:23 am                1000 apart.txt", "apart.txt", "apart.txt", ditFile, 1000, "1970-06-10 10:23"},
    {"06/10/2021  10:23AM               1000 name with  spaces.txt", "name with  spaces.txt", "name with  spaces.txt",
     ditFile, 1000, "2021-06-10 10:23"},
    {"6-1-21  1:05PM                      1 short-date", "short-date", "short-date", ditFile, 1, "2021-06-01 13:05"},
    {"02-30-21  10:23AM                 1000 feb30.txt", "feb30.txt", "feb30.txt", ditFile, 1000, ""},
    {"06-10-21  13:23PM                 1000 hour13pm.txt", "hour13pm.txt", "hour13pm.txt", ditFile, 1000, ""},
    {"06-10-21  00:23AM                 1000 hour0am.txt", "hour0am.txt", "hour0am.txt", ditFile, 1000, ""},
    {"06-10-21  24:00                   1000 hour24.txt", "hour24.txt", "hour24.txt", ditFile, 1000, ""},
    {"06-10-21  10:23AM  99999999999999999999 huge.bin", "huge.bin", "huge.bin", ditFile, kUnset, "2021-06-10 10:23"},
};

// Here the line does not have the form at all, in contrast to the rows above whose form is right
// and whose value is impossible. A missing name, a type other than <DIR>, a size with a thousands
// separator or two different date separators refuses the whole line.
const char* const kNotWindowsLines[] = {
    " Volume in drive C has no label.",
    "06-10-21  10:23AM       <DIR>",
    "06-10-21  10:23AM       <DIR>          ",
    "06-10-21  10:23AM       <JUNCTION>     link",
    "06-10-21  10:23AM       1,000          thousands",
    "06-10-21  1023AM                  1000 no-colon",
    "06-10-2  10:23AM                  1000 three-digit-year",
    "06-10.21  10:23AM                 1000 mixed-separators",
    "total 3",
};

// The good lines come first because detection looks only at the start of a listing. The bad ones
// behind them must add no entries.
TEST(WindowsListing, RealAndHandWrittenLines) {
  TStringList listing;
  for (const auto& c : kWindowsCases) listing.Add(Utf8ToString(c.Line));
  for (const char* line : kNotWindowsLines) listing.Add(Utf8ToString(line));
  TIdFTPListItems items;
  String format;
  TIdFTPListParseClass parser = nullptr;
  ASSERT_TRUE(ListParserRegistry().CheckListParseCapa(listing, items, format, parser, u"Windows_NT", true));
  EXPECT_EQ(format, u"Windows");
  ASSERT_EQ(items.Count(), static_cast<int32_t>(std::size(kWindowsCases)));
  for (size_t i = 0; i < std::size(kWindowsCases); ++i) {
    const auto& c = kWindowsCases[i];
    SCOPED_TRACE(c.Line);
    const TIdFTPListItem* item = items.Items(static_cast<int32_t>(i));
    // Windows entries carry no fields of their own, so the plain base class is expected here,
    // unlike with the Unix and EPLF parsers.
    EXPECT_EQ(item->ClassName(), u"TIdFTPListItem");
    EXPECT_EQ(item->Data(), Utf8ToString(c.Line));
    EXPECT_EQ(item->FileName(), Utf8ToString(c.Name));
    EXPECT_EQ(item->LocalFileName(), Utf8ToString(c.LocalName));
    EXPECT_EQ(item->ItemType(), c.Type);
    EXPECT_EQ(item->SizeAvail(), c.Size != kUnset);
    EXPECT_EQ(item->Size(), c.Size == kUnset ? 0 : c.Size);
    EXPECT_EQ(DateText(item->ModifiedAvail(), item->ModifiedDate()), c.Date);
    EXPECT_EQ(item->PermissionDisplay(), u"");
  }
  // Each bad line again on its own, since the listing above shows only their number and not which
  // line was refused.
  for (const char* line : kNotWindowsLines) {
    SCOPED_TRACE(line);
    TIdFTPListItem item(nullptr);
    item.SetData(Utf8ToString(line));
    EXPECT_FALSE(TIdFTPLPWindows::Instance()->ParseEntryLine(item, u""));
    EXPECT_EQ(item.FileName(), u"");
  }
}

// ---------------------------------------------------------------------------
// EPLF

struct EPLFCase {
  const char* Line;
  const char* Name;
  TIdDirItemType Type;
  int64_t Size;      // kUnset: SizeAvail false
  const char* Date;  // UTC
  // The text after the "i" fact, kept as it is; empty when the line has none.
  const char* Id;
  // Built from the octal digits of the "up" fact and the type: "up644" on a file gives -rw-r--r--,
  // and "up1777" on a directory gives drwxrwxrwt.
  const char* Permissions;
};

// Facts stand between the plus and the tab, separated by commas and in any order; the name is what
// follows the tab, blanks included. Empty and unknown facts are passed over. A fact with a bad
// value is dropped alone: "up9" is not octal, "m12x" is no number, and m253402300800 is one second
// past the last accepted date, 9999-12-31 23:59:59.
const EPLFCase kEPLFCases[] = {
    {"+i8388621.29609,m824255902,/,\tdev", "dev", ditDirectory, kUnset, "1996-02-13 23:58:22", "8388621.29609", ""},
    {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", "RFCEPLF", ditFile, 10376, "1996-08-13 17:19:43", "8388621.44468",
     ""},
    {"+i8388621.48594,m825718503,r,s280,\tnotes", "notes", ditFile, 280, "1996-03-01 22:15:03", "8388621.48594", ""},
    {"+r,s5000000000,m1600000000,up644,\tbig file.bin", "big file.bin", ditFile, 5000000000, "2020-09-13 12:26:40", "",
     "-rw-r--r--"},
    {"+/,up1777,\tshared", "shared", ditDirectory, kUnset, "", "", "drwxrwxrwt"},
    {"+,,r,x-later-fact,s12,\t leading blank", " leading blank", ditFile, 12, "", "", ""},
    {"+r,s99999999999999999999,\thuge", "huge", ditFile, kUnset, "", "", ""},
    {"+r,m253402300800,\tafter-9999", "after-9999", ditFile, kUnset, "", "", ""},
    {"+r,m253402300799,\tlast-second", "last-second", ditFile, kUnset, "9999-12-31 23:59:59", "", ""},
    {"+r,up9,u,up12345,\tbad-modes", "bad-modes", ditFile, kUnset, "", "", ""},
    {"+r,m12x,s1a,\tbad-numbers", "bad-numbers", ditFile, kUnset, "", "", ""},
};

// In turn: no tab before the name, nothing after the tab, no leading plus, a plus alone, and the
// summary line of another format.
const char* const kNotEPLFLines[] = {"+r,s12,no-tab", "+r,s12,\t", "r,s12,\tno-plus", "+", "total 3"};

TEST(EPLFListing, LinesAndBadLines) {
  // A fixed zone away from UTC makes the local and the UTC date differ on any machine, so mixing
  // them up cannot go unnoticed.
  ScopedTimeZone zone(120);  // two hours east of UTC
  TStringList listing;
  // A blank first line must neither disturb detection nor become an entry.
  listing.Add(u"");
  for (const auto& c : kEPLFCases) listing.Add(Utf8ToString(c.Line));
  for (const char* line : kNotEPLFLines) listing.Add(Utf8ToString(line));
  TIdFTPListItems items;
  String format;
  TIdFTPListParseClass parser = nullptr;
  // SYST announces Unix here, yet EPLF must be chosen, because the lines themselves decide.
  ASSERT_TRUE(ListParserRegistry().CheckListParseCapa(listing, items, format, parser, u"UNIX Type: L8", true));
  EXPECT_EQ(format, u"EPLF");
  ASSERT_EQ(items.Count(), static_cast<int32_t>(std::size(kEPLFCases)));
  for (size_t i = 0; i < std::size(kEPLFCases); ++i) {
    const auto& c = kEPLFCases[i];
    SCOPED_TRACE(c.Line);
    const auto* item = dynamic_cast<const TIdEPLFFTPListItem*>(items.Items(static_cast<int32_t>(i)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->FileName(), Utf8ToString(c.Name));
    // RFCEPLF keeps its capitals in the local name, unlike Y2K.TXT in the Windows table.
    EXPECT_EQ(item->LocalFileName(), Utf8ToString(c.Name));
    EXPECT_EQ(item->ItemType(), c.Type);
    EXPECT_EQ(item->SizeAvail(), c.Size != kUnset);
    EXPECT_EQ(item->Size(), c.Size == kUnset ? 0 : c.Size);
    EXPECT_EQ(DateText(item->ModifiedAvail(), item->ModifiedDateGMT()), c.Date);
    if (item->ModifiedAvail()) {
      // Dates are fractions of days in floating point, so adding two hours is not exact; 1e-9 of a
      // day is under a tenth of a millisecond. Comparing the numbers also works for the 9999-12-31
      // 23:59:59 row, whose local time falls in the year 10000 and need not be decoded.
      EXPECT_NEAR(item->ModifiedDate(), item->ModifiedDateGMT() + EncodeTime(2, 0, 0, 0), 1e-9);
    }
    EXPECT_EQ(item->UniqueID(), Utf8ToString(c.Id));
    EXPECT_EQ(item->PermissionDisplay(), Utf8ToString(c.Permissions));
    TIdEPLFFTPListItem copy(nullptr);
    copy.Assign(item);
    // The identifier and the UTC date are what the EPLF entry adds, so these two would be lost if
    // Assign copied only the base fields.
    EXPECT_EQ(copy.UniqueID(), item->UniqueID());
    EXPECT_EQ(copy.ModifiedDateGMT(), item->ModifiedDateGMT());
  }
  for (const char* line : kNotEPLFLines) {
    SCOPED_TRACE(line);
    TIdEPLFFTPListItem item(nullptr);
    item.SetData(Utf8ToString(line));
    EXPECT_FALSE(TIdFTPLPEPLF::Instance()->ParseEntryLine(item, u""));
  }
}

// ---------------------------------------------------------------------------
// Detection

TEST(ListingDetection, OrderAndSampleRule) {
  const String unixLine = u"-rw-r--r--    1 0        0               6 Mar  4  2019 data.bin";
  const String dosLine = u"10-23-20  03:15PM                  689 iisstart.htm";
  const String eplfLine = u"+i1.2,m824255902,r,s10,\tnotes";
  const String junk = u"this is no listing line";
  struct Case {
    const char* What;
    std::vector<String> Lines;
    const char16_t* Syst;
    bool Details;
    // For the null cases CheckListing, which reports without raising, must return an empty text.
    const char16_t* Format;  // nullptr: the parse error
    int32_t Entries;
  };
  // Fills the whole sample with junk before the first readable line. The twenty good lines lie
  // beyond it, so detection must still fail.
  std::vector<String> junkThenUnix(ListingSampleSize, junk);
  for (int i = 0; i < 20; ++i) junkThenUnix.push_back(unixLine);
  // The threshold in numbers: one readable line of two passes with an empty SYST, while one of
  // three fails under Windows_NT and passes under UNIX. A total line or blank lines alone mean an
  // empty folder and give Unix with no entries. Without details nothing is judged, and even the
  // junk line counts as a name.
  const Case cases[] = {
      {"Unix lines", {u"total 8", unixLine, unixLine}, u"UNIX Type: L8", true, u"Unix", 2},
      {"the lines decide, not SYST", {unixLine}, u"Windows_NT", true, u"Unix", 1},
      {"an empty folder", {u"total 0"}, u"UNIX Type: L8", true, u"Unix", 0},
      {"blank lines only", {u"", u""}, u"", true, u"Unix", 0},
      {"DOS lines", {dosLine, dosLine}, u"Windows_NT", true, u"Windows", 2},
      {"DOS lines from a server calling itself UNIX", {dosLine}, u"UNIX Type: L8", true, u"Windows", 1},
      {"EPLF lines", {eplfLine}, u"UNIX Type: L8", true, u"EPLF", 1},
      {"nothing readable", {junk, junk}, u"UNIX Type: L8", true, nullptr, 0},
      {"half the sample reads", {junk, unixLine}, u"", true, u"Unix", 1},
      {"a third reads, SYST does not announce it", {junk, junk, unixLine}, u"Windows_NT", true, nullptr, 0},
      {"a third reads, SYST announces it", {junk, junk, unixLine}, u"UNIX Type: L8", true, u"Unix", 1},
      {"a third reads, SYST announces DOS", {junk, dosLine, junk}, u"Windows_NT", true, u"Windows", 1},
      {"only the start is looked at", junkThenUnix, u"", true, nullptr, 0},
      {"a Unix line that is too long", {unixLine + String(MaxListingLineLength, u'x')}, u"UNIX", true, nullptr, 0},
      {"without details: names", {unixLine, junk}, u"UNIX Type: L8", false, u"NLST", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TStringList listing;
    for (const auto& l : c.Lines) listing.Add(l);
    TIdFTPListItems items;
    // A leftover value, so that a success which forgets to set the format is caught.
    String format = u"stale";
    TIdFTPListParseClass parser = nullptr;
    if (c.Format == nullptr) {
      EXPECT_THROW(ListParserRegistry().CheckListParseCapa(listing, items, format, parser, c.Syst, c.Details),
                   EIdFTPListParseError);
      EXPECT_EQ(ListParserRegistry().CheckListing(listing, c.Syst, c.Details), u"");
      // No parser was chosen, so the checks below, which use the parser pointer, do not apply.
      continue;
    }
    ASSERT_TRUE(ListParserRegistry().CheckListParseCapa(listing, items, format, parser, c.Syst, c.Details));
    EXPECT_EQ(format, c.Format);
    EXPECT_EQ(parser->GetIdent(), c.Format);
    EXPECT_EQ(items.Count(), c.Entries);
    // Detection without parsing must reach the same answer as the call that fills the entries.
    EXPECT_EQ(ListParserRegistry().CheckListing(listing, c.Syst, c.Details), c.Format);
  }
  TStringList names;
  ListParserRegistry().EnumFTPListParsers(names);
  // Lists the detailed formats in this order. NLST, the result for listings without details, is
  // not among them.
  EXPECT_EQ(names.Text(), u"Unix\r\nWindows\r\nEPLF\r\n");
}

// Lines of the three tables with random pieces replaced, inserted or cut
// out: every parser either skips a line or makes an entry with a name and no
// negative size, and nothing but the documented parse error escapes.
TEST(ListingDetection, MutatedLinesNeverBreakTheParsers) {
  std::vector<String> sources;
  // A fixed date in place of the recent one, so the source lines do not change from day to day.
  for (const auto& c : kUnixCases) sources.push_back(Utf8ToString(WithRecent(c.Line, "Jun 10 10:54")));
  for (const auto& c : kWindowsCases) sources.push_back(Utf8ToString(c.Line));
  for (const auto& c : kEPLFCases) sources.push_back(Utf8ToString(c.Line));
  // Pieces chosen to hit the parsers' own rules: numbers that overflow, days that exist in some
  // months or years only, impossible times, the link arrow, the directory mark and the EPLF
  // separators and fact letters. The last ones are a non-ASCII letter, a control character and a
  // lone surrogate.
  const char16_t* pieces[] = {u" ",     u"  ",      u"\t", u"1",     u"1,",   u"99999999999999999999",
                              u"Feb",   u"29",      u"30", u"25:61", u"0000", u" -> ",
                              u"<DIR>", u"13:00PM", u"+",  u"m",     u"s",    u"up",
                              u",",     u"/",       u"-",  u"ü",     u"\x7f", u"\xd800"};
  // The constant seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20261215);
  // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest
  // size_t.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const String idents[] = {u"Unix", u"Windows", u"EPLF"};
  int entries = 0;
  for (int round = 0; round < 3000; ++round) {
    TStringList listing;
    for (int l = 0; l < 4; ++l) {
      String line = sources[below(sources.size())];
      // One to three edits a line. An erase can leave the line empty, and then the loop has to
      // end: below(0) has no valid range.
      for (size_t edits = 1 + below(3); edits > 0 && !line.empty(); --edits) {
        const size_t at = below(line.size());
        // Cuts zero to three characters but never past the end of the line. With zero, the
        // replacement acts as an insertion and the erase changes nothing.
        const size_t cut = std::min(line.size() - at, below(4));
        switch (below(3)) {
          case 0:
            line.replace(at, cut, pieces[below(std::size(pieces))]);
            break;
          case 1:
            line.insert(at, pieces[below(std::size(pieces))]);
            break;
          default:
            line.erase(at, cut);
        }
      }
      listing.Add(line);
    }
    // Each listing goes to all three parsers, so most lines also reach parsers of a format they
    // were not written in.
    for (const auto& ident : idents) {
      TIdFTPListItems items;
      // Unreadable lines must be skipped here and not raised. On a failure the listing is printed,
      // since it exists nowhere else.
      ASSERT_NO_THROW(ListParserRegistry().ParseListing(listing, items, ident)) << StringToUtf8(listing.Text());
      for (int32_t i = 0; i < items.Count(); ++i) {
        ASSERT_FALSE(items.Items(i)->FileName().empty()) << StringToUtf8(items.Items(i)->Data());
        // An unset size reads as 0 and passes; a negative one would mean that an overflow or a
        // minus sign got through.
        ASSERT_GE(items.Items(i)->Size(), 0);
      }
      entries += items.Count();
    }
    String format;
    TIdFTPListParseClass parser = nullptr;
    TIdFTPListItems items;
    try {
      // Detection may rightly refuse a damaged listing, so its parse error is accepted. An
      // exception of another type is not caught here and fails the test.
      ListParserRegistry().CheckListParseCapa(listing, items, format, parser, u"UNIX Type: L8", true);
    } catch (const EIdFTPListParseError&) {
    }
  }
  // Most mutations leave a readable line: the parsers were really exercised.
  EXPECT_GT(entries, 3000);
}

}  // namespace
}  // namespace vlk
