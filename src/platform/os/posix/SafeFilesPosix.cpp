// The file services of the rules on Linux: owners and mode bits, O_NOFOLLOW
// and O_EXCL, every check on the opened descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/SafeFiles.h"
#include "platform/os/SafeFilesHost.h"
#include "platform/rtl/Exceptions.h"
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

TFileStamp StampOf(const struct stat& st) {
  TFileStamp s;
  s.Device = static_cast<uint64_t>(st.st_dev);
  s.Inode = static_cast<uint64_t>(st.st_ino);
  s.Size = static_cast<uint64_t>(st.st_size);
  s.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.Changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

// Root may own what everybody uses; secrets are the user's alone.
TRuleBreach Judge(uid_t Owner, mode_t Mode, TFileRule Rule, const String& Name) {
  const uid_t me = ::geteuid();
  if (Rule == frOwnerOnly ? Owner != me : Owner != me && Owner != 0) return {TRuleBreach::rbOwner, String(), String()};
  if (Rule == frOwnerOnly && (Mode & 077) != 0)
    return {TRuleBreach::rbReaders, u"mode " + OctalMode(Mode), u"chmod 600 \"" + Name + u"\""};
  if ((Mode & 022) != 0) return {TRuleBreach::rbWriters, u"mode " + OctalMode(Mode), u"chmod go-w \"" + Name + u"\""};
  return {};
}

THostFileFacts FactsOf(const struct stat& st) {
  THostFileFacts f;
  f.Ok = true;
  f.Link = S_ISLNK(st.st_mode);
  f.Directory = S_ISDIR(st.st_mode);
  f.Regular = S_ISREG(st.st_mode);
  f.Size = static_cast<uint64_t>(st.st_size);
  f.Links = static_cast<uint32_t>(st.st_nlink);
  f.Mine = st.st_uid == ::geteuid();
  f.Stamp = StampOf(st);
  const uid_t owner = st.st_uid;
  const mode_t mode = st.st_mode;
  f.Judge = [owner, mode](TFileRule Rule, const String& Name) { return Judge(owner, mode, Rule, Name); };
  return f;
}

THostFileFacts Failed(int err) {
  THostFileFacts f;
  f.Error = SysErrorMessage(err);
  return f;
}

}  // namespace

const char16_t* HostLinkWords() { return u"a symbolic link"; }
const char16_t* HostOtherOwnersWords() { return u"root's"; }

THostOpened OpenHostFile(const String& Path, bool Directory, intptr_t Folder, const String& Name) {
  // Not blocking: a FIFO planted under the name must not hold the updater.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (Directory ? O_DIRECTORY : O_NONBLOCK);
  const int fd = Folder != kNoHostFile ? ::openat(static_cast<int>(Folder), StringToUtf8(Name).c_str(), flags)
                                       : ::open(StringToUtf8(Path).c_str(), flags);
  THostOpened r;
  if (fd >= 0) {
    r.Result = THostOpened::hoOpened;
    r.Handle = fd;
    return r;
  }
  const int err = errno;
  r.Result = err == ENOENT ? THostOpened::hoMissing : err == ELOOP ? THostOpened::hoLink : THostOpened::hoFailed;
  // A link asked for as a folder fails as "not a directory" (O_DIRECTORY
  // is checked first); say what it is instead.
  struct stat st {};
  if (err == ENOTDIR && Directory && Folder == kNoHostFile && ::lstat(StringToUtf8(Path).c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode))
    r.Result = THostOpened::hoLink;
  r.Error = SysErrorMessage(err);
  return r;
}

THostFileFacts DescribeHostFile(intptr_t Handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(Handle), &st) != 0) return Failed(errno);
  return FactsOf(st);
}

THostFileFacts DescribeHostFolder(const String& Path) {
  // The folder's own entry: with a trailing separator the path would lead
  // through a symbolic link to its target.
  std::string path = StringToUtf8(Path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failed(errno);
  return FactsOf(st);
}

bool ReadHostFile(intptr_t Handle, uint64_t Offset, void* Buffer, size_t Count) {
  auto* out = static_cast<char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = ::pread(static_cast<int>(Handle), out, Count, static_cast<off_t>(Offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    Offset += static_cast<uint64_t>(n);
    Count -= static_cast<size_t>(n);
  }
  return true;
}

bool TruncateHostFile(intptr_t Handle) { return ::ftruncate(static_cast<int>(Handle), 0) == 0; }

bool AppendHostFile(intptr_t Handle, const std::string& Text) {
  // The descriptor appends (O_APPEND), wherever another writer left the end.
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = ::write(static_cast<int>(Handle), Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseHostFile(intptr_t Handle) {
  if (Handle >= 0) ::close(static_cast<int>(Handle));
}

bool ListHostFolder(intptr_t Folder, const String& /*Path*/, std::vector<THostFolderEntry>& Entries) {
  // The listing runs on its own descriptor, which the stream takes over;
  // the checked one stays for opening the files.
  const int listed = ::dup(static_cast<int>(Folder));
  if (listed < 0) return false;
  DIR* list = ::fdopendir(listed);
  if (list == nullptr) {
    ::close(listed);
    return false;
  }
  Entries.clear();
  while (const dirent* e = ::readdir(list)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entries.push_back({Utf8ToString(name), e->d_type == DT_LNK, e->d_type == DT_DIR});
  }
  ::closedir(list);
  return true;
}

intptr_t OpenHostFileToAppend(const String& FileName) {
  const int fd =
      ::open(StringToUtf8(FileName).c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  return fd >= 0 ? fd : kNoHostFile;
}

TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode) {
  const int fd = ::open(StringToUtf8(FileName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(Mode));
  if (fd >= 0) return {fd, false, String()};
  const int err = errno;
  return {-1, err == EEXIST, SysErrorMessage(err)};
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

TOwnedFileStream::~TOwnedFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

bool TOwnedFileStream::Flush() { return ::fsync(FHandle) == 0; }

}  // namespace vlk
