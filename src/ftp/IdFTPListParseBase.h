// Listing parsers and the process-wide registry that picks one for a
// listing. A parser class is a stateless singleton; TIdFTPListParseClass
// refers to one. Registered, in this order: the name-only listing ("NLST"),
// the machine-readable fact lines of MLSD and MLST ("MLST"), then the
// detailed LIST forms "Unix" (ls -l), "Windows" (the DOS style) and "EPLF".
// Detection asks each parser in that order and takes the first that accepts
// the listing; the three LIST forms start with different characters, so at
// most one of them accepts a given listing.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "ftp/IdFTPCommon.h"
#include "ftp/IdFTPList.h"
#include "ftp/IdFTPListTypes.h"

namespace vlk {

VLK_DECLARE_EXCEPTION(EIdFTPListParseError, EIdException);
inline constexpr char16_t RSFTPNoListParsersRegistered[] = u"No FTP list parsers have been registered.";

class TIdFTPListBase {
 public:
  virtual ~TIdFTPListBase() = default;
  TIdFTPListBase(const TIdFTPListBase&) = delete;
  TIdFTPListBase& operator=(const TIdFTPListBase&) = delete;

  // A new entry in AOwner of the class this parser fills.
  virtual TIdFTPListItem* CreateListItem(TIdFTPListItems& AOwner) const;
  // Fills AItem from its Data line.
  virtual bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const;
  virtual String GetIdent() const;
  // Whether this parser recognises the listing.
  virtual bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const;
  // One entry per non-empty line, in order; answers true.
  virtual bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const;

 protected:
  TIdFTPListBase() = default;

  // For formats whose lines can be unreadable: one entry per line that AFill
  // reads (it gets the new entry, whose Data is the line, and the line).
  // Empty lines, lines longer than MaxListingLineLength and lines AFill
  // refuses leave no entry, and the rest of the listing is kept. Answers true.
  bool ParseReadableLines(const TStrings& AListing, TIdFTPListItems& ADir,
                          const std::function<bool(TIdFTPListItem&, StringView)>& AFill) const;
  // One entry per non-empty line, filled by AFill as in ParseListing but
  // from the line itself, so that reading it does not make Data's String.
  bool ParseEveryLine(const TStrings& AListing, TIdFTPListItems& ADir,
                      const std::function<void(TIdFTPListItem&, StringView)>& AFill) const;

 private:
  bool ParseLines(const TStrings& AListing, TIdFTPListItems& ADir, size_t AMaxLength,
                  const std::function<bool(TIdFTPListItem&, StringView)>& AFill) const;
};

using TIdFTPListParseClass = const TIdFTPListBase*;

// Name-only listings: each line is a name.
class TIdFTPLPNList : public TIdFTPListBase {
 public:
  static TIdFTPListParseClass Instance();
  bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const override;
  String GetIdent() const override { return u"NLST"; }
  // Accepts exactly the listings asked for without details.
  bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const override;
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const override;

 protected:
  TIdFTPLPNList() = default;
};

// MLSD and MLST fact lines ("type=file;size=10; name"); chosen only by its
// identifier, never by detection.
class TIdFTPLPMList : public TIdFTPListBase {
 public:
  static TIdFTPListParseClass Instance();
  TIdFTPListItem* CreateListItem(TIdFTPListItems& AOwner) const override;
  // AItem must be a TIdMLSTFTPListItem. An impossible date in a time fact
  // raises EConvertError; malformed sizes and attributes read as 0.
  bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const override;
  String GetIdent() const override { return u"MLST"; }
  bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const override;
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const override;

 protected:
  TIdFTPLPMList() = default;

 private:
  static void FillEntry(TIdFTPListItem& AItem, StringView ALine);
};

class TIdFTPRegParseList {
 public:
  void Add(TIdFTPListParseClass AClass);
  int32_t Count() const;

  // Parses with the parser whose identifier equals AFormatID exactly; an
  // unknown identifier leaves ADir empty and answers true.
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir, const String& AFormatID) const;
  // Detects the parser (the first registered one that accepts the listing)
  // and parses with it. A detailed listing that no parser accepts (or a
  // registry with none but the name-only and fact-line parsers) raises
  // EIdFTPListParseError.
  bool CheckListParseCapa(const TStrings& AListing, TIdFTPListItems& ADir, String& VFormat,
                          TIdFTPListParseClass& VClass, const String& ASysDescript, bool ADetails) const;
  // The identifier of the first parser that accepts the listing; empty if none.
  String CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const;
  // Clears AData and adds the identifiers of the parsers other than the two
  // built-in ones.
  void EnumFTPListParsers(TStrings& AData) const;

 protected:
  TIdFTPListParseClass ParserWithIdent(const String& AIdent) const;
  TIdFTPListParseClass FirstParserAccepting(const TStrings& AListing, const String& ASysDescript, bool ADetails) const;

 private:
  std::vector<TIdFTPListParseClass> Snapshot() const;
  mutable std::mutex FLock;
  std::vector<TIdFTPListParseClass> FItems;
};

// No entry of a detailed listing is longer than this (in characters): a name
// stops at a few hundred bytes and a link target at a few thousand, so a
// longer line is refused before it is read.
inline constexpr size_t MaxListingLineLength = 16384;
// How many lines detection looks at: a listing of a million lines is
// recognised from its start.
inline constexpr int32_t ListingSampleSize = 10;

// The detection rule the detailed-listing parsers share. The sample is the
// first ListingSampleSize lines that are neither empty nor AIgnorable; the
// listing is accepted when AReads takes at least one of them and, unless the
// server announced this format in its SYST answer (AAnnounced), at least half
// of them. A listing without sample lines (nothing but blank and ignorable
// lines: an empty folder) is accepted when AAcceptNoEntries.
bool ListingSampleReads(const TStrings& AListing, bool AAnnounced, const std::function<bool(StringView)>& AReads,
                        const std::function<bool(StringView)>& AIgnorable, bool AAcceptNoEntries);

// Decimal digits and nothing else, at least one.
bool IsListingDigits(StringView AText);
// A run of decimal digits (nothing else, at least one) that fits 63 bits.
bool ReadListingNumber(StringView AText, int64_t& VValue);
// The value of a run of at most four decimal digits (the caller has checked
// its shape).
uint16_t ShortListingNumber(StringView ADigits);
// The letter in front of a permission text: "d" folder, "-" file, "l" link,
// "b" and "c" devices, "p" FIFO, "s" socket.
Char PermissionTypeLetter(TIdDirItemType AType);
// The next run of characters other than blank and tab at or after VPos (a
// view into ALine); VPos moves past it. Empty at the end of the line.
StringView NextListingToken(StringView ALine, size_t& VPos);

// The process-wide registry, filled with the built-in parsers on first use.
TIdFTPRegParseList& ListParserRegistry();
void AddListParser(TIdFTPListParseClass AClass);

// Decodes the name of a fact line: its characters back to bytes (one per
// character) and through the encoding of the "charset" fact, or UTF-8 without
// one; the 8-bit encoding when that fails. A name holding characters above
// U+00FF is already decoded text and stays as it is.
String DecodeFactLineName(StringView AName, const std::vector<TIdMLSFact>& AFacts);

}  // namespace vlk
