/*
 * Turns the record of the last install into a small text of "name = value" lines and back, and
 * computes the SHA-256 that goes into it. Writing formats the record and hands the text to the
 * private file replacement; reading fetches the text under a size cap and parses it strictly.
 * Errors of the platform's Exception kind come back as an empty result or false, so a caller can
 * go on without a record.
 */
#include "updater/UpdaterState.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "platform/os/SafeFiles.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Streams.h"
#include "updater/UpdaterConfigHost.h"

namespace vlk {

namespace {

constexpr size_t kMaxStateBytes = 4096;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An MDTM stamp: YYYYMMDDHHMMSS with an optional fraction of digits.
bool IsStampText(std::string_view s) {
  // Checks shape, not the calendar: month 13 passes. "20240131120000.123" has 18 characters and
  // passes, while a trailing dot with nothing after it fails, because IsDigits refuses an empty
  // text.
  if (s.size() < 14 || s.size() > 24 || !IsDigits(s.substr(0, 14))) return false;
  if (s.size() == 14) return true;
  return s[14] == '.' && IsDigits(s.substr(15));
}

}  // namespace

bool IsModificationStamp(const String& Text) {
  // The ASCII test runs first, so text with other characters is refused before any conversion.
  return std::all_of(Text.begin(), Text.end(), [](Char c) { return c < 0x80; }) && IsStampText(StringToUtf8(Text));
}

bool IsSHA256Hex(const String& Text) {
  return Text.size() == 64 && std::all_of(Text.begin(), Text.end(), [](Char c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
         });
}

// Values are written unchecked, so the caller must pass ones the parser takes: a Size of -1, for
// instance, would not read back.
std::string FormatUpdaterState(const TUpdaterState& State) {
  return "# VLK Update: what the last install put in place. Written by the updater;\n"
         "# deleting it only makes the next run download the program once more.\n"
         "Size = " +
         std::to_string(State.Size) + "\nModified = " + StringToUtf8(State.Modified) +
         "\nSHA256 = " + StringToUtf8(State.SHA256) + "\n";
}

std::optional<TUpdaterState> ParseUpdaterState(std::string_view Text) {
  TUpdaterState state;
  bool size = false, modified = false, digest = false;
  for (size_t at = 0; at < Text.size();) {
    size_t end = Text.find('\n', at);
    if (end == std::string_view::npos) end = Text.size();
    const std::string line = TrimText(std::string(Text.substr(at, end - at)));
    // For a last line without a line break this lands one past the end of Text, which ends the
    // loop.
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string name = TrimText(line.substr(0, eq));
    const std::string value = TrimText(line.substr(eq + 1));
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so stoll cannot overflow; a
    // minus sign fails IsDigits.
    if (name == "Size" && !size && IsDigits(value) && value.size() <= 18) {
      state.Size = std::stoll(value);
      size = true;
    } else if (name == "Modified" && !modified && IsStampText(value)) {
      state.Modified = Utf8ToString(value);
      modified = true;
    } else if (name == "SHA256" && !digest && IsSHA256Hex(Utf8ToString(value))) {
      // Callers compare digests as plain text, so the case must match what FileSHA256 returns.
      state.SHA256 = LowerCaseAscii(Utf8ToString(value));
      digest = true;
    } else {
      // An unknown name, a malformed value or a second line for a field already set rejects the
      // whole record.
      return std::nullopt;
    }
  }
  if (!size || !modified || !digest) return std::nullopt;
  return state;
}

std::optional<TUpdaterState> ReadUpdaterState(const String& FileName, String& Problem) {
  Problem.clear();
  // A missing file leaves Problem empty, so it gives the log nothing to report.
  if (!FileExists(FileName)) return std::nullopt;
  std::string text;
  try {
    text = ReadProtectedFile(FileName, u"updater state", frNoChangesByOthers, kMaxStateBytes);
  } catch (const Exception& E) {
    Problem = E.Message();
    return std::nullopt;
  }
  std::optional<TUpdaterState> state = ParseUpdaterState(text);
  if (!state) Problem = u"The updater state \"" + FileName + u"\" is not one the updater wrote; it is ignored.";
  return state;
}

bool WriteUpdaterState(const String& FileName, const TUpdaterState& State) {
  try {
    ReplacePrivateFile(FileName, FormatUpdaterState(State));
    return true;
  } catch (const Exception&) {
    return false;
  }
}

String FileSHA256(const String& FileName, int64_t MaxSize) {
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    if (file.Size() > MaxSize) return String();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return String();
    std::array<unsigned char, 64 * 1024> buffer;
    int64_t total = 0;
    for (;;) {
      const int64_t n = file.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (n <= 0) break;
      total += n;
      // Counted again while reading, since the file may grow after the size check above.
      if (total > MaxSize || EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) return String();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return String();
    static const char16_t kHex[] = u"0123456789abcdef";
    String hex;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first: byte 0xA7 gives "a7", and the 32 bytes of the digest give 64 digits.
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  } catch (const Exception&) {
    return String();
  }
}

}  // namespace vlk
