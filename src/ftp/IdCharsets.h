// IANA character-set names and the Windows code pages that implement them,
// for decoding names by the "charset" fact of a listing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "global/IdGlobal.h"

namespace vlk {

struct TIdCharsetEntry {
  StringView Name;
  uint16_t CodePage;  // 0: no Windows code page implements it
};

// Entry 0 is the empty name with code page 0; then the names and aliases of
// the IANA registry in registry order, none repeated (ignoring case).
extern const std::span<const TIdCharsetEntry> CharsetTable;

// The first entry whose name equals AName ignoring case; 0 when none.
int32_t CharsetIndex(const String& AName);
uint16_t CharsetCodePage(const String& AName);

// An application's own mapping from a charset name to an encoding, asked
// before the table. It may answer nullptr to leave the name to the table.
using TIdCharsetEncodingHook = std::function<IIdTextEncodingPtr(const String& ACharset)>;
extern TIdCharsetEncodingHook CharsetEncodingHook;

// The encoding for a charset name: the hook's, else the table's code page,
// else the 8-bit encoding. Never raises.
IIdTextEncodingPtr EncodingForCharset(const String& ACharset);

}  // namespace vlk
