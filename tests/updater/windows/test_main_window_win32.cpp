// The updater's window as Windows shows it: the stored settings of the form
// in the system's own window and controls (client size at the monitor's DPI,
// centred, always on top, with its own task-bar button, Tahoma 12 pt, the
// labels, the hidden button, the progress bar), the progress handler moving
// the real progress bar, Turkish text, and the close request from outside.
// Showing the form looks up the application's window by its title and asks
// it to close, and one test finds the form by its own title: both titles are
// the desktop's, which every test program under Wine shares.
// Machine-wide: desktop
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/WinUser.h"
#include "platform/ui/win32/UiBridge.h"
#include "platform/ui/windows/Win32FrontEnd.h"
#include "support/windows/Win32TestWindow.h"
#include "updater/VLK_UpdateAnaSayfa.h"

namespace vlk {
namespace {

// The window is all this test looks at; nothing is downloaded.
class IdleDownload : public TDownloadComponent {
 public:
  using TDownloadComponent::TDownloadComponent;
  bool Connected() override { return false; }
  void Connect() override {}
  void Get(const String&, TStream*, bool) override {}
  int64_t Size(const String&) override { return -1; }
  String RemoteSHA256(const String&) override { return String(); }
  String ModificationStamp(const String&) override { return String(); }
  void Disconnect() override {}
};

int Scaled(int32_t v, uint32_t dpi) { return static_cast<int>((static_cast<int64_t>(v) * dpi + 48) / 96); }

class MainWindowWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDownloadComponentFactory(
        [](TComponent& owner) -> TDownloadComponent* { return CreateOwned<IdleDownload>(owner); });
    auto frontEnd = std::make_unique<TWin32FrontEnd>();
    FFrontEnd = frontEnd.get();
    Application().SetFrontEnd(std::move(frontEnd));
    Application().Initialize();
    Application().CreateForm(FForm);
    FForm->Show();
    FWindow = FFrontEnd->NativeWindow(*FForm);
  }
  void TearDown() override {
    TComponent::Destroy(FForm);
    Application().SetFrontEnd(nullptr);
    SetDownloadComponentFactory(nullptr);
  }
  const win32::HostChildFacts* Child(const std::u16string& cls, const std::u16string& text) {
    FChildren = win32::HostDescribeChildren(FWindow);
    for (const auto& c : FChildren)
      if (c.ClassName == cls && (text.empty() || c.Text == text)) return &c;
    return nullptr;
  }
  TfrmAnaSayfa* FForm = nullptr;
  TWin32FrontEnd* FFrontEnd = nullptr;
  uintptr_t FWindow = 0;
  std::vector<win32::HostChildFacts> FChildren;
};

TEST_F(MainWindowWin32, StoredSettingsInTheSystemsWindow) {
  ASSERT_NE(FWindow, 0u);
  const win32::HostWindowFacts w = win32::HostDescribeWindow(FWindow);
  ASSERT_TRUE(w.Exists);
  EXPECT_TRUE(w.Visible);
  EXPECT_EQ(w.Title, u"VLK Update v.1.0");
  EXPECT_EQ(w.ClientWidth, Scaled(398, w.Dpi));
  EXPECT_EQ(w.ClientHeight, Scaled(211, w.Dpi));
  EXPECT_TRUE(w.TopMost) << "always on top";
  EXPECT_TRUE(w.AppWindow) << "the main window has the task-bar button";
  EXPECT_FALSE(w.Owned);
  // Centred on its monitor (a pixel either way for odd sizes).
  EXPECT_NEAR(w.ScreenLeft + w.ScreenRight, w.MonitorLeft + w.MonitorRight, 1);
  EXPECT_NEAR(w.ScreenTop + w.ScreenBottom, w.MonitorTop + w.MonitorBottom, 1);
  EXPECT_EQ(w.FontFace, u"Tahoma");
  EXPECT_EQ(w.FontHeight, -Scaled(16, w.Dpi));

  const struct {
    const char16_t* cls;
    const char16_t* text;
    int32_t left, top, width, height;
    bool visible;
  } controls[] = {
      {u"Static", u"VLK Quorvelan Yeni versiyon indiriliyor.", 52, 65, 280, 19, true},
      {u"Static", u"Label1", 52, 93, 46, 19, true},
      {u"Button", u"Update", 12, 11, 75, 25, false},
      {u"msctls_progress32", u"", 51, 122, 293, 26, true},
  };
  for (const auto& c : controls) {
    const win32::HostChildFacts* f = Child(c.cls, c.text);
    ASSERT_NE(f, nullptr) << StringToUtf8(c.cls) << " " << StringToUtf8(c.text);
    EXPECT_EQ(f->Left, Scaled(c.left, w.Dpi)) << StringToUtf8(c.text);
    EXPECT_EQ(f->Top, Scaled(c.top, w.Dpi)) << StringToUtf8(c.text);
    // Labels grow to their text; everything else keeps its size.
    if (c.cls == std::u16string(u"Static")) {
      EXPECT_GE(f->Width, Scaled(c.width, w.Dpi)) << StringToUtf8(c.text);
    } else {
      EXPECT_EQ(f->Width, Scaled(c.width, w.Dpi)) << StringToUtf8(c.cls);
    }
    EXPECT_EQ(f->Height, Scaled(c.height, w.Dpi)) << StringToUtf8(c.text);
    EXPECT_EQ(f->Visible, c.visible) << StringToUtf8(c.text);
  }
  // The timer waits for its three seconds from the moment the window is shown.
  EXPECT_TRUE(FForm->Timer1->Enabled());
  EXPECT_EQ(FForm->Timer1->Interval(), 3000u);
}

TEST_F(MainWindowWin32, ProgressMovesTheSystemsProgressBar) {
  FForm->IdFTP1WorkBegin(FForm->IdFTP1, TDownloadComponent::wmRead, 0);
  const struct {
    int64_t count;
    int32_t position;
    const char16_t* label;
  } steps[] = {
      {0, 0, u"0%"}, {2500, 2500, u"25%"}, {9999, 9999, u"99%"}, {10000, 10000, u"100%"}, {20000, 10000, u"100%"}};
  for (const auto& s : steps) {
    FForm->IdFTP1Work(FForm->IdFTP1, TDownloadComponent::wmRead, s.count);
    const win32::HostChildFacts* bar = Child(u"msctls_progress32", u"");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->Min, 0);
    EXPECT_EQ(bar->Max, 10000);
    EXPECT_EQ(bar->Position, s.position) << s.count;
    EXPECT_NE(Child(u"Static", s.label), nullptr) << StringToUtf8(s.label);
  }
}

TEST_F(MainWindowWin32, TurkishTextIsShownAsItIs) {
  const String text = u"HATA Oluştu: Bağlantı kurulamadı (ğüşıöçĞÜŞİÖÇ)";
  FForm->Label1->SetCaption(text);
  EXPECT_NE(Child(u"Static", text), nullptr);
}

// A close request from outside closes the main form, which ends the application.
TEST_F(MainWindowWin32, CloseRequestFromOutsideEndsTheApplication) {
  const HWND found = FindWindowW(nullptr, u"VLK Update v.1.0");
  ASSERT_EQ(found, FWindow) << "found " << test::DescribeWindow(found);
  SendMessageW(FWindow, WM_CLOSE, 0, 0);
  EXPECT_FALSE(FForm->Visible());
  EXPECT_TRUE(Application().Terminated());
  EXPECT_FALSE(win32::HostDescribeWindow(FWindow).Visible);
}

}  // namespace
}  // namespace vlk
