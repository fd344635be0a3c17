/*
 * Converts between bytes in a numbered code page and UTF-16, behind calls shaped like the Windows
 * ones. Both conversion calls look the number up with Resolve, which prepares that entry's state
 * once, and then switch on the entry's route: an algorithm written here, a pair of lookup tables
 * filled from the host converter, or the host converter itself. The converters written as
 * count-or-write routines take a null output to mean "count only", so one routine serves sizing
 * calls and real ones; the others build the whole result first and copy it if it fits. A failed
 * conversion returns 0 and leaves its reason in a per-thread error code.
 */
#include "platform/rtl/CodePages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/CodePageHost.h"

namespace vlk {

namespace {

// Written on failure and not reset by a successful call here, so the value only means something
// right after a call has failed on the same thread.
thread_local uint32_t tLastError = 0;

// Returns 0 so that a caller can record the error and return the failure value in one statement.
// GetCPInfo returns bool and therefore sets the error itself.
int32_t Fail(uint32_t code) {
  tLastError = code;
  return 0;
}

// Stands for undecodable input in the decoders here, and for an unpaired surrogate when encoding
// UTF-8, where it takes the three bytes EF BF BD.
constexpr char16_t kReplacement = 0xFFFD;

// How a code page is converted.
enum class Route : uint8_t {
  Utf8,
  Utf16LE,
  Utf16BE,
  Utf7,
  Ascii,
  Latin1,
  SingleByte,  // table built once from the host converter
  Utf32LE,     // converted here: Windows' own converter has no UTF-32
  Utf32BE,
  Iconv,  // every call through the host converter (iconv; the system on Windows)
};

// A null IconvName marks an entry converted in this file, which needs no host support. MaxCharSize
// and LeadBytes do not steer any conversion here; GetCPInfo passes them on. Entry 1361 fills all
// six LeadBytes with three pairs, so a reader must also stop after six.
struct CodePageEntry {
  uint32_t CodePage;
  const char* IconvName;
  uint8_t MaxCharSize;
  Route Way;
  // Lead-byte ranges of double-byte code pages (pairs, 0-terminated).
  uint8_t LeadBytes[6];
};

// Windows code page numbers and the iconv names that convert them. Code
// pages whose iconv converter composes or decomposes characters (1255,
// 1258) or keeps state stay on the iconv route even when single-byte.
constexpr CodePageEntry kCodePages[] = {
    {37, "IBM037", 1, Route::SingleByte, {}},
    {437, "CP437", 1, Route::SingleByte, {}},
    {500, "IBM500", 1, Route::SingleByte, {}},
    {708, "ISO-8859-6", 1, Route::SingleByte, {}},
    {737, "CP737", 1, Route::SingleByte, {}},
    {775, "CP775", 1, Route::SingleByte, {}},
    {850, "CP850", 1, Route::SingleByte, {}},
    {852, "CP852", 1, Route::SingleByte, {}},
    {855, "CP855", 1, Route::SingleByte, {}},
    {857, "CP857", 1, Route::SingleByte, {}},
    {858, "CP858", 1, Route::SingleByte, {}},
    {860, "CP860", 1, Route::SingleByte, {}},
    {861, "CP861", 1, Route::SingleByte, {}},
    {862, "CP862", 1, Route::SingleByte, {}},
    {863, "CP863", 1, Route::SingleByte, {}},
    {864, "CP864", 1, Route::SingleByte, {}},
    {865, "CP865", 1, Route::SingleByte, {}},
    {866, "CP866", 1, Route::SingleByte, {}},
    {869, "CP869", 1, Route::SingleByte, {}},
    {874, "CP874", 1, Route::SingleByte, {}},
    {875, "CP875", 1, Route::SingleByte, {}},
    {932, "CP932", 2, Route::Iconv, {0x81, 0x9F, 0xE0, 0xFC, 0, 0}},
    {936, "CP936", 2, Route::Iconv, {0x81, 0xFE, 0, 0, 0, 0}},
    {949, "CP949", 2, Route::Iconv, {0x81, 0xFE, 0, 0, 0, 0}},
    {950, "CP950", 2, Route::Iconv, {0x81, 0xFE, 0, 0, 0, 0}},
    {1026, "IBM1026", 1, Route::SingleByte, {}},
    {1047, "IBM1047", 1, Route::SingleByte, {}},
    {1200, nullptr, 2, Route::Utf16LE, {}},
    {1201, nullptr, 2, Route::Utf16BE, {}},
    {1250, "CP1250", 1, Route::SingleByte, {}},
    {1251, "CP1251", 1, Route::SingleByte, {}},
    {1252, "CP1252", 1, Route::SingleByte, {}},
    {1253, "CP1253", 1, Route::SingleByte, {}},
    {1254, "CP1254", 1, Route::SingleByte, {}},
    {1255, "CP1255", 1, Route::Iconv, {}},
    {1256, "CP1256", 1, Route::SingleByte, {}},
    {1257, "CP1257", 1, Route::SingleByte, {}},
    {1258, "CP1258", 1, Route::Iconv, {}},
    {1361, "JOHAB", 2, Route::Iconv, {0x84, 0xD3, 0xD8, 0xDE, 0xE0, 0xF9}},
    {10000, "MACINTOSH", 1, Route::SingleByte, {}},
    {10007, "MAC-CYRILLIC", 1, Route::SingleByte, {}},
    {12000, nullptr, 4, Route::Utf32LE, {}},
    {12001, nullptr, 4, Route::Utf32BE, {}},
    {20127, nullptr, 1, Route::Ascii, {}},
    {20866, "KOI8-R", 1, Route::SingleByte, {}},
    {20932, "EUC-JP", 3, Route::Iconv, {0x8E, 0x8E, 0xA1, 0xFE, 0, 0}},
    {20936, "GB2312", 2, Route::Iconv, {0xA1, 0xFE, 0, 0, 0, 0}},
    {21866, "KOI8-U", 1, Route::SingleByte, {}},
    {28591, nullptr, 1, Route::Latin1, {}},
    {28592, "ISO-8859-2", 1, Route::SingleByte, {}},
    {28593, "ISO-8859-3", 1, Route::SingleByte, {}},
    {28594, "ISO-8859-4", 1, Route::SingleByte, {}},
    {28595, "ISO-8859-5", 1, Route::SingleByte, {}},
    {28596, "ISO-8859-6", 1, Route::SingleByte, {}},
    {28597, "ISO-8859-7", 1, Route::SingleByte, {}},
    {28598, "ISO-8859-8", 1, Route::SingleByte, {}},
    {28599, "ISO-8859-9", 1, Route::SingleByte, {}},
    {28603, "ISO-8859-13", 1, Route::SingleByte, {}},
    {28605, "ISO-8859-15", 1, Route::SingleByte, {}},
    {50220, "ISO-2022-JP", 5, Route::Iconv, {}},
    {50221, "ISO-2022-JP", 5, Route::Iconv, {}},
    {50222, "ISO-2022-JP", 5, Route::Iconv, {}},
    {50225, "ISO-2022-KR", 5, Route::Iconv, {}},
    {51932, "EUC-JP", 3, Route::Iconv, {0x8E, 0x8E, 0xA1, 0xFE, 0, 0}},
    {51936, "EUC-CN", 2, Route::Iconv, {0xA1, 0xFE, 0, 0, 0, 0}},
    {51949, "EUC-KR", 2, Route::Iconv, {0xA1, 0xFE, 0, 0, 0, 0}},
    {54936, "GB18030", 4, Route::Iconv, {0x81, 0xFE, 0, 0, 0, 0}},
    {65000, nullptr, 5, Route::Utf7, {}},
    {65001, nullptr, 4, Route::Utf8, {}},
};
// Resolve uses binary search on the table, so a new entry must go in at its place in ascending
// CodePage order, without repeating a number. The same index selects the entry's element in
// States().
constexpr size_t kCodePageCount = sizeof(kCodePages) / sizeof(kCodePages[0]);

// Per-entry state built on first use: whether iconv knows the name, and the
// single-byte tables.
struct SingleByteTable {
  std::array<char16_t, 256> ToWide{};
  // Needed beside ToWide because 0 there is ambiguous: it is the value of an unmapped byte and
  // also the proper decoding of a byte that stands for U+0000.
  std::array<bool, 256> Mapped{};
  // One slot for every possible char16_t, so encoding indexes it without a range check. The type
  // must be wider than a byte to hold 0 to 255 as well as -1.
  std::vector<int16_t> FromWide;  // 65536 entries, -1: unmappable
};

// Available and Table may be read only after call_once on Once has returned. Table stays null
// except for an available entry on the SingleByte route.
struct EntryState {
  std::once_flag Once;
  bool Available = false;
  std::unique_ptr<SingleByteTable> Table;
};

std::array<EntryState, kCodePageCount>& States() {
  // Constructed on the first call, which C++ makes thread-safe, and independent of the
  // initialisation order of other globals. A once_flag cannot be copied, hence the reference
  // returned.
  static std::array<EntryState, kCodePageCount> states;
  return states;
}

// Runs under the entry's once_flag. An early return counts as done, so a code page the host lacks
// stays unavailable for the life of the process; an exception leaves the flag unset and the next
// Resolve runs this again.
void BuildState(size_t index) {
  const CodePageEntry& e = kCodePages[index];
  EntryState& st = States()[index];
  if (e.IconvName == nullptr) {
    st.Available = true;
    return;
  }
  if (!codepage_host::Available(e.CodePage, e.IconvName)) return;
  st.Available = true;
  // Entries on the Iconv route needed only the availability check, since their conversions go to
  // the host call by call.
  if (e.Way != Route::SingleByte) return;
  // A character maps back only to a byte that decodes to it: no "best fit"
  // (ş does not become s in 1252).
  auto table = std::make_unique<SingleByteTable>();
  // Everything starts as unmappable, so characters that no byte decodes to keep -1 and later take
  // the default character.
  table->FromWide.assign(65536, -1);
  for (int b = 0; b < 256; ++b) {
    char16_t u = 0;
    // A byte that stands for no character keeps Mapped false. Decoding then gives U+FFFD for it,
    // or fails when strict.
    if (!codepage_host::DecodeByte(e.CodePage, e.IconvName, static_cast<uint8_t>(b), u)) continue;
    table->ToWide[static_cast<size_t>(b)] = u;
    table->Mapped[static_cast<size_t>(b)] = true;
    // Bytes are visited in ascending order and the first one is kept, so if two bytes decode to
    // the same character, it encodes to the lower of them.
    if (table->FromWide[u] < 0) table->FromWide[u] = static_cast<int16_t>(b);
  }
  st.Table = std::move(table);
}

// The entry and its built state, or nullptr when the host cannot convert it.
struct Resolved {
  const CodePageEntry* Entry;
  EntryState* State;
};

// Replaces the two symbolic numbers by the actual code page. Only one step is made: the number
// returned must itself be in the table for Resolve to succeed.
uint32_t ResolveCodePage(uint32_t cp) {
  if (cp == CP_ACP) return GetACP();
  if (cp == CP_OEMCP) return GetOEMCP();
  return cp;
}

// Finds the first entry whose number is not below cp, then checks that it is an exact match. For
// 1000 the search stops at 1026 and fails; for 65002 it runs to the end, so the bounds test has to
// come before the entry is read. On failure out is left untouched and no error is recorded, which
// is up to the caller.
bool Resolve(uint32_t cp, Resolved& out) {
  cp = ResolveCodePage(cp);
  size_t lo = 0;
  size_t hi = kCodePageCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kCodePages[mid].CodePage < cp)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == kCodePageCount || kCodePages[lo].CodePage != cp) return false;
  EntryState& st = States()[lo];
  // Other threads asking for the same code page wait here until the state is complete, so
  // Available and Table can be read without further locking. Different code pages do not wait for
  // each other.
  std::call_once(st.Once, BuildState, lo);
  if (!st.Available) return false;
  out = Resolved{&kCodePages[lo], &st};
  return true;
}

// ---------------------------------------------------------------------------
// UTF-8

inline bool AllAscii8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v & 0x8080808080808080ull) == 0;
}

// The same test for four UTF-16 units: any bit from 7 upwards means the unit is 0x80 or more. The
// caller must have four units left.
inline bool AllAscii4(const char16_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v & 0xFF80FF80FF80FF80ull) == 0;
}

// Length of the well-formed sequence at p (1-4), or 0 with *skip set to the
// maximal invalid subpart to replace by one U+FFFD.
inline size_t Utf8Sequence(const uint8_t* p, size_t left, uint32_t& cp, size_t& skip) {
  const uint8_t b = p[0];
  size_t need;
  // lo and hi bound the next continuation byte. The lead byte narrows them for the second byte: E0
  // and F0 raise lo to reject overlong forms, ED lowers hi to keep out surrogates, and F4 lowers
  // hi to stay within U+10FFFF.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    cp = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    cp = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Covers stray continuation bytes, C0 and C1, which could only begin overlong forms, and F5 to
    // FF, which would lie beyond Unicode.
    skip = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left) break;
    const uint8_t c = p[i];
    if (c < lo || c > hi) break;
    // The narrowed range applies to the second byte alone; later ones may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if (i == need) return need;
  // Counts the lead and the continuation bytes accepted so far, but not the offending byte, which
  // is decoded afresh. E2 82 41 skips 2 and then yields "A"; E0 80 skips 1, and the 80 is then
  // invalid in its own right.
  skip = i;
  return 0;
}

// Decodes n bytes; writes when Write (the caller made room for the count).
// Returns the code units, or -1 on invalid input when strict. The common
// two- and three-byte forms are checked inline; the rest goes through
// Utf8Sequence.
template <bool Write>
int64_t Utf8ToUtf16(const uint8_t* s, size_t n, char16_t* out, bool strict) {
  // Both instantiations take the same branches, so the count equals the number of units a later
  // write produces. Write mode advances only o, count mode only count.
  size_t i = 0;
  char16_t* o = out;
  int64_t count = 0;
  while (i < n) {
    // i < n holds here, so the subtraction cannot wrap. With fewer than eight bytes left, or a
    // non-ASCII byte among them, the loop moves on by single characters.
    if (n - i >= 8 && AllAscii8(s + i)) {
      if constexpr (Write) {
        for (size_t k = 0; k < 8; ++k) o[k] = s[i + k];
        o += 8;
      } else {
        count += 8;
      }
      i += 8;
      continue;
    }
    const uint8_t b = s[i];
    if (b < 0x80) {
      if constexpr (Write)
        *o++ = b;
      else
        ++count;
      ++i;
      continue;
    }
    // Starting at C2 excludes overlong forms. A truncated or malformed pair fails this test and
    // reaches Utf8Sequence, which decides how much to skip.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      if constexpr (Write)
        *o++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
      else
        ++count;
      i += 2;
      continue;
    }
    // E0 and ED are left out because their second byte has a narrower range, which only
    // Utf8Sequence checks. For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, giving U+20AC.
    if (b >= 0xE1 && b <= 0xEC && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
      if constexpr (Write) {
        *o++ = static_cast<char16_t>(((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu));
      } else {
        ++count;
      }
      i += 3;
      continue;
    }
    uint32_t cp = 0;
    size_t skip = 0;
    const size_t len = Utf8Sequence(s + i, n - i, cp, skip);
    if (len == 0) {
      if (strict) return -1;
      if constexpr (Write)
        *o++ = kReplacement;
      else
        ++count;
      i += skip;
      continue;
    }
    // Becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and
    // lower ten DE00. Four bytes thus make two units, which keeps the output within one unit per
    // byte.
    if (cp >= 0x10000) {
      if constexpr (Write) {
        cp -= 0x10000;
        *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        count += 2;
      }
    } else {
      if constexpr (Write)
        *o++ = static_cast<char16_t>(cp);
      else
        ++count;
    }
    i += len;
  }
  if constexpr (Write) return o - out;
  return count;
}

// A null out selects the counting version, which is how the callers ask for a size.
int64_t Utf8ToUtf16(const uint8_t* s, size_t n, char16_t* out, bool strict) {
  return out ? Utf8ToUtf16<true>(s, n, out, strict) : Utf8ToUtf16<false>(s, n, nullptr, strict);
}

// Encodes n code units; an unpaired surrogate becomes U+FFFD (or fails when
// strict). Returns the bytes, or -1.
template <bool Write>
int64_t Utf16ToUtf8(const char16_t* s, size_t n, uint8_t* out, bool strict, bool& usedDefault) {
  // As in the decoder, counting and writing follow the same branches and must be changed together,
  // or a buffer checked by the count could be overrun by the write.
  size_t i = 0;
  uint8_t* o = out;
  int64_t count = 0;
  while (i < n) {
    if (n - i >= 4 && AllAscii4(s + i)) {
      if constexpr (Write) {
        for (size_t k = 0; k < 4; ++k) o[k] = static_cast<uint8_t>(s[i + k]);
        o += 4;
      } else {
        count += 4;
      }
      i += 4;
      continue;
    }
    uint32_t cp = s[i];
    if (cp < 0x80) {
      if constexpr (Write)
        *o++ = static_cast<uint8_t>(cp);
      else
        ++count;
      ++i;
      continue;
    }
    if (cp < 0x800) {
      if constexpr (Write) {
        o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        o += 2;
      } else {
        count += 2;
      }
      ++i;
      continue;
    }
    // Only a high surrogate directly followed by a low one is a pair. A low one first, two high
    // ones in a row or a high one at the end of the text are unpaired.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        if constexpr (Write) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, written as F0 9F 98 80.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
          o[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
          o[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
          o[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
          o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
          o += 4;
        } else {
          count += 4;
        }
        i += 2;
        continue;
      }
      if (strict) return -1;
      usedDefault = true;
      // Falls through to the three-byte form below and consumes one unit, so whatever follows the
      // lone surrogate is examined by itself.
      cp = kReplacement;
    }
    if constexpr (Write) {
      o[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      o[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      o += 3;
    } else {
      count += 3;
    }
    ++i;
  }
  if constexpr (Write) return o - out;
  return count;
}

int64_t Utf16ToUtf8(const char16_t* s, size_t n, uint8_t* out, bool strict, bool& usedDefault) {
  return out ? Utf16ToUtf8<true>(s, n, out, strict, usedDefault)
             : Utf16ToUtf8<false>(s, n, nullptr, strict, usedDefault);
}

// ---------------------------------------------------------------------------
// UTF-7: characters of the directly encoded set and white space are written
// as they are, "+" outside a run as "+-", everything else (UTF-16 code units, unpaired
// surrogates included) in modified base64 runs that always end with "-" so
// that separately encoded pieces can be joined.

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kBase64 at compile time, with -1 for characters that are not digits. There are only 128
// entries, so a byte must be checked to be below 0x80 before it is used as an index.
constexpr std::array<int8_t, 128> MakeBase64Values() {
  std::array<int8_t, 128> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 128> kBase64Values = MakeBase64Values();

// "+" is missing on purpose, as it opens a run. U+0000 is not direct either, so a terminator
// included in the text is encoded as "+AAA-".
constexpr bool IsUtf7Direct(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'\'' || c == u'(' ||
         c == u')' || c == u',' || c == u'-' || c == u'.' || c == u'/' || c == u':' || c == u'?' || c == u' ' ||
         c == u'\t' || c == u'\r' || c == u'\n';
}

// Returns the byte count, whether or not out is null. U+00E9 becomes "+AOk-": its 16 bits split
// into 000000, 001110 and 1001, the last padded to 100100.
int64_t Utf16ToUtf7(const char16_t* s, size_t n, uint8_t* out) {
  int64_t count = 0;
  auto put = [&](uint8_t b) {
    if (out) out[count] = b;
    ++count;
  };
  size_t i = 0;
  while (i < n) {
    const char16_t c = s[i];
    if (IsUtf7Direct(c)) {
      put(static_cast<uint8_t>(c));
      ++i;
      continue;
    }
    if (c == u'+') {
      put('+');
      put('-');
      ++i;
      continue;
    }
    put('+');
    uint32_t bits = 0;
    int nbits = 0;
    // "+" inside a run is encoded with the run: cheaper than "+-".
    while (i < n && !IsUtf7Direct(s[i])) {
      bits = (bits << 16) | s[i];
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        put(static_cast<uint8_t>(kBase64[(bits >> nbits) & 0x3F]));
      }
      // Drops the bits already written. At most 4 remain, so adding the next 16 gives 20 and fits
      // in 32 bits.
      bits &= (1u << nbits) - 1;
      ++i;
    }
    // Pads the last digit with zero bits on the right. A run whose length is a multiple of three
    // units ends on a digit boundary and needs none.
    if (nbits > 0) put(static_cast<uint8_t>(kBase64[(bits << (6 - nbits)) & 0x3F]));
    put('-');
  }
  return count;
}

// Decodes UTF-7. Bytes above 0x7F are invalid (U+FFFD, or -1 when strict).
// A run's leftover bits are dropped, as the format allows for padding.
int64_t Utf7ToUtf16(const uint8_t* s, size_t n, char16_t* out, bool strict) {
  int64_t count = 0;
  auto put = [&](char16_t c) {
    if (out) out[count] = c;
    ++count;
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b >= 0x80) {
      if (strict) return -1;
      put(kReplacement);
      ++i;
      continue;
    }
    if (b != '+') {
      put(b);
      ++i;
      continue;
    }
    ++i;
    // Must be tested before a run is started: "+-" is the escape for a plain "+", not an empty
    // run.
    if (i < n && s[i] == '-') {
      put(u'+');
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    // The test against 0x80 comes first because it protects the table index. A byte of 0x80 or
    // more ends the run and is handled as invalid by the outer loop.
    while (i < n && s[i] < 0x80 && kBase64Values[s[i]] >= 0) {
      bits = (bits << 6) | static_cast<uint32_t>(kBase64Values[s[i]]);
      nbits += 6;
      // Three digits carry 18 bits, enough for one unit. For "AOk" the value is 932; shifted right
      // by 2 it is 0xE9, and the two spare bits are padding. A unit therefore takes more than two
      // bytes, so the output cannot outgrow the input.
      if (nbits >= 16) {
        nbits -= 16;
        put(static_cast<char16_t>((bits >> nbits) & 0xFFFF));
      }
      bits &= (1u << nbits) - 1;
      ++i;
    }
    // Any other byte that ends the run stays in place and is decoded as ordinary text.
    if (i < n && s[i] == '-') ++i;  // the run's terminator is absorbed
  }
  return count;
}

// ---------------------------------------------------------------------------
// UTF-32

void PutUtf32(std::vector<uint8_t>& out, uint32_t cp, bool be) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(cp >> (be ? 24 - 8 * k : 8 * k)));
}

// A code point outside Unicode, a surrogate or a last incomplete unit is
// invalid: U+FFFD, or false when strict.
bool Utf32ToUtf16(const uint8_t* s, size_t n, bool be, bool strict, std::u16string& out) {
  for (size_t i = 0; i < n; i += 4) {
    // One to three left-over bytes give a single U+FFFD together, not one for each byte.
    if (n - i < 4) {
      if (strict) return false;
      out.push_back(kReplacement);
      break;
    }
    uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) cp |= static_cast<uint32_t>(s[i + static_cast<size_t>(k)]) << (be ? 24 - 8 * k : 8 * k);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      if (strict) return false;
      out.push_back(kReplacement);
    } else if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

// An unpaired surrogate becomes the default bytes, or "?" in UTF-32 when
// def is nullptr (false when strict).
bool Utf16ToUtf32(const char16_t* s, size_t n, bool be, const uint8_t* def, size_t defLen, bool strict,
                  std::vector<uint8_t>& out, bool& usedDefault) {
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    // Pairs are tested first, so any surrogate that reaches the next branch is unpaired. The extra
    // step over i consumes the low half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      PutUtf32(out, 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00u), be);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      usedDefault = true;
      if (def != nullptr)
        out.insert(out.end(), def, def + defLen);
      else
        PutUtf32(out, '?', be);
    } else {
      PutUtf32(out, c, be);
    }
  }
  return true;
}

// Callers deal with -1 before coming here. Only a sizing call can hit the limit, because a written
// result fits a capacity that is itself an int32_t. For example, 800 million units at three bytes
// each need 2.4 billion.
int32_t CheckedCount(int64_t n) {
  if (n > INT32_MAX) return Fail(ERROR_INVALID_PARAMETER);
  return static_cast<int32_t>(n);
}

}  // namespace

uint32_t CodePageLastError() { return tLastError; }

// Returns nullptr for an unknown or unavailable code page. The routes converted here have no name
// in the table, so the switch supplies it; the default case covers SingleByte and Iconv, whose
// entries have one.
const char* CodePageIconvName(uint32_t CodePage) {
  Resolved r{};
  if (!Resolve(CodePage, r)) return nullptr;
  switch (r.Entry->Way) {
    case Route::Utf8:
      return "UTF-8";
    case Route::Utf16LE:
      return "UTF-16LE";
    case Route::Utf16BE:
      return "UTF-16BE";
    case Route::Utf7:
      return "UTF-7";
    case Route::Ascii:
      return "ASCII";
    case Route::Latin1:
      return "ISO-8859-1";
    case Route::Utf32LE:
      return "UTF-32LE";
    case Route::Utf32BE:
      return "UTF-32BE";
    default:
      return r.Entry->IconvName;
  }
}

namespace {

// Drops "-" and "_" and raises ASCII letters, so "utf8" and "UTF-8" both match UTF8. Other
// characters stay, which is why ANSI_X3.4-1968 is listed with its dot. Returns 0 when nothing
// matches.
uint32_t CodePageOfCodeset(std::string cs) {
  std::string norm;
  for (char c : cs) {
    if (c == '-' || c == '_') continue;
    norm.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  struct Pair {
    const char* Name;
    uint32_t CodePage;
  };
  static constexpr Pair kNames[] = {
      {"UTF8", 65001},      {"ISO88591", 28591},  {"ISO88592", 28592}, {"ISO88593", 28593},     {"ISO88594", 28594},
      {"ISO88595", 28595},  {"ISO88596", 28596},  {"ISO88597", 28597}, {"ISO88598", 28598},     {"ISO88599", 28599},
      {"ISO885913", 28603}, {"ISO885915", 28605}, {"KOI8R", 20866},    {"KOI8U", 21866},        {"CP1250", 1250},
      {"CP1251", 1251},     {"CP1252", 1252},     {"CP1253", 1253},    {"CP1254", 1254},        {"CP1255", 1255},
      {"CP1256", 1256},     {"CP1257", 1257},     {"CP1258", 1258},    {"EUCJP", 20932},        {"EUCKR", 51949},
      {"EUCCN", 51936},     {"GB2312", 20936},    {"GBK", 936},        {"GB18030", 54936},      {"BIG5", 950},
      {"SJIS", 932},        {"SHIFTJIS", 932},    {"TIS620", 874},     {"ANSIX3.41968", 20127},
  };
  for (const Pair& p : kNames) {
    if (norm == p.Name) return p.CodePage;
  }
  return 0;
}

}  // namespace

uint32_t CodePageOfLocaleName(const char* ALocale) {
  if (ALocale == nullptr) return CP_UTF8;
  const std::string loc(ALocale);
  const size_t dot = loc.find('.');
  if (dot != std::string::npos) {
    std::string cs = loc.substr(dot + 1);
    // A modifier may follow the code set: "de_DE.ISO-8859-15@euro" is cut to "ISO-8859-15" and
    // gives 28605.
    const size_t at = cs.find('@');
    if (at != std::string::npos) cs.resize(at);
    const uint32_t cp = CodePageOfCodeset(cs);
    if (cp != 0) return cp;
  }
  // "C", "POSIX", a name without a code set or one without a counterpart:
  // text on this host is UTF-8 in practice.
  return CP_UTF8;
}

bool GetCPInfo(uint32_t CodePage, CPINFO& CPInfo) {
  Resolved r{};
  if (!Resolve(CodePage, r)) {
    tLastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Clears the whole structure, since only one default character and six lead bytes are filled in
  // below. On failure CPInfo is left as it was.
  std::memset(&CPInfo, 0, sizeof CPInfo);
  CPInfo.MaxCharSize = r.Entry->MaxCharSize;
  CPInfo.DefaultChar[0] = '?';
  for (int i = 0; i < 6; ++i) CPInfo.LeadByte[i] = r.Entry->LeadBytes[i];
  return true;
}

int32_t MultiByteToWideChar(uint32_t CodePage, uint32_t dwFlags, const uint8_t* lpMultiByteStr, int32_t cbMultiByte,
                            char16_t* lpWideCharStr, int32_t cchWideChar) {
  // A null destination is accepted only with a capacity of 0, which asks for the required size.
  // Empty input is an error, not an empty result.
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Resolved r{};
  if (!Resolve(CodePage, r)) return Fail(ERROR_INVALID_PARAMETER);
  // A negative length means text up to and including its zero byte, so the terminator is converted
  // and counted in the result.
  size_t n = cbMultiByte < 0 ? std::strlen(reinterpret_cast<const char*>(lpMultiByteStr)) + 1
                             : static_cast<size_t>(cbMultiByte);
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  const size_t cap = static_cast<size_t>(cchWideChar);

  // Routes that produce at most one code unit per byte decode straight into
  // a buffer of at least n units; otherwise they count first.
  auto direct = [&](auto&& decode) -> int32_t {
    if (cap == 0) {
      const int64_t c = decode(nullptr);
      if (c < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      return CheckedCount(c);
    }
    // A buffer smaller than n may still do: ten UTF-8 bytes holding five two-byte characters need
    // five units. Counting first settles that before anything is written.
    if (cap < n) {
      const int64_t c = decode(nullptr);
      if (c < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      if (static_cast<uint64_t>(c) > cap) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // With cap at least n no count was made, so a strict failure found here may leave the start of
    // the buffer already overwritten.
    const int64_t c = decode(lpWideCharStr);
    if (c < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    return CheckedCount(c);
  };

  switch (r.Entry->Way) {
    case Route::Utf8:
      return direct([&](char16_t* out) { return Utf8ToUtf16(lpMultiByteStr, n, out, strict); });
    case Route::Utf7:
      return direct([&](char16_t* out) { return Utf7ToUtf16(lpMultiByteStr, n, out, strict); });
    case Route::Latin1:
      return direct([&](char16_t* out) -> int64_t {
        // Byte values equal the first 256 code points, so no input is invalid and strict has
        // nothing to reject.
        if (out) {
          for (size_t i = 0; i < n; ++i) out[i] = lpMultiByteStr[i];
        }
        return static_cast<int64_t>(n);
      });
    case Route::Ascii:
      return direct([&](char16_t* out) -> int64_t {
        for (size_t i = 0; i < n; ++i) {
          const uint8_t b = lpMultiByteStr[i];
          // Checked in the counting pass too, so a strict sizing call reports bad input instead of
          // a size.
          if (b >= 0x80 && strict) return -1;
          if (out) out[i] = b < 0x80 ? b : kReplacement;
        }
        return static_cast<int64_t>(n);
      });
    case Route::SingleByte: {
      // Table cannot be null here: Resolve succeeds on this route only after BuildState has stored
      // it.
      const SingleByteTable& t = *r.State->Table;
      return direct([&](char16_t* out) -> int64_t {
        for (size_t i = 0; i < n; ++i) {
          const uint8_t b = lpMultiByteStr[i];
          if (!t.Mapped[b] && strict) return -1;
          if (out) out[i] = t.Mapped[b] ? t.ToWide[b] : kReplacement;
        }
        return static_cast<int64_t>(n);
      });
    }
    case Route::Utf16LE:
    case Route::Utf16BE: {
      const bool be = r.Entry->Way == Route::Utf16BE;
      // An odd last byte takes a unit of its own: five bytes give three units, the third being
      // U+FFFD. Units are assembled byte by byte, so neither alignment nor the host's byte order
      // matters; surrogates are copied without a pairing check.
      const size_t units = n / 2 + (n % 2);
      if (n % 2 != 0 && strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      if (cap == 0) return CheckedCount(static_cast<int64_t>(units));
      if (cap < units) return Fail(ERROR_INSUFFICIENT_BUFFER);
      for (size_t i = 0; i + 1 < n; i += 2) {
        const uint8_t a = lpMultiByteStr[i];
        const uint8_t b = lpMultiByteStr[i + 1];
        lpWideCharStr[i / 2] = be ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
      }
      if (n % 2 != 0) lpWideCharStr[units - 1] = kReplacement;  // a lone last byte
      return CheckedCount(static_cast<int64_t>(units));
    }
    case Route::Utf32LE:
    case Route::Utf32BE:
    case Route::Iconv: {
      // The size is known only after decoding, so the text is built in full even for a sizing
      // call, and the destination is written only once it is known to fit.
      std::u16string text;
      const bool ok =
          r.Entry->Way == Route::Iconv
              ? codepage_host::Decode(r.Entry->CodePage, r.Entry->IconvName, lpMultiByteStr, n, strict, text)
              : Utf32ToUtf16(lpMultiByteStr, n, r.Entry->Way == Route::Utf32BE, strict, text);
      if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      if (cap == 0) return CheckedCount(static_cast<int64_t>(text.size()));
      if (cap < text.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
      std::copy(text.begin(), text.end(), lpWideCharStr);
      return CheckedCount(static_cast<int64_t>(text.size()));
    }
  }
  // Every route returns inside the switch; this is reached only if a route is added without a
  // case.
  return Fail(ERROR_INVALID_PARAMETER);
}

int32_t WideCharToMultiByte(uint32_t CodePage, uint32_t dwFlags, const char16_t* lpWideCharStr, int32_t cchWideChar,
                            uint8_t* lpMultiByteStr, int32_t cbMultiByte, const uint8_t* lpDefaultChar,
                            bool* lpUsedDefaultChar) {
  // Cleared before the arguments are checked, so a rejected call still leaves a defined value.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = false;
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Resolved r{};
  if (!Resolve(CodePage, r)) return Fail(ERROR_INVALID_PARAMETER);
  size_t n = static_cast<size_t>(cchWideChar);
  if (cchWideChar < 0) {
    // As with bytes, a negative length includes the terminating zero unit.
    n = 0;
    while (lpWideCharStr[n] != 0) ++n;
    ++n;
  }
  const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
  const size_t cap = static_cast<size_t>(cbMultiByte);
  uint8_t def[MAX_DEFAULTCHAR] = {'?', 0};
  size_t defLen = 1;
  // A default starting with a zero byte counts as none given. Otherwise the second byte is read as
  // well, so the caller must supply two, with zero in the second for a one-byte default.
  if (lpDefaultChar != nullptr && lpDefaultChar[0] != 0) {
    def[0] = lpDefaultChar[0];
    def[1] = lpDefaultChar[1];
    defLen = def[1] != 0 ? 2 : 1;
  }
  bool used = false;

  // bound: most bytes the n code units can take, so that a large enough
  // buffer is written without counting first.
  auto direct = [&](size_t bound, auto&& encode) -> int32_t {
    // Ten units bound for UTF-8 could take 30 bytes. A 12-byte buffer is therefore counted first,
    // and accepted if the text is plain ASCII and needs only 10.
    if (cap == 0 || cap < bound) {
      const int64_t c = encode(nullptr);
      if (c < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      if (cap == 0) {
        if (lpUsedDefaultChar) *lpUsedDefaultChar = used;
        return CheckedCount(c);
      }
      if (static_cast<uint64_t>(c) > cap) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The counting pass may already have set the flag; the writing pass establishes it anew.
    used = false;
    const int64_t c = encode(lpMultiByteStr);
    if (c < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (lpUsedDefaultChar) *lpUsedDefaultChar = used;
    return CheckedCount(c);
  };

  // Single-byte routes: one byte per character, a surrogate pair being one
  // (unmappable) character.
  auto singleByte = [&](auto&& map) {
    return direct(n * defLen, [&](uint8_t* out) -> int64_t {
      int64_t count = 0;
      for (size_t i = 0; i < n; ++i) {
        const char16_t c = lpWideCharStr[i];
        const int b = map(c);
        if (b >= 0) {
          if (out) out[count] = static_cast<uint8_t>(b);
          ++count;
          continue;
        }
        if (strict) return -1;
        used = true;
        // Skips the low half so that a pair gives one default: "A" followed by U+1F600 becomes
        // "A?", two bytes from three units.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
            lpWideCharStr[i + 1] <= 0xDFFF) {
          ++i;
        }
        for (size_t k = 0; k < defLen; ++k) {
          if (out) out[count] = def[k];
          ++count;
        }
      }
      return count;
    });
  };

  switch (r.Entry->Way) {
    case Route::Utf8:
      // A unit takes at most three bytes; a pair takes four for its two units. The caller's
      // default character plays no part, since unpaired surrogates become U+FFFD.
      return direct(3 * n, [&](uint8_t* out) { return Utf16ToUtf8(lpWideCharStr, n, out, strict, used); });
    // The encoder gets neither strict nor used, because unpaired surrogates travel through base64
    // unchanged and nothing is replaced. A single unit such as U+0000 reaches the bound exactly:
    // "+AAA-" is 3 * 1 + 2 bytes.
    case Route::Utf7:
      // A run of k units takes "+", ceil(16k / 6) digits and "-"; a "+"
      // outside a run two bytes; direct characters one: at most 3n + 2.
      return direct(3 * n + 2, [&](uint8_t* out) { return Utf16ToUtf7(lpWideCharStr, n, out); });
    case Route::Latin1:
      return singleByte([](char16_t c) { return c < 0x100 ? static_cast<int>(c) : -1; });
    case Route::Ascii:
      return singleByte([](char16_t c) { return c < 0x80 ? static_cast<int>(c) : -1; });
    case Route::SingleByte: {
      const SingleByteTable& t = *r.State->Table;
      // Any char16_t is a valid index into the 65536 entries, and the stored -1 widens to the int
      // -1 that singleByte tests for.
      return singleByte([&t](char16_t c) { return static_cast<int>(t.FromWide[c]); });
    }
    case Route::Utf16LE:
    case Route::Utf16BE: {
      // Units are split without a pairing check, so the default character and the strict flag do
      // not apply. U+20AC is written 20 AC when be is set and AC 20 otherwise.
      const bool be = r.Entry->Way == Route::Utf16BE;
      if (cap == 0) return CheckedCount(static_cast<int64_t>(n) * 2);
      if (cap < n * 2) return Fail(ERROR_INSUFFICIENT_BUFFER);
      for (size_t i = 0; i < n; ++i) {
        const char16_t c = lpWideCharStr[i];
        lpMultiByteStr[2 * i + (be ? 1 : 0)] = static_cast<uint8_t>(c & 0xFF);
        lpMultiByteStr[2 * i + (be ? 0 : 1)] = static_cast<uint8_t>(c >> 8);
      }
      return CheckedCount(static_cast<int64_t>(n) * 2);
    }
    case Route::Utf32LE:
    case Route::Utf32BE:
    case Route::Iconv: {
      std::vector<uint8_t> bytes;
      // Passing nullptr lets the converter write "?" in the target encoding. UTF-32 needs four
      // bytes for it, where def holds just one.
      const bool ownDefault = lpDefaultChar == nullptr || lpDefaultChar[0] == 0;
      const bool ok = r.Entry->Way == Route::Iconv
                          ? codepage_host::Encode(r.Entry->CodePage, r.Entry->IconvName, lpWideCharStr, n,
                                                  ownDefault ? nullptr : def, defLen, strict, bytes, used)
                          : Utf16ToUtf32(lpWideCharStr, n, r.Entry->Way == Route::Utf32BE, ownDefault ? nullptr : def,
                                         defLen, strict, bytes, used);
      if (!ok) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      // Reported ahead of the size checks, so on this route the flag is also set when the buffer
      // turns out too small.
      if (lpUsedDefaultChar) *lpUsedDefaultChar = used;
      if (cap == 0) return CheckedCount(static_cast<int64_t>(bytes.size()));
      if (cap < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
      // The data pointer of an empty vector may be null, which memcpy does not accept even for a
      // length of 0.
      if (!bytes.empty()) std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
      return CheckedCount(static_cast<int64_t>(bytes.size()));
    }
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

}  // namespace vlk
