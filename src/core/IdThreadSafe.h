// Values and lists whose every access is serialised by their own lock, so one
// thread may set a flag or counter (or add and take items) while another
// reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Collections.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/Threads.h"

namespace vlk {

class TIdThreadSafe : public TObject {
 public:
  TIdThreadSafe();
  ~TIdThreadSafe() override;

  void Lock();
  void Unlock();
  String ClassName() const override { return u"TIdThreadSafe"; }

 protected:
  std::unique_ptr<TCriticalSection> FCriticalSection;
};

class TIdThreadSafeInteger : public TIdThreadSafe {
 public:
  int32_t Value();
  void SetValue(int32_t AValue);
  // Each returns the value held before the change. The arithmetic wraps like
  // the 32-bit register it models instead of overflowing.
  int32_t Increment();
  int32_t Increment(int32_t AValue);
  int32_t Decrement();
  int32_t Decrement(int32_t AValue);
  String ClassName() const override { return u"TIdThreadSafeInteger"; }

 protected:
  int32_t FValue = 0;
};

class TIdThreadSafeBoolean : public TIdThreadSafe {
 public:
  bool Value();
  void SetValue(bool AValue);
  // Inverts the value and returns the new one.
  bool Toggle();
  String ClassName() const override { return u"TIdThreadSafeBoolean"; }

 protected:
  bool FValue = false;
};

// A list of object references under one re-entrant lock.
class TIdThreadSafeList : public TObject, public TThreadList<TObject*> {
 public:
  int32_t Count();
  bool IsCountLessThan(uint32_t AValue);
  // The classic form answers true for "no list at all"; callers holding a
  // possibly missing list use this one.
  static bool IsCountLessThan(TIdThreadSafeList* AList, uint32_t AValue);
  bool IsEmpty();
  // Removes and returns the last item; nullptr when empty.
  TObject* Pop();
  // Removes and returns the first item; nullptr when empty.
  TObject* Pull();
  // Replaces the contents with AList's items in their order.
  void Assign(const std::vector<TObject*>& AList);
  // The same from another locked list; its lock is taken first, then ours.
  void Assign(TThreadList<TObject*>& AThreadList);
  String ClassName() const override { return u"TIdThreadSafeList"; }
};

class TIdThreadSafeObjectList : public TIdThreadSafeList {
 public:
  ~TIdThreadSafeObjectList() override;

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }
  // Frees every item, first to last, then empties the list.
  void ClearAndFree();
  String ClassName() const override { return u"TIdThreadSafeObjectList"; }

 private:
  bool FOwnsObjects = false;
};

}  // namespace vlk
