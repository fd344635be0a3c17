// Data and clients for transfer tests against real servers: reproducible
// random payloads, a memory stream's bytes, and an FTP client logged in as
// the test account.
#pragma once

#include <cstddef>
#include <memory>
#include <random>
#include <string>

#include "ftp/IdFTP.h"
#include "support/RealServer.h"

namespace vlk::test {

// N bytes from a fixed seed, so a failure can be reproduced.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string StreamBytes(const TMemoryStream& m) { return std::string(m.Bytes().begin(), m.Bytes().end()); }

// A binary-mode client for the server on 127.0.0.1 with the test account;
// not connected yet.
inline std::unique_ptr<TIdFTP> TestAccountClient(uint16_t APort) {
  auto ftp = Create<TIdFTP>();
  ftp->SetHost(u"127.0.0.1");
  ftp->SetPort(APort);
  ftp->SetUsername(Utf8ToString(RealServer::User()));
  ftp->SetPassword(Utf8ToString(RealServer::Password()));
  ftp->SetReadTimeout(20000);
  ftp->SetTransferType(ftBinary);
  return ftp;
}

}  // namespace vlk::test
