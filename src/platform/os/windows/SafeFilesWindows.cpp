// The file rules on Windows. "Nobody but its owner can change it" is read
// from the file's security: its owner must be the user, SYSTEM, the
// Administrators or TrustedInstaller, and no entry of its DACL may let
// anybody else write to it, add to it, delete it or change who may (on a
// folder that includes entries that only pass on to new files; a missing
// DACL lets everyone). Secrets must not be readable by anybody else either. Files are
// opened without following a reparse point (symbolic link or junction) and
// one that is a reparse point is refused; a file with a second name (hard
// link) is never appended to; new files are made with CREATE_NEW, which
// refuses any existing name, link or not. Every check is made on the opened
// handle, which keeps others from changing the file while it is read.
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

// Closes a handle on every way out.
struct Handle {
  intptr_t Value;
  explicit Handle(intptr_t v) : Value(v) {}
  ~Handle() { win32::HostClose(Value); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Ok() const { return Value != win32::kHostNoHandle; }
};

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

// The rule for an opened file or folder; Name and Role only for the message.
void CheckOwnerAndAccess(const win32::HostFileFacts& f, const String& Name, const String& Role, TFileRule Rule) {
  const bool ownerTrusted = Rule == frOwnerOnly ? f.OwnerSid == Me() : Trusted(f.OwnerSid);
  if (!ownerTrusted)
    Refuse(Format(Rule == frOwnerOnly
                      ? u"The %s \"%s\" belongs to another user (%s); it must be your own."
                      : u"The %s \"%s\" belongs to another user (%s); it must be your own or the administrators'.",
                  {Role, Name, OwnerText(f)}));
  if (Rule == frOwnerOnly) {
    const std::vector<std::string> readers = Granted(f, win32::kHostReadRights, true);
    if (!readers.empty())
      Refuse(Format(u"The %s \"%s\" can be read by other users (%s); restrict it with: %s",
                    {Role, Name, Names(readers), Fix(Name, readers)}));
  }
  const std::vector<std::string> writers = Granted(f, win32::kHostChangeRights, true);
  if (!writers.empty())
    Refuse(Format(u"The %s \"%s\" can be changed by other users (%s); restrict it with: %s",
                  {Role, Name, Names(writers), Fix(Name, writers)}));
}

[[noreturn]] void RefuseOpen(uint32_t err, const String& Name, const String& Role) {
  Refuse(Format(u"The %s \"%s\" cannot be opened: %s", {Role, Name, SysErrorMessage(static_cast<int>(err))}));
}

win32::HostFileFacts Facts(intptr_t h, const String& Name, const String& Role) {
  win32::HostFileFacts f = win32::HostDescribe(h);
  if (!f.Ok)
    Refuse(Format(u"The %s \"%s\" cannot be examined: %s", {Role, Name, SysErrorMessage(static_cast<int>(f.Error))}));
  return f;
}

std::string ReadOpened(intptr_t h, const String& Name, const String& Role, TFileRule Rule, size_t MaxSize) {
  const win32::HostFileFacts f = Facts(h, Name, Role);
  if (f.ReparsePoint)
    Refuse(Format(u"The %s \"%s\" is a symbolic link or junction; it must be a plain file.", {Role, Name}));
  if (f.Directory) Refuse(Format(u"The %s \"%s\" is not a plain file.", {Role, Name}));
  CheckOwnerAndAccess(f, Name, Role, Rule);
  if (f.Size > MaxSize)
    Refuse(Format(u"The %s \"%s\" is larger than %d bytes.", {Role, Name, static_cast<int64_t>(MaxSize)}));
  std::string text(static_cast<size_t>(f.Size), '\0');
  if (!text.empty() && !win32::HostReadAt(h, 0, text.data(), text.size()))
    Refuse(Format(u"The %s \"%s\" cannot be read.", {Role, Name}));
  return text;
}

}  // namespace

std::unique_ptr<TProgramFile> OpenProgramFile(const String& FileName) {
  // Whoever can change the folder can put another file under the name.
  const String folder = ExtractFilePath(FileName);
  const String unsafe = FolderChangeableByOthers(folder.empty() ? String(u".") : folder, u"the program folder");
  if (!unsafe.empty()) Refuse(unsafe + u" Nothing is started from it.");
  // Others may read the file while it is open, never write, rename or
  // delete it: what is checked stays what is started.
  Handle h(win32::HostOpenNoFollow(FileName, false));
  if (!h.Ok()) {
    const uint32_t err = win32::HostLastError();
    if (err == kFileNotFound || err == kPathNotFound) Refuse(Format(u"The program \"%s\" does not exist.", {FileName}));
    RefuseOpen(err, FileName, u"program");
  }
  const win32::HostFileFacts f = Facts(h.Value, FileName, u"program");
  if (f.ReparsePoint)
    Refuse(Format(u"The program \"%s\" is a symbolic link or junction; it must be a plain file.", {FileName}));
  if (f.Directory) Refuse(Format(u"The program \"%s\" is not a plain file.", {FileName}));
  CheckOwnerAndAccess(f, FileName, u"program", frNoChangesByOthers);
  TFileStamp stamp;
  stamp.Size = f.Size;
  auto program = std::make_unique<TProgramFile>(h.Value, FileName, stamp);
  h.Value = win32::kHostNoHandle;
  return program;
}

TProgramFile::~TProgramFile() { win32::HostClose(FHandle); }

// The handle's share mode has kept the file as it was opened.
String TProgramFile::Changed() const { return String(); }

bool LetOthersReadProgram(const String& FileName) { return win32::HostLetUsersReadAndRun(FileName); }

std::string ReadProtectedFile(const String& FileName, const String& Role, TFileRule Rule, size_t MaxSize) {
  Handle h(win32::HostOpenNoFollow(FileName, false));
  if (!h.Ok()) RefuseOpen(win32::HostLastError(), FileName, Role);
  return ReadOpened(h.Value, FileName, Role, Rule, MaxSize);
}

std::vector<std::pair<String, std::string>> ReadProtectedFolder(const String& Folder, const String& Role,
                                                                size_t MaxSize) {
  Handle dir(win32::HostOpenNoFollow(Folder, true));
  if (!dir.Ok()) RefuseOpen(win32::HostLastError(), Folder, Role);
  const win32::HostFileFacts f = Facts(dir.Value, Folder, Role);
  if (f.ReparsePoint)
    Refuse(Format(u"The %s \"%s\" is a symbolic link or junction; it must be a plain folder.", {Role, Folder}));
  CheckOwnerAndAccess(f, Folder, Role, frNoChangesByOthers);
  std::vector<win32::HostFolderEntry> entries;
  if (!win32::HostListFolder(Folder, entries)) Refuse(Format(u"The %s \"%s\" cannot be read.", {Role, Folder}));
  std::vector<String> names;
  for (const win32::HostFolderEntry& e : entries)
    // Links stand for files that are in the folder under their own names.
    if (!e.ReparsePoint && !e.Directory && IsCertificateFileName(e.Name)) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<String, std::string>> files;
  size_t total = 0;
  for (const String& name : names) {
    const String path = IncludeTrailingPathDelimiter(Folder) + name;
    Handle h(win32::HostOpenNoFollow(path, false));
    if (!h.Ok()) RefuseOpen(win32::HostLastError(), path, Role);
    const win32::HostFileFacts ff = Facts(h.Value, path, Role);
    if (ff.ReparsePoint || ff.Directory) continue;  // changed since the listing
    files.emplace_back(path, ReadOpened(h.Value, path, Role, frNoChangesByOthers, MaxSize - total));
    total += files.back().second.size();
  }
  return files;
}

String FolderChangeableByOthers(const String& Folder, const String& Role) {
  // The folder's own entry: with a trailing separator the path would lead
  // through a junction to its target.
  String entry = Folder;
  while (entry.size() > 1 && (entry.back() == u'\\' || entry.back() == u'/') && entry[entry.size() - 2] != u':')
    entry.pop_back();
  const win32::HostFileFacts f = win32::HostDescribePath(entry, true);
  if (!f.Ok || !f.Directory) return Format(u"%s \"%s\" cannot be examined.", {Capitalised(Role), Folder});
  // A junction's or link's own security says nothing about the folder it
  // leads to, and whoever may replace the link decides where that is.
  if (f.ReparsePoint)
    return Format(
        u"%s \"%s\" is a symbolic link or junction; it must be a plain folder (name the folder it leads "
        u"to instead).",
        {Capitalised(Role), Folder});
  if (!Trusted(f.OwnerSid))
    return Format(u"%s \"%s\" belongs to another user (%s); it must be your own or the administrators'.",
                  {Capitalised(Role), Folder, OwnerText(f)});
  const std::vector<std::string> writers = Granted(f, win32::kHostChangeRights, true);
  if (!writers.empty())
    return Format(u"%s \"%s\" can be changed by other users (%s); restrict it with: %s",
                  {Capitalised(Role), Folder, Names(writers), Fix(Folder, writers)});
  return String();
}

TOwnedFileStream::~TOwnedFileStream() { win32::HostClose(FHandle); }

bool TOwnedFileStream::Flush() { return win32::HostFlush(FHandle); }

TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode) {
  // A mode closed to group and others asks for a file only the user can use.
  const intptr_t h = win32::HostCreateNew(FileName, (Mode & 077) == 0);
  if (h != win32::kHostNoHandle) return {h, false, String()};
  const uint32_t err = win32::HostLastError();
  return {kNoHostFile, err == kFileExists || err == kAlreadyExists, SysErrorMessage(static_cast<int>(err))};
}

bool AppendToPrivateFile(const String& FileName, const std::string& Text, uint64_t MaxSize) {
  intptr_t opened = win32::HostOpenToAppend(FileName);
  if (opened == win32::kHostNoHandle && win32::HostLastError() == kFileNotFound)
    opened = win32::HostCreateNew(FileName, true);
  Handle h(opened);
  if (!h.Ok()) return false;
  const win32::HostFileFacts f = win32::HostDescribe(h.Value);
  // A second name would make this write land in somebody else's file.
  if (!f.Ok || f.ReparsePoint || f.Directory || f.Links != 1 || f.OwnerSid != Me()) return false;
  std::string out = Text;
  if (f.Size + Text.size() > MaxSize) {
    // Keep the newest half, from a line start on.
    const uint64_t keep = std::min<uint64_t>(f.Size, MaxSize / 2);
    std::string tail(static_cast<size_t>(keep), '\0');
    if (!win32::HostReadAt(h.Value, f.Size - keep, tail.data(), tail.size())) tail.clear();
    const size_t line = tail.find('\n');
    tail = line == std::string::npos ? std::string() : tail.substr(line + 1);
    if (!win32::HostTruncate(h.Value, 0)) return false;
    out = tail + Text;
    if (out.size() > MaxSize) out.erase(0, out.size() - MaxSize);
  } else if (!win32::HostSeekToEnd(h.Value)) {
    return false;
  }
  size_t done = 0;
  while (done < out.size()) {
    const int64_t n = win32::HostWrite(h.Value, out.data() + done, static_cast<int64_t>(out.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vlk
