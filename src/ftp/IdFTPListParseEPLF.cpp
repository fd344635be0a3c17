/*
 * Reads EPLF listings, whose lines are a "+", facts separated by commas, a tab and the name.
 * ReadEPLFLine takes a line apart, and both detection and filling go through it, so they agree on
 * which lines are readable. FillEntry then copies the result into an entry, shifting the UTC date
 * by a local offset that its caller supplies.
 */
#include "ftp/IdFTPListParseEPLF.h"

#include "ftp/IdGlobalProtocols.h"
#include "platform/rtl/Exceptions.h"

namespace vlk {

namespace {

// 9999-12-31 23:59:59 UTC, the last second a date-time can hold.
constexpr int64_t kLastUnixSecond = 253402300799;

// UniqueID and Name are views into the line that was read and must be copied before it goes away.
// The Known flags tell a missing fact from a real 0.
struct TEPLFLine {
  bool Directory = false;
  bool SizeKnown = false;
  int64_t Size = 0;
  bool DateKnown = false;
  TDateTime DateGMT = 0;
  bool ModeKnown = false;
  uint32_t Mode = 0;
  StringView UniqueID;
  StringView Name;
};

// "up" followed by one to four octal digits.
bool ReadMode(StringView AFact, uint32_t& VMode) {
  if (AFact.size() < 3 || AFact.size() > 6 || AFact[1] != u'p') return false;
  const StringView digits = AFact.substr(2);
  uint32_t mode = 0;
  for (Char c : digits) {
    if (c < u'0' || c > u'7') return false;
    // "up644" runs through 6, 52 and 420. Four digits give at most 4095.
    mode = mode * 8 + static_cast<uint32_t>(c - u'0');
  }
  VMode = mode;
  return true;
}

// V is written only on success. "+s10,m86400,up644,<tab>a b" gives size 10, 1970-01-02 UTC, mode
// 420 and the name "a b"; since the first tab ends the facts, the name may itself hold tabs and
// commas.
bool ReadEPLFLine(StringView ALine, TEPLFLine& V) {
  if (ALine.size() > MaxListingLineLength || ALine.empty() || ALine[0] != u'+') return false;
  const size_t tab = ALine.find(u'\t');
  if (tab == StringView::npos || tab + 1 == ALine.size()) return false;
  TEPLFLine v;
  v.Name = ALine.substr(tab + 1);
  // The "+" puts the tab at position 1 or later, so the length cannot go below 0; "+<tab>name" has
  // no facts and is still read.
  StringView facts = ALine.substr(1, tab - 1);
  while (!facts.empty()) {
    const size_t comma = facts.find(u',');
    const StringView fact = facts.substr(0, comma);
    facts = comma == StringView::npos ? StringView() : facts.substr(comma + 1);
    // Two commas in a row leave an empty fact, which has no first character to switch on.
    if (fact.empty()) continue;
    int64_t number = 0;
    switch (fact[0]) {
      case u'/':
        v.Directory = true;
        break;
      case u's':
        v.SizeKnown = ReadListingNumber(fact.substr(1), v.Size);
        // ReadListingNumber leaves its target alone on failure, so after "s10,sx" the 10 would
        // otherwise remain. The last fact of a kind decides.
        if (!v.SizeKnown) v.Size = 0;
        break;
      case u'm':
        v.DateKnown = ReadListingNumber(fact.substr(1), number) && number <= kLastUnixSecond;
        v.DateGMT = v.DateKnown ? UnixToDateTime(number) : 0;
        break;
      case u'i':
        v.UniqueID = fact.substr(1);
        break;
      case u'u':
        v.ModeKnown = ReadMode(fact, v.Mode);
        break;
      default:
        // "r" and facts of later versions tell nothing more here.
        break;
    }
  }
  V = v;
  return true;
}

bool FillEntry(TIdFTPListItem& AItem, StringView ALine, TDateTime ALocalOffset) {
  auto* item = dynamic_cast<TIdEPLFFTPListItem*>(&AItem);
  if (item == nullptr) RaiseInvalidCast();
  TEPLFLine v;
  // An unreadable line is refused before any field is set, and ParseReadableLines then takes the
  // new entry out again.
  if (!ReadEPLFLine(ALine, v)) return false;
  const TIdDirItemType type = v.Directory ? ditDirectory : ditFile;
  item->SetItemType(type);
  item->SetSize(v.Size);
  item->SetSizeAvail(v.SizeKnown);
  item->SetModifiedDateGMT(v.DateGMT);
  // The offset is added to a known date only; otherwise an entry without one would show the offset
  // as its date.
  item->SetModifiedDate(v.DateKnown ? v.DateGMT + ALocalOffset : 0);
  item->SetModifiedAvail(v.DateKnown);
  item->SetUniqueID(String(v.UniqueID));
  item->SetPermissionDisplay(v.ModeKnown ? PermissionTypeLetter(type) + ModeToPermissionText(v.Mode) : String());
  const String name(v.Name);
  item->SetFileName(name);
  // Set after SetFileName, which would leave an all-upper-case name lower-cased here.
  item->SetLocalFileName(name);
  return true;
}

}  // namespace

TIdEPLFFTPListItem::TIdEPLFFTPListItem(TCollection* ACollection) : TIdFTPListItem(ACollection) {}

void TIdEPLFFTPListItem::Assign(const TPersistent* Source) {
  TIdFTPListItem::Assign(Source);
  const auto* src = dynamic_cast<const TIdEPLFFTPListItem*>(Source);
  // An entry of another class has no unique identifier to give, so only the common fields are
  // taken from it.
  if (src == nullptr || src == this) return;
  FUniqueID = src->FUniqueID;
}

TIdFTPListParseClass TIdFTPLPEPLF::Instance() {
  static const TIdFTPLPEPLF instance;
  return &instance;
}

TIdFTPListItem* TIdFTPLPEPLF::CreateListItem(TIdFTPListItems& AOwner) const {
  return static_cast<TIdFTPListItem*>(AOwner.AddItem(std::make_unique<TIdEPLFFTPListItem>(&AOwner)));
}

bool TIdFTPLPEPLF::ParseEntryLine(TIdFTPListItem& AItem, const String&) const {
  return FillEntry(AItem, AItem.Data(), LocalOffsetFromUTC());
}

bool TIdFTPLPEPLF::CheckListing(const TStrings& AListing, const String&, bool ADetails) const {
  if (!ADetails) return false;
  // Two EPLF lines out of three are enough (4 >= 3), one is not (2 < 3). No line is ignorable, and
  // a listing with nothing but empty lines is not accepted.
  return ListingSampleReads(
      AListing, false,
      [](StringView ALine) {
        TEPLFLine v;
        return ReadEPLFLine(ALine, v);
      },
      nullptr, false);
}

bool TIdFTPLPEPLF::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  // Taken once, so all entries of a listing are shifted by the same amount.
  const TDateTime offset = LocalOffsetFromUTC();
  return ParseReadableLines(
      AListing, ADir, [offset](TIdFTPListItem& AItem, StringView ALine) { return FillEntry(AItem, ALine, offset); });
}

}  // namespace vlk
