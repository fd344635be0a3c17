/*
 * Turns FTP reply text into usable values and builds some of the text sent back. Passive replies
 * yield a data host and port, and the scope functions sort an address so that a data host the
 * client could not reach can be replaced by the control host. Other functions search a list of
 * feature lines, or pull sizes, directories, time offsets and login challenges out of single
 * replies. The functions keep no state between calls, and results go through return values or
 * output references. Bad input is mostly reported by false, -1, an empty string or asInvalid,
 * while the two passive reply parsers throw.
 */
#include "ftp/IdFTPCommon.h"

#include "platform/rtl/Format.h"
#include "stack/IdIPAddress.h"

namespace vlk {

namespace {

// The text up to the next ADelim (consumed), or all that is left.
String NextField(String& S, Char ADelim) {
  // An empty S gives an empty field, so callers can ask for more fields than the text holds
  // without checking first.
  size_t p = S.find(ADelim);
  String r;
  if (p == String::npos) {
    r = S;
    S.clear();
  } else {
    r = S.substr(0, p);
    S.erase(0, p + 1);
  }
  return r;
}

// A signed decimal integer after trimming; false for anything else
// (hexadecimal forms included: the address replies are decimal).
bool ParseDecimal(const String& AText, int64_t& VValue) {
  String s = Trim(AText);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    neg = s[i] == u'-';
    ++i;
  }
  // Rejects empty text and a lone sign.
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    // Checked before multiplying, so v * 10 + 9 cannot overflow. The largest magnitude accepted is
    // 9223372036854775799, which also makes negating any result well defined.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - u'0');
  }
  VValue = neg ? -v : v;
  return true;
}

// The throwing form of ParseDecimal, for fields where no fallback value makes sense.
int64_t StrictDecimal(const String& AText) {
  int64_t v = 0;
  if (!ParseDecimal(AText, v)) {
    throw EConvertError(Format(u"'%s' is not a valid integer value", {AText}));
  }
  return v;
}

bool SameTextAscii(const String& A, const String& B) { return TextEqualsIgnoreCase(A, B); }

}  // namespace

namespace {

// Four decimal parts of 0..255 each (the form of a 227 reply; the octal and
// hexadecimal forms a resolver would also take are not addresses here).
bool ParseDottedQuad(const String& AIP, uint32_t& VAddress) {
  uint32_t address = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= AIP.size() || AIP[pos] != u'.') return false;
      ++pos;
    }
    size_t digits = 0;
    uint32_t value = 0;
    // Reads up to four digits, so a part that is too long is seen and refused below while value
    // stays under 10000. Leading zeros are read as decimal: "010" is 10.
    while (pos < AIP.size() && AIP[pos] >= u'0' && AIP[pos] <= u'9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(AIP[pos] - u'0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    address = (address << 8) | value;
  }
  if (pos != AIP.size()) return false;
  VAddress = address;
  return true;
}

TIdAddressScope IPv4Scope(uint32_t A) {
  const auto in = [A](uint32_t ANet, int ABits) { return (A >> (32 - ABits)) == (ANet >> (32 - ABits)); };
  if (in(0x00000000, 8)) return asUnspecified;
  if (in(0x7F000000, 8)) return asLoopback;
  if (in(0xA9FE0000, 16)) return asLinkLocal;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return asPrivate;
  if (in(0x64400000, 10)) return asShared;
  if (in(0xE0000000, 4)) return asMulticast;
  if (A == 0xFFFFFFFF) return asBroadcast;
  if (in(0xF0000000, 4)) return asReserved;
  return asPublic;
}

TIdAddressScope IPv6Scope(const TIdIPv6Address& W) {
  const bool firstFiveZero = W[0] == 0 && W[1] == 0 && W[2] == 0 && W[3] == 0 && W[4] == 0;
  const uint32_t tail = (static_cast<uint32_t>(W[6]) << 16) | W[7];
  if (firstFiveZero && W[5] == 0xFFFF) return IPv4Scope(tail);  // ::ffff:a.b.c.d
  if (W[0] == 0x0064 && W[1] == 0xFF9B && W[2] == 0 && W[3] == 0 && W[4] == 0 && W[5] == 0) {
    return IPv4Scope(tail);  // 64:ff9b::a.b.c.d
  }
  if (firstFiveZero && W[5] == 0) {
    if (tail == 0) return asUnspecified;
    if (tail == 1) return asLoopback;
    return asReserved;  // ::a.b.c.d
  }
  if ((W[0] & 0xFFC0) == 0xFE80) return asLinkLocal;
  if ((W[0] & 0xFE00) == 0xFC00 || (W[0] & 0xFFC0) == 0xFEC0) return asPrivate;
  if ((W[0] & 0xFF00) == 0xFF00) return asMulticast;
  return asPublic;
}

}  // namespace

// Tries dotted IPv4 first, then IPv6. Text that is neither, a host name included, gives asInvalid;
// no name is looked up.
TIdAddressScope AddressScopeOfText(const String& AIP) {
  uint32_t v4 = 0;
  if (ParseDottedQuad(AIP, v4)) return IPv4Scope(v4);
  if (CanonicalIPv6Text(AIP).empty()) return asInvalid;
  TIdIPv6Address words{};
  bool err = false;
  TryIPv6TextToWords(AIP, words, err);
  return err ? asInvalid : IPv6Scope(words);
}

bool IsPublicAddressText(const String& AIP) { return AddressScopeOfText(AIP) == asPublic; }

String ChoosePassiveDataHost(const String& AAnnounced, const String& AControl, bool AUseControl) {
  if (AUseControl || AAnnounced == AControl) return AControl;
  const TIdAddressScope controlScope = AddressScopeOfText(AControl);
  switch (AddressScopeOfText(AAnnounced)) {
    case asPublic:
      return AAnnounced;
    case asPrivate:
    case asLinkLocal:
    case asShared:
      // A server behind NAT often announces its private address; its
      // public control address is the one that reaches it.
      return controlScope == asPublic ? AControl : AAnnounced;
    case asLoopback:
      // The server's loopback is ours only when the server is on this host.
      return controlScope == asLoopback ? AAnnounced : AControl;
    // Unspecified, multicast, broadcast, reserved and invalid addresses cannot serve as a data
    // host, so the control host stands in.
    default:
      return AControl;
  }
}

String PortCommandText(const String& AIP, uint16_t APort) {
  String ip = AIP;
  for (auto& c : ip) {
    if (c == u'.') c = u',';
  }
  return Format(u"PORT %s,%d,%d", {ip, static_cast<int32_t>(APort / 256), static_cast<int32_t>(APort % 256)});
}

// The first field is the address family, 1 for IPv4 and 2 for IPv6. The address keeps its own
// punctuation, which is why the fields are split by bars.
String EprtCommandText(const String& AIP, uint16_t APort, bool AIPv6) {
  return Format(u"EPRT |%s|%s|%d|", {String(AIPv6 ? u"2" : u"1"), AIP, static_cast<int32_t>(APort)});
}

void ParsePassiveReplyText(const String& AText, String& VIP, uint16_t& VPort) {
  String s = Trim(AText);
  // 1-based positions, 0 when absent, as the reply forms are described.
  size_t l = s.find(u'(') == String::npos ? 0 : s.find(u'(') + 1;
  size_t r = s.find(u')') == String::npos ? 0 : s.find(u')') + 1;
  // Without parentheses the numbers are taken from after the last space to the end, or from the
  // whole text if it has no space.
  if (l == 0) l = s.rfind(u' ') == String::npos ? 0 : s.rfind(u' ') + 1;
  if (r == 0) r = s.size() + 1;
  // Since l is 1-based, it is also the 0-based index of the character after the parenthesis.
  // Nothing between the bounds leaves an empty string, and StrictDecimal then throws.
  s = r > l + 1 ? s.substr(l, r - l - 1) : String();
  // Address fields that are decimal bytes are written without leading
  // zeros, so no resolver reads "010" as an octal number; others stay as
  // they came (they never name a usable address).
  String ip;
  String canonical;
  bool decimal = true;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      ip += u'.';
      canonical += u'.';
    }
    const String field = NextField(s, u',');
    ip += field;
    int64_t value = 0;
    decimal = decimal && ParseDecimal(field, value) && value >= 0 && value <= 255;
    if (decimal) canonical += Format(u"%d", {value});
  }
  VIP = decimal ? canonical : ip;
  // VIP is already assigned here, so a throw from either port field leaves it changed and VPort
  // untouched.
  int64_t hi = StrictDecimal(NextField(s, u','));
  int64_t lo = StrictDecimal(NextField(s, u','));
  VPort = static_cast<uint16_t>(((hi & 0xFF) << 8) | (lo & 0xFF));
}

// Only the port is taken from the reply; the host is the control connection's. "(|||6446|)" gives
// port 6446. Both outputs are written only after the port has passed its range check.
void ParseExtendedPassiveText(const String& AReply, const String& AControlHost, String& VIP, uint16_t& VPort) {
  String s = Trim(AReply);
  size_t l = s.find(u'(');
  size_t r = s.find(u')');
  if (l != String::npos && r != String::npos && r > l) {
    s = s.substr(l + 1, r - l - 1);
  } else {
    s.clear();
  }
  String portText;
  if (!s.empty()) {
    // The delimiter is whatever character comes first inside the parentheses, so bars are not
    // assumed.
    Char d = s[0];
    s.erase(0, 1);  // the opening delimiter ends the first (empty) field
    NextField(s, d);
    NextField(s, d);  // the address field
    portText = Trim(NextField(s, d));
  }
  int64_t port = 0;
  // Missing or non-numeric text becomes port 0, so it fails the same range check and raises the
  // same exception.
  if (!ParseDecimal(portText, port)) port = 0;
  if (port < 1 || port > 65535) {
    throw EIdFTPServerSentInvalidPort(Format(RSFTPServerSentInvalidPort, {portText}));
  }
  VIP = AControlHost;
  VPort = static_cast<uint16_t>(port);
}

// Cuts at the first space, so a line that begins with a space yields an empty word.
String FeatureWord(const String& ALine) {
  size_t p = ALine.find(u' ');
  return p == String::npos ? ALine : ALine.substr(0, p);
}

bool CapabilitiesHave(const TStrings& ACapabilities, const String& ACmd) {
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    if (SameTextAscii(FeatureWord(TrimLeft(ACapabilities.Strings(i))), ACmd)) return true;
  }
  return false;
}

// Collects the semicolon-separated items of the first line whose word is ACmd: "MLST Type*;Size*;"
// gives "Type*" and "Size*". AResults is cleared first, so it must not be the same list as
// ACapabilities, and it stays empty when nothing matches.
void CapabilityFacts(const TStrings& ACapabilities, const String& ACmd, TStrings& AResults) {
  AResults.Clear();
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = ACapabilities.Strings(i);
    if (!SameTextAscii(FeatureWord(line), ACmd)) continue;
    size_t p = line.find(u' ');
    String rest = p == String::npos ? String() : Trim(line.substr(p + 1));
    while (!rest.empty()) {
      String fact = Trim(NextField(rest, u';'));
      if (!fact.empty()) AResults.Add(fact);
    }
    return;
  }
}

// Looks through every AUTH line, since a server may list its mechanisms on separate lines or as
// one list such as "AUTH TLS;TLS-C;".
bool CapabilitiesOfferTLS(const TStrings& ACapabilities) {
  static const String kWords[] = {u"TLS", u"SSL", u"TLS-C", u"TLS-P"};
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = TrimLeft(ACapabilities.Strings(i));
    if (!SameTextAscii(FeatureWord(line), u"AUTH")) continue;
    size_t p = line.find(u' ');
    String rest = p == String::npos ? String() : line.substr(p + 1);
    while (!rest.empty()) {
      String part = Trim(NextField(rest, u';'));
      for (const auto& w : kWords) {
        if (SameTextAscii(part, w)) return true;
      }
    }
  }
  return false;
}

bool CapabilitiesHaveLine(const TStrings& ACapabilities, const String& AText) {
  // Text with a space, such as "REST STREAM", must match the entire line; a single word is
  // compared with the line's first word only.
  bool whole = AText.find(u' ') != String::npos;
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = TrimLeft(ACapabilities.Strings(i));
    if (SameTextAscii(whole ? line : FeatureWord(line), AText)) return true;
  }
  return false;
}

bool CapabilitiesOfferDeflate(const TStrings& ACapabilities) {
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    if (Trim(ACapabilities.Strings(i)) == u"MODE Z") return true;
  }
  return false;
}

String FirstLineOf(const TStrings& AText) { return AText.Count() > 0 ? AText.Strings(0) : String(); }

// Returns the text between the first two quotes, so 257 "/pub" gives /pub. With fewer than two
// quotes the result is empty.
String QuotedDirectoryOfReply(const String& AText) {
  size_t q = AText.find(u'"');
  String rest = q == String::npos ? AText : AText.substr(q + 1);
  size_t e = rest.find(u'"');
  return e == String::npos ? String() : rest.substr(0, e);
}

// Reads the size from text like "a.bin (1024 bytes)", giving 1024. Searching from the end skips
// parentheses that belong to a file name earlier in the line.
int64_t AnnouncedSizeOfReplyText(const String& AText) {
  const String::size_type end = AText.rfind(u" bytes)");
  if (end == String::npos) return -1;
  const String::size_type open = AText.rfind(u'(', end);
  // At most 18 digits are accepted, which always fit in int64_t, so the loop needs no overflow
  // check.
  if (open == String::npos || end - open - 1 == 0 || end - open - 1 > 18) return -1;
  int64_t size = 0;
  for (String::size_type i = open + 1; i < end; ++i) {
    if (AText[i] < u'0' || AText[i] > u'9') return -1;
    size = size * 10 + (AText[i] - u'0');
  }
  return size;
}

// Drops everything up to the first space, normally the reply code: "213 1024" gives 1024. Text
// that is not a number gives -1.
int64_t SizeOfReplyText(const String& AText) {
  String s = Trim(AText);
  size_t p = s.find(u' ');
  if (p != String::npos) s.erase(0, p + 1);
  int64_t v = 0;
  return ParseDecimal(s, v) ? v : -1;
}

// The result is a fraction of a day: "UTC-210" is 3 hours 30 minutes, so -(3/24 + 30/1440), about
// -0.1458. The first three characters are skipped unchecked, and offsets of 24 hours or more are
// refused.
bool ParseUTCMinutesZone(const String& AText, double& VOffset) {
  // From the fourth character on, so the sign stays with the number.
  int64_t minutes = 0;
  if (AText.size() < 4 || !ParseDecimal(AText.substr(3), minutes)) return false;
  int64_t a = minutes < 0 ? -minutes : minutes;
  const int64_t hours = a / 60;
  if (hours >= 24) return false;
  double v = static_cast<double>(hours) / 24.0 + static_cast<double>(a % 60) / 1440.0;
  VOffset = minutes < 0 ? -v : v;
  return true;
}

String LoginHostDesignation(const String& AHost, uint16_t APort) {
  // 21 is the standard FTP port, so it is left out of the text.
  if (APort == 21) return AHost;
  return AHost + u":" + Format(u"%d", {static_cast<int32_t>(APort)});
}

// Only the first "otp-" counts, and the word after it, up to a space, must be one of the three
// hash names in lower case.
bool HasOTPChallenge(const String& APrompt) {
  size_t p = APrompt.find(u"otp-");
  if (p == String::npos) return false;
  String rest = APrompt.substr(p + 4);
  String word = FeatureWord(rest);
  return word == u"md4" || word == u"md5" || word == u"sha1";
}

bool ScrambledLoginServerKey(const String& AGreeting, uint32_t& VKey) {
  size_t m = AGreeting.find(u"WS_FTP Server");
  if (m == String::npos) return false;
  size_t l = AGreeting.find(u'(', m);
  if (l == String::npos) return false;
  size_t r = AGreeting.find(u')', l + 1);
  if (r == String::npos) return false;
  String digits = AGreeting.substr(l + 1, r - l - 1);
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (Char c : digits) {
    if (c < u'0' || c > u'9') return false;
    // Masking at each step keeps the number modulo 2^32 and the product within 64 bits, so digit
    // strings of any length are accepted.
    v = (v * 10 + static_cast<uint64_t>(c - u'0')) & 0xFFFFFFFFull;
  }
  VKey = static_cast<uint32_t>(v);
  return true;
}

// Each byte is XORed with the repeating fixed key, if there is one, and with one of the four
// server key bytes in turn, lowest first. It then becomes two characters, high half first: 0x41
// after the XORs gives 53 + 4 and 49 + 1, the characters "92".
String ScrambleLoginBytes(const TIdBytes& AData, const TIdBytes& AFixedKey, uint32_t AServerKey) {
  String out;
  out.reserve(AData.size() * 2);
  for (size_t i = 0; i < AData.size(); ++i) {
    uint8_t b = AData[i];
    if (!AFixedKey.empty()) b ^= AFixedKey[i % AFixedKey.size()];
    b ^= static_cast<uint8_t>(AServerKey >> (8 * (i % 4)));
    out += static_cast<Char>(53 + (b >> 4));
    out += static_cast<Char>(49 + (b & 0x0F));
  }
  return out;
}

}  // namespace vlk
