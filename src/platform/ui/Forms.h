// Forms and the application object: a form is a window with a caption, a
// fixed client area and the controls it owns; the application creates the
// forms, runs the message loop until the main form closes, and drives the
// timers. All of it runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/ExtCtrls.h"
#include "platform/ui/UiFrontEnd.h"

namespace vlk {

enum TPosition { poDesigned, poScreenCenter };
enum TFormStyle { fsNormal, fsStayOnTop };

class TForm : public TComponent {
 public:
  using TComponent::TComponent;
  ~TForm() override;
  void InitializeComponent() override;

  const String& Caption() const { return FCaption; }
  void SetCaption(const String& value);
  int32_t ClientWidth() const { return FClientWidth; }
  int32_t ClientHeight() const { return FClientHeight; }
  void SetClientWidth(int32_t value);
  void SetClientHeight(int32_t value);
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition value) { FPosition = value; }
  TFormStyle FormStyle() const { return FFormStyle; }
  void SetFormStyle(TFormStyle value) { FFormStyle = value; }
  TColor Color() const { return FColor; }
  void SetColor(TColor value) { FColor = value; }
  TFont& Font() { return *FFont; }
  const TFont& Font() const { return *FFont; }

  const TNotifyEvent& OnShow() const { return FOnShow; }
  void SetOnShow(TNotifyEvent handler) { FOnShow = std::move(handler); }

  bool Visible() const { return FVisible; }
  // Makes the window visible; OnShow runs once the window is there.
  void Show();
  void Hide();
  // Hides the form; closing the main form ends the application's loop.
  void Close();
  // Draws the form at once; for long work on the main thread.
  void Update();

  // The controls the form owns, in creation order.
  std::vector<TControl*> Controls() const;
  void ControlChanged(TControl& Control);
  String ClassName() const override { return u"TForm"; }

 protected:
  virtual void DoShow();

 private:
  String FCaption;
  int32_t FClientWidth = 0, FClientHeight = 0;
  TPosition FPosition = poDesigned;
  TFormStyle FFormStyle = fsNormal;
  TColor FColor = clBtnFace;
  std::unique_ptr<TFont> FFont;
  TNotifyEvent FOnShow;
  bool FVisible = false;
};

class TApplication : public TComponent {
 public:
  using TComponent::TComponent;
  ~TApplication() override;

  // Picks the front end (unless one was set) and readies the application.
  void Initialize();
  bool MainFormOnTaskBar() const { return FMainFormOnTaskBar; }
  void SetMainFormOnTaskBar(bool value) { FMainFormOnTaskBar = value; }
  // Creates a form owned by the application; the first one becomes the main form.
  template <typename T>
  void CreateForm(T*& Reference) {
    Reference = CreateOwned<T>(*this);
    if (FMainForm == nullptr) FMainForm = Reference;
  }
  TForm* MainForm() const { return FMainForm; }
  // Shows the main form and runs the message loop until it is closed.
  void Run();
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  // Handles what is pending (events, due timers) without waiting.
  void ProcessMessages();

  TUiFrontEnd& FrontEnd();
  bool HasFrontEnd() const { return FFrontEnd != nullptr; }
  void SetFrontEnd(std::unique_ptr<TUiFrontEnd> value);
  // The title of message boxes: the main form's caption.
  String Title() const;

  // Timer bookkeeping for TTimer.
  void TimerChanged(TTimer& Timer);
  void TimerRemoved(TTimer& Timer);
  String ClassName() const override { return u"TApplication"; }

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    TTimer* Timer;
    Clock::time_point At;
  };
  // Fires due timers; returns the milliseconds until the next one (-1: none).
  int32_t FireTimers();

  std::unique_ptr<TUiFrontEnd> FFrontEnd;
  TForm* FMainForm = nullptr;
  bool FMainFormOnTaskBar = false;
  bool FTerminated = false;
  std::vector<Due> FTimers;
};

// The one application object of the process.
TApplication& Application();

// The modal message box: Text with the application's title, until dismissed.
void ShowMessage(const String& Text);

}  // namespace vlk
