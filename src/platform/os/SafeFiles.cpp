#include "platform/os/SafeFiles.h"

#include <random>

#include "platform/os/SafeFilesHost.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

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
[[noreturn]] void RefuseCreate(const String& FileName, const String& Why) {
  throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {FileName, Why}));
}
}  // namespace

std::unique_ptr<TOwnedFileStream> CreateNewFile(const String& FileName, uint32_t Mode) {
  const TCreatedFile f = CreateNewHostFile(FileName, Mode);
  if (f.Handle == kNoHostFile) RefuseCreate(FileName, f.Error);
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
    if (!f.Taken || attempt == 15) RefuseCreate(name, f.Error);
  }
}

}  // namespace vlk
