// Uses the installed headers and libraries: a client with the TLS engine and
// a digest, then a connect to a loopback port nobody listens on, which must
// fail with the socket layer's own error.
#include <cstdio>

#include "core/IdExceptionCore.h"
#include "ftp/IdFTP.h"
#include "hash/IdHashMessageDigest.h"
#include "stack/IdStack.h"
#include "tls/openssl/TlsClientIOHandler.h"

int main(int argc, char** argv) {
  using namespace vlk;
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer CLOSED-PORT\n");
    return 2;
  }
  auto md5 = Create<TIdHashMessageDigest5>();
  if (md5->HashStringAsHex(u"abc") != u"900150983CD24FB0D6963F7D28E17F72") {
    std::fprintf(stderr, "wrong MD5\n");
    return 1;
  }
  auto tls = Create<TIdTLSClientIOHandler>();
  auto ftp = Create<TIdFTP>();
  ftp->SetIOHandler(tls.get());
  ftp->SetUseTLS(utUseRequireTLS);
  ftp->SetHost(u"127.0.0.1");
  ftp->SetPort(static_cast<uint16_t>(std::atoi(argv[1])));
  try {
    ftp->Connect();
  } catch (const EIdSocketError& e) {
    if (e.LastError() == 10061) {
      std::printf("ok\n");
      return 0;
    }
    std::fprintf(stderr, "unexpected socket error: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "connected to a closed port\n");
  return 1;
}
