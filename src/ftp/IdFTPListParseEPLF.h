// Easily parsed listings (EPLF): "+" then facts separated by ",", a tab and
// the name, as in "+i8388621.48594,m825718503,r,s280,<tab>notes".
#pragma once

#include "ftp/IdFTPListParseBase.h"

namespace vlk {

// An entry of an EPLF listing: the common fields, the identifier ("i") and
// the time in UTC ("m", seconds since 1970).
class TIdEPLFFTPListItem : public TIdFTPListItem {
 public:
  explicit TIdEPLFFTPListItem(TCollection* ACollection);

  TDateTime ModifiedDateGMT() const { return FModifiedDateGMT; }
  void SetModifiedDateGMT(TDateTime value) { FModifiedDateGMT = value; }
  const String& UniqueID() const { return FUniqueID; }
  void SetUniqueID(const String& value) { FUniqueID = value; }

  // Copies the common fields and, from an entry of this kind, the identifier.
  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdEPLFFTPListItem"; }

 protected:
  String FUniqueID;
};

// Facts: "/" a folder (anything else is a file), "r" retrievable, "s" the
// size, "m" the time, "i" the identifier, "up" the octal mode (shown in
// PermissionDisplay); others are ignored. Lines that are no entry (no "+",
// no tab, no name) are skipped and the rest kept; a size or time that cannot
// be read (beyond 63 bits, after the year 9999) stays unset.
class TIdFTPLPEPLF : public TIdFTPListBase {
 public:
  static TIdFTPListParseClass Instance();
  TIdFTPListItem* CreateListItem(TIdFTPListItems& AOwner) const override;
  // AItem must be a TIdEPLFFTPListItem; false (and AItem unchanged) for a
  // line that is no entry.
  bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const override;
  String GetIdent() const override { return u"EPLF"; }
  // Detailed listings whose sample lines read as entries
  // (ListingSampleReads); no SYST answer announces the form.
  bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const override;
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const override;

 protected:
  TIdFTPLPEPLF() = default;
};

}  // namespace vlk
