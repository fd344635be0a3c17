// Entry classes with more than the common fields (creation dates, the facts
// of machine-readable listings) and the DOS and Windows attribute bits that
// some listings carry.
#pragma once

#include <cstdint>
#include <vector>

#include "ftp/IdFTPList.h"

namespace vlk {

// The Windows file-attribute bits of the DOS era.
class TIdDOSAttributes : public TPersistent {
 public:
  uint32_t FileAttributes() const { return FFileAttributes; }
  void SetFileAttributes(uint32_t value) { FFileAttributes = value; }

  bool Read_Only() const { return Bit(1); }
  void SetRead_Only(bool value) { SetBit(1, value); }
  bool Hidden() const { return Bit(2); }
  void SetHidden(bool value) { SetBit(2, value); }
  bool System() const { return Bit(4); }
  void SetSystem(bool value) { SetBit(4, value); }
  bool Directory() const { return Bit(16); }
  void SetDirectory(bool value) { SetBit(16, value); }
  bool Archive() const { return Bit(32); }
  void SetArchive(bool value) { SetBit(32, value); }
  bool Normal() const { return Bit(128); }
  void SetNormal(bool value) { SetBit(128, value); }

  // Six characters: "A" at 1, "S" at 4, "H" at 5, "R" at 6, blanks elsewhere.
  virtual String AsString() const;
  // Applies attribute letters (R, A, S, H set; W clears read-only; "-" and D
  // change nothing). Stops at the first other character and answers false.
  bool AddAttribute(const String& AString);

  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdDOSAttributes"; }

 protected:
  bool Bit(uint32_t AMask) const { return (FFileAttributes & AMask) != 0; }
  void SetBit(uint32_t AMask, bool AValue) {
    if (AValue)
      FFileAttributes |= AMask;
    else
      FFileAttributes &= ~AMask;
  }
  uint32_t FFileAttributes = 0;
};

// The full Windows attribute set of the "win32.ea" fact.
class TIdWin32ea : public TIdDOSAttributes {
 public:
  bool Device() const { return Bit(64); }
  void SetDevice(bool value) { SetBit(64, value); }
  bool Temporary() const { return Bit(256); }
  void SetTemporary(bool value) { SetBit(256, value); }
  bool SparseFile() const { return Bit(512); }
  void SetSparseFile(bool value) { SetBit(512, value); }
  bool ReparsePoint() const { return Bit(1024); }
  void SetReparsePoint(bool value) { SetBit(1024, value); }
  bool Compressed() const { return Bit(2048); }
  void SetCompressed(bool value) { SetBit(2048, value); }
  bool Offline() const { return Bit(4096); }
  void SetOffline(bool value) { SetBit(4096, value); }
  bool NotContextIndexed() const { return Bit(8192); }
  void SetNotContextIndexed(bool value) { SetBit(8192, value); }
  bool Encrypted() const { return Bit(16384); }
  void SetEncrypted(bool value) { SetBit(16384, value); }

  // Thirteen characters, R H S A D E N T J P C O I in that order, each blank
  // when its bit is clear.
  String AsString() const override;
  String ClassName() const override { return u"TIdWin32ea"; }
};

class TIdCreationDateFTPListItem : public TIdFTPListItem {
 public:
  explicit TIdCreationDateFTPListItem(TCollection* ACollection);
  TDateTime CreationDate() const { return FCreationDate; }
  void SetCreationDate(TDateTime value) { FCreationDate = value; }
  // Copies the common fields and, from an entry of this kind, the creation date.
  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdCreationDateFTPListItem"; }

 protected:
  TDateTime FCreationDate = 0;
};

// An entry of an MLSD or MLST listing.
class TIdMLSTFTPListItem : public TIdCreationDateFTPListItem {
 public:
  explicit TIdMLSTFTPListItem(TCollection* ACollection);

  TDateTime ModifiedDateGMT() const { return FModifiedDateGMT; }
  void SetModifiedDateGMT(TDateTime value) { FModifiedDateGMT = value; }
  TDateTime CreationDateGMT() const { return FCreationDateGMT; }
  void SetCreationDateGMT(TDateTime value) { FCreationDateGMT = value; }
  TDateTime LastAccessDate() const { return FLastAccessDate; }
  void SetLastAccessDate(TDateTime value) { FLastAccessDate = value; }
  TDateTime LastAccessDateGMT() const { return FLastAccessDateGMT; }
  void SetLastAccessDateGMT(TDateTime value) { FLastAccessDateGMT = value; }
  const String& UniqueID() const { return FUniqueID; }
  void SetUniqueID(const String& value) { FUniqueID = value; }
  const String& MLISTPermissions() const { return FMLISTPermissions.Text(); }
  void SetMLISTPermissions(const String& value) { SetListText(FMLISTPermissions, value); }
  bool AttributesAvail() const { return FAttributesAvail; }
  void SetAttributesAvail(bool value) { FAttributesAvail = value; }
  TIdWin32ea* Attributes() { return &FAttributes; }
  const TIdWin32ea* Attributes() const { return &FAttributes; }
  const String& LinkedItemName() const { return FLinkedItemName.Text(); }
  void SetLinkedItemName(const String& value) { SetOwnText(FLinkedItemName, value); }

  // The value of the fact AName (any letter case) of the entry's line; empty
  // when the line has no such fact.
  String Facts(const String& AName) const { return GetFact(AName); }
  String GetFact(const String& AName) const;

  // Copies the common fields and, from an entry of this kind, all the facts.
  void Assign(const TPersistent* Source) override;
  String ClassName() const override { return u"TIdMLSTFTPListItem"; }

 protected:
  bool FAttributesAvail = false;
  TIdWin32ea FAttributes;
  TDateTime FCreationDateGMT = 0;
  TDateTime FLastAccessDate = 0;
  TDateTime FLastAccessDateGMT = 0;
  TIdListText FLinkedItemName;
  String FUniqueID;
  // Usually the same text as PermissionDisplay, and then the same copy.
  TIdListText FMLISTPermissions;
};

// One "name=value" fact of a machine-readable listing line, as views into
// the line.
struct TIdMLSFact {
  StringView Name;
  StringView Value;
};

// Splits a machine-readable listing line: the facts are the text before the
// first blank, cut at each ";" (empty pieces and pieces without "=" are
// dropped); the name is everything after that blank (empty when the line has
// none). The views point into ALine.
void SplitFactsLine(StringView ALine, std::vector<TIdMLSFact>& VFacts, StringView& VName);
// The value of the first fact named AName ignoring case; AFound tells an
// absent fact from an empty value.
StringView FindFact(const std::vector<TIdMLSFact>& AFacts, StringView AName, bool* AFound = nullptr);

}  // namespace vlk
