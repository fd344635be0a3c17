/*
 * Converts IPv4 and IPv6 addresses between text, numbers and raw bytes. IPv6 text is first
 * normalised by CanonicalIPv6Text, whose empty result means invalid, and then cut into eight words
 * by TryIPv6TextToWords; IPv4 text goes through IPv4TextToNumber. TIdIPAddress builds on both
 * parsers, and its FAddrType decides which of FIPv4 and IPv6 is meaningful. Parsed values are
 * numeric, with the first part of the address most significant, and HToNBytes puts them into
 * network order.
 */
#include "stack/IdIPAddress.h"

#include <cstring>
#include <vector>

#include "global/IdResourceStrings.h"

namespace vlk {

namespace {

bool IsHexLetter(Char c) { return (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }
bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }

// One hexadecimal group, written without leading zeros; false when out of range.
bool AppendGroup(const String& AGroup, String& VOut) {
  // The "$" prefix marks the number as hexadecimal. Text that does not convert gives -1, which the
  // range test rejects.
  const int32_t v = TrimmedStrToIntDef(u"$" + AGroup, -1);
  if (v < 0 || v > 65535) return false;
  VOut += IntToHex(static_cast<uint64_t>(v), 1);
  VOut += u':';
  return true;
}

}  // namespace

// Expands "::" and a dotted IPv4 tail into plain hexadecimal groups. For example, "::1" becomes
// "0:0:0:0:0:0:0:1".
String CanonicalIPv6Text(const String& AText) {
  if (AText.empty()) return String();
  String s = AText;
  // A zero at an open end gives every "::" a group on both sides, so "::1" is handled as "0::1"
  // and the loops below need no special case for the ends.
  if (s.front() == u':') s.insert(s.begin(), u'0');
  if (s.back() == u':') s.push_back(u'0');

  std::vector<size_t> colons, dots;
  for (size_t i = 0; i < s.size(); ++i) {
    const Char c = s[i];
    if (c == u'.') {
      if (dots.size() == 3) return String();
      dots.push_back(i);
    } else if (c == u':') {
      if (colons.size() == 7) return String();
      colons.push_back(i);
    } else if (IsDigit(c)) {
    } else if (IsHexLetter(c)) {
      // Once a dot has been seen the rest must be the decimal IPv4 tail, so hexadecimal letters
      // are no longer valid.
      if (!dots.empty()) return String();
    } else {
      return String();
    }
  }
  if (dots.empty()) {
    if (colons.size() < 2 || colons.size() > 7) return String();
  } else {
    if (dots.size() != 3 || colons.size() < 2 || colons.size() > 6) return String();
    // The dotted tail has to come last, so no colon may follow its first dot.
    if (colons.back() > dots.front()) return String();
  }

  String out;
  if (!AppendGroup(s.substr(0, colons[0]), out)) return String();
  const size_t missing = (dots.empty() ? 8 : 7) - colons.size();
  bool seenDouble = false;
  for (size_t i = 0; i + 1 < colons.size(); ++i) {
    if (colons[i + 1] == colons[i] + 1) {
      // A second "::" would make the split of the zeros ambiguous. This also rejects ":::", which
      // counts as two adjacent pairs.
      if (seenDouble) return String();
      seenDouble = true;
      for (size_t k = 0; k < missing; ++k) out += u"0:";
    } else if (!AppendGroup(s.substr(colons[i] + 1, colons[i + 1] - colons[i] - 1), out)) {
      return String();
    }
  }
  if (dots.empty()) {
    if (!AppendGroup(s.substr(colons.back() + 1), out)) return String();
    // Removes the colon that AppendGroup puts after each group.
    out.pop_back();
    return out;
  }
  const String parts[4] = {
      s.substr(colons.back() + 1, dots[0] - colons.back() - 1),
      s.substr(dots[0] + 1, dots[1] - dots[0] - 1),
      s.substr(dots[1] + 1, dots[2] - dots[1] - 1),
      s.substr(dots[2] + 1, 3),
  };
  int32_t n[4];
  for (int i = 0; i < 4; ++i) {
    n[i] = TrimmedStrToIntDef(parts[i], -1);
    if (n[i] < 0 || n[i] > 255) return String();
  }
  out += IntToHex(static_cast<uint64_t>(n[0]), 2) + IntToHex(static_cast<uint64_t>(n[1]), 2) + u":" +
         IntToHex(static_cast<uint64_t>(n[2]), 2) + IntToHex(static_cast<uint64_t>(n[3]), 2);
  return out;
}

// Writes the short form, with "::" for one run of zero groups and no leading zeros; invalid text
// gives an empty string. The words 1,0,0,0,0,0,0,1 become "1::1".
String CompressedIPv6Text(const String& AText) {
  TIdIPv6Address words{};
  bool err = false;
  TryIPv6TextToWords(AText, words, err);
  if (err) return String();
  // The longest run of zero groups; the first one on a tie; none shorter than two.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (words[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  String out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += u"::";
      // The loop's own increment supplies the last step past the run.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would make ":::".
    if (!out.empty() && out.back() != u':') out += u':';
    const uint16_t w = words[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const uint16_t digit = (w >> shift) & 0xF;
      // Skips leading zeros but keeps the last digit, so 0x0102 gives "102" and a zero group still
      // gives "0".
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out += static_cast<Char>(HexDigit(digit));
    }
  }
  return out;
}

// On failure VAddress is left untouched. On success each CutToken call takes the next group off
// the front of canon.
void TryIPv6TextToWords(const String& AText, TIdIPv6Address& VAddress, bool& VErr) {
  String canon = CanonicalIPv6Text(AText);
  VErr = canon.empty();
  if (VErr) return;
  for (auto& w : VAddress) w = static_cast<uint16_t>(TrimmedStrToIntDef(u"$" + CutToken(canon, u":"), 0));
}

void IPv6TextToWords(const String& AText, TIdIPv6Address& VAddress) {
  bool err;
  TryIPv6TextToWords(AText, VAddress, err);
  if (err) throw EIdInvalidIPv6Address(FormatInvariant(RSInvalidIPv6Address, {AText}));
}

// Writes all eight groups padded to four digits, without the shortening done by
// CompressedIPv6Text.
String IPv6WordsToText(const TIdIPv6Address& AAddress) {
  String out;
  for (size_t i = 0; i < 8; ++i) {
    if (i) out += u':';
    out += IntToHex(AAddress[i], 4);
  }
  return out;
}

// Expects digits 0 to 7 only, which IPv4TextToNumber checks beforehand; "017" gives 15.
int64_t OctalTextToInt64(const String& AText) {
  uint64_t v = 0;
  for (Char c : AText) v = v * 8 + static_cast<uint64_t>(c - u'0');
  return static_cast<int64_t>(v);
}

// Accepts one to four parts in decimal, octal or hexadecimal, where a last part that comes early
// fills all remaining bytes. In "127.1" the 1 covers three bytes, giving 0x7F000001, the same as
// 127.0.0.1. The result counts only when VErr is false.
uint32_t IPv4TextToNumber(const String& AText, bool& VErr) {
  // Set first so that each early return below reports an error; it is cleared once no part is
  // left.
  VErr = true;
  uint32_t result = 0;
  int32_t remaining = 4;
  String rest = AText;
  for (;;) {
    const String part = CutToken(rest, u".");
    if (part.empty()) {
      VErr = false;
      return result;
    }
    int32_t bytes;
    if (!rest.empty() || remaining <= 1) {
      bytes = 1;
      result <<= 8;
    } else {
      // A lone number such as "2130706433" fills all four bytes. The shift would then be 32, which
      // C++ leaves undefined for a 32-bit value.
      bytes = remaining;
      const int shift = 8 * remaining;
      // A shift by the full width leaves the value as it is.
      if (shift < 32) result <<= shift;
    }
    uint64_t value;
    if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
      if (part.size() == 2) return result;
      for (size_t i = 2; i < part.size(); ++i)
        if (!IsDigit(part[i]) && !IsHexLetter(part[i])) return result;
      value = static_cast<uint64_t>(TrimmedStrToInt64Def(part, 0));
    } else {
      if (!IsNumericText(part)) return result;
      // A leading zero means octal only if every digit is below 8: "010" is 8, while "09" is read
      // as decimal 9.
      bool octal = part[0] == u'0';
      for (Char c : part) octal = octal && c >= u'0' && c <= u'7';
      value =
          octal ? static_cast<uint64_t>(OctalTextToInt64(part)) : static_cast<uint64_t>(TrimmedStrToInt64Def(part, 0));
    }
    // Limits the value to the bytes this part fills, so that it cannot spill into earlier parts;
    // three bytes give the mask 0xFFFFFF.
    const uint64_t mask = bytes >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * bytes)) - 1);
    result += static_cast<uint32_t>(value & mask);
    --remaining;
  }
}

String IPv4BytesToText(const TIdBytes& ABytes, int32_t AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) + 4 > ABytes.size())
    throw EIdException(FormatInvariant(RSByteRangeOutOfBounds, {AIndex, 4, static_cast<int64_t>(ABytes.size())}));
  const size_t i = static_cast<size_t>(AIndex);
  return IntToStr(ABytes[i]) + u"." + IntToStr(ABytes[i + 1]) + u"." + IntToStr(ABytes[i + 2]) + u"." +
         IntToStr(ABytes[i + 3]);
}

// Copies the 16 bytes without swapping, so the words keep the buffer's byte order and any
// conversion is up to the caller. WriteIPv6At mirrors this.
TIdIPv6Address ReadIPv6At(const TIdBytes& ABytes, int32_t AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) + 16 > ABytes.size())
    throw EIdException(FormatInvariant(RSByteRangeOutOfBounds, {AIndex, 16, static_cast<int64_t>(ABytes.size())}));
  TIdIPv6Address a;
  std::memcpy(a.data(), ABytes.data() + AIndex, 16);
  return a;
}

void WriteIPv6At(const TIdIPv6Address& AAddress, TIdBytes& VBytes, int32_t AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) + 16 > VBytes.size())
    throw EIdException(FormatInvariant(RSByteRangeOutOfBounds, {AIndex, 16, static_cast<int64_t>(VBytes.size())}));
  std::memcpy(VBytes.data() + AIndex, AAddress.data(), 16);
}

// IPv6 is tried first. IPv4 text cannot pass there, because an IPv6 address needs at least two
// colons. Text that fits neither form gives nullptr.
std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& AIP) {
  auto r = std::make_unique<TIdIPAddress>();
  bool err;
  TryIPv6TextToWords(AIP, r->IPv6, err);
  if (!err) {
    r->FAddrType = Id_IPv6;
    return r;
  }
  r->FIPv4 = IPv4TextToNumber(AIP, err);
  if (err) return nullptr;
  r->FAddrType = Id_IPv4;
  return r;
}

std::unique_ptr<TIdIPAddress> TIdIPAddress::MakeAddressObject(const String& AIP, TIdIPVersion AIPVersion) {
  auto r = std::make_unique<TIdIPAddress>();
  // Stays true for any other version value, which therefore gives nullptr.
  bool err = true;
  if (AIPVersion == Id_IPv6) {
    TryIPv6TextToWords(AIP, r->IPv6, err);
    r->FAddrType = Id_IPv6;
  } else if (AIPVersion == Id_IPv4) {
    r->FIPv4 = IPv4TextToNumber(AIP, err);
    r->FAddrType = Id_IPv4;
  }
  if (err) return nullptr;
  return r;
}

// The sign is seen from this object: 1 when it is the larger address. Unreadable text or a
// different address family sets VErr and returns 0, so 0 means equal only while VErr is false.
int32_t TIdIPAddress::CompareAddress(const String& AIP, bool& VErr) const {
  auto other = MakeAddressObject(AIP);
  if (!other || other->FAddrType != FAddrType) {
    VErr = true;
    return 0;
  }
  VErr = false;
  if (FAddrType == Id_IPv4) return FIPv4 > other->FIPv4 ? 1 : FIPv4 < other->FIPv4 ? -1 : 0;
  for (size_t i = 0; i < 8; ++i) {
    if (IPv6[i] > other->IPv6[i]) return 1;
    if (IPv6[i] < other->IPv6[i]) return -1;
  }
  return 0;
}

// Shifts make the order independent of the host: 0x7F000001 gives 7F 00 00 01. The result has 4
// bytes for IPv4 and 16 otherwise.
TIdBytes TIdIPAddress::HToNBytes() const {
  TIdBytes b;
  if (FAddrType == Id_IPv4) {
    b = {static_cast<uint8_t>(FIPv4 >> 24), static_cast<uint8_t>(FIPv4 >> 16), static_cast<uint8_t>(FIPv4 >> 8),
         static_cast<uint8_t>(FIPv4)};
  } else {
    for (uint16_t w : IPv6) {
      b.push_back(static_cast<uint8_t>(w >> 8));
      b.push_back(static_cast<uint8_t>(w));
    }
  }
  return b;
}

// Gives an empty string for an address of the other family, as does IPv6AsString.
String TIdIPAddress::IPv4AsString() const {
  if (FAddrType != Id_IPv4) return String();
  return IntToStr(FIPv4 >> 24) + u"." + IntToStr((FIPv4 >> 16) & 0xFF) + u"." + IntToStr((FIPv4 >> 8) & 0xFF) + u"." +
         IntToStr(FIPv4 & 0xFF);
}

String TIdIPAddress::IPv6AsString() const {
  if (FAddrType != Id_IPv6) return String();
  return IPv6WordsToText(IPv6);
}

String TIdIPAddress::IPAddress() const { return FAddrType == Id_IPv6 ? IPv6AsString() : IPv4AsString(); }

}  // namespace vlk
