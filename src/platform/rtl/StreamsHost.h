// What every opener of files shares, on both hosts: the file stream
// (posix/StreamsPosix.cpp, windows/StreamsWindows.cpp) and the updater's
// exclusive creation (os/SafeFiles.cpp). Internal to the platform libraries.
#pragma once

#include "platform/rtl/Strings.h"

namespace vlk {

// The error of a file that cannot be created (ACreate) or opened:
// EFCreateError "Cannot create file "%s". %s" or EFOpenError "Cannot open
// file "%s". %s", with AWhy (the system's words) after the name.
[[noreturn]] void RaiseFileError(const String& AFileName, bool ACreate, const String& AWhy);

}  // namespace vlk
