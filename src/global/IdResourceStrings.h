// Fixed message texts of the encodings and common helpers. Texts with
// placeholders are filled in with FormatInvariant.
#pragma once

namespace vlk {

inline constexpr char16_t RSInvalidCodePage[] = u"Invalid codepage (%d)";
inline constexpr char16_t RSCharIndexOutOfBounds[] = u"Character index out of bounds (%d)";
inline constexpr char16_t RSInvalidCharCount[] = u"Invalid count (%d)";
inline constexpr char16_t RSInvalidDestinationIndex[] = u"Invalid destination index (%d)";
inline constexpr char16_t RSInvalidDestinationArray[] = u"Invalid destination array";
inline constexpr char16_t RSInvalidSourceArray[] = u"Invalid source array";
inline constexpr char16_t RSInvalidCharPos[] = u"Invalid ACharPos";
inline constexpr char16_t RSFailedTimeZoneInfo[] = u"Failed attempting to retrieve time zone information.";
// Raised by the fixed-width readers and writers when the caller's index
// leaves no room for the value (reading or writing past the array).
inline constexpr char16_t RSByteRangeOutOfBounds[] = u"Byte range out of bounds (index %d, length %d, size %d)";

}  // namespace vlk
