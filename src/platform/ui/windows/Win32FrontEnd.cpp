/*
 * Shows forms as native windows by copying the state of a form and its controls into plain structs
 * that are handed to the win32 bridge. The first showing of a form creates its window and records
 * which controls have a place in it. Later calls look that record up by the form's address and
 * push fresh state, and do nothing for a form without a window. Clicks and close requests travel
 * the other way, through callbacks set at creation.
 */
#include "platform/ui/windows/Win32FrontEnd.h"

#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/ui/Forms.h"
#include "platform/ui/win32/UiBridge.h"

namespace vlk {

namespace {

win32::HostFormState FormState(const TForm& f) {
  win32::HostFormState s;
  s.Caption = f.Caption();
  s.ClientWidth = f.ClientWidth();
  s.ClientHeight = f.ClientHeight();
  s.ScreenCenter = f.Position() == poScreenCenter;
  s.StayOnTop = f.FormStyle() == fsStayOnTop;
  s.Color = f.Color();
  s.FontName = f.Font().Name();
  s.FontHeight = f.Font().Height();
  s.FontColor = f.Font().Color();
  return s;
}

win32::HostControlState ControlState(TControl& c) {
  win32::HostControlState s;
  s.Kind = win32::hckLabel;
  if (dynamic_cast<TButton*>(&c) != nullptr) s.Kind = win32::hckButton;
  if (auto* bar = dynamic_cast<TProgressBar*>(&c)) {
    s.Kind = win32::hckProgressBar;
    s.Min = bar->Min();
    s.Max = bar->Max();
    s.Position = bar->Position();
  }
  // Tested after the kind is settled: only a control still counted as a label sizes itself.
  s.AutoSize = s.Kind == win32::hckLabel;
  s.Left = c.Left();
  s.Top = c.Top();
  s.Width = c.Width();
  s.Height = c.Height();
  s.Caption = c.Caption();
  s.Visible = c.Visible();
  return s;
}

// Labels, buttons and progress bars; other controls have no window here.
bool Drawn(TControl& c) {
  return dynamic_cast<TLabel*>(&c) != nullptr || dynamic_cast<TButton*>(&c) != nullptr ||
         dynamic_cast<TProgressBar*>(&c) != nullptr;
}

}  // namespace

struct TWin32FrontEnd::Window {
  void* Host = nullptr;
  // Filled in step with the states given to HostCreateForm. Undrawn controls are skipped in both,
  // so in a form with a label, an undrawn control and a button, the button has index 1.
  std::vector<TControl*> Controls;  // by their index in the window
};

TWin32FrontEnd::TWin32FrontEnd() { win32::HostInitializeUi(); }

// The records hold bare handles, so the windows must be destroyed here, before the map goes.
TWin32FrontEnd::~TWin32FrontEnd() {
  for (auto& [form, w] : FWindows) win32::HostDestroyForm(w->Host);
}

void TWin32FrontEnd::FormShown(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it == FWindows.end()) {
    auto w = std::make_unique<Window>();
    std::vector<win32::HostControlState> states;
    for (TControl* c : Form.Controls()) {
      if (!Drawn(*c)) continue;
      w->Controls.push_back(c);
      states.push_back(ControlState(*c));
    }
    win32::HostFormEvents events;
    TForm* form = &Form;
    events.CloseRequested = [form] { form->Close(); };
    // The record is looked up again at each click instead of being captured, so a click that
    // arrives after FormDestroyed finds nothing and ends there.
    events.ButtonClicked = [this, form](size_t index) {
      auto found = FWindows.find(form);
      if (found == FWindows.end() || index >= found->second->Controls.size()) return;
      if (auto* b = dynamic_cast<TButton*>(found->second->Controls[index])) b->Click();
    };
    w->Host = win32::HostCreateForm(FormState(Form), states, std::move(events));
    // Throwing before the record enters the map leaves the form without a window, and the next
    // showing tries again.
    if (w->Host == nullptr)
      throw Exception(u"The window cannot be created: " + SysErrorMessage(static_cast<int>(win32::HostUiError())));
    it = FWindows.emplace(&Form, std::move(w)).first;
  }
  win32::HostShowForm(it->second->Host);
}

void TWin32FrontEnd::FormHidden(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it != FWindows.end()) win32::HostHideForm(it->second->Host);
}

void TWin32FrontEnd::FormChanged(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it != FWindows.end()) win32::HostUpdateForm(it->second->Host, FormState(Form));
}

void TWin32FrontEnd::ControlChanged(TForm& Form, TControl& Control) {
  auto it = FWindows.find(&Form);
  if (it == FWindows.end()) return;
  const std::vector<TControl*>& controls = it->second->Controls;
  for (size_t i = 0; i < controls.size(); ++i)
    if (controls[i] == &Control) win32::HostUpdateControl(it->second->Host, i, ControlState(Control));
}

void TWin32FrontEnd::FormDestroyed(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it == FWindows.end()) return;
  // The window goes first, as erasing the record loses its handle.
  win32::HostDestroyForm(it->second->Host);
  FWindows.erase(it);
}

void TWin32FrontEnd::Repaint(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it != FWindows.end()) win32::HostRepaintForm(it->second->Host);
}

void TWin32FrontEnd::MessageBox(TForm* Owner, const String& Caption, const String& Text) {
  // No owner, or one without a window yet, gives a box with no parent.
  auto it = Owner == nullptr ? FWindows.end() : FWindows.find(Owner);
  win32::HostMessageBox(it == FWindows.end() ? nullptr : it->second->Host, Caption, Text);
}

void TWin32FrontEnd::WaitForEvents(int32_t TimeoutMs) { win32::HostWaitForEvents(TimeoutMs); }

uintptr_t TWin32FrontEnd::NativeWindow(TForm& Form) const {
  auto it = FWindows.find(&Form);
  return it == FWindows.end() ? 0 : win32::HostFormWindow(it->second->Host);
}

}  // namespace vlk
