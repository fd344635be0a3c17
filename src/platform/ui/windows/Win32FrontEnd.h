// The front end on Windows: each shown form is a window of the system's own,
// with static labels, push buttons and a common-controls progress bar, laid
// out from the form's design pixels at the DPI of its monitor (and again
// when it moves to another), kept in step with its controls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/ui/UiFrontEnd.h"

namespace vlk {

class TWin32FrontEnd : public TUiFrontEnd {
 public:
  TWin32FrontEnd();
  ~TWin32FrontEnd() override;
  String Name() const override { return u"win32"; }

  void FormShown(TForm& Form) override;
  void FormHidden(TForm& Form) override;
  void FormChanged(TForm& Form) override;
  void ControlChanged(TForm& Form, TControl& Control) override;
  void FormDestroyed(TForm& Form) override;
  void Repaint(TForm& Form) override;
  void MessageBox(TForm* Owner, const String& Caption, const String& Text) override;
  void WaitForEvents(int32_t TimeoutMs) override;

  // The window (HWND) of a form once it was shown, 0 before: for tests and tools.
  uintptr_t NativeWindow(TForm& Form) const;

 private:
  struct Window;
  std::map<TForm*, std::unique_ptr<Window>> FWindows;
};

}  // namespace vlk
