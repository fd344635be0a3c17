// Small loopback socket helpers for tests, on the host's own sockets (POSIX
// sockets, or the Windows socket library linked directly) so that they do not
// depend on the library under test. Only Loopback.cpp and the host parts
// (posix/LoopbackPosix.cpp, windows/LoopbackWindows.cpp) include the host's
// socket headers; code written against these helpers builds on both hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlk::test {

enum class LoopbackFamily { IPv4, IPv6 };

// The host's socket: a descriptor on POSIX, a SOCKET (pointer-sized on 64-bit
// Windows) there.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Owns one socket and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeSocket fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  NativeSocket Get() const { return fd_; }
  bool Valid() const { return fd_ != kNoSocket; }
  NativeSocket Release();
  void Reset(NativeSocket fd = kNoSocket);

 private:
  NativeSocket fd_ = kNoSocket;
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
// Connects to 127.0.0.1:port from another loopback source address
// (127.x.x.x), as a third party on this machine would. Invalid on failure.
UniqueFd ConnectLoopbackFrom(const std::string& source, uint16_t port,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True for 127.x.x.x and ::1.
bool IsLoopbackAddress(const std::string& address);

// The local port a socket is bound to (0 when it has none).
uint16_t LocalPort(NativeSocket fd);

// Accepts one connection, waiting at most `timeout`; invalid when none came.
UniqueFd AcceptWithin(NativeSocket listen_fd, std::chrono::milliseconds timeout);

// Sends everything (no SIGPIPE); false on error.
bool SendAll(NativeSocket fd, std::string_view bytes);

// What SendNow managed: some bytes (`sent` > 0), none without blocking, or an
// error (the peer went away).
enum class SendResult { Sent, WouldBlock, Failed };
// One send that never blocks; `sent` receives the number of bytes taken.
SendResult SendNow(NativeSocket fd, std::string_view bytes, size_t& sent);

// One receive of at most `size` bytes: the count, 0 when the peer closed,
// -1 on an error (an interrupted call is repeated).
long ReceiveSome(NativeSocket fd, char* buffer, size_t size);

// Reads until the peer closes or `timeout` passes.
std::string ReceiveUntilClosed(NativeSocket fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Bounds every blocking receive and send on the socket (SO_RCVTIMEO and
// SO_SNDTIMEO), so a peer that stops talking cannot hang a test.
void SetBlockingTimeouts(NativeSocket fd, std::chrono::milliseconds timeout);

// Ends both directions of a connection without closing the socket.
void ShutdownBoth(NativeSocket fd);
// Ends the sending direction only (the peer reads its end of data).
void ShutdownSend(NativeSocket fd);
// Closes a connection abortively: the peer gets a reset, not an orderly end.
void ResetConnection(UniqueFd& fd);

// One socket to wait on: readable (data, a connection to accept, the peer's
// close or an error) or, with `for_write`, writable.
struct SocketWait {
  NativeSocket fd = kNoSocket;
  bool for_write = false;
  bool ready = false;  // set by WaitSockets
};
// Waits until one of the sockets is ready or `timeout_ms` passes (negative:
// no limit). Answers how many are ready, 0 at the time-out, -1 on an error.
int WaitSockets(SocketWait* waits, size_t count, int timeout_ms);
// WaitSockets for one socket; true when it became ready in time.
bool WaitReadable(NativeSocket fd, std::chrono::milliseconds timeout);

// Wakes a thread that waits on sockets: Signal from any thread makes Socket()
// readable until the waiting thread calls Drain.
class WakeSignal {
 public:
  WakeSignal();  // throws std::runtime_error when the host has no socket left
  NativeSocket Socket() const { return read_.Get(); }
  void Signal();
  void Drain();
  void Close();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// What the host itself says about a socket, to check what the library did to
// one of its own (the library's handle is a host socket: a descriptor of the
// Linux stand-in, a SOCKET on Windows).
enum class HostSocketOption {
  NoDelay,
  KeepAliveIdleSeconds,
  KeepAliveIntervalSeconds,
  Ttl,
  ReuseAddress,
  Broadcast,
  ReceiveLowWater
};
// The option's value, or -1 when the host cannot tell.
int ReadHostSocketOption(NativeSocket fd, HostSocketOption option);
// The host's IPv4 addresses outside loopback, in dotted form.
std::vector<std::string> HostIPv4Addresses();

// True when this Windows program runs under Wine, whose services leave a few
// things out (the tests that meet one say which).
bool RunningUnderWine();

// Number of descriptors (handles on Windows) open in this process.
int CountOpenFds();
// Number of threads of this process (on Windows the program's own: the main
// thread and those the C runtime started, not the system's workers).
int CountThreads();

// Reads CR LF or LF ended lines from a socket, with a time-out per line.
class LineReader {
 public:
  explicit LineReader(NativeSocket fd) : fd_(fd) {}
  // The next line without its line end; false on time-out or close.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  NativeSocket fd_;
  std::string pending_;
};

}  // namespace vlk::test
