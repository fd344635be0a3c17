/*
 * Turns raw listing lines into collection entries and chooses the parser that does so. The
 * registry asks its parsers in order, takes the first whose CheckListing accepts, and calls that
 * parser's ParseListing. The parsers here run one shared loop that adds an entry, stores the line
 * as its Data and hands both to a fill function of the format. The parsers keep no state, so one
 * const instance of each is enough; the list of parsers is shared and guarded by a lock. The
 * number, token and sampling helpers serve the detailed formats.
 */
#include "ftp/IdFTPListParseBase.h"

#include "ftp/IdCharsets.h"
#include "ftp/IdFTPListParseEPLF.h"
#include "ftp/IdFTPListParseUnix.h"
#include "ftp/IdFTPListParseWindows.h"
#include "ftp/IdGlobalProtocols.h"
#include "platform/rtl/Exceptions.h"

namespace vlk {

namespace {

// Hexadecimal digits only, fitting 32 bits; anything else reads as 0.
uint32_t HexAttributes(StringView AText) {
  uint64_t v = 0;
  // Reading into 64 bits first lets a value such as 1FFFFFFFF be seen as too large and read as 0,
  // instead of being cut to its low 32 bits.
  if (!TryHexToUInt64(AText, v) || v > 0xFFFFFFFFu) return 0;
  return static_cast<uint32_t>(v);
}

// These two do not count as parsers of detailed listings: CheckListParseCapa ignores them when it
// looks for one, and EnumFTPListParsers leaves them out.
bool IsBuiltInIdent(const String& AIdent) { return AIdent == u"NLST" || AIdent == u"MLST"; }

// Whole values are tried first, then the prefixes that carry more text after them. Any other
// value, an empty one included, reads as a file. VLinkTarget is written only for the "slink:" form
// and is a view into AType, so it lives no longer than that text.
TIdDirItemType ItemTypeOfFact(StringView AType, StringView& VLinkTarget) {
  struct Exact {
    StringView Value;
    TIdDirItemType Type;
  };
  static constexpr Exact kExact[] = {{u"cdir", ditDirectory},
                                     {u"pdir", ditDirectory},
                                     {u"dir", ditDirectory},
                                     {u"OS.unix=slink", ditSymbolicLink},
                                     {u"OS.unix=socket", ditSocket},
                                     {u"OS.unix=blk", ditBlockDev},
                                     {u"OS.unix=chr", ditCharDev},
                                     {u"OS.unix=fifo", ditFIFO},
                                     // proftpd's word for a link: without it its links would read as files.
                                     {u"OS.unix=symlink", ditSymbolicLink}};
  for (const auto& e : kExact)
    if (AType == e.Value) return e.Type;
  auto startsWith = [&](StringView APrefix) {
    return AType.size() >= APrefix.size() && SameText(AType.substr(0, APrefix.size()), APrefix);
  };
  if (startsWith(u"OS.unix=slink:")) {
    // The prefix has no colon before its last character, so the first colon ends it and later ones
    // stay in the target: "OS.unix=slink:/a:b" gives "/a:b".
    VLinkTarget = AType.substr(AType.find(u':') + 1);
    return ditSymbolicLink;
  }
  if (startsWith(u"OS.unix=blk-")) return ditBlockDev;
  if (startsWith(u"OS.unix=chr-")) return ditCharDev;
  return ditFile;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIdFTPListBase

TIdFTPListItem* TIdFTPListBase::CreateListItem(TIdFTPListItems& AOwner) const { return AOwner.Add(); }

bool TIdFTPListBase::ParseEntryLine(TIdFTPListItem&, const String&) const { return false; }

String TIdFTPListBase::GetIdent() const { return String(); }

// The base refuses every listing, so a derived parser is found by detection only once it overrides
// this.
bool TIdFTPListBase::CheckListing(const TStrings&, const String&, bool) const { return false; }

// For parsers that override only ParseEntryLine. Its answer is not looked at here, so an entry
// stays even when its line was refused; a format that must drop lines goes through
// ParseReadableLines instead.
bool TIdFTPListBase::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  const String empty;
  return ParseEveryLine(AListing, ADir,
                        [this, &empty](TIdFTPListItem& AItem, StringView) { ParseEntryLine(AItem, empty); });
}

bool TIdFTPListBase::ParseReadableLines(const TStrings& AListing, TIdFTPListItems& ADir,
                                        const std::function<bool(TIdFTPListItem&, StringView)>& AFill) const {
  return ParseLines(AListing, ADir, MaxListingLineLength, AFill);
}

bool TIdFTPListBase::ParseEveryLine(const TStrings& AListing, TIdFTPListItems& ADir,
                                    const std::function<void(TIdFTPListItem&, StringView)>& AFill) const {
  // npos lifts the length limit, and the constant true keeps ParseLines from taking an entry out
  // again.
  return ParseLines(AListing, ADir, String::npos, [&AFill](TIdFTPListItem& AItem, StringView ALine) {
    AFill(AItem, ALine);
    return true;
  });
}

// Entries are appended to what ADir already holds, so clearing it is up to the caller. An
// exception from AFill ends the loop and leaves the entries added so far in place.
bool TIdFTPListBase::ParseLines(const TStrings& AListing, TIdFTPListItems& ADir, size_t AMaxLength,
                                const std::function<bool(TIdFTPListItem&, StringView)>& AFill) const {
  const int32_t count = AListing.Count();
  for (int32_t i = 0; i < count; ++i) {
    // This copy lasts for one round only. AFill gets a view of it and must copy whatever the entry
    // is to keep.
    const String line = AListing.Strings(i);
    if (line.empty() || line.size() > AMaxLength) continue;
    TIdFTPListItem* item = CreateListItem(ADir);
    // Data has to be set before AFill runs, because the default ParseListing fills the entry from
    // Data and not from the line it is handed.
    item->SetData(line);
    // An entry that cannot be read is the last one added, so taking it out
    // again is cheap.
    if (!AFill(*item, line)) ADir.Delete(ADir.Count() - 1);
  }
  return true;
}

bool ListingSampleReads(const TStrings& AListing, bool AAnnounced, const std::function<bool(StringView)>& AReads,
                        const std::function<bool(StringView)>& AIgnorable, bool AAcceptNoEntries) {
  int32_t looked = 0;
  int32_t read = 0;
  const int32_t count = AListing.Count();
  for (int32_t i = 0; i < count && looked < ListingSampleSize; ++i) {
    const String line = AListing.Strings(i);
    if (line.empty()) continue;
    // Ignorable lines do not use up the sample, so the loop may go further than ListingSampleSize
    // lines. AIgnorable may be empty and is tested before it is called.
    if (line.size() <= MaxListingLineLength && AIgnorable && AIgnorable(line)) continue;
    ++looked;
    // An overlong line is counted as looked at but never as read, so it speaks against the format.
    if (line.size() <= MaxListingLineLength && AReads(line)) ++read;
  }
  if (looked == 0) return AAcceptNoEntries;
  // With 10 lines looked at, 5 read are enough (2 * 5 >= 10) and 4 are not, unless the format was
  // announced; then a single one will do.
  return read > 0 && (AAnnounced || 2 * read >= looked);
}

bool IsListingDigits(StringView AText) {
  if (AText.empty()) return false;
  for (Char c : AText)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Four digits give at most 9999, which fits 16 bits. Further characters are ignored, and an empty
// text gives 0.
uint16_t ShortListingNumber(StringView ADigits) {
  uint16_t v = 0;
  for (Char c : ADigits.substr(0, 4)) v = static_cast<uint16_t>(v * 10 + (c - u'0'));
  return v;
}

bool ReadListingNumber(StringView AText, int64_t& VValue) {
  if (AText.empty()) return false;
  uint64_t v = 0;
  for (Char c : AText) {
    if (c < u'0' || c > u'9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - u'0');
    // Tested before multiplying, so v never exceeds INT64_MAX. At v = 922337203685477580 a last
    // digit 7 passes, as (INT64_MAX - 7) / 10 is that same number, while for 8 the bound is one
    // lower and the text is refused. VValue is left untouched on every refusal.
    if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  VValue = static_cast<int64_t>(v);
  return true;
}

Char PermissionTypeLetter(TIdDirItemType AType) {
  switch (AType) {
    case ditDirectory:
      return u'd';
    case ditSymbolicLink:
    case ditSymbolicLinkDir:
      return u'l';
    case ditBlockDev:
      return u'b';
    case ditCharDev:
      return u'c';
    case ditFIFO:
      return u'p';
    case ditSocket:
      return u's';
    case ditFile:
      break;
  }
  return u'-';
}

// Called again and again with the same VPos, this walks the line: "a  b" gives "a" (VPos 1), "b"
// (VPos 4), then empty texts. VPos must not start beyond the end of the line, since substr throws
// there; exactly at the end is fine.
StringView NextListingToken(StringView ALine, size_t& VPos) {
  auto blank = [](Char c) { return c == u' ' || c == u'\t'; };
  while (VPos < ALine.size() && blank(ALine[VPos])) ++VPos;
  const size_t begin = VPos;
  while (VPos < ALine.size() && !blank(ALine[VPos])) ++VPos;
  return ALine.substr(begin, VPos - begin);
}

// ---------------------------------------------------------------------------
// Name-only listings

TIdFTPListParseClass TIdFTPLPNList::Instance() {
  // Built on the first call, which C++ makes safe between threads, and never moved, so the
  // registry can keep the plain pointer.
  static const TIdFTPLPNList instance;
  return &instance;
}

bool TIdFTPLPNList::ParseEntryLine(TIdFTPListItem& AItem, const String&) const {
  // Reading Data makes and keeps the entry's String. ParseListing below takes the name from the
  // line instead and spares that for long listings.
  AItem.SetFileName(AItem.Data());
  return true;
}

// The lines themselves are not looked at. As this parser is registered first, detection gives it
// every listing asked for without details, and the later ones are asked about detailed listings
// only.
bool TIdFTPLPNList::CheckListing(const TStrings&, const String&, bool ADetails) const { return !ADetails; }

bool TIdFTPLPNList::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  return ParseEveryLine(AListing, ADir,
                        [](TIdFTPListItem& AItem, StringView ALine) { AItem.SetFileName(String(ALine)); });
}

// ---------------------------------------------------------------------------
// Fact lines

TIdFTPListParseClass TIdFTPLPMList::Instance() {
  static const TIdFTPLPMList instance;
  return &instance;
}

TIdFTPListItem* TIdFTPLPMList::CreateListItem(TIdFTPListItems& AOwner) const {
  // FillEntry casts to this class and raises for any other, so the two must change together.
  return static_cast<TIdFTPListItem*>(AOwner.AddItem(std::make_unique<TIdMLSTFTPListItem>(&AOwner)));
}

bool TIdFTPLPMList::CheckListing(const TStrings&, const String&, bool) const { return false; }

String DecodeFactLineName(StringView AName, const std::vector<TIdMLSFact>& AFacts) {
  bool plainAscii = true;
  for (Char c : AName) {
    if (c > 0xFF) return String(AName);
    if (c > 0x7F) plainAscii = false;
  }
  bool found = false;
  // A charset fact with an empty value still counts as found, so its empty name is looked up
  // rather than UTF-8.
  const StringView charset = FindFact(AFacts, u"charset", &found);
  // ASCII bytes read the same in UTF-8.
  if (plainAscii && !found) return String(AName);
  TIdBytes bytes(AName.size());
  // Nothing is lost here, since characters above U+00FF have already returned. A UTF-8 "é" arrives
  // as U+00C3 U+00A9, becomes the bytes C3 A9 and is decoded to one character.
  for (size_t i = 0; i < AName.size(); ++i) bytes[i] = static_cast<uint8_t>(AName[i]);
  // Covers both finding the encoding and decoding with it, so a failure of either falls back to
  // the 8-bit encoding.
  try {
    return EncodingForCharset(found ? String(charset) : String(u"UTF-8"))->GetString(bytes);
  } catch (const std::exception&) {
    return EightBitTextEncoding()->GetString(bytes);
  }
}

bool TIdFTPLPMList::ParseEntryLine(TIdFTPListItem& AItem, const String&) const {
  FillEntry(AItem, AItem.Data());
  return true;
}

bool TIdFTPLPMList::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const {
  return ParseEveryLine(AListing, ADir, FillEntry);
}

void TIdFTPLPMList::FillEntry(TIdFTPListItem& AItem, StringView ALine) {
  auto* item = dynamic_cast<TIdMLSTFTPListItem*>(&AItem);
  // Raised before any field is written, so an entry of another class is left unchanged.
  if (item == nullptr) RaiseInvalidCast();
  std::vector<TIdMLSFact> facts;
  StringView rawName;
  SplitFactsLine(ALine, facts, rawName);

  const String name = DecodeFactLineName(rawName, facts);
  item->SetFileName(name);
  // Must follow SetFileName, which gives an all-upper-case name a lower-cased local one: "README"
  // would otherwise be "readme" locally.
  item->SetLocalFileName(name);

  // One flag serves all the lookups below, so each use of it has to come before the next FindFact
  // that sets it.
  bool found = false;
  StringView linkTarget;
  const TIdDirItemType type = ItemTypeOfFact(FindFact(facts, u"type"), linkTarget);
  item->SetItemType(type);
  if (type == ditSymbolicLink && !linkTarget.empty()) item->SetLinkedItemName(String(linkTarget));

  const StringView modify = FindFact(facts, u"modify", &found);
  if (found) {
    const TDateTime gmt = MLSTextToGMT(String(modify));
    // An empty value gives a local date of 0, without the offset added.
    item->SetModifiedDate(modify.empty() ? 0 : gmt + LocalOffsetFromUTC());
    item->SetModifiedDateGMT(gmt);
  }
  item->SetModifiedAvail(found);

  const StringView create = FindFact(facts, u"create", &found);
  if (found) {
    item->SetCreationDate(MLSTextToLocal(String(create)));
    item->SetCreationDateGMT(MLSTextToGMT(String(create)));
  }
  const StringView access = FindFact(facts, u"windows.lastaccesstime", &found);
  if (found) {
    item->SetLastAccessDate(MLSTextToLocal(String(access)));
    item->SetLastAccessDateGMT(MLSTextToGMT(String(access)));
  }

  const StringView size = FindFact(facts, u"size", &found);
  if (found) item->SetSize(TrimmedStrToInt64Def(String(size), 0));
  item->SetSizeAvail(found);
  // "sizd" is asked for only when a folder has no "size": "type=dir;sizd=4096; pub" gets size 4096
  // and SizeAvail true again. Both facts present means "size" wins.
  if (!found && type == ditDirectory) {
    const StringView sizd = FindFact(facts, u"sizd", &found);
    if (found) {
      item->SetSize(TrimmedStrToInt64Def(String(sizd), 0));
      item->SetSizeAvail(true);
    }
  }

  const StringView perm = FindFact(facts, u"perm", &found);
  // "perm" takes precedence for the display text, and "UNIX.mode" is read only without it. With
  // neither, the display text is not touched.
  if (found) {
    item->SetMLISTPermissions(String(perm));
    item->SetPermissionDisplay(String(perm));
  } else {
    const StringView mode = FindFact(facts, u"UNIX.mode", &found);
    if (found) {
      const String modeText(mode);
      if (IsNumericText(modeText)) {
        // Only the last four digits carry permission bits; taking just them
        // keeps a long number from overflowing.
        const String digits = Trim(modeText);
        // "0100644" is cut to "0644" and passed on as the decimal number 644, its digits standing
        // for the octal ones. Trimming comes first so that blanks are not counted among the four.
        const String last4 = digits.size() > 4 ? digits.substr(digits.size() - 4) : digits;
        String display(1, PermissionTypeLetter(type));
        display += DigitsToPermissionText(TrimmedStrToIntDef(last4, 0));
        item->SetPermissionDisplay(display);
      } else {
        item->SetPermissionDisplay(modeText);
      }
    }
  }

  item->SetUniqueID(String(FindFact(facts, u"unique")));

  const StringView ea = FindFact(facts, u"win32.ea", &found);
  if (found) {
    const size_t x = ea.find(u'x');
    // Whatever precedes the first "x" is dropped: "0x20" is read as "20" and gives 32.
    item->Attributes()->SetFileAttributes(HexAttributes(x == StringView::npos ? ea : ea.substr(x + 1)));
    item->SetAttributesAvail(true);
  }
}

// ---------------------------------------------------------------------------
// Registry

void TIdFTPRegParseList::Add(TIdFTPListParseClass AClass) {
  // Keeping null out lets the loops below call each parser without a test.
  if (AClass == nullptr) return;
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(AClass);
}

int32_t TIdFTPRegParseList::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FItems.size());
}

// Callers walk a copy, so parser methods run without the lock held. A parser may then use the
// registry itself without deadlock, and an Add on another thread cannot disturb the walk; it shows
// up in the next snapshot.
std::vector<TIdFTPListParseClass> TIdFTPRegParseList::Snapshot() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems;
}

// When two parsers share an identifier, the one registered first is found.
TIdFTPListParseClass TIdFTPRegParseList::ParserWithIdent(const String& AIdent) const {
  for (TIdFTPListParseClass c : Snapshot())
    if (c->GetIdent() == AIdent) return c;
  return nullptr;
}

TIdFTPListParseClass TIdFTPRegParseList::FirstParserAccepting(const TStrings& AListing, const String& ASysDescript,
                                                              bool ADetails) const {
  for (TIdFTPListParseClass c : Snapshot())
    if (c->CheckListing(AListing, ASysDescript, ADetails)) return c;
  return nullptr;
}

bool TIdFTPRegParseList::ParseListing(const TStrings& AListing, TIdFTPListItems& ADir, const String& AFormatID) const {
  // Needed because the parsers append to the collection.
  ADir.Clear();
  TIdFTPListParseClass parser = ParserWithIdent(AFormatID);
  if (parser == nullptr) return true;
  return parser->ParseListing(AListing, ADir);
}

bool TIdFTPRegParseList::CheckListParseCapa(const TStrings& AListing, TIdFTPListItems& ADir, String& VFormat,
                                            TIdFTPListParseClass& VClass, const String& ASysDescript,
                                            bool ADetails) const {
  VFormat.clear();
  ADir.Clear();
  // This check comes before detection, so VClass is not written when it raises; VFormat and ADir
  // are already empty by then.
  if (ADetails) {
    bool anyOther = false;
    for (TIdFTPListParseClass c : Snapshot())
      if (!IsBuiltInIdent(c->GetIdent())) anyOther = true;
    if (!anyOther) throw EIdFTPListParseError(RSFTPNoListParsersRegistered);
  }
  VClass = FirstParserAccepting(AListing, ASysDescript, ADetails);
  if (VClass == nullptr) {
    // A detailed listing nobody reads gets the same error as a registry
    // without any parser for one: the entries cannot be had either way.
    if (ADetails) throw EIdFTPListParseError(RSFTPNoListParsersRegistered);
    // Reached only without details: VFormat is empty and VClass null.
    return false;
  }
  VFormat = VClass->GetIdent();
  return VClass->ParseListing(AListing, ADir);
}

String TIdFTPRegParseList::CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const {
  // The same detection as CheckListParseCapa, but it parses nothing and does not raise when no
  // parser accepts.
  TIdFTPListParseClass c = FirstParserAccepting(AListing, ASysDescript, ADetails);
  return c ? c->GetIdent() : String();
}

void TIdFTPRegParseList::EnumFTPListParsers(TStrings& AData) const {
  AData.Clear();
  for (TIdFTPListParseClass c : Snapshot()) {
    const String ident = c->GetIdent();
    if (!IsBuiltInIdent(ident)) AData.Add(ident);
  }
}

TIdFTPRegParseList& ListParserRegistry() {
  // The list is filled while the outer static is being initialised, so other threads wait and
  // never see it half full. The lambda must add to r directly: calling ListParserRegistry or
  // AddListParser in there would enter the same initialisation again.
  static TIdFTPRegParseList& registry = []() -> TIdFTPRegParseList& {
    static TIdFTPRegParseList r;
    r.Add(TIdFTPLPNList::Instance());
    r.Add(TIdFTPLPMList::Instance());
    r.Add(TIdFTPLPUnix::Instance());
    r.Add(TIdFTPLPWindows::Instance());
    r.Add(TIdFTPLPEPLF::Instance());
    return r;
  }();
  return registry;
}

// The built-in parsers are in place before AClass is added, so it is asked after them. Only the
// pointer is kept; the parser must live as long as the registry is used.
void AddListParser(TIdFTPListParseClass AClass) { ListParserRegistry().Add(AClass); }

}  // namespace vlk
