// Small loopback socket helpers for tests, on plain POSIX sockets so that they
// do not depend on the library under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlk::test {

enum class LoopbackFamily { IPv4, IPv6 };

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "127.0.0.1" or "::1".
const char* LoopbackAddress(LoopbackFamily family);

// A listening socket on a free loopback port; throws std::runtime_error on failure.
UniqueFd ListenLoopback(uint16_t& port, int backlog = 4, LoopbackFamily family = LoopbackFamily::IPv4);

// Whether this machine can listen on the family's loopback address (some
// containers have no ::1).
bool LoopbackAvailable(LoopbackFamily family);

// Connects to a loopback port, waiting at most `timeout`; invalid on failure.
UniqueFd ConnectLoopback(uint16_t port, LoopbackFamily family = LoopbackFamily::IPv4,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Connects to a numeric address, which must be a loopback address (127.x.x.x
// or ::1): tests never reach outside this machine. Invalid on failure.
UniqueFd ConnectToLoopbackAddress(const std::string& address, uint16_t port,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True for 127.x.x.x and ::1.
bool IsLoopbackAddress(const std::string& address);

// Accepts one connection, waiting at most `timeout`; invalid when none came.
UniqueFd AcceptWithin(int listen_fd, std::chrono::milliseconds timeout);

// Sends everything (no SIGPIPE); false on error.
bool SendAll(int fd, std::string_view bytes);

// Reads until the peer closes or `timeout` passes.
std::string ReceiveUntilClosed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Number of descriptors open in this process (entries of /proc/self/fd).
int CountOpenFds();
// Number of threads of this process (entries of /proc/self/task).
int CountThreads();

// Reads CR LF or LF ended lines from a socket, with a time-out per line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line end; false on time-out or close.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_;
  std::string pending_;
};

}  // namespace vlk::test
