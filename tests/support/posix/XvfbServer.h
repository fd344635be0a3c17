// A private X server for tests that need a display: Xvfb picks a free display
// number itself (-displayfd) and reports it when it is ready, so there is no
// guessing and no sleeping. Stopped by its pid when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vlk::test {

class XvfbServer {
 public:
  XvfbServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen",  "0",
                          "800x600x24", "-nolisten",  "tcp",      "-noreset", nullptr};
    const pid_t parent = ::getpid();
    FPid = ::fork();
    if (FPid == 0) {
      // The server must not outlive a test that crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execvp("Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Bounded wait for the display number, written once the server listens.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (FPid > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        FDisplay = ":" + number;
        break;
      }
      number += c;
    }
    ::close(fds[0]);
    if (FDisplay.empty()) Stop();
  }
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool Running() const { return !FDisplay.empty(); }
  const std::string& Display() const { return FDisplay; }

  void Stop() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int st;
      ::waitpid(FPid, &st, 0);
      FPid = -1;
    }
    FDisplay.clear();
  }

 private:
  pid_t FPid = -1;
  std::string FDisplay;
};

}  // namespace vlk::test
