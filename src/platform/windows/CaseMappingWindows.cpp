// Case mapping of Strings.h on Windows: the invariant locale's simple
// mapping, read once into two tables of every UTF-16 code unit.
#include <memory>

#include "platform/rtl/Strings.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

namespace {
struct CaseTables {
  char16_t Upper[65536];
  char16_t Lower[65536];
};
const CaseTables& Tables() {
  static const std::unique_ptr<CaseTables> tables = [] {
    auto t = std::make_unique<CaseTables>();
    win32::HostCaseTables(t->Upper, t->Lower);
    return t;
  }();
  return *tables;
}
}  // namespace

Char UpCaseChar(Char c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<Char>(c - 32) : c;
  return Tables().Upper[c];
}

Char LowCaseChar(Char c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<Char>(c + 32) : c;
  return Tables().Lower[c];
}

}  // namespace vlk
