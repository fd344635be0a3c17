// File and path helpers. Paths are Strings; "/" and "\" both separate folders
// in the extract functions so that names written for either host split alike.
#pragma once

#include "platform/rtl/Strings.h"

namespace vlk {

// The separator this host writes between folders: "\" on Windows, "/" elsewhere.
#ifdef _WIN32
inline constexpr Char PathDelim = u'\\';
#else
inline constexpr Char PathDelim = u'/';
#endif

bool FileExists(const String& FileName);
bool DirectoryExists(const String& Name);
bool DeleteFile(const String& FileName);
// Renames, replacing an existing target in one step (on Windows too, where
// the plain rename refuses an existing target).
bool RenameFile(const String& OldName, const String& NewName);
// As RenameFile, but the new content is on the disk before it takes the
// target's name, and the rename itself is on the disk when this returns: a
// crash or power loss leaves either the old file or the complete new one,
// never an empty or partial file under the target's name.
bool ReplaceFileDurably(const String& OldName, const String& NewName);
int64_t FileSizeOf(const String& FileName);  // -1 when missing

String ExtractFileName(const String& FileName);
// Folder including the trailing separator ("" when there is none).
String ExtractFilePath(const String& FileName);
// Folder without the trailing separator.
String ExtractFileDir(const String& FileName);
String ExtractFileExt(const String& FileName);
String IncludeTrailingPathDelimiter(const String& Path);
String ExpandFileName(const String& FileName);

// Full path of the running program.
String ApplicationExeName();

}  // namespace vlk
