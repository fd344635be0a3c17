// The Authenticode check over executables the build made and signed with a
// throw-away CA (tests/scripts/make_signing_fixtures.sh), plus copies patched
// here to show each way a file can be damaged or smuggle data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/CodeSignature.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kFixtures = VLK_SIGNING_FIXTURES;

Bytes Load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void Save(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Offset of the certificate-table directory entry of our 32-bit test files.
size_t CertEntry(const Bytes& b) { return Get32(b, 0x3C) + 24 + 96 + 4 * 8; }

struct Case {
  const char* name;
  const char* file;                   // fixture to start from
  std::function<void(Bytes&)> patch;  // change to a copy, or empty
  TCodeSignatureStatus want;
  const char* publisher = "VLK Test Publisher";
  const char16_t* wantInMessage = u"";
};

// Grows the certificate table by 8 bytes of the given value, keeping the
// record length in step so that only the content check can catch it.
void GrowTable(Bytes& b, uint8_t fill, bool growRecord) {
  size_t entry = CertEntry(b);
  uint32_t at = Get32(b, entry), size = Get32(b, entry + 4);
  b.insert(b.end(), 8, fill);
  Set32(b, entry + 4, size + 8);
  if (growRecord) Set32(b, at, Get32(b, at) + 8);
}

const Case kCases[] = {
    {"Good", "signed-good.exe", nullptr, cssValid},
    {"GoodSha1", "signed-sha1.exe", nullptr, cssValid},
    {"Good64Bit", "signed-good64.exe", nullptr, cssValid},
    {"Tampered64Bit", "signed-good64.exe", [](Bytes& b) { b[0x200 + 5] ^= 0x80; }, cssTampered},
    {"GoodByWholeSubject", "signed-good.exe", nullptr, cssValid, "O=VLK Test,CN=VLK Test Publisher"},
    {"ChecksumIsNotCovered", "signed-good.exe", [](Bytes& b) { Set32(b, Get32(b, 0x3C) + 24 + 64, 0x12345678); },
     cssValid},
    {"TamperedCodeByte", "signed-good.exe", [](Bytes& b) { b[0x200 + 3] ^= 0x01; }, cssTampered, "VLK Test Publisher",
     u"changed after it was signed"},
    {"TamperedHeaderByte", "signed-good.exe", [](Bytes& b) { b[0x50] ^= 0x20; }, cssTampered},
    {"Unsigned", "unsigned.exe", nullptr, cssUnsigned, "VLK Test Publisher", u"has no digital signature"},
    {"OtherPublisher", "signed-other.exe", nullptr, cssOtherPublisher, "VLK Test Publisher",
     u"signed by \"Other Test Publisher\""},
    {"PublisherIsNotASubstringMatch", "signed-good.exe", nullptr, cssOtherPublisher, "VLK Test"},
    {"UntrustedRootSameSubject", "signed-stranger.exe", nullptr, cssUntrusted, "VLK Test Publisher",
     u"does not lead to a trusted certificate"},
    {"NoCodeSigningUsage", "signed-serveronly.exe", nullptr, cssNotForCodeSigning, "VLK Test Publisher",
     u"not meant for code signing"},
    {"ExpiredWithoutTimestamp", "signed-expired.exe", nullptr, cssUntrusted, "VLK Test Publisher", u"expired"},
    {"ExpiredWithValidTimestamp", "signed-expired-ts.exe", nullptr, cssValid},
    {"ExpiredWithUntrustedTimestamp", "signed-expired-stranger-ts.exe", nullptr, cssUntrusted},
    {"BytesAfterTable", "signed-good.exe",
     [](Bytes& b) {
       b.insert(b.end(), {'M', 'Z', 0, 0, 1, 2, 3, 4});
     },
     cssHiddenData, "VLK Test Publisher", u"8 bytes follow the certificate table"},
    {"BytesInsideRecord", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0x41, true); }, cssHiddenData},
    {"ZeroBytesInsideRecord", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0, true); }, cssHiddenData},
    {"SecondRecordInTable", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0x41, false); }, cssHiddenData},
    {"NonZeroPadding", "signed-good.exe", [](Bytes& b) { b.back() = 0x5A; }, cssHiddenData, "VLK Test Publisher",
     u"padding"},
    {"TableRunsPastEnd", "signed-good.exe", [](Bytes& b) { b.resize(b.size() - 16); }, cssMalformed},
    {"MisalignedTable", "signed-good.exe", [](Bytes& b) { Set32(b, CertEntry(b), Get32(b, CertEntry(b)) + 4); },
     cssMalformed},
    {"BrokenDer", "signed-good.exe", [](Bytes& b) { b[Get32(b, CertEntry(b)) + 8] = 0x31; }, cssMalformed},
    {"SignatureValueFlipped", "signed-good.exe",
     [](Bytes& b) {
       // Without unsigned attributes the RSA signature ends the DER; the
       // record is padded by at most 7 zero bytes.
       size_t end = b.size();
       while (b[end - 1] == 0) --end;
       b[end - 20] ^= 0x01;
     },
     cssBadSignature, "VLK Test Publisher", u"does not verify"},
    {"UnknownDigestAlgorithmListed", "signed-good.exe",
     [](Bytes& b) {
       // The first SHA-256 identifier in the signature is the SignedData's
       // list of digest algorithms; its last arc made unknown.
       const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
       auto at = std::search(b.begin() + Get32(b, CertEntry(b)), b.end(), sha256.begin(), sha256.end());
       ASSERT_NE(at, b.end());
       at[10] = 0x7F;
     },
     cssMalformed, "VLK Test Publisher", u"one accepted digest algorithm"},
    {"NotAProgram", "root.pem", nullptr, cssNotExecutable},
    {"PeHeaderOutOfBounds", "signed-good.exe", [](Bytes& b) { Set32(b, 0x3C, 0xFFFFFFF0); }, cssNotExecutable},
    {"OptionalHeaderCutOff", "signed-good.exe",
     [](Bytes& b) {
       b[Get32(b, 0x3C) + 20] = 0xFF;
       b[Get32(b, 0x3C) + 21] = 0xFF;
     },
     cssNotExecutable},
    {"Missing", "no-such-file.exe", nullptr, cssFileMissing, "VLK Test Publisher", u"does not exist"},
    {"NoPublisherConfigured", "signed-good.exe", nullptr, cssNoPublisher, ""},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CodeSignatureTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodeSignatureTest, Check) {
  const Case& c = GetParam();
  fs::path file = kFixtures / c.file;
  if (c.patch) {
    Bytes b = Load(file);
    ASSERT_GT(b.size(), 0x400u);
    c.patch(b);
    file = fs::temp_directory_path() / (std::string("vlk-sig-") + c.name + "-" + std::to_string(::getpid()) + ".exe");
    Save(file, b);
  }
  TCodeSignaturePolicy policy;
  policy.ExpectedPublisher = Utf8ToString(c.publisher);
  policy.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  policy.UseSystemStore = false;
  TCodeSignatureResult r = CheckCodeSignature(Utf8ToString(file.string()), policy);
  if (c.patch) fs::remove(file);

  EXPECT_EQ(r.Status, c.want) << StringToUtf8(r.Message);
  EXPECT_EQ(r.Valid(), c.want == cssValid);
  if (c.want == cssValid) {
    EXPECT_TRUE(r.Message.empty());
    EXPECT_EQ(r.Signer, u"VLK Test Publisher");
  } else {
    EXPECT_FALSE(r.Message.empty());
    EXPECT_NE(r.Message.find(c.wantInMessage), String::npos) << StringToUtf8(r.Message);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CodeSignatureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodeSignature, TimestampIsReported) {
  TCodeSignaturePolicy policy{u"VLK Test Publisher", Utf8ToString((kFixtures / "root.pem").string()), false};
  EXPECT_TRUE(CheckCodeSignature(Utf8ToString((kFixtures / "signed-expired-ts.exe").string()), policy).Timestamped);
  EXPECT_FALSE(CheckCodeSignature(Utf8ToString((kFixtures / "signed-good.exe").string()), policy).Timestamped);
}

TEST(CodeSignature, TestRootIsNotTrustedWithoutTheCAFile) {
  TCodeSignaturePolicy policy{u"VLK Test Publisher", u"", true};
  TCodeSignatureResult r = CheckCodeSignature(Utf8ToString((kFixtures / "signed-good.exe").string()), policy);
  EXPECT_EQ(r.Status, cssUntrusted) << StringToUtf8(r.Message);
}

TEST(CodeSignature, UnreadableCAFileIsReported) {
  TCodeSignaturePolicy policy{u"VLK Test Publisher", u"/nonexistent/roots.pem", false};
  TCodeSignatureResult r = CheckCodeSignature(Utf8ToString((kFixtures / "signed-good.exe").string()), policy);
  EXPECT_EQ(r.Status, cssUntrusted);
  EXPECT_NE(r.Message.find(u"/nonexistent/roots.pem"), String::npos);
}

}  // namespace
}  // namespace vlk
