// Native MD5, SHA-1 and CRC-32 against libcrypto's MD5 and SHA-1 (and zlib's
// CRC-32 where it is there) over the same 256 MiB, in one run. The digest
// classes are measured through HashBytes, which reads the input in place.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#if __has_include(<zlib.h>)
#include <zlib.h>
// Decides whether Crc32Zlib is compiled and registered; without the header the other benchmarks
// still build.
#define VLK_BENCH_ZLIB 1
#endif

#include "hash/DigestKernels.h"
#include "hash/IdFIPS.h"
#include "hash/IdHashCRC.h"
#include "hash/IdHashMessageDigest.h"
#include "hash/IdHashSHA.h"

namespace {

using namespace vlk;

// 256 << 20 is 268,435,456 bytes. Keep it a multiple of 8, because Data() fills whole 64-bit
// words, and of 64, because Sha1PortableBlocks passes a count of whole blocks.
constexpr size_t kSize = 256u << 20;

// The buffer is built once, on the first call, and then shared. Callers fetch it before their
// timed loop so that filling it is not measured. The fixed seed gives the same bytes on each run.
const TIdBytes& Data() {
  static const TIdBytes data = [] {
    TIdBytes d(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      // Stores the low byte first whatever the host's byte order: 0x0102030405060708 puts 08 at
      // d[i] and 01 at d[i + 7].
      for (int k = 0; k < 8; ++k) d[i + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

template <typename THash>
void NativeClass(benchmark::State& state) {
  const TIdBytes& data = Data();
  ResetHashProviderHooks();
  for (auto _ : state) {
    // A fresh object per pass, so its construction is timed too, which is tiny next to hashing 256
    // MiB.
    THash hash;
    benchmark::DoNotOptimize(hash.HashBytes(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void LibcryptoDigest(benchmark::State& state, const char* AName) {
  const TIdBytes& data = Data();
  // Fetched once outside the loop, so the algorithm lookup is not timed. The reference belongs to
  // this function until EVP_MD_free.
  EVP_MD* md = EVP_MD_fetch(nullptr, AName, nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void Md5Native(benchmark::State& s) { NativeClass<TIdHashMessageDigest5>(s); }
void Sha1Native(benchmark::State& s) { NativeClass<TIdHashSHA1>(s); }
void Crc32Native(benchmark::State& s) { NativeClass<TIdHashCRC32>(s); }
void Md5Libcrypto(benchmark::State& s) { LibcryptoDigest(s, "MD5"); }
void Sha1Libcrypto(benchmark::State& s) { LibcryptoDigest(s, "SHA1"); }

// The SHA-1 block function without the processor's SHA instructions, for
// hosts that lack them.
void Sha1PortableBlocks(benchmark::State& state) {
  const TIdBytes& data = Data();
  for (auto _ : state) {
    // The block function updates the state in place, so each pass starts again from SHA-1's
    // initial values. No padding or length block follows, so st ends as an intermediate state and
    // not as the digest of the data.
    uint32_t st[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    Sha1BlocksPortable(st, data.data(), kSize / 64);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

#ifdef VLK_BENCH_ZLIB
void Crc32Zlib(benchmark::State& state) {
  const TIdBytes& data = Data();
  for (auto _ : state) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes the length as a uInt, so the input goes in pieces of at most 1 GiB, each
    // continuing from the previous crc. At 256 MiB the loop runs once.
    for (size_t off = 0; off < kSize; off += 1u << 30)
      crc = crc32(crc, data.data() + off, static_cast<uInt>(std::min<size_t>(kSize - off, 1u << 30)));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(Crc32Zlib)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif

BENCHMARK(Md5Native)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Md5Libcrypto)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Sha1Native)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Sha1Libcrypto)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Sha1PortableBlocks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Crc32Native)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
