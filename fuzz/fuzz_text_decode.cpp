// Bytes from outside decoded as text: UTF-8, UTF-16 in both byte orders,
// UTF-7, ASCII and the 8-bit mapping of the library's encodings, and the
// code pages behind the multi-byte encoding (single-byte, double-byte and
// stateful ones), also through the code-page functions directly.
//
// Input: byte 0 picks the encoding, the rest is the bytes. Decoding never
// raises. The checks: the counting pass agrees with the decoding pass, and
// for the Unicode encodings decoded text encodes and decodes to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "global/IdGlobal.h"
#include "platform/rtl/CodePages.h"

using namespace vlk;

namespace {

[[noreturn]] void Fail(const char* AWhat, int32_t AExpected, int32_t AGot) {
  std::fprintf(stderr, "%s: expected %d, got %d\n", AWhat, AExpected, AGot);
  std::abort();
}

const uint16_t kCodePages[] = {1252, 1254, 28591, 28599, 20866, 932, 936, 949, 950, 54936, 50220, 51932};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const TIdBytes bytes = in.Rest();

  IIdTextEncodingPtr enc;
  bool unicode = false;
  uint16_t codePage = 0;
  switch (mode % 8) {
    case 0:
      enc = UTF8TextEncoding();
      unicode = true;
      break;
    case 1:
      enc = UTF16LETextEncoding();
      unicode = true;
      break;
    case 2:
      enc = UTF16BETextEncoding();
      unicode = true;
      break;
    case 3:
      enc = UTF7TextEncoding();
      unicode = true;
      break;
    case 4:
      // Bytes above 127 decode to U+FFFD, which encodes as "?": no way back.
      enc = ASCIITextEncoding();
      break;
    case 5:
      enc = EightBitTextEncoding();
      unicode = true;
      break;
    default:
      codePage = kCodePages[(mode >> 3) % (sizeof kCodePages / sizeof kCodePages[0])];
      try {
        enc = TextEncodingForCodePage(codePage);
      } catch (const EIdException&) {
        return 0;  // this host's converter lacks the code page
      }
      break;
  }

  const int32_t count = enc->GetCharCount(bytes);
  const TIdWideChars chars = enc->GetChars(bytes);
  if (count != static_cast<int32_t>(chars.size()))
    Fail("character count and decoded length", count, static_cast<int32_t>(chars.size()));
  const String text = enc->GetString(bytes);
  if (text.size() != chars.size() || !std::equal(text.begin(), text.end(), chars.begin()))
    Fail("string and characters differ, length", static_cast<int32_t>(chars.size()), static_cast<int32_t>(text.size()));
  if (count > enc->GetMaxCharCount(static_cast<int32_t>(bytes.size())))
    Fail("more characters than the maximum", enc->GetMaxCharCount(static_cast<int32_t>(bytes.size())), count);

  // Decoding what was encoded from decoded text is the same text.
  const TIdBytes encoded = enc->GetBytes(text);
  if (enc->GetByteCount(text) != static_cast<int32_t>(encoded.size()))
    Fail("byte count and encoded length", enc->GetByteCount(text), static_cast<int32_t>(encoded.size()));
  if (unicode && enc->GetString(encoded) != text) {
    std::fprintf(stderr, "decoded text changed on the way back through the encoding\n");
    std::abort();
  }

  if (codePage != 0) {
    // The code-page function itself: the counting call and the converting
    // call agree, and a buffer one too short is refused without overrun.
    const int32_t n = static_cast<int32_t>(bytes.size());
    const int32_t need = MultiByteToWideChar(codePage, 0, bytes.data(), n, nullptr, 0);
    if (need > 0) {
      std::vector<char16_t> out(static_cast<size_t>(need));
      const int32_t got = MultiByteToWideChar(codePage, 0, bytes.data(), n, out.data(), need);
      if (got != need) Fail("code-page conversion length", need, got);
      if (need > 1) {
        std::vector<char16_t> small(static_cast<size_t>(need - 1));
        const int32_t short_ = MultiByteToWideChar(codePage, 0, bytes.data(), n, small.data(), need - 1);
        if (short_ != 0) Fail("a buffer one too short", 0, short_);
      }
    }
  }
  return 0;
}
