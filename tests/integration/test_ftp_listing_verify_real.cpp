// The FTP client's listings and file verification against the real servers
// on loopback (site-to-site copies: FtpSiteToSiteRealTest.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ftp/IdFTP.h"
#include "hash/IdHashCRC.h"
#include "platform/rtl/Files.h"
#include "support/RealServer.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RealServer;
using test::TempDir;

// The returned client is already logged in, so the server must be running first. Both tests
// declare the server before the client, which means the client is destroyed first.
std::unique_ptr<TIdFTP> Connected(const RealServer& AServer) {
  auto ftp = test::TestAccountClient(AServer.Port());
  ftp->SetPassive(true);
  ftp->Connect();
  return ftp;
}

// The explicit 0755 matters because create_directory applies the process umask, which could
// otherwise deny access to a server running as another user.
void FillFolder(const TempDir& ADir, const std::string& AData) {
  ADir.Write("data.bin", AData);
  ADir.Write("grüße.txt", "hallo\n");
  std::filesystem::create_directory(ADir.Path() + "/sub");
  std::filesystem::permissions(ADir.Path() + "/sub",
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
}

// Narrowing to char keeps the low eight bits: i = 0 gives 5, i = 20 gives 265 - 256 = 9. As 13 is
// odd, each run of 256 bytes holds every byte value, including NUL, CR and LF, so a text-mode
// conversion would show up.
std::string Content() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(i * 13 + 5));
  return s;
}

class FtpListingReal : public ::testing::TestWithParam<const char*> {};

TEST_P(FtpListingReal, NamesEntriesAndOneEntry) {
  TempDir dir;
  FillFolder(dir, Content());
  RealServer server(GetParam(), dir.Path());
  auto ftp = Connected(server);
  ASSERT_TRUE(ftp->CanUseMLS());

  TStringList names;
  // The last argument asks for names without details; index 0 is a valid hit, hence the checks for
  // >= 0.
  ftp->List(&names, u"", false);
  EXPECT_GE(names.IndexOf(u"data.bin"), 0) << StringToUtf8(names.Text());
  EXPECT_GE(names.IndexOf(u"sub"), 0) << StringToUtf8(names.Text());
  EXPECT_EQ(ftp->TransferType(), ftBinary);

  ftp->ExtListDir(nullptr, u"");
  TIdFTPListItems* items = ftp->DirectoryListing();
  // Entries are looked up by name because the servers may list them in any order. A pointer left
  // null means the entry was absent, and the assertion then prints the raw listing.
  const TIdFTPListItem* file = nullptr;
  const TIdFTPListItem* sub = nullptr;
  const TIdFTPListItem* utf8 = nullptr;
  for (int32_t i = 0; i < items->Count(); ++i) {
    const TIdFTPListItem* item = items->Items(i);
    if (item->FileName() == u"data.bin") file = item;
    if (item->FileName() == u"sub") sub = item;
    if (item->FileName() == Utf8ToString("grüße.txt")) utf8 = item;
  }
  ASSERT_NE(file, nullptr) << StringToUtf8(ftp->ListResult().Text());
  ASSERT_NE(sub, nullptr) << StringToUtf8(ftp->ListResult().Text());
  ASSERT_NE(utf8, nullptr) << StringToUtf8(ftp->ListResult().Text());
  EXPECT_EQ(file->Size(), 3000);
  EXPECT_EQ(sub->ItemType(), ditDirectory);
  EXPECT_EQ(utf8->Size(), 6);

  TStringList facts;
  TIdFTPListItems one;
  // The single entry goes into its own list, separate from the client's directory listing.
  ftp->ExtListItem(&facts, &one, u"data.bin");
  ASSERT_EQ(one.Count(), 1) << StringToUtf8(facts.Text());
  EXPECT_EQ(one.Items(0)->Size(), 3000);
  EXPECT_EQ(one.Items(0)->ItemType(), ditFile);
  ftp->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtpListingReal, ::testing::Values("proftpd", "pure-ftpd", "pyftpdlib"),
                         [](const auto& info) {
                           // GoogleTest rejects a dash in a parameter name, so pure-ftpd becomes
                           // pure_ftpd.
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(FtpVerifyReal, ProftpdDigestsOfAWholeFile) {
  TempDir dir;
  const std::string content = Content();
  FillFolder(dir, content);
  RealServer server("proftpd", dir.Path());
  auto ftp = Connected(server);
  ASSERT_TRUE(ftp->SupportsVerification());
  TempDir local;
  // The local copy has the remote file's name, since VerifyFile receives only this path.
  local.Write("data.bin", content);
  EXPECT_TRUE(ftp->VerifyFile(Utf8ToString(local.File("data.bin"))));
  EXPECT_EQ(ftp->CRC(u"data.bin"),
            static_cast<int64_t>(TIdHashCRC32().HashValue(TIdBytes(content.begin(), content.end()))));
  std::string changed = content;
  // Flipping one bit turns byte 1500 from 0x31 into 0x30 and keeps the length, so only a
  // comparison of content can notice it.
  changed[1500] ^= 1;
  local.Write("data.bin", changed);
  EXPECT_FALSE(ftp->VerifyFile(Utf8ToString(local.File("data.bin"))));
  ftp->Disconnect();
}

}  // namespace
}  // namespace vlk
