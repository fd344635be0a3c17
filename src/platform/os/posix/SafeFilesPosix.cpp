// The file rules on Linux: owners and mode bits, O_NOFOLLOW and O_EXCL,
// every check on the opened descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/os/SafeFiles.h"
#include "platform/os/SafeFilesHost.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int Value;
  explicit Fd(int v) : Value(v) {}
  ~Fd() {
    if (Value >= 0) ::close(Value);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

String OctalMode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return Utf8ToString(buf);
}

// The rule for an opened file or folder; Name and Role only for the message.
void CheckOwnerAndMode(const struct stat& st, const String& Name, const String& Role, TFileRule Rule) {
  const uid_t me = ::geteuid();
  if (Rule == frOwnerOnly ? st.st_uid != me : st.st_uid != me && st.st_uid != 0)
    Refuse(Format(Rule == frOwnerOnly ? u"The %s \"%s\" belongs to another user; it must be your own."
                                      : u"The %s \"%s\" belongs to another user; it must be your own or root's.",
                  {Role, Name}));
  if (Rule == frOwnerOnly && (st.st_mode & 077) != 0)
    Refuse(Format(u"The %s \"%s\" can be read by other users (mode %s); restrict it with: chmod 600 \"%s\"",
                  {Role, Name, OctalMode(st.st_mode), Name}));
  if ((st.st_mode & 022) != 0)
    Refuse(Format(u"The %s \"%s\" can be changed by other users (mode %s); restrict it with: chmod go-w \"%s\"",
                  {Role, Name, OctalMode(st.st_mode), Name}));
}

std::string ReadOpened(int fd, const String& Name, const String& Role, TFileRule Rule, size_t MaxSize) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    Refuse(Format(u"The %s \"%s\" is not a plain file.", {Role, Name}));
  CheckOwnerAndMode(st, Name, Role, Rule);
  if (static_cast<uint64_t>(st.st_size) > MaxSize)
    Refuse(Format(u"The %s \"%s\" is larger than %d bytes.", {Role, Name, static_cast<int64_t>(MaxSize)}));
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Refuse(Format(u"The %s \"%s\" cannot be read.", {Role, Name}));
    done += static_cast<size_t>(n);
  }
  return text;
}

[[noreturn]] void RefuseOpen(int err, const String& Name, const String& Role) {
  if (err == ELOOP) Refuse(Format(u"The %s \"%s\" is a symbolic link; it must be a plain file.", {Role, Name}));
  Refuse(Format(u"The %s \"%s\" cannot be opened: %s", {Role, Name, SysErrorMessage(err)}));
}

TFileStamp StampOf(const struct stat& st) {
  TFileStamp s;
  s.Device = static_cast<uint64_t>(st.st_dev);
  s.Inode = static_cast<uint64_t>(st.st_ino);
  s.Size = static_cast<uint64_t>(st.st_size);
  s.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.Changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

std::unique_ptr<TProgramFile> OpenProgramFile(const String& FileName) {
  // Whoever can change the folder can put another file under the name.
  const String folder = ExtractFilePath(FileName);
  const String unsafe = FolderChangeableByOthers(folder.empty() ? String(u".") : folder, u"the program folder");
  if (!unsafe.empty()) Refuse(unsafe + u" Nothing is started from it.");
  Fd fd(::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Value < 0) {
    if (errno == ENOENT) Refuse(Format(u"The program \"%s\" does not exist.", {FileName}));
    RefuseOpen(errno, FileName, u"program");
  }
  struct stat st {};
  if (::fstat(fd.Value, &st) != 0 || !S_ISREG(st.st_mode))
    Refuse(Format(u"The program \"%s\" is not a plain file.", {FileName}));
  // Whoever can write to the file can change it between the check and the start.
  CheckOwnerAndMode(st, FileName, u"program", frNoChangesByOthers);
  auto program = std::make_unique<TProgramFile>(fd.Value, FileName, StampOf(st));
  fd.Value = -1;
  return program;
}

TProgramFile::~TProgramFile() {
  if (FHandle >= 0) ::close(static_cast<int>(FHandle));
}

String TProgramFile::Changed() const {
  // The opened file as it is now (rewritten in place?) and what the name
  // leads to now (renamed over?), both against the file as it was opened.
  struct stat opened {
  }, named{};
  if (::fstat(static_cast<int>(FHandle), &opened) == 0 && StampOf(opened) == FStamp &&
      ::lstat(StringToUtf8(FFileName).c_str(), &named) == 0 && StampOf(named) == FStamp)
    return String();
  return Format(u"The program \"%s\" was changed or replaced while it was being checked; it is not started.",
                {FFileName});
}

bool LetOthersReadProgram(const String& FileName) {
  Fd fd(::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  return fd.Value >= 0 && ::fstat(fd.Value, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         ::fchmod(fd.Value, 0644) == 0;
}

std::string ReadProtectedFile(const String& FileName, const String& Role, TFileRule Rule, size_t MaxSize) {
  Fd fd(::open(StringToUtf8(FileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Value < 0) RefuseOpen(errno, FileName, Role);
  return ReadOpened(fd.Value, FileName, Role, Rule, MaxSize);
}

std::vector<std::pair<String, std::string>> ReadProtectedFolder(const String& Folder, const String& Role,
                                                                size_t MaxSize) {
  Fd dir(::open(StringToUtf8(Folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
  if (dir.Value < 0) RefuseOpen(errno, Folder, Role);
  struct stat st {};
  if (::fstat(dir.Value, &st) != 0) Refuse(Format(u"The %s \"%s\" cannot be read.", {Role, Folder}));
  CheckOwnerAndMode(st, Folder, Role, frNoChangesByOthers);
  // The listing runs on its own descriptor; the checked one opens the files.
  DIR* list = ::fdopendir(::dup(dir.Value));
  if (list == nullptr) Refuse(Format(u"The %s \"%s\" cannot be read.", {Role, Folder}));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(list))
    if (IsCertificateFileName(Utf8ToString(e->d_name))) names.emplace_back(e->d_name);
  ::closedir(list);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<String, std::string>> files;
  size_t total = 0;
  for (const std::string& name : names) {
    const String path = IncludeTrailingPathDelimiter(Folder) + Utf8ToString(name);
    Fd fd(::openat(dir.Value, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Value < 0) {
      if (errno == ELOOP) continue;  // a link to a file that is in the folder under its own name
      RefuseOpen(errno, path, Role);
    }
    struct stat fst {};
    if (::fstat(fd.Value, &fst) == 0 && S_ISDIR(fst.st_mode)) continue;
    files.emplace_back(path, ReadOpened(fd.Value, path, Role, frNoChangesByOthers, MaxSize - total));
    total += files.back().second.size();
  }
  return files;
}

String FolderChangeableByOthers(const String& Folder, const String& Role) {
  struct stat st {};
  // The folder's own entry: with a trailing separator the path would lead
  // through a symbolic link to its target.
  std::string path = StringToUtf8(Folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (::lstat(path.c_str(), &st) != 0) return Format(u"%s \"%s\" cannot be examined.", {Capitalised(Role), Folder});
  // Whoever may replace the link decides which folder it leads to; the rule
  // is for a folder, as on Windows, where a link's own security says
  // nothing about its target.
  if (S_ISLNK(st.st_mode))
    return Format(u"%s \"%s\" is a symbolic link; it must be a plain folder (name the folder it leads to instead).",
                  {Capitalised(Role), Folder});
  if (!S_ISDIR(st.st_mode)) return Format(u"%s \"%s\" cannot be examined.", {Capitalised(Role), Folder});
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Format(u"%s \"%s\" belongs to another user; it must be your own or root's.", {Capitalised(Role), Folder});
  if ((st.st_mode & 022) != 0)
    return Format(u"%s \"%s\" can be changed by other users (mode %s); restrict it with: chmod go-w \"%s\"",
                  {Capitalised(Role), Folder, OctalMode(st.st_mode), Folder});
  return String();
}

TOwnedFileStream::~TOwnedFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

bool TOwnedFileStream::Flush() { return ::fsync(FHandle) == 0; }

TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode) {
  const int fd = ::open(StringToUtf8(FileName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(Mode));
  if (fd >= 0) return {fd, false, String()};
  const int err = errno;
  return {-1, err == EEXIST, SysErrorMessage(err)};
}

bool AppendToPrivateFile(const String& FileName, const std::string& Text, uint64_t MaxSize) {
  Fd fd(
      ::open(StringToUtf8(FileName).c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.Value < 0) return false;
  struct stat st {};
  // A hard link would make this write land in somebody else's file.
  if (::fstat(fd.Value, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  std::string out = Text;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size + Text.size() > MaxSize) {
    // Keep the newest half, from a line start on.
    const uint64_t keep = std::min<uint64_t>(size, MaxSize / 2);
    std::string tail(static_cast<size_t>(keep), '\0');
    if (::pread(fd.Value, tail.data(), tail.size(), static_cast<off_t>(size - keep)) != static_cast<ssize_t>(keep))
      tail.clear();
    const size_t line = tail.find('\n');
    tail = line == std::string::npos ? std::string() : tail.substr(line + 1);
    if (::ftruncate(fd.Value, 0) != 0) return false;
    out = tail + Text;
    if (out.size() > MaxSize) out.erase(0, out.size() - MaxSize);
  }
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd.Value, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vlk
