// The shell's "open" on Linux: the configured opener (xdg-open by default)
// in a detached process of its own session.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os/ShellApi.h"

namespace vlk {
namespace {

bool Empty(const Char* s) { return s == nullptr || *s == 0; }

}  // namespace

HINSTANCE ShellExecuteW(HWND, const Char* lpOperation, const Char* lpFile, const Char* lpParameters,
                        const Char* lpDirectory, int) {
  if (!Empty(lpOperation) && String(lpOperation) != u"open") return SE_ERR_NOASSOC;
  if (Empty(lpFile) || !Empty(lpParameters) || !Empty(lpDirectory)) return SE_ERR_NOASSOC;
  const std::string file = StringToUtf8(lpFile);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return SE_ERR_FNF;
  const std::string opener = StringToUtf8(ShellOpener());

  // The grandchild reports a failed exec through a close-on-exec pipe; a
  // successful exec closes it with nothing written.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SE_ERR_ACCESSDENIED;
  const char* argv[] = {opener.c_str(), file.c_str(), nullptr};
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return SE_ERR_ACCESSDENIED;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) {
        ::dup2(null, 0);
        if (null != 0) ::close(null);
      }
      ::signal(SIGPIPE, SIG_DFL);
      ::execvp(argv[0], const_cast<char* const*>(argv));
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) return err == ENOENT ? SE_ERR_NOASSOC : SE_ERR_ACCESSDENIED;
  return 33;
}

}  // namespace vlk
