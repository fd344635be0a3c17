// The detailed LIST of the four real servers, read by our Unix parser, against
// what the folder holds (lstat of every entry) and, on the servers with MLSD,
// against their MLSD of the same folder: the same names, types and sizes, and
// the same times to the precision LIST gives (minutes for recent files, the
// day for older ones). The folder has files, a folder, a symbolic link, names
// with blanks and non-ASCII letters, a file from 2019 and a sparse file above
// 4 GiB.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "ftp/IdFTP.h"
#include "ftp/IdFTPListParseUnix.h"
#include "ftp/IdGlobalProtocols.h"
#include "support/RealServer.h"
#include "support/ScopedTimeZone.h"
#include "support/TransferData.h"

namespace vlk {
namespace {

using test::RealServer;
using test::TempDir;

constexpr int64_t kSparseSize = 5000000000;
constexpr time_t kOldTime = 1551675967;  // 2019-03-04 05:06:07 UTC

struct Entry {
  TIdDirItemType Type = ditFile;
  bool SizeAvail = false;
  int64_t Size = 0;
  TDateTime Time = 0;  // UTC
  bool HasTimeOfDay = true;
  String Permissions;
  String Owner;
  String Group;
  String Target;
};
using Entries = std::map<String, Entry>;

void PrepareFolder(const TempDir& ADir) {
  ADir.Write("data.bin", std::string(1000, 'd'));
  ADir.Write("name with spaces.txt", "spaces\n");
  ADir.Write(" leading blank", "lead\n");
  ADir.Write("grüße.txt", "hallo\n");
  ADir.Write("old.txt", "old\n");
  std::filesystem::create_directory(ADir.File("sub"));
  std::filesystem::permissions(ADir.File("sub"), std::filesystem::perms(0755));
  std::filesystem::create_symlink("data.bin", ADir.File("link-to-data"));
  const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ADir.File("old.txt").c_str(), times, 0), 0);
  // Sparse: the size without the blocks.
  const int fd = open(ADir.File("big.sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kSparseSize), 0);
  close(fd);
}

// What lstat says of every entry of the folder, with the names decoded as
// the session decodes a listing (UTF-8 when the server offers it, else one
// character per byte).
Entries FolderEntries(const std::string& APath, const IIdTextEncodingPtr& AEncoding) {
  Entries result;
  for (const auto& e : std::filesystem::directory_iterator(APath)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    Entry entry;
    entry.Type = S_ISDIR(st.st_mode) ? ditDirectory : S_ISLNK(st.st_mode) ? ditSymbolicLink : ditFile;
    entry.SizeAvail = true;
    entry.Size = st.st_size;
    entry.Time = UnixToDateTime(st.st_mtime);
    entry.HasTimeOfDay = st.st_mtime != kOldTime;
    entry.Permissions = PermissionTypeLetter(entry.Type) + ModeToPermissionText(st.st_mode & 07777);
    entry.Owner = Utf8ToString(std::to_string(st.st_uid));
    entry.Group = Utf8ToString(std::to_string(st.st_gid));
    if (entry.Type == ditSymbolicLink) entry.Target = Utf8ToString(std::filesystem::read_symlink(e.path()).string());
    const std::string name = e.path().filename().string();
    result[AEncoding->GetString(TIdBytes(name.begin(), name.end()))] = entry;
  }
  return result;
}

Entries ListEntries(TIdFTP& AFtp) {
  AFtp.SetUseMLIS(false);
  AFtp.List();
  Entries result;
  TIdFTPListItems* items = AFtp.DirectoryListing();
  EXPECT_EQ(AFtp.DirFormat(), u"Unix") << StringToUtf8(AFtp.ListResult().Text());
  for (int32_t i = 0; i < items->Count(); ++i) {
    const auto* item = dynamic_cast<const TIdUnixFTPListItem*>(items->Items(i));
    if (item == nullptr) continue;
    EXPECT_TRUE(item->ModifiedAvail()) << StringToUtf8(item->Data());
    Entry entry;
    entry.Type = item->ItemType();
    entry.SizeAvail = item->SizeAvail();
    entry.Size = item->Size();
    entry.Time = item->ModifiedDate();
    entry.HasTimeOfDay = item->ModifiedYearInferred();
    entry.Permissions = item->PermissionDisplay();
    entry.Owner = item->OwnerName();
    entry.Group = item->GroupName();
    entry.Target = item->LinkedItemName();
    result[item->FileName()] = entry;
  }
  return result;
}

Entries MLSDEntries(TIdFTP& AFtp) {
  AFtp.ExtListDir(nullptr, u"");
  Entries result;
  TIdFTPListItems* items = AFtp.DirectoryListing();
  for (int32_t i = 0; i < items->Count(); ++i) {
    const auto* item = As<TIdMLSTFTPListItem>(items->Items(i));
    const String type = item->GetFact(u"type");
    if (SameText(type, u"cdir") || SameText(type, u"pdir")) continue;
    Entry entry;
    entry.Type = item->ItemType();
    entry.SizeAvail = item->SizeAvail();
    entry.Size = item->Size();
    entry.Time = item->ModifiedDateGMT();
    result[item->FileName()] = entry;
  }
  return result;
}

// A time as LIST shows it: to the minute, or only the day.
std::string AtListPrecision(TDateTime ATime, bool AHasTimeOfDay) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(ATime, y, mo, d, h, mi, s, ms);
  char text[64];
  if (AHasTimeOfDay)
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", y, mo, d, h, mi);
  else
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", y, mo, d);
  return text;
}

std::vector<String> Names(const Entries& AEntries) {
  std::vector<String> names;
  for (const auto& [name, entry] : AEntries) names.push_back(name);
  return names;
}

// The user or group as a name or as its number, whichever the server shows.
bool SameId(const String& AListed, const String& ANumber, bool AGroup) {
  if (AListed == ANumber) return true;
  const unsigned id = static_cast<unsigned>(std::stoul(StringToUtf8(ANumber)));
  const char* name = nullptr;
  if (AGroup) {
    if (const group* g = getgrgid(id)) name = g->gr_name;
  } else if (const passwd* p = getpwuid(id)) {
    name = p->pw_name;
  }
  return name != nullptr && AListed == Utf8ToString(name);
}

class ListMatchesReal : public ::testing::TestWithParam<const char*> {};

TEST_P(ListMatchesReal, ListAgreesWithTheFolderAndMLSD) {
  // The servers write LIST times in their own zone, which they take from
  // the environment: UTC for all of them and for us.
  test::ScopedTimeZone zone(0);
  TempDir dir;
  PrepareFolder(dir);
  RealServer server(GetParam(), dir.Path());
  auto ftp = test::TestAccountClient(server.Port());
  ftp->SetPassive(true);
  ftp->Connect();

  const Entries folder = FolderEntries(dir.Path(), ftp->IOHandler()->DefStringEncoding());
  const Entries listed = ListEntries(*ftp);
  ASSERT_EQ(Names(listed), Names(folder)) << StringToUtf8(ftp->ListResult().Text());
  for (const auto& [name, want] : folder) {
    SCOPED_TRACE(StringToUtf8(name));
    const Entry& got = listed.at(name);
    EXPECT_EQ(got.Type, want.Type);
    EXPECT_TRUE(got.SizeAvail);
    if (want.Type != ditDirectory) {
      EXPECT_EQ(got.Size, want.Size);
    }
    EXPECT_EQ(got.HasTimeOfDay, want.HasTimeOfDay);
    EXPECT_EQ(AtListPrecision(got.Time, got.HasTimeOfDay), AtListPrecision(want.Time, want.HasTimeOfDay));
    EXPECT_EQ(got.Permissions, want.Permissions);
    EXPECT_TRUE(SameId(got.Owner, want.Owner, false)) << StringToUtf8(got.Owner);
    EXPECT_TRUE(SameId(got.Group, want.Group, true)) << StringToUtf8(got.Group);
    EXPECT_EQ(got.Target, want.Target);
  }
  EXPECT_EQ(listed.at(u"big.sparse").Size, kSparseSize);

  if (!ftp->CanUseMLS()) return;  // vsftpd has no MLSD
  const Entries facts = MLSDEntries(*ftp);
  ASSERT_EQ(Names(facts), Names(listed));
  for (const auto& [name, fromList] : listed) {
    SCOPED_TRACE(StringToUtf8(name));
    const Entry& fromFacts = facts.at(name);
    // A server may describe what a link points to rather than the link.
    const bool followed = fromList.Type == ditSymbolicLink && fromFacts.Type != ditSymbolicLink;
    const Entry& want = followed ? listed.at(fromList.Target) : fromList;
    EXPECT_EQ(fromFacts.Type, want.Type);
    if (want.Type != ditDirectory || fromFacts.SizeAvail) {
      EXPECT_TRUE(fromFacts.SizeAvail);
      EXPECT_EQ(fromFacts.Size, want.Size);
    }
    EXPECT_EQ(AtListPrecision(fromFacts.Time, want.HasTimeOfDay), AtListPrecision(want.Time, want.HasTimeOfDay));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListMatchesReal, ::testing::Values("vsftpd", "pure-ftpd", "proftpd", "pyftpdlib"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace vlk
