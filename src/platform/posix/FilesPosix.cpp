// The file system calls of Files.h on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/rtl/Files.h"

namespace vlk {

// stat follows symbolic links, so a dangling link counts as missing. Anything that is not a folder
// passes, devices and pipes included.
bool FileExists(const String& FileName) {
  struct stat st;
  return ::stat(StringToUtf8(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const String& Name) {
  struct stat st;
  return ::stat(StringToUtf8(Name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const String& FileName) { return ::unlink(StringToUtf8(FileName).c_str()) == 0; }

bool RenameFile(const String& OldName, const String& NewName) {
  return ::rename(StringToUtf8(OldName).c_str(), StringToUtf8(NewName).c_str()) == 0;
}

namespace {
bool SyncPath(const std::string& APath, int AFlags) {
  const int fd = ::open(APath.c_str(), AFlags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// The contents are synced before the rename, so that a crash cannot leave the new name on data
// that never reached the disk. If only the last sync fails, the result is false although the
// rename has already taken place.
bool ReplaceFileDurably(const String& OldName, const String& NewName) {
  const std::string from = StringToUtf8(OldName);
  const std::string to = StringToUtf8(NewName);
  if (!SyncPath(from, O_RDONLY)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // The rename is an entry in the folder; the folder holds it.
  const String dir = ExtractFileDir(ExpandFileName(NewName));
  return SyncPath(StringToUtf8(dir.empty() ? String(u"/") : dir), O_RDONLY | O_DIRECTORY);
}

// Gives -1 when stat fails, which keeps an empty file's 0 distinct.
int64_t FileSizeOf(const String& FileName) {
  struct stat st;
  if (::stat(StringToUtf8(FileName).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Only puts the current folder in front; dots and links in the path stay as they are.
String ExpandFileName(const String& FileName) {
  if (!FileName.empty() && FileName[0] == u'/') return FileName;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return FileName;
  return IncludeTrailingPathDelimiter(Utf8ToString(buf)) + FileName;
}

String ApplicationExeName() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return String();
  buf[n] = '\0';
  return Utf8ToString(buf);
}

}  // namespace vlk
