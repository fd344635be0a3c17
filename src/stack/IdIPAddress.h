// IP address texts: the canonical IPv6 form (which also decides whether a
// text is an IPv6 literal), IPv6 text to words and back, the permissive
// classic IPv4 parser, and a small value object holding either kind.
#pragma once

#include <cstdint>
#include <memory>

#include "global/IdGlobal.h"
#include "stack/IdStackConsts.h"

namespace vlk {

VLK_DECLARE_EXCEPTION(EIdInvalidIPv6Address, EIdException);

// Upper-case groups without leading zeros, "::" expanded, an IPv4 tail as
// two groups; empty when the text is not a valid IPv6 address.
String CanonicalIPv6Text(const String& AText);
// The recommended text form of RFC 5952 (lower case, no leading zeros, the
// longest run of two or more zero groups as "::"), which peers that compare
// addresses as text expect; empty when the text is not a valid IPv6 address.
String CompressedIPv6Text(const String& AText);
// VErr true when the text is not a valid IPv6 address; missing groups are 0.
void TryIPv6TextToWords(const String& AText, TIdIPv6Address& VAddress, bool& VErr);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void IPv6TextToWords(const String& AText, TIdIPv6Address& VAddress);
// Eight groups of exactly four upper-case hexadecimal digits.
String IPv6WordsToText(const TIdIPv6Address& AAddress);
// The classic forms a.b.c.d, a.b.c, a.b and a, each part decimal, octal
// (leading 0) or hexadecimal (0x). Host order, first part most significant.
uint32_t IPv4TextToNumber(const String& AText, bool& VErr);
int64_t OctalTextToInt64(const String& AText);
String IPv4BytesToText(const TIdBytes& ABytes, int32_t AIndex = 0);
// 16 bytes copied unchanged between an array and an address.
TIdIPv6Address ReadIPv6At(const TIdBytes& ABytes, int32_t AIndex = 0);
void WriteIPv6At(const TIdIPv6Address& AAddress, TIdBytes& VBytes, int32_t AIndex = 0);

class TIdIPAddress : public TObject {
 public:
  TIdIPAddress() = default;

  // Tries IPv6 first, then IPv4; nullptr when neither parses.
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const String& AIP);
  static std::unique_ptr<TIdIPAddress> MakeAddressObject(const String& AIP, TIdIPVersion AIPVersion);

  // -1, 0 or +1 as this address is below, equal to or above AIP; VErr when
  // AIP does not parse or is of the other version (result 0 then).
  int32_t CompareAddress(const String& AIP, bool& VErr) const;
  // Network order: 4 bytes for IPv4, 16 for IPv6.
  TIdBytes HToNBytes() const;

  uint32_t IPv4() const { return FIPv4; }
  void SetIPv4(uint32_t value) { FIPv4 = value; }
  TIdIPVersion AddrType() const { return FAddrType; }
  void SetAddrType(TIdIPVersion value) { FAddrType = value; }
  String IPv4AsString() const;
  String IPv6AsString() const;
  String IPAddress() const;
  String ClassName() const override { return u"TIdIPAddress"; }

  TIdIPv6Address IPv6{};

 protected:
  uint32_t FIPv4 = 0;
  TIdIPVersion FAddrType = Id_IPv4;
};

}  // namespace vlk
