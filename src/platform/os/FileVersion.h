// The file version of a Windows program: the FileVersion of the fixed part
// of its version resource (VS_VERSIONINFO), as the system's file properties
// show it. The updater refuses a new program older than the installed one.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/rtl/Strings.h"

namespace vlk {

struct TFileVersion {
  uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
  auto operator<=>(const TFileVersion&) const = default;
  // "1.2.3.4"
  String ToString() const;
};

// Reads Count bytes at Offset; false when they are not all there.
using TReadAt = std::function<bool(uint64_t Offset, void* Buffer, size_t Count)>;

// The version from a PE image of Size bytes read through ReadAt; nothing when
// the image has no version resource or its structures are out of bounds.
std::optional<TFileVersion> ParseFileVersion(uint64_t Size, const TReadAt& ReadAt);
// The version of a file, as the host reads it (on Windows the system's
// version service, elsewhere ParseFileVersion); nothing also when the file
// cannot be read.
std::optional<TFileVersion> ReadFileVersion(const String& FileName);

}  // namespace vlk
