// Directory listing entries: one entry per listing line, the collection that
// holds a parsed listing, and the raw listing text with how it was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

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

// A text field of a listing entry in the space of one pointer: not set (it
// reads as empty), a text of the entry's own, or a text shared with the
// other entries of its collection (TIdFTPListItems::SharedText), which lives
// as long as they do.
class TIdListText {
 public:
  TIdListText() = default;
  ~TIdListText() { Clear(); }
  TIdListText(const TIdListText&) = delete;
  TIdListText& operator=(const TIdListText&) = delete;

  bool IsSet() const { return FBits != 0; }
  // The text; an empty one when not set.
  const String& Text() const;
  void SetOwn(StringView AText);
  void SetShared(const String& AText);
  void Clear();

 private:
  // The text's address; the low bit is set when the entry owns it.
  uintptr_t FBits = 0;
};

// The raw line of an entry. Listing lines are nearly always 8-bit text (MLSD
// output is read one byte a character, LIST output is mostly ASCII), so the
// line is kept in one byte a character when it can be, and made into a
// String only when someone reads it.
class TIdListLine {
 public:
  TIdListLine() = default;
  ~TIdListLine();
  TIdListLine(const TIdListLine&) = delete;
  TIdListLine& operator=(const TIdListLine&) = delete;

  // A String handed out before stays valid and takes the new text.
  void Set(StringView AText);
  void Set(const TIdListLine& AOther);
  // Made on the first call and kept; threads may read it at the same time.
  const String& Text() const;
  // A copy that is not kept.
  String Copy() const;

 private:
  bool Wide() const { return (FState.load(std::memory_order_acquire) & 1) != 0; }
  // Latin-1, or the UTF-16 code units (two bytes each) when the line has
  // characters above U+00FF.
  std::string FBytes;
  // The address of the made String, the low bit set when FBytes is UTF-16.
  mutable std::atomic<uintptr_t> FState{0};
};

// One entry of a listing. The fields are laid out for size: a listing may
// have a million entries, and what repeats across them (permissions, owners,
// groups) is kept once in the collection.
class TIdFTPListItem : public TCollectionItem {
 public:
  explicit TIdFTPListItem(TCollection* ACollection);

  // Copies the common entry fields from another entry; anything else goes to
  // the platform's assignment (which refuses it).
  void Assign(const TPersistent* Source) override;

  int64_t Size() const { return FSize; }
  void SetSize(int64_t value) { FSize = value; }
  const String& Data() const { return FData.Text(); }
  void SetData(const String& value) { FData.Set(value); }
  void SetData(String&& value) { FData.Set(value); }
  const String& FileName() const { return FFileName; }
  // Also recomputes LocalFileName unless the application changed it: an
  // all-upper-case name (no a to z) gets a lower-cased local name.
  void SetFileName(const String& value);
  const String& LocalFileName() const { return FLocalFileName.IsSet() ? FLocalFileName.Text() : FFileName; }
  void SetLocalFileName(const String& value);
  bool SizeAvail() const { return FSizeAvail; }
  void SetSizeAvail(bool value) { FSizeAvail = value; }
  bool ModifiedAvail() const { return FModifiedAvail; }
  void SetModifiedAvail(bool value) { FModifiedAvail = value; }
  // Local time.
  TDateTime ModifiedDate() const { return FModifiedDate; }
  void SetModifiedDate(TDateTime value) { FModifiedDate = value; }
  TIdDirItemType ItemType() const { return static_cast<TIdDirItemType>(FItemType); }
  void SetItemType(TIdDirItemType value) { FItemType = static_cast<uint8_t>(value); }
  const String& PermissionDisplay() const { return FPermissionDisplay.Text(); }
  void SetPermissionDisplay(const String& value) { SetListText(FPermissionDisplay, value); }
  bool DirError() const { return FDirError; }

  String ClassName() const override { return u"TIdFTPListItem"; }

 protected:
  // Stores AValue in AField, shared through the collection when the entry
  // is the last one of a TIdFTPListItems (the one a parser is filling), else
  // as the entry's own.
  void SetListText(TIdListText& AField, StringView AValue) { SetListText(AField, AValue, SharingCollection()); }
  // The same with the collection found once for several fields.
  void SetListText(TIdListText& AField, StringView AValue, TIdFTPListItems* ASharing);
  // The collection this entry may share texts through: its TIdFTPListItems
  // when it is the last entry there, else none.
  TIdFTPListItems* SharingCollection() const;
  // Stores AValue in AField as the entry's own (nothing for an empty one).
  static void SetOwnText(TIdListText& AField, StringView AValue) {
    if (AValue.empty())
      AField.Clear();
    else
      AField.SetOwn(AValue);
  }

  // The one-byte fields first: they fill the room the collection item leaves.
  uint8_t FItemType = ditFile;
  bool FSizeAvail = true;
  bool FModifiedAvail = true;
  bool FDirError = false;
  int64_t FSize = 0;
  TIdListLine FData;
  String FFileName;
  // Not set while the local name is the name itself.
  TIdListText FLocalFileName;
  TIdListText FPermissionDisplay;
  TDateTime FModifiedDate = 0;
  TDateTime FModifiedDateGMT = 0;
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

  // The one copy of AText that entries of this collection share; kept until
  // the collection is empty again.
  const String& SharedText(StringView AText);

  ~TIdFTPListItems() override;
  String ClassName() const override { return u"TIdFTPListItems"; }

 protected:
  // An emptied collection forgets its shared texts.
  void Update(TCollectionItem* AItem) override;

  String FDirectoryName;

 private:
  struct TTextHash {
    using is_transparent = void;
    size_t operator()(StringView AText) const { return std::hash<StringView>()(AText); }
  };
  std::unordered_set<String, TTextHash, std::equal_to<>> FSharedTexts;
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
