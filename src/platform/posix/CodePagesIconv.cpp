// The host converter of CodePages.cpp on POSIX: glibc's iconv, and the
// "ANSI" code page taken from the locale variables.
#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/CodePageHost.h"
#include "platform/rtl/CodePages.h"

namespace vlk {

namespace codepage_host {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// RAII holder of an iconv descriptor.
class IconvHandle {
 public:
  // A name iconv does not know leaves the value -1 in the descriptor and throws nothing, so test
  // Valid() before the first conversion.
  IconvHandle(const char* to, const char* from) : FCd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (Valid()) iconv_close(FCd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool Valid() const { return FCd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return FCd; }

 private:
  iconv_t FCd;
};

}  // namespace

// Appends to the result without clearing it. False means an unknown encoding name or, in strict
// mode, input that does not convert; in the second case the text decoded before the bad byte is
// already in the result.
bool Decode(uint32_t, const char* name, const uint8_t* s, size_t n, bool strict, std::u16string& result) {
  // The byte order is spelled out because plain UTF-16 would make iconv put a byte order mark in
  // front of the text.
  IconvHandle cd("UTF-16LE", name);
  if (!cd.Valid()) return false;
  char* in = const_cast<char*>(reinterpret_cast<const char*>(s));
  size_t inLeft = n;
  char buf[4096];
  auto flush = [&](char* end) {
    // Joins the pairs low byte first: AC 20 becomes the unit 0x20AC.
    for (char* p = buf; p + 1 < end; p += 2) {
      result.push_back(static_cast<char16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)));
    }
  };
  while (inLeft > 0) {
    char* out = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd.Get(), &in, &inLeft, &out, &outLeft);
    // Saved before flush, whose push_back may allocate and so change errno.
    const int err = errno;
    flush(out);
    if (r != static_cast<size_t>(-1)) break;
    // Only the output buffer was full. iconv has moved the input position past what it converted,
    // so the next turn carries on from there.
    if (err == E2BIG) continue;
    if (strict) return false;
    result.push_back(kReplacement);
    if (err == EINVAL) break;  // truncated sequence at the end
    ++in;                      // EILSEQ: skip the offending byte
    --inLeft;
  }
  char* out = buf;
  size_t outLeft = sizeof buf;
  // A call without input releases a character that some decoders hold back in case the next one
  // combines with it; without this the last character could be lost.
  iconv(cd.Get(), nullptr, nullptr, &out, &outLeft);
  flush(out);
  return true;
}

// Appends to the result like Decode. The usedDefault flag is only ever raised here, so the caller
// must clear it first. A null def asks for a question mark in the target encoding.
bool Encode(uint32_t, const char* name, const char16_t* s, size_t n, const uint8_t* def, size_t defLen, bool strict,
            std::vector<uint8_t>& result, bool& usedDefault) {
  IconvHandle cd(name, "UTF-16LE");
  if (!cd.Valid()) return false;
  // The host is little-endian; UTF-16LE bytes are the code units' memory.
  char* in = const_cast<char*>(reinterpret_cast<const char*>(s));
  size_t inLeft = n * 2;
  char buf[4096];
  while (inLeft > 0) {
    char* out = buf;
    size_t outLeft = sizeof buf;
    const size_t r = iconv(cd.Get(), &in, &inLeft, &out, &outLeft);
    const int err = errno;
    result.insert(result.end(), buf, out);
    if (r != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    if (strict) return false;
    usedDefault = true;
    // Bring a stateful encoding back to its initial state before the
    // replacement bytes, which are in that state's terms.
    out = buf;
    outLeft = sizeof buf;
    iconv(cd.Get(), nullptr, nullptr, &out, &outLeft);
    result.insert(result.end(), buf, out);
    if (def == nullptr) {
      // The code page's own "?", in its own form (four bytes in UTF-32).
      char question[2] = {'?', 0};
      char* q = question;
      size_t qLeft = 2;
      out = buf;
      outLeft = sizeof buf;
      iconv(cd.Get(), &q, &qLeft, &out, &outLeft);
      result.insert(result.end(), buf, out);
    } else {
      result.insert(result.end(), def, def + defLen);
    }
    // A surrogate pair is skipped whole, so D83D DE00 gives one replacement rather than two. A
    // lone surrogate skips two bytes.
    size_t unit = 2;
    if (inLeft >= 4) {
      char16_t hiU;
      char16_t loU;
      std::memcpy(&hiU, in, 2);
      std::memcpy(&loU, in + 2, 2);
      if (hiU >= 0xD800 && hiU <= 0xDBFF && loU >= 0xDC00 && loU <= 0xDFFF) unit = 4;
    }
    if (inLeft < unit) unit = inLeft;
    in += unit;
    inLeft -= unit;
  }
  char* out = buf;
  size_t outLeft = sizeof buf;
  iconv(cd.Get(), nullptr, nullptr, &out, &outLeft);
  result.insert(result.end(), buf, out);
  return true;
}

// Both directions are opened, since an encoding counts as available only when it can be read and
// written.
bool Available(uint32_t, const char* name) {
  IconvHandle to("UTF-16LE", name);
  IconvHandle from(name, "UTF-16LE");
  return to.Valid() && from.Valid();
}

bool DecodeByte(uint32_t, const char* name, uint8_t byte, char16_t& ch) {
  IconvHandle cd("UTF-16LE", name);
  if (!cd.Valid()) return false;
  char in = static_cast<char>(byte);
  char out[8];
  char* pin = &in;
  char* pout = out;
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  const size_t r = iconv(cd.Get(), &pin, &inLeft, &pout, &outLeft);
  // Accepts only a byte that is a complete character of one UTF-16 unit. The lead byte of a
  // double-byte character fails here, and so does a byte that yields no output.
  if (r == static_cast<size_t>(-1) || inLeft != 0 || sizeof out - outLeft != 2) return false;
  ch = static_cast<char16_t>(static_cast<uint8_t>(out[0]) | (static_cast<uint8_t>(out[1]) << 8));
  return true;
}

}  // namespace codepage_host

namespace {
uint32_t ComputeACP() {
  // This is the POSIX order of precedence. The first variable that is set and not empty decides;
  // the later ones are not looked at.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != 0) return CodePageOfLocaleName(v);
  }
  return CP_UTF8;
}

}  // namespace

uint32_t GetACP() {
  // Worked out on the first call and then fixed, so later changes to the environment have no
  // effect.
  static const uint32_t acp = ComputeACP();
  return acp;
}

// Pairs the ANSI page with a DOS page, for example 1251 with 866. Pages not listed, UTF-8 among
// them, get 437.
uint32_t GetOEMCP() {
  switch (GetACP()) {
    case 1250:
      return 852;
    case 1251:
      return 866;
    case 1253:
      return 737;
    case 1254:
      return 857;
    case 1257:
      return 775;
    case 28591:
    case 1252:
      return 850;
    default:
      return 437;
  }
}

}  // namespace vlk
