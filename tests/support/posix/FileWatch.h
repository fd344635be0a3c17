// Waiting on files instead of polling them: a watch on a folder wakes when a
// file in it is created, written, closed or moved in (inotify), or when
// another thread calls Wake; every wait has a deadline.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vlk::test {

class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder)
      : FInotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FInotify < 0 || FWake < 0 ||
        ::inotify_add_watch(FInotify, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
      throw std::runtime_error("cannot watch " + folder);
  }
  ~FolderWatch() {
    ::close(FInotify);
    ::close(FWake);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits for a change in the folder or a Wake (or input on AlsoFd, which
  // the caller then reads), at most Timeout; true when one came. What came
  // from the folder and the wakes is consumed.
  bool Wait(std::chrono::milliseconds Timeout, int AlsoFd = -1) {
    pollfd fds[3] = {{FInotify, POLLIN, 0}, {FWake, POLLIN, 0}, {AlsoFd, POLLIN, 0}};
    const int n = ::poll(fds, AlsoFd >= 0 ? 3 : 2, static_cast<int>(std::max<int64_t>(Timeout.count(), 0)));
    if (n <= 0) return false;
    char buf[4096];
    while (::read(FInotify, buf, sizeof buf) > 0) {
    }
    uint64_t count = 0;
    (void)!::read(FWake, &count, sizeof count);
    return true;
  }
  // Ends a Wait of another thread at once.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(FWake, &one, sizeof one);
  }

 private:
  int FInotify;
  int FWake;
};

inline std::string FileText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until Done holds for the file's content (checked now and after every
// change in its folder), at most Timeout; true when it does.
inline bool WaitForFileContent(const std::string& file, const std::function<bool(const std::string&)>& Done,
                               std::chrono::milliseconds Timeout) {
  const std::string folder = file.substr(0, file.find_last_of('/'));
  FolderWatch watch(folder.empty() ? "/" : folder);
  const auto deadline = std::chrono::steady_clock::now() + Timeout;
  for (;;) {
    if (Done(FileText(file))) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !watch.Wait(left)) return Done(FileText(file));
  }
}

}  // namespace vlk::test
