// The file system calls of Files.h on Windows: wide paths throughout.
#include "platform/rtl/Files.h"
#include "platform/win32/Win32Bridge.h"

namespace vlk {

bool FileExists(const String& FileName) { return win32::HostFileExists(FileName); }
bool DirectoryExists(const String& Name) { return win32::HostDirectoryExists(Name); }
bool DeleteFile(const String& FileName) { return win32::HostDeleteFile(FileName); }

bool RenameFile(const String& OldName, const String& NewName) {
  return win32::HostMoveFileReplacing(OldName, NewName, false);
}

bool ReplaceFileDurably(const String& OldName, const String& NewName) {
  // The content reaches the disk before the name changes, and the move is
  // written through before this returns.
  return win32::HostFlushFile(OldName) && win32::HostMoveFileReplacing(OldName, NewName, true);
}

int64_t FileSizeOf(const String& FileName) { return win32::HostFileSize(FileName); }

String ExpandFileName(const String& FileName) { return win32::HostFullPath(FileName); }

String ApplicationExeName() { return win32::HostModuleFileName(); }

}  // namespace vlk
