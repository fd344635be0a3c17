// Loopback helpers on the host's own sockets: what both hosts do alike. The
// calls that differ are each host's (LoopbackHost.h).
#include "support/Loopback.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "support/LoopbackHost.h"

namespace vlk::test {

using namespace loopback_host;

namespace loopback_host {

// Never negative, because WaitSockets takes a negative time as no limit: a deadline that has
// passed must give 0, a mere look. Less than a whole millisecond is also cut to 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

int ClampedSize(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

std::string DottedText(const in_addr& a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace loopback_host

namespace {

// Fills ss for the family's loopback address and returns the length of the structure used, which
// bind and connect need. Clearing ss first also zeroes the fields not set here, such as the IPv6
// scope. Port 0 lets the host choose when binding.
SockLen MakeAddress(LoopbackFamily family, uint16_t port, sockaddr_storage& ss) {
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

// Waits until fd is ready as asked; false on time-out.
bool WaitFor(NativeSocket fd, bool for_write, Clock::time_point deadline) {
  SocketWait w{fd, for_write, false};
  // An error (-1) counts as not ready, so callers cannot tell it from a time-out.
  return WaitSockets(&w, 1, MillisLeft(deadline)) > 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Release empties other before Reset closes the socket held here, so the incoming socket never
  // has two owners.
  if (this != &other) Reset(other.Release());
  return *this;
}

// From here on the caller has to close the socket; the destructor finds kNoSocket and does
// nothing.
NativeSocket UniqueFd::Release() {
  NativeSocket fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

// Closes the old socket before taking the new one, so fd must not be the socket already held: it
// would be closed and then kept.
void UniqueFd::Reset(NativeSocket fd) {
  if (fd_ != kNoSocket) CloseSocket(fd_);
  fd_ = fd;
}

const char* LoopbackAddress(LoopbackFamily family) { return family == LoopbackFamily::IPv6 ? "::1" : "127.0.0.1"; }

bool WaitReadable(NativeSocket fd, std::chrono::milliseconds timeout) {
  return WaitFor(fd, false, Clock::now() + timeout);
}

// port is output only: the socket is bound to port 0 and the host's choice is read back with
// LocalPort. On a throw, fd closes the socket.
UniqueFd ListenLoopback(uint16_t& port, int backlog, LoopbackFamily family) {
  UniqueFd fd(NewSocket(family == LoopbackFamily::IPv6 ? AF_INET6 : AF_INET));
  if (!fd.Valid()) throw std::runtime_error(ErrorText("socket"));
  sockaddr_storage ss;
  SockLen len = MakeAddress(family, 0, ss);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error(ErrorText("bind"));
  if (::listen(fd.Get(), backlog) != 0) throw std::runtime_error(ErrorText("listen"));
  port = LocalPort(fd.Get());
  return fd;
}

uint16_t LocalPort(NativeSocket fd) {
  sockaddr_storage ss;
  SockLen len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Tries it for real: the listening socket is a temporary and is closed at once. A failure at any
// step of ListenLoopback counts as not available.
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

// Bounds the connect by making the socket non-blocking for its duration. Each failure returns an
// invalid UniqueFd, and the socket opened here is closed on the way out.
UniqueFd ConnectAddress(const sockaddr_storage& ss, SockLen len, std::chrono::milliseconds timeout,
                        const sockaddr_in* source = nullptr) {
  UniqueFd fd(NewSocket(ss.ss_family));
  if (!fd.Valid()) return fd;
  // Binding before the connect fixes the source address; with port 0 in source, the host picks the
  // source port.
  if (source != nullptr && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0)
    return UniqueFd();
  SetNonBlocking(fd.Get(), true);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // A connect that is still under way is the expected case; it is over when the socket becomes
    // writable.
    if (!ConnectInProgress() || !WaitFor(fd.Get(), true, Clock::now() + timeout)) return UniqueFd();
    // A refused connection can make the socket writable too, so only SO_ERROR tells whether the
    // connect succeeded.
    int err = 0;
    SockLen errlen = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errlen);
    if (err != 0) return UniqueFd();
  }
  // Callers get a blocking socket, which SendAll relies on: it would take a full send buffer for a
  // failure.
  SetNonBlocking(fd.Get(), false);
  return fd;
}

}  // namespace

UniqueFd ConnectLoopback(uint16_t port, LoopbackFamily family, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  SockLen len = MakeAddress(family, port, ss);
  return ConnectAddress(ss, len, timeout);
}

UniqueFd ConnectLoopbackFrom(const std::string& source, uint16_t port, std::chrono::milliseconds timeout) {
  // Only IPv4 sources fit the sockaddr_in below, so "::1" is turned away by its colon although it
  // is loopback.
  if (!IsLoopbackAddress(source) || source.find(':') != std::string::npos) return UniqueFd();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_storage ss;
  SockLen len = MakeAddress(LoopbackFamily::IPv4, port, ss);
  return ConnectAddress(ss, len, timeout, &from);
}

bool IsLoopbackAddress(const std::string& address) {
  StartSockets();
  in_addr a4;
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return ::inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

UniqueFd ConnectToLoopbackAddress(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  // Checked before a socket is made, so no packet can leave for another address. It also means
  // that the text parses as one of the two families, and the colon below is enough to choose
  // between them.
  if (!IsLoopbackAddress(address)) return UniqueFd();
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  SockLen len;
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

UniqueFd AcceptWithin(NativeSocket listen_fd, std::chrono::milliseconds timeout) {
  if (!WaitFor(listen_fd, false, Clock::now() + timeout)) return UniqueFd();
  return UniqueFd(AcceptOne(listen_fd));
}

bool SendAll(NativeSocket fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part: of 10 bytes it may take 6, and the next pass sends the other 4.
    // An interrupted call is repeated with the same bytes; empty input succeeds without a send.
    long n = SendSome(fd, bytes);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

SendResult SendNow(NativeSocket fd, std::string_view bytes, size_t& sent) {
  sent = 0;
  for (;;) {
    long n = SendSomeNow(fd, bytes);
    // May take fewer bytes than given, so the caller goes on from sent. A count of zero ends as
    // Failed, so bytes should not be empty.
    if (n > 0) {
      sent = static_cast<size_t>(n);
      return SendResult::Sent;
    }
    if (n < 0 && Interrupted()) continue;
    if (n < 0 && WouldBlock()) return SendResult::WouldBlock;
    return SendResult::Failed;
  }
}

long ReceiveSome(NativeSocket fd, char* buffer, size_t size) {
  for (;;) {
    long n = ::recv(fd, buffer, ClampedSize(size), 0);
    if (n < 0 && Interrupted()) continue;
    return n < 0 ? -1 : n;
  }
}

std::string ReceiveUntilClosed(NativeSocket fd, std::chrono::milliseconds timeout) {
  std::string out;
  // Set once for the whole read, so a peer that trickles data cannot extend it. The result does
  // not say whether the close, an error or the time-out ended it.
  auto deadline = Clock::now() + timeout;
  char chunk[4096];
  while (WaitFor(fd, false, deadline)) {
    long n = ReceiveSome(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

void ResetConnection(UniqueFd& fd) {
  if (!fd.Valid()) return;
  // A zero linger time makes the close send a reset on both hosts.
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
  // Closes through the caller's own UniqueFd, which is left invalid and cannot close the socket a
  // second time.
  fd.Reset();
}

// Each call adds a byte, so several signals before a Drain merge into one wake-up. After Close it
// does nothing.
void WakeSignal::Signal() {
  if (!write_.Valid()) return;
  const char one = 1;
  (void)SendSome(write_.Get(), std::string_view(&one, 1));
}

void WakeSignal::Drain() {
  char chunk[64];
  // Ends only when a receive brings no data, so read_ has to be non-blocking; otherwise the pass
  // after the last byte would hang.
  while (read_.Valid() && ReceiveSome(read_.Get(), chunk, sizeof chunk) > 0) {
  }
}

void WakeSignal::Close() {
  write_.Reset();
  read_.Reset();
}

int ReadHostSocketOption(NativeSocket fd, HostSocketOption option) {
  // The socket level holds for the cases that set only a name; the TCP and IP options replace it.
  int level = SOL_SOCKET;
  int name = 0;
  switch (option) {
    case HostSocketOption::NoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case HostSocketOption::KeepAliveIdleSeconds:
      level = IPPROTO_TCP;
      name = KeepAliveIdleOption();
      break;
    case HostSocketOption::KeepAliveIntervalSeconds:
      level = IPPROTO_TCP;
      name = KeepAliveIntervalOption();
      break;
    case HostSocketOption::Ttl:
      level = IPPROTO_IP;
      name = IP_TTL;
      break;
    case HostSocketOption::ReuseAddress:
      name = SO_REUSEADDR;
      break;
    case HostSocketOption::Broadcast:
      name = SO_BROADCAST;
      break;
    case HostSocketOption::ReceiveLowWater:
      name = SO_RCVLOWAT;
      break;
  }
  // Windows answers a BOOL option in one byte or four; start from zero.
  int value = 0;
  SockLen len = sizeof value;
  if (::getsockopt(fd, level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return value;
}

// One deadline covers the whole line, however many receives it takes. On false, line is unchanged
// and a partial line stays in pending_ for the next call.
bool LineReader::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks at kept bytes before waiting, since one receive can bring several lines. After
    // "a\r\nb\n" the first call returns "a" and keeps "b\n"; the second returns "b" without
    // touching the socket, which may have nothing more to give.
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, lf + 1);
      return true;
    }
    if (!WaitFor(fd_, false, deadline)) return false;
    char chunk[1024];
    long n = ReceiveSome(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vlk::test
