#include "updater/UpdaterConfig.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "platform/os/SafeFiles.h"
#include "platform/os/SignerIdentity.h"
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

namespace {
String BesideConfig(const String& ConfigFile, const char16_t* Extension) {
  String ext = ExtractFileExt(ConfigFile);
  return ConfigFile.substr(0, ConfigFile.size() - ext.size()) + Extension;
}
}  // namespace

String DefaultKeyFilePath(const String& ConfigFile) { return BesideConfig(ConfigFile, u".key"); }

String UpdaterLogPath(const String& ConfigFile) { return BesideConfig(ConfigFile, u".log"); }

std::vector<uint8_t> ReadKeyFile(const String& FileName) {
  SecretText text;
  try {
    text.Text = ReadProtectedFile(FileName, u"key file", frOwnerOnly, 4096);
  } catch (const EUnsafeFileError& e) {
    Fail(e.Message());
  }
  return KeyFromText(text.Text, FileName);
}

std::vector<uint8_t> KeyFromText(const std::string& Text, const String& Source) {
  SecretText hex;
  hex.Text = Trim8(Text);
  SecretBytes key;
  if (hex.Text.size() == 2 * kKeySize) {
    for (size_t i = 0; i < kKeySize; ++i) {
      char pair[3] = {hex.Text[2 * i], hex.Text[2 * i + 1], 0};
      char* end = nullptr;
      long v = std::strtol(pair, &end, 16);
      if (end != pair + 2 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') break;
      key.Bytes.push_back(static_cast<uint8_t>(v));
    }
  }
  if (key.Bytes.size() != kKeySize)
    Fail(Format(u"The key file \"%s\" does not hold a key (64 hexadecimal digits).", {Source}));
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
  try {
    std::unique_ptr<TOwnedFileStream> file = CreateNewFile(FileName, 0600);
    try {
      file->WriteBuffer(hex.Text.data(), static_cast<int64_t>(hex.Text.size()));
      if (!file->Flush()) throw EWriteError(u"Stream write error");
    } catch (const Exception&) {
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

namespace {

// What a parse collects besides the configuration itself.
struct Parsed {
  TUpdaterConfig Config;
  String ProtectedPassword;
  bool SawTls = false;
};

String Quoted(const String& s) { return u"\"" + s + u"\""; }

void ReadPort(Parsed& p, const String& value, const String& source) {
  const std::string text = StringToUtf8(value);
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 1 || port > 65535)
    Fail(Format(u"The port %s in \"%s\" is not a number from 1 to 65535.", {Quoted(value), source}));
  p.Config.Port = static_cast<uint16_t>(port);
}

void ReadTls(Parsed& p, const String& value, const String& source) {
  if (value == u"require")
    p.Config.Tls = uctRequire;
  else if (value == u"none")
    p.Config.Tls = uctNone;
  else
    Fail(Format(u"The setting \"TLS\" in \"%s\" must be \"require\" or \"none\", not %s.", {source, Quoted(value)}));
  p.SawTls = true;
}

void ReadAllowSha1(Parsed& p, const String& value, const String& source) {
  if (value != u"yes" && value != u"no")
    Fail(Format(u"The setting \"AllowSHA1\" in \"%s\" must be \"yes\" or \"no\", not %s.", {source, Quoted(value)}));
  p.Config.AllowSHA1 = value == u"yes";
}

// One row per setting: its name in the file, how a value is taken in, and
// the value written out (empty: the line is left out).
struct Setting {
  const char* Name;
  void (*Read)(Parsed&, const String& Value, const String& Source);
  String (*Write)(const TUpdaterConfig&, const String& ProtectedPassword);
};

template <String TUpdaterConfig::*Field>
void ReadText(Parsed& p, const String& value, const String&) {
  p.Config.*Field = value;
}
template <String TUpdaterConfig::*Field>
String WriteText(const TUpdaterConfig& c, const String&) {
  return c.*Field;
}

const Setting kSettings[] = {
    {"Host", ReadText<&TUpdaterConfig::Host>, WriteText<&TUpdaterConfig::Host>},
    {"Port", ReadPort,
     [](const TUpdaterConfig& c, const String&) { return c.Port == 21 ? String() : IntToStr(c.Port); }},
    {"Username", ReadText<&TUpdaterConfig::Username>, WriteText<&TUpdaterConfig::Username>},
    {"Password", [](Parsed& p, const String& v, const String&) { p.ProtectedPassword = v; },
     [](const TUpdaterConfig&, const String& protectedPassword) { return protectedPassword; }},
    {"TLS", ReadTls,
     [](const TUpdaterConfig& c, const String&) { return String(c.Tls == uctRequire ? u"require" : u"none"); }},
    {"TLSCAFile", ReadText<&TUpdaterConfig::TLSCAFile>, WriteText<&TUpdaterConfig::TLSCAFile>},
    {"TLSPin", ReadText<&TUpdaterConfig::TLSPin>, WriteText<&TUpdaterConfig::TLSPin>},
    {"Publisher", ReadText<&TUpdaterConfig::Publisher>, WriteText<&TUpdaterConfig::Publisher>},
    {"PublisherPin", ReadText<&TUpdaterConfig::PublisherPin>, WriteText<&TUpdaterConfig::PublisherPin>},
    {"CAFile", ReadText<&TUpdaterConfig::CAFile>, WriteText<&TUpdaterConfig::CAFile>},
    {"AllowSHA1", ReadAllowSha1,
     [](const TUpdaterConfig& c, const String&) { return c.AllowSHA1 ? String(u"yes") : String(); }},
    {"Opener", ReadText<&TUpdaterConfig::Opener>, WriteText<&TUpdaterConfig::Opener>},
    {"KeyFile", ReadText<&TUpdaterConfig::KeyFile>, WriteText<&TUpdaterConfig::KeyFile>},
};

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxTrustedBytes = 8u << 20;

// The certificate files must pass the rules the updater applies when it
// uses them; finding that out here gives one clear message up front.
void CheckCertificateFile(const String& FileName, const String& Role) {
  try {
    if (DirectoryExists(FileName))
      ReadProtectedFolder(FileName, Role + u" folder", kMaxTrustedBytes);
    else
      ReadProtectedFile(FileName, Role + u" file", frNoChangesByOthers, kMaxTrustedBytes);
  } catch (const EUnsafeFileError& e) {
    Fail(e.Message());
  }
}

}  // namespace

void CheckUpdaterConfig(const TUpdaterConfig& c, const String& Source) {
  const struct {
    const char16_t* name;
    bool missing;
  } required[] = {{u"Host", c.Host.empty()}, {u"Username", c.Username.empty()}};
  for (const auto& r : required)
    if (r.missing) Fail(Format(u"The setting \"%s\" is missing from \"%s\".", {r.name, Source}));
  if (c.Publisher.empty() && c.PublisherPin.empty())
    Fail(
        Format(u"Neither \"Publisher\" nor \"PublisherPin\" is set in \"%s\": no program could be trusted.", {Source}));
  if (!c.Publisher.empty() && !ParseDistinguishedName(c.Publisher))
    Fail(
        Format(u"The publisher %s in \"%s\" is not a whole distinguished name such as "
               u"\"CN=VLK Yazilim,O=VLK Yazilim A.S.,C=TR\".",
               {Quoted(c.Publisher), Source}));
  if (!c.PublisherPin.empty() && !ParsePins(c.PublisherPin))
    Fail(Format(u"The publisher pin in \"%s\" is not a SHA-256 fingerprint (64 hexadecimal digits).", {Source}));
  if (c.CAFile.empty())
    Fail(
        Format(u"The setting \"CAFile\" is missing from \"%s\": only the roots named there are trusted for code "
               u"signing.",
               {Source}));
  if (!c.TLSPin.empty()) {
    const auto pins = ParsePins(c.TLSPin);
    if (!pins || pins->size() != 1)
      Fail(Format(u"The server pin in \"%s\" is not one SHA-256 fingerprint (64 hexadecimal digits).", {Source}));
  }
  if (c.Tls == uctNone && (!c.TLSCAFile.empty() || !c.TLSPin.empty()))
    Fail(Format(u"\"TLSCAFile\" and \"TLSPin\" in \"%s\" need \"TLS = require\".", {Source}));
}

TUpdaterConfig ParseUpdaterConfig(std::string_view Text, const String& Source, String& ProtectedPassword) {
  Parsed parsed;
  bool seen[std::size(kSettings)] = {};
  int number = 0;
  for (size_t at = 0; at < Text.size();) {
    size_t end = Text.find('\n', at);
    if (end == std::string_view::npos) end = Text.size();
    const std::string t = Trim8(std::string(Text.substr(at, end - at)));
    at = end + 1;
    ++number;
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) Fail(Format(u"Line %d of \"%s\" is not of the form Name = value.", {number, Source}));
    const std::string name = Trim8(t.substr(0, eq));
    const String value = Utf8ToString(Trim8(t.substr(eq + 1)));
    const auto setting =
        std::find_if(std::begin(kSettings), std::end(kSettings), [&](const Setting& s) { return name == s.Name; });
    if (setting == std::end(kSettings))
      Fail(Format(u"Unknown setting \"%s\" in line %d of \"%s\".", {Utf8ToString(name), number, Source}));
    bool& once = seen[setting - std::begin(kSettings)];
    if (once) Fail(Format(u"The setting \"%s\" appears twice in \"%s\".", {Utf8ToString(name), Source}));
    once = true;
    setting->Read(parsed, value, Source);
  }
  // Written before TLS could be chosen: such a file keeps working, in the clear.
  if (!parsed.SawTls) parsed.Config.Tls = uctNone;
  if (parsed.ProtectedPassword.empty()) Fail(Format(u"The setting \"Password\" is missing from \"%s\".", {Source}));
  CheckUpdaterConfig(parsed.Config, Source);
  ProtectedPassword = parsed.ProtectedPassword;
  return parsed.Config;
}

std::string FormatUpdaterConfig(const TUpdaterConfig& Config, const String& ProtectedPassword) {
  std::string out =
      "# VLK Update configuration. The password is encrypted with the key in\n"
      "# the key file; write this file with VLK_UpdateConfig.\n";
  for (const Setting& s : kSettings) {
    const String value = s.Write(Config, ProtectedPassword);
    if (value.find_first_of(u"\r\n") != String::npos) Fail(u"A setting may not contain a line break.");
    if (!value.empty()) out += std::string(s.Name) + " = " + StringToUtf8(value) + "\n";
  }
  return out;
}

TUpdaterConfig LoadUpdaterConfig(const String& FileName) {
  SecretText text;
  try {
    text.Text = ReadProtectedFile(FileName, u"updater configuration", frNoChangesByOthers, kMaxConfigBytes);
  } catch (const EUnsafeFileError& e) {
    Fail(e.Message());
  }
  String protectedPassword;
  TUpdaterConfig c = ParseUpdaterConfig(text.Text, FileName, protectedPassword);
  CheckCertificateFile(c.CAFile, u"trusted certificates");
  if (!c.TLSCAFile.empty()) CheckCertificateFile(c.TLSCAFile, u"server certificates");
  if (c.KeyFile.empty()) c.KeyFile = DefaultKeyFilePath(FileName);
  SecretBytes key;
  key.Bytes = ReadKeyFile(c.KeyFile);
  c.Password = UnprotectPassword(protectedPassword, key.Bytes);
  return c;
}

void SaveUpdaterConfig(const String& FileName, const TUpdaterConfig& Config) {
  CheckUpdaterConfig(Config, FileName);
  CheckCertificateFile(Config.CAFile, u"trusted certificates");
  if (!Config.TLSCAFile.empty()) CheckCertificateFile(Config.TLSCAFile, u"server certificates");
  String keyFile = Config.KeyFile.empty() ? DefaultKeyFilePath(FileName) : Config.KeyFile;
  if (!FileExists(keyFile)) CreateKeyFile(keyFile);
  SecretBytes key;
  key.Bytes = ReadKeyFile(keyFile);
  const std::string text = FormatUpdaterConfig(Config, ProtectPassword(Config.Password, key.Bytes));

  // Written beside the target and put in its place durably, so a failure or
  // a crash leaves the old file.
  String temp;
  try {
    std::unique_ptr<TOwnedFileStream> file =
        CreateUniqueFile(ExtractFilePath(ExpandFileName(FileName)), ExtractFileName(FileName) + u".", u".tmp", 0600);
    temp = file->FileName();
    file->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    file.reset();
    if (!ReplaceFileDurably(temp, FileName)) RaiseLastOSError();
  } catch (const Exception& e) {
    if (!temp.empty()) DeleteFile(temp);
    Fail(Format(u"The configuration \"%s\" cannot be written: %s", {FileName, e.Message()}));
  }
}

}  // namespace vlk
