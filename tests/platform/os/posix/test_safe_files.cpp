// Files that decide what the updater trusts: read only when nobody but their
// owner can change them; folders judged the same way; files the updater
// creates never land on something planted in their place; the private log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/os/SafeFiles.h"
#include "platform/os/SafeFilesHost.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

class SafeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlk-safe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    FDir = tmpl;
    fs::permissions(FDir, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(FDir); }
  fs::path Write(const std::string& name, const std::string& text, unsigned mode = 0644) {
    fs::path p = FDir / name;
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(mode));
    return p;
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static String S(const fs::path& p) { return Utf8ToString(p.string()); }
  // A user other than the one running the test, for ownership cases.
  static uid_t OtherUser() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr && pw->pw_uid != ::geteuid() ? pw->pw_uid : static_cast<uid_t>(-1);
  }
  fs::path FDir;
};

TEST_F(SafeFilesTest, ProtectedFileRules) {
  struct {
    const char* name;
    unsigned mode;
    TFileRule rule;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"OwnerWritable", 0644, frNoChangesByOthers, nullptr},
      {"ReadOnly", 0444, frNoChangesByOthers, nullptr},
      {"GroupWritable", 0664, frNoChangesByOthers, "can be changed by other users (mode 0664)"},
      {"OthersWritable", 0646, frNoChangesByOthers, "can be changed by other users (mode 0646)"},
      {"PrivateSecret", 0600, frOwnerOnly, nullptr},
      {"SecretOthersCanRead", 0640, frOwnerOnly, "can be read by other users (mode 0640)"},
  };
  for (const auto& c : cases) {
    fs::path p = Write(c.name, "content", c.mode);
    try {
      EXPECT_EQ(ReadProtectedFile(S(p), u"configuration", c.rule, 1000), "content") << c.name;
      EXPECT_EQ(c.refusal, nullptr) << c.name << " was read";
    } catch (const EUnsafeFileError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("The configuration \"" + p.string() + "\""), std::string::npos);
    }
  }
}

TEST_F(SafeFilesTest, NotAPlainFileOrTooLargeIsRefused) {
  fs::path target = Write("target", "content");
  fs::create_symlink(target, FDir / "link");
  fs::create_directory(FDir / "folder");
  struct {
    fs::path path;
    size_t max;
    const char* refusal;
  } cases[] = {
      {FDir / "link", 1000, "is a symbolic link"},
      {FDir / "folder", 1000, "is not a plain file"},
      {FDir / "missing", 1000, "cannot be opened"},
      {target, 3, "is larger than 3 bytes"},
  };
  for (const auto& c : cases) {
    try {
      ReadProtectedFile(S(c.path), u"key file", frNoChangesByOthers, c.max);
      ADD_FAILURE() << c.path << " was read";
    } catch (const EUnsafeFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST_F(SafeFilesTest, FileOfAnotherUserIsRefused) {
  const uid_t other = OtherUser();
  if (::geteuid() != 0 || other == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root to give a file away";
  fs::path p = Write("theirs", "content");
  ASSERT_EQ(::chown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
  EXPECT_THROW(ReadProtectedFile(S(p), u"configuration", frNoChangesByOthers, 1000), EUnsafeFileError);
  ASSERT_EQ(::chown(FDir.c_str(), other, static_cast<gid_t>(-1)), 0);
  EXPECT_NE(FolderChangeableByOthers(S(FDir), u"the program folder").find(u"belongs to another user"), String::npos);
  ASSERT_EQ(::chown(FDir.c_str(), 0, static_cast<gid_t>(-1)), 0);
}

TEST_F(SafeFilesTest, FolderRules) {
  struct {
    unsigned mode;
    bool safe;
  } cases[] = {{0755, true}, {0700, true}, {0555, true}, {0775, false}, {0757, false}, {01777, false}};
  for (const auto& c : cases) {
    fs::permissions(FDir, fs::perms(c.mode));
    const String problem = FolderChangeableByOthers(S(FDir), u"the program folder");
    EXPECT_EQ(problem.empty(), c.safe) << std::oct << c.mode << ": " << StringToUtf8(problem);
    if (!c.safe) {
      EXPECT_EQ(problem.rfind(u"The program folder \"", 0), 0u) << StringToUtf8(problem);
    }
  }
  fs::permissions(FDir, fs::perms(0755));
  EXPECT_NE(FolderChangeableByOthers(S(FDir / "missing"), u"the program folder"), String());
}

// A link to a folder is judged as itself, not by where it leads today:
// whoever may replace the link picks the folder. The trailing separator the
// updater gives its program folder must not lead through it either.
TEST_F(SafeFilesTest, FolderThatIsASymbolicLinkIsRefused) {
  fs::create_directory(FDir / "real");
  fs::permissions(FDir / "real", fs::perms(0755));
  ASSERT_EQ(FolderChangeableByOthers(S(FDir / "real"), u"the program folder"), u"");
  fs::create_directory_symlink(FDir / "real", FDir / "link");
  for (const std::string& given : {(FDir / "link").string(), (FDir / "link").string() + "/"}) {
    const std::string m = StringToUtf8(FolderChangeableByOthers(Utf8ToString(given), u"the program folder"));
    EXPECT_EQ(m, "The program folder \"" + given +
                     "\" is a symbolic link; it must be a plain folder (name the folder it leads to instead).")
        << given;
  }
  EXPECT_EQ(FolderChangeableByOthers(S(FDir / "real") + u"/", u"the program folder"), u"");
}

// The program to start: the folder's rule and the file's own, each refusal
// naming what to fix and how.
TEST_F(SafeFilesTest, ProgramFileRules) {
  fs::create_directory(FDir / "sub");
  fs::path target = Write("sub/target.exe", "MZ");
  fs::create_symlink(target, FDir / "link.exe");
  fs::create_directory(FDir / "folder.exe");
  const struct {
    const char* name;
    fs::path path;
    unsigned mode;        // of the file, when not 0
    unsigned folderMode;  // of its folder
    const char* refusal;  // nullptr: opened
  } cases[] = {
      {"Plain", FDir / "plain.exe", 0644, 0755, nullptr},
      {"ReadOnly", FDir / "readonly.exe", 0444, 0755, nullptr},
      {"GroupWritable", FDir / "group.exe", 0664, 0755,
       "can be changed by other users (mode 0664); restrict it with: chmod go-w \""},
      {"OthersWritable", FDir / "others.exe", 0646, 0755, "can be changed by other users (mode 0646)"},
      {"FolderOthersCanChange", FDir / "sub" / "target.exe", 0, 0757, "can be changed by other users (mode 0757)"},
      {"FolderGroupCanChange", FDir / "sub" / "target.exe", 0, 0775, "Nothing is started from it."},
      {"Link", FDir / "link.exe", 0, 0755, "is a symbolic link"},
      {"Folder", FDir / "folder.exe", 0, 0755, "is not a plain file"},
      {"Missing", FDir / "missing.exe", 0, 0755, "does not exist"},
  };
  for (const auto& c : cases) {
    if (c.mode != 0) Write(c.path.filename().string(), "MZ", c.mode);
    fs::permissions(c.path.parent_path(), fs::perms(c.folderMode));
    try {
      const std::unique_ptr<TProgramFile> program = OpenProgramFile(S(c.path));
      EXPECT_EQ(c.refusal, nullptr) << c.name << " was opened";
      EXPECT_EQ(program->FileName(), S(c.path));
      EXPECT_EQ(program->Changed(), u"") << c.name;
    } catch (const EUnsafeFileError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
      const std::string m = e.what();
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
      // The file (or its folder) by name.
      EXPECT_NE(m.find(c.folderMode == 0755 ? c.path.string() : c.path.parent_path().string()), std::string::npos) << m;
    }
    fs::permissions(c.path.parent_path(), fs::perms(0755));
  }
}

// The opened program stays what was opened, and the start can tell when
// its name no longer leads to it as it was: renamed over, rewritten in
// place, or touched.
TEST_F(SafeFilesTest, ChangedProgramIsToldApart) {
  const struct {
    const char* name;
    void (*change)(const fs::path& program);
  } cases[] = {
      {"RenamedOver",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".new") << "MZ other";
         fs::rename(p.string() + ".new", p);
       }},
      {"RenamedOverWithTheSameBytes",
       [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       }},
      {"RewrittenInPlace", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "MZ other"; }},
      {"RewrittenInPlaceToTheSameSize", [](const fs::path& p) { std::ofstream(p, std::ios::in) << "MZ"; }},
      {"Removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    const fs::path p = Write("program.exe", "MZ program");
    // Written long ago, as a program is: a rewrite of the same size within
    // the clock's tick after the last one would leave the times as they were.
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    const std::unique_ptr<TProgramFile> program = OpenProgramFile(S(p));
    ASSERT_EQ(program->Changed(), u"") << c.name;
    c.change(p);
    const std::string m = StringToUtf8(program->Changed());
    EXPECT_NE(m.find("The program \"" + p.string() + "\" was changed or replaced"), std::string::npos)
        << c.name << ": " << m;
    fs::remove(p);
  }
}

// The program put in place leaves the owner-only protection of its
// download: others may read it, only its owner change it.
TEST_F(SafeFilesTest, ProgramInPlaceIsReadableByOthers) {
  const fs::path p = Write("program.exe", "MZ", 0600);
  EXPECT_TRUE(LetOthersReadProgram(S(p)));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0644));
  fs::create_symlink(p, FDir / "link.exe");
  EXPECT_FALSE(LetOthersReadProgram(S(FDir / "link.exe")));
}

TEST_F(SafeFilesTest, CertificateFolderReadsItsOwnFilesOnly) {
  Write("b.pem", "B");
  Write("a.crl", "A");
  Write("notes.txt", "not a certificate");
  fs::create_symlink(FDir / "b.pem", FDir / "1a2b3c4d.pem");
  auto files = ReadProtectedFolder(S(FDir), u"trusted certificates folder", 1000);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].second, "A");
  EXPECT_EQ(files[1].second, "B");
  Write("c.pem", "C", 0666);
  EXPECT_THROW(ReadProtectedFolder(S(FDir), u"trusted certificates folder", 1000), EUnsafeFileError);
  fs::remove(FDir / "c.pem");
  fs::permissions(FDir, fs::perms(0777));
  EXPECT_THROW(ReadProtectedFolder(S(FDir), u"trusted certificates folder", 1000), EUnsafeFileError);
  fs::permissions(FDir, fs::perms(0755));
}

// A certificate folder given as a link is refused as such, as a program
// folder is: whoever may replace the link picks the roots.
TEST_F(SafeFilesTest, CertificateFolderThatIsASymbolicLinkIsRefused) {
  fs::create_directory(FDir / "real");
  fs::permissions(FDir / "real", fs::perms(0755));
  fs::create_directory_symlink(FDir / "real", FDir / "link");
  // A trailing separator would lead the opening through the link.
  for (const std::string suffix : {"", "/", "//"}) {
    const std::string given = (FDir / "link").string() + suffix;
    try {
      ReadProtectedFolder(Utf8ToString(given), u"trusted certificates folder", 1000);
      ADD_FAILURE() << "the link was read: " << given;
    } catch (const EUnsafeFileError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The trusted certificates folder \"" + given + "\" is a symbolic link; it must be a plain folder.");
    }
  }
}

// A listing that cannot start gives back every descriptor it took: the
// folder's rules are checked again on each update, and a leak per failed
// listing would run the process out of descriptors.
TEST_F(SafeFilesTest, FailedListingKeepsNoDescriptor) {
  const auto open_descriptors = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
    return n;
  };
  const fs::path file = Write("not-a-folder.pem", "A");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t before = open_descriptors();
  std::vector<THostFolderEntry> entries;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ListHostFolder(fd, S(file), entries));
  EXPECT_EQ(open_descriptors(), before);
  ::close(fd);
}

// A link planted under the name a new file is to get is never followed: the
// file it points to stays as it was, whether it exists or not.
TEST_F(SafeFilesTest, NewFileNeverFollowsAPlantedLink) {
  fs::path victim = Write("victim", "precious");
  fs::create_symlink(victim, FDir / "planted");
  fs::create_symlink(FDir / "not-there-yet", FDir / "dangling");
  Write("existing", "old");
  for (const char* name : {"planted", "dangling", "existing"}) {
    EXPECT_THROW(CreateNewFile(S(FDir / name)), EFCreateError) << name;
  }
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_FALSE(fs::exists(FDir / "not-there-yet"));
  EXPECT_EQ(ReadAll(FDir / "existing"), "old");

  auto f = CreateNewFile(S(FDir / "fresh"), 0600);
  f->WriteBuffer("new", 3);
  EXPECT_TRUE(f->Flush());
  f.reset();
  EXPECT_EQ(ReadAll(FDir / "fresh"), "new");
  EXPECT_EQ(fs::status(FDir / "fresh").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(SafeFilesTest, UniqueFilesGetDistinctNames) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = CreateUniqueFile(S(FDir), u"Program.exe.", u".download");
    const std::string name = fs::path(StringToUtf8(f->FileName())).filename().string();
    EXPECT_EQ(name.rfind("Program.exe.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 9), ".download") << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_THROW(CreateUniqueFile(S(FDir / "missing"), u"x.", u""), EFCreateError);
}

TEST_F(SafeFilesTest, PrivateFileIsAppendedAndCapped) {
  const fs::path log = FDir / "updater.log";
  ASSERT_TRUE(AppendToPrivateFile(S(log), "first\n", 40));
  ASSERT_TRUE(AppendToPrivateFile(S(log), "second\n", 40));
  EXPECT_EQ(ReadAll(log), "first\nsecond\n");
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms(0600));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(AppendToPrivateFile(S(log), "line " + std::to_string(i) + "\n", 40));
  const std::string text = ReadAll(log);
  EXPECT_LE(text.size(), 40u);
  EXPECT_EQ(text.substr(text.size() - 7), "line 9\n");
  EXPECT_EQ(text.find("first"), std::string::npos) << "the oldest lines went first";
  EXPECT_EQ(text.rfind("line ", 0), 0u) << "whole lines only: " << text;

  // Never through a link of any kind.
  fs::path victim = Write("victim", "precious");
  fs::create_symlink(victim, FDir / "symlinked.log");
  fs::create_hard_link(victim, FDir / "hardlinked.log");
  EXPECT_FALSE(AppendToPrivateFile(S(FDir / "symlinked.log"), "x\n", 1000));
  EXPECT_FALSE(AppendToPrivateFile(S(FDir / "hardlinked.log"), "x\n", 1000));
  EXPECT_EQ(ReadAll(victim), "precious");
}

}  // namespace
}  // namespace vlk
