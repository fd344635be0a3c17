// The only test-support file that speaks to the host's sockets directly: POSIX
// sockets on Linux, the Windows socket library (linked, not loaded) on
// Windows. It includes no project header, so the host's headers cannot clash
// with the names the library declares itself.
#include "support/Loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h alone would bring the old socket header.
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vlk::test {

using Clock = std::chrono::steady_clock;

namespace {

#ifdef _WIN32
using SockLen = int;
constexpr int kSocketError = SOCKET_ERROR;

// The socket library is started once for the whole test program and left
// started: the library under test starts and stops it on its own count.
void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}
int LastError() { return ::WSAGetLastError(); }
bool Interrupted() { return ::WSAGetLastError() == WSAEINTR; }
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
std::string ErrorText(const char* what) { return std::string(what) + ": error " + std::to_string(LastError()); }
void CloseSocket(NativeSocket s) { ::closesocket(s); }
void SetNonBlocking(NativeSocket s, bool on) {
  u_long value = on ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &value);
}
NativeSocket NewSocket(int family) {
  StartSockets();
  // Not inherited: a program a test starts must not keep a test's port open.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(s);
}
NativeSocket AcceptOne(NativeSocket listener) {
  SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<NativeSocket>(s);
}
bool ConnectInProgress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using SockLen = socklen_t;
constexpr int kSocketError = -1;

void StartSockets() {}
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
std::string ErrorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
void CloseSocket(NativeSocket s) { ::close(s); }
void SetNonBlocking(NativeSocket s, bool on) {
  int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}
NativeSocket NewSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
NativeSocket AcceptOne(NativeSocket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
bool ConnectInProgress() { return errno == EINPROGRESS; }
#endif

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

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready as asked; false on time-out.
bool WaitFor(NativeSocket fd, bool for_write, Clock::time_point deadline) {
  SocketWait w{fd, for_write, false};
  return WaitSockets(&w, 1, MillisLeft(deadline)) > 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

NativeSocket UniqueFd::Release() {
  NativeSocket fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

void UniqueFd::Reset(NativeSocket fd) {
  if (fd_ != kNoSocket) CloseSocket(fd_);
  fd_ = fd;
}

const char* LoopbackAddress(LoopbackFamily family) { return family == LoopbackFamily::IPv6 ? "::1" : "127.0.0.1"; }

int WaitSockets(SocketWait* waits, size_t count, int timeout_ms) {
#ifdef _WIN32
  // select, not WSAPoll: older hosts' WSAPoll does not report a failed connect.
  fd_set read_set, write_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  for (size_t i = 0; i < count; ++i) {
    waits[i].ready = false;
    if (waits[i].for_write) {
      FD_SET(waits[i].fd, &write_set);
      FD_SET(waits[i].fd, &error_set);
    } else {
      FD_SET(waits[i].fd, &read_set);
    }
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int r = ::select(0, &read_set, &write_set, &error_set, timeout_ms < 0 ? nullptr : &tv);
  if (r <= 0) return r < 0 ? -1 : 0;
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    const SOCKET s = waits[i].fd;
    waits[i].ready = waits[i].for_write ? (FD_ISSET(s, &write_set) || FD_ISSET(s, &error_set)) : FD_ISSET(s, &read_set);
    if (waits[i].ready) ++ready;
  }
  return ready;
#else
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{waits[i].fd, static_cast<short>(waits[i].for_write ? POLLOUT : POLLIN), 0};
    waits[i].ready = false;
  }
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
#endif
}

bool WaitReadable(NativeSocket fd, std::chrono::milliseconds timeout) {
  return WaitFor(fd, false, Clock::now() + timeout);
}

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

UniqueFd ConnectAddress(const sockaddr_storage& ss, SockLen len, std::chrono::milliseconds timeout,
                        const sockaddr_in* source = nullptr) {
  UniqueFd fd(NewSocket(ss.ss_family));
  if (!fd.Valid()) return fd;
  if (source != nullptr && ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0)
    return UniqueFd();
  SetNonBlocking(fd.Get(), true);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (!ConnectInProgress() || !WaitFor(fd.Get(), true, Clock::now() + timeout)) return UniqueFd();
    int err = 0;
    SockLen errlen = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &errlen);
    if (err != 0) return UniqueFd();
  }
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

namespace {
int ClampedSize(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }
}  // namespace

bool SendAll(NativeSocket fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    int n = ::send(fd, bytes.data(), ClampedSize(bytes.size()), 0);
#else
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

SendResult SendNow(NativeSocket fd, std::string_view bytes, size_t& sent) {
  sent = 0;
  for (;;) {
#ifdef _WIN32
    SetNonBlocking(fd, true);
    int n = ::send(fd, bytes.data(), ClampedSize(bytes.size()), 0);
    const int error = ::WSAGetLastError();
    SetNonBlocking(fd, false);
    ::WSASetLastError(error);
#else
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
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
    if (n == kSocketError && Interrupted()) continue;
    return n < 0 ? -1 : n;
  }
}

std::string ReceiveUntilClosed(NativeSocket fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  char chunk[4096];
  while (WaitFor(fd, false, deadline)) {
    long n = ReceiveSome(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

void SetBlockingTimeouts(NativeSocket fd, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

void ShutdownBoth(NativeSocket fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

void ShutdownSend(NativeSocket fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

void ResetConnection(UniqueFd& fd) {
  if (!fd.Valid()) return;
  // A zero linger time makes the close send a reset on both hosts.
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
  fd.Reset();
}

WakeSignal::WakeSignal() {
#ifdef _WIN32
  // Windows has no socket pair: a connected loopback pair does the same.
  uint16_t port = 0;
  UniqueFd listener = ListenLoopback(port, 1);
  write_ = ConnectLoopback(port);
  read_ = AcceptWithin(listener.Get(), std::chrono::seconds(5));
  if (!write_.Valid() || !read_.Valid()) throw std::runtime_error("no loopback pair for the wake-up signal");
#else
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(ErrorText("socketpair"));
  read_.Reset(pair[0]);
  write_.Reset(pair[1]);
#endif
  // Neither side may ever block: a full pipe already holds a pending wake-up.
  SetNonBlocking(read_.Get(), true);
  SetNonBlocking(write_.Get(), true);
}

void WakeSignal::Signal() {
  if (!write_.Valid()) return;
  const char one = 1;
#ifdef _WIN32
  (void)::send(write_.Get(), &one, 1, 0);
#else
  (void)::send(write_.Get(), &one, 1, MSG_NOSIGNAL);
#endif
}

void WakeSignal::Drain() {
  char chunk[64];
  while (read_.Valid() && ReceiveSome(read_.Get(), chunk, sizeof chunk) > 0) {
  }
}

void WakeSignal::Close() {
  write_.Reset();
  read_.Reset();
}

int ReadHostSocketOption(NativeSocket fd, HostSocketOption option) {
  int level = SOL_SOCKET;
  int name = 0;
  switch (option) {
    case HostSocketOption::NoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case HostSocketOption::KeepAliveIdleSeconds:
      level = IPPROTO_TCP;
#ifdef _WIN32
      name = 3;  // TCP_KEEPALIVE: the idle time in seconds
#else
      name = TCP_KEEPIDLE;
#endif
      break;
    case HostSocketOption::KeepAliveIntervalSeconds:
      level = IPPROTO_TCP;
#ifdef _WIN32
      name = 17;  // TCP_KEEPINTVL
#else
      name = TCP_KEEPINTVL;
#endif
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

namespace {
std::string DottedText(const in_addr& a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}
}  // namespace

#ifdef _WIN32
bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ULONG size = 15000;
  std::vector<char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (u->Address.lpSockaddr->sa_family == AF_INET)
        out.push_back(DottedText(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr));
  }
  return out;
}

namespace {
// The system starts worker threads (and opens handles) of its own the first
// time a process uses some socket services, and keeps them. Using those
// services once before the first count keeps them out of every comparison.
void StartHostSocketServicesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    uint16_t port = 0;
    UniqueFd listener = ListenLoopback(port, 1);
    UniqueFd client = ConnectLoopback(port);
    UniqueFd server = AcceptWithin(listener.Get(), std::chrono::seconds(5));
    if (client.Valid() && server.Valid()) {
      SendAll(client.Get(), "x");
      char c;
      if (WaitReadable(server.Get(), std::chrono::seconds(5))) ReceiveSome(server.Get(), &c, 1);
    }
    ADDRINFOW* found = nullptr;
    if (::GetAddrInfoW(L"localhost", nullptr, nullptr, &found) == 0) ::FreeAddrInfoW(found);
    // A socket wait on another thread, as a test's server thread does.
    std::thread waiter([&] { WaitReadable(listener.Get(), std::chrono::milliseconds(1)); });
    waiter.join();
  });
}
}  // namespace

int CountOpenFds() {
  StartHostSocketServicesOnce();
  DWORD count = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

namespace {
// Whether a running thread is the program's own: the main thread, or one the
// C runtime started (std::thread and the library's threads both start
// through it). The system's own socket workers and GoogleTest's watcher of
// thread-local values (started with CreateThread, ended a moment after the
// thread it watches) are not.
bool ProgramThread(DWORD threadId) {
  using QueryProc = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryProc>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  static const HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  const auto* exe = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(exe + reinterpret_cast<const IMAGE_DOS_HEADER*>(exe)->e_lfanew);
  const void* entry = exe + nt->OptionalHeader.AddressOfEntryPoint;
  HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, threadId);
  if (thread == nullptr) return false;
  void* start = nullptr;
  const int kStartAddress = 9;  // ThreadQuerySetWin32StartAddress
  const bool known = query != nullptr && query(thread, kStartAddress, &start, sizeof start, nullptr) == 0;
  const bool running = ::WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
  ::CloseHandle(thread);
  if (!running) return false;
  if (!known) return true;
  HMODULE owner = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(start), &owner);
  return start == entry || (owner != nullptr && owner == runtime);
}
}  // namespace

int CountThreads() {
  StartHostSocketServicesOnce();
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self && ProgramThread(entry.th32ThreadID)) ++count;
  ::CloseHandle(snapshot);
  return count;
}
#else
bool RunningUnderWine() { return false; }

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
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
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}
}  // namespace

int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }  // minus the directory stream's own

int CountThreads() { return CountEntries("/proc/self/task"); }
#endif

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
    if (!WaitFor(fd_, false, deadline)) return false;
    char chunk[1024];
    long n = ReceiveSome(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace vlk::test
