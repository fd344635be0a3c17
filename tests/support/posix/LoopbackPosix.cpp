// The loopback helpers' calls into POSIX sockets and /proc.
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/LoopbackHost.h"

namespace vlk::test {

namespace loopback_host {

void StartSockets() {}
// errno holds the reason only until a later call overwrites it, so ask these right after the call
// they judge.
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string ErrorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
void CloseSocket(NativeSocket s) { ::close(s); }
void SetNonBlocking(NativeSocket s, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
NativeSocket NewSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// An accepted socket does not take over the listener's close-on-exec flag, so it is asked for
// again here.
NativeSocket AcceptOne(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
bool ConnectInProgress() { return errno == EINPROGRESS; }
long SendSome(NativeSocket fd, std::string_view bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
long SendSomeNow(NativeSocket fd, std::string_view bytes) {
  // MSG_DONTWAIT covers this one call and leaves the socket's own blocking mode as it was.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
int KeepAliveIdleOption() { return TCP_KEEPIDLE; }
int KeepAliveIntervalOption() { return TCP_KEEPINTVL; }

}  // namespace loopback_host

using namespace loopback_host;

// Returns how many sockets are ready, 0 when the time ran out or a negative number on failure;
// ready is false throughout in the last two cases. A negative timeout waits without limit.
int WaitSockets(SocketWait* waits, size_t count, int timeout_ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{waits[i].fd, static_cast<short>(waits[i].for_write ? POLLOUT : POLLIN), 0};
    waits[i].ready = false;
  }
  // Fixed once before the loop, so a wait restarted after a signal gets only the time that
  // remains.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int r = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // A hang-up or an error counts as ready: the next call on the socket
    // reports it.
    for (size_t i = 0; i < count; ++i) waits[i].ready = fds[i].revents != 0;
    return r;
  }
}

void SetBlockingTimeouts(NativeSocket fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 means no limit to the socket, not an
  // immediate return.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void ShutdownBoth(NativeSocket fd) { ::shutdown(fd, SHUT_RDWR); }

// The peer reads end of stream after the data already sent, while this side can still receive.
void ShutdownSend(NativeSocket fd) { ::shutdown(fd, SHUT_WR); }

WakeSignal::WakeSignal() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(ErrorText("socketpair"));
  read_.Reset(pair[0]);
  write_.Reset(pair[1]);
  // Neither side may ever block: a full pipe already holds a pending wake-up.
  SetNonBlocking(read_.Get(), true);
  SetNonBlocking(write_.Get(), true);
}

bool RunningUnderWine() { return false; }

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // An interface without an address has a null ifa_addr, hence the test before the family is read.
  for (ifaddrs* p = list; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && !(p->ifa_flags & IFF_LOOPBACK))
      out.push_back(DottedText(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr));
  ::freeifaddrs(list);
  return out;
}

namespace {
int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int count = 0;
  // The leading dot rules out the folder's own . and .. entries.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}
}  // namespace

// With 0, 1 and 2 open, opendir adds a fourth entry, and 4 - 1 gives 3.
int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }  // minus the directory stream's own

int CountThreads() { return CountEntries("/proc/self/task"); }

}  // namespace vlk::test
