// The Authenticode check over executables the build made and signed with a
// throw-away CA (tests/scripts/make_signing_fixtures.sh), plus copies patched
// here to show each way a file can be damaged or smuggle data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/os/CodeSignature.h"
#include "platform/os/SafeFiles.h"
#include "support/FileAccess.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs CheckCodeSignature over signed executables and compares status, signer and message with
// what is expected. The rows of kCases drive a parameterised test: a row names a fixture and
// perhaps a patch, which changes bytes in memory that are saved under a scratch name, so the
// fixtures stay as built. The later tests mostly vary the policy instead: roots, CRLs, SHA-1 and
// pins. A small DER reader and writer takes signatures apart and nests others inside them to probe
// the depth and count limits. The byte helpers do no bounds checks, so the tests assert a minimum
// size before patching.
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

// A fresh name in the temporary folder.
fs::path Scratch(const std::string& stem, const char* extension) {
  // Nothing is created here; the random number just makes a clash between test processes unlikely.
  // The caller saves to the path and removes it.
  return fs::temp_directory_path() / (stem + "-" + std::to_string(std::random_device{}()) + extension);
}

Bytes Load(const fs::path& p) {
  // A file that cannot be opened gives an empty vector, not an error, which is why callers check
  // the size before they index into the result.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void Save(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
uint32_t Get32(const Bytes& b, size_t at) {
  // Little-endian, as PE fields are: the bytes 78 56 34 12 give 0x12345678. The top byte is
  // widened to unsigned first, since shifting a value of 0x80 or more by 24 would not fit a signed
  // int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Offset of the certificate-table directory entry of our 32-bit test files.
size_t CertEntry(const Bytes& b) { return Get32(b, 0x3C) + 24 + 96 + 4 * 8; }

constexpr const char* kPublisher = "CN=VLK Test Publisher,O=VLK Test";

// One row of the table below. A patch makes the test work on a changed copy; without one the
// fixture is checked as it is. The last two members have defaults, so a row spells them out just
// where they matter.
struct Case {
  const char* name;
  const char* file;                   // fixture to start from
  std::function<void(Bytes&)> patch;  // change to a copy, or empty
  TCodeSignatureStatus want;
  const char* publisher = kPublisher;
  const char16_t* wantInMessage = u"";
};

// Grows the certificate table by 8 bytes of the given value, keeping the
// record length in step so that only the content check can catch it.
void GrowTable(Bytes& b, uint8_t fill, bool growRecord) {
  size_t entry = CertEntry(b);
  // The directory entry holds the table's file offset, then its size. The first four bytes at that
  // offset are the length of the first record.
  uint32_t at = Get32(b, entry), size = Get32(b, entry + 4);
  // Eight bytes keep the table a multiple of 8, so alignment is not what gets the file refused.
  b.insert(b.end(), 8, fill);
  Set32(b, entry + 4, size + 8);
  // With growRecord the new bytes fall inside the record, behind the signature. Without it the
  // record keeps its length and they lie where a second record would start.
  if (growRecord) Set32(b, at, Get32(b, at) + 8);
}

// Patches address PE fields from the header offset stored at 0x3C: 4 signature bytes and 20 bytes
// of file header put the optional header at +24, and its checksum lies 64 bytes further on.
// Authenticode leaves the checksum out of the digest, so changing it keeps the file valid, while
// flipping one bit at 0x50 or 0x203 does not.
const Case kCases[] = {
    {"Good", "signed-good.exe", nullptr, cssValid},
    {"Sha1IsRefused", "signed-sha1.exe", nullptr, cssWeakAlgorithm, kPublisher, u"SHA-1 in its file digest"},
    {"Sha1SignedCertificateIsRefused", "signed-sha1cert.exe", nullptr, cssWeakAlgorithm, kPublisher,
     u"a certificate of its chain"},
    {"UnsignedBlobIsHiddenData", "signed-blob.exe", nullptr, cssHiddenData, kPublisher, u"an unsigned attribute"},
    {"OtherOrganisationWithTheExpectedCommonName", "signed-otherorg.exe", nullptr, cssOtherPublisher, kPublisher,
     u"signed by \"CN=VLK Test Publisher,O=Someone Else\""},
    {"SubjectAttributeOrderDoesNotMatter", "signed-good.exe", nullptr, cssValid, "O=VLK Test, CN=VLK Test Publisher"},
    {"LongAttributeNames", "signed-good.exe", nullptr, cssValid,
     "commonName=VLK Test Publisher,organizationName=VLK Test"},
    {"AttributeValuesAreExact", "signed-good.exe", nullptr, cssOtherPublisher, "CN=VLK Test Publisher,O=VLK test"},
    {"AnAttributeTheSubjectLacks", "signed-good.exe", nullptr, cssOtherPublisher,
     "CN=VLK Test Publisher,O=VLK Test,C=TR"},
    {"BareCommonNameIsNoPublisher", "signed-good.exe", nullptr, cssNoPublisher, "VLK Test Publisher",
     u"not a distinguished name"},
    {"Good64Bit", "signed-good64.exe", nullptr, cssValid},
    {"Tampered64Bit", "signed-good64.exe", [](Bytes& b) { b[0x200 + 5] ^= 0x80; }, cssTampered},
    {"ChecksumIsNotCovered", "signed-good.exe", [](Bytes& b) { Set32(b, Get32(b, 0x3C) + 24 + 64, 0x12345678); },
     cssValid},
    {"TamperedCodeByte", "signed-good.exe", [](Bytes& b) { b[0x200 + 3] ^= 0x01; }, cssTampered, kPublisher,
     u"changed after it was signed"},
    {"TamperedHeaderByte", "signed-good.exe", [](Bytes& b) { b[0x50] ^= 0x20; }, cssTampered},
    {"Unsigned", "unsigned.exe", nullptr, cssUnsigned, kPublisher, u"has no digital signature"},
    {"OtherPublisher", "signed-other.exe", nullptr, cssOtherPublisher, kPublisher,
     u"signed by \"CN=Other Test Publisher,O=Elsewhere\""},
    {"PublisherIsNotASubstringMatch", "signed-good.exe", nullptr, cssOtherPublisher, "CN=VLK Test"},
    {"UntrustedRootSameSubject", "signed-stranger.exe", nullptr, cssUntrusted, kPublisher,
     u"does not lead to a trusted certificate"},
    {"NoCodeSigningUsage", "signed-serveronly.exe", nullptr, cssNotForCodeSigning, kPublisher,
     u"not meant for code signing"},
    {"ExpiredWithoutTimestamp", "signed-expired.exe", nullptr, cssUntrusted, kPublisher, u"expired"},
    {"ExpiredWithValidTimestamp", "signed-expired-ts.exe", nullptr, cssValid},
    {"ExpiredWithUntrustedTimestamp", "signed-expired-stranger-ts.exe", nullptr, cssUntrusted},
    {"BytesAfterTable", "signed-good.exe",
     [](Bytes& b) {
       // The directory entry is left alone, so the table still ends where it did and these 8 bytes
       // lie beyond it, the number the message has to give.
       b.insert(b.end(), {'M', 'Z', 0, 0, 1, 2, 3, 4});
     },
     cssHiddenData, kPublisher, u"8 bytes follow the certificate table"},
    {"BytesInsideRecord", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0x41, true); }, cssHiddenData},
    {"ZeroBytesInsideRecord", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0, true); }, cssHiddenData},
    {"SecondRecordInTable", "signed-good.exe", [](Bytes& b) { GrowTable(b, 0x41, false); }, cssHiddenData},
    {"NonZeroPadding", "signed-good.exe", [](Bytes& b) { b.back() = 0x5A; }, cssHiddenData, kPublisher, u"padding"},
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
       // Twenty bytes before the end is well inside the RSA value, so tags and lengths still parse
       // and the failure comes from verifying the signature, not from reading it.
       b[end - 20] ^= 0x01;
     },
     cssBadSignature, kPublisher, u"does not verify"},
    {"UnknownDigestAlgorithmListed", "signed-good.exe",
     [](Bytes& b) {
       // The first SHA-256 identifier in the signature is the SignedData's
       // list of digest algorithms; its last arc made unknown.
       const Bytes sha256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
       // The search begins at the certificate table, so an equal byte run in the program itself
       // cannot be hit by mistake.
       auto at = std::search(b.begin() + Get32(b, CertEntry(b)), b.end(), sha256.begin(), sha256.end());
       // On failure this returns from the lambda, before the write below would go through the end
       // iterator.
       ASSERT_NE(at, b.end());
       // Index 10 is the last of the pattern's 11 bytes. 0x7F is still a one-byte arc, so the
       // identifier keeps its length and the DER around it stays well formed.
       at[10] = 0x7F;
     },
     cssMalformed, kPublisher, u"one accepted digest algorithm"},
    // Every signature nested in the file's own must pass the same rules.
    {"NestedByThePublisher", "signed-nested-good.exe", nullptr, cssValid},
    {"NestedByAStranger", "signed-nested-stranger.exe", nullptr, cssNestedSignature, kPublisher,
     u"carries a nested signature by \"CN=VLK Test Publisher,O=VLK Test\" that is not accepted. The signature of"},
    {"NestedByAnotherPublisher", "signed-nested-other.exe", nullptr, cssNestedSignature, kPublisher,
     u"signed by \"CN=Other Test Publisher,O=Elsewhere\", not by the expected publisher"},
    {"NestedWithSha1", "signed-nested-sha1.exe", nullptr, cssNestedSignature, kPublisher, u"SHA-1 in its file digest"},
    {"NestedGoodThenAStranger", "signed-nested-good-stranger.exe", nullptr, cssNestedSignature, kPublisher,
     u"does not lead to a trusted certificate"},
    {"NotAProgram", "root.pem", nullptr, cssNotExecutable},
    {"PeHeaderOutOfBounds", "signed-good.exe", [](Bytes& b) { Set32(b, 0x3C, 0xFFFFFFF0); }, cssNotExecutable},
    {"OptionalHeaderCutOff", "signed-good.exe",
     [](Bytes& b) {
       // The 16-bit optional header size is at +20 from the PE header: 4 signature bytes plus 16
       // into the file header. Both bytes set to 0xFF declare 65535 bytes.
       b[Get32(b, 0x3C) + 20] = 0xFF;
       b[Get32(b, 0x3C) + 21] = 0xFF;
     },
     cssNotExecutable},
    {"Missing", "no-such-file.exe", nullptr, cssFileMissing, kPublisher, u"does not exist"},
    {"NoPublisherConfigured", "signed-good.exe", nullptr, cssNoPublisher, ""},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CodeSignatureTest : public ::testing::TestWithParam<Case> {};

// Every row is judged twice, by path and through an opened handle, and both verdicts must be the
// wanted one. The exception is a row whose file does not exist: there the path check must report
// that, and opening must throw.
TEST_P(CodeSignatureTest, Check) {
  const Case& c = GetParam();
  fs::path file = kFixtures / c.file;
  if (c.patch) {
    Bytes b = Load(file);
    // The patches index as far as 0x205 without a check of their own, so a fixture that is missing
    // or too short has to stop the test here.
    ASSERT_GT(b.size(), 0x400u);
    c.patch(b);
    file = Scratch(std::string("vlk-sig-") + c.name, ".exe");
    Save(file, b);
  }
  TCodeSignaturePolicy policy;
  policy.ExpectedPublisher = Utf8ToString(c.publisher);
  policy.CAFile = Utf8ToString((kFixtures / "root.pem").string());
  TCodeSignatureResult r = CheckCodeSignature(Utf8ToString(file.string()), policy);

  // Opened as the updater opens the program it starts, in a folder of its
  // own: the check reads the same bytes through the handle and comes to
  // the same verdict.
  const fs::path folder = Scratch(std::string("vlk-sig-open-") + c.name, "");
  fs::create_directories(folder);
  const fs::path opened = folder / "program.exe";
  std::error_code missing;
  // The error_code overload reports a missing source in the variable instead of throwing, and that
  // decides which branch below is taken.
  fs::copy_file(file, opened, missing);
  // Just a patched row points file at a scratch copy; otherwise it is the fixture itself, which
  // must survive.
  if (c.patch) fs::remove(file);
  if (!missing) {
    const std::unique_ptr<TProgramFile> program = OpenProgramFile(Utf8ToString(opened.string()));
    const TCodeSignatureResult byHandle = CheckCodeSignature(*program, policy);
    EXPECT_EQ(byHandle.Status, c.want) << StringToUtf8(byHandle.Message);
    // The signer has to agree for refused files as well, so both entry points must get equally far
    // in reading the signature.
    EXPECT_EQ(byHandle.Signer, r.Signer);
  } else {
    try {
      // Reaching the next line means that nothing was thrown. An exception of another type is not
      // caught here and fails the test as well.
      OpenProgramFile(Utf8ToString(opened.string()));
      ADD_FAILURE() << "a missing program was opened";
    } catch (const EUnsafeFileError& e) {
      EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
  }
  // The handle in program has been released with its block by now, so the folder is removed after
  // the file in it is closed.
  fs::remove_all(folder);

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

// The names become part of the test names, so a row's name must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, CodeSignatureTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fields not set here keep the defaults of TCodeSignaturePolicy. Tests take this as the base and
// change the one field they are about.
TCodeSignaturePolicy Policy(const char* publisher = kPublisher, const std::string& roots = "root.pem") {
  TCodeSignaturePolicy p;
  p.ExpectedPublisher = Utf8ToString(publisher);
  p.CAFile = Utf8ToString((kFixtures / roots).string());
  return p;
}

TCodeSignatureResult CheckFixture(const char* file, const TCodeSignaturePolicy& policy) {
  return CheckCodeSignature(Utf8ToString((kFixtures / file).string()), policy);
}

// Extraction stops at the first white space, so a line break after the digest is dropped. A file
// that cannot be read gives an empty string, which the size checks in PublisherPins catch.
std::string Line(const fs::path& p) {
  std::string s;
  std::ifstream(p) >> s;
  return s;
}

TEST(CodeSignature, TimestampIsReported) {
  EXPECT_TRUE(CheckFixture("signed-expired-ts.exe", Policy()).Timestamped);
  EXPECT_FALSE(CheckFixture("signed-good.exe", Policy()).Timestamped);
}

TEST(CodeSignature, SignerIsReportedByNameAndSubject) {
  TCodeSignatureResult r = CheckFixture("signed-good.exe", Policy());
  EXPECT_EQ(r.Signer, u"VLK Test Publisher");
  // Signer is the common name alone, while SignerSubject is the whole subject, in the form that
  // ExpectedPublisher takes.
  EXPECT_EQ(r.SignerSubject, u"CN=VLK Test Publisher,O=VLK Test");
}

// Only the configured roots count: no general trust store vouches for code.
TEST(CodeSignature, OnlyTheConfiguredRootsAreTrusted) {
  TCodeSignaturePolicy none = Policy();
  none.CAFile.clear();
  // Two outcomes are kept apart here: cssNoTrustedRoots when no root could be had at all, whether
  // unset, missing or without a certificate in the file, and cssUntrusted when roots were loaded
  // but none of them issued the chain.
  EXPECT_EQ(CheckFixture("signed-good.exe", none).Status, cssNoTrustedRoots);
  // Roots of another world (the system's web roots are of this kind) do not vouch for the test publisher.
  EXPECT_EQ(CheckFixture("signed-good.exe", Policy(kPublisher, "stranger-root.pem")).Status, cssUntrusted);
  TCodeSignatureResult missing = CheckFixture("signed-good.exe", Policy(kPublisher, "no-such-roots.pem"));
  EXPECT_EQ(missing.Status, cssNoTrustedRoots);
  EXPECT_NE(missing.Message.find(u"no-such-roots.pem"), String::npos);
  EXPECT_EQ(CheckFixture("signed-good.exe", Policy(kPublisher, "publisher.key")).Status, cssNoTrustedRoots)
      << "a file without certificates";
}

TEST(CodeSignature, RootsFileOthersCanChangeIsNotUsed) {
  const fs::path roots = Scratch("vlk-roots", ".pem");
  // The access rights are loosened on a copy, because the other tests rely on root.pem being
  // accepted.
  fs::copy_file(kFixtures / "root.pem", roots, fs::copy_options::overwrite_existing);
  test::LetOthersChange(roots.string());
  TCodeSignaturePolicy p = Policy();
  p.CAFile = Utf8ToString(roots.string());
  TCodeSignatureResult r = CheckCodeSignature(Utf8ToString((kFixtures / "signed-good.exe").string()), p);
  fs::remove(roots);
  EXPECT_EQ(r.Status, cssNoTrustedRoots);
  EXPECT_NE(r.Message.find(u"can be changed by other users"), String::npos) << StringToUtf8(r.Message);
}

// A CRL among the configured roots is checked against the chain; where no
// CRL of an issuer is given, nothing is checked.
TEST(CodeSignature, RevocationFromConfiguredCrls) {
  // The same revoked file comes out valid with root.pem and revoked with root-with-crl.pem, so the
  // CRL alone makes the difference. The good file passes with that CRL too, which shows that its
  // presence does not condemn the whole chain.
  struct {
    const char* file;
    const char* roots;
    TCodeSignatureStatus want;
  } cases[] = {
      {"signed-revoked.exe", "root-with-crl.pem", cssRevoked},
      {"signed-revoked.exe", "trusted", cssRevoked},
      {"signed-revoked.exe", "root.pem", cssValid},
      {"signed-good.exe", "root-with-crl.pem", cssValid},
      {"signed-good.exe", "trusted", cssValid},
      {"signed-expired-ts.exe", "root-with-crl.pem", cssValid},
  };
  for (const auto& c : cases) {
    TCodeSignatureResult r = CheckFixture(c.file, Policy(kPublisher, c.roots));
    EXPECT_EQ(r.Status, c.want) << c.file << " with " << c.roots << ": " << StringToUtf8(r.Message);
  }
}

TEST(CodeSignature, Sha1OnlyWhenAllowedForALegacyPublisher) {
  TCodeSignaturePolicy legacy = Policy();
  legacy.AllowSHA1 = true;
  // Both places where SHA-1 can occur are covered, the file digest and a certificate's signature.
  // Each file is checked under both policies, so the switch is what turns the refusal into
  // acceptance.
  for (const char* file : {"signed-sha1.exe", "signed-sha1cert.exe"}) {
    EXPECT_EQ(CheckFixture(file, Policy()).Status, cssWeakAlgorithm) << file;
    EXPECT_EQ(CheckFixture(file, legacy).Status, cssValid) << file;
  }
}

TEST(CodeSignature, NestedSignatureOfAStrangerNeitherPassesNorSpeaks) {
  const TCodeSignatureResult r = CheckFixture("signed-nested-stranger.exe", Policy());
  EXPECT_EQ(r.Status, cssNestedSignature);
  // What the file's own signature says is reported, and nothing of the
  // stranger's description or link is repeated.
  EXPECT_EQ(r.Signer, u"VLK Test Publisher");
  // No timestamp of the nested signature may be credited to the file.
  EXPECT_FALSE(r.Timestamped);
  const std::string m = StringToUtf8(r.Message);
  EXPECT_EQ(m.find("Critical security update"), std::string::npos) << m;
  EXPECT_EQ(m.find("attacker.invalid"), std::string::npos) << m;
  // A SHA-1 nested signature is the legacy publisher's to allow.
  TCodeSignaturePolicy legacy = Policy();
  legacy.AllowSHA1 = true;
  EXPECT_EQ(CheckFixture("signed-nested-sha1.exe", legacy).Status, cssValid);
  // A pin holds for the nested signatures as for the file's own.
  TCodeSignaturePolicy pinned = Policy("");
  // The pin is that of the test publisher's certificate, so the nested signature by another
  // publisher fails although the outer one matches.
  pinned.PublisherPin = Utf8ToString(Line(kFixtures / "publisher-cert.sha256"));
  EXPECT_EQ(CheckFixture("signed-nested-good.exe", pinned).Status, cssValid);
  EXPECT_EQ(CheckFixture("signed-nested-other.exe", pinned).Status, cssNestedSignature);
}

// ---- signatures nested by hand, where no signing tool makes the file ----

// One DER element: tag and contents.
struct Der {
  // The whole identifier byte, class and constructed bits included; tags longer than one byte are
  // not supported. No length is stored, as Encode works it out again from the content, so content
  // may be changed freely.
  uint8_t tag;
  Bytes content;
};

Bytes Encode(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // Lengths below 128 take a single byte. Longer ones are written as 0x80 plus the number of
  // length bytes, then the length with its highest byte first: 300 is 0x012C and becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    Bytes len;
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The elements one after another in Data (definite lengths only), as far
// as they are whole.
std::vector<Der> Elements(const Bytes& data) {
  std::vector<Der> out;
  for (size_t at = 0; at + 2 <= data.size();) {
    const uint8_t tag = data[at];
    size_t len = data[at + 1], header = 2;
    // The long form: 82 01 2C has count 2, so len becomes 300 and header 4. More than four length
    // bytes, or length bytes cut off by the end of the data, end the parse.
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      if (count > 4 || at + 2 + count > data.size()) break;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = len << 8 | data[at + 2 + i];
      header += count;
    }
    // The checks so far ensure that at + header is within the data, so the subtraction cannot
    // wrap, whereas adding a huge len to the offset could.
    if (len > data.size() - at - header) break;
    out.push_back(
        {tag, Bytes(data.begin() + std::ptrdiff_t(at + header), data.begin() + std::ptrdiff_t(at + header + len))});
    at += header + len;
  }
  return out;
}

// The reverse of Elements. Every element gets a fresh header, so a parent's bytes are right again
// after a child has grown.
Bytes Join(const std::vector<Der>& elements) {
  Bytes out;
  for (const Der& e : elements) {
    const Bytes one = Encode(e.tag, e.content);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// The DER of a signed file's signature (ContentInfo).
Bytes SignatureOf(const Bytes& pe) {
  // The 8 skipped bytes are the record's header. The rest of the file is parsed, padding included,
  // but just the first element is taken and encoded again, which leaves the padding out. The file
  // must be signed and 32-bit, as front() needs an element and CertEntry the 32-bit layout.
  const size_t at = Get32(pe, CertEntry(pe)) + 8;
  const Bytes rest(pe.begin() + std::ptrdiff_t(at), pe.end());
  return Encode(0x30, Elements(rest).front().content);
}

// The file with its signature record replaced by one holding Signature.
Bytes WithSignature(Bytes pe, const Bytes& signature) {
  const uint32_t at = Get32(pe, CertEntry(pe));
  // Cuts off the old table, which must be the last thing in the file. The Authenticode digest
  // covers neither the table nor its directory entry, so the outer signature still matches the
  // program.
  pe.resize(at);
  // The record header: four bytes of length, two of revision and two of type, little-endian, so a
  // 2 in byte 5 makes the revision 0x0200.
  Bytes record(8);
  record[5] = 0x02;  // revision 2.0
  record[6] = 0x02;  // PKCS#7 signed data
  record.insert(record.end(), signature.begin(), signature.end());
  // Rounds up to a multiple of 8 with zero bytes: 1001 becomes 1008, and 1000 stays 1000.
  record.resize((record.size() + 7) & ~size_t(7), 0);
  Set32(record, 0, uint32_t(record.size()));  // padding included, as signing tools write it
  pe.insert(pe.end(), record.begin(), record.end());
  // The new table starts where the old one did, so the entry's offset holds and the size alone is
  // rewritten.
  Set32(pe, CertEntry(pe) + 4, uint32_t(record.size()));
  return pe;
}

// Outer with Inner added to its signer's unsigned attributes as a nested
// signature: what signing tools do to dual-sign a file, without a check
// that the inner one belongs to this file.
Bytes Nest(const Bytes& outer, const Bytes& inner) {
  static const Bytes kNestedOid = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};
  // The way down: the outer sequence, its [0] wrapper, the SignedData in that, the set of signers
  // as its last element, then the first signer. Each level is kept as a list so that it can be put
  // together again on the way up.
  std::vector<Der> info = Elements(Elements(outer).front().content);  // contentType, [0]
  std::vector<Der> signedData = Elements(Elements(info[1].content).front().content);
  std::vector<Der> signers = Elements(signedData.back().content);  // SET OF SignerInfo
  std::vector<Der> signer = Elements(signers.front().content);
  // Unsigned attributes are the optional last field of a signer, tagged 0xA1. A signature without
  // them gets an empty one to append to.
  if (signer.back().tag != 0xA1) signer.push_back({0xA1, {}});
  Bytes attribute = kNestedOid;
  const Bytes values = Encode(0x31, inner);
  attribute.insert(attribute.end(), values.begin(), values.end());
  const Bytes encoded = Encode(0x30, attribute);
  // The signer's signature does not cover this field, so the outer signature still verifies.
  // Nesting into the same outer signature again adds another attribute beside the first.
  signer.back().content.insert(signer.back().content.end(), encoded.begin(), encoded.end());
  // Rebuilding goes from the innermost level outwards, because each length depends on the final
  // size of what it encloses.
  signers.front().content = Join(signer);
  signedData.back().content = Join(signers);
  info[1].content = Encode(0x30, Join(signedData));
  return Encode(0x30, Join(info));
}

TEST(CodeSignature, NestedSignaturesMadeByHand) {
  const Bytes good = Load(kFixtures / "signed-good.exe");
  ASSERT_GT(good.size(), 0x400u);
  const Bytes own = SignatureOf(good);
  // Each level a copy of the file's own signature, with the next inside it.
  auto nestedDeep = [&](int levels, const Bytes& innermost) {
    Bytes sig = innermost;
    // The result so far goes in as the inner signature, so every turn adds a level: with levels at
    // 4 the innermost signature ends up 4 deep, the last depth accepted.
    for (int i = 0; i < levels; ++i) sig = Nest(own, sig);
    return sig;
  };
  const Bytes stranger = SignatureOf(Load(kFixtures / "signed-stranger.exe"));
  const Bytes otherProgram = SignatureOf(Load(kFixtures / "signed-old.exe"));
  struct {
    const char* name;
    Bytes signature;
    TCodeSignatureStatus want;
    const char16_t* wantInMessage;
  } cases[] = {
      {"OwnSignatureAgain", Nest(own, own), cssValid, u""},
      // The publisher's genuine signature of another program.
      {"AnotherProgramsSignature", Nest(own, otherProgram), cssNestedSignature, u"changed after it was signed"},
      {"StrangerTwoLevelsDown", Nest(own, Nest(own, stranger)), cssNestedSignature,
       u"does not lead to a trusted certificate"},
      {"FourLevelsDeep", nestedDeep(4, own), cssValid, u""},
      {"FiveLevelsDeep", nestedDeep(5, own), cssNestedSignature, u"nested more than 4 deep"},
      {"SixteenSideBySide",
       [&] {
         Bytes sig = own;
         // Here the result so far is the outer signature, so the turns add siblings at depth one
         // instead of levels. Sixteen are accepted and the seventeenth, in the next row, is
         // refused.
         for (int i = 0; i < 16; ++i) sig = Nest(sig, own);
         return sig;
       }(),
       cssValid, u""},
      {"SeventeenSideBySide",
       [&] {
         Bytes sig = own;
         for (int i = 0; i < 17; ++i) sig = Nest(sig, own);
         return sig;
       }(),
       cssNestedSignature, u"more than 16 nested signatures"},
  };
  for (const auto& c : cases) {
    const fs::path file = Scratch(std::string("vlk-nested-") + c.name, ".exe");
    // Program bytes are the same in every row, so a different verdict can come from the signature
    // alone.
    Save(file, WithSignature(good, c.signature));
    const TCodeSignatureResult r = CheckCodeSignature(Utf8ToString(file.string()), Policy());
    fs::remove(file);
    EXPECT_EQ(r.Status, c.want) << c.name << ": " << StringToUtf8(r.Message);
    EXPECT_NE(r.Message.find(c.wantInMessage), String::npos) << c.name << ": " << StringToUtf8(r.Message);
    // The signer is the outer signature's, also where a nested one gets the file refused.
    EXPECT_EQ(r.Signer, u"VLK Test Publisher") << c.name;
  }
}

// The publisher by a pin of its certificate or key, alone or with its name.
TEST(CodeSignature, PublisherPins) {
  const std::string cert = Line(kFixtures / "publisher-cert.sha256"), key = Line(kFixtures / "publisher-key.sha256");
  // A SHA-256 digest in hexadecimal is 64 digits; anything else means that a fixture was not read
  // properly.
  ASSERT_EQ(cert.size(), 64u);
  ASSERT_EQ(key.size(), 64u);
  std::string colons;
  // Puts a colon between pairs of digits, so ab12 turns into ab:12 and 64 digits become 95
  // characters.
  for (size_t i = 0; i < key.size(); i += 2) colons += (i ? ":" : "") + key.substr(i, 2);
  // Well formed but not the publisher's, so it gives cssOtherPublisher, while the malformed pin
  // abc gives cssNoPublisher.
  const std::string wrong(64, 'a');
  struct {
    const char* name;
    const char* file;
    std::string pin;
    const char* publisher;
    TCodeSignatureStatus want;
  } cases[] = {
      {"CertificatePin", "signed-good.exe", cert, "", cssValid},
      {"KeyPinWithColonsInUpperCase", "signed-good.exe", colons, "", cssValid},
      {"OneOfSeveral", "signed-good.exe", wrong + ", " + key, "", cssValid},
      {"PinAndName", "signed-good.exe", cert, kPublisher, cssValid},
      {"PinMatchesNameDoesNot", "signed-good.exe", cert, "CN=VLK Test Publisher,O=Someone Else", cssOtherPublisher},
      {"WrongPin", "signed-good.exe", wrong, "", cssOtherPublisher},
      {"SameNameOtherKey", "signed-otherorg.exe", cert, "", cssOtherPublisher},
      {"MalformedPin", "signed-good.exe", "abc", "", cssNoPublisher},
  };
  for (auto& c : cases) {
    TCodeSignaturePolicy p = Policy(c.publisher);
    std::string upper = c.pin;
    // The row's name switches the conversion on, so renaming that row would silently drop the
    // upper-case check.
    if (std::string(c.name).find("UpperCase") != std::string::npos)
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return std::toupper(ch); });
    p.PublisherPin = Utf8ToString(upper);
    TCodeSignatureResult r = CheckFixture(c.file, p);
    EXPECT_EQ(r.Status, c.want) << c.name << ": " << StringToUtf8(r.Message);
  }
}

}  // namespace
}  // namespace vlk
