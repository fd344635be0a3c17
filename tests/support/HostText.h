// Reference conversions by the host's own converter (glibc iconv, or the
// system's MultiByteToWideChar and WideCharToMultiByte on Windows), to check
// the library's code pages against something it did not write. Like
// Loopback.cpp, HostText.cpp includes no project header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlk::test {

// The code page is named both ways: by number for Windows, by its iconv
// name for iconv. False when the host cannot convert the input (strictly:
// an invalid or unmappable character fails).
bool ReferenceDecode(uint32_t ACodePage, const char* AIconvName, const std::vector<uint8_t>& AIn, std::u16string& AOut);
bool ReferenceEncode(uint32_t ACodePage, const char* AIconvName, const std::u16string& AIn, std::vector<uint8_t>& AOut);

}  // namespace vlk::test
