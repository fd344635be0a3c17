// The host's error texts and last error on POSIX: errno.
#include <cerrno>
#include <cstring>

#include "platform/rtl/Exceptions.h"

namespace vlk {

String SysErrorMessage(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Utf8ToString(text ? text : "");
}

void RaiseLastOSError() { RaiseLastOSError(errno); }

}  // namespace vlk
