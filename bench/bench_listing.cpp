// Parsing directory listings of 1,000,000 entries into the entry collection:
// a machine-readable (MLSD) listing and a Unix "ls -l" (LIST) listing.
// Reported: entries (lines) per second, the bytes the parsed entries hold
// per entry (heap in use after the parse minus before it, from the C
// library's allocator statistics, chunk overhead included), and the peak
// resident memory of the process (listing text plus parsed entries).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ftp/IdFTPListParseBase.h"

namespace {

using namespace vlk;

constexpr int kEntries = 1000000;

// The lines as the 8-bit reading of MLSD output gives them.
const TIdFTPListResult& MLSDListing() {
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

// A Unix listing as servers write it: folders, files with recent and old
// dates, links, column widths of a real server.
const TIdFTPListResult& UnixListing() {
  static TIdFTPListResult* listing = [] {
    static TIdFTPListResult l;
    l.Add(u"total 4000000");
    for (int i = 1; i < kEntries; ++i) {
      std::string size = std::to_string(static_cast<int64_t>(i) * 4099 % 100000000);
      size.insert(0, size.size() < 9 ? 9 - size.size() : 0, ' ');
      std::string line;
      if (i % 10 == 0)
        line = "drwxr-xr-x    2 vlkftp   vlkftp        4096 Jun 10 10:23 folder" + std::to_string(i);
      else if (i % 20 == 1)
        line = "lrwxrwxrwx    1 vlkftp   vlkftp          16 Jun 10 10:23 link" + std::to_string(i) + " -> file " +
               std::to_string(i) + ".bin";
      else
        line = "-rw-r--r--    1 vlkftp   vlkftp   " + size + (i % 3 == 0 ? " Mar  4  2019" : " Jun 10 10:23") +
               " file " + std::to_string(i) + ".bin";
      l.Add(Utf8ToString(line));
    }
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

// Bytes of heap in use; 0 where the C library does not say.
double HeapInUse() {
#if defined(__GLIBC__)
  return static_cast<double>(mallinfo2().uordblks);
#else
  return 0;
#endif
}

double AverageLineLength(const TStrings& AListing) {
  double chars = 0;
  for (int32_t i = 0; i < AListing.Count(); ++i) chars += static_cast<double>(AListing.Strings(i).size());
  return chars / AListing.Count();
}

template <typename TParse>
void RunParse(benchmark::State& state, const TIdFTPListResult& AListing, int32_t AExpected, TParse AParse) {
  const double before = PeakResidentMiB();
  double bytesPerEntry = 0;
  for (auto _ : state) {
    const double heapBefore = HeapInUse();
    TIdFTPListItems items;
    AParse(AListing, items);
    bytesPerEntry = (HeapInUse() - heapBefore) / items.Count();
    benchmark::DoNotOptimize(items.Count());
    if (items.Count() != AExpected) state.SkipWithError("wrong entry count");
  }
  state.SetItemsProcessed(state.iterations() * AListing.Count());
  state.counters["bytes_per_entry"] = bytesPerEntry;
  state.counters["line_chars"] = AverageLineLength(AListing);
  state.counters["peak_MiB"] = PeakResidentMiB();
  state.counters["peak_before_parse_MiB"] = before;
}

void BM_ParseMLSDListing(benchmark::State& state) {
  RunParse(state, MLSDListing(), kEntries, [](const TIdFTPListResult& AListing, TIdFTPListItems& AItems) {
    ListParserRegistry().ParseListing(AListing, AItems, u"MLST");
  });
}
BENCHMARK(BM_ParseMLSDListing)->Unit(benchmark::kMillisecond)->Iterations(3);

// Detection included, as reading DirectoryListing after a LIST does it.
void BM_ParseUnixListing(benchmark::State& state) {
  RunParse(state, UnixListing(), kEntries - 1, [](const TIdFTPListResult& AListing, TIdFTPListItems& AItems) {
    String format;
    TIdFTPListParseClass parser = nullptr;
    ListParserRegistry().CheckListParseCapa(AListing, AItems, format, parser, u"UNIX Type: L8", true);
  });
}
BENCHMARK(BM_ParseUnixListing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
