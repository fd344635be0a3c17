// The updater's configuration text ("Name = value" lines with an encrypted
// password), its key text, and the stored password entry, as a user or an
// installer leaves them; parsed from memory, no files.
//
// Input: byte 0 picks what is fed (the configuration, the key text, or the
// stored password entry alone); the rest is that text. Expected failures:
// EUpdaterConfigError only, whose message must never carry the decrypted
// password. A configuration that parses is written out and must parse back
// to the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "updater/UpdaterConfig.h"

using namespace vlk;

namespace {

std::vector<uint8_t> KeyBytes() {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

bool Same(const TUpdaterConfig& a, const TUpdaterConfig& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Username == b.Username && a.Publisher == b.Publisher &&
         a.PublisherPin == b.PublisherPin && a.CAFile == b.CAFile && a.AllowSHA1 == b.AllowSHA1 && a.Tls == b.Tls &&
         a.TLSCAFile == b.TLSCAFile && a.TLSPin == b.TLSPin && a.Opener == b.Opener && a.KeyFile == b.KeyFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  const std::string text(rest.begin(), rest.end());
  try {
    switch (mode % 3) {
      case 0: {
        String protectedPassword, again;
        const TUpdaterConfig c = ParseUpdaterConfig(text, u"fuzz.conf", protectedPassword);
        const TUpdaterConfig back = ParseUpdaterConfig(FormatUpdaterConfig(c, protectedPassword), u"fuzz.conf", again);
        if (!Same(c, back) || again != protectedPassword) std::abort();
        break;
      }
      case 1:
        (void)KeyFromText(text, u"fuzz.key");
        break;
      default: {
        const String password = UnprotectPassword(Utf8ToString(text), KeyBytes());
        (void)password;
        break;
      }
    }
  } catch (const EUpdaterConfigError& e) {
    // Only the decryption knows a password, and its message never shows it.
    if (StringToUtf8(e.Message()).find("pw-secret") != std::string::npos && text.find("pw-secret") == std::string::npos)
      std::abort();
  }
  return 0;
}
