// What Loopback.cpp asks of each host (posix/LoopbackPosix.cpp,
// windows/LoopbackWindows.cpp): the host's socket headers and the few calls
// whose names, flags or error reporting differ. Included only by those three
// files, which include no project header besides the loopback ones, so the
// host's headers cannot clash with the names the library declares itself.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h alone would bring the old socket header.
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/Loopback.h"

namespace vlk::test::loopback_host {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

using Clock = std::chrono::steady_clock;

// Starts the host's socket library where it needs starting (once).
void StartSockets();
// The last call failed because a signal interrupted it / it would have blocked.
bool Interrupted();
bool WouldBlock();
// After a non-blocking connect: the connection is still being made.
bool ConnectInProgress();
// "what: <the host's reason for the last failure>".
std::string ErrorText(const char* what);
void CloseSocket(NativeSocket s);
void SetNonBlocking(NativeSocket s, bool on);
// A stream socket a started program does not inherit; kNoSocket on failure.
NativeSocket NewSocket(int family);
NativeSocket AcceptOne(NativeSocket listener);
// One send, never raising a signal on a closed peer; negative on failure.
long SendSome(NativeSocket fd, std::string_view bytes);
// As SendSome, but never waits for room in the send buffer.
long SendSomeNow(NativeSocket fd, std::string_view bytes);
// The host's option numbers of the keep-alive times (level IPPROTO_TCP).
int KeepAliveIdleOption();
int KeepAliveIntervalOption();

// Shared helpers of Loopback.cpp that the hosts use too.
int MillisLeft(Clock::time_point deadline);
// A length for the calls that take an int.
int ClampedSize(size_t n);
std::string DottedText(const in_addr& a);

}  // namespace vlk::test::loopback_host
