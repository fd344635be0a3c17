// The updater's configuration file ("Name = value" lines with an encrypted
// password) and its key file, as a user or an installer leaves them on disk.
//
// Input: byte 0 picks what is fed (the configuration, the key file, or the
// stored password entry alone); the rest is that file or text. The other
// file is a valid one. Expected failures: EUpdaterConfigError only, whose
// message must never carry the decrypted password.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "updater/UpdaterConfig.h"

using namespace vlk;

namespace {

const char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

std::vector<uint8_t> KeyBytes() {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// A configuration whose password entry decrypts with kKey to "pw-secret".
std::string ValidConfig() {
  static const std::string text =
      "Host = 127.0.0.1\nUsername = u\nPassword = " + StringToUtf8(ProtectPassword(u"pw-secret", KeyBytes())) +
      "\nPublisher = VLK Test Publisher\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  const std::string config = ValidConfig();
  try {
    switch (mode % 3) {
      case 0: {
        // The key file sits beside the configuration under its default name.
        fuzz::TScratchFolder::Write("updater.key", reinterpret_cast<const uint8_t*>(kKey), std::strlen(kKey), true);
        const std::string path = fuzz::TScratchFolder::Write("updater.conf", rest.data(), rest.size());
        (void)LoadUpdaterConfig(Utf8ToString(path));
        break;
      }
      case 1: {
        fuzz::TScratchFolder::Write("updater.key", rest.data(), rest.size(), true);
        const std::string path =
            fuzz::TScratchFolder::Write("updater.conf", reinterpret_cast<const uint8_t*>(config.data()), config.size());
        (void)LoadUpdaterConfig(Utf8ToString(path));
        break;
      }
      default:
        (void)UnprotectPassword(Utf8ToString(std::string(rest.begin(), rest.end())), KeyBytes());
        break;
    }
  } catch (const EUpdaterConfigError& e) {
    // The password of the valid file may show only if the input spelt it out.
    const std::string input(rest.begin(), rest.end());
    if (StringToUtf8(e.Message()).find("pw-secret") != std::string::npos &&
        input.find("pw-secret") == std::string::npos)
      std::abort();
  }
  return 0;
}
