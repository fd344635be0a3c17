// The updater's own configuration: which server to fetch from, with which
// account and how securely, whose code signature to accept and which roots
// vouch for it. It lives in a text file of "Name = value" lines outside the
// program; the password in it is encrypted (AES-256-GCM) under a key kept in
// a separate file only its owner can read. Because the file decides what
// runs, it is only read when nobody but its owner (the user or root) can
// change it, and so are the certificate files it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Strings.h"

namespace vlk {

// Every configuration problem, with a message that names the file and the
// setting but never the password or the key.
VLK_DECLARE_EXCEPTION(EUpdaterConfigError, Exception);

// How the update session is protected.
enum TUpdaterTls {
  // Explicit TLS on the control and data connections (AUTH TLS, PROT P), the
  // server's certificate checked; no login in the clear.
  uctRequire,
  // Plain FTP: the password crosses the network readable by anyone on the way.
  uctNone,
};

// The default and the bounds of NetworkTimeout, in seconds.
inline constexpr int32_t kDefaultNetworkTimeout = 60;
inline constexpr int32_t kMaxNetworkTimeout = 3600;
// NetworkTimeout from its text: a whole number of seconds from 1 to
// kMaxNetworkTimeout; EUpdaterConfigError naming Source otherwise.
int32_t ParseNetworkTimeout(const String& Value, const String& Source);

struct TUpdaterConfig {
  String Host;         // one server or several: see ParseHostList
  uint16_t Port = 21;  // for a host that names no port of its own
  String Username;
  String Password;         // in the clear only in memory
  String Publisher;        // expected signer as a distinguished name ("CN=...,O=...,C=...")
  String PublisherPin;     // SHA-256 of the signer's certificate or public key; with or instead of Publisher
  String CAFile;           // the only roots trusted for code signing (PEM file or folder; may hold CRLs)
  bool AllowSHA1 = false;  // SHA-1 signatures, for a legacy publisher only
  TUpdaterTls Tls = uctRequire;
  String TLSCAFile;  // roots for the server's certificate; empty: the system's trust store
  String TLSPin;     // SHA-256 of the server's certificate, checked on top; optional
  String Opener;     // program that opens the started file (Linux); optional
  String KeyFile;    // where the password key is (Linux); empty: beside the configuration
  // Seconds the network part of a run (connect, login, size, the start of
  // the download) may take in all; the transfer itself then has its stall rule.
  int32_t NetworkTimeout = kDefaultNetworkTimeout;
};

// One server of the configuration's host list.
struct TUpdaterServer {
  String Host;  // a name or an address; an IPv6 address without brackets
  uint16_t Port = 21;
  bool operator==(const TUpdaterServer&) const = default;
};
// The servers of a "Host" setting: "HOST[:PORT][,HOST[:PORT]...]", an IPv6
// address in brackets ("[::1]:2121"), spaces around an entry allowed. An entry
// without a port takes DefaultPort. An empty or malformed entry raises
// EUpdaterConfigError naming it and Source.
std::vector<TUpdaterServer> ParseHostList(const String& Hosts, uint16_t DefaultPort, const String& Source);
// "host:port", or "[address]:port" for an IPv6 address, as logs and messages name a server.
String ServerText(const TUpdaterServer& Server);

// The configuration file: $VLK_UPDATE_CONFIG when set, else
// "VLK_Update21.conf" in the program's folder when that exists, else the
// user's own: $XDG_CONFIG_HOME (or ~/.config) / vlk-update / updater.conf on
// Linux, %APPDATA%\VLK Update\updater.conf on Windows.
String DefaultUpdaterConfigPath();
// The key file used when the configuration names none: the configuration's
// path with ".key" in place of its extension.
String DefaultKeyFilePath(const String& ConfigFile);
// The updater's log beside its configuration: ".log" in place of the extension.
String UpdaterLogPath(const String& ConfigFile);
// What the last install recorded, beside the configuration: ".state" in
// place of the extension.
String UpdaterStatePath(const String& ConfigFile);

// The text form. Parsing checks every line, name and value and that what the
// updater needs is there; the password stays in its protected form, given
// back in ProtectedPassword. A text without a TLS line is one written before
// that setting existed and means uctNone. Source names the text in messages.
TUpdaterConfig ParseUpdaterConfig(std::string_view Text, const String& Source, String& ProtectedPassword);
// The text of Config with the password in its protected form.
std::string FormatUpdaterConfig(const TUpdaterConfig& Config, const String& ProtectedPassword);
// The checks parsing makes on the values (Source names them in messages).
void CheckUpdaterConfig(const TUpdaterConfig& Config, const String& Source);

// Reads the file (and the certificate files it names) under the rules above
// and decrypts the password. Raises EUpdaterConfigError.
TUpdaterConfig LoadUpdaterConfig(const String& FileName);
// Writes the file (owner-only, durably replaced in one step, its folder made
// when missing), protecting the password as the host does (on Linux under the
// key file, which is created when missing). Refuses what LoadUpdaterConfig
// would refuse.
void SaveUpdaterConfig(const String& FileName, const TUpdaterConfig& Config);

// The host's protection of the stored password: the protected text for the
// file, and the password back from it (on Linux this also settles
// Config.KeyFile). Raise EUpdaterConfigError.
String ProtectStoredPassword(const String& Password, const String& ConfigFile, const TUpdaterConfig& Config);
String UnprotectStoredPassword(const String& Protected, const String& ConfigFile, TUpdaterConfig& Config);
// How the stored password is protected, in words for the companion command.
String PasswordProtectionText(const String& ConfigFile, const TUpdaterConfig& Config);

// The Linux protection. The key: 32 bytes, kept as hex text in a regular
// file that is the caller's own and that neither group nor others may access.
std::vector<uint8_t> ReadKeyFile(const String& FileName);
// The key from that text (Source names it in messages).
std::vector<uint8_t> KeyFromText(const std::string& Text, const String& Source);
// Creates a new random key file (mode 0600); fails if the file exists.
void CreateKeyFile(const String& FileName);

// "aes256gcm:" followed by base64 of nonce, cipher text and tag.
String ProtectPassword(const String& Password, const std::vector<uint8_t>& Key);
String UnprotectPassword(const String& Protected, const std::vector<uint8_t>& Key);

}  // namespace vlk
