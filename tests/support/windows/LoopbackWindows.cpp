// The loopback helpers' calls into the Windows socket library (linked, not
// loaded, so that they do not depend on the library under test) and the
// system's process information.
#include "support/LoopbackHost.h"
// After the system's headers that LoopbackHost.h brings.
#include <tlhelp32.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vlk::test {

namespace loopback_host {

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
long SendSome(NativeSocket fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), ClampedSize(bytes.size()), 0);
}
long SendSomeNow(NativeSocket fd, std::string_view bytes) {
  SetNonBlocking(fd, true);
  const long n = ::send(fd, bytes.data(), ClampedSize(bytes.size()), 0);
  const int error = ::WSAGetLastError();
  SetNonBlocking(fd, false);
  ::WSASetLastError(error);
  return n;
}
int KeepAliveIdleOption() { return 3; }       // TCP_KEEPALIVE: the idle time in seconds
int KeepAliveIntervalOption() { return 17; }  // TCP_KEEPINTVL

}  // namespace loopback_host

using namespace loopback_host;

int WaitSockets(SocketWait* waits, size_t count, int timeout_ms) {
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
}

void SetBlockingTimeouts(NativeSocket fd, std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void ShutdownBoth(NativeSocket fd) { ::shutdown(fd, SD_BOTH); }

void ShutdownSend(NativeSocket fd) { ::shutdown(fd, SD_SEND); }

WakeSignal::WakeSignal() {
  // Windows has no socket pair: a connected loopback pair does the same.
  uint16_t port = 0;
  UniqueFd listener = ListenLoopback(port, 1);
  write_ = ConnectLoopback(port);
  read_ = AcceptWithin(listener.Get(), std::chrono::seconds(5));
  if (!write_.Valid() || !read_.Valid()) throw std::runtime_error("no loopback pair for the wake-up signal");
  // Neither side may ever block: a full pipe already holds a pending wake-up.
  SetNonBlocking(read_.Get(), true);
  SetNonBlocking(write_.Get(), true);
}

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

}  // namespace vlk::test
