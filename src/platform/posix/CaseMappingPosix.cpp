// Case mapping of Strings.h on POSIX.
#include <locale.h>

#include <clocale>
#include <cwctype>

#include "platform/rtl/Strings.h"

namespace vlk {

namespace {
// glibc's C.UTF-8 locale carries the Unicode simple case mappings and does not
// depend on the user's settings; opened once, never freed.
locale_t CaseLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}
}  // namespace

Char UpCaseChar(Char c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<Char>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  wint_t r = towupper_l(static_cast<wint_t>(c), CaseLocale());
  return r <= 0xFFFF ? static_cast<Char>(r) : c;
}

Char LowCaseChar(Char c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<Char>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  wint_t r = towlower_l(static_cast<wint_t>(c), CaseLocale());
  return r <= 0xFFFF ? static_cast<Char>(r) : c;
}

}  // namespace vlk
