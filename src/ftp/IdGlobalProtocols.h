// Conversions between the texts of FTP replies and listings and values: the
// compact time stamps of MDTM, MFMT and the MLSx "modify" facts, the zone
// offsets servers announce, and Unix permission texts.
#pragma once

#include <array>
#include <cstdint>

#include "platform/rtl/DateTime.h"
#include "platform/rtl/Strings.h"

namespace vlk {

struct TIdZoneOffset {
  StringView Zone;    // abbreviation
  StringView Offset;  // sign and HHMM
};

// Searched in order, first match ignoring case wins: an abbreviation used by
// several zones resolves to its first row.
extern const std::array<TIdZoneOffset, 91> ZoneOffsetTable;

// "YYYYMMDDHHMMSS" with an optional "." and milliseconds (".5" is 5 ms).
// Empty text gives 0; missing characters read as 0. An impossible date or
// time raises EConvertError.
TDateTime MLSTextToGMT(const String& S);
// MLSTextToGMT plus the local offset from UTC.
TDateTime MLSTextToLocal(const String& S);
// Fourteen digits, then ".mmm" when AIncludeMSecs and the milliseconds are
// not 0.
String GMTToMLSText(TDateTime ATimeStamp, bool AIncludeMSecs = true);
// GMTToMLSText of the UTC time of a local time.
String LocalToMLSText(TDateTime ATimeStamp, bool AIncludeMSecs = true);
// Fourteen digits of ATimeStamp as it is, ".mmm" whenever AIncludeMSecs, and
// with AIncludeOffset the local offset from UTC in minutes ("+180", "-300",
// "+0").
String LocalToMDTMText(TDateTime ATimeStamp, bool AIncludeMSecs, bool AIncludeOffset);

// The offset text of a zone abbreviation; "-0000" for an unknown one.
String ZoneOffsetText(const String& AZone);
// "+HHMM", "-HH:MM" or a zone abbreviation (anything after a blank is
// ignored) as a fraction of a day; 0 for anything it cannot read. Never raises.
TDateTime GMTOffsetFromText(const String& S);

// AChar when every bit of ABit is set in AMode, else "-".
Char PermissionChar(uint32_t AMode, uint32_t ABit, Char AChar);
// PermissionChar of the first bit, or of the second when that gives "-".
Char PermissionCharOfTwo(uint32_t AMode, uint32_t ABit1, uint32_t ABit2, Char AChar1, Char AChar2);
// Nine characters "rwxrwxrwx" with set-user-id, set-group-id and sticky as
// "s", "s" and "t".
String ModeToPermissionText(uint32_t AMode);
// The decimal digits of ADigits read as octal digits (755 is rwxr-xr-x,
// 4755 rwsr-xr-x).
String DigitsToPermissionText(int32_t ADigits);

// Hexadecimal digits of either case, as the servers write attribute words
// and checksums; false for an empty text, any other character, or a value
// beyond 64 bits.
bool TryHexToUInt64(StringView AText, uint64_t& VValue);

}  // namespace vlk
