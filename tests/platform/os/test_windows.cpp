// Window look-up and the close request on a private X server, against test
// windows owned by a child process, as the updated application's would be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/os/WinUser.h"
#include "support/XvfbServer.h"

// Xlib's macros (None, Bool, Status...) would clash with the test framework,
// so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vlk {
namespace {

const char16_t* const kAppTitle = u"TelvQuorvelanK40.exe (32 bit)";

enum Behaviour { bCloses, bIgnoresRequest, bNoProtocol };

// A window in a child process. The child reports "ready" through a pipe once
// the window exists, and exits 0 only when it destroyed the window on a
// WM_DELETE_WINDOW request.
class TestWindow {
 public:
  TestWindow(const std::string& display, const std::string& title, Behaviour how) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(fds[0]);
      RunChild(display, title, how, fds[1]);
    }
    ::close(fds[1]);
    char c = 0;
    FReady = FPid > 0 && ::read(fds[0], &c, 1) == 1 && c == 'r';
    ::close(fds[0]);
  }
  ~TestWindow() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool Ready() const { return FReady; }
  // Waits (bounded) for the child to end; true when it ended by closing.
  bool ExitedByClosing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(FPid, &st, WNOHANG);
      if (r == FPid) {
        FPid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      struct timespec ts {0, 10'000'000};
      ::nanosleep(&ts, nullptr);
    }
    return false;
  }

 private:
  [[noreturn]] static void RunChild(const std::string& display, const std::string& title, Behaviour how, int ready) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) ::_exit(3);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(d, w, "legacy name");
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    if (how != bNoProtocol) XSetWMProtocols(d, w, &del, 1);
    XMapWindow(d, w);
    XSync(d, False);
    (void)!::write(ready, "r", 1);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == del && how == bCloses) {
        XDestroyWindow(d, w);
        XSync(d, False);
        ::_exit(0);
      }
    }
  }

  pid_t FPid = -1;
  bool FReady = false;
};

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FServer = new test::XvfbServer(); }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  void SetUp() override {
    if (!FServer->Running()) GTEST_SKIP() << "Xvfb could not be started";
    const char* old = std::getenv("DISPLAY");
    FOldDisplay = old ? old : "";
    FHadDisplay = old != nullptr;
    ::setenv("DISPLAY", FServer->Display().c_str(), 1);
    SetCloseWaitMilliseconds(5000);
  }
  void TearDown() override {
    if (FHadDisplay)
      ::setenv("DISPLAY", FOldDisplay.c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  static test::XvfbServer* FServer;
  std::string FOldDisplay;
  bool FHadDisplay = false;
};
test::XvfbServer* WindowsTest::FServer = nullptr;

TEST_F(WindowsTest, CloseRequestClosesTheApplicationWindow) {
  TestWindow app(FServer->Display(), StringToUtf8(kAppTitle), bCloses);
  ASSERT_TRUE(app.Ready());
  HWND w = FindWindowW(nullptr, kAppTitle);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
  // The send waits until the window is destroyed, so it is gone right away.
  EXPECT_EQ(FindWindowW(nullptr, kAppTitle), 0u);
  EXPECT_TRUE(app.ExitedByClosing());
}

TEST_F(WindowsTest, TitleMustMatchExactly) {
  TestWindow app(FServer->Display(), StringToUtf8(kAppTitle), bCloses);
  TestWindow other(FServer->Display(), "Güncelleme — şimdi", bCloses);
  ASSERT_TRUE(app.Ready());
  ASSERT_TRUE(other.Ready());
  struct {
    const char16_t* title;
    bool found;
  } cases[] = {
      {kAppTitle, true},
      {u"TelvQuorvelanK40.exe", false},
      {u"telvquorvelank40.exe (32 bit)", false},
      {u"TelvQuorvelanK40.exe (32 bit) ", false},
      {u"Güncelleme — şimdi", true},
      {u"legacy name", false},  // _NET_WM_NAME wins over WM_NAME
  };
  for (const auto& c : cases) EXPECT_EQ(FindWindowW(nullptr, c.title) != 0, c.found) << StringToUtf8(c.title);
  EXPECT_EQ(FindWindowW(u"NoSuchClass", kAppTitle), 0u);
}

TEST_F(WindowsTest, WindowThatStaysOrKnowsNoProtocolIsLeftAlone) {
  SetCloseWaitMilliseconds(200);
  for (Behaviour how : {bIgnoresRequest, bNoProtocol}) {
    TestWindow app(FServer->Display(), StringToUtf8(kAppTitle), how);
    ASSERT_TRUE(app.Ready());
    HWND w = FindWindowW(nullptr, kAppTitle);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(FindWindowW(nullptr, kAppTitle), w);
  }
}

TEST_F(WindowsTest, VanishedWindowIsHarmless) {
  EXPECT_EQ(SendMessageW(0x7FFFFF, WM_CLOSE, 0, 0), 0);  // no such window: the X error is absorbed
  EXPECT_EQ(SendMessageW(0, WM_CLOSE, 0, 0), 0);
}

TEST(Windows, NoDisplayMeansNoWindow) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(FindWindowW(nullptr, kAppTitle), 0u);
  EXPECT_EQ(SendMessageW(1234, WM_CLOSE, 0, 0), 0);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace vlk
