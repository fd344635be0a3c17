// One FTP transfer with TIdFTP, for comparing throughput, CPU time and memory
// with other clients (see ftp_transfers.sh).
//   ftp_transfer HOST PORT USER PASSWORD get REMOTE [LOCAL]
//   ftp_transfer HOST PORT USER PASSWORD put LOCAL REMOTE
//   options after those: [--active] [--extended] [--tls CAFILE]
// get without LOCAL counts the bytes into a stream that keeps nothing; with
// LOCAL it is the updater's call (Get to a file, overwriting, no resume).
// With --tls: explicit TLS and a protected data connection ("PROT P").
// A progress handler runs as in the updater, so its cost is measured too.
// Prints "bytes=N seconds=S progress_events=N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftp/IdFTP.h"
#include "tls/openssl/TlsClientIOHandler.h"

namespace {

class CountingStream : public vlk::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override {
    FPos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, vlk::TSeekOrigin Origin) override {
    FPos = Origin == vlk::soBeginning ? Offset : FPos + Offset;
    return FPos;
  }
  int64_t Size() override { return FPos; }

 private:
  int64_t FPos = 0;
};

int Usage(const char* AProgram) {
  std::fprintf(stderr,
               "usage: %s HOST PORT USER PASSWORD get REMOTE [LOCAL] | put LOCAL REMOTE"
               " [--active] [--extended] [--tls CAFILE]\n",
               AProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return Usage(argv[0]);
  const std::string verb = argv[5];
  if (verb != "get" && verb != "put") return Usage(argv[0]);
  std::string first = argv[6], second;
  int i = 7;
  if (i < argc && std::strncmp(argv[i], "--", 2) != 0) second = argv[i++];
  if (verb == "put" && second.empty()) return Usage(argv[0]);
  bool active = false, extended = false;
  const char* caFile = nullptr;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--active") == 0) active = true;
    if (std::strcmp(argv[i], "--extended") == 0) extended = true;
    if (std::strcmp(argv[i], "--tls") == 0 && i + 1 < argc) caFile = argv[++i];
  }
  try {
    auto tls = vlk::Create<vlk::TIdTLSClientIOHandler>();
    auto ftp = vlk::Create<vlk::TIdFTP>();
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
    int64_t events = 0, total = 0;
    ftp->SetOnWork([&](vlk::TObject*, vlk::TWorkMode, int64_t ACount) {
      ++events;
      total = ACount;
    });
    ftp->Connect();
    CountingStream sink;
    const auto t0 = std::chrono::steady_clock::now();
    if (verb == "put") {
      ftp->Put(vlk::Utf8ToString(first), vlk::Utf8ToString(second));
    } else if (second.empty()) {
      ftp->Get(vlk::Utf8ToString(first), &sink);
    } else {
      ftp->Get(vlk::Utf8ToString(first), vlk::Utf8ToString(second), true, false);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ftp->Quit();
    ftp.reset();
    std::printf("bytes=%lld seconds=%.3f progress_events=%lld\n", static_cast<long long>(total), secs,
                static_cast<long long>(events));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ftp_transfer: %s\n", e.what());
    return 1;
  }
}
