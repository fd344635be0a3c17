// Parsing a machine-readable directory listing of 1,000,000 entries into the
// entry collection: entries per second, and the peak resident memory of the
// process (listing text plus parsed entries) as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "ftp/IdFTPListParseBase.h"

namespace {

using namespace vlk;

constexpr int kEntries = 1000000;

// The lines as the 8-bit reading of MLSD output gives them.
const TIdFTPListResult& Listing() {
  static TIdFTPListResult* listing = [] {
    static TIdFTPListResult l;
    for (int i = 0; i < kEntries; ++i) {
      std::string line;
      if (i % 10 == 0)
        line = "type=dir;sizd=4096;modify=20210610102345;UNIX.mode=0755;unique=801g" + std::to_string(i) + "; folder" +
               std::to_string(i);
      else
        line = "type=file;size=" + std::to_string(i * 37) + ";modify=20210610102345.123;perm=adfrw;UNIX.mode=0644;" +
               "unique=801g" + std::to_string(i) + "; file " + std::to_string(i) + ".bin";
      l.Add(Utf8ToString(line));
    }
    l.SetUsedMLS(true);
    l.SetDetails(true);
    return &l;
  }();
  return *listing;
}

double PeakResidentMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_ParseMLSDListing(benchmark::State& state) {
  const TIdFTPListResult& listing = Listing();
  const double before = PeakResidentMiB();
  for (auto _ : state) {
    TIdFTPListItems items;
    ListParserRegistry().ParseListing(listing, items, u"MLST");
    benchmark::DoNotOptimize(items.Count());
    if (items.Count() != kEntries) state.SkipWithError("wrong entry count");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["peak_MiB"] = PeakResidentMiB();
  state.counters["peak_before_parse_MiB"] = before;
}
BENCHMARK(BM_ParseMLSDListing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
