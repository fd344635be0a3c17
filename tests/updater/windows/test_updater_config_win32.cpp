// The updater's configuration on Windows: the password protected for the
// current user by DPAPI (never in the file in clear text, no key file), where
// the configuration is looked for, refusal of files others can change, and
// the companion command with a command line in UTF-16.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/os/SafeFiles.h"
#include "platform/rtl/Files.h"
#include "support/FileAccess.h"
#include "support/windows/Win32Process.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterState.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = VLK_SIGNING_FIXTURES;

class UpdaterConfigWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("vlk-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(FDir);
    FConfig = Utf8ToString((FDir / "updater.conf").string());
  }
  void TearDown() override { fs::remove_all(FDir); }
  std::string Text() const {
    std::ifstream in(StringToUtf8(FConfig), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(const std::string& text) const { std::ofstream(StringToUtf8(FConfig), std::ios::binary) << text; }
  static TUpdaterConfig Sample() {
    TUpdaterConfig c;
    c.Host = u"ftp.example.test";
    c.Username = u"vlk";
    c.Password = u"Gizli şifre = ünlü";
    c.Publisher = u"CN=VLK Yazılım,O=VLK Yazılım A.Ş.,C=TR";
    c.CAFile = Utf8ToString((kFixtures / "root.pem").string());
    return c;
  }
  fs::path FDir;
  String FConfig;
};

TEST_F(UpdaterConfigWin32, PasswordIsProtectedForTheUserAndComesBack) {
  SaveUpdaterConfig(FConfig, Sample());
  const std::string text = Text();
  EXPECT_NE(text.find("Password = dpapi:"), std::string::npos) << text;
  EXPECT_EQ(text.find("Gizli"), std::string::npos);
  EXPECT_FALSE(fs::exists(FDir / "updater.key")) << "DPAPI needs no key file";
  const TUpdaterConfig back = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(back.Password, Sample().Password);
  EXPECT_EQ(back.Publisher, Sample().Publisher);
  // A fresh blob each time.
  SaveUpdaterConfig(FConfig, Sample());
  EXPECT_NE(Text(), text);
}

TEST_F(UpdaterConfigWin32, DamagedForeignOrLinuxEntriesAreRefusedWithoutSecrets) {
  SaveUpdaterConfig(FConfig, Sample());
  const std::string good = Text();
  const size_t at = good.find("dpapi:") + 6;
  const std::string line = good.substr(at, good.find('\n', at) - at);
  const struct {
    std::string entry;
    const char* expect;
  } cases[] = {
      {"dpapi:" + line.substr(0, line.size() - 8), "cannot be decrypted"},  // cut short
      {"dpapi:AAAA", "cannot be decrypted"},
      {"dpapi:not base64!", "cannot be decrypted"},
      {"aes256gcm:AAAA", "was stored on Linux"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(at - 6, line.size() + 6, c.entry);
    Write(text);
    try {
      LoadUpdaterConfig(FConfig);
      ADD_FAILURE() << c.entry << " was accepted";
    } catch (const EUpdaterConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("Gizli"), std::string::npos);
    }
  }
}

TEST_F(UpdaterConfigWin32, FilesOthersCanChangeAreRefused) {
  SaveUpdaterConfig(FConfig, Sample());
  test::LetOthersChange(StringToUtf8(FConfig));
  try {
    LoadUpdaterConfig(FConfig);
    ADD_FAILURE() << "a configuration others can change was accepted";
  } catch (const EUpdaterConfigError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("can be changed by other users"), std::string::npos) << m;
    EXPECT_NE(m.find("icacls"), std::string::npos) << m;
  }
  const fs::path roots = FDir / "roots.pem";
  fs::copy_file(kFixtures / "root.pem", roots);
  test::LetOthersChange(roots.string());
  TUpdaterConfig c = Sample();
  c.CAFile = Utf8ToString(roots.string());
  EXPECT_THROW(SaveUpdaterConfig(Utf8ToString((FDir / "other.conf").string()), c), EUpdaterConfigError);
}

// The record of the last install: written for this user alone (nothing
// inherited from the folder), read back, and ignored with the reason once
// others could change it.
TEST_F(UpdaterConfigWin32, InstallRecordIsTheUsersAlone) {
  const String path = UpdaterStatePath(FConfig);
  const TUpdaterState state{3952, u"20261218073636", String(64, u'b')};
  ASSERT_TRUE(WriteUpdaterState(path, state));
  EXPECT_NO_THROW(ReadProtectedFile(path, u"updater state", frOwnerOnly, 4096)) << "others may not even read it";
  String problem;
  EXPECT_EQ(ReadUpdaterState(path, problem), state) << StringToUtf8(problem);
  test::LetOthersChange(StringToUtf8(path));
  EXPECT_FALSE(ReadUpdaterState(path, problem).has_value());
  EXPECT_NE(StringToUtf8(problem).find("can be changed by other users"), std::string::npos) << StringToUtf8(problem);
  // The next install's record replaces it, for this user alone again.
  ASSERT_TRUE(WriteUpdaterState(path, state));
  EXPECT_EQ(ReadUpdaterState(path, problem), state) << StringToUtf8(problem);
}

TEST_F(UpdaterConfigWin32, WhereTheConfigurationIsLookedFor) {
  _putenv_s("VLK_UPDATE_CONFIG", StringToUtf8(FConfig).c_str());
  EXPECT_EQ(DefaultUpdaterConfigPath(), FConfig);
  _putenv_s("VLK_UPDATE_CONFIG", "");
  const char* appData = std::getenv("APPDATA");
  ASSERT_NE(appData, nullptr);
  // Nothing beside the test program: the user's own, under %APPDATA%.
  EXPECT_EQ(DefaultUpdaterConfigPath(),
            IncludeTrailingPathDelimiter(Utf8ToString(appData)) + u"VLK Update\\updater.conf");
}

// The companion on the Windows command line: text outside the ANSI code page
// arrives as it is, the password comes from standard input, and the file it
// writes is the one the updater reads.
TEST_F(UpdaterConfigWin32, CompanionWritesAConfigurationTheUpdaterReads) {
  const std::string tool = VLK_UPDATE_CONFIG_TOOL;
  const std::string where = "\"" + tool + "\" --config \"" + StringToUtf8(FConfig) + "\"";
  const std::string publisher = "CN=VLK Yaz\xC4\xB1l\xC4\xB1m,O=VLK Yaz\xC4\xB1l\xC4\xB1m A.\xC5\x9E.,C=TR";
  test::ProgramResult r =
      test::RunWin32Program(where + " --host 127.0.0.1 --port 2121 --user vlk --password-stdin --ca-file \"" +
                                (kFixtures / "root.pem").string() + "\" --publisher \"" + publisher + "\"",
                            "s3cret pass\r\n");
  ASSERT_TRUE(r.Ended);
  ASSERT_EQ(r.ExitCode, 0u) << r.Output;
  EXPECT_NE(r.Output.find("protected for this Windows user"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("s3cret"), std::string::npos);
  const TUpdaterConfig loaded = LoadUpdaterConfig(FConfig);
  EXPECT_EQ(loaded.Password, u"s3cret pass");
  EXPECT_EQ(loaded.Publisher, Utf8ToString(publisher));
  EXPECT_EQ(loaded.Port, 2121);

  r = test::RunWin32Program(where + " --check", "");
  ASSERT_EQ(r.ExitCode, 0u) << r.Output;
  EXPECT_NE(r.Output.find("Publisher: " + publisher), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("s3cret"), std::string::npos);

  r = test::RunWin32Program(where + " --host h --user u --publisher p --password=s3cret", "");
  EXPECT_EQ(r.ExitCode, 2u) << "a password on the command line is refused outright";
}

}  // namespace
}  // namespace vlk
