/*
 * Converts between the text forms used in FTP exchanges and native values: time stamps, zone
 * offsets, Unix permissions and hexadecimal numbers. The functions keep no state and share only a
 * constant zone table. Local-time variants shift by the local UTC offset and rely on the GMT ones
 * or on the same digit formatter. Failure differs by group: an impossible date raises, an
 * unreadable zone counts as zero offset, and bad hexadecimal text returns false.
 */
#include "ftp/IdGlobalProtocols.h"

#include <algorithm>
#include <cmath>

#include "global/IdGlobal.h"
#include "platform/rtl/Exceptions.h"

namespace vlk {

// Some abbreviations appear more than once with different offsets. ZoneOffsetText takes the first
// match, so row order decides: EST yields +1100 because that row precedes -0500. Reordering or
// sorting the rows changes results. The array size must also follow the number of rows.
const std::array<TIdZoneOffset, 91> ZoneOffsetTable = {{
    {u"A", u"+0100"},    {u"ACDT", u"+1030"}, {u"ACST", u"+0930"}, {u"ADT", u"-0300"},  {u"AEDT", u"+1100"},
    {u"AEST", u"+1000"}, {u"AKDT", u"-0800"}, {u"AKST", u"-0900"}, {u"AST", u"-0400"},  {u"AWDT", u"+0900"},
    {u"AWST", u"+0800"}, {u"B", u"+0200"},    {u"BST", u"+0100"},  {u"C", u"+0300"},    {u"CDT", u"+1030"},
    {u"CDT", u"-0500"},  {u"CEDT", u"+0200"}, {u"CEST", u"+0200"}, {u"CET", u"+0100"},  {u"CST", u"+1030"},
    {u"CST", u"+0930"},  {u"CST", u"-0600"},  {u"CXT", u"+0700"},  {u"D", u"+0400"},    {u"E", u"+0500"},
    {u"EDT", u"+1100"},  {u"EDT", u"-0400"},  {u"EEDT", u"+0300"}, {u"EEST", u"+0300"}, {u"EET", u"+0200"},
    {u"EST", u"+1100"},  {u"EST", u"+1000"},  {u"EST", u"-0500"},  {u"F", u"+0600"},    {u"G", u"+0700"},
    {u"GMT", u"+0000"},  {u"H", u"+0800"},    {u"HAA", u"-0300"},  {u"HAC", u"-0500"},  {u"HADT", u"-0900"},
    {u"HAE", u"-0400"},  {u"HAP", u"-0700"},  {u"HAR", u"-0600"},  {u"HAST", u"-1000"}, {u"HAT", u"-0230"},
    {u"HAY", u"-0800"},  {u"HNA", u"-0400"},  {u"HNC", u"-0600"},  {u"HNE", u"-0500"},  {u"HNP", u"-0800"},
    {u"HNR", u"-0700"},  {u"HNT", u"-0330"},  {u"HNY", u"-0900"},  {u"I", u"+0900"},    {u"IST", u"+0100"},
    {u"K", u"+1000"},    {u"L", u"+1100"},    {u"M", u"+1200"},    {u"MDT", u"-0600"},  {u"MEHSZ", u"+0300"},
    {u"MESZ", u"+0200"}, {u"MEZ", u"+0100"},  {u"MSD", u"+0400"},  {u"MSK", u"+0300"},  {u"MST", u"-0700"},
    {u"N", u"-0100"},    {u"NDT", u"-0230"},  {u"NFT", u"+1130"},  {u"NST", u"-0330"},  {u"O", u"-0200"},
    {u"P", u"-0300"},    {u"PDT", u"-0700"},  {u"PST", u"-0800"},  {u"Q", u"-0400"},    {u"R", u"-0500"},
    {u"S", u"-0600"},    {u"T", u"-0700"},    {u"U", u"-0800"},    {u"UT", u"+0000"},   {u"UTC", u"+0000"},
    {u"V", u"-0900"},    {u"W", u"-1000"},    {u"WDT", u"+0900"},  {u"WEDT", u"+0100"}, {u"WEST", u"+0100"},
    {u"WET", u"+0000"},  {u"WST", u"+0900"},  {u"WST", u"+0800"},  {u"X", u"-1100"},    {u"Y", u"-1200"},
    {u"Z", u"+0000"},
}};

namespace {

// A field that does not fit the encoders' 16-bit arguments becomes a value
// every encoder refuses, so it raises the same conversion error as any other
// impossible date or time instead of wrapping into a valid one.
uint16_t EncoderField(int32_t AValue) {
  // Without this check a plain cast would wrap, turning 65536 into 0, which is a valid hour.
  return AValue < 0 || AValue > 65535 ? uint16_t{65535} : static_cast<uint16_t>(AValue);
}

// Positions count from 1. A missing or non-numeric field reads as 0, so a stamp with only a date
// means midnight, while a missing month or day becomes 0 and is refused by the encoder.
int32_t FieldAt(const String& S, int64_t AIndex, int64_t ACount) {
  return TrimmedStrToIntDef(Copy(S, AIndex, ACount), 0);
}

String ReplaceBlanksWithZeros(String S) {
  std::replace(S.begin(), S.end(), u' ', u'0');
  return S;
}

// Pads with blanks, not zeros, so callers must pass the finished text through
// ReplaceBlanksWithZeros. 2024-03-05 07:08:09 comes out as "2024 3 5 7 8 9" and ends as
// "20240305070809". Milliseconds are handed back separately because callers differ on when to
// print them.
String StampDigits(TDateTime ATimeStamp, uint16_t& VMSec) {
  uint16_t y, m, d, h, n, s;
  DecodeDateTime(ATimeStamp, y, m, d, h, n, s, VMSec);
  return FormatInvariant(u"%4d%2d%2d%2d%2d%2d", {y, m, d, h, n, s});
}

}  // namespace

TDateTime MLSTextToGMT(const String& S) {
  // Empty text means no time stamp and gives 0 instead of a conversion error.
  if (S.empty()) return 0;
  const int32_t year = FieldAt(S, 1, 4), month = FieldAt(S, 5, 2), day = FieldAt(S, 7, 2);
  const int32_t hour = FieldAt(S, 9, 2), minute = FieldAt(S, 11, 2), second = FieldAt(S, 13, 2);
  int32_t msec = 0;
  const auto dot = S.find(u'.');
  if (dot != String::npos) msec = TrimmedStrToIntDef(S.substr(dot + 1), 0);
  // The encoder keeps dates before 1899-12-30 in the runtime's form (whole
  // days negative, time of day counted forward), which a plain sum would not.
  return EncodeDateTime(EncoderField(year), EncoderField(month), EncoderField(day), EncoderField(hour),
                        EncoderField(minute), EncoderField(second), EncoderField(msec));
}

TDateTime MLSTextToLocal(const String& S) {
  // Tested here as well, because otherwise the offset would be added to the 0 that stands for no
  // time stamp.
  if (S.empty()) return 0;
  return MLSTextToGMT(S) + LocalOffsetFromUTC();
}

String GMTToMLSText(TDateTime ATimeStamp, bool AIncludeMSecs) {
  uint16_t msec = 0;
  String text = StampDigits(ATimeStamp, msec);
  // A zero fraction is left out even when milliseconds are wanted; 7 ms becomes ".007" once the
  // blanks are replaced.
  if (AIncludeMSecs && msec != 0) text += FormatInvariant(u".%3d", {msec});
  return ReplaceBlanksWithZeros(std::move(text));
}

String LocalToMLSText(TDateTime ATimeStamp, bool AIncludeMSecs) {
  return GMTToMLSText(ATimeStamp - LocalOffsetFromUTC(), AIncludeMSecs);
}

String LocalToMDTMText(TDateTime ATimeStamp, bool AIncludeMSecs, bool AIncludeOffset) {
  uint16_t msec = 0;
  String text = StampDigits(ATimeStamp, msec);
  // Unlike GMTToMLSText, this prints the fraction even when it is zero, as ".000".
  if (AIncludeMSecs) text += FormatInvariant(u".%3d", {msec});
  if (AIncludeOffset) {
    const TDateTime offset = LocalOffsetFromUTC();
    uint16_t h, n, s, ms;
    // The time is decoded from the absolute value and the sign is put back afterwards, so hours
    // and minutes are plain magnitudes.
    DecodeTime(std::fabs(offset), h, n, s, ms);
    int32_t minutes = h * 60 + n;
    if (offset < 0) minutes = -minutes;
    // The offset is written in minutes, not as hours and minutes: five and a half hours ahead of
    // UTC gives "+330", five hours behind gives "-300". IntToStr supplies the minus sign itself,
    // so only the plus is added.
    text += minutes >= 0 ? u"+" + IntToStr(minutes) : IntToStr(minutes);
  }
  return ReplaceBlanksWithZeros(std::move(text));
}

String ZoneOffsetText(const String& AZone) {
  for (const TIdZoneOffset& row : ZoneOffsetTable)
    if (SameText(row.Zone, AZone)) return String(row.Offset);
  // An unknown zone gets an offset that GMTOffsetFromText turns into zero, so it is treated like
  // UTC.
  return u"-0000";
}

// The result is a fraction of a day, to be added to a date value: "-0600" gives -0.25. Only the
// part before the first blank counts, so a trailing remark such as "(CST)" is ignored.
TDateTime GMTOffsetFromText(const String& S) {
  String text = Trim(S);
  const auto blank = text.find(u' ');
  if (blank != String::npos) text.resize(blank);
  if (text.empty()) return 0;
  if (text[0] == u'-' || text[0] == u'+') {
    // Accepts the colon form by reducing "+05:30" to "+0530", which then passes the five-character
    // test below.
    if (text.size() == 6 && text[3] == u':') text.erase(3, 1);
    if (text.size() != 5 || !std::all_of(text.begin() + 1, text.end(), IsDigitChar)) return 0;
  } else {
    text = ZoneOffsetText(text);
  }
  try {
    const TDateTime t = EncodeTime(static_cast<uint16_t>(TrimmedStrToInt(text.substr(1, 2))),
                                   static_cast<uint16_t>(TrimmedStrToInt(text.substr(3, 2))), 0, 0);
    return text[0] == u'-' ? -t : t;
  } catch (const Exception&) {
    // Digits that make no valid time, such as 99 minutes, end here and count as no offset.
    return 0;
  }
}

Char PermissionChar(uint32_t AMode, uint32_t ABit, Char AChar) { return (AMode & ABit) == ABit ? AChar : u'-'; }

// The first bit takes precedence, so a special flag hides the execute bit that shares its column.
Char PermissionCharOfTwo(uint32_t AMode, uint32_t ABit1, uint32_t ABit2, Char AChar1, Char AChar2) {
  const Char c = PermissionChar(AMode, ABit1, AChar1);
  return c != u'-' ? c : PermissionChar(AMode, ABit2, AChar2);
}

// The decimal masks are the usual Unix mode bits: 256 is octal 400, owner read, and 2048 is octal
// 4000, set-user-id. Mode 493, octal 755, gives "rwxr-xr-x".
String ModeToPermissionText(uint32_t AMode) {
  String s(9, u'-');
  s[0] = PermissionChar(AMode, 256, u'r');
  s[1] = PermissionChar(AMode, 128, u'w');
  s[2] = PermissionCharOfTwo(AMode, 2048, 64, u's', u'x');
  s[3] = PermissionChar(AMode, 32, u'r');
  s[4] = PermissionChar(AMode, 16, u'w');
  s[5] = PermissionCharOfTwo(AMode, 1024, 8, u's', u'x');
  s[6] = PermissionChar(AMode, 4, u'r');
  s[7] = PermissionChar(AMode, 2, u'w');
  s[8] = PermissionCharOfTwo(AMode, 512, 1, u't', u'x');
  return s;
}

// Takes the octal digits written as a decimal number, as in a chmod argument. For 4755 the digits
// give 2048 + 448 + 40 + 5 = 2541, which prints as "rwsr-xr-x".
String DigitsToPermissionText(int32_t ADigits) {
  const auto digit = [ADigits](int32_t APower) { return static_cast<uint32_t>(ADigits / APower % 10) & 7u; };
  // Each octal digit is three mode bits; the thousands digit holds
  // set-user-id (4), set-group-id (2) and sticky (1).
  const uint32_t mode = (digit(1000) << 9) | (digit(100) << 6) | (digit(10) << 3) | digit(1);
  return ModeToPermissionText(mode);
}

bool TryHexToUInt64(StringView AText, uint64_t& VValue) {
  if (AText.empty()) return false;
  uint64_t v = 0;
  for (Char c : AText) {
    uint32_t d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    // Tested before multiplying: above this bound the top four bits are in use and another digit
    // would push them out. Leading zeros do not count towards the limit.
    if (v > (UINT64_MAX >> 4)) return false;
    v = v * 16 + d;
  }
  // Written only on success, so the caller's variable keeps its earlier value when the text is
  // rejected.
  VValue = v;
  return true;
}

}  // namespace vlk
