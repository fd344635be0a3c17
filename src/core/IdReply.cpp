/*
 * Keeps a reply as a code string and text lines, and keeps collections of replies that serve as
 * tables of default texts. A new code goes through SetCode, which asks the virtual IsValidCode
 * and, inside a TIdReplies, refuses a code another item holds. A reply only refers to its table;
 * UpdateText hands itself to the table, which copies in the text of the entry with the same code.
 */
#include "core/IdReply.h"

#include "core/IdReplyRFC.h"
#include "global/IdGlobal.h"

namespace vlk {

bool TIdReplyClass::InheritsFrom(const TIdReplyClass& ABase) const {
  // Compares addresses, not names, so each reply class must have exactly one class object. The
  // walk starts at this class itself.
  for (const TIdReplyClass* c = this; c != nullptr; c = c->FParent)
    if (c == &ABase) return true;
  return false;
}

TIdReply::TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts)
    : TCollectionItem(ACollection),
      FFormattedReply(std::make_unique<TStringList>()),
      FReplyTexts(AReplyTexts),
      FText(std::make_unique<TStringList>()) {}

TIdReply::~TIdReply() = default;

const TIdReplyClass& TIdReply::ClassType() {
  // Built on first use, so a derived class can take this address as its parent whatever the
  // initialisation order of the source files.
  static const TIdReplyClass cls(u"TIdReply", nullptr, &MakeReplyOf<TIdReply>);
  return cls;
}

void TIdReply::SetCode(const String& AValue) {
  // Setting the same code again keeps the text. It also means the search below cannot find this
  // very item, whose code differs from AValue.
  if (AValue == FCode) return;
  if (!IsValidCode(AValue)) throw EIdException(FormatInvariant(RSReplyInvalidCode, {AValue}));
  if (auto* replies = dynamic_cast<TIdReplies*>(Collection()))
    if (replies->Find(AValue, nullptr) != nullptr)
      throw EIdException(FormatInvariant(RSReplyCodeAlreadyExists, {AValue}));
  // Comes after the checks, so a refused code leaves the old code and text in place.
  Clear();
  FCode = AValue;
}

int32_t TIdReply::NumericCode() const { return TrimmedStrToIntDef(FCode, 0); }

void TIdReply::SetNumericCode(int32_t AValue) { SetCode(IntToStr(AValue)); }

void TIdReply::SetText(const TStrings& AValue) { FText->Assign(&AValue); }

TStrings& TIdReply::ClearFormattedReply() {
  FFormattedReply->Clear();
  return *FFormattedReply;
}

TStrings& TIdReply::FormattedReply() { return ClearFormattedReply(); }

void TIdReply::SetFormattedReply(const TStrings&) { AbstractError(); }

void TIdReply::Clear() {
  FText->Clear();
  FCode.clear();
}

bool TIdReply::IsValidCode(const String&) const { return true; }

bool TIdReply::IsEndMarker(const String&) const { return false; }

void TIdReply::RaiseReplyError() const { AbstractError(); }

bool TIdReply::ReplyExists() const { return !FCode.empty(); }

void TIdReply::SetReply(int32_t ACode, const String& AText) { SetReply(IntToStr(ACode), AText); }

void TIdReply::SetReply(const String& ACode, const String& AText) {
  SetCode(ACode);
  // Needed even for an unchanged code, where SetCode returns early and leaves the old lines.
  FText->SetText(AText);
}

void TIdReply::UpdateText() {
  if (FReplyTexts != nullptr) FReplyTexts->UpdateText(*this);
}

String TIdReply::DisplayName() const {
  if (FText->Count() > 0) return FCode + u" " + FText->Strings(0);
  return FCode;
}

void TIdReply::AssignTo(TPersistent* Dest) const {
  auto* target = dynamic_cast<TIdReply*>(Dest);
  if (target == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (target == this) return;
  if (dynamic_cast<TIdReplyRFC*>(target) != nullptr) {
    // A reply without a number has no code to pass on; writing 0 would be
    // rejected as an invalid code.
    const int32_t code = NumericCode();
    if (code > 0)
      target->SetNumericCode(code);
    else
      target->SetCode(String());
  } else {
    // The target applies its own checks here, before its text is touched, so a duplicate code in
    // its collection raises and leaves it as it was.
    target->SetCode(FCode);
  }
  target->SetText(*FText);
}

// ---------------------------------------------------------------------------

TIdReplies::TIdReplies(TPersistent* AOwner, const TIdReplyClass& AReplyClass)
    : TOwnedCollection(AOwner,
                       [&AReplyClass](TCollection* c) -> std::unique_ptr<TCollectionItem> {
                         // The class object is held by reference and must outlive the collection.
                         // Items get no table, so TIdReply::UpdateText does nothing on them.
                         return AReplyClass.CreateWithReplyTexts(c, nullptr);
                       }),
      FReplyClass(AReplyClass) {}

TIdReply* TIdReplies::Add() { return static_cast<TIdReply*>(TCollection::Add()); }

TIdReply* TIdReplies::Add(int32_t ACode, const String& AText) { return Add(IntToStr(ACode), AText); }

TIdReply* TIdReplies::Add(const String& ACode, const String& AText) {
  TIdReply* item = Add();
  try {
    item->SetReply(ACode, AText);
  } catch (...) {
    Delete(IndexOf(item));
    throw;
  }
  return item;
}

TIdReply* TIdReplies::Find(const String& ACode, const TIdReply* AIgnore) const {
  // SetCode relies on this: many items may have an empty code without counting as duplicates.
  if (ACode.empty()) return nullptr;
  for (int32_t i = 0; i < Count(); ++i) {
    TIdReply* item = Items(i);
    if (item != AIgnore && item->Code() == ACode) return item;
  }
  return nullptr;
}

void TIdReplies::UpdateText(TIdReply& AReply) const {
  if (AReply.Text().Count() != 0) return;
  // Passing AReply as the one to ignore keeps an item of this table from finding itself.
  if (const TIdReply* other = Find(AReply.Code(), &AReply)) AReply.SetText(other->Text());
}

TIdReply* TIdReplies::Items(int32_t Index) const { return static_cast<TIdReply*>(TCollection::Items(Index)); }

void TIdReplies::SetItems(int32_t Index, const TIdReply& AValue) { Items(Index)->Assign(&AValue); }

}  // namespace vlk
