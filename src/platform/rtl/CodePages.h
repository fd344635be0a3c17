// The host's code-page converter, with the contract of the Windows functions
// of the same names. UTF-8, UTF-16, UTF-7, ASCII and Latin-1 are converted
// here directly, the same on every host; single-byte code pages through
// tables built once from the host's converter; every other code page through
// that converter: glibc iconv, or the system's own on Windows.
//
// Conversion rules (flags 0):
//   - counting: pass 0 as the output size (and no buffer) to get the count;
//   - text to bytes: a character the code page cannot hold becomes the
//     default character (the caller's, else the code page's "?"); an
//     unpaired surrogate is unmappable too (U+FFFD in UTF-8);
//   - bytes to text: an invalid or truncated sequence becomes U+FFFD (one
//     per maximal invalid subpart in UTF-8).
// Failures return 0 and leave a code for CodePageLastError().
#pragma once

#include <cstdint>

#include "platform/rtl/Strings.h"

namespace vlk {

constexpr uint32_t CP_ACP = 0;
constexpr uint32_t CP_OEMCP = 1;
constexpr uint32_t CP_UTF7 = 65000;
constexpr uint32_t CP_UTF8 = 65001;

// Fail instead of substituting (MultiByteToWideChar / WideCharToMultiByte).
constexpr uint32_t MB_ERR_INVALID_CHARS = 0x00000008;
constexpr uint32_t WC_ERR_INVALID_CHARS = 0x00000080;

constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;

constexpr int MAX_DEFAULTCHAR = 2;
constexpr int MAX_LEADBYTES = 12;

struct CPINFO {
  uint32_t MaxCharSize;                  // most bytes one character takes
  uint8_t DefaultChar[MAX_DEFAULTCHAR];  // written for unmappable text
  uint8_t LeadByte[MAX_LEADBYTES];       // ranges of lead bytes, pairs ending in 0,0
};

// The host's "ANSI" code page: the system's on Windows; elsewhere derived
// from the locale variables (LC_ALL, LC_CTYPE, LANG), where a UTF-8 locale,
// or none at all, gives 65001.
uint32_t GetACP();
// The code page of a locale name such as "tr_TR.ISO-8859-9" or "de_DE.utf8";
// a name without a known code set (or "C", "POSIX", "") gives 65001.
uint32_t CodePageOfLocaleName(const char* ALocale);
// The "OEM" code page: the system's on Windows; elsewhere 437 for the code
// pages with no OEM counterpart.
uint32_t GetOEMCP();

// False for a code page this host cannot convert.
bool GetCPInfo(uint32_t CodePage, CPINFO& CPInfo);

// Bytes to UTF-16. cbMultiByte -1 means "up to and including a 0 byte".
// cchWideChar 0 returns the needed count without writing.
int32_t MultiByteToWideChar(uint32_t CodePage, uint32_t dwFlags, const uint8_t* lpMultiByteStr, int32_t cbMultiByte,
                            char16_t* lpWideCharStr, int32_t cchWideChar);

// UTF-16 to bytes. cchWideChar -1 means "up to and including a 0 unit".
// cbMultiByte 0 returns the needed count without writing. lpDefaultChar is a
// 0-terminated replacement (nullptr: the code page's own);
// lpUsedDefaultChar, when given, tells whether a replacement was written.
int32_t WideCharToMultiByte(uint32_t CodePage, uint32_t dwFlags, const char16_t* lpWideCharStr, int32_t cchWideChar,
                            uint8_t* lpMultiByteStr, int32_t cbMultiByte, const uint8_t* lpDefaultChar = nullptr,
                            bool* lpUsedDefaultChar = nullptr);

// The error code of the calling thread's last failed conversion call.
uint32_t CodePageLastError();

// The iconv name behind a Windows code page number, nullptr when unknown.
const char* CodePageIconvName(uint32_t CodePage);

}  // namespace vlk
