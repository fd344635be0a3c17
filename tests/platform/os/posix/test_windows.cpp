// Window look-up and the close request on a private X server, against test
// windows owned by a child process, as the updated application's would be.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/os/WinUser.h"
#include "support/posix/XvfbServer.h"
// Last: Xlib's macros (None, Bool, Status...) clash with the test framework.
#include "support/posix/X11TestWindow.h"

namespace vlk {
namespace {

using test::bCloses;
using test::Behaviour;
using test::bIgnoresRequest;
using test::bNoProtocol;
using test::TestWindow;

const char16_t* const kAppTitle = u"TelvQuorvelanK40.exe (32 bit)";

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

TEST(Windows, ServerGoingAwayDoesNotEndTheProcess) {
  test::XvfbServer server;
  if (!server.Running()) GTEST_SKIP() << "Xvfb could not be started";
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", server.Display().c_str(), 1);
  {
    TestWindow app(server.Display(), StringToUtf8(kAppTitle), bIgnoresRequest);
    ASSERT_TRUE(app.Ready());
    HWND w = FindWindowW(nullptr, kAppTitle);
    ASSERT_NE(w, 0u);
    SetCloseWaitMilliseconds(20000);
    // The server is stopped while the close request waits for the window:
    // once the window has the request, the sender is waiting for it to go.
    std::thread stopper([&] {
      EXPECT_TRUE(app.CloseRequested());
      server.Stop();
    });
    EXPECT_EQ(SendMessageW(w, WM_CLOSE, 0, 0), 0);
    stopper.join();
    EXPECT_EQ(FindWindowW(nullptr, kAppTitle), 0u);
  }
  SetCloseWaitMilliseconds(5000);
  if (old)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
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
