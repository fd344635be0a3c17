/*
 * Computes CRC-32 over byte runs and the block compression steps of MD4, MD5 and SHA-1. The caller
 * owns the running value or state and passes it back in for each further piece of data. The digest
 * functions take whole 64-byte blocks and neither set starting values nor add padding, so both are
 * left to the caller. SHA-1 exists in a portable form and one built on x86 SHA instructions;
 * Sha1Blocks picks between them at run time, and both advance the state identically.
 */
#include "hash/DigestKernels.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Depends on the target architecture alone. Whether the running processor has the instructions is
// asked later by DetectShaInstructions.
#define VLK_HAVE_X86_SHA 1
#endif

namespace vlk {

namespace {

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so Data needs no alignment and the result does not depend on the host's byte
// order.
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}

// ---- CRC-32: slicing by sixteen. Table k advances a byte that has k more
// bytes of the current sixteen-byte run after it.

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

// Row 0 holds the effect of one byte under the reflected polynomial, low bit first. For i = 128,
// seven shifts leave 1 and the eighth step gives 0xEDB88320. Each further row takes the row before
// it and feeds in one more zero byte.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  // A separate loop because every later row looks up arbitrary entries of row 0, which must be
  // complete by then.
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 16; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

// Being constexpr, the tables are built at compile time and need no initialisation at run time.
constexpr CrcTables kCrc = MakeCrcTables();

}  // namespace

// The plain one-table step. Feeding a buffer through it byte by byte gives the same value as
// Crc32Update.
uint32_t Crc32UpdateByte(uint32_t Running, uint8_t Byte) { return kCrc[0][(Running ^ Byte) & 0xFF] ^ (Running >> 8); }

// Takes sixteen bytes at a time, then at most one group of eight, then single bytes: 45 bytes go
// as 16 + 16 + 8 + 5. No inversion is applied at the start or end, so the returned value can be
// passed straight back in as Running, and how the data is split into calls does not change the
// result. A length of zero returns Running unchanged.
uint32_t Crc32Update(uint32_t Running, const uint8_t* Data, size_t Length) {
  uint32_t c = Running;
  while (Length >= 16) {
    // The running value has 32 bits, so it alters just the first four bytes of the run; the other
    // twelve enter the lookups as they are.
    const uint64_t a = LoadLE64(Data) ^ c;
    const uint64_t b = LoadLE64(Data + 8);
    // The first byte has fifteen bytes after it and so uses table 15; the last has none and uses
    // table 0. The lookups do not depend on one another and are joined with XOR.
    c = kCrc[15][a & 0xFF] ^ kCrc[14][(a >> 8) & 0xFF] ^ kCrc[13][(a >> 16) & 0xFF] ^ kCrc[12][(a >> 24) & 0xFF] ^
        kCrc[11][(a >> 32) & 0xFF] ^ kCrc[10][(a >> 40) & 0xFF] ^ kCrc[9][(a >> 48) & 0xFF] ^ kCrc[8][a >> 56] ^
        kCrc[7][b & 0xFF] ^ kCrc[6][(b >> 8) & 0xFF] ^ kCrc[5][(b >> 16) & 0xFF] ^ kCrc[4][(b >> 24) & 0xFF] ^
        kCrc[3][(b >> 32) & 0xFF] ^ kCrc[2][(b >> 40) & 0xFF] ^ kCrc[1][(b >> 48) & 0xFF] ^ kCrc[0][b >> 56];
    Data += 16;
    Length -= 16;
  }
  // At most 15 bytes are left here, so one pass of eight is enough.
  if (Length >= 8) {
    uint64_t w = LoadLE64(Data) ^ c;
    c = kCrc[7][w & 0xFF] ^ kCrc[6][(w >> 8) & 0xFF] ^ kCrc[5][(w >> 16) & 0xFF] ^ kCrc[4][(w >> 24) & 0xFF] ^
        kCrc[3][(w >> 32) & 0xFF] ^ kCrc[2][(w >> 40) & 0xFF] ^ kCrc[1][(w >> 48) & 0xFF] ^ kCrc[0][w >> 56];
    Data += 8;
    Length -= 8;
  }
  while (Length--) c = kCrc[0][(c ^ *Data++) & 0xFF] ^ (c >> 8);
  return c;
}

// ---- MD4 (RFC 1320)

void Md4Blocks(uint32_t State[4], const uint8_t* Data, size_t BlockCount) {
  // The state is worked on in locals and written back after the last block; with a BlockCount of
  // zero it comes back unchanged.
  uint32_t a0 = State[0], b0 = State[1], c0 = State[2], d0 = State[3];
  for (; BlockCount; --BlockCount, Data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(Data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
#define VLK_MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// Majority: each result bit is the value that at least two of the three inputs have.
#define VLK_MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define VLK_MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// The x in x[k] is the local block array, not a macro parameter, so these macros work just where
// that array is in scope.
#define VLK_MD4_R1(a, b, c, d, k, s) (a) = Rotl((a) + VLK_MD4_F(b, c, d) + x[k], s)
#define VLK_MD4_R2(a, b, c, d, k, s) (a) = Rotl((a) + VLK_MD4_G(b, c, d) + x[k] + 0x5A827999u, s)
#define VLK_MD4_R3(a, b, c, d, k, s) (a) = Rotl((a) + VLK_MD4_H(b, c, d) + x[k] + 0x6ED9EBA1u, s)
    // The arguments rotate instead of the values: each step overwrites one variable, and after
    // four steps the roles are back where they began. That is why the loops advance in fours.
    for (int i = 0; i < 16; i += 4) {
      VLK_MD4_R1(a, b, c, d, i + 0, 3);
      VLK_MD4_R1(d, a, b, c, i + 1, 7);
      VLK_MD4_R1(c, d, a, b, i + 2, 11);
      VLK_MD4_R1(b, c, d, a, i + 3, 19);
    }
    // Round two reads the block as a 4 by 4 grid by columns: words 0, 4, 8, 12, then 1, 5, 9, 13,
    // and so on.
    for (int i = 0; i < 4; ++i) {
      VLK_MD4_R2(a, b, c, d, i + 0, 3);
      VLK_MD4_R2(d, a, b, c, i + 4, 5);
      VLK_MD4_R2(c, d, a, b, i + 8, 9);
      VLK_MD4_R2(b, c, d, a, i + 12, 13);
    }
    // Start words of round three, the two-bit numbers with their bits reversed. Start 2 gives
    // words 2, 10, 6, 14.
    static constexpr int kOrder3[4] = {0, 2, 1, 3};
    for (int j : kOrder3) {
      VLK_MD4_R3(a, b, c, d, j + 0, 3);
      VLK_MD4_R3(d, a, b, c, j + 8, 9);
      VLK_MD4_R3(c, d, a, b, j + 4, 11);
      VLK_MD4_R3(b, c, d, a, j + 12, 15);
    }
#undef VLK_MD4_F
#undef VLK_MD4_G
#undef VLK_MD4_H
#undef VLK_MD4_R1
#undef VLK_MD4_R2
#undef VLK_MD4_R3
    // Adding the state from before the block is part of the algorithm; without it the rounds could
    // be run backwards.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  State[0] = a0;
  State[1] = b0;
  State[2] = c0;
  State[3] = d0;
}

// ---- MD5 (RFC 1321)

void Md5Blocks(uint32_t State[4], const uint8_t* Data, size_t BlockCount) {
  uint32_t a0 = State[0], b0 = State[1], c0 = State[2], d0 = State[3];
  for (; BlockCount; --BlockCount, Data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE32(Data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    // F written as d ^ (b & (c ^ d)) and I as in the RFC; the forms with one
    // fewer operation keep the dependency chain short.
#define VLK_MD5_STEP(f, a, b, c, d, k, t, s) ((a) = (b) + Rotl((a) + f(b, c, d) + x[k] + (t), s))
#define VLK_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// z selects between x and y bit by bit, as x does between y and z in F.
#define VLK_MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define VLK_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VLK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
    // Round one takes the words in order. Across all 64 steps the additive constants differ, so
    // each line must keep its own word, constant and shift together.
    VLK_MD5_STEP(VLK_MD5_F, a, b, c, d, 0, 0xd76aa478u, 7);
    VLK_MD5_STEP(VLK_MD5_F, d, a, b, c, 1, 0xe8c7b756u, 12);
    VLK_MD5_STEP(VLK_MD5_F, c, d, a, b, 2, 0x242070dbu, 17);
    VLK_MD5_STEP(VLK_MD5_F, b, c, d, a, 3, 0xc1bdceeeu, 22);
    VLK_MD5_STEP(VLK_MD5_F, a, b, c, d, 4, 0xf57c0fafu, 7);
    VLK_MD5_STEP(VLK_MD5_F, d, a, b, c, 5, 0x4787c62au, 12);
    VLK_MD5_STEP(VLK_MD5_F, c, d, a, b, 6, 0xa8304613u, 17);
    VLK_MD5_STEP(VLK_MD5_F, b, c, d, a, 7, 0xfd469501u, 22);
    VLK_MD5_STEP(VLK_MD5_F, a, b, c, d, 8, 0x698098d8u, 7);
    VLK_MD5_STEP(VLK_MD5_F, d, a, b, c, 9, 0x8b44f7afu, 12);
    VLK_MD5_STEP(VLK_MD5_F, c, d, a, b, 10, 0xffff5bb1u, 17);
    VLK_MD5_STEP(VLK_MD5_F, b, c, d, a, 11, 0x895cd7beu, 22);
    VLK_MD5_STEP(VLK_MD5_F, a, b, c, d, 12, 0x6b901122u, 7);
    VLK_MD5_STEP(VLK_MD5_F, d, a, b, c, 13, 0xfd987193u, 12);
    VLK_MD5_STEP(VLK_MD5_F, c, d, a, b, 14, 0xa679438eu, 17);
    VLK_MD5_STEP(VLK_MD5_F, b, c, d, a, 15, 0x49b40821u, 22);

    // Round two starts at word 1 and steps by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    VLK_MD5_STEP(VLK_MD5_G, a, b, c, d, 1, 0xf61e2562u, 5);
    VLK_MD5_STEP(VLK_MD5_G, d, a, b, c, 6, 0xc040b340u, 9);
    VLK_MD5_STEP(VLK_MD5_G, c, d, a, b, 11, 0x265e5a51u, 14);
    VLK_MD5_STEP(VLK_MD5_G, b, c, d, a, 0, 0xe9b6c7aau, 20);
    VLK_MD5_STEP(VLK_MD5_G, a, b, c, d, 5, 0xd62f105du, 5);
    VLK_MD5_STEP(VLK_MD5_G, d, a, b, c, 10, 0x02441453u, 9);
    VLK_MD5_STEP(VLK_MD5_G, c, d, a, b, 15, 0xd8a1e681u, 14);
    VLK_MD5_STEP(VLK_MD5_G, b, c, d, a, 4, 0xe7d3fbc8u, 20);
    VLK_MD5_STEP(VLK_MD5_G, a, b, c, d, 9, 0x21e1cde6u, 5);
    VLK_MD5_STEP(VLK_MD5_G, d, a, b, c, 14, 0xc33707d6u, 9);
    VLK_MD5_STEP(VLK_MD5_G, c, d, a, b, 3, 0xf4d50d87u, 14);
    VLK_MD5_STEP(VLK_MD5_G, b, c, d, a, 8, 0x455a14edu, 20);
    VLK_MD5_STEP(VLK_MD5_G, a, b, c, d, 13, 0xa9e3e905u, 5);
    VLK_MD5_STEP(VLK_MD5_G, d, a, b, c, 2, 0xfcefa3f8u, 9);
    VLK_MD5_STEP(VLK_MD5_G, c, d, a, b, 7, 0x676f02d9u, 14);
    VLK_MD5_STEP(VLK_MD5_G, b, c, d, a, 12, 0x8d2a4c8au, 20);

    // Round three starts at word 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1 and so on.
    VLK_MD5_STEP(VLK_MD5_H, a, b, c, d, 5, 0xfffa3942u, 4);
    VLK_MD5_STEP(VLK_MD5_H, d, a, b, c, 8, 0x8771f681u, 11);
    VLK_MD5_STEP(VLK_MD5_H, c, d, a, b, 11, 0x6d9d6122u, 16);
    VLK_MD5_STEP(VLK_MD5_H, b, c, d, a, 14, 0xfde5380cu, 23);
    VLK_MD5_STEP(VLK_MD5_H, a, b, c, d, 1, 0xa4beea44u, 4);
    VLK_MD5_STEP(VLK_MD5_H, d, a, b, c, 4, 0x4bdecfa9u, 11);
    VLK_MD5_STEP(VLK_MD5_H, c, d, a, b, 7, 0xf6bb4b60u, 16);
    VLK_MD5_STEP(VLK_MD5_H, b, c, d, a, 10, 0xbebfbc70u, 23);
    VLK_MD5_STEP(VLK_MD5_H, a, b, c, d, 13, 0x289b7ec6u, 4);
    VLK_MD5_STEP(VLK_MD5_H, d, a, b, c, 0, 0xeaa127fau, 11);
    VLK_MD5_STEP(VLK_MD5_H, c, d, a, b, 3, 0xd4ef3085u, 16);
    VLK_MD5_STEP(VLK_MD5_H, b, c, d, a, 6, 0x04881d05u, 23);
    VLK_MD5_STEP(VLK_MD5_H, a, b, c, d, 9, 0xd9d4d039u, 4);
    VLK_MD5_STEP(VLK_MD5_H, d, a, b, c, 12, 0xe6db99e5u, 11);
    VLK_MD5_STEP(VLK_MD5_H, c, d, a, b, 15, 0x1fa27cf8u, 16);
    VLK_MD5_STEP(VLK_MD5_H, b, c, d, a, 2, 0xc4ac5665u, 23);

    // Round four starts at word 0 and steps by 7 modulo 16: 0, 7, 14, 5, 12 and so on.
    VLK_MD5_STEP(VLK_MD5_I, a, b, c, d, 0, 0xf4292244u, 6);
    VLK_MD5_STEP(VLK_MD5_I, d, a, b, c, 7, 0x432aff97u, 10);
    VLK_MD5_STEP(VLK_MD5_I, c, d, a, b, 14, 0xab9423a7u, 15);
    VLK_MD5_STEP(VLK_MD5_I, b, c, d, a, 5, 0xfc93a039u, 21);
    VLK_MD5_STEP(VLK_MD5_I, a, b, c, d, 12, 0x655b59c3u, 6);
    VLK_MD5_STEP(VLK_MD5_I, d, a, b, c, 3, 0x8f0ccc92u, 10);
    VLK_MD5_STEP(VLK_MD5_I, c, d, a, b, 10, 0xffeff47du, 15);
    VLK_MD5_STEP(VLK_MD5_I, b, c, d, a, 1, 0x85845dd1u, 21);
    VLK_MD5_STEP(VLK_MD5_I, a, b, c, d, 8, 0x6fa87e4fu, 6);
    VLK_MD5_STEP(VLK_MD5_I, d, a, b, c, 15, 0xfe2ce6e0u, 10);
    VLK_MD5_STEP(VLK_MD5_I, c, d, a, b, 6, 0xa3014314u, 15);
    VLK_MD5_STEP(VLK_MD5_I, b, c, d, a, 13, 0x4e0811a1u, 21);
    VLK_MD5_STEP(VLK_MD5_I, a, b, c, d, 4, 0xf7537e82u, 6);
    VLK_MD5_STEP(VLK_MD5_I, d, a, b, c, 11, 0xbd3af235u, 10);
    VLK_MD5_STEP(VLK_MD5_I, c, d, a, b, 2, 0x2ad7d2bbu, 15);
    VLK_MD5_STEP(VLK_MD5_I, b, c, d, a, 9, 0xeb86d391u, 21);
#undef VLK_MD5_STEP
#undef VLK_MD5_F
#undef VLK_MD5_G
#undef VLK_MD5_H
#undef VLK_MD5_I
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  State[0] = a0;
  State[1] = b0;
  State[2] = c0;
  State[3] = d0;
}

// ---- SHA-1 (FIPS 180-4), portable form with a 16-word rolling schedule.

void Sha1BlocksPortable(uint32_t State[5], const uint8_t* Data, size_t BlockCount) {
  uint32_t h0 = State[0], h1 = State[1], h2 = State[2], h3 = State[3], h4 = State[4];
  for (; BlockCount; --BlockCount, Data += 64) {
    uint32_t w[16];
    // SHA-1 reads its words big-endian, unlike MD4 and MD5 above.
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(Data + 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
// Computes word i from words i-3, i-8, i-14 and i-16 and stores it over the last of these. W(16)
// combines slots 13, 8, 2 and 0 and lands in slot 0. Because it assigns, it must be evaluated
// exactly once per round and in rising order of i.
#define VLK_SHA1_W(i) (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Expands to two statements, so it must not be the unbraced body of an if or a loop. The new
// leading value is built in e, and b is rotated in place.
#define VLK_SHA1_R(a, b, c, d, e, f, k, wi) \
  (e) += Rotl(a, 5) + (f) + (k) + (wi);     \
  (b) = Rotl(b, 30)
// Picks c where b has a 1 bit and d where it has a 0, with one operation fewer than the textbook
// form.
#define VLK_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VLK_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define VLK_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
    // Five rounds bring the variable roles back to their start, hence the step of 5. This loop
    // stops at round 14 because round 15 is the last to use a message word directly; rounds 16 to
    // 19 already need the schedule.
    for (int i = 0; i < 15; i += 5) {
      VLK_SHA1_R(a, b, c, d, e, VLK_SHA1_F1(b, c, d), 0x5A827999u, w[i]);
      VLK_SHA1_R(e, a, b, c, d, VLK_SHA1_F1(a, b, c), 0x5A827999u, w[i + 1]);
      VLK_SHA1_R(d, e, a, b, c, VLK_SHA1_F1(e, a, b), 0x5A827999u, w[i + 2]);
      VLK_SHA1_R(c, d, e, a, b, VLK_SHA1_F1(d, e, a), 0x5A827999u, w[i + 3]);
      VLK_SHA1_R(b, c, d, e, a, VLK_SHA1_F1(c, d, e), 0x5A827999u, w[i + 4]);
    }
    VLK_SHA1_R(a, b, c, d, e, VLK_SHA1_F1(b, c, d), 0x5A827999u, w[15]);
    VLK_SHA1_R(e, a, b, c, d, VLK_SHA1_F1(a, b, c), 0x5A827999u, VLK_SHA1_W(16));
    VLK_SHA1_R(d, e, a, b, c, VLK_SHA1_F1(e, a, b), 0x5A827999u, VLK_SHA1_W(17));
    VLK_SHA1_R(c, d, e, a, b, VLK_SHA1_F1(d, e, a), 0x5A827999u, VLK_SHA1_W(18));
    VLK_SHA1_R(b, c, d, e, a, VLK_SHA1_F1(c, d, e), 0x5A827999u, VLK_SHA1_W(19));
    for (int i = 20; i < 40; i += 5) {
      VLK_SHA1_R(a, b, c, d, e, VLK_SHA1_F2(b, c, d), 0x6ED9EBA1u, VLK_SHA1_W(i));
      VLK_SHA1_R(e, a, b, c, d, VLK_SHA1_F2(a, b, c), 0x6ED9EBA1u, VLK_SHA1_W(i + 1));
      VLK_SHA1_R(d, e, a, b, c, VLK_SHA1_F2(e, a, b), 0x6ED9EBA1u, VLK_SHA1_W(i + 2));
      VLK_SHA1_R(c, d, e, a, b, VLK_SHA1_F2(d, e, a), 0x6ED9EBA1u, VLK_SHA1_W(i + 3));
      VLK_SHA1_R(b, c, d, e, a, VLK_SHA1_F2(c, d, e), 0x6ED9EBA1u, VLK_SHA1_W(i + 4));
    }
    for (int i = 40; i < 60; i += 5) {
      VLK_SHA1_R(a, b, c, d, e, VLK_SHA1_F3(b, c, d), 0x8F1BBCDCu, VLK_SHA1_W(i));
      VLK_SHA1_R(e, a, b, c, d, VLK_SHA1_F3(a, b, c), 0x8F1BBCDCu, VLK_SHA1_W(i + 1));
      VLK_SHA1_R(d, e, a, b, c, VLK_SHA1_F3(e, a, b), 0x8F1BBCDCu, VLK_SHA1_W(i + 2));
      VLK_SHA1_R(c, d, e, a, b, VLK_SHA1_F3(d, e, a), 0x8F1BBCDCu, VLK_SHA1_W(i + 3));
      VLK_SHA1_R(b, c, d, e, a, VLK_SHA1_F3(c, d, e), 0x8F1BBCDCu, VLK_SHA1_W(i + 4));
    }
    for (int i = 60; i < 80; i += 5) {
      VLK_SHA1_R(a, b, c, d, e, VLK_SHA1_F2(b, c, d), 0xCA62C1D6u, VLK_SHA1_W(i));
      VLK_SHA1_R(e, a, b, c, d, VLK_SHA1_F2(a, b, c), 0xCA62C1D6u, VLK_SHA1_W(i + 1));
      VLK_SHA1_R(d, e, a, b, c, VLK_SHA1_F2(e, a, b), 0xCA62C1D6u, VLK_SHA1_W(i + 2));
      VLK_SHA1_R(c, d, e, a, b, VLK_SHA1_F2(d, e, a), 0xCA62C1D6u, VLK_SHA1_W(i + 3));
      VLK_SHA1_R(b, c, d, e, a, VLK_SHA1_F2(c, d, e), 0xCA62C1D6u, VLK_SHA1_W(i + 4));
    }
#undef VLK_SHA1_W
#undef VLK_SHA1_R
#undef VLK_SHA1_F1
#undef VLK_SHA1_F2
#undef VLK_SHA1_F3
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  State[0] = h0;
  State[1] = h1;
  State[2] = h2;
  State[3] = h3;
  State[4] = h4;
}

#ifdef VLK_HAVE_X86_SHA

namespace {

// Four rounds of group G (0..19). m holds the last four message vectors; the
// vector of group G replaces the one of group G-4 in slot G % 4. prev is the
// state before the previous group, from which the next E is derived.
template <int G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void Sha1Group(__m128i& abcd, __m128i& prev, __m128i& e0,
                                                                           __m128i (&m)[4], const uint8_t* data,
                                                                           __m128i swap) {
  // The first four groups load the block's sixteen words; later groups extend the schedule from
  // the four vectors before them. For G = 4 the slots read are 0, 1, 2 and 3, and slot 0 is
  // overwritten.
  if constexpr (G < 4) {
    m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), swap);
  } else {
    m[G & 3] =
        _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[G & 3], m[(G + 1) & 3]), m[(G + 2) & 3]), m[(G + 3) & 3]);
  }
  __m128i e;
  // Group 0 has no earlier group, so E is added as given. Afterwards E is the A of four rounds ago
  // rotated by 30, which sha1nexte derives from prev while adding the message words.
  if constexpr (G == 0) {
    e = _mm_add_epi32(e0, m[0]);
  } else {
    e = _mm_sha1nexte_epu32(prev, m[G & 3]);
  }
  // Must come after E was derived from the old prev and before the rounds overwrite abcd.
  prev = abcd;
  // G / 5 selects the round function and constant, from 0 to 3, changing every five groups, that
  // is every 20 rounds.
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

// The comma fold runs the groups strictly left to right, which they need because each one uses the
// prev and m left by the one before.
template <int... G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void Sha1AllGroups(std::integer_sequence<int, G...>,
                                                                               __m128i& abcd, __m128i& prev,
                                                                               __m128i& e0, __m128i (&m)[4],
                                                                               const uint8_t* data, __m128i swap) {
  (Sha1Group<G>(abcd, prev, e0, m, data, swap), ...);
}

// The byte shuffle needs SSSE3 and the final extract needs SSE4.1, so both are checked along with
// the SHA bit in leaf 7. A processor that does not offer a leaf counts as lacking the feature.
bool DetectShaInstructions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0, sse41 = (ecx & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 29)) != 0;
}

}  // namespace

// The static local runs the detection once, on the first call, and later calls reuse the answer.
bool Sha1HasAcceleratedBlocks() {
  static const bool has = DetectShaInstructions();
  return has;
}

// Call this just when Sha1HasAcceleratedBlocks returns true; on an x86 processor without these
// instructions it would fault.
__attribute__((target("sha,sse4.1"))) void Sha1BlocksAccelerated(uint32_t State[5], const uint8_t* Data,
                                                                 size_t BlockCount) {
  // Reverses all sixteen bytes, which makes each word big-endian and also puts the first word in
  // the highest lane, where the SHA instructions expect it.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // Reverses the four lanes so that A sits in the highest one; the same shuffle before the store
  // undoes it.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(State[4]), 0, 0, 0);
  for (; BlockCount; --BlockCount, Data += 64) {
    const __m128i abcdSave = abcd, e0Save = e0;
    __m128i m[4];
    __m128i prev = abcd;
    Sha1AllGroups(std::make_integer_sequence<int, 20>{}, abcd, prev, e0, m, Data, swap);
    // prev holds the state before the last four rounds, so its rotated A is the final E, and the
    // same instruction adds the saved E to it.
    e0 = _mm_sha1nexte_epu32(prev, e0Save);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(State), _mm_shuffle_epi32(abcd, 0x1B));
  State[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#else

// Without x86 support the accelerated entry point still exists and gives the same result through
// the portable code.
bool Sha1HasAcceleratedBlocks() { return false; }
void Sha1BlocksAccelerated(uint32_t State[5], const uint8_t* Data, size_t BlockCount) {
  Sha1BlocksPortable(State, Data, BlockCount);
}

#endif

void Sha1Blocks(uint32_t State[5], const uint8_t* Data, size_t BlockCount) {
  if (Sha1HasAcceleratedBlocks())
    Sha1BlocksAccelerated(State, Data, BlockCount);
  else
    Sha1BlocksPortable(State, Data, BlockCount);
}

}  // namespace vlk
