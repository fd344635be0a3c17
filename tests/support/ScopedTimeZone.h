// Puts the process in a fixed zone, some minutes east of UTC, for one test
// and gives it back the host's zone afterwards. It works through the
// platform's zone substitute, so it does the same on every host (Windows has
// no zone of its own per process). On POSIX it also sets TZ, so programs the
// test starts (a real server writing local times) share the zone.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/rtl/WinApi.h"

namespace vlk::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(int AMinutesEastOfUtc) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = -AMinutesEastOfUtc;  // UTC = local + Bias
    SetTimeZoneSubstitute(zone, TIME_ZONE_ID_UNKNOWN);
#ifndef _WIN32
    if (const char* old = std::getenv("TZ")) FOld = old;
    // POSIX counts the other way: "UTC-2" is two hours east.
    const int minutes = AMinutesEastOfUtc < 0 ? -AMinutesEastOfUtc : AMinutesEastOfUtc;
    char tz[32];
    std::snprintf(tz, sizeof tz, "UTC%c%d:%02d", AMinutesEastOfUtc > 0 ? '-' : '+', minutes / 60, minutes % 60);
    ::setenv("TZ", tz, 1);
    ::tzset();
#endif
  }
  ~ScopedTimeZone() {
    RemoveTimeZoneSubstitute();
#ifndef _WIN32
    if (FOld)
      ::setenv("TZ", FOld->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
#endif
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace vlk::test
