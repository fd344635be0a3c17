// The file services of the rules on Windows. "Nobody but its owner can
// change it" is read from the file's security: its owner must be the user,
// SYSTEM, the Administrators or TrustedInstaller, and no entry of its DACL
// may let anybody else write to it, add to it, delete it or change who may
// (on a folder that includes entries that only pass on to new files; a
// missing DACL lets everyone). Secrets must not be readable by anybody else
// either. Files are opened without following a reparse point (symbolic link
// or junction), which then shows as one in the facts; new files are made
// with CREATE_NEW, which refuses any existing name, link or not. An open
// handle keeps others from changing the file while it is read.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/os/SafeFiles.h"
#include "platform/os/SafeFilesHost.h"
#include "platform/os/win32/OsBridge.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {
namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kOwnerRights = "S-1-3-4";
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kCreatorGroup = "S-1-3-1";
constexpr uint32_t kFileExists = 80, kAlreadyExists = 183, kFileNotFound = 2, kPathNotFound = 3;

const std::string& Me() {
  static const std::string me = win32::HostCurrentUserSid();
  return me;
}

// Who may hold rights on what the updater trusts: the user and the system's own.
bool Trusted(const std::string& sid) {
  return sid == Me() || sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller;
}

// The accounts an entry of the DACL lets do any of Rights, by name; empty when none.
std::vector<std::string> Granted(const win32::HostFileFacts& f, uint32_t Rights, bool OwnerTrusted) {
  std::vector<std::string> out;
  if (f.NullDacl) return {"S-1-1-0"};
  for (const win32::HostAccessEntry& e : f.Dacl) {
    if (!e.Allow || (e.Mask & Rights) == 0) continue;
    // An entry that only passes on is given to every file made in the
    // folder, the program put in place among them. Creator owner and group
    // pass rights to whoever creates the file, who may add to the folder.
    if (e.InheritOnly && (!f.Directory || e.Sid == kCreatorOwner || e.Sid == kCreatorGroup)) continue;
    if (Trusted(e.Sid) || (e.Sid == kOwnerRights && OwnerTrusted)) continue;
    if (std::find(out.begin(), out.end(), e.Sid) == out.end()) out.push_back(e.Sid);
  }
  return out;
}

String Names(const std::vector<std::string>& sids) {
  String out;
  for (const std::string& sid : sids) out += (out.empty() ? u"" : u", ") + win32::HostAccountName(sid);
  return out;
}

// The command that takes those accounts' rights away (keeping the rest).
String Fix(const String& Name, const std::vector<std::string>& sids) {
  String out = u"icacls \"" + Name + u"\" /inheritance:d";
  for (const std::string& sid : sids) out += u" /remove:g *" + Utf8ToString(sid);
  return out;
}

String OwnerText(const win32::HostFileFacts& f) { return win32::HostAccountName(f.OwnerSid); }

// The owner must be the user for secrets, else the user or the system's own.
TRuleBreach Judge(const win32::HostFileFacts& f, TFileRule Rule, const String& Name) {
  const bool ownerTrusted = Rule == frOwnerOnly ? f.OwnerSid == Me() : Trusted(f.OwnerSid);
  if (!ownerTrusted) return {TRuleBreach::rbOwner, OwnerText(f), String()};
  if (Rule == frOwnerOnly) {
    const std::vector<std::string> readers = Granted(f, win32::kHostReadRights, true);
    if (!readers.empty()) return {TRuleBreach::rbReaders, Names(readers), Fix(Name, readers)};
  }
  const std::vector<std::string> writers = Granted(f, win32::kHostChangeRights, true);
  if (!writers.empty()) return {TRuleBreach::rbWriters, Names(writers), Fix(Name, writers)};
  return {};
}

THostFileFacts FactsOf(const win32::HostFileFacts& f) {
  THostFileFacts out;
  if (!f.Ok) {
    out.Error = SysErrorMessage(static_cast<int>(f.Error));
    return out;
  }
  out.Ok = true;
  out.Link = f.ReparsePoint;
  out.Directory = f.Directory;
  out.Regular = !f.Directory;
  out.Size = f.Size;
  out.Links = f.Links;
  out.Mine = f.OwnerSid == Me();
  // The handle's share mode keeps the file as it was opened; the size is
  // all TProgramFile keeps.
  out.Stamp.Size = f.Size;
  out.Judge = [f](TFileRule Rule, const String& Name) { return Judge(f, Rule, Name); };
  return out;
}

}  // namespace

const char16_t* HostLinkWords() { return u"a symbolic link or junction"; }
const char16_t* HostOtherOwnersWords() { return u"the administrators'"; }

THostOpened OpenHostFile(const String& Path, bool Directory, intptr_t /*Folder*/, const String& /*Name*/) {
  // Others may read the file while it is open, never write, rename or
  // delete it: what is checked stays what is used. A reparse point is
  // opened as itself and shows as one in its facts.
  THostOpened r;
  r.Handle = win32::HostOpenNoFollow(Path, Directory);
  if (r.Handle != win32::kHostNoHandle) {
    r.Result = THostOpened::hoOpened;
    return r;
  }
  r.Handle = kNoHostFile;
  const uint32_t err = win32::HostLastError();
  r.Result = err == kFileNotFound || err == kPathNotFound ? THostOpened::hoMissing : THostOpened::hoFailed;
  r.Error = SysErrorMessage(static_cast<int>(err));
  return r;
}

THostFileFacts DescribeHostFile(intptr_t Handle) { return FactsOf(win32::HostDescribe(Handle)); }

THostFileFacts DescribeHostFolder(const String& Path) {
  // The folder's own entry: with a trailing separator the path would lead
  // through a junction to its target.
  String entry = Path;
  while (entry.size() > 1 && (entry.back() == u'\\' || entry.back() == u'/') && entry[entry.size() - 2] != u':')
    entry.pop_back();
  return FactsOf(win32::HostDescribePath(entry, true));
}

bool ReadHostFile(intptr_t Handle, uint64_t Offset, void* Buffer, size_t Count) {
  return win32::HostReadAt(Handle, Offset, Buffer, Count);
}

bool TruncateHostFile(intptr_t Handle) { return win32::HostTruncate(Handle, 0); }

bool AppendHostFile(intptr_t Handle, const std::string& Text) {
  if (!win32::HostSeekToEnd(Handle)) return false;
  size_t done = 0;
  while (done < Text.size()) {
    const int64_t n = win32::HostWrite(Handle, Text.data() + done, static_cast<int64_t>(Text.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseHostFile(intptr_t Handle) { win32::HostClose(Handle); }

bool ListHostFolder(intptr_t /*Folder*/, const String& Path, std::vector<THostFolderEntry>& Entries) {
  std::vector<win32::HostFolderEntry> listed;
  if (!win32::HostListFolder(Path, listed)) return false;
  Entries.clear();
  for (const win32::HostFolderEntry& e : listed) Entries.push_back({e.Name, e.ReparsePoint, e.Directory});
  return true;
}

intptr_t OpenHostFileToAppend(const String& FileName) {
  intptr_t opened = win32::HostOpenToAppend(FileName);
  if (opened == win32::kHostNoHandle && win32::HostLastError() == kFileNotFound)
    opened = win32::HostCreateNew(FileName, true);
  return opened == win32::kHostNoHandle ? kNoHostFile : opened;
}

TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode) {
  // A mode closed to group and others asks for a file only the user can use.
  const intptr_t h = win32::HostCreateNew(FileName, (Mode & 077) == 0);
  if (h != win32::kHostNoHandle) return {h, false, String()};
  const uint32_t err = win32::HostLastError();
  return {kNoHostFile, err == kFileExists || err == kAlreadyExists, SysErrorMessage(static_cast<int>(err))};
}

TProgramFile::~TProgramFile() { win32::HostClose(FHandle); }

// The handle's share mode has kept the file as it was opened.
String TProgramFile::Changed() const { return String(); }

bool LetOthersReadProgram(const String& FileName) { return win32::HostLetUsersReadAndRun(FileName); }

TOwnedFileStream::~TOwnedFileStream() { win32::HostClose(FHandle); }

bool TOwnedFileStream::Flush() { return win32::HostFlush(FHandle); }

}  // namespace vlk
