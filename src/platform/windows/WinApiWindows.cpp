// The host services of WinApi.h on the real Windows calls.
#include "platform/rtl/WinApiHost.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

// Forwards clock, sleep, thread, time-zone and version queries to the win32 bridge. Results that
// come as structures are copied field by field into the vlk types.
uint32_t GetTickCount() { return win32::HostTickCount(); }
void Sleep(uint32_t Milliseconds) { win32::HostSleep(Milliseconds); }
uint32_t GetCurrentThreadId() { return win32::HostCurrentThreadId(); }
bool IsMainThreadId(uint32_t ThreadId) { return win32::HostIsMainThread(ThreadId); }

namespace {
SYSTEMTIME FromHost(const win32::HostSystemTime& t) {
  // The values are positional: DayOfWeek sits between Month and Day, and a swap would still
  // compile.
  return SYSTEMTIME{t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds};
}
}  // namespace

uint32_t HostTimeZoneInformation(TIME_ZONE_INFORMATION& Info) {
  win32::HostTimeZone tz{};
  const uint32_t r = win32::HostTimeZoneInformation(tz);
  Info.Bias = tz.Bias;
  Info.StandardBias = tz.StandardBias;
  Info.DaylightBias = tz.DaylightBias;
  // Copies the full 32 characters of both names, terminator or not.
  for (int i = 0; i < 32; ++i) {
    Info.StandardName[i] = tz.StandardName[i];
    Info.DaylightName[i] = tz.DaylightName[i];
  }
  Info.StandardDate = FromHost(tz.StandardDate);
  Info.DaylightDate = FromHost(tz.DaylightDate);
  return r;
}

HostVersion GetHostVersion() {
  // Zeroed first, so a field the host call leaves alone reads 0.
  HostVersion v{};
  win32::HostVersion(v.Major, v.Minor, v.Build);
  return v;
}

}  // namespace vlk
