/*
 * Answers a few Windows system calls (tick count, sleep, thread ids, time zone, version) from
 * Linux clocks and calls; each function stands alone and keeps no state between calls.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/rtl/WinApiHost.h"

namespace vlk {

uint32_t GetTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps like the host counter
}

void Sleep(uint32_t Milliseconds) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(Milliseconds / 1000);
  req.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the time left into req, so the loop resumes with the
  // remainder.
  while (nanosleep(&req, &req) != 0) {
  }
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// On Linux the main thread's id equals the process id.
bool IsMainThreadId(uint32_t ThreadId) { return ThreadId == static_cast<uint32_t>(::getpid()); }

uint32_t HostTimeZoneInformation(TIME_ZONE_INFORMATION& Info) {
  std::memset(&Info, 0, sizeof Info);
  const time_t now = ::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return TIME_ZONE_ID_INVALID;
  // UTC+2 has tm_gmtoff 7200 and gives a Bias of -120 minutes.
  Info.Bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
  return TIME_ZONE_ID_UNKNOWN;
}

HostVersion GetHostVersion() { return HostVersion{10, 0, 19045}; }

}  // namespace vlk
