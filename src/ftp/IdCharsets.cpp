#include "ftp/IdCharsets.h"

#include <unordered_map>

namespace vlk {

namespace {

constexpr TIdCharsetEntry kCharsetTable[] = {
#include "IdCharsetTable.inc"
};

// Upper-cased name -> first index, so a look-up compares as SameText does
// (simple upper-case mapping) without scanning the table.
const std::unordered_map<String, int32_t>& CharsetIndexByName() {
  static const std::unordered_map<String, int32_t> index = [] {
    std::unordered_map<String, int32_t> m;
    m.reserve(std::size(kCharsetTable));
    for (size_t i = 0; i < std::size(kCharsetTable); ++i)
      m.emplace(UpperCase(kCharsetTable[i].Name), static_cast<int32_t>(i));
    return m;
  }();
  return index;
}

}  // namespace

const std::span<const TIdCharsetEntry> CharsetTable(kCharsetTable);

TIdCharsetEncodingHook CharsetEncodingHook;

int32_t CharsetIndex(const String& AName) {
  const auto& index = CharsetIndexByName();
  const auto it = index.find(UpperCase(AName));
  return it == index.end() ? 0 : it->second;
}

uint16_t CharsetCodePage(const String& AName) {
  return kCharsetTable[static_cast<size_t>(CharsetIndex(AName))].CodePage;
}

IIdTextEncodingPtr EncodingForCharset(const String& ACharset) {
  if (ACharset.empty()) return EightBitTextEncoding();
  IIdTextEncodingPtr encoding;
  // The hook is the application's code; a failure there must not keep a
  // name from being decoded, so it is treated like an unknown name.
  if (CharsetEncodingHook) {
    try {
      encoding = CharsetEncodingHook(ACharset);
    } catch (...) {
      encoding = nullptr;
    }
    if (encoding) return encoding;
  }
  try {
    const uint16_t codePage = CharsetCodePage(ACharset);
    if (codePage != 0) encoding = TextEncodingForCodePage(codePage);
  } catch (...) {
    encoding = nullptr;
  }
  return encoding ? encoding : EightBitTextEncoding();
}

}  // namespace vlk
