// The publisher as text: distinguished names parsed and matched attribute by
// attribute, and SHA-256 pins.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/os/SignerIdentity.h"

namespace vlk {
namespace {

using Name = std::vector<TNameAttribute>;

// Long type names come back as their short forms and types in upper case, while a dotted type
// stays as written. Blanks around a type or value are dropped unless escaped, and the first equals
// sign ends the type, so CN=a=b has the value a=b.
TEST(SignerIdentity, ParsesDistinguishedNames) {
  struct {
    const char16_t* text;
    // Empty means the whole text is refused: CN=a, with its trailing comma does not yield the CN
    // that did parse.
    std::optional<Name> want;
  } cases[] = {
      {u"CN=VLK Yazilim,O=VLK A.S.,C=TR", Name{{u"CN", u"VLK Yazilim"}, {u"O", u"VLK A.S."}, {u"C", u"TR"}}},
      {u" cn = VLK ; o = X ", Name{{u"CN", u"VLK"}, {u"O", u"X"}}},
      {u"commonName=A,organizationName=B,emailAddress=a@b",
       Name{{u"CN", u"A"}, {u"O", u"B"}, {u"EMAILADDRESS", u"a@b"}}},
      {u"CN=Smith\\, John,O=\"Quoted, Inc.\"", Name{{u"CN", u"Smith, John"}, {u"O", u"Quoted, Inc."}}},
      {u"CN=\\ padded\\ ", Name{{u"CN", u" padded "}}},
      {u"2.5.4.3=By OID", Name{{u"2.5.4.3", u"By OID"}}},
      {u"CN=a=b", Name{{u"CN", u"a=b"}}},
      {u"CN=Şirket Ünlü", Name{{u"CN", u"Şirket Ünlü"}}},
      {u"", std::nullopt},
      {u"VLK Yazilim", std::nullopt},
      {u"CN=", std::nullopt},
      {u"=value", std::nullopt},
      {u"CN=a,", std::nullopt},
      {u"CN=a,,O=b", std::nullopt},
      {u"C N=a", std::nullopt},
      {u"2.5..4=a", std::nullopt},
      {u"CN=\"open", std::nullopt},
      {u"CN=\"a\"b", std::nullopt},
      {u"CN=trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDistinguishedName(c.text), c.want) << StringToUtf8(c.text);
}

// Order does not matter, and subject types that were not asked for are ignored. For a type that is
// asked for, the subject's values must all be expected: CN=VLK alone fails against a subject that
// also has CN=Evil. An empty expectation matches nothing, so a blank setting cannot accept
// everyone.
TEST(SignerIdentity, EveryGivenAttributeMustMatchExactly) {
  const Name subject{{u"CN", u"VLK"}, {u"O", u"VLK A.S."}, {u"C", u"TR"}};
  struct {
    const char* name;
    Name expected;
    Name subject;
    bool match;
  } cases[] = {
      {"Whole", {{u"C", u"TR"}, {u"O", u"VLK A.S."}, {u"CN", u"VLK"}}, subject, true},
      {"Part", {{u"CN", u"VLK"}, {u"O", u"VLK A.S."}}, subject, true},
      {"OtherOrganisation", {{u"CN", u"VLK"}, {u"O", u"Else"}}, subject, false},
      {"CaseCounts", {{u"CN", u"vlk"}}, subject, false},
      {"Missing", {{u"CN", u"VLK"}, {u"OU", u"Build"}}, subject, false},
      {"SecondCommonName", {{u"CN", u"VLK"}}, {{u"CN", u"VLK"}, {u"CN", u"Evil"}}, false},
      {"BothCommonNames", {{u"CN", u"Evil"}, {u"CN", u"VLK"}}, {{u"CN", u"VLK"}, {u"CN", u"Evil"}}, true},
      {"NothingExpected", {}, subject, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SubjectMatches(c.expected, c.subject), c.match) << c.name;
}

TEST(SignerIdentity, FormattedNamesParseBack) {
  const Name name{{u"CN", u"Smith, John"}, {u"O", u" A;B\\C\"=D "}};
  // Only the round trip is compared, so the formatter may choose quotes or backslashes freely.
  EXPECT_EQ(ParseDistinguishedName(FormatDistinguishedName(name)), name);
}

TEST(SignerIdentity, Pins) {
  // Both are 64 hex digits, the 32 bytes of a SHA-256 digest; b is 62 zeros and ff.
  const std::string a(64, 'a'), b = std::string(62, '0') + "ff";
  std::u16string colons;
  // Builds 32 upper-case pairs joined by 31 colons, 95 characters in all, which must come back as
  // the plain lower-case a.
  for (int i = 0; i < 32; ++i) colons += (i ? u":" : u"") + std::u16string(u"AA");
  struct {
    std::u16string text;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {Utf8ToString(a), std::vector<std::string>{a}},
      {colons, std::vector<std::string>{a}},
      {Utf8ToString(a + ", " + b), std::vector<std::string>{a, b}},
      {Utf8ToString(a + " " + b + ","), std::vector<std::string>{a, b}},
      {u"", std::nullopt},
      {Utf8ToString(a.substr(1)), std::nullopt},
      {Utf8ToString(a + "0"), std::nullopt},
      {Utf8ToString(a.substr(1) + "g"), std::nullopt},
  };
  // The refused rows are no text at all, 63 digits, 65 digits, and 64 characters of which the last
  // is not hex.
  for (const auto& c : cases) EXPECT_EQ(ParsePins(c.text), c.want) << StringToUtf8(c.text);
}

}  // namespace
}  // namespace vlk
