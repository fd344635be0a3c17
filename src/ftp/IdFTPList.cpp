#include "ftp/IdFTPList.h"

namespace vlk {

namespace {

bool HasLowerCaseAsciiLetter(const String& S) {
  for (Char c : S)
    if (c >= u'a' && c <= u'z') return true;
  return false;
}

}  // namespace

TIdFTPListItem::TIdFTPListItem(TCollection* ACollection) : TCollectionItem(ACollection) {}

void TIdFTPListItem::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdFTPListItem*>(Source);
  if (src == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (src == this) return;
  FSize = src->FSize;
  FData = src->FData;
  FFileName = src->FFileName;
  FLocalFileName = src->FLocalFileName;
  FSizeAvail = src->FSizeAvail;
  FModifiedAvail = src->FModifiedAvail;
  FModifiedDate = src->FModifiedDate;
  FModifiedDateGMT = src->FModifiedDateGMT;
  FItemType = src->FItemType;
  FDirError = src->FDirError;
  FPermissionDisplay = src->FPermissionDisplay;
}

void TIdFTPListItem::SetFileName(const String& value) {
  if (FLocalFileName.empty() || SameText(FLocalFileName, FFileName))
    FLocalFileName = HasLowerCaseAsciiLetter(value) ? value : LowerCaseAscii(value);
  FFileName = value;
}

TIdFTPListItems::TIdFTPListItems() : TCollection(ItemClass<TIdFTPListItem>()) {}

TIdFTPListItems::TIdFTPListItems(TItemFactory AItemFactory) : TCollection(std::move(AItemFactory)) {}

TIdFTPListItem* TIdFTPListItems::Add() { return As<TIdFTPListItem>(TCollection::Add()); }

int32_t TIdFTPListItems::IndexOf(const TIdFTPListItem* AItem) const { return TCollection::IndexOf(AItem); }

TIdFTPListItem* TIdFTPListItems::Items(int32_t AIndex) const { return As<TIdFTPListItem>(TCollection::Items(AIndex)); }

void TIdFTPListItems::SetItems(int32_t AIndex, const TIdFTPListItem* AItem) { Items(AIndex)->Assign(AItem); }

void TIdFTPListItems::SetDirectoryName(const String& value) {
  if (SameText(FDirectoryName, value)) return;
  FDirectoryName = value;
  Clear();
}

}  // namespace vlk
