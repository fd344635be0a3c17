// Address texts from outside: the host a 227 or 229 reply names, a SOCKS
// proxy's bound address, a host the user configures. IPv6 literals (with
// "::" and IPv4 tails) and the classic IPv4 forms (a.b.c.d down to a single
// number, decimal, octal or hexadecimal parts).
//
// Input: the text. None of these raise (the address object is simply
// missing for a text that is neither). The checks: a text that reads as an
// IPv6 address gives the same address from its compressed and its canonical
// form, and an address object's own text reads back to the same address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "stack/IdIPAddress.h"

using namespace vlk;

namespace {

[[noreturn]] void Fail(const char* AWhat, const String& AText) {
  std::fprintf(stderr, "%s: %s\n", AWhat, StringToUtf8(AText).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const String text = fuzz::Latin1(in.Rest());

  // Texts are compared by the address they read as: the canonical form
  // keeps an IPv4 tail's leading zeros ("0102:0304"), the compressed form
  // does not.
  auto words = [](const String& AText, TIdIPv6Address& VWords) {
    bool err = true;
    TryIPv6TextToWords(AText, VWords, err);
    return !err;
  };
  const String canonical = CanonicalIPv6Text(text);
  const String compressed = CompressedIPv6Text(text);
  TIdIPv6Address address{};
  const bool isIPv6 = words(text, address);
  if (isIPv6 != !canonical.empty() || isIPv6 != !compressed.empty())
    Fail("the IPv6 readers disagree whether this is an address", text);
  if (isIPv6) {
    TIdIPv6Address other{};
    if (!words(canonical, other) || other != address) Fail("canonical form reads as another address", text);
    if (!words(compressed, other) || other != address) Fail("compressed form reads as another address", text);
    if (CompressedIPv6Text(compressed) != compressed) Fail("compressed form is not stable", text);
    if (!words(IPv6WordsToText(address), other) || other != address) Fail("written words read back differently", text);
  }

  bool err = false;
  (void)IPv4TextToNumber(text, err);

  for (TIdIPVersion version : {Id_IPv4, Id_IPv6}) {
    std::unique_ptr<TIdIPAddress> address = TIdIPAddress::MakeAddressObject(text, version);
    if (!address) continue;
    const String again = address->IPAddress();
    std::unique_ptr<TIdIPAddress> back = TIdIPAddress::MakeAddressObject(again, version);
    if (!back) Fail("an address's own text does not parse", text);
    bool cmpErr = false;
    if (address->CompareAddress(again, cmpErr) != 0 || cmpErr) Fail("an address differs from its own text", text);
    (void)address->HToNBytes();
  }
  if (auto any = TIdIPAddress::MakeAddressObject(text)) (void)any->IPAddress();
  return 0;
}
