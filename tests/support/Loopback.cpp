#include "support/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vlk::test {

using Clock = std::chrono::steady_clock;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const char* LoopbackAddress(LoopbackFamily family) { return family == LoopbackFamily::IPv6 ? "::1" : "127.0.0.1"; }

namespace {

socklen_t MakeAddress(LoopbackFamily family, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (family == LoopbackFamily::IPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof(sockaddr_in);
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd has `events`; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

UniqueFd ListenLoopback(uint16_t& port, int backlog, LoopbackFamily family) {
  UniqueFd fd(::socket(family == LoopbackFamily::IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage ss;
  socklen_t len = MakeAddress(family, 0, ss);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  if (::listen(fd.Get(), backlog) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  len = sizeof ss;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == LoopbackFamily::IPv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

bool LoopbackAvailable(LoopbackFamily family) {
  try {
    uint16_t port = 0;
    ListenLoopback(port, 1, family);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

namespace {

UniqueFd ConnectAddress(const sockaddr_storage& ss, socklen_t len, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, Clock::now() + timeout)) return UniqueFd();
    int err = 0;
    socklen_t errlen = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &errlen);
    if (err != 0) return UniqueFd();
  }
  ::fcntl(fd.Get(), F_SETFL, flags);
  return fd;
}

}  // namespace

UniqueFd ConnectLoopback(uint16_t port, LoopbackFamily family, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = MakeAddress(family, port, ss);
  return ConnectAddress(ss, len, timeout);
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr a4;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return ::inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

UniqueFd ConnectToLoopbackAddress(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  if (!IsLoopbackAddress(address)) return UniqueFd();
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ConnectAddress(ss, len, timeout);
}

UniqueFd AcceptWithin(int listen_fd, std::chrono::milliseconds timeout) {
  if (!WaitFor(listen_fd, POLLIN, Clock::now() + timeout)) return UniqueFd();
  return UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReceiveUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char chunk[4096];
  while (WaitFor(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

namespace {
int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}
}  // namespace

int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }  // minus the directory stream's own

int CountThreads() { return CountEntries("/proc/self/task"); }

bool LineReader::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, lf + 1);
      return true;
    }
    if (!WaitFor(fd_, POLLIN, deadline)) return false;
    char chunk[1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vlk::test
