// The few host services the library asks of the operating system, with the
// contract of the Windows functions of the same names: the real ones on
// Windows (platform/windows/WinApiWindows.cpp), stand-ins on Linux
// (platform/posix/WinApiPosix.cpp).
#pragma once

#include <cstdint>

namespace vlk {

// Milliseconds since an arbitrary start, 32 bits, wrapping every ~49.7 days.
uint32_t GetTickCount();
void Sleep(uint32_t Milliseconds);
uint32_t GetCurrentThreadId();
bool IsMainThreadId(uint32_t ThreadId);

struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

struct TIME_ZONE_INFORMATION {
  int32_t Bias;  // minutes, UTC = local + Bias
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
};

constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0;
constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;
constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;
constexpr uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// Describes the local zone: the substitute's when one is set (below),
// otherwise the host's as it sees it now. The Linux form reports
// the current offset as Bias with no transition dates, so the result is
// TIME_ZONE_ID_UNKNOWN (and the offset is that of the moment of the call).
uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION& Info);

// Puts a zone in place of the host's for GetTimeZoneInformation (which then
// answers AZoneId) until RemoveTimeZoneSubstitute: how a test puts the
// process in a zone on every host (Windows has no zone of its own per
// process).
void SetTimeZoneSubstitute(const TIME_ZONE_INFORMATION& AZone, uint32_t AZoneId);
void RemoveTimeZoneSubstitute();

struct HostVersion {
  uint32_t Major;
  uint32_t Minor;
  uint32_t Build;
};
// The version this host reports itself as: the real one on Windows; 10.0 on
// Linux, so the modern paths are taken.
HostVersion GetHostVersion();

}  // namespace vlk
