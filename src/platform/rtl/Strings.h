// Text as the library sees it: counted UTF-16 strings with 1-based positions,
// and conversions to UTF-8 at the edges (file names, terminal, what()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlk {

using Char = char16_t;
using String = std::u16string;
using StringView = std::u16string_view;

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD; unpaired surrogates become
// U+FFFD in UTF-8 (the only places these are used are edges to the host).
String Utf8ToString(std::string_view s);
std::string StringToUtf8(StringView s);

// Locale-independent Unicode simple case mapping.
Char UpCaseChar(Char c);
Char LowCaseChar(Char c);
String UpperCase(StringView s);
String LowerCase(StringView s);
// ASCII-only case mapping, for protocol keywords.
String UpperCaseAscii(StringView s);
String LowerCaseAscii(StringView s);
// Case-insensitive comparison under simple case mapping (<0, 0, >0).
int CompareText(StringView a, StringView b);
bool SameText(StringView a, StringView b);

// Removes every leading/trailing character up to U+0020.
String Trim(StringView s);
String TrimLeft(StringView s);
String TrimRight(StringView s);

String IntToStr(int64_t v);
String UIntToStr(uint64_t v);
String IntToHex(uint64_t v, int digits);
// The hex digit of the low four bits of v: the one digit table of the
// library, so every encoder agrees on case.
constexpr char HexDigit(uint64_t v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15];
}
// Two hex digits per byte, lower case unless asked (digests, fingerprints).
std::string HexOfBytes(const uint8_t* p, size_t n, bool upper = false);

// 1-based Pos: 0 when not found.
int32_t Pos(StringView sub, StringView s, int32_t offset = 1);
// 1-based Copy, clipped to the string like the classic runtime does.
String Copy(StringView s, int64_t index, int64_t count);

}  // namespace vlk
