// The host converter behind CodePages.cpp, for the code pages it does not
// convert itself: iconv on POSIX (posix/CodePagesIconv.cpp), the system's
// MultiByteToWideChar and WideCharToMultiByte on Windows
// (windows/CodePagesWindows.cpp). Each call names the code page by number
// and by its iconv name; a host uses the one it understands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vlk::codepage_host {

// Whether the host converts this code page in both directions.
bool Available(uint32_t ACodePage, const char* AIconvName);
// The character one byte stands for in a single-byte code page; false when
// the byte stands for none.
bool DecodeByte(uint32_t ACodePage, const char* AIconvName, uint8_t AByte, char16_t& AChar);
// Bytes to UTF-16; invalid or truncated input becomes the host's replacement
// (false when strict).
bool Decode(uint32_t ACodePage, const char* AIconvName, const uint8_t* ABytes, size_t ACount, bool AStrict,
            std::u16string& AResult);
// UTF-16 to bytes; unmappable characters and unpaired surrogates become the
// default bytes, or the code page's own "?" when ADefault is nullptr (false
// when strict). Never a "best fit" look-alike.
bool Encode(uint32_t ACodePage, const char* AIconvName, const char16_t* AText, size_t ACount, const uint8_t* ADefault,
            size_t ADefaultLength, bool AStrict, std::vector<uint8_t>& AResult, bool& AUsedDefault);

}  // namespace vlk::codepage_host
