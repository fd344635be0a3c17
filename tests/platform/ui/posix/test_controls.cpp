// Progress bar range rules, the application's timer loop and the terminal
// front end's output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/ui/Forms.h"
#include "platform/ui/posix/TerminalFrontEnd.h"

namespace vlk {
namespace {

// A component to own the controls without a form.
class Holder : public TComponent {
 public:
  using TComponent::TComponent;
};

// The rows cover a value inside the range, above it, below it, an empty range and both int32_t
// limits, where a clamp that subtracts or adds one would overflow.
TEST(ProgressBar, PositionStaysWithinRange) {
  struct {
    int32_t min, max, set, want;
  } cases[] = {
      {0, 100, 50, 50},
      {0, 100, 150, 100},
      {0, 100, -5, 0},
      {0, 10000, 10001, 10000},
      {10, 20, 5, 10},
      {0, 0, 7, 0},
      {-50, -10, 0, -10},
      {0, INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, 0, INT32_MIN, INT32_MIN},
  };
  Holder owner;
  for (const auto& c : cases) {
    auto* bar = CreateOwned<TProgressBar>(owner);
    bar->SetMax(c.max);
    bar->SetMin(c.min);
    // The position is set last, so it is clamped against the final range: 150 in 0..100 ends at
    // 100, and 0 in -50..-10 ends at -10.
    bar->SetPosition(c.set);
    EXPECT_EQ(bar->Position(), c.want) << c.min << ".." << c.max << " set " << c.set;
    EXPECT_EQ(bar->Min(), c.min);
    EXPECT_EQ(bar->Max(), c.max);
  }
}

TEST(ProgressBar, NarrowingTheRangePullsThePositionIn) {
  Holder owner;
  auto* bar = CreateOwned<TProgressBar>(owner);
  EXPECT_EQ(bar->Min(), 0);
  EXPECT_EQ(bar->Max(), 100);
  bar->SetPosition(80);
  // The position is stored already clamped, so shrinking 0..100 to 0..50 has to move 80 down to 50
  // without another SetPosition.
  bar->SetMax(50);
  EXPECT_EQ(bar->Position(), 50);
  bar->SetMin(60);  // a minimum above the maximum lifts the maximum with it
  EXPECT_EQ(bar->Max(), 60);
  EXPECT_EQ(bar->Position(), 60);
  bar->SetMax(-3);  // and a maximum below the minimum lowers the minimum
  EXPECT_EQ(bar->Min(), -3);
  EXPECT_EQ(bar->Position(), -3);
}

TEST(Font, SizeAndHeight) {
  TFont f;
  // A negative height converts at 96 pixels per inch: 16 * 72 / 96 = 12 points, and back, 9 * 96 /
  // 72 = 12.
  f.SetHeight(-16);
  EXPECT_EQ(f.Size(), 12);
  f.SetSize(9);
  EXPECT_EQ(f.Height(), -12);
}

// Captures what a terminal front end writes, through a pipe.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Output() reads until the pipe is empty while the write end is still open, so without
    // O_NONBLOCK its last read would hang. The input pipe stays blocking, which is what lets a
    // message box wait for Enter.
    ASSERT_EQ(::pipe2(FOut, O_NONBLOCK), 0);
    ASSERT_EQ(::pipe(FIn), 0);
  }
  void TearDown() override {
    // The form goes while its front end is still installed, and the descriptors are closed last
    // because the front end was given two of them.
    if (FForm) TComponent::Destroy(FForm);
    Application().SetFrontEnd(nullptr);
    for (int fd : {FOut[0], FOut[1], FIn[0], FIn[1]}) ::close(fd);
  }
  void Use(bool interactive) {
    TTerminalOptions o;
    o.OutputFd = FOut[1];
    o.InputFd = FIn[0];
    o.Interactive = interactive;
    o.Columns = 60;
    o.PlainIntervalMs = 0;
    Application().SetFrontEnd(std::make_unique<TTerminalFrontEnd>(o));
    TForm* form = nullptr;
    Application().CreateForm(form);
    FForm = form;
    form->SetCaption(u"VLK Update v.1.0");
    // The controls are created in the order of their tops, 65, 93 and 122, and the expected lines
    // show them in that same order.
    FStatic = CreateOwned<TLabel>(*form);
    FStatic->SetBounds(52, 65, 280, 19);
    FStatic->SetCaption(u"Yeni versiyon indiriliyor.");
    // As the updater's window has it: named, with its name as the caption
    // until the download sets one.
    FLive = CreateOwned<TLabel>(*form);
    FLive->SetName(u"Label1");
    FLive->SetBounds(52, 93, 46, 19);
    FLive->SetCaption(u"Label1");
    FBar = CreateOwned<TProgressBar>(*form);
    FBar->SetBounds(51, 122, 293, 26);
    // An invisible control must leave no trace, so the word Update appears in none of the expected
    // outputs.
    auto* hidden = CreateOwned<TButton>(*form);
    hidden->SetCaption(u"Update");
    hidden->SetVisible(false);
  }
  // Drains the pipe, so a call returns just what was written since the previous one.
  std::string Output() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(FOut[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int FOut[2]{-1, -1}, FIn[2]{-1, -1};
  TForm* FForm = nullptr;
  TLabel *FStatic = nullptr, *FLive = nullptr;
  TProgressBar* FBar = nullptr;
};

TEST_F(TerminalTest, StatusLineIsRedrawnInPlaceOnATerminal) {
  Use(true);
  FForm->Show();
  EXPECT_EQ(Output(), "VLK Update v.1.0\n\rYeni versiyon indiriliyor.  [....................]\x1b[K")
      << "the placeholder caption is not shown";
  FLive->SetCaption(u"TelvQuorvelanK40.exe");
  FBar->SetPosition(50);
  EXPECT_EQ(Output(), "") << "changes are drawn on Update, together";
  FForm->Update();
  // 26 characters, 2 spaces, 20 characters and 2 spaces make 50, which leaves 9 columns for the
  // bracket and 8 of the 10 filled cells.
  EXPECT_EQ(Output(), "\rYeni versiyon indiriliyor.  TelvQuorvelanK40.exe  [########\x1b[K");  // cut at 59 columns
  FForm->Update();
  EXPECT_EQ(Output(), "") << "an unchanged line is not drawn again";
  FStatic->SetVisible(false);
  FLive->SetCaption(u"100%");
  FBar->SetPosition(100);
  FForm->Update();
  EXPECT_EQ(Output(), "\r100%  [####################]\x1b[K");
  FForm->Close();
  // The status line was left open without a newline, so closing the form has to end it.
  EXPECT_EQ(Output(), "\n");
}

TEST_F(TerminalTest, PlainOutputWritesChangedLinesOnly) {
  Use(false);
  FStatic->SetVisible(false);
  FForm->Show();
  FLive->SetCaption(u"12 bytes");
  FForm->Update();
  FForm->Update();
  FLive->SetCaption(u"24 bytes");
  FForm->Update();
  FForm->Hide();
  // Read once at the end, so the whole sequence is checked: the second Update adds no repeat of
  // "12 bytes", and Hide adds no blank line.
  EXPECT_EQ(Output(),
            "VLK Update v.1.0\n"
            "[....................]\n"
            "12 bytes  [....................]\n"
            "24 bytes  [....................]\n");
}

TEST_F(TerminalTest, MessageBoxWaitsForEnterOnATerminal) {
  Use(true);
  FForm->Show();
  Output();
  // The input is queued before the call, since ShowMessage would otherwise block this single
  // thread. Of the 7 bytes the box takes 3, "ok" and the newline, and leaves 4.
  ASSERT_EQ(::write(FIn[1], "ok\nrest", 7), 7);
  ShowMessage(u"HATA Oluştu: Socket Error # 10061");
  EXPECT_EQ(Output(), "\nVLK Update v.1.0: HATA Oluştu: Socket Error # 10061\nPress Enter to continue.\n");
  char left[8] = {};
  EXPECT_EQ(::read(FIn[0], left, sizeof left), 4) << "only the line up to Enter is taken";
  EXPECT_EQ(std::string(left, 4), "rest");
}

TEST_F(TerminalTest, MessageBoxDoesNotWaitWithoutATerminal) {
  Use(false);
  FForm->Show();
  Output();
  ASSERT_EQ(::write(FIn[1], "x\n", 2), 2);
  ShowMessage(u"HATA Oluştu: boom");
  EXPECT_EQ(Output(), "VLK Update v.1.0: HATA Oluştu: boom\n");
  pollfd p{FIn[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "input was left alone";
}

TEST_F(TerminalTest, TimerDrivesTheLoopUntilTheMainFormCloses) {
  Use(false);
  auto* timer = CreateOwned<TTimer>(*FForm);
  timer->SetEnabled(false);
  timer->SetInterval(20);
  int ticks = 0;
  bool enabledInHandler = true;
  timer->SetOnTimer([&](TObject* sender) {
    EXPECT_EQ(sender, timer);
    // Switching the timer off inside its own handler must take effect at once and keep the tick
    // count at 1.
    timer->SetEnabled(false);
    enabledInHandler = timer->Enabled();
    ++ticks;
    FLive->SetCaption(u"done");
    FForm->Close();
  });
  // The timer starts from OnShow, and nothing here calls Show, so the test also proves that Run
  // shows the form.
  FForm->SetOnShow([&](TObject*) { timer->SetEnabled(true); });
  Application().Initialize();
  Application().Run();
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(enabledInHandler);
  EXPECT_FALSE(FForm->Visible());
  EXPECT_TRUE(Application().Terminated());
  // The handler sets the caption and closes without calling Update, yet the last text must still
  // be written.
  EXPECT_NE(Output().find("done"), std::string::npos);
}

}  // namespace
}  // namespace vlk
