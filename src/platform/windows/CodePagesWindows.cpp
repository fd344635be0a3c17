// The host converter of CodePages.cpp on Windows: the system's
// MultiByteToWideChar and WideCharToMultiByte, never with "best fit"
// look-alikes, and the system's own ANSI and OEM code pages.
#include <climits>

#include "platform/rtl/CodePageHost.h"
#include "platform/rtl/CodePages.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

namespace codepage_host {

namespace {
// Code pages whose converter takes no flags and no default character.
bool TakesNoFlags(uint32_t cp) { return (cp >= 50220 && cp <= 50229) || (cp >= 57002 && cp <= 57011) || cp == 42; }
int Clamped(size_t n) { return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n); }
}  // namespace

bool Available(uint32_t ACodePage, const char*) { return win32::HostCodePageValid(ACodePage); }

bool DecodeByte(uint32_t ACodePage, const char*, uint8_t AByte, char16_t& AChar) {
  char16_t out[2];
  if (win32::HostBytesToWide(ACodePage, win32::kHostErrInvalidChars, &AByte, 1, out, 2) != 1) return false;
  AChar = out[0];
  return true;
}

namespace {
bool DecodeStrictly(uint32_t ACodePage, const uint8_t* ABytes, int ACount, std::u16string& AResult) {
  const int need = win32::HostBytesToWide(ACodePage, win32::kHostErrInvalidChars, ABytes, ACount, nullptr, 0);
  if (need <= 0) return false;
  const size_t at = AResult.size();
  AResult.resize(at + static_cast<size_t>(need));
  const int got =
      win32::HostBytesToWide(ACodePage, win32::kHostErrInvalidChars, ABytes, ACount, AResult.data() + at, need);
  AResult.resize(at + (got > 0 ? static_cast<size_t>(got) : 0));
  return got > 0;
}
}  // namespace

bool Decode(uint32_t ACodePage, const char*, const uint8_t* ABytes, size_t ACount, bool AStrict,
            std::u16string& AResult) {
  const int n = Clamped(ACount);
  if (n <= 0) return n == 0;
  if (DecodeStrictly(ACodePage, ABytes, n, AResult)) return true;
  if (AStrict) return false;
  // The system writes its own default character (U+30FB in 932) for an
  // invalid sequence; here, as on every host, it becomes U+FFFD: character by
  // character, the shortest run of bytes that decodes is one character, and a
  // byte that starts none is replaced.
  for (int i = 0; i < n;) {
    int length = 1;
    while (length <= 4 && i + length <= n && !DecodeStrictly(ACodePage, ABytes + i, length, AResult)) ++length;
    if (length <= 4 && i + length <= n) {
      i += length;
    } else {
      AResult.push_back(char16_t(0xFFFD));
      ++i;
    }
  }
  return true;
}

bool Encode(uint32_t ACodePage, const char*, const char16_t* AText, size_t ACount, const uint8_t* ADefault,
            size_t ADefaultLength, bool AStrict, std::vector<uint8_t>& AResult, bool& AUsedDefault) {
  const int n = Clamped(ACount);
  if (n <= 0) return n == 0;
  char def[3] = {0, 0, 0};
  for (size_t i = 0; ADefault != nullptr && i < ADefaultLength && i < 2; ++i) def[i] = static_cast<char>(ADefault[i]);
  const bool plain = TakesNoFlags(ACodePage);
  const uint32_t flags = plain ? 0 : win32::kHostNoBestFit;
  const char* defArg = plain || ADefault == nullptr ? nullptr : def;
  bool used = false;
  bool* usedArg = plain ? nullptr : &used;
  const int need = win32::HostWideToBytes(ACodePage, flags, AText, n, nullptr, 0, defArg, usedArg);
  if (need <= 0) return false;
  AResult.resize(static_cast<size_t>(need));
  const int got = win32::HostWideToBytes(ACodePage, flags, AText, n, AResult.data(), need, defArg, usedArg);
  if (got <= 0) return false;
  AResult.resize(static_cast<size_t>(got));
  if (used && AStrict) return false;
  AUsedDefault = AUsedDefault || used;
  return true;
}

}  // namespace codepage_host

uint32_t GetACP() { return win32::HostAnsiCodePage(); }
uint32_t GetOEMCP() { return win32::HostOemCodePage(); }

}  // namespace vlk
