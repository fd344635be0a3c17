// What the host sides of SafeFiles share (posix/SafeFilesPosix.cpp,
// windows/SafeFilesWindows.cpp): the words of the messages, which files of a
// certificate folder are read, and exclusive creation. Internal.
#pragma once

#include <cstdint>

#include "platform/rtl/Strings.h"

namespace vlk {

// "the program folder" -> "The program folder".
String Capitalised(const String& Role);
// Raises EUnsafeFileError.
[[noreturn]] void Refuse(const String& Message);
// ".pem", ".crt", ".cer" and ".crl" files.
bool IsCertificateFileName(const String& Name);

constexpr intptr_t kNoHostFile = -1;
struct TCreatedFile {
  intptr_t Handle = kNoHostFile;  // open for reading and writing, or kNoHostFile
  bool Taken = false;             // the name exists already, as whatever kind of entry
  String Error;                   // the host's words for what went wrong
};
// Creates FileName only when nothing of that name exists, never following a
// link. Mode: the POSIX permission bits; on Windows a mode that leaves group
// and others out gives the file a DACL of its own for the user alone.
TCreatedFile CreateNewHostFile(const String& FileName, uint32_t Mode);

}  // namespace vlk
