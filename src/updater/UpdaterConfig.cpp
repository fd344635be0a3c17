/*
 * Turns "Name = value" text into a TUpdaterConfig and back, with one table, kSettings, driving
 * both directions. Loading reads the file, sends each line through the table into a Parsed, checks
 * the values together, then the certificate files, and decrypts the password last. Saving runs the
 * same checks before it touches the disk, then protects the password, formats the text and
 * replaces the file. Between file and memory the protected password travels beside the
 * configuration, not in it. A bad value ends in Fail, which does not return.
 */
#include "updater/UpdaterConfig.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "platform/os/SafeFiles.h"
#include "platform/os/SignerIdentity.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/Format.h"
#include "updater/UpdaterConfigHost.h"

namespace vlk {

// OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is not read again
// afterwards.
void WipeSecret(void* Data, size_t Length) { OPENSSL_cleanse(Data, Length); }

// Text of nothing but blanks has no first character to keep and gives an empty string. Otherwise "
// a b\r" has a = 1 and b = 3, so three characters, "a b", remain.
std::string TrimText(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

namespace {
// Must not return: callers go on to use the value they have just tested, such as the first
// character of an entry or a table row that was found.
[[noreturn]] void Fail(const String& message) { ConfigFail(message); }
}  // namespace

namespace {
// Cuts the extension by its length and appends the new one: "updater.conf" loses 5 characters and
// becomes "updater.key". A name without an extension just gets the new one added.
String BesideConfig(const String& ConfigFile, const char16_t* Extension) {
  String ext = ExtractFileExt(ConfigFile);
  return ConfigFile.substr(0, ConfigFile.size() - ext.size()) + Extension;
}
}  // namespace

String DefaultKeyFilePath(const String& ConfigFile) { return BesideConfig(ConfigFile, u".key"); }

String UpdaterLogPath(const String& ConfigFile) { return BesideConfig(ConfigFile, u".log"); }

String UpdaterStatePath(const String& ConfigFile) { return BesideConfig(ConfigFile, u".state"); }

namespace {
bool IsHostNameChar(Char c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' ||
         c == u'_';
}
bool IsIPv6Char(Char c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
}
}  // namespace

// Walks the text from comma to comma and stops at the first bad entry, so the caller gets either
// the whole list in its written order or an exception. The list is never empty, since an empty
// text already fails as entry 1.
std::vector<TUpdaterServer> ParseHostList(const String& Hosts, uint16_t DefaultPort, const String& Source) {
  std::vector<TUpdaterServer> servers;
  size_t at = 0;
  for (int number = 1;; ++number) {
    size_t comma = Hosts.find(u',', at);
    // The last entry has no comma after it; the end of the text stands in and also ends the loop
    // below. With "a," the second pass starts at the end, finds an empty entry and fails as entry
    // 2.
    if (comma == String::npos) comma = Hosts.size();
    const String entry = Utf8ToString(TrimText(StringToUtf8(Hosts.substr(at, comma - at))));
    const auto bad = [&](const char16_t* why) {
      Fail(entry.empty() ? Format(u"Entry %d of the host list \"%s\" in \"%s\" is empty.", {number, Hosts, Source})
                         : Format(u"The host \"%s\" in \"%s\" %s", {entry, Source, String(why)}));
    };
    // Has to come before the look at the entry's first character. The reason is left blank because
    // the message for an empty entry gives its position instead.
    if (entry.empty()) bad(u"");
    TUpdaterServer server{String(), DefaultPort};
    String port;
    if (entry[0] == u'[') {
      const size_t close = entry.find(u']');
      if (close == String::npos) bad(u"opens a bracket it does not close.");
      // For "[::1]:2121" the bracket closes at 4, so the host is the 3 characters "::1" and the
      // rest is ":2121". Empty brackets fail the test for a colon.
      server.Host = entry.substr(1, close - 1);
      if (server.Host.find(u':') == String::npos || !std::all_of(server.Host.begin(), server.Host.end(), IsIPv6Char))
        bad(u"is not an IPv6 address in brackets.");
      const String rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != u':') bad(u"has something other than \":PORT\" after its address.");
        port = rest.substr(1);
        if (port.empty()) bad(u"has no port after its colon.");
      }
    } else {
      // A single colon separates the port; a second one can only mean an unbracketed IPv6 address,
      // where the port could not be told from the last group.
      const size_t colon = entry.find(u':');
      if (colon != String::npos && entry.find(u':', colon + 1) != String::npos)
        bad(u"looks like an IPv6 address: write it in brackets, as in \"[::1]:21\".");
      // Without a colon the position is npos, and substr then takes the whole entry.
      server.Host = entry.substr(0, colon);
      if (colon != String::npos) {
        port = entry.substr(colon + 1);
        if (port.empty()) bad(u"has no port after its colon.");
      }
      if (server.Host.empty() || !std::all_of(server.Host.begin(), server.Host.end(), IsHostNameChar) ||
          server.Host.front() == u'-' || server.Host.front() == u'.')
        bad(u"is not a host name or IPv4 address (letters, digits, \"-\" and \".\").");
    }
    if (!port.empty()) {
      const std::string text = StringToUtf8(port);
      char* end = nullptr;
      const long number_ = std::strtol(text.c_str(), &end, 10);
      // The first character must be a digit because strtol would skip blanks and accept a sign. A
      // number too large for long comes back as the largest long and fails the upper bound.
      if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || number_ < 1 || number_ > 65535)
        bad(u"has a port that is not a number from 1 to 65535.");
      server.Port = static_cast<uint16_t>(number_);
    }
    servers.push_back(server);
    if (comma == Hosts.size()) break;
    at = comma + 1;
  }
  return servers;
}

// Writes what ParseHostList can read back: host "::1" with port 2121 gives "[::1]:2121". The colon
// in the host is what marks an IPv6 address.
String ServerText(const TUpdaterServer& Server) {
  const String host = Server.Host.find(u':') == String::npos ? Server.Host : u"[" + Server.Host + u"]";
  return host + u":" + IntToStr(Server.Port);
}

int32_t ParseNetworkTimeout(const String& Value, const String& Source) {
  const std::string text = StringToUtf8(Value);
  char* end = nullptr;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  // The whole text must be used up, so "90s" fails at the "s"; "0" and "3601" fail the bounds, and
  // "-5" fails on its first character.
  if (text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || seconds < 1 ||
      seconds > kMaxNetworkTimeout)
    Fail(Format(u"The network time-out \"%s\" in \"%s\" is not a number of seconds from 1 to %d.",
                {Value, Source, kMaxNetworkTimeout}));
  return static_cast<int32_t>(seconds);
}

namespace {

// What a parse collects besides the configuration itself.
struct Parsed {
  TUpdaterConfig Config;
  String ProtectedPassword;
  // Tls alone cannot show whether the file had a TLS line, as its default is uctRequire; this flag
  // lets ParseUpdaterConfig tell the two cases apart.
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

void ReadNetworkTimeout(Parsed& p, const String& value, const String& source) {
  p.Config.NetworkTimeout = ParseNetworkTimeout(value, source);
}

void ReadTls(Parsed& p, const String& value, const String& source) {
  // The comparison is exact, so "Require" is refused rather than taken as either mode.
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
  // Leaving a line out is only right where reading a file without it gives the same value again.
  String (*Write)(const TUpdaterConfig&, const String& ProtectedPassword);
};

// One function is made for each String member named in the table, so plain text settings need no
// reader or writer of their own. Nothing is checked here; CheckUpdaterConfig does that once all
// lines are in.
template <String TUpdaterConfig::*Field>
void ReadText(Parsed& p, const String& value, const String&) {
  p.Config.*Field = value;
}
template <String TUpdaterConfig::*Field>
String WriteText(const TUpdaterConfig& c, const String&) {
  return c.*Field;
}

// Row order is the order of lines in a written file, and a row's index is its place in the
// parser's list of names already seen. Port 21, a time-out of 60 and a false AllowSHA1 are left
// out since they equal the defaults. TLS is written in both modes, because a missing line is read
// as uctNone.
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
    {"NetworkTimeout", ReadNetworkTimeout,
     [](const TUpdaterConfig& c, const String&) {
       return c.NetworkTimeout == kDefaultNetworkTimeout ? String() : IntToStr(c.NetworkTimeout);
     }},
};

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxTrustedBytes = 8u << 20;

// The certificate files must pass the rules the updater applies when it
// uses them; finding that out here gives one clear message up front.
void CheckCertificateFile(const String& FileName, const String& Role) {
  // The contents are dropped here; only whether the read is allowed matters. An EUnsafeFileError
  // is turned into a configuration error, while other exceptions pass through.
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

// Looks at values only, not at files or the password, so it serves parsed text and a configuration
// built in code alike. The first problem found is the one reported.
void CheckUpdaterConfig(const TUpdaterConfig& c, const String& Source) {
  const struct {
    const char16_t* name;
    bool missing;
  } required[] = {{u"Host", c.Host.empty()}, {u"Username", c.Username.empty()}};
  for (const auto& r : required)
    if (r.missing) Fail(Format(u"The setting \"%s\" is missing from \"%s\".", {r.name, Source}));
  // Called for its checks alone; the list is thrown away.
  ParseHostList(c.Host, c.Port, Source);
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
  // Exactly one fingerprint is accepted here, whereas PublisherPin passes with whatever number
  // ParsePins makes of it.
  if (!c.TLSPin.empty()) {
    const auto pins = ParsePins(c.TLSPin);
    if (!pins || pins->size() != 1)
      Fail(Format(u"The server pin in \"%s\" is not one SHA-256 fingerprint (64 hexadecimal digits).", {Source}));
  }
  // Matters for a configuration that was not parsed. The value goes back through its text to raise
  // the usual message: 0 becomes "0" and fails the lower bound.
  if (c.NetworkTimeout < 1 || c.NetworkTimeout > kMaxNetworkTimeout)
    ParseNetworkTimeout(IntToStr(c.NetworkTimeout), Source);
  // Without TLS these two would have no effect, so they are refused instead of being silently
  // ignored. A file that sets TLSPin but has no TLS line ends here too.
  if (c.Tls == uctNone && (!c.TLSCAFile.empty() || !c.TLSPin.empty()))
    Fail(Format(u"\"TLSCAFile\" and \"TLSPin\" in \"%s\" need \"TLS = require\".", {Source}));
}

TUpdaterConfig ParseUpdaterConfig(std::string_view Text, const String& Source, String& ProtectedPassword) {
  Parsed parsed;
  bool seen[std::size(kSettings)] = {};
  int number = 0;
  for (size_t at = 0; at < Text.size();) {
    size_t end = Text.find('\n', at);
    // The last line may lack its line feed. The next start is then one past the end of the text,
    // which stops the loop.
    if (end == std::string_view::npos) end = Text.size();
    const std::string t = TrimText(std::string(Text.substr(at, end - at)));
    at = end + 1;
    ++number;
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Only the first "=" separates, so "Publisher = CN=A,O=B" gives the value "CN=A,O=B".
    const size_t eq = t.find('=');
    if (eq == std::string::npos) Fail(Format(u"Line %d of \"%s\" is not of the form Name = value.", {number, Source}));
    const std::string name = TrimText(t.substr(0, eq));
    const String value = Utf8ToString(TrimText(t.substr(eq + 1)));
    const auto setting =
        std::find_if(std::begin(kSettings), std::end(kSettings), [&](const Setting& s) { return name == s.Name; });
    if (setting == std::end(kSettings))
      Fail(Format(u"Unknown setting \"%s\" in line %d of \"%s\".", {Utf8ToString(name), number, Source}));
    bool& once = seen[setting - std::begin(kSettings)];
    // Repeats are refused so that neither the first nor the last value wins unnoticed. A line with
    // an empty value counts as an appearance as well.
    if (once) Fail(Format(u"The setting \"%s\" appears twice in \"%s\".", {Utf8ToString(name), Source}));
    once = true;
    setting->Read(parsed, value, Source);
  }
  // Written before TLS could be chosen: such a file keeps working, in the clear.
  if (!parsed.SawTls) parsed.Config.Tls = uctNone;
  // Tested here because CheckUpdaterConfig never sees the protected text. Only its presence is
  // checked; whether it can be decrypted shows in LoadUpdaterConfig.
  if (parsed.ProtectedPassword.empty()) Fail(Format(u"The setting \"Password\" is missing from \"%s\".", {Source}));
  CheckUpdaterConfig(parsed.Config, Source);
  // Set only after every check has passed, so a failed parse leaves the caller's string as it was.
  ProtectedPassword = parsed.ProtectedPassword;
  return parsed.Config;
}

std::string FormatUpdaterConfig(const TUpdaterConfig& Config, const String& ProtectedPassword) {
  std::string out =
      "# VLK Update configuration, written by VLK_UpdateConfig. The password is\n"
      "# stored protected, never in clear text.\n";
  for (const Setting& s : kSettings) {
    const String value = s.Write(Config, ProtectedPassword);
    // The part after a line break would be read back as a line of its own.
    if (value.find_first_of(u"\r\n") != String::npos) Fail(u"A setting may not contain a line break.");
    if (!value.empty()) out += std::string(s.Name) + " = " + StringToUtf8(value) + "\n";
  }
  return out;
}

TUpdaterConfig LoadUpdaterConfig(const String& FileName) {
  TSecretText text;
  try {
    text.Text = ReadProtectedFile(FileName, u"updater configuration", frNoChangesByOthers, kMaxConfigBytes);
  } catch (const EUnsafeFileError& e) {
    Fail(e.Message());
  }
  String protectedPassword;
  TUpdaterConfig c = ParseUpdaterConfig(text.Text, FileName, protectedPassword);
  CheckCertificateFile(c.CAFile, u"trusted certificates");
  if (!c.TLSCAFile.empty()) CheckCertificateFile(c.TLSCAFile, u"server certificates");
  // Comes last, so no password is decrypted for a configuration that is refused. The call takes c
  // by reference and may settle its KeyFile, which the caller then gets with the result.
  c.Password = UnprotectStoredPassword(protectedPassword, FileName, c);
  return c;
}

void SaveUpdaterConfig(const String& FileName, const TUpdaterConfig& Config) {
  // All checks run before the folder, the key file or the configuration is written, so a refused
  // configuration changes nothing on disk.
  CheckUpdaterConfig(Config, FileName);
  CheckCertificateFile(Config.CAFile, u"trusted certificates");
  if (!Config.TLSCAFile.empty()) CheckCertificateFile(Config.TLSCAFile, u"server certificates");
  // The user's own folder may not be there yet on a first run.
  std::error_code ignored;
  // Needed before ProtectStoredPassword, which on Linux may have to create the key file in this
  // same folder. An error is not reported here because the write below then fails with a message
  // of its own.
  std::filesystem::create_directories(std::filesystem::path(ExtractFileDir(ExpandFileName(FileName))), ignored);
  const std::string text = FormatUpdaterConfig(Config, ProtectStoredPassword(Config.Password, FileName, Config));

  try {
    ReplacePrivateFile(FileName, text);
  } catch (const Exception& e) {
    Fail(Format(u"The configuration \"%s\" cannot be written: %s", {FileName, e.Message()}));
  }
}

// Readers see either the old file or the complete new one, as the text goes to a temporary file
// that then takes the place of FileName.
void ReplacePrivateFile(const String& FileName, const std::string& Text) {
  String temp;
  try {
    // The temporary file is made in the target's own folder, so the replacement does not cross
    // file systems, and with mode 0600 from the start, so the text is at no time open to others.
    std::unique_ptr<TOwnedFileStream> file =
        CreateUniqueFile(ExtractFilePath(ExpandFileName(FileName)), ExtractFileName(FileName) + u".", u".tmp", 0600);
    // Kept outside the try block because the handler needs the name after the stream is gone.
    temp = file->FileName();
    file->WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
    // Closes the file before it is moved; Windows may refuse to replace a file that is still open.
    file.reset();
    if (!ReplaceFileDurably(temp, FileName)) RaiseLastOSError();
  } catch (const Exception&) {
    // An empty name means the temporary file was never created. Otherwise the stream, local to the
    // try block, is already closed here and the file can be deleted before the same exception goes
    // on.
    if (!temp.empty()) DeleteFile(temp);
    throw;
  }
}

}  // namespace vlk
