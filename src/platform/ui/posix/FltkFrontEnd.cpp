/*
 * Draws forms as FLTK windows on X11 and turns user actions into calls on forms and buttons. The
 * first FormShown builds a window with a widget for each supported control and keeps it in
 * FWindows, where the later calls look it up. SyncWidget copies a control's state to its widget,
 * both at creation and after a change. Callbacks lead back through plain pointers to the TButton
 * or TForm, so a window must not outlive its form; FormDestroyed drops it.
 */
#include "platform/ui/posix/FltkFrontEnd.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/ui/Forms.h"

namespace vlk {

namespace {

constexpr Fl_Font kFormFont = FL_FREE_FONT;

Fl_Color ToFl(TColor c) {
  switch (c) {
    case clBtnFace:
      return fl_rgb_color(240, 240, 240);
    case clWindowText:
      return FL_BLACK;
    default:
      // The lowest byte is red: 0x000000FF becomes rgb(255, 0, 0).
      return fl_rgb_color(uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
  }
}

// Asks the window manager to keep the window above others.
void KeepOnTop(Fl_Window& w) {
  // The request names an X window, which exists only once the FLTK window has been shown.
  if (!w.shown() || fl_display == nullptr) return;
  ::Window xid = fl_xid(&w);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(fl_display, "_NET_WM_STATE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;  // add
  ev.xclient.data.l[1] = static_cast<long>(XInternAtom(fl_display, "_NET_WM_STATE_ABOVE", False));
  ev.xclient.data.l[3] = 1;
  // Window managers take state requests for mapped windows as messages to the root window, sent
  // with these two masks.
  XSendEvent(fl_display, DefaultRootWindow(fl_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(fl_display, False);
}

// FLTK reads "@" in labels as the start of a symbol name; "@@" is a plain "@".
std::string LabelText(const String& s) {
  std::string out;
  for (char c : StringToUtf8(s)) {
    out += c;
    if (c == '@') out += '@';
  }
  return out;
}

}  // namespace

struct TFltkFrontEnd::Window {
  TForm* Form = nullptr;
  std::unique_ptr<Fl_Double_Window> Win;
  std::map<TControl*, Fl_Widget*> Widgets;  // owned by Win
  Fl_Font Font = kFormFont;
  int FontSize = 16;
};

bool TFltkFrontEnd::DisplayAvailable() {
  // An open FLTK connection answers at once. Otherwise a connection of our own is tried and closed
  // again, because FLTK ends the program if it can't open the display itself.
  if (fl_display != nullptr) return true;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* d = XOpenDisplay(name);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

void TFltkFrontEnd::CloseDisplay() {
  if (fl_display != nullptr) fl_close_display();
}

TFltkFrontEnd::TFltkFrontEnd() {
  fl_open_display();
  Fl::visual(FL_DOUBLE | FL_INDEX);
}

TFltkFrontEnd::~TFltkFrontEnd() {
  // The windows go first, and the flush then sends their removal to the X server.
  FWindows.clear();
  Fl::flush();
}

static void SyncWidget(Fl_Widget& w, TControl& c, Fl_Font font, int size) {
  std::string caption = LabelText(c.Caption());
  int width = c.Width(), height = c.Height();
  // fl_measure uses the current font, so fl_font comes first; a starting width of 0 means no
  // wrapping. A label 80 wide with text measuring 118 becomes 120 wide, while a wider label keeps
  // its width.
  if (dynamic_cast<TLabel*>(&c)) {
    // Labels size themselves to their text, as auto-sized labels do.
    fl_font(font, size);
    int tw = 0, th = 0;
    fl_measure(caption.c_str(), tw, th, 0);
    width = std::max(width, tw + 2);
  }
  if (!dynamic_cast<TProgressBar*>(&c)) w.copy_label(caption.c_str());
  w.resize(c.Left(), c.Top(), width, height);
  w.labelfont(font);
  w.labelsize(size);
  if (auto* bar = dynamic_cast<TProgressBar*>(&c)) {
    auto& p = static_cast<Fl_Progress&>(w);
    p.minimum(static_cast<float>(bar->Min()));
    // An empty range such as 5..5 is passed on as 5..6, so that the bar has a length to divide and
    // draws as empty.
    p.maximum(static_cast<float>(bar->Max() > bar->Min() ? bar->Max() : bar->Min() + 1));
    p.value(static_cast<float>(bar->Position()));
  }
  if (c.Visible())
    w.show();
  else
    w.hide();
  if (w.window()) w.window()->redraw();  // old text may stick out past the new
}

void TFltkFrontEnd::FormShown(TForm& Form) {
  auto& slot = FWindows[&Form];
  // Built on the first show only. Hiding keeps the entry, so a later show brings back the same
  // window and widgets.
  if (!slot) {
    slot = std::make_unique<Window>();
    slot->Form = &Form;
    // fontconfig picks the nearest installed face; FLTK keeps the name's pointer.
    static std::set<std::string> faces;
    // Elements of a std::set stay where they are when others are added, so the pointer given to
    // FLTK remains valid. The leading space marks a plain face, neither bold nor italic.
    const std::string& face = *faces.insert(" " + StringToUtf8(Form.Font().Name())).first;
    Fl::set_font(kFormFont, face.c_str());
    // The sign is dropped and 8 is the least: -11 gives 11, -6 gives 8.
    slot->FontSize = std::max(8, Form.Font().Height() < 0 ? -Form.Font().Height() : Form.Font().Height());
    int w = Form.ClientWidth(), h = Form.ClientHeight();
    slot->Win = std::make_unique<Fl_Double_Window>(w, h);
    Fl_Double_Window& win = *slot->Win;
    win.copy_label(StringToUtf8(Form.Caption()).c_str());
    win.color(ToFl(Form.Color()));
    win.labelfont(slot->Font);
    // The new window is FLTK's current group until win.end(), so widgets created in this loop
    // become its children and are deleted with it.
    for (TControl* c : Form.Controls()) {
      Fl_Widget* widget = nullptr;
      if (dynamic_cast<TLabel*>(c)) {
        auto* box = new Fl_Box(c->Left(), c->Top(), c->Width(), c->Height());
        box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_TOP);
        box->labelcolor(ToFl(Form.Font().Color()));
        widget = box;
      } else if (auto* b = dynamic_cast<TButton*>(c)) {
        auto* button = new Fl_Button(c->Left(), c->Top(), c->Width(), c->Height());
        button->callback([](Fl_Widget*, void* data) { static_cast<TButton*>(data)->Click(); }, b);
        widget = button;
      } else if (dynamic_cast<TProgressBar*>(c)) {
        auto* bar = new Fl_Progress(c->Left(), c->Top(), c->Width(), c->Height());
        bar->selection_color(fl_rgb_color(6, 176, 37));
        bar->color(fl_rgb_color(230, 230, 230));
        widget = bar;
      }
      // Other kinds of control get no widget, and ControlChanged later passes over them because
      // they aren't in Widgets.
      if (widget == nullptr) continue;
      slot->Widgets[c] = widget;
      SyncWidget(*widget, *c, slot->Font, slot->FontSize);
    }
    win.end();
    win.size_range(w, h, w, h);  // fixed client size
    // The close button goes through TForm::Close, so the form's own state changes too and closing
    // the main form ends the loop. The window is then hidden by way of FormHidden.
    win.callback([](Fl_Widget*, void* data) { static_cast<TForm*>(data)->Close(); }, &Form);
    if (Form.Position() == poScreenCenter) win.position(Fl::x() + (Fl::w() - w) / 2, Fl::y() + (Fl::h() - h) / 2);
  }
  slot->Win->show();
  // Has to follow show(), since KeepOnTop does nothing for a window not yet shown.
  if (Form.FormStyle() == fsStayOnTop) KeepOnTop(*slot->Win);
  Fl::flush();
  // A round trip, so other clients looking for the window find it.
  XSync(fl_display, False);
}

void TFltkFrontEnd::FormHidden(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it != FWindows.end()) it->second->Win->hide();
  Fl::flush();
  XSync(fl_display, False);
}

void TFltkFrontEnd::FormChanged(TForm& Form) {
  auto it = FWindows.find(&Form);
  if (it == FWindows.end()) return;
  Fl_Double_Window& win = *it->second->Win;
  win.copy_label(StringToUtf8(Form.Caption()).c_str());
  // Minimum and maximum are equal to fix the size, so they have to move along with it; the old
  // limits would hold the window to its former size.
  win.size_range(Form.ClientWidth(), Form.ClientHeight(), Form.ClientWidth(), Form.ClientHeight());
  win.size(Form.ClientWidth(), Form.ClientHeight());
}

void TFltkFrontEnd::ControlChanged(TForm& Form, TControl& Control) {
  auto it = FWindows.find(&Form);
  if (it == FWindows.end()) return;
  auto w = it->second->Widgets.find(&Control);
  if (w != it->second->Widgets.end()) SyncWidget(*w->second, Control, it->second->Font, it->second->FontSize);
}

void TFltkFrontEnd::FormDestroyed(TForm& Form) {
  FWindows.erase(&Form);
  Fl::flush();
  XSync(fl_display, False);
}

void TFltkFrontEnd::Repaint(TForm& Form) {
  if (FWindows.count(&Form) == 0) return;
  // Handles expose events too, so a window that was covered comes back.
  Fl::check();
}

void TFltkFrontEnd::MessageBox(TForm* Owner, const String& Caption, const String& Text) {
  // Only the text is escaped: it is drawn as an FLTK label, while the caption goes to the title
  // bar, where "@" has no special meaning.
  std::string text = LabelText(Text), caption = StringToUtf8(Caption);
  const int width = 420;
  fl_font(FL_HELVETICA, 14);
  // Here the starting width isn't 0, so the text is measured as wrapped at 380 pixels, the width
  // of the box below.
  int tw = width - 40, th = 0;
  fl_measure(text.c_str(), tw, th, 0);
  // Text 100 high gives 120 + 50 = 170, of which the box takes 105 and the rest holds the margins
  // and the button. Short text gives at least 110.
  const int height = std::max(60, th + 20) + 50;
  {
    Fl_Double_Window dlg(width, height);
    dlg.copy_label(caption.c_str());
    Fl_Box box(20, 15, width - 40, height - 65);
    box.copy_label(text.c_str());
    box.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_WRAP);
    box.labelsize(14);
    Fl_Return_Button ok(width / 2 - 45, height - 40, 90, 28, "OK");
    // Hiding the dialog is what ends the waiting loop below.
    ok.callback([](Fl_Widget* w, void*) { w->window()->hide(); });
    dlg.end();
    // Keeps input from the other windows while the loop below handles FLTK events. That loop
    // doesn't call FireTimers, so TTimer ticks wait until the box is dismissed.
    dlg.set_modal();
    dlg.position(Fl::x() + (Fl::w() - width) / 2, Fl::y() + (Fl::h() - height) / 2);
    dlg.show();
    if (Owner != nullptr && Owner->FormStyle() == fsStayOnTop) KeepOnTop(dlg);
    while (dlg.shown()) Fl::wait();
  }
  // The window is destroyed with the dialog; others may be waiting to see that.
  XSync(fl_display, False);
}

// FLTK counts in seconds, so 250 becomes 0.25; 1e20 stands for no limit.
void TFltkFrontEnd::WaitForEvents(int32_t TimeoutMs) { Fl::wait(TimeoutMs < 0 ? 1e20 : TimeoutMs / 1000.0); }

unsigned long TFltkFrontEnd::NativeWindow(TForm& Form) const {
  auto it = FWindows.find(&Form);
  // A window that isn't shown has no X id, so the answer is 0, as for a form without a window.
  if (it == FWindows.end() || !it->second->Win->shown()) return 0;
  return fl_xid(it->second->Win.get());
}

}  // namespace vlk
