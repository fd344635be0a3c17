// String lists: the abstract TStrings and the vector-backed TStringList.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/rtl/Objects.h"
#include "platform/rtl/Strings.h"

namespace vlk {

class TStrings : public TPersistent {
 public:
  virtual int32_t Count() const = 0;
  virtual String Strings(int32_t Index) const = 0;
  virtual void SetStrings(int32_t Index, const String& S) = 0;
  virtual void Insert(int32_t Index, const String& S) = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Clear() = 0;

  virtual int32_t Add(const String& S);
  void AddStrings(const TStrings& Strings);
  // First index of S (case-insensitive, as the classic list does); -1 if none.
  virtual int32_t IndexOf(const String& S) const;
  // Text joins with CR LF (a CR LF after every line); SetText splits at
  // CR LF, LF or a lone CR.
  String Text() const;
  void SetText(const String& value);
  void Assign(const TPersistent* Source) override;
  // Name=Value helpers.
  String Names(int32_t Index) const;
  String Values(const String& Name) const;
  int32_t IndexOfName(const String& Name) const;

  const String& operator[](int32_t) const = delete;
  bool Equals(const TStrings& Other) const;
  String ClassName() const override { return u"TStrings"; }
};

class TStringList : public TStrings {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<String> items);
  int32_t Count() const override { return static_cast<int32_t>(FItems.size()); }
  String Strings(int32_t Index) const override;
  void SetStrings(int32_t Index, const String& S) override;
  void Insert(int32_t Index, const String& S) override;
  void Delete(int32_t Index) override;
  void Clear() override { FItems.clear(); }
  int32_t IndexOf(const String& S) const override;

  // Room for this many items, so that a list whose size is known is filled
  // without regrowing; never drops items.
  int32_t Capacity() const { return static_cast<int32_t>(FItems.capacity()); }
  void SetCapacity(int32_t value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }
  const std::vector<String>& Items() const { return FItems; }
  String ClassName() const override { return u"TStringList"; }

 private:
  void CheckIndex(int32_t Index, bool AllowEnd) const;
  std::vector<String> FItems;
  bool FCaseSensitive = false;
};

}  // namespace vlk
