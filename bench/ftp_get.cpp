// Downloads one file with TIdFTP and throws the bytes away, for comparing
// throughput, CPU time and memory with other clients (see
// ftp_download_vs_curl.sh).
//   ftp_get HOST PORT USER PASSWORD REMOTE [--active] [--extended] [--tls CAFILE]
// With --tls: explicit TLS and a protected data connection ("PROT P").
// Prints "bytes=N seconds=S".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp/IdFTP.h"
#include "tls/openssl/TlsClientIOHandler.h"

namespace {

class DiscardStream : public vlk::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Reports the whole count as written so that the sender carries on, and only advances the
  // position.
  int64_t Write(const void*, int64_t Count) override {
    FPos += Count;
    return Count;
  }
  // Size() is the position itself, so an offset from the end and one from the current position
  // come to the same sum.
  int64_t Seek(int64_t Offset, vlk::TSeekOrigin Origin) override {
    FPos = Origin == vlk::soBeginning ? Offset : FPos + Offset;
    return FPos;
  }
  int64_t Size() override { return FPos; }

 private:
  int64_t FPos = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Five arguments plus the program name make 6, and options start at index 6. Exit codes are 2
  // for usage, 1 for a failed transfer and 0 for success.
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE [--active] [--extended] [--tls CAFILE]\n", argv[0]);
    return 2;
  }
  bool active = false, extended = false;
  const char* caFile = nullptr;
  for (int i = 6; i < argc; ++i) {
    if (std::strcmp(argv[i], "--active") == 0) active = true;
    if (std::strcmp(argv[i], "--extended") == 0) extended = true;
    if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) caFile = argv[++i];
  }
  try {
    // Declared before ftp, which is given a raw pointer to it. Locals are destroyed in reverse
    // order, so the handler outlives the client even when an exception unwinds.
    auto tls = vlk::Create<vlk::TIdTLSClientIOHandler>();
    auto ftp = vlk::Create<vlk::TIdFTP>();
    // The handler is attached only when a CA file was given, and the TLS settings are in place
    // before Connect.
    if (caFile != nullptr) {
      vlk::TTlsSettings settings;
      settings.CAFile = vlk::Utf8ToString(caFile);
      tls->SetTlsSettings(settings);
      ftp->SetIOHandler(tls.get());
      ftp->SetUseTLS(vlk::utUseRequireTLS);
      ftp->SetDataPortProtection(vlk::ftpdpsPrivate);
    }
    ftp->SetHost(vlk::Utf8ToString(argv[1]));
    ftp->SetPort(static_cast<uint16_t>(std::atoi(argv[2])));
    ftp->SetUsername(vlk::Utf8ToString(argv[3]));
    ftp->SetPassword(vlk::Utf8ToString(argv[4]));
    ftp->SetTransferType(vlk::ftBinary);
    ftp->SetPassive(!active);
    ftp->SetUseExtensionDataPort(extended);
    ftp->SetReadTimeout(60000);
    ftp->Connect();
    DiscardStream sink;
    // The clock starts after Connect and stops before Quit, so the time covers the Get call alone,
    // including any data connection setup it does.
    auto t0 = std::chrono::steady_clock::now();
    ftp->Get(vlk::Utf8ToString(argv[5]), &sink);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ftp->Quit();
    ftp.reset();
    std::printf("bytes=%lld seconds=%.3f\n", static_cast<long long>(sink.Size()), secs);
    return 0;
  } catch (const std::exception& e) {
    // An exception from Connect, Get or Quit ends here, so no "bytes=" line is printed for a
    // failed run.
    std::fprintf(stderr, "ftp_get: %s\n", e.what());
    return 1;
  }
}
