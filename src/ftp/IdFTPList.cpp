/*
 * Holds the entries of a directory listing in compact form. A text field is either owned or a
 * pointer into the collection's pool of shared texts, and a raw line is kept as bytes until its
 * String is first asked for. Both pack a flag into the lowest bit of a pointer, so each use masks
 * that bit off. Pooled texts must outlive the entries that point to them, so the pool is emptied
 * only when no entries are left.
 */
#include "ftp/IdFTPList.h"

#include <cstring>
#include <memory>

namespace vlk {

namespace {

bool HasLowerCaseAsciiLetter(const String& S) {
  for (Char c : S)
    if (c >= u'a' && c <= u'z') return true;
  return false;
}

// The static lives for the whole program, so callers can return a reference to it when there is
// nothing stored.
const String& EmptyText() {
  static const String empty;
  return empty;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIdListText

const String& TIdListText::Text() const {
  if (FBits == 0) return EmptyText();
  return *reinterpret_cast<const String*>(FBits & ~uintptr_t{1});
}

// The copy is made before Clear, because AText may be a view of the text this field is about to
// delete.
void TIdListText::SetOwn(StringView AText) {
  auto own = std::make_unique<String>(AText);
  Clear();
  FBits = reinterpret_cast<uintptr_t>(own.release()) | 1;
}

// Stores only the address with the low bit clear, so Clear will not delete it. AText must outlive
// this use and must not be the String the field itself owns.
void TIdListText::SetShared(const String& AText) {
  Clear();
  FBits = reinterpret_cast<uintptr_t>(&AText);
}

void TIdListText::Clear() {
  if ((FBits & 1) != 0) {
    const std::unique_ptr<String> own(reinterpret_cast<String*>(FBits & ~uintptr_t{1}));
  }
  FBits = 0;
}

// ---------------------------------------------------------------------------
// TIdListLine

TIdListLine::~TIdListLine() {
  const std::unique_ptr<String> made(reinterpret_cast<String*>(FState.load(std::memory_order_acquire) & ~uintptr_t{1}));
}

// One character above 0xFF makes the whole line wide: "abc" takes 3 bytes, but with such a
// character added all four are stored at sizeof(Char) bytes each.
void TIdListLine::Set(StringView AText) {
  bool wide = false;
  for (Char c : AText)
    if (c > 0xFF) {
      wide = true;
      break;
    }
  if (wide) {
    FBytes.assign(reinterpret_cast<const char*>(AText.data()), AText.size() * sizeof(Char));
  } else {
    FBytes.assign(AText.size(), '\0');
    for (size_t i = 0; i < AText.size(); ++i) FBytes[i] = static_cast<char>(AText[i]);
  }
  const uintptr_t state = FState.load(std::memory_order_acquire);
  auto* made = reinterpret_cast<String*>(state & ~uintptr_t{1});
  // A String already handed out by Text is refilled in place, so references to it stay valid and
  // show the new line.
  if (made != nullptr) made->assign(AText);
  FState.store(reinterpret_cast<uintptr_t>(made) | (wide ? 1 : 0), std::memory_order_release);
}

void TIdListLine::Set(const TIdListLine& AOther) {
  if (&AOther == this) return;
  FBytes = AOther.FBytes;
  const uintptr_t state = FState.load(std::memory_order_acquire);
  auto* made = reinterpret_cast<String*>(state & ~uintptr_t{1});
  // Copy decodes the other line directly, without making it cache a String of its own.
  if (made != nullptr) *made = AOther.Copy();
  FState.store(reinterpret_cast<uintptr_t>(made) | (AOther.Wide() ? 1 : 0), std::memory_order_release);
}

String TIdListLine::Copy() const {
  if (Wide()) {
    String text(FBytes.size() / sizeof(Char), u'\0');
    std::memcpy(text.data(), FBytes.data(), text.size() * sizeof(Char));
    return text;
  }
  String text(FBytes.size(), u'\0');
  // Going through unsigned char keeps 0xE9 as 0xE9; a signed char would be extended to 0xFFE9.
  for (size_t i = 0; i < FBytes.size(); ++i) text[i] = static_cast<unsigned char>(FBytes[i]);
  return text;
}

// Builds the String on the first call and publishes it with one atomic exchange. That covers
// concurrent readers only; Set changes FBytes without a lock and must not run alongside them.
const String& TIdListLine::Text() const {
  uintptr_t state = FState.load(std::memory_order_acquire);
  if ((state & ~uintptr_t{1}) == 0) {
    if (FBytes.empty()) return EmptyText();
    auto made = std::make_unique<String>(Copy());
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(made.get()) | (state & 1);
    // A reader on another thread may have made it first; then its String is
    // the one, and ours goes.
    if (FState.compare_exchange_strong(state, wanted, std::memory_order_acq_rel, std::memory_order_acquire))
      state = reinterpret_cast<uintptr_t>(made.release()) | (state & 1);
  }
  return *reinterpret_cast<const String*>(state & ~uintptr_t{1});
}

// ---------------------------------------------------------------------------
// TIdFTPListItem

TIdFTPListItem::TIdFTPListItem(TCollection* ACollection) : TCollectionItem(ACollection) {}

void TIdFTPListItem::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdFTPListItem*>(Source);
  if (src == nullptr) {
    TCollectionItem::Assign(Source);
    return;
  }
  if (src == this) return;
  FSize = src->FSize;
  FData.Set(src->FData);
  FFileName = src->FFileName;
  if (src->FLocalFileName.IsSet())
    FLocalFileName.SetOwn(src->FLocalFileName.Text());
  else
    FLocalFileName.Clear();
  FSizeAvail = src->FSizeAvail;
  FModifiedAvail = src->FModifiedAvail;
  FModifiedDate = src->FModifiedDate;
  FModifiedDateGMT = src->FModifiedDateGMT;
  FItemType = src->FItemType;
  FDirError = src->FDirError;
  SetListText(FPermissionDisplay, src->PermissionDisplay());
}

// The local name follows the file name unless it was set to something different. All-capital
// "README.TXT" gives "readme.txt", while "Readme.txt" has a lower-case letter and is kept as it
// is.
void TIdFTPListItem::SetFileName(const String& value) {
  const String& local = LocalFileName();
  if (local.empty() || SameText(local, FFileName)) {
    if (HasLowerCaseAsciiLetter(value))
      FLocalFileName.Clear();
    else
      FLocalFileName.SetOwn(LowerCaseAscii(value));
  }
  FFileName = value;
  // A local name that came out as the name itself needs no copy.
  if (FLocalFileName.IsSet() && FLocalFileName.Text() == FFileName) FLocalFileName.Clear();
}

void TIdFTPListItem::SetLocalFileName(const String& value) {
  if (value == FFileName)
    FLocalFileName.Clear();
  else
    FLocalFileName.SetOwn(value);
}

TIdFTPListItems* TIdFTPListItem::SharingCollection() const {
  // Only an entry that really is in the collection may point into its
  // texts, which go when the collection is emptied. A parser fills the entry
  // it has just added, the last one; any other keeps its own copies.
  auto* items = dynamic_cast<TIdFTPListItems*>(Collection());
  if (items == nullptr || items->Count() == 0 || items->TCollection::Items(items->Count() - 1) != this) return nullptr;
  return items;
}

void TIdFTPListItem::SetListText(TIdListText& AField, StringView AValue, TIdFTPListItems* ASharing) {
  if (AValue.empty())
    AField.Clear();
  else if (ASharing != nullptr)
    AField.SetShared(ASharing->SharedText(AValue));
  else
    AField.SetOwn(AValue);
}

// ---------------------------------------------------------------------------
// TIdFTPListItems

TIdFTPListItems::TIdFTPListItems() : TCollection(ItemClass<TIdFTPListItem>()) {}

TIdFTPListItems::TIdFTPListItems(TItemFactory AItemFactory) : TCollection(std::move(AItemFactory)) {}

// The entries go first: they may point into the shared texts.
TIdFTPListItems::~TIdFTPListItems() { Clear(); }

TIdFTPListItem* TIdFTPListItems::Add() { return As<TIdFTPListItem>(TCollection::Add()); }

int32_t TIdFTPListItems::IndexOf(const TIdFTPListItem* AItem) const { return TCollection::IndexOf(AItem); }

TIdFTPListItem* TIdFTPListItems::Items(int32_t AIndex) const { return As<TIdFTPListItem>(TCollection::Items(AIndex)); }

void TIdFTPListItems::SetItems(int32_t AIndex, const TIdFTPListItem* AItem) { Items(AIndex)->Assign(AItem); }

// A new directory drops the entries of the old one; a name differing only in case leaves both name
// and entries alone.
void TIdFTPListItems::SetDirectoryName(const String& value) {
  if (SameText(FDirectoryName, value)) return;
  FDirectoryName = value;
  Clear();
}

// Equal texts share one String. Fields keep its address, so the container must not move its
// elements as it grows.
const String& TIdFTPListItems::SharedText(StringView AText) {
  auto found = FSharedTexts.find(AText);
  if (found == FSharedTexts.end()) found = FSharedTexts.emplace(AText).first;
  return *found;
}

void TIdFTPListItems::Update(TCollectionItem* AItem) {
  TCollection::Update(AItem);
  // Removing some entries frees no texts, since the remaining ones may still point to them.
  if (Count() == 0) FSharedTexts.clear();
}

}  // namespace vlk
