// Window look-up and the close request on Linux, through libX11.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/WinUser.h"

namespace vlk {
namespace {

// Finds a window by title on the X server and asks one to close, in the shape of two Win32 calls.
// Both entry points open a connection of their own and then put an ErrorGuard on it; the guard
// must be declared second, so that it goes first and can still use the display. Search walks the
// window tree through Children and compares titles and classes. The close path sends
// WM_DELETE_WINDOW and waits for DestroyNotify until a deadline. Errors reach the guard through
// two process-wide variables, so two guards must not be alive at once.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  return DisplayPtr(XOpenDisplay(name));
}

// Windows may vanish while we look at them; the default handler would end
// the process on that BadWindow. This one records the error instead, for the
// life of the guard.
int gXErrors = 0;
int CountError(Display*, XErrorEvent*) {
  ++gXErrors;
  return 0;
}
// A server that goes away under us must not end the process (the default
// I/O error handling exits): the connection is marked dead and we give up.
bool gIOFailed = false;
int NoteIOError(Display*) {
  gIOFailed = true;
  return 0;
}
// Xlib calls this once NoteIOError has returned, in the place of its own exit. Because it returns,
// the failed Xlib call comes back to our code, which must then look at gIOFailed.
void KeepRunning(Display*, void*) { gIOFailed = true; }

class ErrorGuard {
 public:
  explicit ErrorGuard(Display* d)
      : FDisplay(d), FOld(XSetErrorHandler(CountError)), FOldIO(XSetIOErrorHandler(NoteIOError)) {
    gXErrors = 0;
    gIOFailed = false;
    XSetIOErrorExitHandler(d, KeepRunning, nullptr);
  }
  ~ErrorGuard() {
    // X errors arrive later than the requests that cause them. The round trip collects the
    // outstanding ones while CountError is still installed; afterwards they would reach the old
    // handler.
    if (!gIOFailed) XSync(FDisplay, False);
    XSetErrorHandler(FOld);
    XSetIOErrorHandler(FOldIO);
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
  // Counts everything since the guard was made, so one early error keeps this true. It costs a
  // round trip; Lost only reads the flag and suits loops.
  bool Failed() {
    if (!gIOFailed) XSync(FDisplay, False);
    return gXErrors != 0 || gIOFailed;
  }
  static bool Lost() { return gIOFailed; }

 private:
  Display* FDisplay;
  int (*FOld)(Display*, XErrorEvent*);
  int (*FOldIO)(Display*);
};

std::string WindowTitle(Display* d, Window w) {
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 * 4 = 16384 bytes are read.
  if (XGetWindowProperty(d, w, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    std::string title;
    if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (type == utf8 && format == 8) return title;
  }
  XTextProperty prop{};
  std::string title;
  if (XGetWMName(d, w, &prop) != 0 && prop.value != nullptr) {
    char** list = nullptr;
    int n = 0;
    // A positive result is the number of characters that could not be converted, so >= Success
    // also takes a partly converted title; errors are negative.
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && n > 0 && list != nullptr) title = list[0];
    if (list != nullptr) XFreeStringList(list);
    XFree(prop.value);
  }
  return title;
}

std::string WindowClass(Display* d, Window w) {
  XClassHint hint{};
  std::string cls;
  if (XGetClassHint(d, w, &hint) != 0) {
    if (hint.res_class != nullptr) cls = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  return cls;
}

std::vector<Window> Children(Display* d, Window w) {
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) != 0 && kids != nullptr) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

// Top-level windows: children of the root and, under a reparenting window
// manager, the client windows inside its frames (two levels further down).
Window Search(Display* d, Window w, int depth, const std::string& title, const std::string* cls) {
  // A window is tested before its descendants. With depth 3 at the root, its children are tested
  // at 3, theirs at 2 and the next level at 1, where the descent stops.
  for (Window c : Children(d, w)) {
    if (ErrorGuard::Lost()) return 0;
    if (WindowTitle(d, c) == title && (cls == nullptr || WindowClass(d, c) == *cls)) return c;
    if (depth > 1)
      if (Window found = Search(d, c, depth - 1, title, cls)) return found;
  }
  return 0;
}

bool TakesDeleteRequest(Display* d, Window w, Atom deleteAtom) {
  Atom* protocols = nullptr;
  int n = 0;
  bool yes = false;
  if (XGetWMProtocols(d, w, &protocols, &n) != 0) {
    for (int i = 0; i < n; ++i) yes = yes || protocols[i] == deleteAtom;
    XFree(protocols);
  }
  return yes;
}

}  // namespace

HWND FindWindowW(const Char* lpClassName, const Char* lpWindowName) {
  // Win32 takes a null title as any title; here it finds nothing.
  if (lpWindowName == nullptr) return 0;
  DisplayPtr d = OpenDisplay();
  if (!d) return 0;
  ErrorGuard guard(d.get());
  std::string title = StringToUtf8(lpWindowName);
  std::string cls = lpClassName ? StringToUtf8(lpClassName) : std::string();
  Window found = Search(d.get(), DefaultRootWindow(d.get()), 3, title, lpClassName ? &cls : nullptr);
  return static_cast<HWND>(found);
}

// The result is 0 on every path, closed or not, so a caller has to look the window up again to
// learn the outcome.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  if (hWnd == 0 || Msg != WM_CLOSE) return 0;
  DisplayPtr d = OpenDisplay();
  if (!d) return 0;
  Display* dpy = d.get();
  Window w = static_cast<Window>(hWnd);
  ErrorGuard guard(dpy);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // Watch the window before asking, so its destruction cannot slip past us.
  XSelectInput(dpy, w, StructureNotifyMask);
  if (guard.Failed() || !TakesDeleteRequest(dpy, w, deleteWindow)) return 0;

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(deleteWindow);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(CloseWaitMilliseconds());
  for (;;) {
    if (ErrorGuard::Lost()) return 0;
    // Empties Xlib's own queue before polling: an event already read from the socket would not
    // wake poll.
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == w) return 0;
    }
    // Worked out anew on each pass, since other structure events, such as a move, also end the
    // poll early.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace vlk
