// Writes the updater's configuration with its password protected, or checks
// an existing one. The password is never taken from the command line (other
// users could see it there): it is read from the terminal without echo, or
// from standard input when that is not a terminal or --password-stdin is given.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Modules.h"
#include "updater/ConsoleIO.h"
#include "updater/UpdaterConfig.h"

namespace {

using namespace vlk;

// Goes to standard output for --help and to standard error after a usage error. The option names
// are matched one by one in main, so a new option has to be added in both places.
const char kUsage[] =
    "usage: VLK_UpdateConfig [--config FILE] [--key-file FILE] --host HOST[:PORT][,HOST[:PORT]...]\n"
    "                        [--port N] --user NAME\n"
    "                        --ca-file FILE (--publisher DN | --publisher-pin SHA256 | both)\n"
    "                        [--tls-ca-file FILE] [--tls-pin SHA256] [--no-tls] [--allow-sha1]\n"
    "                        [--opener PROGRAM] [--network-timeout SECONDS] [--password-stdin]\n"
    "       VLK_UpdateConfig [--config FILE] --check\n"
    "Writes the VLK Update configuration (default: the file VLK_Update21 reads).\n"
    "The password is asked for on the terminal, without echo, and stored\n"
    "protected: on Linux encrypted under a key in an owner-only key file (created\n"
    "when missing), on Windows for the current Windows user only.\n"
    "  --host           the server, or several separated by commas (an IPv6 address\n"
    "                   in brackets: [::1]:2121); each run starts at one chosen at\n"
    "                   random and tries the others when it cannot connect or log in\n"
    "  --port           the port of a host that names none (default 21)\n"
    "  --ca-file        the only roots trusted for code signing (PEM file or folder,\n"
    "                   CRLs in it are checked)\n"
    "  --publisher      the signer's whole name, e.g. \"CN=VLK Yazilim,O=VLK Yazilim A.S.,C=TR\"\n"
    "  --publisher-pin  SHA-256 of the signer's certificate or public key (several: comma-separated)\n"
    "  --tls-ca-file    roots for the server's certificate (default: the system's)\n"
    "  --tls-pin        SHA-256 of the server's certificate, checked as well\n"
    "  --no-tls         plain FTP: the password is sent in clear text\n"
    "  --allow-sha1     accept SHA-1 signatures (only for a legacy publisher)\n"
    "  --key-file       where the password key is kept (Linux)\n"
    "  --opener         the program that opens the updated program (Linux)\n"
    "  --network-timeout  seconds that connecting, logging in and starting the\n"
    "                   download may take in all (default 60)\n";

}  // namespace

// Parses the arguments first, then either prints an existing configuration or writes a new one.
// The exit code is 0 on success, 2 for arguments refused while parsing or missing afterwards, and
// 1 when the work itself fails. A host list that ParseHostList refuses by an exception counts as
// the latter.
int main(int argc, char** argv) {
  // Before anything can load a library (see Modules.h).
  vlk::RestrictLibrarySearchToSystem();
  // Comes before the parsing because that already prints errors, which may repeat arguments in
  // UTF-8.
  PrepareConsoleOutput();
  const std::vector<std::string> args = CommandLineArguments(argc, argv);
  TUpdaterConfig c;
  String config;
  bool check = false, fromStdin = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it as an
    // option. It is taken whatever it looks like: "--user --check" sets the user name to "--check"
    // and requests no check.
    auto value = [&](String& into) {
      if (i + 1 >= args.size()) {
        std::cerr << "VLK_UpdateConfig: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      into = Utf8ToString(args[++i]);
    };
    if (a == "--config")
      value(config);
    else if (a == "--key-file")
      value(c.KeyFile);
    else if (a == "--host")
      value(c.Host);
    else if (a == "--user")
      value(c.Username);
    else if (a == "--publisher")
      value(c.Publisher);
    else if (a == "--publisher-pin")
      value(c.PublisherPin);
    else if (a == "--ca-file")
      value(c.CAFile);
    else if (a == "--tls-ca-file")
      value(c.TLSCAFile);
    else if (a == "--tls-pin")
      value(c.TLSPin);
    else if (a == "--no-tls")
      c.Tls = uctNone;
    else if (a == "--allow-sha1")
      c.AllowSHA1 = true;
    else if (a == "--opener")
      value(c.Opener);
    else if (a == "--network-timeout") {
      String t;
      value(t);
      try {
        // The text is parsed here, so a bad timeout ends the run with code 2 before any
        // configuration is touched.
        c.NetworkTimeout = ParseNetworkTimeout(t, u"--network-timeout");
      } catch (const EUpdaterConfigError& e) {
        std::cerr << "VLK_UpdateConfig: " << e.what() << "\n";
        return 2;
      }
    } else if (a == "--port") {
      String p;
      value(p);
      char* end = nullptr;
      std::string ps = StringToUtf8(p);
      long n = std::strtol(ps.c_str(), &end, 10);
      // The test on end refuses trailing text such as "21x". A number too large for long comes
      // back as the largest long and fails the range test, so the cast below cannot cut a value
      // down to a wrong port.
      if (ps.empty() || *end != '\0' || n < 1 || n > 65535) {
        std::cerr << "VLK_UpdateConfig: the port must be a number from 1 to 65535\n";
        return 2;
      }
      c.Port = static_cast<uint16_t>(n);
    } else if (a == "--password-stdin")
      fromStdin = true;
    else if (a == "--check")
      check = true;
    else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--password", 0) == 0) {
      // This prefix test has to stay behind the one for --password-stdin, which begins the same
      // way. It also catches forms such as --password=VALUE, and unlike the branch for unknown
      // arguments it does not print the argument, which may contain the password.
      std::cerr << "VLK_UpdateConfig: the password is not taken from the command line; it is asked for\n";
      return 2;
    } else {
      std::cerr << "VLK_UpdateConfig: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // Decided after the loop, so --config may stand anywhere; an empty value also selects the
  // default path.
  if (config.empty()) config = DefaultUpdaterConfigPath();

  try {
    if (check) {
      // Of the other options none matters here: the values collected in c are not looked at, and
      // everything printed comes from the loaded file. For the password only the way it is
      // protected is shown.
      TUpdaterConfig loaded = LoadUpdaterConfig(config);
      std::cout << "Configuration: " << StringToUtf8(config) << "\n"
                << "Host: " << StringToUtf8(loaded.Host) << "\n"
                << "Port: " << loaded.Port << "\n";
      for (const TUpdaterServer& s : ParseHostList(loaded.Host, loaded.Port, config))
        std::cout << "Server: " << StringToUtf8(ServerText(s)) << "\n";
      std::cout << "Username: " << StringToUtf8(loaded.Username) << "\n"
                << "Password: stored, " << StringToUtf8(PasswordProtectionText(config, loaded)) << "\n"
                << "TLS: " << (loaded.Tls == uctRequire ? "require" : "none (the password is sent in clear text)")
                << "\n";
      // The table points into loaded and copies nothing, so it must not outlive it. Settings left
      // empty are not printed.
      const std::pair<const char*, const String*> optional[] = {
          {"TLSCAFile", &loaded.TLSCAFile},       {"TLSPin", &loaded.TLSPin}, {"Publisher", &loaded.Publisher},
          {"PublisherPin", &loaded.PublisherPin}, {"CAFile", &loaded.CAFile}, {"Opener", &loaded.Opener}};
      for (const auto& [name, v] : optional)
        if (!v->empty()) std::cout << name << ": " << StringToUtf8(*v) << "\n";
      if (loaded.AllowSHA1) std::cout << "AllowSHA1: yes\n";
      std::cout << "NetworkTimeout: " << loaded.NetworkTimeout << " s\n";
      std::cout << "Log: " << StringToUtf8(UpdaterLogPath(config)) << "\n";
      return 0;
    }
    // Tested after the parsing because the options come in any order. One of the two ways to name
    // the publisher is enough, and --check has returned before this point.
    if (c.Host.empty() || c.Username.empty() || c.CAFile.empty() || (c.Publisher.empty() && c.PublisherPin.empty())) {
      std::cerr << "VLK_UpdateConfig: --host, --user, --ca-file and --publisher or --publisher-pin are needed\n"
                << kUsage;
      return 2;
    }
    // A mistyped host list is said before the password is asked for.
    ParseHostList(c.Host, c.Port, u"--host");
    // The warning does not stop the run; the configuration is still written with TLS off.
    if (c.Tls == uctNone)
      std::cout << "Warning: with --no-tls the updater sends the FTP password in clear text, readable by anyone "
                   "on the network path.\n";
    std::string password;
    // False means that no line could be read or, on a terminal, that its echo could not be turned
    // off. An empty line still counts as read.
    if (!ReadPasswordLine(fromStdin, password)) {
      std::cerr << "VLK_UpdateConfig: no password was given\n";
      return 1;
    }
    c.Password = Utf8ToString(password);
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is not
    // read again.
    OPENSSL_cleanse(password.data(), password.size());
    SaveUpdaterConfig(config, c);
    // Has to follow the save, which needs the password. The length is given in bytes, hence the
    // factor sizeof(Char). The string keeps its size and holds zeros from here on.
    OPENSSL_cleanse(c.Password.data(), c.Password.size() * sizeof(Char));
    std::cout << "Wrote " << StringToUtf8(config) << " (password " << StringToUtf8(PasswordProtectionText(config, c))
              << ")\n";
    return 0;
  } catch (const Exception& e) {
    std::cerr << "VLK_UpdateConfig: " << e.what() << "\n";
    return 1;
  }
}
