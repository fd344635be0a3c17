#include "ftp/IdFTPCommon.h"

#include "platform/rtl/Format.h"

namespace vlk {

namespace {

bool IsBlank(Char c) { return c <= u' '; }

String TrimLeftBlanks(const String& S) {
  size_t i = 0;
  while (i < S.size() && IsBlank(S[i])) ++i;
  return S.substr(i);
}

String TrimBlanks(const String& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsBlank(S[b])) ++b;
  while (e > b && IsBlank(S[e - 1])) --e;
  return S.substr(b, e - b);
}

// The text up to the next ADelim (consumed), or all that is left.
String NextField(String& S, Char ADelim) {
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
  String s = TrimBlanks(AText);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    neg = s[i] == u'-';
    ++i;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < u'0' || s[i] > u'9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (s[i] - u'0');
  }
  VValue = neg ? -v : v;
  return true;
}

int64_t StrictDecimal(const String& AText) {
  int64_t v = 0;
  if (!ParseDecimal(AText, v)) {
    throw EConvertError(Format(u"'%s' is not a valid integer value", {AText}));
  }
  return v;
}

bool SameTextAscii(const String& A, const String& B) { return TextEqualsIgnoreCase(A, B); }

}  // namespace

bool IsPublicAddressText(const String& AIP) {
  if (StartsWithText(AIP, u"127") || StartsWithText(AIP, u"10.") || StartsWithText(AIP, u"169.254") ||
      StartsWithText(AIP, u"192.168")) {
    return false;
  }
  if (StartsWithText(AIP, u"172") && AIP.size() >= 7 && AIP[6] == u'.') {
    int64_t second = 0;
    if (ParseDecimal(AIP.substr(4, 2), second) && second >= 16 && second <= 31) return false;
  }
  return true;
}

String PortCommandText(const String& AIP, uint16_t APort) {
  String ip = AIP;
  for (auto& c : ip) {
    if (c == u'.') c = u',';
  }
  return Format(u"PORT %s,%d,%d", {ip, static_cast<int32_t>(APort / 256), static_cast<int32_t>(APort % 256)});
}

String EprtCommandText(const String& AIP, uint16_t APort, bool AIPv6) {
  return Format(u"EPRT |%s|%s|%d|", {String(AIPv6 ? u"2" : u"1"), AIP, static_cast<int32_t>(APort)});
}

void ParsePassiveReplyText(const String& AText, String& VIP, uint16_t& VPort) {
  String s = TrimBlanks(AText);
  // 1-based positions, 0 when absent, as the reply forms are described.
  size_t l = s.find(u'(') == String::npos ? 0 : s.find(u'(') + 1;
  size_t r = s.find(u')') == String::npos ? 0 : s.find(u')') + 1;
  if (l == 0) l = s.rfind(u' ') == String::npos ? 0 : s.rfind(u' ') + 1;
  if (r == 0) r = s.size() + 1;
  s = r > l + 1 ? s.substr(l, r - l - 1) : String();
  String ip;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) ip += u'.';
    ip += NextField(s, u',');
  }
  VIP = ip;
  int64_t hi = StrictDecimal(NextField(s, u','));
  int64_t lo = StrictDecimal(NextField(s, u','));
  VPort = static_cast<uint16_t>(((hi & 0xFF) << 8) | (lo & 0xFF));
}

void ParseExtendedPassiveText(const String& AReply, const String& AHostFallback, String& VIP, uint16_t& VPort) {
  String s = TrimBlanks(AReply);
  size_t l = s.find(u'(');
  size_t r = s.find(u')');
  if (l != String::npos && r != String::npos && r > l) {
    s = s.substr(l + 1, r - l - 1);
  } else {
    s.clear();
  }
  String ip;
  String portText;
  if (!s.empty()) {
    Char d = s[0];
    s.erase(0, 1);  // the opening delimiter ends the first (empty) field
    NextField(s, d);
    ip = NextField(s, d);
    portText = TrimBlanks(NextField(s, d));
  }
  int64_t port = 0;
  if (!ParseDecimal(portText, port)) port = 0;
  if (port < 1 || port > 65535) {
    throw EIdFTPServerSentInvalidPort(Format(RSFTPServerSentInvalidPort, {portText}));
  }
  VIP = ip.empty() ? AHostFallback : ip;
  VPort = static_cast<uint16_t>(port);
}

String FeatureWord(const String& ALine) {
  size_t p = ALine.find(u' ');
  return p == String::npos ? ALine : ALine.substr(0, p);
}

bool CapabilitiesHave(const TStrings& ACapabilities, const String& ACmd) {
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    if (SameTextAscii(FeatureWord(TrimLeftBlanks(ACapabilities.Strings(i))), ACmd)) return true;
  }
  return false;
}

void CapabilityFacts(const TStrings& ACapabilities, const String& ACmd, TStrings& AResults) {
  AResults.Clear();
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = ACapabilities.Strings(i);
    if (!SameTextAscii(FeatureWord(line), ACmd)) continue;
    size_t p = line.find(u' ');
    String rest = p == String::npos ? String() : TrimBlanks(line.substr(p + 1));
    while (!rest.empty()) {
      String fact = TrimBlanks(NextField(rest, u';'));
      if (!fact.empty()) AResults.Add(fact);
    }
    return;
  }
}

bool CapabilitiesOfferTLS(const TStrings& ACapabilities) {
  static const String kWords[] = {u"TLS", u"SSL", u"TLS-C", u"TLS-P"};
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = TrimLeftBlanks(ACapabilities.Strings(i));
    if (!SameTextAscii(FeatureWord(line), u"AUTH")) continue;
    size_t p = line.find(u' ');
    String rest = p == String::npos ? String() : line.substr(p + 1);
    while (!rest.empty()) {
      String part = TrimBlanks(NextField(rest, u';'));
      for (const auto& w : kWords) {
        if (SameTextAscii(part, w)) return true;
      }
    }
  }
  return false;
}

bool CapabilitiesHaveLine(const TStrings& ACapabilities, const String& AText) {
  bool whole = AText.find(u' ') != String::npos;
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    String line = TrimLeftBlanks(ACapabilities.Strings(i));
    if (SameTextAscii(whole ? line : FeatureWord(line), AText)) return true;
  }
  return false;
}

bool CapabilitiesOfferDeflate(const TStrings& ACapabilities) {
  for (int32_t i = 0; i < ACapabilities.Count(); ++i) {
    if (TrimBlanks(ACapabilities.Strings(i)) == u"MODE Z") return true;
  }
  return false;
}

String QuotedDirectoryOfReply(const String& AText) {
  size_t q = AText.find(u'"');
  String rest = q == String::npos ? AText : AText.substr(q + 1);
  size_t e = rest.find(u'"');
  return e == String::npos ? String() : rest.substr(0, e);
}

int64_t SizeOfReplyText(const String& AText) {
  String s = TrimBlanks(AText);
  size_t p = s.find(u' ');
  if (p != String::npos) s.erase(0, p + 1);
  int64_t v = 0;
  return ParseDecimal(s, v) ? v : -1;
}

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
  if (APort == 21) return AHost;
  return AHost + u":" + Format(u"%d", {static_cast<int32_t>(APort)});
}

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
    v = (v * 10 + static_cast<uint64_t>(c - u'0')) & 0xFFFFFFFFull;
  }
  VKey = static_cast<uint32_t>(v);
  return true;
}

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
