// The file rules of every host, over the small services each host gives
// (SafeFilesHost.h): what is refused, in which order, and in what words.
#include "platform/os/SafeFiles.h"

#include <algorithm>
#include <random>

#include "platform/os/SafeFilesHost.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StreamsHost.h"

namespace vlk {

String Capitalised(const String& Role) {
  String r = Role;
  if (!r.empty()) r[0] = UpCaseChar(r[0]);
  return r;
}

void Refuse(const String& Message) { throw EUnsafeFileError(Message); }

bool IsCertificateFileName(const String& Name) {
  for (const char16_t* ext : {u".pem", u".crt", u".cer", u".crl"}) {
    const String e = ext;
    if (Name.size() > e.size() && Name.compare(Name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

namespace {

// Closes a host file on every way out.
struct HostFile {
  intptr_t Value;
  explicit HostFile(intptr_t v) : Value(v) {}
  ~HostFile() {
    if (Value != kNoHostFile) CloseHostFile(Value);
  }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;
  intptr_t Release() {
    const intptr_t v = Value;
    Value = kNoHostFile;
    return v;
  }
};

// How the messages name a file: "The configuration "/etc/x"".
String TheFile(const String& Role, const String& Name) { return Format(u"The %s \"%s\"", {Role, Name}); }

// Empty when the file or folder keeps Rule; else the sentence that says
// who else may do what, and how to stop them. Subject names it.
String RuleBroken(const THostFileFacts& Facts, const String& Subject, const String& Name, TFileRule Rule) {
  const TRuleBreach breach = Facts.Judge(Rule, Name);
  switch (breach.Kind) {
    case TRuleBreach::rbNone:
      break;
    case TRuleBreach::rbOwner:
      return Format(u"%s belongs to another user%s; it must be your own%s.",
                    {Subject, breach.Who.empty() ? String() : u" (" + breach.Who + u")",
                     Rule == frOwnerOnly ? String() : u" or " + String(HostOtherOwnersWords())});
    case TRuleBreach::rbReaders:
      return Format(u"%s can be read by other users (%s); restrict it with: %s", {Subject, breach.Who, breach.Fix});
    case TRuleBreach::rbWriters:
      return Format(u"%s can be changed by other users (%s); restrict it with: %s", {Subject, breach.Who, breach.Fix});
  }
  return String();
}

[[noreturn]] void RefuseOpen(const THostOpened& Opened, const String& Name, const String& Role, bool Directory) {
  if (Opened.Result == THostOpened::hoLink)
    Refuse(Format(u"%s is %s; it must be a plain %s.",
                  {TheFile(Role, Name), String(HostLinkWords()), String(Directory ? u"folder" : u"file")}));
  Refuse(Format(u"%s cannot be opened: %s", {TheFile(Role, Name), Opened.Error}));
}

THostFileFacts Describe(intptr_t Handle, const String& Name, const String& Role) {
  THostFileFacts facts = DescribeHostFile(Handle);
  if (!facts.Ok) Refuse(Format(u"%s cannot be examined: %s", {TheFile(Role, Name), facts.Error}));
  return facts;
}

// A plain file that keeps Rule, not larger than MaxSize, as it is opened.
void CheckPlainFile(const THostFileFacts& Facts, const String& Name, const String& Role, TFileRule Rule) {
  if (Facts.Link) Refuse(Format(u"%s is %s; it must be a plain file.", {TheFile(Role, Name), String(HostLinkWords())}));
  if (!Facts.Regular) Refuse(Format(u"%s is not a plain file.", {TheFile(Role, Name)}));
  const String broken = RuleBroken(Facts, TheFile(Role, Name), Name, Rule);
  if (!broken.empty()) Refuse(broken);
}

std::string ReadDescribed(intptr_t Handle, const THostFileFacts& Facts, const String& Name, const String& Role,
                          TFileRule Rule, size_t MaxSize) {
  CheckPlainFile(Facts, Name, Role, Rule);
  if (Facts.Size > MaxSize)
    Refuse(Format(u"%s is larger than %d bytes.", {TheFile(Role, Name), static_cast<int64_t>(MaxSize)}));
  std::string text(static_cast<size_t>(Facts.Size), '\0');
  if (!text.empty() && !ReadHostFile(Handle, 0, text.data(), text.size()))
    Refuse(Format(u"%s cannot be read.", {TheFile(Role, Name)}));
  return text;
}

}  // namespace

std::string ReadProtectedFile(const String& FileName, const String& Role, TFileRule Rule, size_t MaxSize) {
  const THostOpened opened = OpenHostFile(FileName, false);
  if (opened.Result != THostOpened::hoOpened) RefuseOpen(opened, FileName, Role, false);
  HostFile file(opened.Handle);
  return ReadDescribed(file.Value, Describe(file.Value, FileName, Role), FileName, Role, Rule, MaxSize);
}

std::vector<std::pair<String, std::string>> ReadProtectedFolder(const String& Folder, const String& Role,
                                                                size_t MaxSize) {
  const THostOpened opened = OpenHostFile(Folder, true);
  if (opened.Result != THostOpened::hoOpened) RefuseOpen(opened, Folder, Role, true);
  HostFile dir(opened.Handle);
  const THostFileFacts facts = Describe(dir.Value, Folder, Role);
  if (facts.Link)
    Refuse(Format(u"%s is %s; it must be a plain folder.", {TheFile(Role, Folder), String(HostLinkWords())}));
  const String broken = RuleBroken(facts, TheFile(Role, Folder), Folder, frNoChangesByOthers);
  if (!broken.empty()) Refuse(broken);
  std::vector<THostFolderEntry> entries;
  if (!ListHostFolder(dir.Value, Folder, entries)) Refuse(Format(u"%s cannot be read.", {TheFile(Role, Folder)}));
  std::vector<String> names;
  for (const THostFolderEntry& e : entries)
    // Links stand for files that are in the folder under their own names
    // (the hash links of certificate folders).
    if (!e.Link && !e.Directory && IsCertificateFileName(e.Name)) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  std::vector<std::pair<String, std::string>> files;
  size_t total = 0;
  for (const String& name : names) {
    const String path = IncludeTrailingPathDelimiter(Folder) + name;
    // Opened in the folder that was checked, where the host can.
    const THostOpened entry = OpenHostFile(path, false, dir.Value, name);
    if (entry.Result == THostOpened::hoLink) continue;  // changed since the listing, or not told by it
    if (entry.Result != THostOpened::hoOpened) RefuseOpen(entry, path, Role, false);
    HostFile file(entry.Handle);
    const THostFileFacts ff = Describe(file.Value, path, Role);
    if (ff.Link || ff.Directory) continue;
    files.emplace_back(path, ReadDescribed(file.Value, ff, path, Role, frNoChangesByOthers, MaxSize - total));
    total += files.back().second.size();
  }
  return files;
}

String FolderChangeableByOthers(const String& Folder, const String& Role) {
  const String subject = Format(u"%s \"%s\"", {Capitalised(Role), Folder});
  const THostFileFacts facts = DescribeHostFolder(Folder);
  if (!facts.Ok) return subject + u" cannot be examined.";
  // Whoever may replace the link decides which folder it leads to, and a
  // link's own rights say nothing about that folder.
  if (facts.Link)
    return Format(u"%s is %s; it must be a plain folder (name the folder it leads to instead).",
                  {subject, String(HostLinkWords())});
  if (!facts.Directory) return subject + u" cannot be examined.";
  return RuleBroken(facts, subject, Folder, frNoChangesByOthers);
}

std::unique_ptr<TProgramFile> OpenProgramFile(const String& FileName) {
  // Whoever can change the folder can put another file under the name.
  const String folder = ExtractFilePath(FileName);
  const String unsafe = FolderChangeableByOthers(folder.empty() ? String(u".") : folder, u"the program folder");
  if (!unsafe.empty()) Refuse(unsafe + u" Nothing is started from it.");
  const THostOpened opened = OpenHostFile(FileName, false);
  if (opened.Result == THostOpened::hoMissing) Refuse(Format(u"The program \"%s\" does not exist.", {FileName}));
  if (opened.Result != THostOpened::hoOpened) RefuseOpen(opened, FileName, u"program", false);
  HostFile file(opened.Handle);
  const THostFileFacts facts = Describe(file.Value, FileName, u"program");
  // Whoever can write to the file can change it between the check and the start.
  CheckPlainFile(facts, FileName, u"program", frNoChangesByOthers);
  auto program = std::make_unique<TProgramFile>(file.Value, FileName, facts.Stamp);
  file.Release();
  return program;
}

bool AppendToPrivateFile(const String& FileName, const std::string& Text, uint64_t MaxSize) {
  HostFile file(OpenHostFileToAppend(FileName));
  if (file.Value == kNoHostFile) return false;
  const THostFileFacts facts = DescribeHostFile(file.Value);
  // A second name would make this write land in somebody else's file.
  if (!facts.Ok || facts.Link || !facts.Regular || facts.Links != 1 || !facts.Mine) return false;
  std::string out = Text;
  if (facts.Size + Text.size() > MaxSize) {
    // Keep the newest half, from a line start on.
    const uint64_t keep = std::min<uint64_t>(facts.Size, MaxSize / 2);
    std::string tail(static_cast<size_t>(keep), '\0');
    if (!ReadHostFile(file.Value, facts.Size - keep, tail.data(), tail.size())) tail.clear();
    const size_t line = tail.find('\n');
    tail = line == std::string::npos ? std::string() : tail.substr(line + 1);
    if (!TruncateHostFile(file.Value)) return false;
    out = tail + Text;
    if (out.size() > MaxSize) out.erase(0, out.size() - MaxSize);
  }
  return AppendHostFile(file.Value, out);
}

std::unique_ptr<TOwnedFileStream> CreateNewFile(const String& FileName, uint32_t Mode) {
  const TCreatedFile f = CreateNewHostFile(FileName, Mode);
  if (f.Handle == kNoHostFile) RaiseFileError(FileName, true, f.Error);
  return std::make_unique<TOwnedFileStream>(f.Handle, FileName);
}

std::unique_ptr<TOwnedFileStream> CreateUniqueFile(const String& Folder, const String& Prefix, const String& Suffix,
                                                   uint32_t Mode) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    String name = IncludeTrailingPathDelimiter(Folder) + Prefix;
    for (int i = 0; i < 12; ++i) name += static_cast<Char>(kLetters[random() % (sizeof kLetters - 1)]);
    name += Suffix;
    const TCreatedFile f = CreateNewHostFile(name, Mode);
    if (f.Handle != kNoHostFile) return std::make_unique<TOwnedFileStream>(f.Handle, name);
    // Only a taken name is worth another try; 16 taken names in a row
    // means somebody is filling the folder.
    if (!f.Taken || attempt == 15) RaiseFileError(name, true, f.Error);
  }
}

}  // namespace vlk
