// The file handles of Streams.h on Windows: CreateFileW with the system's
// own share modes.
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StreamsHost.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

// Moves bytes, seeks and resizes on one host file handle, and opens and closes it for named files.
// A count of zero or less returns 0 without a host call, and a failed read or write also yields 0,
// so callers see no negative count. SetSize and the TFileStream constructor raise errors instead.
int64_t THandleStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t n = win32::HostReadFile(FHandle, Buffer, Count);
  return n < 0 ? 0 : n;
}

int64_t THandleStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t n = win32::HostWriteFile(FHandle, Buffer, Count);
  return n < 0 ? 0 : n;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return win32::HostSeekFile(FHandle, Offset, Origin == soBeginning ? 0 : (Origin == soCurrent ? 1 : 2));
}

void THandleStream::SetSize(int64_t NewSize) {
  const int64_t pos = Position();
  // The truncate call takes no length: it acts at the file's current position, so the seek must
  // come first.
  if (Seek(NewSize, soBeginning) < 0 || !win32::HostTruncateFile(FHandle)) RaiseLastOSError();
  // With NewSize 40, an old position of 100 ends at 40, while 10 is restored to 10.
  Seek(pos > NewSize ? NewSize : pos, soBeginning);
}

TFileStream::TFileStream(const String& AFileName, uint16_t Mode)
    : THandleStream(win32::kHostNoFile), FFileName(AFileName) {
  // A create keeps read and write access whatever the low two bits say; the share bits still
  // apply.
  const bool create = (Mode & 0xFF00) == fmCreate;
  uint32_t access = win32::kHostRead | win32::kHostWrite;
  if (!create) {
    switch (Mode & 0x3) {
      case fmOpenWrite:
        access = win32::kHostWrite;
        break;
      case fmOpenReadWrite:
        break;
      default:
        access = win32::kHostRead;
        break;
    }
  }
  uint32_t share = win32::kHostRead | win32::kHostWrite;  // deny-none, and compat
  switch (Mode & 0x00F0) {
    case fmShareExclusive:
      share = 0;
      break;
    case fmShareDenyWrite:
      // Names what others may still do: they can read, but not open for writing.
      share = win32::kHostRead;
      break;
    case fmShareDenyRead:
      share = win32::kHostWrite;
      break;
    default:
      break;
  }
  // A create refused for sharing truncates nothing: the system checks the
  // share modes before it touches the file.
  const intptr_t h = win32::HostOpenFile(AFileName, access, share, create);
  if (h == win32::kHostNoFile) {
    RaiseFileError(AFileName, create, SysErrorMessage(static_cast<int>(win32::HostGetLastError())));
  }
  FHandle = h;
}

TFileStream::~TFileStream() { win32::HostCloseFile(FHandle); }

}  // namespace vlk
