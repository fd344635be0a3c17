/*
 * Turns signer names and certificate fingerprints between text and comparable values. An expected
 * name goes through ParseDistinguishedName, which spells each type with CanonicalAttributeType; a
 * certificate's subject gets its types from AttributeTypeForOid and its values from
 * SubjectValueText. SubjectMatches compares the two lists by exact string equality, so both tables
 * must agree on every spelling. ParsePins handles fingerprints separately. Malformed text yields
 * nullopt instead of a partial result, and no state is kept between calls.
 */
#include "platform/os/SignerIdentity.h"

#include <algorithm>

namespace vlk {
namespace {

// Long attribute names and the short names certificates print them as.
constexpr struct {
  // Compared with text already upper-cased, so an entry with a lower-case letter would never be
  // found.
  const char16_t* Long;
  const char16_t* Short;
} kAttributeNames[] = {
    {u"COMMONNAME", u"CN"},
    {u"ORGANIZATIONNAME", u"O"},
    {u"ORGANIZATIONALUNITNAME", u"OU"},
    {u"COUNTRYNAME", u"C"},
    {u"LOCALITYNAME", u"L"},
    {u"STATEORPROVINCENAME", u"ST"},
    {u"STREETADDRESS", u"STREET"},
    {u"DOMAINCOMPONENT", u"DC"},
    {u"USERID", u"UID"},
    {u"SURNAME", u"SN"},
    {u"GIVENNAME", u"GN"},
    {u"E", u"EMAILADDRESS"},
    {u"JURISDICTIONCOUNTRYNAME", u"JURISDICTIONC"},
    {u"JURISDICTIONSTATEORPROVINCENAME", u"JURISDICTIONST"},
    {u"JURISDICTIONLOCALITYNAME", u"JURISDICTIONL"},
};

// Subject attribute types by object identifier, named as certificates print
// them (and as CanonicalAttributeType spells them).
constexpr struct {
  const char* Oid;
  const char16_t* Type;
} kAttributeOids[] = {
    {"2.5.4.3", u"CN"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},
    {"2.5.4.7", u"L"},
    {"2.5.4.8", u"ST"},
    {"2.5.4.9", u"STREET"},
    {"2.5.4.10", u"O"},
    {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"TITLE"},
    {"2.5.4.13", u"DESCRIPTION"},
    {"2.5.4.15", u"BUSINESSCATEGORY"},
    {"2.5.4.17", u"POSTALCODE"},
    {"2.5.4.42", u"GN"},
    {"2.5.4.43", u"INITIALS"},
    {"2.5.4.44", u"GENERATIONQUALIFIER"},
    {"2.5.4.46", u"DNQUALIFIER"},
    {"2.5.4.65", u"PSEUDONYM"},
    {"2.5.4.97", u"ORGANIZATIONIDENTIFIER"},
    {"1.2.840.113549.1.9.1", u"EMAILADDRESS"},
    {"0.9.2342.19200300.100.1.1", u"UID"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
    {"1.3.6.1.4.1.311.60.2.1.1", u"JURISDICTIONL"},
    {"1.3.6.1.4.1.311.60.2.1.2", u"JURISDICTIONST"},
    {"1.3.6.1.4.1.311.60.2.1.3", u"JURISDICTIONC"},
};

bool IsBlank(Char c) { return c == u' ' || c == u'\t'; }
bool IsDigit(Char c) { return c >= u'0' && c <= u'9'; }
bool IsLetter(Char c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsDottedOid(const String& t) {
  if (t.empty() || !IsDigit(t.front()) || !IsDigit(t.back())) return false;
  bool dot = false;
  for (Char c : t) {
    if (c == u'.') {
      if (dot) return false;  // empty arc
      dot = true;
    } else if (IsDigit(c)) {
      dot = false;
    } else {
      return false;
    }
  }
  return true;
}

bool IsTypeName(const String& t) {
  if (t.empty() || !IsLetter(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [](Char c) { return IsLetter(c) || IsDigit(c) || c == u'-'; });
}

String TrimBlanks(const String& s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Returns -1 for anything but a hexadecimal digit, which ParsePins takes as malformed input.
int HexValue(Char c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

String AttributeTypeForOid(const std::string& DottedOid) {
  for (const auto& a : kAttributeOids)
    if (DottedOid == a.Oid) return a.Type;
  // An identifier without an entry keeps its dotted form, which CanonicalAttributeType also leaves
  // alone, so an expectation can still name such an attribute.
  return Utf8ToString(DottedOid);
}

String SubjectValueText(const std::string& Utf8) {
  if (Utf8.find('\0') != std::string::npos) return u"\uFFFD";
  return Utf8ToString(Utf8);
}

String CanonicalAttributeType(const String& Type) {
  if (IsDottedOid(Type)) return Type;
  String upper = UpperCaseAscii(Type);
  for (const auto& n : kAttributeNames)
    if (upper == n.Long) return n.Short;
  return upper;
}

std::optional<std::vector<TNameAttribute>> ParseDistinguishedName(const String& Text) {
  std::vector<TNameAttribute> out;
  size_t i = 0;
  const size_t n = Text.size();
  // Each round reads one pair, with i at the start of its type. Empty text enters once and fails
  // on the missing "=".
  while (i <= n) {
    // Type, up to "=".
    size_t eq = Text.find(u'=', i);
    if (eq == String::npos) return std::nullopt;
    String type = TrimBlanks(Text.substr(i, eq - i));
    if (!IsTypeName(type) && !IsDottedOid(type)) return std::nullopt;
    // Value, up to an unescaped separator outside quotes.
    String value;
    size_t j = eq + 1;
    while (j < n && IsBlank(Text[j])) ++j;
    // A quote opens a quoted value only as its first character; later in an unquoted value it is
    // kept as ordinary text.
    bool quoted = j < n && Text[j] == u'"';
    if (quoted) ++j;
    // Guards blanks that were escaped or quoted from the trimming below. For a value written as a,
    // backslash and two blanks, value reaches length 3 with lastKept 2, so only the last blank is
    // dropped.
    size_t lastKept = 0;  // length of value up to its last escaped or quoted character
    for (; j < n; ++j) {
      Char c = Text[j];
      if (c == u'\\') {
        if (j + 1 >= n) return std::nullopt;
        value += Text[++j];
        lastKept = value.size();
      } else if (quoted && c == u'"') {
        quoted = false;
        lastKept = value.size();
        ++j;
        while (j < n && IsBlank(Text[j])) ++j;
        // Only blanks may stand between the closing quote and a separator or the end, so "a"b is
        // refused.
        if (j < n && Text[j] != u',' && Text[j] != u';') return std::nullopt;
        break;
      } else if (!quoted && (c == u',' || c == u';')) {
        break;
      } else {
        value += c;
        if (quoted) lastKept = value.size();
      }
    }
    if (quoted) return std::nullopt;  // no closing quote
    // Trailing blanks are not part of a value unless escaped or quoted.
    while (value.size() > lastKept && IsBlank(value.back())) value.pop_back();
    if (value.empty()) return std::nullopt;
    out.push_back({CanonicalAttributeType(type), value});
    if (j >= n) break;
    i = j + 1;                        // past the separator
    // Without this, "CN=a," would fail only in the next round, on its missing "=".
    if (i >= n) return std::nullopt;  // a trailing separator
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool SubjectMatches(const std::vector<TNameAttribute>& Expected, const std::vector<TNameAttribute>& Subject) {
  // An empty expectation would otherwise pass the loop untouched and match every subject.
  if (Expected.empty()) return false;
  for (const TNameAttribute& e : Expected) {
    std::vector<String> want, have;
    for (const auto& a : Expected)
      if (a.Type == e.Type) want.push_back(a.Value);
    for (const auto& a : Subject)
      if (a.Type == e.Type) have.push_back(a.Value);
    // Sorting makes the order of repeated attributes irrelevant while their number still counts:
    // OU=a,OU=b matches OU=b,OU=a, but not OU=a alone.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    if (want != have) return false;
  }
  return true;
}

String FormatDistinguishedName(const std::vector<TNameAttribute>& Name) {
  String out;
  for (const TNameAttribute& a : Name) {
    if (!out.empty()) out += u",";
    out += a.Type + u"=";
    for (size_t k = 0; k < a.Value.size(); ++k) {
      Char c = a.Value[k];
      // ParseDistinguishedName trims bare blanks at either end of a value, so these need a
      // backslash to survive being parsed again; inner blanks do not.
      bool edgeBlank = IsBlank(c) && (k == 0 || k + 1 == a.Value.size());
      if (c == u',' || c == u';' || c == u'\\' || c == u'"' || c == u'=' || edgeBlank) out += u'\\';
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ParsePins(const String& Text) {
  std::vector<std::string> pins;
  std::string current;
  // Ends the current fingerprint. An empty one is no error, so a comma followed by a space counts
  // as one separator; any other length than 64 digits fails the whole text.
  auto finish = [&]() -> bool {
    if (current.empty()) return true;
    if (current.size() != 64) return false;
    pins.push_back(current);
    current.clear();
    return true;
  };
  for (Char c : Text) {
    if (c == u',' || IsBlank(c)) {
      if (!finish()) return std::nullopt;
    } else if (c == u':') {
      // Colons are skipped without ending the fingerprint, so "AB:CD" adds four digits to the same
      // one.
      continue;
    } else {
      int v = HexValue(c);
      if (v < 0) return std::nullopt;
      current += HexDigit(static_cast<uint64_t>(v));
    }
  }
  // The last fingerprint has no separator after it, so it is finished here; text of separators
  // alone leaves pins empty and is refused.
  if (!finish() || pins.empty()) return std::nullopt;
  return pins;
}

}  // namespace vlk
