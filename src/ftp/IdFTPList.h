// Directory listing entries: one entry per listing line, the collection that
// holds a parsed listing, and the raw listing text with how it was asked for.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Collections.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/StringLists.h"

namespace vlk {

enum TIdDirItemType {
  ditDirectory,
  ditFile,
  ditSymbolicLink,
  ditSymbolicLinkDir,
  ditBlockDev,
  ditCharDev,
  ditFIFO,
  ditSocket
};

class TIdFTPListItems;

class TIdFTPListItem : public TCollectionItem {
 public:
  explicit TIdFTPListItem(TCollection* ACollection);

  // Copies the common entry fields from another entry; anything else goes to
  // the platform's assignment (which refuses it).
  void Assign(const TPersistent* Source) override;

  int64_t Size() const { return FSize; }
  void SetSize(int64_t value) { FSize = value; }
  const String& Data() const { return FData; }
  void SetData(const String& value) { FData = value; }
  void SetData(String&& value) { FData = std::move(value); }
  const String& FileName() const { return FFileName; }
  // Also recomputes LocalFileName unless the application changed it: an
  // all-upper-case name (no a to z) gets a lower-cased local name.
  void SetFileName(const String& value);
  const String& LocalFileName() const { return FLocalFileName; }
  void SetLocalFileName(const String& value) { FLocalFileName = value; }
  bool SizeAvail() const { return FSizeAvail; }
  void SetSizeAvail(bool value) { FSizeAvail = value; }
  bool ModifiedAvail() const { return FModifiedAvail; }
  void SetModifiedAvail(bool value) { FModifiedAvail = value; }
  // Local time.
  TDateTime ModifiedDate() const { return FModifiedDate; }
  void SetModifiedDate(TDateTime value) { FModifiedDate = value; }
  TIdDirItemType ItemType() const { return FItemType; }
  void SetItemType(TIdDirItemType value) { FItemType = value; }
  const String& PermissionDisplay() const { return FPermissionDisplay; }
  void SetPermissionDisplay(const String& value) { FPermissionDisplay = value; }
  bool DirError() const { return FDirError; }

  String ClassName() const override { return u"TIdFTPListItem"; }

 protected:
  int64_t FSize = 0;
  String FData;
  String FFileName;
  String FLocalFileName;
  bool FSizeAvail = true;
  bool FModifiedAvail = true;
  TDateTime FModifiedDate = 0;
  TDateTime FModifiedDateGMT = 0;
  TIdDirItemType FItemType = ditFile;
  bool FDirError = false;
  String FPermissionDisplay;
};

class TIdFTPListItems : public TCollection {
 public:
  // Items are TIdFTPListItem unless another item class is given.
  TIdFTPListItems();
  explicit TIdFTPListItems(TItemFactory AItemFactory);

  TIdFTPListItem* Add();
  int32_t IndexOf(const TIdFTPListItem* AItem) const;
  TIdFTPListItem* Items(int32_t AIndex) const;
  void SetItems(int32_t AIndex, const TIdFTPListItem* AItem);
  const String& DirectoryName() const { return FDirectoryName; }
  // A name other than the current one (ignoring case) clears the collection.
  void SetDirectoryName(const String& value);

  String ClassName() const override { return u"TIdFTPListItems"; }

 protected:
  String FDirectoryName;
};

// The raw lines of the last listing and how they were asked for.
class TIdFTPListResult : public TStringList {
 public:
  bool Details() const { return FDetails; }
  void SetDetails(bool value) { FDetails = value; }
  bool UsedMLS() const { return FUsedMLS; }
  void SetUsedMLS(bool value) { FUsedMLS = value; }
  String ClassName() const override { return u"TIdFTPListResult"; }

 protected:
  bool FDetails = false;
  bool FUsedMLS = false;
};

// Lets an application supply its own collection for a parsed listing.
using TIdCreateFTPList = std::function<void(TObject* ASender, TIdFTPListItems*& VFTPList)>;

}  // namespace vlk
