// The pieces of the signature check that every host reads with our own code:
// Base64 and PEM, object identifiers, a certificate's subject and public key,
// a time stamp's time, the digest algorithms a signature names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os/Base64.h"
#include "platform/os/CodeSignatureHost.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

std::string Text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
Bytes Load(const fs::path& p) {
  const std::string t = Text(p);
  return Bytes(t.begin(), t.end());
}

// DER built by hand: a tag around contents.
Bytes Der(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SignatureParts, Base64) {
  const struct {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {"TQ==", true, "M"},
      {"TWE=", true, "Ma"},
      {"TWFu", true, "Man"},
      {"TW\r\nFu TQ==\n", true, "ManM"},  // line breaks and blanks between groups, as PEM has
      {"TWF", false, ""},                 // a group cut short
      {"TQ=", false, ""},                 // padding cut short
      {"T===", false, ""},                // padding where data must be
      {"TQ==TWFu", false, ""},            // data after padding
      {"TW-u", false, ""},                // not in the alphabet
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }
  }
  for (size_t n = 0; n < 7; ++n) {
    Bytes data;
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(0xF0 + i));
    Bytes back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(data), back));
    EXPECT_EQ(back, data);
  }
}

TEST(SignatureParts, PemBlocks) {
  const std::vector<TPemBlock> both = ReadPemBlocks(Text(kFixtures / "root-with-crl.pem"));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Label, "CERTIFICATE");
  EXPECT_EQ(both[1].Label, "X509 CRL");
  EXPECT_EQ(both[0].Der[0], 0x30);

  // Text around blocks is ignored; a block without its end or with a broken
  // body is no block.
  const std::string cert = Text(kFixtures / "root.pem");
  const std::string text = "comment\n" + cert + "-----BEGIN CERTIFICATE-----\nTWFu\n-----END X509 CRL-----\n" +
                           "-----BEGIN CERTIFICATE-----\nT!Fu\n-----END CERTIFICATE-----\n" + cert;
  const std::vector<TPemBlock> blocks = ReadPemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Der, blocks[1].Der);
}

TEST(SignatureParts, ObjectIdentifiers) {
  const struct {
    Bytes der;
    const char* text;
  } cases[] = {
      {{0x55, 0x04, 0x03}, "2.5.4.3"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, "1.2.840.113549.1.9.1"},
      {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, "0.9.2342.19200300.100.1.25"},
      {{0x88, 0x37}, "2.999"},
      {{0x55, 0x04, 0x83}, ""},  // the last arc cut off
      {{0x55, 0x80, 0x03}, ""},  // an arc written longer than it is
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OidText(c.der.data(), c.der.size()), c.text);
}

TEST(SignatureParts, SubjectAndPublicKeyOfACertificate) {
  const Bytes publisher = Load(kFixtures / "publisher.der");
  const auto subject = CertificateSubject(publisher);
  ASSERT_TRUE(subject.has_value());
  ASSERT_EQ(subject->size(), 2u);
  EXPECT_EQ((*subject)[0].Oid, "2.5.4.3");
  EXPECT_EQ((*subject)[0].Utf8, "VLK Test Publisher");
  EXPECT_EQ((*subject)[1].Oid, "2.5.4.10");
  EXPECT_EQ((*subject)[1].Utf8, "VLK Test");
  EXPECT_EQ(SubjectPublicKeyInfoDer(publisher), Load(kFixtures / "publisher-key.der"));
  EXPECT_FALSE(CertificateSubject(Bytes(publisher.begin(), publisher.begin() + 40)).has_value());
  EXPECT_TRUE(SubjectPublicKeyInfoDer(Bytes{0x30, 0x00}).empty());
}

// Every string type a name may use, read to the same text; values that are
// not text of their type are left out, never passed on half-read.
TEST(SignatureParts, SubjectStringTypes) {
  auto attribute = [](const Bytes& oid, uint8_t tag, const Bytes& value) {
    return Der(0x31, Der(0x30, Cat({Der(0x06, oid), Der(tag, value)})));
  };
  const Bytes cn = {0x55, 0x04, 0x03}, o = {0x55, 0x04, 0x0A};
  const Bytes name = Der(0x30, Cat({
                                   attribute(cn, 0x0C, Str("Yaz\xC4\xB1l\xC4\xB1m")),     // UTF8String
                                   attribute(o, 0x13, Str("VLK A.S.")),                   // PrintableString
                                   attribute(o, 0x14, {'S', 0xE9}),                       // TeletexString as Latin-1
                                   attribute(o, 0x1E, {0x00, 'B', 0x01, 0x5F}),           // BMPString
                                   attribute(o, 0x1C, {0, 0, 0, 'U', 0, 1, 0xF6, 0x00}),  // UniversalString
                                   attribute(o, 0x0C, Str("bad \xC0\x80")),               // an overlong NUL
                                   attribute(o, 0x1E, {0x00}),                            // half a character
                                   attribute(o, 0x04, Str("octets")),                     // not a string type
                               }));
  const Bytes empty = Der(0x30, {});
  const Bytes certificate =
      Der(0x30, Cat({Der(0x30, Cat({Der(0xA0, Der(0x02, {2})), Der(0x02, {1}), empty, empty, empty, name, empty})),
                     empty, Der(0x03, {0})}));
  const auto subject = CertificateSubject(certificate);
  ASSERT_TRUE(subject.has_value());
  std::vector<std::string> values;
  for (const auto& a : *subject) values.push_back(a.Utf8);
  const std::vector<std::string> want = {"Yaz\xC4\xB1l\xC4\xB1m", "VLK A.S.", "S\xC3\xA9", "B\xC5\x9F",
                                         "U\xF0\x9F\x98\x80"};
  EXPECT_EQ(values, want);
}

TEST(SignatureParts, TimeStampTimes) {
  const struct {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"19700101000000Z", true, 0},
      {"20200601120000Z", true, 1591012800},
      {"20200601120000.123Z", true, 1591012800},
      {"20240229235959Z", true, 1709251199},
      {"20200601120000", false, 0},  // no zone
      {"20200601120000+0100", false, 0},
      {"2020060112000Z", false, 0},    // a digit short
      {"20201301120000Z", false, 0},   // month 13
      {"20200601120000.Z", false, 0},  // an empty fraction
  };
  for (const auto& c : cases) {
    const std::optional<int64_t> t = ParseGeneralizedTime(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok && t) {
      EXPECT_EQ(*t, c.seconds) << c.text;
    }
  }

  const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  const Bytes imprint = {1, 2, 3, 4};
  const Bytes tst = Der(0x30, Cat({Der(0x02, {1}), Der(0x06, {0x2A, 0x03}),
                                   Der(0x30, Cat({Der(0x30, Der(0x06, sha256)), Der(0x04, imprint)})), Der(0x02, {7}),
                                   Der(0x18, Str("20200601120000Z"))}));
  const std::optional<TTimestampInfo> info = ParseTstInfo(tst.data(), tst.size());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ImprintOid, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(info->Imprint, imprint);
  EXPECT_EQ(info->Time, 1591012800);
  EXPECT_FALSE(ParseTstInfo(tst.data(), tst.size() - 1).has_value());
}

// The digest algorithms a signature names, read from the file's own bytes.
TEST(SignatureParts, DigestAlgorithmsOfASignature) {
  const Bytes file = Load(kFixtures / "signed-good.exe");
  auto u32 = [&](size_t at) {
    return uint32_t(file[at]) | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24;
  };
  const size_t entry = u32(0x3C) + 24 + 96 + 4 * 8;
  const size_t table = u32(entry);
  ASSERT_LT(table + 8, file.size());
  const auto algorithms = SignedDataDigestAlgorithms(file.data() + table + 8, file.size() - table - 8);
  ASSERT_TRUE(algorithms.has_value());
  EXPECT_EQ(*algorithms, std::vector<std::string>{"2.16.840.1.101.3.4.2.1"});
  EXPECT_FALSE(SignedDataDigestAlgorithms(file.data() + table + 8, 20).has_value());
}

}  // namespace
}  // namespace vlk
