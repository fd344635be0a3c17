// Listing parsers and the process-wide registry that picks one for a
// listing. A parser class is a stateless singleton; TIdFTPListParseClass
// refers to one. Two parsers are registered: the name-only listing ("NLST")
// and the machine-readable fact lines of MLSD and MLST ("MLST").
#pragma once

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

 protected:
  TIdFTPLPMList() = default;
};

class TIdFTPRegParseList {
 public:
  void Add(TIdFTPListParseClass AClass);
  int32_t Count() const;

  // Parses with the parser whose identifier equals AFormatID exactly; an
  // unknown identifier leaves ADir empty and answers true.
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir, const String& AFormatID) const;
  // Detects the parser (the first registered one that accepts the listing)
  // and parses with it. A detailed listing with no parser other than the two
  // built-in ones raises EIdFTPListParseError.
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

// The process-wide registry, filled with the two built-in parsers on first use.
TIdFTPRegParseList& ListParserRegistry();
void AddListParser(TIdFTPListParseClass AClass);

// Decodes the name of a fact line: its characters back to bytes (one per
// character) and through the encoding of the "charset" fact, or UTF-8 without
// one; the 8-bit encoding when that fails. A name holding characters above
// U+00FF is already decoded text and stays as it is.
String DecodeFactLineName(StringView AName, const std::vector<TIdMLSFact>& AFacts);

}  // namespace vlk
