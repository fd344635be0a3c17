// Starts one of the real servers of scripts/servers on a free loopback port for
// the length of a test, and stops it (by its pid) when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlk::test {

class RealServer {
 public:
  // Kind: "vsftpd", "pure-ftpd", "proftpd", "pyftpdlib" or "dante".
  // Options as the start script takes them ("--tls", "--auth", ...).
  // Throws std::runtime_error with the script's output when it cannot start.
  RealServer(const std::string& kind, const std::string& root, const std::vector<std::string>& options = {});
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  uint16_t Port() const { return FPort; }
  int Pid() const { return FPid; }
  const std::string& StateDir() const { return FState; }
  const std::string& Kind() const { return FKind; }

  static const char* User();
  static const char* Password();
  // The test CA that signed the servers' certificate.
  static std::string CaFile();

 private:
  std::string FKind;
  uint16_t FPort = 0;
  int FPid = 0;
  std::string FState;
};

// A fresh folder under /tmp, removed with everything in it at destruction.
// Readable by the servers' unprivileged account, writable when asked.
class TempDir {
 public:
  explicit TempDir(bool writableByServers = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string FPath;
};

}  // namespace vlk::test
