// The heap a directory listing costs per byte received: TIdFTP::List over a
// passive data connection from the scripted fake server on loopback, with
// listings of Unix "ls -l" lines and of bare line breaks. And the same for
// one multi-line reply on the control connection, of short and of long
// lines, up to the bounds a reply has (10,000 lines, 16 M characters).
//
// Measured: the bytes the listing thread asks of operator new (replaced
// below; the allocator's own overhead is not included). The fake server runs
// in its own thread and is not counted. Reported per listing byte:
//   peak_per_byte      highest heap in use during List, above where it began;
//   kept_per_byte      heap still in use after List (the lines of ListResult);
//   transient_per_byte peak minus kept: what receiving, decoding and
//                      splitting cost on top of the lines that are kept.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ftp/IdFTP.h"
#include "support/FakeFtpServer.h"

namespace {

// Every block carries its size and whether it was counted, so that a block
// freed by another thread (or allocated before counting began) is handled
// right.
constexpr size_t kHeader = alignof(std::max_align_t);
thread_local bool tCounting = false;
std::atomic<int64_t> gInUse{0};
std::atomic<int64_t> gPeak{0};

void* Allocate(size_t ASize) {
  auto* raw = static_cast<unsigned char*>(std::malloc(ASize + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  auto* header = reinterpret_cast<size_t*>(raw);
  header[0] = ASize;
  header[1] = tCounting ? 1 : 0;
  if (tCounting) {
    const int64_t now = gInUse.fetch_add(static_cast<int64_t>(ASize)) + static_cast<int64_t>(ASize);
    int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
  }
  return raw + kHeader;
}

void Release(void* APtr) {
  if (APtr == nullptr) return;
  auto* raw = static_cast<unsigned char*>(APtr) - kHeader;
  const auto* header = reinterpret_cast<const size_t*>(raw);
  if (header[1] != 0) gInUse.fetch_sub(static_cast<int64_t>(header[0]));
  std::free(raw);
}

}  // namespace

void* operator new(size_t ASize) { return Allocate(ASize); }
void* operator new[](size_t ASize) { return Allocate(ASize); }
void operator delete(void* APtr) noexcept { Release(APtr); }
void operator delete[](void* APtr) noexcept { Release(APtr); }
void operator delete(void* APtr, size_t) noexcept { Release(APtr); }
void operator delete[](void* APtr, size_t) noexcept { Release(APtr); }

namespace {

using namespace vlk;

std::string UnixListing(size_t ABytes) {
  std::string out;
  out.reserve(ABytes + 128);
  out += "total 4000000\r\n";
  for (int64_t i = 1; out.size() < ABytes; ++i) {
    std::string size = std::to_string(i * 4099 % 100000000);
    size.insert(0, size.size() < 9 ? 9 - size.size() : 0, ' ');
    if (i % 10 == 0)
      out += "drwxr-xr-x    2 vlkftp   vlkftp        4096 Jun 10 10:23 folder" + std::to_string(i) + "\r\n";
    else
      out += "-rw-r--r--    1 vlkftp   vlkftp   " + size + (i % 3 == 0 ? " Mar  4  2019" : " Jun 10 10:23") + " file " +
             std::to_string(i) + ".bin\r\n";
  }
  return out;
}

void RunListing(benchmark::State& state, const std::string& AListing) {
  double peak = 0;
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::FakeFtpServer server;
    server.SetStepTimeout(std::chrono::seconds(60));
    server.Reply("220 Fake FTP ready")
        .Expect("HOST [127.0.0.1]", "500 HOST not understood")
        .Expect("USER user", "331 Password required")
        .Expect("PASS secret", "230 Logged in")
        .Expect("FEAT", "500 FEAT not understood")
        .Expect("TYPE A", "200 Type set")
        .Expect("SYST", "215 UNIX Type: L8")
        .Expect("TYPE A", "200 Type set");
    auto ftp = Create<TIdFTP>();
    ftp->SetHost(u"127.0.0.1");
    ftp->SetPort(server.Port());
    ftp->SetUsername(u"user");
    ftp->SetPassword(u"secret");
    ftp->SetReadTimeout(60000);
    ftp->SetPassive(true);
    ftp->Connect();
    server.Expect("PASV", server.PasvReply()).AcceptData();
    server.Expect("LIST", "150 Here it comes").SendData(AListing).CloseData().Reply("226 Done");
    state.ResumeTiming();

    const int64_t base = gInUse.load();
    gPeak.store(base);
    tCounting = true;
    ftp->List(nullptr, String(), true);
    tCounting = false;
    peak = static_cast<double>(gPeak.load() - base);
    kept = static_cast<double>(gInUse.load() - base);
    if (ftp->ListResult().Count() == 0) state.SkipWithError("empty listing");

    state.PauseTiming();
    server.Expect("QUIT", "221 Bye");
    ftp->Disconnect();
    server.Finish();
    state.ResumeTiming();
  }
  const auto bytes = static_cast<double>(AListing.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(AListing.size()));
  state.counters["listing_MB"] = bytes / 1e6;
  state.counters["peak_per_byte"] = peak / bytes;
  state.counters["kept_per_byte"] = kept / bytes;
  state.counters["transient_per_byte"] = (peak - kept) / bytes;
}

void BM_UnixListingMemory(benchmark::State& state) {
  RunListing(state, UnixListing(static_cast<size_t>(state.range(0)) * 1000 * 1000));
}
BENCHMARK(BM_UnixListingMemory)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

// 4 MB of line breaks is the most the default line bound lets through.
void BM_LineBreakListingMemory(benchmark::State& state) {
  RunListing(state, std::string(static_cast<size_t>(state.range(0)) * 1000 * 1000, '\n'));
}
BENCHMARK(BM_LineBreakListingMemory)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

// A reply of AArg(0) lines of AArg(1) characters each, to one command.
void BM_ReplyMemory(benchmark::State& state) {
  const auto lines = static_cast<size_t>(state.range(0));
  const auto width = static_cast<size_t>(state.range(1));
  std::string reply;
  reply.reserve(lines * (width + 7));
  for (size_t i = 1; i < lines; ++i) reply += "214-" + std::string(width, 'h') + "\n";
  reply += "214 " + std::string(width, 'h');
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::FakeFtpServer server;
    server.SetStepTimeout(std::chrono::seconds(60));
    server.Reply("220 Fake FTP ready")
        .Expect("HOST [127.0.0.1]", "500 HOST not understood")
        .Expect("SYST", "215 UNIX Type: L8")
        .Expect("FEAT", "500 FEAT not understood")
        .Expect("HELP", reply);
    auto ftp = Create<TIdFTP>();
    ftp->SetHost(u"127.0.0.1");
    ftp->SetPort(server.Port());
    ftp->SetReadTimeout(60000);
    ftp->SetAutoLogin(false);
    ftp->Connect();
    state.ResumeTiming();

    const int64_t base = gInUse.load();
    gPeak.store(base);
    tCounting = true;
    const int16_t code = ftp->SendCmd(u"HELP", 214);
    tCounting = false;
    peak = static_cast<double>(gPeak.load() - base);
    if (code != 214) state.SkipWithError("unexpected reply");

    state.PauseTiming();
    server.Expect("QUIT", "221 Bye");
    ftp->Disconnect();
    server.Finish();
    state.ResumeTiming();
  }
  // Bytes on the wire: each line with its CR LF.
  const auto bytes = static_cast<double>(reply.size() + lines);
  state.counters["reply_MB"] = bytes / 1e6;
  state.counters["peak_per_byte"] = peak / bytes;
}
BENCHMARK(BM_ReplyMemory)
    ->Args({10000, 1})
    ->Args({10000, 60})
    ->Args({10000, 1600})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
