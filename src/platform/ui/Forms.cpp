/*
 * Implements timers, forms and the message loop that ties them together. Forms and timers report
 * to the single Application() object, which owns the front end and a list of due times. Run shows
 * the main form, then alternates between firing due timers and waiting in the front end for
 * events, no longer than until the next due time. Nothing here is locked, so all calls have to
 * come from one thread.
 */
#include "platform/ui/Forms.h"

#include <algorithm>

#include "platform/rtl/Files.h"

namespace vlk {

// ---- TTimer ---------------------------------------------------------------------

TTimer::~TTimer() { Application().TimerRemoved(*this); }

void TTimer::SetEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  Restart();
}

void TTimer::SetInterval(uint32_t value) {
  if (value == FInterval) return;
  FInterval = value;
  Restart();
}

void TTimer::Restart() {
  // A timer that is being destroyed must not be put back on the due list, which holds plain
  // pointers.
  if (HasState(csDestroying)) return;
  Application().TimerChanged(*this);
}

void TTimer::DoTimer() {
  if (FOnTimer) FOnTimer(this);
}

// ---- TForm ------------------------------------------------------------------------

void TForm::InitializeComponent() {
  TComponent::InitializeComponent();
  FFont = Create<TFont>();
}

TForm::~TForm() {
  // FrontEnd() would create a front end on demand, so the check keeps a form's end from starting
  // one just to be told of it.
  if (Application().HasFrontEnd()) Application().FrontEnd().FormDestroyed(*this);
}

void TForm::SetCaption(const String& value) {
  if (value == FCaption) return;
  FCaption = value;
  if (FVisible) Application().FrontEnd().FormChanged(*this);
}

void TForm::SetClientWidth(int32_t value) {
  FClientWidth = std::max(0, value);
  if (FVisible) Application().FrontEnd().FormChanged(*this);
}

void TForm::SetClientHeight(int32_t value) {
  FClientHeight = std::max(0, value);
  if (FVisible) Application().FrontEnd().FormChanged(*this);
}

void TForm::Show() {
  if (FVisible) return;
  // Set before the front end is called, so that control changes made in OnShow pass the FVisible
  // test in ControlChanged.
  FVisible = true;
  Application().FrontEnd().FormShown(*this);
  DoShow();
}

void TForm::Hide() {
  if (!FVisible) return;
  FVisible = false;
  Application().FrontEnd().FormHidden(*this);
}

void TForm::Close() {
  Hide();
  if (Application().MainForm() == this) Application().Terminate();
}

void TForm::Update() {
  if (FVisible) Application().FrontEnd().Repaint(*this);
}

void TForm::DoShow() {
  if (FOnShow) FOnShow(this);
}

std::vector<TControl*> TForm::Controls() const {
  std::vector<TControl*> out;
  for (int32_t i = 0; i < ComponentCount(); ++i)
    if (auto* c = dynamic_cast<TControl*>(Components(i))) out.push_back(c);
  return out;
}

void TForm::ControlChanged(TControl& Control) {
  if (FVisible && !HasState(csDestroying)) Application().FrontEnd().ControlChanged(*this, Control);
}

// ---- TApplication -----------------------------------------------------------------

TApplication::~TApplication() {
  // The forms (and their timers) must go while our own members still exist.
  while (ComponentCount() > 0) TComponent::Destroy(Components(ComponentCount() - 1));
  FTimers.clear();
}

void TApplication::Initialize() {
  FTerminated = false;
  FrontEnd();
}

TUiFrontEnd& TApplication::FrontEnd() {
  if (!FFrontEnd) FFrontEnd = CreateDefaultFrontEnd();
  return *FFrontEnd;
}

void TApplication::SetFrontEnd(std::unique_ptr<TUiFrontEnd> value) { FFrontEnd = std::move(value); }

String TApplication::Title() const { return FMainForm ? FMainForm->Caption() : ExtractFileName(ApplicationExeName()); }

void TApplication::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // Without this, Title and Close would go on using the pointer of a destroyed form.
  if (Operation == opRemove && AComponent == FMainForm) FMainForm = nullptr;
}

void TApplication::TimerChanged(TTimer& Timer) {
  // Removing first keeps at most one entry per timer, and a changed timer starts a full new
  // interval. A disabled timer or an interval of 0 leaves no entry.
  TimerRemoved(Timer);
  if (Timer.Enabled() && Timer.Interval() > 0)
    FTimers.push_back({&Timer, Clock::now() + std::chrono::milliseconds(Timer.Interval())});
}

void TApplication::TimerRemoved(TTimer& Timer) {
  FTimers.erase(std::remove_if(FTimers.begin(), FTimers.end(), [&](const Due& d) { return d.Timer == &Timer; }),
                FTimers.end());
}

int32_t TApplication::FireTimers() {
  // Each round searches from the start, because a handler may add or remove timers and so
  // invalidate the iterator.
  for (;;) {
    auto now = Clock::now();
    auto it = std::find_if(FTimers.begin(), FTimers.end(), [&](const Due& d) { return d.At <= now; });
    if (it == FTimers.end()) break;
    TTimer* t = it->Timer;
    // Next tick counts from now; the handler may disable or destroy the timer.
    it->At = now + std::chrono::milliseconds(t->Interval());
    t->DoTimer();
    if (FTerminated) return 0;
  }
  if (FTimers.empty()) return -1;
  auto next = std::min_element(FTimers.begin(), FTimers.end(), [](const Due& a, const Due& b) { return a.At < b.At; });
  // The cast cuts fractions off, so 1 is added: 2.7 ms left becomes a wait of 3, not 2, and the
  // loop doesn't wake too early. A timer overdue by 5 ms gives -4, which the clamp turns into 0; a
  // negative wait would mean no limit. Waits over a minute are cut to 60000, after which Run
  // simply asks again.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next->At - Clock::now()).count() + 1;
  return static_cast<int32_t>(std::clamp<long long>(ms, 0, 60000));
}

void TApplication::ProcessMessages() {
  FrontEnd().WaitForEvents(0);
  FireTimers();
}

void TApplication::Run() {
  if (FMainForm == nullptr) return;
  FMainForm->Show();
  while (!FTerminated) {
    // With no timers this is -1, and the front end then waits until something happens.
    int32_t wait = FireTimers();
    if (FTerminated) break;
    FrontEnd().WaitForEvents(wait);
  }
}

TApplication& Application() {
  // Built on the first call, so its users don't depend on the order in which static objects are
  // set up.
  static TApplication app;
  return app;
}

void ShowMessage(const String& Text) {
  TApplication& app = Application();
  app.FrontEnd().MessageBox(app.MainForm(), app.Title(), Text);
}

}  // namespace vlk
