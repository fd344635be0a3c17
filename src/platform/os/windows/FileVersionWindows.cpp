// The version of a program file on Windows: the system's own version
// service (GetFileVersionInfoW), which is what its file properties show.
#include "platform/os/FileVersion.h"
#include "platform/os/win32/OsBridge.h"

namespace vlk {

std::optional<TFileVersion> ReadFileVersion(const String& FileName) {
  const std::optional<std::vector<uint16_t>> v = win32::HostFileVersion(FileName);
  if (!v || v->size() != 4) return std::nullopt;
  return TFileVersion{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

}  // namespace vlk
