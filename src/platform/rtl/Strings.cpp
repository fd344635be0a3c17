// Strings, the same on every host; the case mapping of single characters
// is in posix/CaseMappingPosix.cpp and windows/CaseMappingWindows.cpp.
#include "platform/rtl/Strings.h"

namespace vlk {

// Decodes one sequence per round. A malformed byte yields one U+FFFD and decoding resumes at the
// very next byte, so the cut-off sequence E2 82 gives two of them.
String Utf8ToString(std::string_view s) {
  String out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  // Includes the bounds check, so a sequence cut off by the end of the input is never read past
  // it.
  auto cont = [&](size_t k) { return k < n && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint32_t v = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
      // Rejects overlong forms and encoded surrogates, leaving cp and len at their defaults: ED A0
      // 80 would be U+D800 and becomes three U+FFFD.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint32_t v = ((b & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
                   ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
      // Rejects overlong forms and values above the Unicode limit, which a lead byte of F4 can
      // still reach.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and lower
      // ten bits DE00.
      cp -= 0x10000;
      out.push_back(static_cast<Char>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<Char>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<Char>(cp));
    }
    i += len;
  }
  return out;
}

std::string StringToUtf8(StringView s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate counts only with a low one right after it; the extra increment then skips
    // that second unit. D83D DE00 becomes U+1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Four, six and six bits go into the three bytes: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

String UpperCase(StringView s) {
  String r(s);
  // Maps one UTF-16 unit to one unit, so the length never changes.
  for (auto& c : r) c = UpCaseChar(c);
  return r;
}

String LowerCase(StringView s) {
  String r(s);
  for (auto& c : r) c = LowCaseChar(c);
  return r;
}

String UpperCaseAscii(StringView s) {
  String r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
  return r;
}

String LowerCaseAscii(StringView s) {
  String r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<Char>(c + 32);
  return r;
}

int CompareText(StringView a, StringView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    Char x = UpCaseChar(a[i]);
    Char y = UpCaseChar(b[i]);
    // The first differing unit decides, by its upper-case value: "abc" sorts before "ABD". With an
    // equal prefix the shorter string comes first.
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The mapping keeps lengths, so strings of different length cannot match and the comparison is
// skipped.
bool SameText(StringView a, StringView b) { return a.size() == b.size() && CompareText(a, b) == 0; }

String Trim(StringView s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  // For all-blank text the first loop brings b up to e, and the result is empty.
  return String(s.substr(b, e - b));
}

String TrimLeft(StringView s) {
  size_t b = 0;
  while (b < s.size() && s[b] <= u' ') ++b;
  return String(s.substr(b));
}

String TrimRight(StringView s) {
  size_t e = s.size();
  while (e > 0 && s[e - 1] <= u' ') --e;
  return String(s.substr(0, e));
}

std::string HexOfBytes(const uint8_t* p, size_t n, bool upper) {
  std::string hex;
  hex.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    hex += HexDigit(p[i] >> 4, upper);
    // HexDigit masks to the low four bits itself, so the byte goes in whole: 0xA7 gives "a7".
    hex += HexDigit(p[i], upper);
  }
  return hex;
}

String IntToStr(int64_t v) {
  std::string a = std::to_string(v);
  // The digits and sign are plain ASCII, so each char widens directly to one UTF-16 unit.
  return String(a.begin(), a.end());
}

String UIntToStr(uint64_t v) {
  std::string a = std::to_string(v);
  return String(a.begin(), a.end());
}

String IntToHex(uint64_t v, int digits) {
  String r;
  // The loop runs at least once, so zero gives "0". digits is a minimum, not a limit: 255 with 4
  // gives "00FF", while 0x12345 with 4 keeps all five digits.
  do {
    r.insert(r.begin(), static_cast<Char>(HexDigit(v, true)));
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(r.size()) < digits) r.insert(r.begin(), u'0');
  return r;
}

int32_t Pos(StringView sub, StringView s, int32_t offset) {
  // An empty sub counts as not found, although find would match it.
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  size_t p = s.find(sub, static_cast<size_t>(offset - 1));
  // Converts back to a 1-based position counted from the start of s, not from offset: "b" in
  // "abcb" from offset 3 gives 4.
  return p == StringView::npos ? 0 : static_cast<int32_t>(p + 1);
}

String Copy(StringView s, int64_t index, int64_t count) {
  // An index below 1 moves to 1 without shortening count, so index -2 and count 3 on "hello" give
  // "hel".
  if (index < 1) index = 1;
  if (count <= 0 || static_cast<uint64_t>(index) > s.size()) return String();
  const uint64_t start = static_cast<uint64_t>(index - 1);
  const uint64_t avail = s.size() - start;
  // Comparing count with what is left avoids adding it to index, which could overflow for a huge
  // count; "hello" from 4 with the largest count gives "lo".
  const uint64_t n = static_cast<uint64_t>(count) < avail ? static_cast<uint64_t>(count) : avail;
  return String(s.substr(start, n));
}

}  // namespace vlk
