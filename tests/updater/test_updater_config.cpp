// The updater's configuration: round trip through the file with the password
// encrypted, refusal of key files others can read, clear errors for bad
// files, and the companion command that writes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/UpdaterConfig.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

// Checks that settings saved by SaveUpdaterConfig come back through LoadUpdaterConfig, and that
// unsuitable key or configuration files end in EUpdaterConfigError with a telling message. Each
// test gets its own folder, and most begin by saving the sample, which also creates the key file,
// then change one thing on disk and load again. Refusals are judged by fragments of the exception
// text, and several checks search that text for part of the password. The last test drives the
// command-line tool as a separate process and reads its result with the same loader.
class UpdaterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test programs running at the same time out of
    // each other's folders.
    FDir = fs::temp_directory_path() / ("vlk-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an interrupted run is cleared first.
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    FConfig = Utf8ToString((FDir / "updater.conf").string());
    // This path is never handed to SaveUpdaterConfig. It is where the key is expected to appear by
    // itself, beside the configuration, and the round trip compares it with the loaded KeyFile.
    FKey = Utf8ToString((FDir / "updater.key").string());
  }
  void TearDown() override { fs::remove_all(FDir); }
  static std::string Read(const String& f) {
    std::ifstream in(StringToUtf8(f), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load. Rewriting an existing file keeps its mode.
  void WriteConfig(const std::string& text) { std::ofstream(StringToUtf8(FConfig)) << text; }
  TUpdaterConfig Sample() const {
    TUpdaterConfig c;
    c.Host = u"ftp.example.test";
    c.Port = 2121;
    c.Username = u"vlk";
    // Holds the characters a line-based format could trip over: spaces, an equals sign, a
    // semicolon, a hash and non-ASCII letters. The plain ASCII start, "Gizli", is what the tests
    // search for as a sign of a leak.
    c.Password = u"Gizli şifre = ünlü; # not a comment";
    c.Publisher = u"VLK Test Publisher";
    c.CAFile = u"/etc/vlk/roots.pem";
    c.Opener = u"/usr/bin/true";
    return c;
  }
  fs::path FDir;
  String FConfig, FKey;
};

TEST_F(UpdaterConfigTest, RoundTripKeepsThePasswordOutOfTheFile) {
  TUpdaterConfig c = Sample();
  SaveUpdaterConfig(FConfig, c);
  TUpdaterConfig r = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(r.Host, c.Host);
  EXPECT_EQ(r.Port, c.Port);
  EXPECT_EQ(r.Username, c.Username);
  EXPECT_EQ(r.Password, c.Password);
  EXPECT_EQ(r.Publisher, c.Publisher);
  EXPECT_EQ(r.CAFile, c.CAFile);
  EXPECT_EQ(r.Opener, c.Opener);
  EXPECT_EQ(r.KeyFile, FKey);

  std::string text = Read(FConfig);
  EXPECT_EQ(text.find("Gizli"), std::string::npos);
  EXPECT_NE(text.find("Password = aes256gcm:"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(StringToUtf8(FKey).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(StringToUtf8(FConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving again reuses the key and gives a fresh nonce.
  SaveUpdaterConfig(FConfig, c);
  EXPECT_NE(Read(FConfig), text);
  EXPECT_EQ(LoadUpdaterConfig(FConfig).Password, c.Password);
}

TEST_F(UpdaterConfigTest, KeyFileOthersCanReadIsRefused) {
  SaveUpdaterConfig(FConfig, Sample());
  // Modes are octal. 0602 lets others write but not read, and is still expected to be refused with
  // the same message as the readable ones.
  struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0644, false}, {0660, false}, {0602, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(StringToUtf8(FKey).c_str(), c.mode), 0);
    try {
      TUpdaterConfig r = LoadUpdaterConfig(FConfig);
      EXPECT_TRUE(c.accepted) << std::oct << c.mode;
    } catch (const EUpdaterConfigError& e) {
      EXPECT_FALSE(c.accepted) << std::oct << c.mode;
      std::string m = e.what();
      EXPECT_NE(m.find("can be read by other users"), std::string::npos) << m;
      EXPECT_NE(m.find("chmod 600"), std::string::npos) << m;
      EXPECT_NE(m.find(StringToUtf8(FKey)), std::string::npos) << m;
      EXPECT_EQ(m.find("Gizli"), std::string::npos);
    }
  }
}

TEST_F(UpdaterConfigTest, WrongKeyOrDamagedEntryIsReportedWithoutSecrets) {
  SaveUpdaterConfig(FConfig, Sample());
  std::string original = Read(FConfig);
  auto expectRefused = [&](const char* what) {
    try {
      LoadUpdaterConfig(FConfig);
      ADD_FAILURE() << what << " was accepted";
    } catch (const EUpdaterConfigError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("cannot be decrypted"), std::string::npos) << what << ": " << m;
      EXPECT_EQ(m.find("Gizli"), std::string::npos);
    }
  };
  // A flipped character in the cipher text fails the tag.
  std::string damaged = original;
  // find gives the start of the ten-character prefix, so adding 20 lands on the eleventh character
  // of the stored value. The swap below picks B when an A is already there, so the text is sure to
  // change.
  size_t at = damaged.find("aes256gcm:") + 20;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  WriteConfig(damaged);
  expectRefused("damaged cipher text");
  // Another key cannot open it.
  WriteConfig(original);
  // CreateKeyFile throws when the file exists, so the old key has to go first.
  fs::remove(StringToUtf8(FKey));
  CreateKeyFile(FKey);
  expectRefused("other key");
}

TEST_F(UpdaterConfigTest, BadFilesGiveClearErrors) {
  SaveUpdaterConfig(FConfig, Sample());
  std::string good = Read(FConfig);
  // Cuts out the real encrypted line, newline included. Cases built with it hold a password that
  // fits the current key, so the fault named in each case is the only one.
  std::string pw = good.substr(good.find("Password = "));
  pw = pw.substr(0, pw.find('\n') + 1);
  struct {
    std::string text;
    const char* expect;
  } cases[] = {
      {"Host = h\nUsername = u\nPublisher = p\n", "\"Password\" is missing"},
      {"Username = u\n" + pw + "Publisher = p\n", "\"Host\" is missing"},
      {"Host = h\nUsername = u\n" + pw, "\"Publisher\" is missing"},
      {"Host = h\nHost = i\nUsername = u\n" + pw + "Publisher = p\n", "appears twice"},
      {"Host = h\nPort = 70000\nUsername = u\n" + pw + "Publisher = p\n", "not a number from 1 to 65535"},
      {"Host = h\nPort = 21x\nUsername = u\n" + pw + "Publisher = p\n", "not a number from 1 to 65535"},
      {"Host = h\nUser = u\n", "Unknown setting \"User\" in line 2"},
      {"# comment\n\nHost h\n", "Line 3"},
      {"Host = h\nUsername = u\nPassword = plain-text\nPublisher = p\n", "cannot be decrypted"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text);
    try {
      LoadUpdaterConfig(FConfig);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EUpdaterConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(LoadUpdaterConfig(Utf8ToString((FDir / "missing.conf").string())), EUpdaterConfigError);
}

TEST_F(UpdaterConfigTest, KeyFileMustBeAPlainFileHoldingAKey) {
  SaveUpdaterConfig(FConfig, Sample());
  fs::path key = StringToUtf8(FKey);
  fs::path real = FDir / "real.key";
  fs::rename(key, real);
  // The link leads to the genuine key with its mode unchanged, so being a link is the only ground
  // for refusal.
  fs::create_symlink(real, key);
  EXPECT_THROW(LoadUpdaterConfig(FConfig), EUpdaterConfigError);
  // Removes the link itself, not its target. Otherwise the next write would go through it into
  // real.key.
  fs::remove(key);
  std::ofstream(key) << "not a key\n";
  // A new file's mode depends on the umask. Narrowing it to the owner makes the load fail on the
  // content and not on the permissions.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  try {
    LoadUpdaterConfig(FConfig);
    ADD_FAILURE();
  } catch (const EUpdaterConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("does not hold a key"), std::string::npos);
  }
  EXPECT_THROW(CreateKeyFile(FKey), EUpdaterConfigError) << "an existing key is never overwritten";
}

// Runs the companion with the given arguments and standard input.
int RunTool(const std::string& args, const std::string& input, std::string& output) {
  // Error output is merged into the captured text, so the searches for the password cover both
  // streams.
  std::string cmd = std::string("'") + VLK_UPDATE_CONFIG_TOOL + "' " + args + " 2>&1";
  fs::path in = fs::temp_directory_path() / ("vlk-tool-in-" + std::to_string(::getpid()));
  std::ofstream(in) << input;
  // popen opens the pipe in one direction only, here for reading, so the input has to come from a
  // file.
  cmd += " < '" + in.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  output.clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // pclose waits for the tool and returns a wait status, not an exit code. The code is unpacked
  // below, and -1 stands for an end by signal.
  int st = ::pclose(p);
  fs::remove(in);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(UpdaterConfigTest, CompanionWritesAConfigurationTheUpdaterReads) {
  std::string out;
  const std::string where = "--config '" + StringToUtf8(FConfig) + "'";
  ASSERT_EQ(RunTool(where + " --host 127.0.0.1 --port 2121 --user vlk --publisher 'VLK Test Publisher'",
                    "s3cret pass\n", out),
            0)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  TUpdaterConfig r = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(r.Host, u"127.0.0.1");
  EXPECT_EQ(r.Port, 2121);
  EXPECT_EQ(r.Password, u"s3cret pass");
  EXPECT_EQ(r.Publisher, u"VLK Test Publisher");

  ASSERT_EQ(RunTool(where + " --check", "", out), 0) << out;
  EXPECT_NE(out.find("Host: 127.0.0.1"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // A password on the command line is refused outright.
  EXPECT_EQ(RunTool(where + " --host h --user u --publisher p --password=s3cret", "", out), 2);
  // So is a key file others can read; the configuration stays as it was.
  std::string before = Read(FConfig);
  ASSERT_EQ(::chmod(StringToUtf8(FKey).c_str(), 0644), 0);
  // Exit code 1 marks a failure while working, as opposed to 2 for the refused command line above.
  EXPECT_EQ(RunTool(where + " --host other --user u --publisher p", "pw\n", out), 1);
  EXPECT_NE(out.find("can be read by other users"), std::string::npos) << out;
  EXPECT_EQ(Read(FConfig), before);
}

}  // namespace
}  // namespace vlk
