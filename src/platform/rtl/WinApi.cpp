// The zone substitute in front of the host's zone.
#include <mutex>
#include <optional>

#include "platform/rtl/WinApiHost.h"

namespace vlk {

namespace {
struct ZoneSubstitute {
  TIME_ZONE_INFORMATION Zone;
  uint32_t ZoneId;
};
std::mutex gZoneLock;
// Empty means that the host's zone is reported. Both fields live in one optional, so zone and id
// change together under gZoneLock.
std::optional<ZoneSubstitute> gZone;
}  // namespace

// The lock covers just the look at the substitute and is released before the host is asked.
uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION& Info) {
  {
    std::lock_guard<std::mutex> g(gZoneLock);
    if (gZone) {
      Info = gZone->Zone;
      return gZone->ZoneId;
    }
  }
  return HostTimeZoneInformation(Info);
}

void SetTimeZoneSubstitute(const TIME_ZONE_INFORMATION& AZone, uint32_t AZoneId) {
  std::lock_guard<std::mutex> g(gZoneLock);
  gZone = ZoneSubstitute{AZone, AZoneId};
}

void RemoveTimeZoneSubstitute() {
  std::lock_guard<std::mutex> g(gZoneLock);
  gZone.reset();
}

}  // namespace vlk
