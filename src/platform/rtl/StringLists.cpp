/*
 * Builds list operations on a few virtual primitives and supplies a vector-backed class that
 * implements them. The abstract class reaches its items only through those virtuals, so other
 * storage gets text splitting, assignment and name lookup without extra code. The vector-backed
 * class checks an index before touching the vector and raises EListError when it is out of range.
 */
#include "platform/rtl/StringLists.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"

namespace vlk {

int32_t TStrings::Add(const String& S) {
  const int32_t i = Count();
  Insert(i, S);
  return i;
}

void TStrings::AddStrings(const TStrings& Strings) {
  for (int32_t i = 0; i < Strings.Count(); ++i) Add(Strings.Strings(i));
}

int32_t TStrings::IndexOf(const String& S) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(Strings(i), S)) return i;
  return -1;
}

String TStrings::Text() const {
  String r;
  for (int32_t i = 0; i < Count(); ++i) {
    r += Strings(i);
    r += u"\r\n";
  }
  return r;
}

void TStrings::SetText(const String& value) {
  Clear();
  size_t start = 0;
  const size_t n = value.size();
  size_t i = 0;
  while (i < n) {
    if (value[i] == u'\r' || value[i] == u'\n') {
      Add(value.substr(start, i - start));
      // CR LF counts as one break, so "a", CR LF, CR LF, "b" gives three items: "a", an empty one
      // and "b".
      if (value[i] == u'\r' && i + 1 < n && value[i + 1] == u'\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // A final line break adds no empty item, so the output of Text() splits back into the same items
  // if none contains a break itself.
  if (start < n) Add(value.substr(start));
}

void TStrings::Assign(const TPersistent* Source) {
  if (const auto* s = dynamic_cast<const TStrings*>(Source)) {
    // Must come before Clear, which would empty the source too.
    if (s == this) return;
    Clear();
    AddStrings(*s);
    return;
  }
  // Reached for null and for sources that are not string lists; the base asks the source or
  // raises.
  TPersistent::Assign(Source);
}

String TStrings::Names(int32_t Index) const {
  const String s = Strings(Index);
  const size_t p = s.find(u'=');
  return p == String::npos ? String() : s.substr(0, p);
}

int32_t TStrings::IndexOfName(const String& Name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const String s = Strings(i);
    const size_t p = s.find(u'=');
    // Items without "=" are skipped, and the first match wins.
    if (p != String::npos && SameText(StringView(s).substr(0, p), Name)) return i;
  }
  return -1;
}

String TStrings::Values(const String& Name) const {
  const int32_t i = IndexOfName(Name);
  if (i < 0) return String();
  const String s = Strings(i);
  // Cuts at the first "=", so "a=b=c" yields "b=c". An empty result can mean a missing name or an
  // empty value; IndexOfName tells them apart.
  return s.substr(s.find(u'=') + 1);
}

bool TStrings::Equals(const TStrings& Other) const {
  if (Count() != Other.Count()) return false;
  for (int32_t i = 0; i < Count(); ++i)
    if (Strings(i) != Other.Strings(i)) return false;
  return true;
}

TStringList::TStringList(std::initializer_list<String> items) : FItems(items) {}

void TStringList::CheckIndex(int32_t Index, bool AllowEnd) const {
  // AllowEnd lets Insert append at Count(). Without it an empty list has limit -1, so every index
  // fails.
  const int32_t limit = AllowEnd ? Count() : Count() - 1;
  if (Index < 0 || Index > limit) throw EListError(Format(u"List index out of bounds (%d)", {Index}));
}

String TStringList::Strings(int32_t Index) const {
  CheckIndex(Index, false);
  return FItems[static_cast<size_t>(Index)];
}

void TStringList::SetStrings(int32_t Index, const String& S) {
  CheckIndex(Index, false);
  FItems[static_cast<size_t>(Index)] = S;
}

void TStringList::Insert(int32_t Index, const String& S) {
  CheckIndex(Index, true);
  FItems.insert(FItems.begin() + Index, S);
}

void TStringList::SetCapacity(int32_t value) {
  if (value > Count()) FItems.reserve(static_cast<size_t>(value));
}

void TStringList::Delete(int32_t Index) {
  CheckIndex(Index, false);
  FItems.erase(FItems.begin() + Index);
}

// FCaseSensitive matters only here; IndexOfName ignores case regardless.
int32_t TStringList::IndexOf(const String& S) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FCaseSensitive ? FItems[i] == S : SameText(FItems[i], S)) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace vlk
