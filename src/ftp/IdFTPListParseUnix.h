// Detailed listings in the form of "ls -l", which nearly every server sends
// for LIST: permissions, link count, owner, group, size (or the device
// numbers), a date with either the time or the year, and the name.
#pragma once

#include "ftp/IdFTPListParseBase.h"

namespace vlk {

// An entry of a Unix listing: the common fields and what only this form
// carries.
class TIdUnixFTPListItem : public TIdFTPListItem {
 public:
  explicit TIdUnixFTPListItem(TCollection* ACollection);

  // Texts that repeat across a listing are kept once by its collection.
  const String& OwnerName() const { return FOwnerName.Text(); }
  void SetOwnerName(const String& value) { SetListText(FOwnerName, value); }
  const String& GroupName() const { return FGroupName.Text(); }
  void SetGroupName(const String& value) { SetListText(FGroupName, value); }
  // The target of a symbolic link ("name -> target"); empty for other entries.
  const String& LinkedItemName() const { return FLinkedItemName.Text(); }
  void SetLinkedItemName(const String& value) { SetOwnText(FLinkedItemName, value); }
  // The link count; 0 when the line has none.
  uint32_t NumberOfLinks() const { return FNumberOfLinks; }
  void SetNumberOfLinks(uint32_t value) { FNumberOfLinks = value; }
  // True when the line gave the time of day and not the year ("Jun 10
  // 10:23"), so the year of ModifiedDate was inferred (see InferListingYear).
  bool ModifiedYearInferred() const { return FModifiedYearInferred; }
  void SetModifiedYearInferred(bool value) { FModifiedYearInferred = value; }

  // Copies the common fields and, from an entry of this kind, the Unix ones.
  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdUnixFTPListItem"; }

 protected:
  // The parser fills the fields straight from the line.
  friend class TIdFTPLPUnix;
  TIdListText FOwnerName;
  TIdListText FGroupName;
  TIdListText FLinkedItemName;
  uint32_t FNumberOfLinks = 0;
  bool FModifiedYearInferred = false;
};

// Reads lines such as
//   -rw-r--r--    1 owner    group        1000 Jun 10 10:23 name
//   drwxr-xr-x+  2 1000     1000         4096 Mar  4  2019 folder
//   crw-rw-rw-   1 root     root       1,   3 Jun 10 10:23 null
//   lrwxrwxrwx   1 owner    1000 Jun 10 10:23 link -> target   (no group)
// "total N" lines are skipped, and so is every line that is no entry; the
// rest of the listing is kept. A field that cannot be read (a size beyond 63
// bits, a date that does not exist) stays unset (SizeAvail / ModifiedAvail
// false). The name is everything after the single blank that follows the
// date, so leading blanks belong to it. Times are taken as the server wrote
// them (ModifiedDate; the listing does not say in which zone).
class TIdFTPLPUnix : public TIdFTPListBase {
 public:
  static TIdFTPListParseClass Instance();
  TIdFTPListItem* CreateListItem(TIdFTPListItems& AOwner) const override;
  // AItem must be a TIdUnixFTPListItem; false (and AItem unchanged) for a
  // line that is no entry.
  bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const override;
  String GetIdent() const override { return u"Unix"; }
  // Detailed listings whose sample lines read as entries (ListingSampleReads,
  // with "total N" ignorable and an empty listing accepted); a SYST answer
  // beginning with "UNIX" announces the form.
  bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const override;
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const override;

 protected:
  TIdFTPLPUnix() = default;

 private:
  // Fills AItem (a TIdUnixFTPListItem) from ALine; false for a line that is
  // no entry, with AItem unchanged.
  static bool FillEntry(TIdFTPListItem& AItem, StringView ALine, TDateTime ANow);
};

// The year of a date that a listing gives without one ("Jun 10 10:23"):
// servers write the time instead of the year for files of the last six
// months (some for the whole current year), never for future ones. Of last
// year, this year and next year (all taken from ANow), the latest whose
// AMonth/ADay is no later than the day after ANow; the day of slack covers a
// server in a time zone ahead of ours. False when none of the three has that
// day (29 February).
bool InferListingYear(uint16_t AMonth, uint16_t ADay, TDateTime ANow, uint16_t& VYear);

}  // namespace vlk
