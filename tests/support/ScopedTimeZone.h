// Puts the process in a fixed zone, some minutes east of UTC, for one test
// and gives it back the host's zone afterwards. It works through the
// platform's zone substitute, so it does the same on every host (Windows has
// no zone of its own per process).
#pragma once

#include "platform/WinApi.h"

namespace vlk::test {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(int AMinutesEastOfUtc) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = -AMinutesEastOfUtc;  // UTC = local + Bias
    SetTimeZoneSubstitute(zone, TIME_ZONE_ID_UNKNOWN);
  }
  ~ScopedTimeZone() { RemoveTimeZoneSubstitute(); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
};

}  // namespace vlk::test
