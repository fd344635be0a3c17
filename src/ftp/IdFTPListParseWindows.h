// Detailed listings in the DOS style of Windows servers:
//   06-10-21  10:23AM       <DIR>          folder
//   06-10-2021  22:23                 1000 file.txt
// (month-day-year with two or four digits for the year, the time with AM/PM
// or in 24 hours, "<DIR>" or the size, and the name).
#pragma once

#include "ftp/IdFTPListParseBase.h"

namespace vlk {

// Entries are plain TIdFTPListItem: type, size, time and name. A two-digit
// year is 19YY from 70 on and 20YY below. Lines that are no entry are
// skipped and the rest kept; a field that cannot be read (a size beyond 63
// bits, a date or time that does not exist) stays unset. The name starts at
// the first character after the blanks that follow "<DIR>" or the size.
// Times are taken as the server wrote them.
class TIdFTPLPWindows : public TIdFTPListBase {
 public:
  static TIdFTPListParseClass Instance();
  // False (and AItem unchanged) for a line that is no entry.
  bool ParseEntryLine(TIdFTPListItem& AItem, const String& APath) const override;
  String GetIdent() const override { return u"Windows"; }
  // Detailed listings whose sample lines read as entries
  // (ListingSampleReads); a SYST answer beginning with "Windows_NT"
  // announces the form.
  bool CheckListing(const TStrings& AListing, const String& ASysDescript, bool ADetails) const override;
  bool ParseListing(const TStrings& AListing, TIdFTPListItems& ADir) const override;

 protected:
  TIdFTPLPWindows() = default;
};

}  // namespace vlk
