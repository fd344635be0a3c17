// The path helpers, the same on every host; the file system calls are in
// posix/FilesPosix.cpp and windows/FilesWindows.cpp.
#include "platform/rtl/Files.h"

namespace vlk {

namespace {
bool IsDelimiter(Char c) { return c == u'/' || c == u'\\'; }
size_t LastDelimiter(const String& s) {
  for (size_t i = s.size(); i > 0; --i)
    if (IsDelimiter(s[i - 1])) return i - 1;
  return String::npos;
}
}  // namespace

String ExtractFileName(const String& FileName) {
  const size_t p = LastDelimiter(FileName);
  return p == String::npos ? FileName : FileName.substr(p + 1);
}

String ExtractFilePath(const String& FileName) {
  const size_t p = LastDelimiter(FileName);
  return p == String::npos ? String() : FileName.substr(0, p + 1);
}

String ExtractFileDir(const String& FileName) {
  const size_t p = LastDelimiter(FileName);
  if (p == String::npos) return String();
  if (p == 0) return FileName.substr(0, 1);  // the root keeps its separator
  return FileName.substr(0, p);
}

String ExtractFileExt(const String& FileName) {
  const String name = ExtractFileName(FileName);
  const size_t p = name.rfind(u'.');
  return p == String::npos ? String() : name.substr(p);
}

String IncludeTrailingPathDelimiter(const String& Path) {
  if (!Path.empty() && IsDelimiter(Path.back())) return Path;
  return Path + PathDelim;
}

}  // namespace vlk
