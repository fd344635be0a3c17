#include "updater/UpdaterConfig.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"

namespace vlk {
namespace {

constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr char kScheme[] = "aes256gcm:";
// Binds the cipher text to its purpose, so a blob made for something else is refused.
constexpr char kAad[] = "VLK Update password v1";

// Clears secret bytes when they go out of scope.
struct SecretBytes {
  std::vector<uint8_t> Bytes;
  ~SecretBytes() {
    if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
  }
};
struct SecretText {
  std::string Text;
  ~SecretText() {
    if (!Text.empty()) OPENSSL_cleanse(Text.data(), Text.size());
  }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void Fail(const String& message) { throw EUpdaterConfigError(message); }

std::string Base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool FromBase64(const std::string& s, std::vector<uint8_t>& out) {
  if (s.empty() || s.size() % 4 != 0) return false;
  out.assign(s.size() / 4 * 3, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return false;
  size_t pad = (s[s.size() - 1] == '=') + (s[s.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string Trim8(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

String OctalMode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return Utf8ToString(buf);
}

}  // namespace

String DefaultUpdaterConfigPath() {
  if (const char* env = std::getenv("VLK_UPDATE_CONFIG"); env != nullptr && *env != '\0') return Utf8ToString(env);
  String beside = ExtractFilePath(ApplicationExeName()) + u"VLK_Update21.conf";
  if (FileExists(beside)) return beside;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return beside;
  }
  return Utf8ToString(base + "/vlk-update/updater.conf");
}

String DefaultKeyFilePath(const String& ConfigFile) {
  String ext = ExtractFileExt(ConfigFile);
  return ConfigFile.substr(0, ConfigFile.size() - ext.size()) + u".key";
}

std::vector<uint8_t> ReadKeyFile(const String& FileName) {
  std::string path = StringToUtf8(FileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) Fail(Format(u"The key file \"%s\" is a symbolic link; it must be a plain file.", {FileName}));
    Fail(Format(u"The key file \"%s\" cannot be opened: %s", {FileName, SysErrorMessage(e)}));
  }
  struct stat st {};
  SecretText text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode) && st.st_size <= 4096) {
    text.Text.resize(static_cast<size_t>(st.st_size));
    ok = ::read(fd, text.Text.data(), text.Text.size()) == static_cast<ssize_t>(text.Text.size());
  }
  ::close(fd);
  if (!ok || !S_ISREG(st.st_mode)) Fail(Format(u"The key file \"%s\" is not a readable plain file.", {FileName}));
  if (st.st_uid != ::geteuid())
    Fail(Format(u"The key file \"%s\" belongs to another user; it must be your own.", {FileName}));
  if ((st.st_mode & 077) != 0)
    Fail(Format(u"The key file \"%s\" can be read by other users (mode %s); restrict it with: chmod 600 \"%s\"",
                {FileName, OctalMode(st.st_mode), FileName}));
  std::string hex = Trim8(text.Text);
  SecretBytes key;
  if (hex.size() == 2 * kKeySize) {
    for (size_t i = 0; i < kKeySize; ++i) {
      char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(pair, &end, 16);
      if (end != pair + 2) break;
      key.Bytes.push_back(static_cast<uint8_t>(v));
    }
    OPENSSL_cleanse(hex.data(), hex.size());
  }
  if (key.Bytes.size() != kKeySize)
    Fail(Format(u"The key file \"%s\" does not hold a key (64 hexadecimal digits).", {FileName}));
  return std::move(key.Bytes);
}

void CreateKeyFile(const String& FileName) {
  SecretBytes key;
  key.Bytes.resize(kKeySize);
  if (RAND_bytes(key.Bytes.data(), static_cast<int>(kKeySize)) != 1) Fail(u"No random numbers for a new key.");
  SecretText hex;
  static const char digits[] = "0123456789abcdef";
  for (uint8_t b : key.Bytes) {
    hex.Text += digits[b >> 4];
    hex.Text += digits[b & 15];
  }
  hex.Text += '\n';
  std::string path = StringToUtf8(FileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail(Format(u"The key file \"%s\" cannot be created: %s", {FileName, SysErrorMessage(errno)}));
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, hex.Text.data(), hex.Text.size()) == static_cast<ssize_t>(hex.Text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    Fail(Format(u"The key file \"%s\" cannot be written.", {FileName}));
  }
}

String ProtectPassword(const String& Password, const std::vector<uint8_t>& Key) {
  if (Key.size() != kKeySize) Fail(u"The password key has the wrong size.");
  SecretText plain;
  plain.Text = StringToUtf8(Password);
  std::vector<uint8_t> blob(kNonceSize + plain.Text.size() + kTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) Fail(u"No random numbers for the password.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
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
  return Utf8ToString(kScheme + Base64(blob));
}

String UnprotectPassword(const String& Protected, const std::vector<uint8_t>& Key) {
  const String bad =
      u"The stored password cannot be decrypted: the key file does not match it or the entry is damaged.";
  std::string text = StringToUtf8(Protected);
  std::vector<uint8_t> blob;
  if (Key.size() != kKeySize || text.rfind(kScheme, 0) != 0 || !FromBase64(text.substr(sizeof kScheme - 1), blob) ||
      blob.size() < kNonceSize + kTagSize)
    Fail(bad);
  const size_t len = blob.size() - kNonceSize - kTagSize;
  SecretBytes plain;
  plain.Bytes.resize(len + 1);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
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

TUpdaterConfig LoadUpdaterConfig(const String& FileName) {
  std::ifstream in(StringToUtf8(FileName), std::ios::binary);
  if (!in) Fail(Format(u"The updater configuration \"%s\" cannot be read.", {FileName}));
  TUpdaterConfig c;
  String protectedPassword;
  std::string line;
  int number = 0;
  bool seen[8] = {};
  while (std::getline(in, line)) {
    ++number;
    std::string t = Trim8(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
      Fail(Format(u"Line %d of \"%s\" is not of the form Name = value.", {number, FileName}));
    std::string name = Trim8(t.substr(0, eq));
    String value = Utf8ToString(Trim8(t.substr(eq + 1)));
    static const char* const names[] = {"Host",      "Port",   "Username", "Password",
                                        "Publisher", "CAFile", "Opener",   "KeyFile"};
    int idx = -1;
    for (int i = 0; i < 8; ++i)
      if (name == names[i]) idx = i;
    if (idx < 0) Fail(Format(u"Unknown setting \"%s\" in line %d of \"%s\".", {Utf8ToString(name), number, FileName}));
    if (seen[idx]) Fail(Format(u"The setting \"%s\" appears twice in \"%s\".", {Utf8ToString(name), FileName}));
    seen[idx] = true;
    switch (idx) {
      case 0:
        c.Host = value;
        break;
      case 1: {
        std::string p = StringToUtf8(value);
        char* end = nullptr;
        long port = std::strtol(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || port < 1 || port > 65535)
          Fail(Format(u"The port \"%s\" in \"%s\" is not a number from 1 to 65535.", {value, FileName}));
        c.Port = static_cast<uint16_t>(port);
        break;
      }
      case 2:
        c.Username = value;
        break;
      case 3:
        protectedPassword = value;
        break;
      case 4:
        c.Publisher = value;
        break;
      case 5:
        c.CAFile = value;
        break;
      case 6:
        c.Opener = value;
        break;
      case 7:
        c.KeyFile = value;
        break;
    }
  }
  const struct {
    const char16_t* name;
    bool missing;
  } required[] = {{u"Host", c.Host.empty()},
                  {u"Username", c.Username.empty()},
                  {u"Password", protectedPassword.empty()},
                  {u"Publisher", c.Publisher.empty()}};
  for (const auto& r : required)
    if (r.missing) Fail(Format(u"The setting \"%s\" is missing from \"%s\".", {r.name, FileName}));
  if (c.KeyFile.empty()) c.KeyFile = DefaultKeyFilePath(FileName);
  SecretBytes key;
  key.Bytes = ReadKeyFile(c.KeyFile);
  c.Password = UnprotectPassword(protectedPassword, key.Bytes);
  return c;
}

void SaveUpdaterConfig(const String& FileName, const TUpdaterConfig& Config) {
  for (const String* v :
       {&Config.Host, &Config.Username, &Config.Publisher, &Config.CAFile, &Config.Opener, &Config.KeyFile})
    if (v->find_first_of(u"\r\n") != String::npos) Fail(u"A setting may not contain a line break.");
  if (Config.Host.empty() || Config.Username.empty() || Config.Publisher.empty())
    Fail(u"Host, user name and publisher are all needed.");
  String keyFile = Config.KeyFile.empty() ? DefaultKeyFilePath(FileName) : Config.KeyFile;
  if (!FileExists(keyFile)) CreateKeyFile(keyFile);
  SecretBytes key;
  key.Bytes = ReadKeyFile(keyFile);

  std::ostringstream out;
  out << "# VLK Update configuration. The password is encrypted with the key in\n"
      << "# the key file; write this file with VLK_UpdateConfig.\n"
      << "Host = " << StringToUtf8(Config.Host) << "\n";
  if (Config.Port != 21) out << "Port = " << Config.Port << "\n";
  out << "Username = " << StringToUtf8(Config.Username) << "\n"
      << "Password = " << StringToUtf8(ProtectPassword(Config.Password, key.Bytes)) << "\n"
      << "Publisher = " << StringToUtf8(Config.Publisher) << "\n";
  if (!Config.CAFile.empty()) out << "CAFile = " << StringToUtf8(Config.CAFile) << "\n";
  if (!Config.Opener.empty()) out << "Opener = " << StringToUtf8(Config.Opener) << "\n";
  if (!Config.KeyFile.empty()) out << "KeyFile = " << StringToUtf8(Config.KeyFile) << "\n";
  const std::string text = out.str();

  // Written beside the target and renamed over it, so a failure leaves the old file.
  const std::string path = StringToUtf8(FileName);
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail(Format(u"The configuration \"%s\" cannot be written: %s", {FileName, SysErrorMessage(errno)}));
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    Fail(Format(u"The configuration \"%s\" cannot be written: %s", {FileName, SysErrorMessage(e)}));
  }
}

}  // namespace vlk
