// The version of a program file on Linux: our own reader of the resource.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/FileVersion.h"

namespace vlk {

// Gives ParseFileVersion the size from fstat and a callback reading at any offset; a failed open
// or a non-regular file yields nullopt.
std::optional<TFileVersion> ReadFileVersion(const String& FileName) {
  const int fd = ::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<TFileVersion> v;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    v = ParseFileVersion(static_cast<uint64_t>(st.st_size), [fd](uint64_t at, void* buf, size_t n) {
      auto* out = static_cast<uint8_t*>(buf);
      while (n > 0) {
        // A read may come up short: 60 of 100 bytes leaves 40 to fetch at offset + 60.
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file, so a range past the end fails instead of passing a partly filled
        // buffer.
        if (got <= 0) return false;
        out += got;
        at += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
      }
      return true;
    });
  }
  ::close(fd);
  return v;
}

}  // namespace vlk
