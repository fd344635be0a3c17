// The window look-up and the close request on Windows: FindWindowW by exact
// title, and WM_CLOSE sent synchronously: the call returns once the window
// has handled it, and returns all the same, after the bounded wait, when the
// application's thread takes no messages. The title is the application's,
// and under Wine every test program shares one desktop.
// Machine-wide: desktop
#include <gtest/gtest.h>

#include "platform/os/WinUser.h"
#include "support/windows/Win32TestWindow.h"

namespace vlk {
namespace {

const char16_t kTitle[] = u"TelvQuorvelanK40.exe (32 bit)";

TEST(WindowCloseWin32, TheWindowByItsExactTitleIsClosedBeforeTheCallReturns) {
  test::Win32TestWindow app(kTitle, test::cbCloses);
  ASSERT_TRUE(app.Ready());
  const HWND found = FindWindowW(nullptr, kTitle);
  ASSERT_EQ(found, app.Handle()) << "found " << test::DescribeWindow(found);
  SendMessageW(found, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app.CloseSeen());
  EXPECT_FALSE(app.Exists()) << "a synchronous send returns after the window handled the request";
}

TEST(WindowCloseWin32, TitleMustMatchExactly) {
  test::Win32TestWindow app(kTitle, test::cbCloses);
  ASSERT_TRUE(app.Ready());
  for (const char16_t* other :
       {u"TelvQuorvelanK40.exe", u"telvquorvelank40.exe (32 bit)", u"TelvQuorvelanK40.exe (32 bit) "})
    EXPECT_EQ(FindWindowW(nullptr, other), 0u) << StringToUtf8(other);
  EXPECT_EQ(FindWindowW(u"NoSuchClass", kTitle), 0u);
  const HWND found = FindWindowW(u"VLKTestWindow", kTitle);
  EXPECT_EQ(found, app.Handle()) << "found " << test::DescribeWindow(found);
  // No window: the request goes nowhere and nothing happens.
  EXPECT_EQ(SendMessageW(0, WM_CLOSE, 0, 0), 0);
}

// A window that stays, or an application that hangs, does not hold the
// updater: the send gives up after the bounded wait and the window is left.
TEST(WindowCloseWin32, AWindowThatStaysOrHangsIsLeftAlone) {
  const uint32_t wait = CloseWaitMilliseconds();
  SetCloseWaitMilliseconds(200);
  for (test::TCloseBehaviour b : {test::cbStays, test::cbHangs}) {
    test::Win32TestWindow app(kTitle, b);
    ASSERT_TRUE(app.Ready());
    const HWND found = FindWindowW(nullptr, kTitle);
    ASSERT_EQ(found, app.Handle()) << "found " << test::DescribeWindow(found);
    SendMessageW(found, WM_CLOSE, 0, 0);
    EXPECT_TRUE(app.Exists());
    EXPECT_EQ(app.CloseSeen(), b == test::cbStays);
  }
  SetCloseWaitMilliseconds(wait);
}

}  // namespace
}  // namespace vlk
