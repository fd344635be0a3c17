// Starts one of the real servers of scripts/servers on a free loopback port for
// the length of a test, and stops it (by its pid) when the object goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempFile.h"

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

}  // namespace vlk::test
