#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"

namespace vlk {

int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError(u"Stream cannot be resized"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError(u"Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError(u"Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  const int64_t total = Count;
  std::vector<uint8_t> buf(static_cast<size_t>(Count < 65536 ? (Count > 0 ? Count : 1) : 65536));
  while (Count > 0) {
    const int64_t n = Count < static_cast<int64_t>(buf.size()) ? Count : static_cast<int64_t>(buf.size());
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  return total;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || FPosition >= Size()) return 0;
  const int64_t n = Count < Size() - FPosition ? Count : Size() - FPosition;
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t end = FPosition + Count;
  if (end > Size()) {
    if (static_cast<size_t>(end) > FData.capacity())
      FData.reserve(std::max<size_t>(static_cast<size_t>(end), FData.capacity() * 2));
    FData.resize(static_cast<size_t>(end));
  }
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPosition : Size());
  int64_t p = base + Offset;
  if (p < 0) p = 0;
  FPosition = p;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const String& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  const int64_t size = f.Size();
  FData.assign(static_cast<size_t>(size), 0);
  FPosition = 0;
  if (size > 0) f.ReadBuffer(FData.data(), size);
}

void TMemoryStream::SaveToFile(const String& FileName) {
  TFileStream f(FileName, fmCreate);
  if (!FData.empty()) f.WriteBuffer(FData.data(), Size());
}

int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FHandle, Buffer, static_cast<size_t>(Count));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(FHandle, Buffer, static_cast<size_t>(Count));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : n;
  }
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int whence = Origin == soBeginning ? SEEK_SET : (Origin == soCurrent ? SEEK_CUR : SEEK_END);
  const off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) RaiseLastOSError();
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
    const int err = errno;
    const String fmt = create ? u"Cannot create file \"%s\". %s" : u"Cannot open file \"%s\". %s";
    const String msg = Format(fmt, {AFileName, SysErrorMessage(err)});
    if (create) throw EFCreateError(msg);
    throw EFOpenError(msg);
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
    const String fmt = create ? u"Cannot create file \"%s\". %s" : u"Cannot open file \"%s\". %s";
    const String msg = Format(fmt, {AFileName, SysErrorMessage(err == EWOULDBLOCK ? EACCES : err)});
    if (create) throw EFCreateError(msg);
    throw EFOpenError(msg);
  }
  // Truncate only once we hold the lock, so a refused create loses nothing.
  if (create && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {AFileName, SysErrorMessage(err)}));
  }
  FHandle = fd;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

}  // namespace vlk
