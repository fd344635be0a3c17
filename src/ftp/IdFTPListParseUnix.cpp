#include "ftp/IdFTPListParseUnix.h"

#include <cmath>

#include "platform/rtl/Exceptions.h"

namespace vlk {

namespace {

// What a line says, as views into it.
struct TUnixLine {
  TIdDirItemType Type = ditFile;
  StringView Permissions;  // the type letter and the nine mode letters
  uint32_t Links = 0;
  StringView Owner;
  StringView Group;
  bool SizeKnown = false;
  int64_t Size = 0;
  bool DateKnown = false;
  bool YearInferred = false;
  TDateTime Date = 0;
  StringView Name;
  StringView Target;
};

// Owner and group names with blanks in them are rare, but a line with more
// fields than this before its date is no listing line.
constexpr size_t kMaxFieldsBeforeName = 24;

bool TypeOfLetter(Char c, TIdDirItemType& VType) {
  switch (c) {
    case u'-':
      VType = ditFile;
      return true;
    case u'd':
      VType = ditDirectory;
      return true;
    case u'l':
      VType = ditSymbolicLink;
      return true;
    case u'b':
      VType = ditBlockDev;
      return true;
    case u'c':
      VType = ditCharDev;
      return true;
    case u'p':
      VType = ditFIFO;
      return true;
    case u's':
      VType = ditSocket;
      return true;
    default:
      return false;
  }
}

// APos is 0 to 8 over "rwxrwxrwx"; the execute places also show the set-id
// and sticky bits, and the group's the mandatory-locking letter of some
// systems.
bool ModeLetterFits(size_t APos, Char c) {
  switch (APos % 3) {
    case 0:
      return c == u'r' || c == u'-';
    case 1:
      return c == u'w' || c == u'-';
    default:
      if (c == u'x' || c == u'-') return true;
      if (APos == 8) return c == u't' || c == u'T';
      return c == u's' || c == u'S' || (APos == 5 && (c == u'l' || c == u'L'));
  }
}

// Ten letters, optionally followed by "+" (an access list), "@" (extended
// attributes) or "." (a security context).
bool ReadPermissions(StringView AToken, TUnixLine& V) {
  if (AToken.size() != 10 && AToken.size() != 11) return false;
  if (AToken.size() == 11 && AToken[10] != u'+' && AToken[10] != u'@' && AToken[10] != u'.') return false;
  if (!TypeOfLetter(AToken[0], V.Type)) return false;
  for (size_t i = 0; i < 9; ++i)
    if (!ModeLetterFits(i, AToken[i + 1])) return false;
  V.Permissions = AToken.substr(0, 10);
  return true;
}

uint16_t MonthOfName(StringView AName) {
  static constexpr StringView kMonths = u"JanFebMarAprMayJunJulAugSepOctNovDec";
  if (AName.size() != 3) return 0;
  for (uint16_t i = 0; i < 12; ++i)
    if (SameText(AName, kMonths.substr(i * 3u, 3))) return static_cast<uint16_t>(i + 1);
  return 0;
}

// "H:MM", "HH:MM" or "HH:MM:SS"; the values are checked later, with the date.
bool ReadTimeShape(StringView A, uint16_t& VHour, uint16_t& VMin, uint16_t& VSec) {
  const size_t colon = A.find(u':');
  if (colon == StringView::npos || colon == 0 || colon > 2) return false;
  const StringView hour = A.substr(0, colon);
  StringView rest = A.substr(colon + 1);
  StringView sec;
  if (rest.size() == 5 && rest[2] == u':') {
    sec = rest.substr(3);
    rest = rest.substr(0, 2);
    if (!IsListingDigits(sec)) return false;
  }
  if (rest.size() != 2 || !IsListingDigits(hour) || !IsListingDigits(rest)) return false;
  VHour = ShortListingNumber(hour);
  VMin = ShortListingNumber(rest);
  VSec = sec.empty() ? 0 : ShortListingNumber(sec);
  return true;
}

// The size before the date: a number, or the device numbers "major, minor"
// (one token "8,0" or two, "8," and "0"). VFirst is the index of its first
// token.
bool ReadSizeField(const StringView* ATokens, size_t ALast, size_t& VFirst, TUnixLine& V) {
  const StringView t = ATokens[ALast];
  VFirst = ALast;
  const size_t comma = t.find(u',');
  if (comma != StringView::npos) {
    // "major,minor" in one token.
    return comma > 0 && IsListingDigits(t.substr(0, comma)) && IsListingDigits(t.substr(comma + 1));
  }
  if (!IsListingDigits(t)) return false;
  if (ALast > 0) {
    const StringView major = ATokens[ALast - 1];
    if (major.size() > 1 && major.back() == u',' && IsListingDigits(major.substr(0, major.size() - 1))) {
      VFirst = ALast - 1;
      return true;
    }
  }
  // A number beyond 63 bits leaves the size unknown; the line is still read.
  V.SizeKnown = ReadListingNumber(t, V.Size);
  return true;
}

// Tokens 0 .. ACount-1 are what stands between the permissions and the size:
// the link count (when the first is a number), the owner and the group (the
// rest, blanks kept; missing on servers that leave the group out).
void ReadOwnerFields(StringView ALine, const StringView* ATokens, size_t ACount, TUnixLine& V) {
  size_t i = 0;
  if (ACount > 0 && IsListingDigits(ATokens[0])) {
    int64_t links = 0;
    if (ReadListingNumber(ATokens[0], links) && links <= UINT32_MAX) V.Links = static_cast<uint32_t>(links);
    i = 1;
  }
  if (i < ACount) V.Owner = ATokens[i++];
  if (i < ACount) {
    const size_t begin = static_cast<size_t>(ATokens[i].data() - ALine.data());
    const size_t end = static_cast<size_t>(ATokens[ACount - 1].data() - ALine.data()) + ATokens[ACount - 1].size();
    V.Group = ALine.substr(begin, end - begin);
  }
}

// Tokens ACount-3 .. ACount-1 as "Mon DD HH:MM" or "Mon DD YYYY", with a
// size before them and a name after; fills V when they are.
bool ReadFromDate(StringView ALine, const StringView* ATokens, size_t ACount, TDateTime ANow, TUnixLine& V) {
  const uint16_t month = MonthOfName(ATokens[ACount - 3]);
  if (month == 0) return false;
  const StringView day = ATokens[ACount - 2];
  if (day.size() > 2 || !IsListingDigits(day)) return false;
  const StringView timeOrYear = ATokens[ACount - 1];
  uint16_t hour = 0, minute = 0, second = 0, year = 0;
  const bool hasTime = ReadTimeShape(timeOrYear, hour, minute, second);
  if (!hasTime) {
    if (timeOrYear.size() != 4 || !IsListingDigits(timeOrYear)) return false;
    year = ShortListingNumber(timeOrYear);
  }
  // One blank separates the date from the name; any further blanks are the
  // name's own.
  const size_t end = static_cast<size_t>(timeOrYear.data() - ALine.data()) + timeOrYear.size();
  if (end + 1 >= ALine.size() || (ALine[end] != u' ' && ALine[end] != u'\t')) return false;
  size_t sizeFirst = 0;
  TUnixLine v = V;
  if (ACount < 4 || !ReadSizeField(ATokens, ACount - 4, sizeFirst, v)) return false;
  ReadOwnerFields(ALine, ATokens, sizeFirst, v);

  v.Name = ALine.substr(end + 1);
  if (v.Type == ditSymbolicLink) {
    const size_t arrow = v.Name.find(u" -> ");
    if (arrow != StringView::npos) {
      v.Target = v.Name.substr(arrow + 4);
      v.Name = v.Name.substr(0, arrow);
    }
  }
  if (v.Name.empty()) return false;

  const uint16_t dayOfMonth = ShortListingNumber(day);
  TDateTime date = 0, time = 0;
  if (hasTime) {
    v.YearInferred = InferListingYear(month, dayOfMonth, ANow, year);
    v.DateKnown =
        v.YearInferred && TryEncodeDate(year, month, dayOfMonth, date) && TryEncodeTime(hour, minute, second, 0, time);
    v.YearInferred = v.DateKnown;
  } else {
    v.DateKnown = TryEncodeDate(year, month, dayOfMonth, date);
  }
  v.Date = v.DateKnown ? date + time : 0;
  V = v;
  return true;
}

bool ReadUnixLine(StringView ALine, TDateTime ANow, TUnixLine& V) {
  size_t pos = 0;
  if (!ReadPermissions(NextListingToken(ALine, pos), V)) return false;
  // The date is the first "Mon DD time-or-year" with a size before it; the
  // name, which may look like anything, comes only after it.
  StringView tokens[kMaxFieldsBeforeName];
  size_t count = 0;
  while (count < kMaxFieldsBeforeName) {
    const StringView t = NextListingToken(ALine, pos);
    if (t.empty()) return false;
    tokens[count++] = t;
    if (count >= 4 && ReadFromDate(ALine, tokens, count, ANow, V)) return true;
  }
  return false;
}

bool IsTotalLine(StringView ALine) {
  size_t pos = 0;
  if (NextListingToken(ALine, pos) != u"total") return false;
  if (!IsListingDigits(NextListingToken(ALine, pos))) return false;
  return NextListingToken(ALine, pos).empty();
}

}  // namespace

bool InferListingYear(uint16_t AMonth, uint16_t ADay, TDateTime ANow, uint16_t& VYear) {
  uint16_t year = 0, month = 0, day = 0;
  DecodeDate(ANow, year, month, day);
  const TDateTime latest = std::floor(ANow) + 1;
  for (int candidate = year + 1; candidate >= year - 1; --candidate) {
    if (candidate < 1 || candidate > 9999) continue;
    TDateTime date = 0;
    if (TryEncodeDate(static_cast<uint16_t>(candidate), AMonth, ADay, date) && date <= latest) {
      VYear = static_cast<uint16_t>(candidate);
      return true;
    }
  }
  return false;
}

bool TIdFTPLPUnix::FillEntry(TIdFTPListItem& AItem, StringView ALine, TDateTime ANow) {
  auto* item = dynamic_cast<TIdUnixFTPListItem*>(&AItem);
  if (item == nullptr) RaiseInvalidCast();
  TUnixLine v;
  if (ALine.size() > MaxListingLineLength || !ReadUnixLine(ALine, ANow, v)) return false;
  TIdFTPListItems* sharing = item->SharingCollection();
  item->SetItemType(v.Type);
  item->SetListText(item->FPermissionDisplay, v.Permissions, sharing);
  item->FNumberOfLinks = v.Links;
  item->SetListText(item->FOwnerName, v.Owner, sharing);
  item->SetListText(item->FGroupName, v.Group, sharing);
  item->SetOwnText(item->FLinkedItemName, v.Target);
  item->SetSize(v.SizeKnown ? v.Size : 0);
  item->SetSizeAvail(v.SizeKnown);
  item->SetModifiedDate(v.Date);
  item->SetModifiedAvail(v.DateKnown);
  item->FModifiedYearInferred = v.YearInferred;
  // Unix names differ by letter case, so the local name is the name as it
  // stands.
  item->FFileName.assign(v.Name);
  item->FLocalFileName.Clear();
  return true;
}

TIdUnixFTPListItem::TIdUnixFTPListItem(TCollection* ACollection) : TIdFTPListItem(ACollection) {}

void TIdUnixFTPListItem::Assign(const TPersistent* Source) {
  TIdFTPListItem::Assign(Source);
  const auto* src = dynamic_cast<const TIdUnixFTPListItem*>(Source);
  if (src == nullptr || src == this) return;
  SetOwnerName(src->OwnerName());
  SetGroupName(src->GroupName());
  SetLinkedItemName(src->LinkedItemName());
  FNumberOfLinks = src->FNumberOfLinks;
  FModifiedYearInferred = src->FModifiedYearInferred;
}

TIdFTPListParseClass TIdFTPLPUnix::Instance() {
  static const TIdFTPLPUnix instance;
  return &instance;
}

TIdFTPListItem* TIdFTPLPUnix::CreateListItem(TIdFTPListItems& AOwner) const {
  return static_cast<TIdFTPListItem*>(AOwner.AddItem(std::make_unique<TIdUnixFTPListItem>(&AOwner)));
}

bool TIdFTPLPUnix::ParseEntryLine(TIdFTPListItem& AItem, const String&) const {
  return FillEntry(AItem, AItem.Data(), Now());
}

bool TIdFTPLPUnix::CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const {
  if (!ADetails) return false;
  const TDateTime now = Now();
  return ListingSampleReads(
      AListing, StartsWithText(ASysDescript, u"UNIX"),
      [now](StringView ALine) {
        TUnixLine v;
        return ReadUnixLine(ALine, now, v);
      },
      IsTotalLine, true);
}

bool TIdFTPLPUnix::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  // One "now" for the whole listing, so every short date of it is placed
  // against the same day.
  const TDateTime now = Now();
  return ParseReadableLines(AListing, ADir,
                            [now](TIdFTPListItem& AItem, StringView ALine) { return FillEntry(AItem, ALine, now); });
}

}  // namespace vlk
