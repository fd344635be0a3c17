// Listings and digests from real servers, fetched with curl as a peer client
// so that our parsers and verification rules meet real server output: the
// MLSD lines of a folder with a file, a subfolder and a UTF-8 name, and
// proftpd's digest replies compared with the local digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ftp/IdFTPListParseBase.h"
#include "ftp/IdFTPVerify.h"
#include "platform/rtl/Streams.h"
#include "support/RealServer.h"

using vlk::test::RealServer;
using vlk::test::TempDir;

namespace vlk {
namespace {

// Runs curl (bounded by its own time limit) and returns its raw output.
std::string Curl(uint16_t APort, const std::string& AArgs) {
  const std::string cmd = "curl -s --max-time 20 -u " + std::string(RealServer::User()) + ":" + RealServer::Password() +
                          " ftp://127.0.0.1:" + std::to_string(APort) + "/ " + AArgs;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

String EightBit(const std::string& ABytes) {
  String s;
  for (unsigned char c : ABytes) s.push_back(static_cast<Char>(c));
  return s;
}

void FillFolder(const TempDir& ADir) {
  ADir.Write("data.bin", std::string(1000, 'v'));
  ADir.Write("grüße.txt", "hallo\n");
  std::filesystem::create_directory(ADir.Path() + "/sub");
  std::filesystem::permissions(ADir.Path() + "/sub",
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
}

class MLSDFromRealServer : public ::testing::TestWithParam<const char*> {};

TEST_P(MLSDFromRealServer, FileFolderAndUTF8Name) {
  TempDir dir;
  FillFolder(dir);
  RealServer server(GetParam(), dir.Path());
  const std::string raw = Curl(server.Port(), "-X MLSD");
  ASSERT_FALSE(raw.empty());
  TIdFTPListResult listing;
  listing.SetText(EightBit(raw));
  listing.SetUsedMLS(true);
  TIdFTPListItems items;
  ASSERT_TRUE(ListParserRegistry().ParseListing(listing, items, u"MLST"));
  const TIdFTPListItem* file = nullptr;
  const TIdFTPListItem* sub = nullptr;
  const TIdFTPListItem* utf8 = nullptr;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const TIdFTPListItem* item = items.Items(i);
    if (item->FileName() == u"data.bin") file = item;
    if (item->FileName() == u"sub") sub = item;
    if (item->FileName() == Utf8ToString("grüße.txt")) utf8 = item;
  }
  ASSERT_NE(file, nullptr) << raw;
  ASSERT_NE(sub, nullptr) << raw;
  ASSERT_NE(utf8, nullptr) << raw;
  EXPECT_EQ(file->ItemType(), ditFile);
  EXPECT_EQ(file->Size(), 1000);
  EXPECT_TRUE(file->SizeAvail());
  EXPECT_TRUE(file->ModifiedAvail());
  EXPECT_GT(As<const TIdMLSTFTPListItem>(file)->ModifiedDateGMT(), EncodeDate(2020, 1, 1));
  EXPECT_EQ(sub->ItemType(), ditDirectory);
  EXPECT_EQ(utf8->Size(), 6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MLSDFromRealServer, ::testing::Values("proftpd", "pure-ftpd", "pyftpdlib"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The reply lines (without the "< " prefix) curl shows for quoted commands.
std::vector<std::string> RepliesOf(const std::string& AVerbose, const std::string& APrefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < AVerbose.size()) {
    size_t end = AVerbose.find('\n', start);
    if (end == std::string::npos) end = AVerbose.size();
    std::string line = AVerbose.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("< " + APrefix, 0) == 0) lines.push_back(line.substr(2));
    start = end + 1;
  }
  return lines;
}

TEST(DigestsFromProftpd, EveryCommandMatchesTheLocalDigest) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 31 + 7));
  dir.Write("data.bin", content);
  RealServer server("proftpd", dir.Path());
  TMemoryStream local;
  local.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));

  struct Case {
    const char* Command;
    TIdFTPVerifyDigest Digest;
  };
  const Case cases[] = {{"XCRC", vdCRC32}, {"XMD5", vdMD5}, {"XSHA1", vdSHA1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Command);
    const std::string verbose = Curl(server.Port(), "-v -l -Q '" + std::string(c.Command) + " data.bin' 2>&1");
    // proftpd answers "250-Computing ... digest" and then "250 <digest>".
    TStringList text;
    for (const auto& line : RepliesOf(verbose, "250")) text.Add(Utf8ToString(line.substr(4)));
    ASSERT_GE(text.Count(), 1) << verbose;
    EXPECT_TRUE(ReplyDigestMatches(text, DigestOfRange(c.Digest, local, 0, local.Size()))) << verbose;
    EXPECT_FALSE(ReplyDigestMatches(text, DigestOfRange(c.Digest, local, 1, local.Size() - 1)));
  }
  // The whole-file command the rules pick from proftpd's feature list.
  const std::string feat = Curl(server.Port(), "-v -l -Q FEAT 2>&1");
  TStringList caps;
  for (const auto& line : RepliesOf(feat, " ")) caps.Add(Trim(Utf8ToString(line)));
  EXPECT_TRUE(CapabilitiesAllowVerification(caps)) << feat;
  const TIdFTPVerifyPlan plan = PlanVerifyCommand(caps, u"data.bin", -1, 0, 0, local.Size(), true);
  // Without the libcrypto provider SHA-1 is the strongest digest available.
  EXPECT_EQ(plan.Command, u"XSHA1 data.bin");
}

}  // namespace
}  // namespace vlk
