// A top-level window owned by a child process, standing in for the running
// application the updater asks to close. Include after the test framework:
// Xlib's macros clash with it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vlk::test {

enum Behaviour { bCloses, bIgnoresRequest, bNoProtocol };

// A window in a child process. The child reports "ready" through a pipe once
// the window exists and "request" whenever a WM_DELETE_WINDOW request
// arrives, and exits 0 only when it destroyed the window on such a request.
class TestWindow {
 public:
  TestWindow(const std::string& display, const std::string& title, Behaviour how) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(fds[0]);
      RunChild(display, title, how, fds[1]);
    }
    ::close(fds[1]);
    FReports = fds[0];
    char c = 0;
    FReady = FPid > 0 && ::read(FReports, &c, 1) == 1 && c == 'r';
  }
  ~TestWindow() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FReports);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool Ready() const { return FReady; }
  // Waits (bounded) until the window has received a close request.
  bool CloseRequested(int timeoutMs = 10000) const {
    pollfd p{FReports, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(FReports, &c, 1) == 1 && c == 'q';
  }
  // Waits (bounded) for the child to end; true when it ended by closing.
  bool ExitedByClosing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(FPid, &st, WNOHANG);
      if (r == FPid) {
        FPid = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      struct timespec ts {
        0, 10'000'000
      };
      ::nanosleep(&ts, nullptr);
    }
    return false;
  }

 private:
  [[noreturn]] static void RunChild(const std::string& display, const std::string& title, Behaviour how, int ready) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) ::_exit(3);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(d, w, "legacy name");
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    if (how != bNoProtocol) XSetWMProtocols(d, w, &del, 1);
    XMapWindow(d, w);
    XSync(d, False);
    (void)!::write(ready, "r", 1);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || static_cast<Atom>(e.xclient.data.l[0]) != del) continue;
      (void)!::write(ready, "q", 1);
      if (how == bCloses) {
        XDestroyWindow(d, w);
        XSync(d, False);
        ::_exit(0);
      }
    }
  }

  pid_t FPid = -1;
  int FReports = -1;
  bool FReady = false;
};

}  // namespace vlk::test
