/*
 * Renders attribute bits as fixed-width letters, copies listing entries, and cuts machine-readable
 * lines into facts. Each entry's Assign lets its base class copy first, then adds its own fields
 * only if the source casts to its own class. A fact lookup keeps no parsed state: GetFact splits
 * the entry's stored line again on each call and searches the result.
 */
#include "ftp/IdFTPListTypes.h"

namespace vlk {

String TIdDOSAttributes::AsString() const {
  String s(6, u' ');
  if (Archive()) s[0] = u'A';
  if (System()) s[3] = u'S';
  if (Hidden()) s[4] = u'H';
  if (Read_Only()) s[5] = u'R';
  return s;
}

// Letters apply in order to the bits already set, so "RW" ends with read-only clear and "WR" with
// it set. Those before a refused character stay applied: "RAX" sets both bits, then answers false.
bool TIdDOSAttributes::AddAttribute(const String& AString) {
  for (Char c : AString) {
    switch (UpCaseChar(c)) {
      case u'R':
        SetRead_Only(true);
        break;
      case u'A':
        SetArchive(true);
        break;
      case u'S':
        SetSystem(true);
        break;
      case u'H':
        SetHidden(true);
        break;
      case u'W':
        SetRead_Only(false);
        break;
      case u'-':
      case u'D':
        break;
      default:
        return false;
    }
  }
  return true;
}

void TIdDOSAttributes::Assign(const TPersistent* Source) {
  if (const auto* src = dynamic_cast<const TIdDOSAttributes*>(Source)) {
    FFileAttributes = src->FFileAttributes;
    return;
  }
  TPersistent::Assign(Source);
}

String TIdWin32ea::AsString() const {
  struct Flag {
    uint32_t Mask;
    Char Letter;
  };
  // The position in this table, not the mask, picks the column: bits 1 and 32 (value 33) give "R"
  // first and "A" fourth. The blank string below needs one character per row.
  static constexpr Flag kFlags[] = {{1, u'R'},     {2, u'H'},    {4, u'S'},   {32, u'A'},   {16, u'D'},
                                    {16384, u'E'}, {128, u'N'},  {256, u'T'}, {1024, u'J'}, {512, u'P'},
                                    {2048, u'C'},  {4096, u'O'}, {8192, u'I'}};
  String s(13, u' ');
  for (size_t i = 0; i < std::size(kFlags); ++i)
    if (Bit(kFlags[i].Mask)) s[i] = kFlags[i].Letter;
  return s;
}

TIdCreationDateFTPListItem::TIdCreationDateFTPListItem(TCollection* ACollection) : TIdFTPListItem(ACollection) {
  FSizeAvail = false;
  FModifiedAvail = false;
}

void TIdCreationDateFTPListItem::Assign(const TPersistent* Source) {
  TIdFTPListItem::Assign(Source);
  if (const auto* src = dynamic_cast<const TIdCreationDateFTPListItem*>(Source)) FCreationDate = src->FCreationDate;
}

TIdMLSTFTPListItem::TIdMLSTFTPListItem(TCollection* ACollection) : TIdCreationDateFTPListItem(ACollection) {}

String TIdMLSTFTPListItem::GetFact(const String& AName) const {
  std::vector<TIdMLSFact> facts;
  StringView name;
  // The facts are views into this copy, so it must live until the value found has been turned into
  // a String.
  const String line = FData.Copy();
  SplitFactsLine(line, facts, name);
  return String(FindFact(facts, AName));
}

void TIdMLSTFTPListItem::Assign(const TPersistent* Source) {
  TIdCreationDateFTPListItem::Assign(Source);
  const auto* src = dynamic_cast<const TIdMLSTFTPListItem*>(Source);
  if (src == nullptr || src == this) return;
  FAttributesAvail = src->FAttributesAvail;
  FAttributes.Assign(&src->FAttributes);
  FCreationDateGMT = src->FCreationDateGMT;
  FLastAccessDate = src->FLastAccessDate;
  FLastAccessDateGMT = src->FLastAccessDateGMT;
  if (src->FLinkedItemName.IsSet())
    FLinkedItemName.SetOwn(src->LinkedItemName());
  else
    FLinkedItemName.Clear();
  FUniqueID = src->FUniqueID;
  // Goes through SetListText so that the text is kept by this entry's own collection, not the
  // source's.
  SetListText(FMLISTPermissions, src->MLISTPermissions());
}

void SplitFactsLine(StringView ALine, std::vector<TIdMLSFact>& VFacts, StringView& VName) {
  VFacts.clear();
  StringView facts = ALine;
  VName = StringView();
  const size_t blank = ALine.find(u' ');
  if (blank != StringView::npos) {
    facts = ALine.substr(0, blank);
    VName = ALine.substr(blank + 1);
  }
  // "size=5;type=file; a b" yields size, type and the name "a b"; the empty piece after the last
  // ";" is dropped. Only the first "=" divides a piece, so a value may contain more.
  while (!facts.empty()) {
    const size_t semi = facts.find(u';');
    const StringView piece = facts.substr(0, semi);
    facts = semi == StringView::npos ? StringView() : facts.substr(semi + 1);
    const size_t eq = piece.find(u'=');
    if (eq == StringView::npos || eq == 0) continue;
    VFacts.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
  }
}

StringView FindFact(const std::vector<TIdMLSFact>& AFacts, StringView AName, bool* AFound) {
  for (const auto& f : AFacts)
    if (f.Name.size() == AName.size() && SameText(f.Name, AName)) {
      if (AFound) *AFound = true;
      return f.Value;
    }
  if (AFound) *AFound = false;
  return {};
}

}  // namespace vlk
