// The shell's "open": the opener gets the path as one argument (no shell to
// split or expand it) and runs detached in a session of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/os/ShellApi.h"
#include "support/posix/FileWatch.h"

namespace vlk {
namespace {

namespace fs = std::filesystem;

// Points ShellExecuteW at a small generated shell script instead of a real opener and checks what
// that script was given and where it ran. SetUp writes the script and registers it with
// SetShellOpener; TearDown resets the opener and deletes the folder. The script leaves its
// findings in FReport, which AwaitReport polls because the call returns without the script's
// result. The process id in the folder name keeps test processes running at the same time apart.
class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("vlk-shell-" + std::to_string(::getpid()));
    fs::create_directories(FDir);
    FReport = FDir / "report";
    FOpener = FDir / "opener";
    std::ofstream s(FOpener);
    // The script writes three lines: its argument count, its first argument, and its own process
    // status line. They go to a .tmp file that is then renamed, so a reader finds the report
    // either absent or complete, not half written.
    s << "#!/bin/sh\n"
         "{ echo \"$#\"; printf '%s\\n' \"$1\"; cat /proc/$$/stat; } > '"
      << FReport.string() << ".tmp'\nmv '" << FReport.string() << ".tmp' '" << FReport.string() << "'\n";
    s.close();
    fs::permissions(FOpener, fs::perms::owner_all);
    SetShellOpener(Utf8ToString(FOpener.string()));
  }
  void TearDown() override {
    SetShellOpener(u"");
    fs::remove_all(FDir);
  }
  // The opener runs detached, so its report is awaited with a deadline.
  std::string AwaitReport() {
    std::string report;
    test::WaitForFileContent(
        FReport.string(),
        [&](const std::string& text) {
          report = text;
          return !text.empty();
        },
        std::chrono::seconds(10));
    return report;
  }
  fs::path FDir, FReport, FOpener;
};

TEST_F(ShellOpenTest, PathArrivesAsOneArgumentInItsOwnSession) {
  fs::path target = FDir / "a b; touch x $(id) `id` 'q\".exe";
  std::ofstream(target) << "x";
  HINSTANCE r = ShellExecuteW(0, u"open", Utf8ToString(target.string()).c_str(), u"", u"", SW_SHOWNORMAL);
  // ShellExecuteW reports success as a value above 32; lower values are error codes such as
  // SE_ERR_FNF.
  EXPECT_GT(r, 32);
  std::string report = AwaitReport();
  ASSERT_FALSE(report.empty());
  std::istringstream lines(report);
  std::string count, path, stat;
  std::getline(lines, count);
  std::getline(lines, path);
  std::getline(lines, stat);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(path, target.string());
  EXPECT_FALSE(fs::exists(FDir / "x"));
  // Fields after the command name: state, parent, group, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  // The command name may itself hold spaces or brackets, so parsing starts two characters after
  // the last closing bracket, at the state letter.
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  // A parent other than this process shows that the opener was not left as a direct child of the
  // caller.
  EXPECT_NE(ppid, static_cast<long>(::getpid()));
}

TEST_F(ShellOpenTest, Failures) {
  fs::path target = FDir / "prog.exe";
  std::ofstream(target) << "x";
  const std::string t = target.string();
  EXPECT_EQ(ShellExecuteW(0, u"open", Utf8ToString(t + ".missing").c_str(), nullptr, nullptr, SW_SHOWNORMAL),
            SE_ERR_FNF);
  EXPECT_EQ(ShellExecuteW(0, u"print", Utf8ToString(t).c_str(), nullptr, nullptr, SW_SHOWNORMAL), SE_ERR_NOASSOC);
  SetShellOpener(Utf8ToString((FDir / "no-such-opener").string()));
  EXPECT_EQ(ShellExecuteW(0, u"open", Utf8ToString(t).c_str(), nullptr, nullptr, SW_SHOWNORMAL), SE_ERR_NOASSOC);
  EXPECT_FALSE(fs::exists(FReport));
}

}  // namespace
}  // namespace vlk
