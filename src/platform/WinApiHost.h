// The host's own zone, behind GetTimeZoneInformation and its substitute
// (WinApi.cpp): posix/WinApiPosix.cpp and windows/WinApiWindows.cpp.
#pragma once

#include "platform/WinApi.h"

namespace vlk {

uint32_t HostTimeZoneInformation(TIME_ZONE_INFORMATION& Info);

}  // namespace vlk
