// The updater configuration on Linux: the user's configuration under
// $XDG_CONFIG_HOME, and the password encrypted (AES-256-GCM) under a key kept
// in a file only its owner can read.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/Base64.h"
#include "platform/os/SafeFiles.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/OwnedPtr.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterConfigHost.h"

namespace vlk {
namespace {

// A stored blob is nonce, cipher text and tag in that order, so a 10-byte password makes 12 + 10 +
// 16 = 38 bytes before Base64.
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
// Marks how the entry was encrypted. The Windows configuration looks for the same text to tell
// that a password was stored on Linux, so both have to change together.
constexpr char kScheme[] = "aes256gcm:";
// Binds the cipher text to its purpose, so a blob made for something else is refused.
constexpr char kAad[] = "VLK Update password v1";

using CipherCtx = OwnedPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

[[noreturn]] void Fail(const String& message) { ConfigFail(message); }

}  // namespace

String DefaultUpdaterConfigPath() {
  if (const char* env = std::getenv("VLK_UPDATE_CONFIG"); env != nullptr && *env != '\0') return Utf8ToString(env);
  String beside = ExtractFilePath(ApplicationExeName()) + kConfigBesideProgram;
  if (FileExists(beside)) return beside;
  std::string base;
  // The variable counts only as an absolute path; a relative value is passed over and HOME
  // decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    // With no usable home the path beside the program is returned, although no file was found
    // there.
    return beside;
  }
  return Utf8ToString(base + "/vlk-update/updater.conf");
}

std::vector<uint8_t> ReadKeyFile(const String& FileName) {
  TSecretText text;
  try {
    text.Text = ReadProtectedFile(FileName, u"key file", frOwnerOnly, 4096);
  } catch (const EUnsafeFileError& e) {
    Fail(e.Message());
  }
  return KeyFromText(text.Text, FileName);
}

// A text of the wrong length skips the loop and a bad digit leaves it early; both leave the key
// short, and the size check behind the loop reports them. Trimming lets the newline that
// CreateKeyFile writes pass.
std::vector<uint8_t> KeyFromText(const std::string& Text, const String& Source) {
  TSecretText hex;
  hex.Text = TrimText(Text);
  TSecretBytes key;
  if (hex.Text.size() == 2 * kKeySize) {
    for (size_t i = 0; i < kKeySize; ++i) {
      char pair[3] = {hex.Text[2 * i], hex.Text[2 * i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(pair, &end, 16);
      // Both characters must have been consumed: "4g" stops after one and ends the loop. strtol
      // would also read "+5" as 5, so a leading sign or space is refused by itself.
      if (end != pair + 2 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') break;
      key.Bytes.push_back(static_cast<uint8_t>(v));
    }
  }
  if (key.Bytes.size() != kKeySize)
    Fail(Format(u"The key file \"%s\" does not hold a key (64 hexadecimal digits).", {Source}));
  // Moving hands the caller the buffer itself; returning the member plainly would copy the key.
  return std::move(key.Bytes);
}

void CreateKeyFile(const String& FileName) {
  TSecretBytes key;
  key.Bytes.resize(kKeySize);
  if (RAND_bytes(key.Bytes.data(), static_cast<int>(kKeySize)) != 1) Fail(u"No random numbers for a new key.");
  TSecretText hex;
  // Digit by digit, so no copy of the key is left outside the wiped text.
  for (uint8_t b : key.Bytes) {
    hex.Text += HexDigit(b >> 4);
    hex.Text += HexDigit(b);
  }
  hex.Text += '\n';
  try {
    std::unique_ptr<TOwnedFileStream> file = CreateNewFile(FileName, 0600);
    try {
      file->WriteBuffer(hex.Text.data(), static_cast<int64_t>(hex.Text.size()));
      // A failed flush is raised as a write error so that it takes the same cleanup path as a
      // failed write.
      if (!file->Flush()) throw EWriteError(u"Stream write error");
    } catch (const Exception&) {
      // The file is closed and then deleted. A partial key left behind would make
      // ProtectStoredPassword skip the creation next time and fail on reading it.
      file.reset();
      DeleteFile(FileName);
      throw;
    }
  } catch (const Exception& e) {
    Fail(Format(u"The key file \"%s\" cannot be created: %s", {FileName, e.Message()}));
  }
}

String ProtectPassword(const String& Password, const std::vector<uint8_t>& Key) {
  if (Key.size() != kKeySize) Fail(u"The password key has the wrong size.");
  TSecretText plain;
  plain.Text = StringToUtf8(Password);
  std::vector<uint8_t> blob(kNonceSize + plain.Text.size() + kTagSize);
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one; the same
  // password therefore gives a different text each time.
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) Fail(u"No random numbers for the password.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed: key and nonce, then kAad (a null output marks it as authenticated only,
  // and - 1 drops its closing NUL), then the password, and the tag once the final step is done.
  // The first failing step stops the chain.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Key.data(), blob.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &n,
                        reinterpret_cast<const unsigned char*>(plain.Text.data()),
                        static_cast<int>(plain.Text.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + plain.Text.size()) == 1;
  if (!ok) Fail(u"The password cannot be encrypted.");
  return Utf8ToString(kScheme + EncodeBase64(blob));
}

String UnprotectPassword(const String& Protected, const std::vector<uint8_t>& Key) {
  const String bad =
      u"The stored password cannot be decrypted: the key file does not match it or the entry is damaged.";
  std::string text = StringToUtf8(Protected);
  std::vector<uint8_t> blob;
  // An empty password gives a blob of exactly 12 + 16 = 28 bytes, so that length is still
  // accepted.
  if (Key.size() != kKeySize || text.rfind(kScheme, 0) != 0 || !DecodeBase64(text.substr(sizeof kScheme - 1), blob) ||
      blob.size() < kNonceSize + kTagSize)
    Fail(bad);
  const size_t len = blob.size() - kNonceSize - kTagSize;
  TSecretBytes plain;
  // The extra byte keeps the output pointer from being null for an empty password; OpenSSL would
  // take a null output for additional data.
  plain.Bytes.resize(len + 1);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  // The tag has to be set before the final step, which compares it. Until that succeeds the bytes
  // in plain are unverified, so nothing is returned from them earlier.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Key.data(), blob.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.Bytes.data(), &n, blob.data() + kNonceSize, static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + len) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.Bytes.data() + n, &m) == 1;
  if (!ok) Fail(bad);
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(plain.Bytes.data()), len));
}

String ProtectStoredPassword(const String& Password, const String& ConfigFile, const TUpdaterConfig& Config) {
  const String keyFile = Config.KeyFile.empty() ? DefaultKeyFilePath(ConfigFile) : Config.KeyFile;
  if (!FileExists(keyFile)) CreateKeyFile(keyFile);
  TSecretBytes key;
  // The key is read back even when it was just created, so a new file has to pass the same rules
  // that later runs apply to it.
  key.Bytes = ReadKeyFile(keyFile);
  return ProtectPassword(Password, key.Bytes);
}

String UnprotectStoredPassword(const String& Protected, const String& ConfigFile, TUpdaterConfig& Config) {
  // The default path is written into Config, so the caller sees which key file was used;
  // ProtectStoredPassword leaves its Config unchanged.
  if (Config.KeyFile.empty()) Config.KeyFile = DefaultKeyFilePath(ConfigFile);
  TSecretBytes key;
  key.Bytes = ReadKeyFile(Config.KeyFile);
  return UnprotectPassword(Protected, key.Bytes);
}

String PasswordProtectionText(const String& ConfigFile, const TUpdaterConfig& Config) {
  return u"encrypted with the key in " + (Config.KeyFile.empty() ? DefaultKeyFilePath(ConfigFile) : Config.KeyFile);
}

}  // namespace vlk
