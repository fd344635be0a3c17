// The clock of DateTime.h on Windows.
#include "platform/rtl/DateTime.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

namespace {
// DayOfWeek is not used, as year, month and day already fix the date.
TDateTime FromHost(const win32::HostSystemTime& t) {
  return EncodeDate(t.Year, t.Month, t.Day) + EncodeTime(t.Hour, t.Minute, t.Second, t.Milliseconds);
}
}  // namespace

TDateTime Now() {
  win32::HostSystemTime t;
  win32::HostLocalTime(t);
  return FromHost(t);
}

TDateTime NowUTC() {
  win32::HostSystemTime t;
  // Differs from Now only in the clock read, UTC.
  win32::HostUtcTime(t);
  return FromHost(t);
}

}  // namespace vlk
