// The file handles of Streams.h on POSIX: descriptors, share modes as
// advisory flock() locks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StreamsHost.h"

namespace vlk {

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(FHandle), Buffer, static_cast<size_t>(Count));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

// Large writes reach the system 32 KiB at a time. Linux (ext4 on 6.x
// kernels) sizes the page-cache pages of a file by the write that creates
// them, and large ones can cost far more to fill on a virtual machine whose
// host takes back free memory: there a 1 GiB TLS download written 256 KiB at
// a time took 1.9 to 3.2 CPU seconds (medians of four runs), written 32 KiB
// at a time 0.95 to 1.14. Where that cost is absent the smaller writes take
// a few hundredths of a second per GiB longer.
constexpr int64_t kWritePiece = 32 * 1024;

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  const auto* from = static_cast<const char*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    const int64_t piece = std::min(Count - done, kWritePiece);
    const ssize_t n = ::write(static_cast<int>(FHandle), from + done, static_cast<size_t>(piece));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
    // A short write (a full disk, a size limit) is where the file stops;
    // the caller's next write sees the error.
    if (n < piece) break;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == soBeginning ? SEEK_SET : (Origin == soCurrent ? SEEK_CUR : SEEK_END);
  const off_t r = ::lseek(static_cast<int>(FHandle), static_cast<off_t>(Offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t NewSize) {
  if (::ftruncate(static_cast<int>(FHandle), static_cast<off_t>(NewSize)) != 0) RaiseLastOSError();
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}

TFileStream::TFileStream(const String& AFileName, uint16_t Mode) : THandleStream(-1), FFileName(AFileName) {
  const std::string path = StringToUtf8(AFileName);
  const bool create = (Mode & 0xFF00) == fmCreate;
  int flags = O_CLOEXEC;
  bool writes = true;
  if (create) {
    flags |= O_RDWR | O_CREAT;
  } else {
    switch (Mode & 0x3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
        writes = false;
        break;
    }
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    RaiseFileError(AFileName, create, SysErrorMessage(errno));
  }
  const uint16_t share = static_cast<uint16_t>(Mode & 0x00F0);
  int lock = 0;
  if (share == fmShareExclusive || (share == fmShareDenyWrite && writes))
    lock = LOCK_EX;
  else if (share == fmShareDenyWrite || share == fmShareDenyRead)
    lock = LOCK_SH;
  if (lock != 0 && ::flock(fd, lock | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    RaiseFileError(AFileName, create, SysErrorMessage(err == EWOULDBLOCK ? EACCES : err));
  }
  // Truncate only once we hold the lock, so a refused create loses nothing;
  // and only a file that holds bytes. Truncating a new, empty file to zero
  // looks to ext4 like replacing a file's contents, so it writes the whole
  // file back to disk when it is closed: a third of a second per GiB on the
  // caller's time.
  struct stat st {};
  if (create && (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0))) {
    const int err = errno;
    ::close(fd);
    RaiseFileError(AFileName, true, SysErrorMessage(err));
  }
  FHandle = fd;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(static_cast<int>(FHandle));
}

}  // namespace vlk
