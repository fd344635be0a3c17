/*
 * Gives integers, booleans and object lists operations that are each atomic under a lock. The
 * value types share the critical section in TIdThreadSafe and the lists use their own TThreadList
 * lock, both held through scope objects so that an exception still unlocks. Atomicity covers one
 * call: a result such as Count or IsEmpty may be out of date as soon as it returns. The list code
 * locks again while already holding the lock, so that lock has to be re-entrant.
 */
#include "core/IdThreadSafe.h"

namespace vlk {

namespace {
// Holds a TIdThreadSafe lock for a scope, so a failing operation still unlocks.
class TScopedLock {
 public:
  explicit TScopedLock(TIdThreadSafe& AOwner) : FOwner(AOwner) { FOwner.Lock(); }
  ~TScopedLock() { FOwner.Unlock(); }
  TScopedLock(const TScopedLock&) = delete;
  TScopedLock& operator=(const TScopedLock&) = delete;

 private:
  TIdThreadSafe& FOwner;
};

// Holds a locked list's lock for a scope.
class TListLock {
 public:
  // The reference from LockList is meant for use only while this object lives, since the
  // destructor gives up the lock.
  explicit TListLock(TThreadList<TObject*>& AList) : FList(AList), FItems(AList.LockList()) {}
  ~TListLock() { FList.UnlockList(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;
  std::vector<TObject*>& Items() { return FItems; }

 private:
  TThreadList<TObject*>& FList;
  std::vector<TObject*>& FItems;
};

// Goes through unsigned because signed overflow is undefined: 2147483647 + 1 becomes -2147483648.
int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t WrappingSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

TIdThreadSafe::TIdThreadSafe() : FCriticalSection(std::make_unique<TCriticalSection>()) {}
TIdThreadSafe::~TIdThreadSafe() = default;
void TIdThreadSafe::Lock() { FCriticalSection->Enter(); }
void TIdThreadSafe::Unlock() { FCriticalSection->Leave(); }

int32_t TIdThreadSafeInteger::Value() {
  TScopedLock l(*this);
  return FValue;
}

void TIdThreadSafeInteger::SetValue(int32_t AValue) {
  TScopedLock l(*this);
  FValue = AValue;
}

int32_t TIdThreadSafeInteger::Increment() { return Increment(1); }

int32_t TIdThreadSafeInteger::Increment(int32_t AValue) {
  TScopedLock l(*this);
  // The result is the value before the change: at 5, Increment(3) returns 5 and stores 8. Reading
  // it under the same lock gives concurrent callers separate steps of the count.
  const int32_t old = FValue;
  FValue = WrappingAdd(FValue, AValue);
  return old;
}

int32_t TIdThreadSafeInteger::Decrement() { return Decrement(1); }

int32_t TIdThreadSafeInteger::Decrement(int32_t AValue) {
  TScopedLock l(*this);
  const int32_t old = FValue;
  FValue = WrappingSub(FValue, AValue);
  return old;
}

bool TIdThreadSafeBoolean::Value() {
  TScopedLock l(*this);
  return FValue;
}

void TIdThreadSafeBoolean::SetValue(bool AValue) {
  TScopedLock l(*this);
  FValue = AValue;
}

bool TIdThreadSafeBoolean::Toggle() {
  TScopedLock l(*this);
  FValue = !FValue;
  // Returns the new value, unlike Increment and Decrement, which return the old one.
  return FValue;
}

int32_t TIdThreadSafeList::Count() {
  TListLock l(*this);
  return static_cast<int32_t>(l.Items().size());
}

// The comparison is unsigned, so an AValue of 0 gives false even for an empty list.
bool TIdThreadSafeList::IsCountLessThan(uint32_t AValue) { return static_cast<uint32_t>(Count()) < AValue; }

bool TIdThreadSafeList::IsCountLessThan(TIdThreadSafeList* AList, uint32_t AValue) {
  // A missing list counts as below every limit, even 0.
  return AList == nullptr || AList->IsCountLessThan(AValue);
}

bool TIdThreadSafeList::IsEmpty() { return IsCountLessThan(1); }

TObject* TIdThreadSafeList::Pop() {
  TListLock l(*this);
  if (Count() == 0) return nullptr;  // re-enters our own lock
  // Takes the last item, whereas Pull takes the first: from A, B, C, Pop returns C and Pull
  // returns A. Neither frees the item.
  TObject* item = l.Items().back();
  l.Items().pop_back();
  return item;
}

TObject* TIdThreadSafeList::Pull() {
  TListLock l(*this);
  if (l.Items().empty()) return nullptr;
  TObject* item = l.Items().front();
  // Moves all remaining items down by one, so the cost grows with the length of the list.
  l.Items().erase(l.Items().begin());
  return item;
}

void TIdThreadSafeList::Assign(const std::vector<TObject*>& AList) {
  TListLock l(*this);
  // A copy first, so assigning a list to itself keeps its items.
  std::vector<TObject*> items(AList);
  l.Items().clear();
  l.Items().reserve(AList.capacity());
  l.Items().insert(l.Items().end(), items.begin(), items.end());
}

void TIdThreadSafeList::Assign(TThreadList<TObject*>& AThreadList) {
  // The source stays locked until the copy is finished, so its items cannot change halfway; the
  // target's lock is taken second.
  TListLock source(AThreadList);
  Assign(source.Items());
}

TIdThreadSafeObjectList::~TIdThreadSafeObjectList() {
  // Without ownership the items are left alone and only the list itself goes away.
  if (FOwnsObjects) ClearAndFree();
}

void TIdThreadSafeObjectList::ClearAndFree() {
  TListLock l(*this);
  // Empty the list before freeing, so a destructor that looks at the list
  // (or throws) never sees a dangling item.
  std::vector<TObject*> items;
  items.swap(l.Items());
  // The lock is still held here, so other threads wait until every destructor has run.
  for (TObject* item : items) delete item;
}

}  // namespace vlk
