// What draws the forms: one interface, three front ends (on Linux an FLTK
// window when a display is there and the terminal otherwise, on Windows
// the system's own windows). The forms and controls keep all state; a
// front end only shows it and reports user actions back.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rtl/Strings.h"

namespace vlk {

class TForm;
class TControl;

class TUiFrontEnd {
 public:
  virtual ~TUiFrontEnd() = default;
  virtual String Name() const = 0;

  virtual void FormShown(TForm& Form) = 0;
  virtual void FormHidden(TForm& Form) = 0;
  virtual void FormChanged(TForm& Form) = 0;
  virtual void ControlChanged(TForm& Form, TControl& Control) = 0;
  // Forgets everything about a form that is being destroyed.
  virtual void FormDestroyed(TForm& Form) = 0;
  // Draws the form now, even though the message loop is not running.
  virtual void Repaint(TForm& Form) = 0;
  // Shows Text and returns once the user dismissed it.
  virtual void MessageBox(TForm* Owner, const String& Caption, const String& Text) = 0;
  // Handles pending user events, waiting at most TimeoutMs for one (0: do
  // not wait, negative: wait until something happens).
  virtual void WaitForEvents(int32_t TimeoutMs) = 0;
};

// The front end for this session: on Linux FLTK when DISPLAY names a
// display that can be opened, the terminal otherwise; on Windows always
// the Win32 one.
std::unique_ptr<TUiFrontEnd> CreateDefaultFrontEnd();

}  // namespace vlk
