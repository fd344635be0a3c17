/*
 * Keeps an ordered list of items owned through unique_ptr, so removing an item destroys it and
 * leaves earlier raw pointers to it dangling. Adding or removing ends in the virtual
 * Update(nullptr), while an item's Changed() passes the item itself. IDs come from a counter that
 * only rises, so deleting an item doesn't free its ID.
 */
#include "platform/rtl/Collections.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"

namespace vlk {

// Searched on each call rather than stored, so it stays right after other items move.
int32_t TCollectionItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

void TCollectionItem::Changed() {
  if (FCollection) FCollection->Update(this);
}

TCollection::TCollection(TItemFactory AItemFactory) : FItemFactory(std::move(AItemFactory)) {}

TCollection::~TCollection() = default;

TCollectionItem* TCollection::Add() { return Insert(Count()); }

TCollectionItem* TCollection::Insert(int32_t Index) {
  // Count() itself is accepted, which Add() relies on: with 3 items, 0 to 3 pass and 4 throws.
  if (Index < 0 || Index > Count()) throw EListError(Format(u"List index out of bounds (%d)", {Index}));
  auto item = FItemFactory(this);
  item->FCollection = this;
  item->FID = FNextID++;
  // Taken before the move, which leaves item null.
  TCollectionItem* raw = item.get();
  FItems.insert(FItems.begin() + Index, std::move(item));
  Update(nullptr);
  return raw;
}

TCollectionItem* TCollection::AddItem(std::unique_ptr<TCollectionItem> AItem) {
  if (!AItem) throw EListError(u"Cannot add an empty item");
  // Replaces whatever collection the item was built with.
  AItem->FCollection = this;
  AItem->FID = FNextID++;
  TCollectionItem* raw = AItem.get();
  FItems.push_back(std::move(AItem));
  Update(nullptr);
  return raw;
}

void TCollection::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {Index}));
  FItems.erase(FItems.begin() + Index);
  Update(nullptr);
}

void TCollection::Clear() {
  FItems.clear();
  Update(nullptr);
}

TCollectionItem* TCollection::Items(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {Index}));
  return FItems[static_cast<size_t>(Index)].get();
}

int32_t TCollection::IndexOf(const TCollectionItem* Item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == Item) return static_cast<int32_t>(i);
  return -1;
}

void TCollection::Assign(const TPersistent* Source) {
  if (const auto* src = dynamic_cast<const TCollection*>(Source)) {
    // Clearing would otherwise destroy the items about to be copied.
    if (src == this) return;
    FItems.clear();
    for (const auto& item : src->FItems) Add()->Assign(item.get());
    return;
  }
  TPersistent::Assign(Source);
}

}  // namespace vlk
