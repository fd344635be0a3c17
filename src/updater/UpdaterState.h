// What the last successful install recorded about the program it put in
// place: the server's size and modification time of the file, and the
// SHA-256 of the program itself. A later run against a server that offers
// no digest command compares the server's size and time with this record,
// and the record's digest with the installed program, to tell that nothing
// changed without downloading. The record is only a shortcut: a file that
// fails the file rules or does not parse is ignored (the run downloads), and
// the program is checked before every start whatever the record says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/Strings.h"

namespace vlk {

struct TUpdaterState {
  int64_t Size = -1;  // the server's SIZE of the file
  String Modified;    // the server's MDTM of the file, as it gave it
  String SHA256;      // of the program installed, 64 lower-case hex digits
  bool operator==(const TUpdaterState&) const = default;
};

// The text of the file, and the record back from it (nothing when it is not
// one the updater wrote).
std::string FormatUpdaterState(const TUpdaterState& State);
std::optional<TUpdaterState> ParseUpdaterState(std::string_view Text);

// The record in FileName, when it passes the rules of the configuration
// beside it and parses; nothing otherwise (the reason in Problem, for the log).
std::optional<TUpdaterState> ReadUpdaterState(const String& FileName, String& Problem);
// Replaces FileName durably with the record, owner-only; false when it cannot.
bool WriteUpdaterState(const String& FileName, const TUpdaterState& State);

// Whether Text is an MDTM time: YYYYMMDDHHMMSS with an optional fraction.
bool IsModificationStamp(const String& Text);
// Whether Text is a SHA-256 digest in hex (64 digits, either case).
bool IsSHA256Hex(const String& Text);
// The SHA-256 of the file's content in lower-case hex, reading at most
// MaxSize bytes; empty when it cannot be read whole.
String FileSHA256(const String& FileName, int64_t MaxSize);

}  // namespace vlk
