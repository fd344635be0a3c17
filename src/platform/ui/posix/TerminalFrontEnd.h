// The front end without a display: the shown form becomes one status line
// on standard error (its labels top to bottom, then its progress bar; a
// label whose caption is still its own name is left out), drawn
// over in place on a terminal and written as plain lines otherwise; message
// boxes are printed there too and, on a terminal, wait for Enter.
#pragma once

#include <chrono>
#include <string>

#include "platform/ui/UiFrontEnd.h"

namespace vlk {

struct TTerminalOptions {
  int OutputFd = 2;
  int InputFd = 0;
  bool Interactive = false;        // the output is a terminal: redraw in place, wait for Enter
  int Columns = 80;                // width the status line is cut to
  int32_t PlainIntervalMs = 1000;  // without a terminal: at most one progress line this often
  // Fills Interactive and Columns from the descriptors.
  static TTerminalOptions Detect(int OutputFd = 2, int InputFd = 0);
};

class TTerminalFrontEnd : public TUiFrontEnd {
 public:
  explicit TTerminalFrontEnd(const TTerminalOptions& Options = TTerminalOptions::Detect());
  String Name() const override { return u"terminal"; }

  void FormShown(TForm& Form) override;
  void FormHidden(TForm& Form) override;
  void FormChanged(TForm& Form) override;
  void ControlChanged(TForm& Form, TControl& Control) override;
  void FormDestroyed(TForm& Form) override;
  void Repaint(TForm& Form) override;
  void MessageBox(TForm* Owner, const String& Caption, const String& Text) override;
  void WaitForEvents(int32_t TimeoutMs) override;

  // The status line a form shows now (without terminal control sequences).
  std::string StatusLine(TForm& Form) const;

 private:
  void Draw(TForm& Form, bool Force);
  void EndLine();
  void Write(const std::string& s);

  TTerminalOptions FOptions;
  TForm* FShown = nullptr;
  std::string FDrawn;      // what the status line shows now
  bool FLineOpen = false;  // the cursor stands at the end of the status line
  bool FPending = false;   // a change not drawn yet
  std::chrono::steady_clock::time_point FLastPlain{};
};

}  // namespace vlk
