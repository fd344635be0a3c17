// The updater for Windows end to end under Wine, driven from the Linux side:
// a stand-in for the application (a real Windows program with a version
// resource) shows the window "TelvQuorvelanK40.exe (32 bit)"; VLK_Update21.exe,
// configured by VLK_UpdateConfig.exe (its password protected by DPAPI),
// closes it, downloads the new program from vsftpd over FTPS while the bar
// fills on a private X server, checks it, puts it in place and starts it;
// the refusals (tampered, another publisher, an older version) show one
// message box each, which is answered as a user would, and start only the
// program that was already there. A screenshot of the window mid-download is
// kept (updater-under-wine.png beside this test's build folder).
//
// The Windows programs come from a Windows build (VLK_WINDOWS_BUILD,
// VLK_WINE_PROGRAMS and VLK_SIGNING_FIXTURES, set by that build's ctest);
// Wine's prefix and server are the test command's (WINEPREFIX), and so is the
// display when it names one: Wine's desktop lives on the display of the
// program that started it, and windows of later programs go there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProgressSeen.h"
#include "support/RealServer.h"
#include "support/posix/FileWatch.h"
#include "support/posix/XvfbServer.h"
// Last: Xlib's macros clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vlk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kTarget[] = "TelvQuorvelanK40.exe";
const char kCaption[] = "VLK Update v.1.0";
const char kPrefix[] = "HATA Olu\xC5\x9Ftu: ";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same file as Windows programs name it: Wine's Z: drive is the root.
std::string WindowsPath(const fs::path& p) {
  std::string out = "Z:" + fs::absolute(p).string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A Windows program under Wine, as a child of this process, with its output
// in a file and its standard input from a text; the end of the process is an
// event (a thread waits for it and wakes whoever watches). A program still
// running when the object goes is killed by its pid.
class WineProcess {
 public:
  WineProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output,
              const std::string& input = {}, const fs::path& workingFolder = {})
      : FOutput(output), FEnded(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const fs::path inputFile = output.string() + ".in";
    std::ofstream(inputFile, std::ios::binary) << input;
    std::vector<std::string> argv = {Env("VLK_WINE").empty() ? "/usr/lib/wine/wine64" : Env("VLK_WINE")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("VLK_UPDATE_CONFIG=", 0) == 0 || v.rfind("WINEDEBUG=", 0) == 0)
        continue;
      envs.push_back(v);
    }
    envs.emplace_back("WINEDEBUG=-all");
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Wine gives the program the Linux working folder as its current folder.
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    const int rc = ::posix_spawn(&FPid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      FPid = -1;
      FDone = true;
      return;
    }
    FWaiter = std::thread([this] {
      int status = 0;
      while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
      }
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      FDone = true;
      const uint64_t one = 1;
      (void)!::write(FEnded, &one, sizeof one);
    });
  }
  ~WineProcess() {
    if (!FDone && FPid > 0) ::kill(FPid, SIGKILL);
    if (FWaiter.joinable()) FWaiter.join();
    ::close(FEnded);
  }
  WineProcess(const WineProcess&) = delete;
  WineProcess& operator=(const WineProcess&) = delete;

  // Readable once the process has ended.
  int EndedFd() const { return FEnded; }
  bool Ended() const { return FDone; }
  // Waits for the end, at most Timeout.
  bool WaitEnded(std::chrono::milliseconds Timeout) {
    pollfd p{FEnded, POLLIN, 0};
    return FDone || ::poll(&p, 1, static_cast<int>(Timeout.count())) > 0;
  }
  int ExitCode() const { return FExitCode; }
  std::string Output() const { return ReadAll(FOutput); }

 private:
  fs::path FOutput;
  int FEnded;
  pid_t FPid = -1;
  std::atomic<bool> FDone{false};
  std::atomic<int> FExitCode{-1};
  std::thread FWaiter;
};

// Windows come and go while they are looked at; an error about one that has
// gone is no failure of the test (the default handler would end the process).
int IgnoreXError(::Display*, XErrorEvent*) { return 0; }

std::string WindowName(::Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// How far the progress bar in the window is filled: the share of the bar's
// coloured fill among it and the bar's white remainder (the form itself is
// grey); -1 when no bar is seen.
double ProgressOf(::Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return -1;
  XImage* image =
      XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  size_t filled = 0, empty = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (std::max({r, g, b}) - std::min({r, g, b}) > 60)
        ++filled;
      else if (r >= 250 && g >= 250 && b >= 250)
        ++empty;
    }
  XDestroyImage(image);
  if (filled + empty < 100) return -1;
  return static_cast<double>(filled) / static_cast<double>(filled + empty);
}

// The top-level X windows showing the given name.
std::vector<Window> MappedWindowsNamed(::Display* d, const std::string& name) {
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) == 0) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && WindowName(d, kids[i]) == name)
      out.push_back(kids[i]);
  }
  if (kids != nullptr) XFree(kids);
  return out;
}

struct Case {
  const char* name = "";
  const char* installed = "stand-in-1-publisher.exe";  // in the folder, and running
  const char* served = "stand-in-2-publisher.exe";
  bool tamper = false;              // one byte of the served file changed after signing
  const char* message = nullptr;    // the one failure message expected, or none
  const char* startedVersion = "";  // the version the program started afterwards has
  bool watchProgress = false;       // a rate-limited download, the bar watched and photographed
  bool systemTrust = false;         // no TLS CA file: the server's root is in Windows' ROOT store
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The server's root in the current user's ROOT store of the prefix for as
// long as this lives (a Windows program does the adding, as the stores are
// Wine's). The program gets the run's display like every other: when Wine's
// desktop has closed between cases, the next program to start makes it
// anew, on its own display or on none, and a window on the run's display
// then cannot be made (CreateWindowExW failed with error 0 in CI).
class RootInWindowsStore {
 public:
  RootInWindowsStore(const fs::path& APrograms, const fs::path& ARoot, const fs::path& AScratch,
                     const std::vector<std::string>& AEnv)
      : FPrograms(APrograms), FRoot(ARoot), FScratch(AScratch), FEnv(AEnv) {
    FAdded = Run("add") == 0;
  }
  ~RootInWindowsStore() {
    if (FAdded) {
      EXPECT_EQ(Run("remove"), 0) << "the root stays in the prefix's ROOT store";
    }
  }
  RootInWindowsStore(const RootInWindowsStore&) = delete;
  RootInWindowsStore& operator=(const RootInWindowsStore&) = delete;
  bool Added() const { return FAdded; }

 private:
  int Run(const std::string& AWhat) {
    WineProcess p({WindowsPath(FPrograms / "user_root_store.exe"), AWhat, WindowsPath(FRoot)}, FEnv,
                  FScratch / ("root-" + AWhat + ".txt"));
    return p.WaitEnded(std::chrono::seconds(60)) ? p.ExitCode() : -1;
  }
  fs::path FPrograms, FRoot, FScratch;
  std::vector<std::string> FEnv;
  bool FAdded = false;
};

// The programs that loaded a planted library (tests/windows/planted_library.cpp):
// each copy that was loaded leaves "<name>.loaded" beside itself, one line
// per loading process with that process's program path.
std::vector<std::string> PlantedLoads(const fs::path& AFolder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(AFolder)) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".loaded") != 0) continue;
    std::istringstream lines(ReadAll(e.path()));
    for (std::string line; std::getline(lines, line);) out.push_back(name + " by " + line);
  }
  return out;
}

class UpdateUnderWine : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    FPrograms = Env("VLK_WINE_PROGRAMS");
    FBuild = Env("VLK_WINDOWS_BUILD");
    FFixtures = Env("VLK_SIGNING_FIXTURES");
    if (FPrograms.empty() || FBuild.empty() || FFixtures.empty())
      GTEST_SKIP() << "run by the Windows build's tests (scripts/windows/run-tests), which name its programs";
  }
  fs::path FPrograms, FBuild, FFixtures;
};

TEST_P(UpdateUnderWine, Runs) {
  const Case& c = GetParam();
  std::unique_ptr<test::XvfbServer> ownServer;
  std::string displayName = Env("DISPLAY");
  if (displayName.empty()) {
    ownServer = std::make_unique<test::XvfbServer>();
    ASSERT_TRUE(ownServer->Running()) << "Xvfb could not be started";
    displayName = ownServer->Display();
  }
  test::TempDir served, folder, scratch;
  const fs::path dir = folder.Path();
  const fs::path marker = fs::path(scratch.Path()) / "marker.txt";
  std::ofstream(marker).close();

  // The program folder: the updater, and the application it keeps current.
  fs::copy_file(FBuild / "src/updater/VLK_Update21.exe", dir / "VLK_Update21.exe");
  fs::copy_file(FPrograms / c.installed, dir / kTarget);
  std::string offer = ReadAll(FPrograms / c.served);
  ASSERT_GT(offer.size(), 100000u);
  if (c.tamper) offer[offer.size() / 2] ^= 0x01;  // inside the resources, covered by the signature
  std::ofstream(served.File(kTarget), std::ios::binary) << offer;
  fs::permissions(served.File(kTarget), fs::perms(0644));

  std::vector<std::string> options = {"--tls-required"};
  if (c.watchProgress) options.push_back("--max-rate=400000");  // about four seconds for the whole file
  test::RealServer server("vsftpd", served.Path(), options);

  // The libraries the programs must take from the system folder only,
  // planted where another local user may write and a bare-name search
  // looks: the current folder the updater is started in, and a folder on
  // PATH. (The program's own folder is not one of them: whoever may write
  // there may replace the program itself, which the folder rule refuses.)
  test::TempDir onPath, current;
  for (const fs::path& where : {fs::path(current.Path()), fs::path(onPath.Path())})
    for (const char* name : {"IdnDL.dll", "shcore.dll"})
      fs::copy_file(FBuild / "tests/planted_library.dll", where / name);

  const std::vector<std::string> env = {"DISPLAY=" + displayName, "VLK_TEST_MARKER=" + WindowsPath(marker),
                                        "WINEPATH=" + WindowsPath(onPath.Path())};
  std::unique_ptr<RootInWindowsStore> root;
  std::vector<std::string> tlsTrust = {"--tls-ca-file", WindowsPath(test::RealServer::CaFile())};
  if (c.systemTrust) {
    root = std::make_unique<RootInWindowsStore>(FPrograms, test::RealServer::CaFile(), scratch.Path(), env);
    ASSERT_TRUE(root->Added()) << "the server's root could not be put into the ROOT store";
    tlsTrust.clear();
  }
  {
    std::vector<std::string> args = {WindowsPath(FBuild / "src/updater/VLK_UpdateConfig.exe"),
                                     "--config",
                                     WindowsPath(dir / "VLK_Update21.conf"),
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(server.Port()),
                                     "--user",
                                     test::RealServer::User(),
                                     "--password-stdin",
                                     "--ca-file",
                                     WindowsPath(FFixtures / "root.pem"),
                                     "--publisher",
                                     "CN=VLK Test Publisher,O=VLK Test"};
    args.insert(args.end(), tlsTrust.begin(), tlsTrust.end());
    WineProcess config(args, env, fs::path(scratch.Path()) / "config.txt",
                       std::string(test::RealServer::Password()) + "\n", current.Path());
    ASSERT_TRUE(config.WaitEnded(std::chrono::seconds(60)));
    ASSERT_EQ(config.ExitCode(), 0) << config.Output();
    ASSERT_NE(ReadAll(dir / "VLK_Update21.conf").find("Password = dpapi:"), std::string::npos);
  }

  XSetErrorHandler(IgnoreXError);
  ::Display* display = XOpenDisplay(displayName.c_str());
  ASSERT_NE(display, nullptr);
  std::unique_ptr<::Display, int (*)(::Display*)> closeDisplay(display, XCloseDisplay);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  // The application runs, in its window.
  WineProcess app({WindowsPath(dir / kTarget), "--window"}, env, fs::path(scratch.Path()) / "app.txt");
  ASSERT_TRUE(test::WaitForFileContent(
      marker.string(), [](const std::string& t) { return t.find("ready") != std::string::npos; },
      std::chrono::seconds(60)))
      << "ended: " << app.Ended() << " exit code: " << app.ExitCode() << " output: " << app.Output();
  const std::string installedVersion = ReadAll(marker).substr(6, 7);

  // The updater, watched: its window's progress whenever the folder changes,
  // and every message box it opens, answered as a user would.
  test::FolderWatch watch(dir.string());
  WineProcess updater({WindowsPath(dir / "VLK_Update21.exe")}, env, fs::path(scratch.Path()) / "updater.txt", {},
                      current.Path());
  const fs::path shot = fs::path(VLK_TEST_OUTPUT_DIR) / "updater-under-wine.png";
  if (c.watchProgress) fs::remove(shot);
  Window main = 0;
  std::vector<double> seen;
  std::vector<std::string> messages;
  int answer = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  while (!updater.Ended() && Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != MapNotify || WindowName(display, e.xmap.window) != kCaption) continue;
      if (main == 0) {
        main = e.xmap.window;
        continue;
      }
      // Another window with the updater's caption: its message box.
      WineProcess answerer({WindowsPath(FPrograms / "answer_message_box.exe")}, env,
                           fs::path(scratch.Path()) / ("answer" + std::to_string(++answer) + ".txt"));
      EXPECT_TRUE(answerer.WaitEnded(std::chrono::seconds(60)));
      EXPECT_EQ(answerer.ExitCode(), 0) << "a window with the caption that is no message box";
      messages.push_back(answerer.Output());
    }
    if (main != 0 && c.watchProgress) {
      const double progress = ProgressOf(display, main);
      if (progress >= 0) {
        seen.push_back(progress);
        if (progress > 0.3 && progress < 0.7 && !fs::exists(shot)) {
          const std::string cmd =
              "import -display " + displayName + " -window root '" + shot.string() + "' 2>/dev/null";
          if (std::system(cmd.c_str()) != 0) fs::remove(shot);
        }
      }
    }
    // A change in the folder, the updater's end, or news from the X server.
    pollfd ended{updater.EndedFd(), POLLIN, 0};
    if (::poll(&ended, 1, 0) > 0) break;
    watch.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               ConnectionNumber(display));
  }
  ASSERT_TRUE(updater.WaitEnded(std::chrono::seconds(10))) << "the updater did not end by itself";
  SCOPED_TRACE("updater output:\n" + updater.Output());
  EXPECT_EQ(updater.ExitCode(), 0);
  EXPECT_NE(main, 0u) << "the updater's window was never shown";

  // The running application was asked to close, and did.
  EXPECT_TRUE(app.WaitEnded(std::chrono::seconds(30)));
  EXPECT_NE(ReadAll(marker).find("closed " + installedVersion), std::string::npos) << ReadAll(marker);

  // One message for a refusal, naming the failed check; none otherwise.
  if (c.message == nullptr) {
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
  } else {
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind(kPrefix, 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
    // Named as the user knows it, not by the download's temporary file.
    EXPECT_NE(messages[0].find("\"TelvQuorvelanK40.exe\" downloaded from the server \"127.0.0.1\""), std::string::npos)
        << messages[0];
    EXPECT_EQ(messages[0].find(".download"), std::string::npos) << messages[0];
  }

  // What is in the folder, and what was started: the new program only when
  // it passed, else the one that was there.
  const std::string expected = ReadAll(FPrograms / (c.message == nullptr ? c.served : c.installed));
  EXPECT_TRUE(ReadAll(dir / kTarget) == expected) << "the folder holds the wrong program";
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().extension(), ".download") << "a download was left behind";
  EXPECT_TRUE(test::WaitForFileContent(
      marker.string(),
      [&](const std::string& t) { return t.find("started " + std::string(c.startedVersion)) != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadAll(marker);
  // Started once; nothing unverified.
  const std::string marks = ReadAll(marker);
  size_t starts = 0;
  for (size_t at = marks.find("started "); at != std::string::npos; at = marks.find("started ", at + 1)) ++starts;
  EXPECT_EQ(starts, 1u) << marks;
  const std::string log = ReadAll(dir / "VLK_Update21.log");
  EXPECT_NE(log.find(c.message == nullptr ? "outcome=\"installed\"" : "outcome=\"refused\""), std::string::npos) << log;
  EXPECT_EQ(log.find(test::RealServer::Password()), std::string::npos);

  // No planted library ran in the updater or its configuration tool. What
  // other programs loaded (Wine's own, the stand-in) is shown, not judged:
  // they are not this project's.
  for (const fs::path& where : {fs::path(current.Path()), fs::path(onPath.Path())})
    for (const std::string& load : PlantedLoads(where)) {
      const bool ours = load.find("VLK_Update") != std::string::npos;
      EXPECT_FALSE(ours) << load;
      if (!ours) std::cout << "planted library loaded, not by this project's programs: " << load << "\n";
    }

  // No window of the updater stays.
  XSync(display, False);
  EXPECT_TRUE(MappedWindowsNamed(display, kCaption).empty());

  if (c.watchProgress) {
    ASSERT_NO_FATAL_FAILURE(test::ExpectBarFilledInSteps(seen));
    EXPECT_TRUE(fs::exists(shot)) << "no screenshot of the half-filled bar";
    std::cout << "screenshot: " << shot.string() << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateUnderWine,
    ::testing::Values(
        Case{.name = "NewProgramIsInstalledAndStarted", .startedVersion = "2.0.0.0", .watchProgress = true},
        Case{.name = "ServerRootInWindowsStoreNeedsNoCaFile", .startedVersion = "2.0.0.0", .systemTrust = true},
        Case{.name = "TamperedProgramIsRefused",
             .tamper = true,
             .message = "was changed after it was signed",
             .startedVersion = "1.0.0.0"},
        Case{.name = "OtherPublisherIsRefused",
             .served = "stand-in-2-other.exe",
             .message = "not by the expected publisher",
             .startedVersion = "1.0.0.0"},
        Case{.name = "OlderVersionIsRefused",
             .installed = "stand-in-2-publisher.exe",
             .served = "stand-in-1-publisher.exe",
             .message = "version 1.0.0.0 is lower than the installed program's version 2.0.0.0",
             .startedVersion = "2.0.0.0"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vlk
