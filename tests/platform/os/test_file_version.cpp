// The file version read from a program's version resource, over programs the
// build made and copies whose resource structures were broken here: a broken
// or hostile resource gives no version, never a read outside the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/FileVersion.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

// A file that cannot be opened yields an empty vector rather than an error, so callers have to
// check for that themselves.
Bytes Load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Little-endian, as the PE format stores its numbers: 0x00010002 becomes 02 00 01 00. Nothing
// checks the range, so at + 4 must not pass the end of b.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Where VS_VERSIONINFO starts: its key in UTF-16, 6 bytes in.
size_t VersionInfo(const Bytes& b) {
  const char16_t key[] = u"VS_VERSION_INFO";
  Bytes wide;
  // The loop over the array takes in the terminating NUL too, so the pattern is 16 characters or
  // 32 bytes and a longer key does not match.
  for (char16_t c : key) wide.insert(wide.end(), {uint8_t(c), uint8_t(c >> 8)});
  auto at = std::search(b.begin(), b.end(), wide.begin(), wide.end());
  return at == b.end() ? 0 : size_t(at - b.begin()) - 6;
}
// The test programs lay the resource tree out from the section start:
// directories at 0x00, 0x18 and 0x30, the data entry at 0x48, the data at 0x58.
size_t ResourceSection(const Bytes& b) { return VersionInfo(b) - 0x58; }

// Hands the parser a reader over the bytes in memory. A request outside them fails the test even
// when the parser then correctly returns no version.
std::optional<TFileVersion> Parse(const Bytes& b) {
  return ParseFileVersion(b.size(), [&](uint64_t at, void* out, size_t n) {
    // Comparing at first keeps b.size() - at from wrapping, and at + n, which could overflow, is
    // never computed.
    if (at > b.size() || n > b.size() - at) {
      ADD_FAILURE() << "read outside the image at " << at << " (+" << n << ")";
      return false;
    }
    std::memcpy(out, b.data() + at, n);
    return true;
  });
}

constexpr TFileVersion kTwo{2, 0, 0, 0};

struct Case {
  const char* name;
  const char* file;
  // Null leaves the file as built; such cases are also read from disk by path.
  std::function<void(Bytes&)> patch;
  std::optional<TFileVersion> want;
};

const Case kCases[] = {
    {"Version2", "unsigned.exe", nullptr, kTwo},
    {"Version1Signed", "signed-old.exe", nullptr, TFileVersion{1, 0, 0, 0}},
    {"SignedKeepsItsVersion", "signed-good.exe", nullptr, kTwo},
    {"SixtyFourBit", "signed-good64.exe", nullptr, kTwo},
    {"NoVersionResource", "signed-noversion.exe", nullptr, std::nullopt},
    {"NotAProgram", "root.pem", nullptr, std::nullopt},
    {"AllFourParts", "unsigned.exe",
     [](Bytes& b) {
       // The fixed block starts at 40: 6 bytes of header, 32 of key, 2 of padding to a multiple of
       // four. Its version words are at 8 and 12, high half first, so these two give 1.2 and
       // 65535.4.
       Set32(b, VersionInfo(b) + 40 + 8, 0x00010002);
       Set32(b, VersionInfo(b) + 40 + 12, 0xFFFF0004);
     },
     TFileVersion{1, 2, 65535, 4}},
    {"BadFixedSignature", "unsigned.exe", [](Bytes& b) { b[VersionInfo(b) + 40] ^= 1; }, std::nullopt},
    {"WrongKey", "unsigned.exe", [](Bytes& b) { b[VersionInfo(b) + 6] = 'X'; }, std::nullopt},
    {"LengthBeyondTheData", "unsigned.exe", [](Bytes& b) { b[VersionInfo(b)] = 0xF0; }, std::nullopt},
    {"DataAddressOutsideTheImage", "unsigned.exe", [](Bytes& b) { Set32(b, ResourceSection(b) + 0x48, 0x7FFFFFF0); },
     std::nullopt},
    {"DataSizeOutsideTheSection", "unsigned.exe", [](Bytes& b) { Set32(b, ResourceSection(b) + 0x4C, 0xFFFFFFF0); },
     std::nullopt},
    {"EntryCountBeyondTheSection", "unsigned.exe",
     [](Bytes& b) {
       // Offset 14 holds the count of numbered entries, which follow from 16 at 8 bytes each, so
       // 255 of them claim 2040 bytes.
       b[ResourceSection(b) + 14] = 0xFF;
       // Type 3 in place of 16, the version type, keeps the first entry from matching, so a search
       // has to go on into the entries that are not there.
       Set32(b, ResourceSection(b) + 16, 3);
     },
     std::nullopt},
    {"DirectoryPointsOutOfTheSection", "unsigned.exe",
     [](Bytes& b) { Set32(b, ResourceSection(b) + 20, 0x80000000u | 0x7FFFFF00u); }, std::nullopt},
    {"DirectoryPointsAtItself", "unsigned.exe", [](Bytes& b) { Set32(b, ResourceSection(b) + 0x2C, 0x80000018u); },
     std::nullopt},
    {"NoVersionType", "unsigned.exe", [](Bytes& b) { Set32(b, ResourceSection(b) + 16, 3); }, std::nullopt},
    {"CutShort", "unsigned.exe", [](Bytes& b) { b.resize(VersionInfo(b) + 50); }, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FileVersionTest : public ::testing::TestWithParam<Case> {};

TEST_P(FileVersionTest, Read) {
  const Case& c = GetParam();
  Bytes b = Load(kFixtures / c.file);
  // Without this a missing fixture would pass the cases that expect no version.
  ASSERT_FALSE(b.empty());
  if (c.patch) {
    // VersionInfo gives 0 when the key is absent, and ResourceSection would then wrap below zero;
    // the patches index without checks.
    ASSERT_GT(VersionInfo(b), 0x58u);
    c.patch(b);
  }
  EXPECT_EQ(Parse(b), c.want);
  // Patched bytes exist only in memory, so the file on disk would not match want.
  if (!c.patch) {
    EXPECT_EQ(ReadFileVersion(Utf8ToString((kFixtures / c.file).string())), c.want);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, FileVersionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileVersion, MissingFileHasNone) {
  EXPECT_EQ(ReadFileVersion(Utf8ToString((kFixtures / "no-such.exe").string())), std::nullopt);
}

TEST(FileVersion, OrderAndText) {
  EXPECT_LT((TFileVersion{1, 9, 9, 9}), (TFileVersion{2, 0, 0, 0}));
  EXPECT_LT((TFileVersion{2, 0, 0, 9}), (TFileVersion{2, 0, 1, 0}));
  EXPECT_EQ((TFileVersion{2, 0, 0, 0}), kTwo);
  EXPECT_EQ((TFileVersion{1, 2, 65535, 4}).ToString(), u"1.2.65535.4");
}

}  // namespace
}  // namespace vlk
