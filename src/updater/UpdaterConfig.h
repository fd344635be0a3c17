// The updater's own configuration: which server to fetch from, with which
// account, and whose code signature to accept. It lives in a text file of
// "Name = value" lines outside the program; the password in it is encrypted
// (AES-256-GCM) under a key kept in a separate file only its owner can read.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Strings.h"

namespace vlk {

// Every configuration problem, with a message that names the file and the
// setting but never the password or the key.
VLK_DECLARE_EXCEPTION(EUpdaterConfigError, Exception);

struct TUpdaterConfig {
  String Host;
  uint16_t Port = 21;
  String Username;
  String Password;   // in the clear only in memory
  String Publisher;  // expected signer of the downloaded program
  String CAFile;     // extra trusted roots (PEM); optional
  String Opener;     // program that opens the started file; optional
  String KeyFile;    // where the password key is; empty: beside the configuration
};

// The configuration file: $VLK_UPDATE_CONFIG when set, else
// "VLK_Update21.conf" in the program's folder when that exists, else
// $XDG_CONFIG_HOME (or ~/.config) / vlk-update / updater.conf.
String DefaultUpdaterConfigPath();
// The key file used when the configuration names none: the configuration's
// path with ".key" in place of its extension.
String DefaultKeyFilePath(const String& ConfigFile);

// Reads the file and decrypts the password. Raises EUpdaterConfigError.
TUpdaterConfig LoadUpdaterConfig(const String& FileName);
// Writes the file (owner-only, replaced in one step), encrypting the password
// under the key file, which is created when missing.
void SaveUpdaterConfig(const String& FileName, const TUpdaterConfig& Config);

// The key: 32 bytes, kept as hex text in a regular file that is the caller's
// own and that neither group nor others may access.
std::vector<uint8_t> ReadKeyFile(const String& FileName);
// Creates a new random key file (mode 0600); fails if the file exists.
void CreateKeyFile(const String& FileName);

// "aes256gcm:" followed by base64 of nonce, cipher text and tag.
String ProtectPassword(const String& Password, const std::vector<uint8_t>& Key);
String UnprotectPassword(const String& Protected, const std::vector<uint8_t>& Key);

}  // namespace vlk
