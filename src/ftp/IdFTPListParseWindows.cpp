#include "ftp/IdFTPListParseWindows.h"

namespace vlk {

namespace {

struct TDosLine {
  bool Directory = false;
  bool SizeKnown = false;
  int64_t Size = 0;
  bool DateKnown = false;
  TDateTime Date = 0;
  StringView Name;
};

// "MM-DD-YY" or "MM-DD-YYYY" ("/" is seen as well); the values are checked
// later.
bool ReadDateShape(StringView A, uint16_t& VYear, uint16_t& VMonth, uint16_t& VDay) {
  const size_t first = A.find_first_of(u"-/");
  if (first == StringView::npos) return false;
  const size_t second = A.find(A[first], first + 1);
  if (second == StringView::npos) return false;
  const StringView month = A.substr(0, first);
  const StringView day = A.substr(first + 1, second - first - 1);
  const StringView year = A.substr(second + 1);
  if (month.empty() || month.size() > 2 || day.empty() || day.size() > 2) return false;
  if ((year.size() != 2 && year.size() != 4) || !IsListingDigits(month) || !IsListingDigits(day) ||
      !IsListingDigits(year))
    return false;
  VMonth = ShortListingNumber(month);
  VDay = ShortListingNumber(day);
  VYear = ShortListingNumber(year);
  if (year.size() == 2) VYear = static_cast<uint16_t>(VYear + (VYear < 70 ? 2000 : 1900));
  return true;
}

// "HH:MM" then, joined or as the next token, "AM" or "PM" (any letter case)
// or nothing for a 24-hour time. VHalf is 0 without AM/PM, 1 for AM, 2 for PM.
bool ReadTimeShape(StringView A, uint16_t& VHour, uint16_t& VMin, int& VHalf) {
  VHalf = 0;
  if (A.size() >= 2) {
    const StringView suffix = A.substr(A.size() - 2);
    if (SameText(suffix, u"AM")) VHalf = 1;
    if (SameText(suffix, u"PM")) VHalf = 2;
    if (VHalf != 0) A = A.substr(0, A.size() - 2);
  }
  const size_t colon = A.find(u':');
  if (colon == StringView::npos || colon == 0 || colon > 2 || A.size() - colon != 3) return false;
  const StringView hour = A.substr(0, colon);
  const StringView minute = A.substr(colon + 1);
  if (!IsListingDigits(hour) || !IsListingDigits(minute)) return false;
  VHour = ShortListingNumber(hour);
  VMin = ShortListingNumber(minute);
  return true;
}

bool ReadDosLine(StringView ALine, TDosLine& V) {
  if (ALine.size() > MaxListingLineLength) return false;
  size_t pos = 0;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
  int half = 0;
  if (!ReadDateShape(NextListingToken(ALine, pos), year, month, day)) return false;
  if (!ReadTimeShape(NextListingToken(ALine, pos), hour, minute, half)) return false;
  StringView kind = NextListingToken(ALine, pos);
  if (half == 0 && (SameText(kind, u"AM") || SameText(kind, u"PM"))) {
    half = SameText(kind, u"AM") ? 1 : 2;
    kind = NextListingToken(ALine, pos);
  }
  TDosLine v;
  if (SameText(kind, u"<DIR>")) {
    v.Directory = true;
  } else if (IsListingDigits(kind)) {
    // A number beyond 63 bits leaves the size unknown; the line is still read.
    v.SizeKnown = ReadListingNumber(kind, v.Size);
  } else {
    return false;
  }
  while (pos < ALine.size() && (ALine[pos] == u' ' || ALine[pos] == u'\t')) ++pos;
  v.Name = ALine.substr(pos);
  if (v.Name.empty()) return false;

  // 12 AM is midnight and 12 PM noon; a 12-hour time outside 1 to 12 does
  // not exist.
  bool timeFits = half == 0 || (hour >= 1 && hour <= 12);
  if (half != 0) hour = static_cast<uint16_t>(hour % 12 + (half == 2 ? 12 : 0));
  TDateTime date = 0, time = 0;
  v.DateKnown = timeFits && TryEncodeDate(year, month, day, date) && TryEncodeTime(hour, minute, 0, 0, time);
  v.Date = v.DateKnown ? date + time : 0;
  V = v;
  return true;
}

bool FillEntry(TIdFTPListItem& AItem, StringView ALine) {
  TDosLine v;
  if (!ReadDosLine(ALine, v)) return false;
  AItem.SetItemType(v.Directory ? ditDirectory : ditFile);
  AItem.SetSize(v.SizeKnown ? v.Size : 0);
  AItem.SetSizeAvail(v.SizeKnown);
  AItem.SetModifiedDate(v.Date);
  AItem.SetModifiedAvail(v.DateKnown);
  // Windows names ignore letter case, so an all-capital DOS name may get the
  // lower-case local name of SetFileName.
  AItem.SetFileName(String(v.Name));
  return true;
}

}  // namespace

TIdFTPListParseClass TIdFTPLPWindows::Instance() {
  static const TIdFTPLPWindows instance;
  return &instance;
}

bool TIdFTPLPWindows::ParseEntryLine(TIdFTPListItem& AItem, const String&) const {
  return FillEntry(AItem, AItem.Data());
}

bool TIdFTPLPWindows::CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const {
  if (!ADetails) return false;
  return ListingSampleReads(
      AListing, StartsWithText(ASysDescript, u"Windows_NT"),
      [](StringView ALine) {
        TDosLine v;
        return ReadDosLine(ALine, v);
      },
      nullptr, false);
}

bool TIdFTPLPWindows::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  return ParseReadableLines(AListing, ADir, FillEntry);
}

}  // namespace vlk
