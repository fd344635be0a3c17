// The updater configuration on Windows: the user's configuration under
// %APPDATA%\VLK Update, and the password protected by the system for the
// current user (DPAPI): only this Windows account, on this machine or with its
// roaming profile, can read it back, and no key file is needed.
#include <string>
#include <vector>

#include "platform/os/Base64.h"
#include "platform/os/win32/OsBridge.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterConfigHost.h"

namespace vlk {
namespace {

constexpr char kScheme[] = "dpapi:";
// Binds the blob to its purpose, so one made for something else is refused.
const std::vector<uint8_t> kEntropy = {'V', 'L', 'K', ' ', 'U', 'p', 'd', 'a', 't', 'e', ' ',
                                       'p', 'a', 's', 's', 'w', 'o', 'r', 'd', ' ', 'v', '1'};

}  // namespace

String DefaultUpdaterConfigPath() {
  if (std::optional<String> env = win32::HostEnvironment(u"VLK_UPDATE_CONFIG"); env && !env->empty()) return *env;
  String beside = ExtractFilePath(ApplicationExeName()) + kConfigBesideProgram;
  if (FileExists(beside)) return beside;
  const String appData = win32::HostRoamingAppData();
  if (appData.empty()) return beside;
  return IncludeTrailingPathDelimiter(appData) + u"VLK Update\\updater.conf";
}

String ProtectStoredPassword(const String& Password, const String&, const TUpdaterConfig&) {
  TSecretText plain;
  plain.Text = StringToUtf8(Password);
  TSecretBytes bytes;
  bytes.Bytes.assign(plain.Text.begin(), plain.Text.end());
  std::vector<uint8_t> blob;
  if (!win32::HostProtectForUser(bytes.Bytes, kEntropy, u"VLK Update", blob))
    ConfigFail(u"The password cannot be protected for this Windows user.");
  return Utf8ToString(kScheme + EncodeBase64(blob));
}

String UnprotectStoredPassword(const String& Protected, const String& ConfigFile, TUpdaterConfig&) {
  const std::string text = StringToUtf8(Protected);
  std::vector<uint8_t> blob;
  if (text.rfind(kScheme, 0) != 0) {
    if (text.rfind("aes256gcm:", 0) == 0)
      ConfigFail(
          Format(u"The password in \"%s\" was stored on Linux; write the configuration again on this "
                 u"computer with VLK_UpdateConfig.",
                 {ConfigFile}));
    ConfigFail(u"The stored password cannot be decrypted: the entry is damaged.");
  }
  TSecretBytes plain;
  if (!DecodeBase64(text.substr(sizeof kScheme - 1), blob) || blob.empty() ||
      !win32::HostUnprotectForUser(blob, kEntropy, plain.Bytes))
    ConfigFail(
        u"The stored password cannot be decrypted: it was stored by another Windows user or on another computer, "
        u"or the entry is damaged.");
  return Utf8ToString(std::string(plain.Bytes.begin(), plain.Bytes.end()));
}

String PasswordProtectionText(const String&, const TUpdaterConfig&) {
  return u"protected for this Windows user by DPAPI";
}

}  // namespace vlk
