// The file rules on Windows, read from owners and DACLs: files and folders
// others may change (or, for secrets, read) are refused with the account
// that may and the icacls command that takes it away; new files never
// replace an existing name and are the user's alone when asked; the private
// log never writes through a second name. Under Wine a DACL stands for the
// mode bits, and Everyone for the others.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "platform/os/SafeFiles.h"
#include "support/FileAccess.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

class SafeFilesWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("vlk-safe-" + std::to_string(std::random_device{}()));
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path p = FDir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static String S(const fs::path& p) { return Utf8ToString(p.string()); }
  fs::path FDir;
};

TEST_F(SafeFilesWin32, ProtectedFileRules) {
  const struct {
    const char* name;
    void (*open)(const std::string&);
    TFileRule rule;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"Plain", nullptr, frNoChangesByOthers, nullptr},
      {"OthersMayRead", test::LetOthersRead, frNoChangesByOthers, nullptr},
      {"OthersMayChange", test::LetOthersChange, frNoChangesByOthers, "can be changed by other users"},
      {"SecretOthersMayRead", test::LetOthersRead, frOwnerOnly, "can be read by other users"},
  };
  for (const auto& c : cases) {
    const fs::path p = Write(c.name, "content");
    if (c.open != nullptr) c.open(p.string());
    try {
      EXPECT_EQ(ReadProtectedFile(S(p), u"configuration", c.rule, 1000), "content") << c.name;
      EXPECT_EQ(c.refusal, nullptr) << c.name << " was read";
    } catch (const EUnsafeFileError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      const std::string m = e.what();
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
      EXPECT_NE(m.find("The configuration \"" + p.string() + "\""), std::string::npos) << m;
      // The way out, for whoever reads the message.
      EXPECT_NE(m.find("icacls \"" + p.string() + "\" /inheritance:d /remove:g *S-1-1-0"), std::string::npos) << m;
    }
  }
  // A secret the updater made itself is the user's alone.
  auto secret = CreateNewFile(S(FDir / "secret"), 0600);
  secret->WriteBuffer("k", 1);
  secret.reset();
  EXPECT_EQ(ReadProtectedFile(S(FDir / "secret"), u"key file", frOwnerOnly, 100), "k");
}

TEST_F(SafeFilesWin32, NotAPlainFileOrTooLargeIsRefused) {
  EXPECT_THROW(ReadProtectedFile(S(FDir), u"configuration", frNoChangesByOthers, 100), EUnsafeFileError);
  EXPECT_THROW(ReadProtectedFile(S(Write("big", std::string(101, 'x'))), u"configuration", frNoChangesByOthers, 100),
               EUnsafeFileError);
  try {
    ReadProtectedFile(S(FDir / "missing"), u"configuration", frNoChangesByOthers, 100);
    ADD_FAILURE();
  } catch (const EUnsafeFileError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos) << e.what();
  }
}

TEST_F(SafeFilesWin32, FoldersAndCertificateFolders) {
  EXPECT_EQ(FolderChangeableByOthers(S(FDir), u"the program folder"), u"");
  Write("a.pem", "A");
  Write("b.crt", "B");
  Write("notes.txt", "not a certificate");
  const auto files = ReadProtectedFolder(S(FDir), u"trusted certificates folder", 100);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].second, "A");
  EXPECT_EQ(files[1].second, "B");

  test::LetOthersChange(FDir.string());
  const std::string m = StringToUtf8(FolderChangeableByOthers(S(FDir), u"the program folder"));
  EXPECT_NE(m.find("The program folder \"" + FDir.string() + "\" can be changed by other users"), std::string::npos)
      << m;
  EXPECT_THROW(ReadProtectedFolder(S(FDir), u"trusted certificates folder", 100), EUnsafeFileError);
  EXPECT_NE(
      StringToUtf8(FolderChangeableByOthers(S(FDir / "missing"), u"the program folder")).find("cannot be examined"),
      std::string::npos);
}

// A junction (or any reparse point) as the program folder is judged as
// itself, not by its own DACL and not by where it leads today: whoever may
// replace it picks the folder. The trailing separator the updater gives
// its program folder must not lead through it either.
TEST_F(SafeFilesWin32, FolderThatIsAJunctionIsRefused) {
  const fs::path real = FDir / "real", link = FDir / "link";
  fs::create_directories(real);
  ASSERT_EQ(FolderChangeableByOthers(S(real), u"the program folder"), u"");
  const std::string made = test::MakeFolderLink(real.string(), link.string());
  if (made.empty()) GTEST_SKIP() << "this host made neither a junction nor a link Windows calls a reparse point";
  for (const std::string& given : {link.string(), link.string() + "\\"}) {
    const std::string m = StringToUtf8(FolderChangeableByOthers(Utf8ToString(given), u"the program folder"));
    EXPECT_EQ(m, "The program folder \"" + given +
                     "\" is a symbolic link or junction; it must be a plain folder (name the folder it leads to "
                     "instead).")
        << made << ", given as " << given;
  }
  EXPECT_EQ(FolderChangeableByOthers(S(real) + u"\\", u"the program folder"), u"");
  // Nor may a certificate folder given with a trailing separator be read through it.
  for (const std::string& given : {link.string(), link.string() + "\\", link.string() + "/"}) {
    try {
      ReadProtectedFolder(Utf8ToString(given), u"trusted certificates folder", 1000);
      ADD_FAILURE() << "read through the link: " << given;
    } catch (const EUnsafeFileError& e) {
      EXPECT_NE(std::string(e.what()).find("is a symbolic link or junction; it must be a plain folder"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(test::RemoveFolderLink(link.string())) << made;
  EXPECT_TRUE(fs::is_directory(real)) << "the link is gone, not the folder it led to";
}

// The program held open for its check and start cannot be written, renamed
// or deleted by anybody until the handle is closed; then all of that works
// again, so the refusals came from the handle.
TEST_F(SafeFilesWin32, ProgramHeldOpenCannotBeChanged) {
  const fs::path p = Write("program.exe", "MZ program");
  const fs::path away = FDir / "away.exe";
  {
    const std::unique_ptr<TProgramFile> program = OpenProgramFile(S(p));
    EXPECT_EQ(program->Changed(), u"");
    std::error_code renamed, removed;
    fs::rename(p, away, renamed);
    EXPECT_TRUE(renamed) << "renamed while held open";
    fs::remove(p, removed);
    EXPECT_TRUE(fs::exists(p)) << "deleted while held open";
    EXPECT_FALSE(std::ofstream(p, std::ios::binary | std::ios::app).is_open()) << "opened for writing while held";
    EXPECT_EQ(ReadAll(p), "MZ program") << "others may still read it";
  }
  EXPECT_TRUE(std::ofstream(p, std::ios::binary | std::ios::app).is_open());
  fs::rename(p, away);
  EXPECT_TRUE(fs::exists(away));
}

TEST_F(SafeFilesWin32, ProgramAndItsFolderFollowTheRules) {
  const fs::path plain = Write("plain.exe", "MZ");
  EXPECT_NO_THROW(OpenProgramFile(S(plain)));
  const fs::path open = Write("open.exe", "MZ");
  test::LetOthersChange(open.string());
  try {
    OpenProgramFile(S(open));
    ADD_FAILURE() << "a program others may change was opened";
  } catch (const EUnsafeFileError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("The program \"" + open.string() + "\" can be changed by other users"), std::string::npos) << m;
    EXPECT_NE(m.find("icacls \"" + open.string() + "\" /inheritance:d /remove:g *S-1-1-0"), std::string::npos) << m;
  }
  try {
    OpenProgramFile(S(FDir / "missing.exe"));
    ADD_FAILURE() << "a missing program was opened";
  } catch (const EUnsafeFileError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  test::LetOthersChange(FDir.string());
  try {
    OpenProgramFile(S(plain));
    ADD_FAILURE() << "a program in a folder others may change was opened";
  } catch (const EUnsafeFileError& e) {
    EXPECT_NE(std::string(e.what()).find("Nothing is started from it."), std::string::npos) << e.what();
  }
}

// An entry that only passes on to new files gives others every file made
// in the folder, the program put in place among them.
TEST_F(SafeFilesWin32, FolderPassingChangeRightsOnIsRefused) {
  EXPECT_EQ(FolderChangeableByOthers(S(FDir), u"the program folder"), u"");
  if (!test::LetOthersChangeWhatIsMadeInside(FDir.string()))
    GTEST_SKIP() << "the host did not keep the inherit-only entry";
  const std::string m = StringToUtf8(FolderChangeableByOthers(S(FDir), u"the program folder"));
  EXPECT_NE(m.find("can be changed by other users"), std::string::npos) << m;
  EXPECT_NE(m.find("/remove:g *S-1-1-0"), std::string::npos) << m;
}

TEST_F(SafeFilesWin32, NewFilesNeverReplaceAnExistingName) {
  Write("taken", "precious");
  EXPECT_THROW(CreateNewFile(S(FDir / "taken")), EFCreateError);
  EXPECT_EQ(ReadAll(FDir / "taken"), "precious");
  auto a = CreateUniqueFile(S(FDir), u"p.", u".download");
  auto b = CreateUniqueFile(S(FDir), u"p.", u".download");
  EXPECT_NE(a->FileName(), b->FileName());
  a->WriteBuffer("data", 4);
  EXPECT_TRUE(a->Flush());
}

TEST_F(SafeFilesWin32, PrivateLogIsAppendedCappedAndNeverWrittenThroughASecondName) {
  const fs::path log = FDir / "run.log";
  ASSERT_TRUE(AppendToPrivateFile(S(log), "one\n", 100));
  ASSERT_TRUE(AppendToPrivateFile(S(log), "two\n", 100));
  EXPECT_EQ(ReadAll(log), "one\ntwo\n");
  EXPECT_EQ(ReadProtectedFile(S(log), u"log", frOwnerOnly, 100), "one\ntwo\n") << "the user's alone";
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(AppendToPrivateFile(S(log), "line " + std::to_string(i) + "\n", 100));
  const std::string text = ReadAll(log);
  EXPECT_LE(text.size(), 100u);
  EXPECT_NE(text.find("line 29\n"), std::string::npos);
  EXPECT_EQ(text.find("one"), std::string::npos);

  const fs::path victim = Write("victim", "precious\n");
  const fs::path linked = FDir / "linked.log";
  ASSERT_TRUE(test::MakeHardLink(victim.string(), linked.string()));
  EXPECT_FALSE(AppendToPrivateFile(S(linked), "written through\n", 100));
  EXPECT_EQ(ReadAll(victim), "precious\n");
}

}  // namespace
}  // namespace vlk
