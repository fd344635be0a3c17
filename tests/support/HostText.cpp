/*
 * Converts between bytes in a code page and UTF-16 with the converter the host provides, giving
 * tests a result to compare with. Each host has its own pair of functions and uses only its own
 * way of naming the code page, leaving the other parameter unnamed. On Windows the system call
 * runs twice, once to measure and once to fill. Elsewhere both directions go through Convert,
 * which works on plain bytes, with UTF-16LE as the fixed other side.
 */
#include "support/HostText.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cstring>
#endif

namespace vlk::test {

#ifdef _WIN32
namespace {
// UTF-7 and UTF-8 take no flags; the others are asked to refuse what they
// cannot convert.
DWORD StrictFlags(uint32_t cp, DWORD flag) { return cp == CP_UTF7 || cp == CP_UTF8 ? 0 : flag; }
}  // namespace

bool ReferenceDecode(uint32_t ACodePage, const char*, const std::vector<uint8_t>& AIn, std::u16string& AOut) {
  const auto* in = reinterpret_cast<const char*>(AIn.data());
  const int size = static_cast<int>(AIn.size());
  const DWORD flags = StrictFlags(ACodePage, MB_ERR_INVALID_CHARS);
  const int n = ::MultiByteToWideChar(ACodePage, flags, in, size, nullptr, 0);
  // Zero is both the error result and the answer for empty input, so empty input returns false
  // here.
  if (n <= 0) return false;
  AOut.assign(static_cast<size_t>(n), u'\0');
  return ::MultiByteToWideChar(ACodePage, flags, in, size, reinterpret_cast<wchar_t*>(AOut.data()), n) == n;
}

bool ReferenceEncode(uint32_t ACodePage, const char*, const std::u16string& AIn, std::vector<uint8_t>& AOut) {
  const auto* in = reinterpret_cast<const wchar_t*>(AIn.data());
  const int size = static_cast<int>(AIn.size());
  const bool plain = ACodePage == CP_UTF7 || ACodePage == CP_UTF8;
  BOOL used = FALSE;
  // Encoding finds unmappable characters through used, which the call sets when it had to put in
  // the default character. UTF-7 and UTF-8 do not accept that pointer and would fail with it, so
  // they get null.
  const int n = ::WideCharToMultiByte(ACodePage, 0, in, size, nullptr, 0, nullptr, plain ? nullptr : &used);
  if (n <= 0 || used) return false;
  AOut.assign(static_cast<size_t>(n), 0);
  return ::WideCharToMultiByte(ACodePage, 0, in, size, reinterpret_cast<char*>(AOut.data()), n, nullptr,
                               plain ? nullptr : &used) == n &&
         !used;
}
#else
namespace {
// Converts everything or fails; the output buffer is generous.
bool Convert(const char* to, const char* from, const char* in, size_t inSize, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Eight output bytes for each input byte and 16 spare: 3 bytes in give room for 40. If that were
  // too little, iconv would return -1 and the conversion would fail rather than be cut short.
  out.assign(inSize * 8 + 16, '\0');
  char* pin = const_cast<char*>(in);
  size_t inLeft = inSize;
  char* pout = out.data();
  size_t outLeft = out.size();
  // Only -1 is a failure; other results count characters converted in a non-reversible way.
  bool ok = iconv(cd, &pin, &inLeft, &pout, &outLeft) != static_cast<size_t>(-1);
  // A call without input writes what a stateful encoding still owes, such as the return to ASCII
  // that ends ISO-2022-JP text.
  ok = ok && iconv(cd, nullptr, nullptr, &pout, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return ok;
}
}  // namespace

bool ReferenceDecode(uint32_t, const char* AIconvName, const std::vector<uint8_t>& AIn, std::u16string& AOut) {
  std::string out;
  // Naming the byte order keeps a byte order mark out of the result. The bytes are then copied
  // unchanged into char16_t, which fits a little-endian host.
  if (!Convert("UTF-16LE", AIconvName, reinterpret_cast<const char*>(AIn.data()), AIn.size(), out)) return false;
  AOut.assign(out.size() / 2, u'\0');
  std::memcpy(AOut.data(), out.data(), AOut.size() * 2);
  return true;
}

bool ReferenceEncode(uint32_t, const char* AIconvName, const std::u16string& AIn, std::vector<uint8_t>& AOut) {
  std::string out;
  if (!Convert(AIconvName, "UTF-16LE", reinterpret_cast<const char*>(AIn.data()), AIn.size() * 2, out)) return false;
  AOut.assign(out.begin(), out.end());
  return true;
}
#endif

}  // namespace vlk::test
