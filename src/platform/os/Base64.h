// Base64 (RFC 4648, with padding) for the texts the updater writes and reads:
// protected passwords and PEM certificate files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlk {

std::string EncodeBase64(const uint8_t* Data, size_t Length);
inline std::string EncodeBase64(const std::vector<uint8_t>& Data) { return EncodeBase64(Data.data(), Data.size()); }
// Decodes Text, which may hold line breaks and blanks between the groups
// (as PEM does); false when anything else is wrong with it.
bool DecodeBase64(const std::string& Text, std::vector<uint8_t>& Out);

}  // namespace vlk
