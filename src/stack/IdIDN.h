// Internationalised host names through the host's IDN services, which only
// hosts before version 6.2 need (later ones convert inside getaddrinfo).
#pragma once

#include <cstdint>

#include "platform/rtl/Modules.h"
#include "platform/rtl/Strings.h"

namespace vlk {

using TIdnToAsciiProc = int32_t(VLK_WINAPI*)(uint32_t dwFlags, const char16_t* lpUnicodeCharStr, int32_t cchUnicodeChar,
                                             char16_t* lpASCIICharStr, int32_t cchASCIIChar);
using TIdnToUnicodeProc = int32_t(VLK_WINAPI*)(uint32_t dwFlags, const char16_t* lpASCIICharStr, int32_t cchASCIIChar,
                                               char16_t* lpUnicodeCharStr, int32_t cchUnicodeChar);

extern TIdnToAsciiProc IdnToAscii;
extern TIdnToUnicodeProc IdnToUnicode;
extern FARPROC IdnToNameprepUnicode, IsNormalizedString, NormalizeString;
extern FARPROC DownlevelGetLocaleScripts, DownlevelGetStringScripts, DownlevelVerifyScripts;

// Loads "IdnDL.dll" and "Normaliz.dll" where present; missing ones leave the
// variables empty and raise nothing.
void InitIDNLibrary();
void CloseIDNLibrary();
// Conversion is in use only on hosts before 6.2 with both functions found.
bool UseIDNAPI();
// The ASCII (Punycode) form; raises EOSError when the service fails.
String IDNToPunnyCode(const String& AIDN);

}  // namespace vlk
