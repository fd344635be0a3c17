// The host's own zone, behind GetTimeZoneInformation and its substitute
// (WinApi.cpp): platform/posix/WinApiPosix.cpp and
// platform/windows/WinApiWindows.cpp.
#pragma once

#include "platform/rtl/WinApi.h"

namespace vlk {

uint32_t HostTimeZoneInformation(TIME_ZONE_INFORMATION& Info);

}  // namespace vlk
