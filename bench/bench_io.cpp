// Buffered I/O handler throughput over an in-memory source: line reading on
// 64-byte lines, one very long line at two sizes (time should grow linearly
// with the length), and a 256 MiB stream read against a plain memcpy of the
// same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/IdIOHandler.h"

namespace vlk {
namespace {

// A handler reading from a byte array in memory; the peer closes at its end.
class TMemorySourceIOHandler : public TIdIOHandler {
 public:
  explicit TMemorySourceIOHandler(TComponent* AOwner = nullptr) : TIdIOHandler(AOwner) {}
  // Keeps only the pointer, so the vector must outlive the reads. Resetting FPos lets one handler
  // replay the same source in each iteration.
  void SetSource(const std::vector<uint8_t>* ASource) {
    FSource = ASource;
    FPos = 0;
  }
  void Open() override {
    TIdIOHandler::Open();
    FOpen = true;
  }
  void Close() override {
    FOpen = false;
    TIdIOHandler::Close();
  }
  // A graceful close seen by the base class closes this handler once, and FOpen guards against
  // closing it again. The exception is held back while the input buffer still has bytes, unless
  // AIgnoreBuffer is set, so data already received can be read out first.
  void CheckForDisconnect(bool ARaise, bool AIgnoreBuffer) override {
    bool lost = !FOpen;
    if (FClosedGracefully) {
      lost = true;
      if (FOpen) Close();
    }
    if (lost && ARaise && (AIgnoreBuffer || InputBufferIsEmpty())) RaiseClosedGracefully();
  }
  // Memory never has to be waited for, so the timeout is ignored.
  bool Readable(int32_t) override { return true; }

 protected:
  // Copies the smaller of the buffer size and what is left, then advances FPos. With 100 bytes
  // left and a 32 KiB buffer it returns 100, and the next call returns 0, which stands for the
  // peer's close. SetSource must have been called before.
  int32_t ReceiveFromSource(TIdBytes& VBuffer) override {
    const size_t n = std::min(VBuffer.size(), FSource->size() - FPos);
    if (n > 0) std::memcpy(VBuffer.data(), FSource->data() + FPos, n);
    FPos += n;
    return static_cast<int32_t>(n);
  }
  // Claims the full length as sent and drops the bytes.
  int32_t SendToTarget(const TIdBytes&, int32_t, int32_t ALength) override { return ALength; }
  bool HasSource() override { return FOpen; }
  int32_t CheckIOError(int32_t AResult) override { return AResult; }
  [[noreturn]] void RaiseIOError(int32_t) override { RaiseClosedGracefully(); }

 private:
  const std::vector<uint8_t>* FSource = nullptr;
  size_t FPos = 0;
  bool FOpen = false;
};

constexpr size_t kStreamSize = 256u << 20;

const std::vector<uint8_t>& StreamSource() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kStreamSize);
    // The multiplier alone would repeat every 256 bytes; the shifted term moves the pattern on by
    // one for each 4 KiB. Byte 0 is 0, while byte 4096 is 1, since 4096 * 131 is a multiple of
    // 256.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    return d;
  }();
  return data;
}

void BM_MemcpyCeiling(benchmark::State& state) {
  const auto& src = StreamSource();
  // Filling with 1 touches the pages beforehand, so first-use page faults stay out of the timing.
  std::vector<uint8_t> dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyCeiling)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadStream(benchmark::State& state) {
  const auto& src = StreamSource();
  // Argument 0 asks for an exact byte count; argument 1 passes -1 and reads until the source ends.
  const bool untilDisconnect = state.range(0) != 0;
  auto h = Create<TMemorySourceIOHandler>();
  TMemoryStream out;
  out.SetSize(static_cast<int64_t>(src.size()));
  // Touches the destination pages before timing, as BM_MemcpyCeiling does, to keep the two
  // comparable.
  std::memset(out.Memory(), 1, src.size());
  for (auto _ : state) {
    h->SetSource(&src);
    // Open sets FOpen again, which CheckForDisconnect clears through Close after a graceful close.
    h->Open();
    out.SetPosition(0);
    if (untilDisconnect)
      h->ReadStream(out, -1, true);
    else
      h->ReadStream(out, static_cast<int64_t>(src.size()));
    if (out.Size() != static_cast<int64_t>(src.size())) state.SkipWithError("short read");
    benchmark::DoNotOptimize(out.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReadStream)->Arg(0)->Arg(1)->ArgName("until_disconnect")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadLn64(benchmark::State& state) {
  constexpr size_t kLines = 1u << 18;  // 16 MiB of 64-byte lines
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> d;
    d.reserve(kLines * 64);
    for (size_t i = 0; i < kLines; ++i) {
      for (size_t j = 0; j < 62; ++j) d.push_back(static_cast<uint8_t>('a' + (i + j) % 26));
      d.push_back('\r');
      d.push_back('\n');
    }
    return d;
  }();
  auto h = Create<TMemorySourceIOHandler>();
  for (auto _ : state) {
    h->SetSource(&src);
    h->Open();
    // Reads exactly as many lines as the source holds, so no call asks for a line past the end.
    for (size_t i = 0; i < kLines; ++i) benchmark::DoNotOptimize(h->ReadLn());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReadLn64)->Unit(benchmark::kMillisecond);

void BM_ReadLnLongLine(benchmark::State& state) {
  // The argument is in MiB: 5 gives 5,242,880 characters. The line feed added below is not part of
  // the returned line, so the size check compares with length alone.
  const size_t length = static_cast<size_t>(state.range(0)) << 20;
  std::vector<uint8_t> src(length, 'x');
  src.push_back('\n');
  auto h = Create<TMemorySourceIOHandler>();
  h->SetMaxLineLength(0);  // no limit: the whole line is the point
  for (auto _ : state) {
    h->SetSource(&src);
    h->Open();
    const String line = h->ReadLn();
    if (line.size() != length) state.SkipWithError("wrong line");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReadLnLongLine)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->ArgName("MiB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlk

BENCHMARK_MAIN();
