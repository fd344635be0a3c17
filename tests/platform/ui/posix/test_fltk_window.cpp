// The FLTK front end on a private X server: the window takes the form's
// caption, client size and centred position, and the message box is modal
// until it is dismissed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/os/WinUser.h"
#include "platform/ui/Forms.h"
#include "platform/ui/posix/FltkFrontEnd.h"
#include "support/posix/FontconfigLeaks.h"
#include "support/posix/XvfbServer.h"

// clang-format off
#include <X11/Xlib.h>  // last: its macros clash with the test framework
// clang-format on

namespace vlk {
namespace {

class FltkWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FServer = new test::XvfbServer();
    if (!FServer->Running()) return;
    ::setenv("DISPLAY", FServer->Display().c_str(), 1);
    Application().SetFrontEnd(std::make_unique<TFltkFrontEnd>());
  }
  static void TearDownTestSuite() {
    // The display goes with the server, so FLTK lets go of it first.
    Application().SetFrontEnd(nullptr);
    TFltkFrontEnd::CloseDisplay();
    ::unsetenv("DISPLAY");  // the server is going; nobody should look for it later
    delete FServer;
    FServer = nullptr;
  }
  void SetUp() override {
    if (!FServer->Running()) GTEST_SKIP() << "Xvfb could not be started";
    Application().CreateForm(FForm);
    FForm->SetCaption(u"VLK Update v.1.0");
    FForm->SetClientWidth(398);
    FForm->SetClientHeight(211);
    FForm->SetPosition(poScreenCenter);
    FForm->SetFormStyle(fsStayOnTop);
    FForm->Font().SetHeight(-16);
    FLabel = CreateOwned<TLabel>(*FForm);
    FLabel->SetBounds(52, 93, 46, 19);
    FLabel->SetCaption(u"Label1");
    FBar = CreateOwned<TProgressBar>(*FForm);
    FBar->SetBounds(51, 122, 293, 26);
  }
  void TearDown() override {
    if (FForm) TComponent::Destroy(FForm);
  }
  static test::XvfbServer* FServer;
  TForm* FForm = nullptr;
  TLabel* FLabel = nullptr;
  TProgressBar* FBar = nullptr;
};
test::XvfbServer* FltkWindowTest::FServer = nullptr;

TEST_F(FltkWindowTest, WindowFollowsTheFormSettings) {
  FForm->Show();
  HWND w = FindWindowW(nullptr, u"VLK Update v.1.0");
  ASSERT_NE(w, 0u);
  Display* d = XOpenDisplay(FServer->Display().c_str());
  ASSERT_NE(d, nullptr);
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(d, static_cast<::Window>(w), &a), 0);
  EXPECT_EQ(a.width, 398);
  EXPECT_EQ(a.height, 211);
  EXPECT_EQ(a.x, (800 - 398) / 2);  // the server's screen is 800 x 600
  EXPECT_EQ(a.y, (600 - 211) / 2);
  EXPECT_EQ(a.map_state, IsViewable);
  XCloseDisplay(d);

  // Changing controls while the loop is not running, then a forced repaint.
  FLabel->SetCaption(u"TelvQuorvelanK40.exe");
  FBar->SetMax(200);
  FBar->SetPosition(500);
  EXPECT_EQ(FBar->Position(), 200);
  FForm->Update();
  FForm->Close();
  EXPECT_EQ(FindWindowW(nullptr, u"VLK Update v.1.0"), 0u);
}

TEST_F(FltkWindowTest, MessageBoxIsModalUntilDismissed) {
  FForm->Show();
  std::atomic<bool> found{false};
  // Another client closes the box, as a user would; the call returns then.
  std::thread user([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (HWND box = FindWindowW(nullptr, u"Message caption")) {
        found = true;
        SendMessageW(box, WM_CLOSE, 0, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Application().FrontEnd().MessageBox(FForm, u"Message caption", u"HATA Oluştu: Connection Closed Gracefully.");
  user.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(FindWindowW(nullptr, u"Message caption"), 0u);
}

}  // namespace
}  // namespace vlk
