// Files whose content decides what the updater trusts or starts (its
// configuration, key, trusted certificates, program folder) are only used
// when nobody but their owner can change them, and the files it creates
// itself never land on something somebody else planted. The rules are the
// host's (owners and mode bits here); every check works on the opened file,
// so a name swapped between check and use gains nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Strings.h"

namespace vlk {

// A file or folder breaks its rule; the message names it, says what is wrong
// and how to fix it.
VLK_DECLARE_EXCEPTION(EUnsafeFileError, Exception);

enum TFileRule {
  // A regular file, not a symbolic link, owned by the user running the
  // program or by root; group and others may read it but not change it.
  frNoChangesByOthers,
  // As above, but owned by the user and closed to group and others
  // altogether (secrets).
  frOwnerOnly,
};

// The whole content of FileName under Rule. Role names the file in messages
// ("configuration", "key file"). Raises EUnsafeFileError.
std::string ReadProtectedFile(const String& FileName, const String& Role, TFileRule Rule, size_t MaxSize);

// The certificate files of a folder (".pem", ".crt", ".cer", ".crl"), each
// read as ReadProtectedFile does with frNoChangesByOthers; the folder itself
// must be one that nobody else can change. Symbolic links in it (the hash
// links that certificate folders carry) are passed over. Pairs of name and
// content, in name order. Raises EUnsafeFileError.
std::vector<std::pair<String, std::string>> ReadProtectedFolder(const String& Folder, const String& Role,
                                                                size_t MaxSize);

// Empty when Folder is a folder owned by the user or root that group and
// others cannot write to; else a sentence saying why not, naming it with Role.
String FolderChangeableByOthers(const String& Folder, const String& Role);

// What identifies a file and its content without reading it: the device and
// file number, the size and the modification and change times (nanoseconds).
struct TFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t Modified = 0;
  int64_t Changed = 0;
  bool operator==(const TFileStamp&) const = default;
};

// A program held open from its check to its start, so that what is started
// is what was checked. The check reads through Handle(). On Windows the
// handle lets others read the file but not write, rename or delete it while
// it is open, so keep it until the start has returned. On Linux nothing
// keeps the owner from changing the file, so Changed() compares the path
// with the opened file just before the start.
class TProgramFile {
 public:
  TProgramFile(intptr_t Handle, String FileName, TFileStamp Stamp)
      : FHandle(Handle), FFileName(std::move(FileName)), FStamp(Stamp) {}
  ~TProgramFile();
  TProgramFile(const TProgramFile&) = delete;
  TProgramFile& operator=(const TProgramFile&) = delete;
  const String& FileName() const { return FFileName; }
  intptr_t Handle() const { return FHandle; }
  // Empty while FileName still names the opened file, unchanged since it
  // was opened; else a sentence saying that it was changed or replaced.
  String Changed() const;

 private:
  intptr_t FHandle;
  String FFileName;
  TFileStamp FStamp;
};

// Opens the program FileName to check and start it, only when its folder
// passes FolderChangeableByOthers and the file itself is a plain file (not a
// link) that passes frNoChangesByOthers. Raises EUnsafeFileError, whose
// message names the file or folder and how to fix it.
std::unique_ptr<TProgramFile> OpenProgramFile(const String& FileName);

// Lets others read (and on Windows run) FileName, a program that this user
// just put in place as an owner-only file; nobody else may change it.
// False when that failed (the file then stays the user's alone).
bool LetOthersReadProgram(const String& FileName);

// A file opened by this process that it closes when destroyed.
class TOwnedFileStream : public THandleStream {
 public:
  TOwnedFileStream(intptr_t Handle, String FileName) : THandleStream(Handle), FFileName(std::move(FileName)) {}
  ~TOwnedFileStream() override;
  TOwnedFileStream(const TOwnedFileStream&) = delete;
  TOwnedFileStream& operator=(const TOwnedFileStream&) = delete;
  const String& FileName() const { return FFileName; }
  // Writes the content through to the disk; false when that fails.
  bool Flush();
  String ClassName() const override { return u"TOwnedFileStream"; }

 private:
  String FFileName;
};

// Creates FileName for writing only when nothing of that name exists, not
// even a symbolic link (which is never followed). Raises EFCreateError.
std::unique_ptr<TOwnedFileStream> CreateNewFile(const String& FileName, uint32_t Mode = 0644);

// CreateNewFile on Folder + Prefix + random letters + Suffix, trying fresh
// names while one is taken. Raises EFCreateError.
std::unique_ptr<TOwnedFileStream> CreateUniqueFile(const String& Folder, const String& Prefix, const String& Suffix,
                                                   uint32_t Mode = 0644);

// Appends Text to a file that only its owner (this user) can use, creating it
// when missing; a file that is a link of any kind or somebody else's is left
// alone. When the file would grow past MaxSize its oldest lines go first.
// False when nothing was written.
bool AppendToPrivateFile(const String& FileName, const std::string& Text, uint64_t MaxSize);

}  // namespace vlk
