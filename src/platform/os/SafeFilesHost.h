// What the file rules ask of a host (posix/SafeFilesPosix.cpp,
// windows/SafeFilesWindows.cpp): opening without following a link,
// describing what was opened, reading, truncating, appending, listing a
// folder, exclusive creation, and judging who besides the owner may change
// or read a file. The rules themselves, their order and the words of every
// refusal are SafeFiles.cpp's, so the hosts cannot drift apart. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/SafeFiles.h"
#include "platform/rtl/Strings.h"

namespace vlk {

// "the program folder" -> "The program folder".
String Capitalised(const String& Role);
// Raises EUnsafeFileError.
[[noreturn]] void Refuse(const String& Message);
// ".pem", ".crt", ".cer" and ".crl" files.
bool IsCertificateFileName(const String& Name);

constexpr intptr_t kNoHostFile = -1;

// The first way in which a file or folder breaks a rule, in the host's terms.
struct TRuleBreach {
  enum TKind {
    rbNone,
    rbOwner,    // somebody else owns it
    rbReaders,  // others may read it (a secret)
    rbWriters,  // others may change it
  };
  TKind Kind = rbNone;
  // rbOwner: the owner's name, or empty where the host does not name it;
  // otherwise what lets the others in ("mode 0664", "Everyone").
  String Who;
  // The command that takes the others' rights away.
  String Fix;
};

// What the host tells of an opened file or folder.
struct THostFileFacts {
  bool Ok = false;
  String Error;            // the host's words, when not Ok
  bool Link = false;       // a symbolic link (on Windows any reparse point: junctions too)
  bool Directory = false;  // a folder
  bool Regular = false;    // a plain file
  uint64_t Size = 0;
  uint32_t Links = 0;  // the names the file has
  bool Mine = false;   // owned by the user running this program
  TFileStamp Stamp;    // as much as the host keeps for TProgramFile::Changed
  // The first breach of Rule, owner first, then readers (frOwnerOnly
  // only), then writers; rbNone when it keeps the rule. Name goes into the
  // fix. Set when Ok.
  std::function<TRuleBreach(TFileRule Rule, const String& Name)> Judge;
};

// How an open without following a link went.
struct THostOpened {
  enum TResult { hoOpened, hoMissing, hoLink, hoFailed };
  TResult Result = hoFailed;
  intptr_t Handle = kNoHostFile;  // when hoOpened
  String Error;                   // the host's words, when not hoOpened
};

// Opens Path to read (a folder with Directory), never following a link at
// the last step, and letting others read but not change it while it is
// open where the host can. With Folder (an opened folder, else kNoHostFile)
// Name is opened in that folder; Path is then the same file's whole name.
// A host that opens links themselves instead of refusing them reports
// hoOpened and the link in the facts.
THostOpened OpenHostFile(const String& Path, bool Directory, intptr_t Folder = kNoHostFile,
                         const String& Name = String());
THostFileFacts DescribeHostFile(intptr_t Handle);
// The entry Path names, as it is: never what a link there leads to, even
// with a trailing separator.
THostFileFacts DescribeHostFolder(const String& Path);
// Count bytes from Offset, all or nothing.
bool ReadHostFile(intptr_t Handle, uint64_t Offset, void* Buffer, size_t Count);
bool TruncateHostFile(intptr_t Handle);
// Writes all of Text at the end of the file.
bool AppendHostFile(intptr_t Handle, const std::string& Text);
void CloseHostFile(intptr_t Handle);

struct THostFolderEntry {
  String Name;
  bool Link = false;       // when the listing tells; the open says it again
  bool Directory = false;  // the same
};
// The entries of the opened Folder (named Path), without "." and "..".
bool ListHostFolder(intptr_t Folder, const String& Path, std::vector<THostFolderEntry>& Entries);

// Opens FileName to append, creating it for the user alone when missing,
// never following a link at the last step. kNoHostFile on failure.
intptr_t OpenHostFileToAppend(const String& FileName);

struct TCreatedFile {
  intptr_t Handle = kNoHostFile;  // open for reading and writing, or kNoHostFile
  bool Taken = false;             // the name exists already, as whatever kind of entry
  String Error;                   // the host's words for what went wrong
};
// Creates FileName only when nothing of that name exists, never following a
// link. Mode: the POSIX permission bits; on Windows a mode that leaves group
// and others out gives the file a DACL of its own for the user alone.
TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode);

// How the host's messages name a link ("a symbolic link") and the owners
// besides the user that a shared file may have ("root's").
const char16_t* HostLinkWords();
const char16_t* HostOtherOwnersWords();

}  // namespace vlk
