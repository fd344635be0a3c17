// The host's error texts and last error on Windows: the system's codes and
// message table.
#include "platform/rtl/Exceptions.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

String SysErrorMessage(int code) { return win32::HostErrorText(static_cast<uint32_t>(code)); }

void RaiseLastOSError() { RaiseLastOSError(static_cast<int>(win32::HostGetLastError())); }

}  // namespace vlk
