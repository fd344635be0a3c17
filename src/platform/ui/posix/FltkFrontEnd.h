// The front end on a display: each shown form is an FLTK window laid out from
// the form's settings (pixel bounds, caption, font by name or the nearest
// installed one), kept in step with its controls.
#pragma once

#include <map>
#include <memory>

#include "platform/ui/UiFrontEnd.h"

namespace vlk {

class TFltkFrontEnd : public TUiFrontEnd {
 public:
  TFltkFrontEnd();
  ~TFltkFrontEnd() override;
  String Name() const override { return u"fltk"; }

  // True when a display can be opened (FLTK itself would end the process).
  static bool DisplayAvailable();
  // Drops the connection to the display (when no front end uses it any more).
  static void CloseDisplay();

  void FormShown(TForm& Form) override;
  void FormHidden(TForm& Form) override;
  void FormChanged(TForm& Form) override;
  void ControlChanged(TForm& Form, TControl& Control) override;
  void FormDestroyed(TForm& Form) override;
  void Repaint(TForm& Form) override;
  void MessageBox(TForm* Owner, const String& Caption, const String& Text) override;
  void WaitForEvents(int32_t TimeoutMs) override;

  // The X window of a shown form (0 when not shown), for tests and tools.
  unsigned long NativeWindow(TForm& Form) const;

 private:
  struct Window;
  std::map<TForm*, std::unique_ptr<Window>> FWindows;
};

}  // namespace vlk
