// What the host sides of the updater configuration share with its text form
// (posix/UpdaterConfigPosix.cpp, windows/UpdaterConfigWindows.cpp). Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/UpdaterConfig.h"

namespace vlk {

// Raises EUpdaterConfigError.
[[noreturn]] inline void ConfigFail(const String& Message) { throw EUpdaterConfigError(Message); }

// Clears memory in a way the compiler keeps.
void WipeSecret(void* Data, size_t Length);

// Secret bytes and texts, cleared when they go out of scope.
struct TSecretBytes {
  std::vector<uint8_t> Bytes;
  ~TSecretBytes() {
    if (!Bytes.empty()) WipeSecret(Bytes.data(), Bytes.size());
  }
};
struct TSecretText {
  std::string Text;
  ~TSecretText() {
    if (!Text.empty()) WipeSecret(Text.data(), Text.size());
  }
};

// Blanks and line ends off both sides.
std::string TrimText(const std::string& Text);

// Replaces FileName with Text, owner-only: written beside it and put in its
// place durably, so a failure or a crash leaves the old file. Raises the
// platform's file errors.
void ReplacePrivateFile(const String& FileName, const std::string& Text);

// The file name of the configuration beside the program.
inline constexpr const char16_t* kConfigBesideProgram = u"VLK_Update21.conf";

}  // namespace vlk
