// The block functions behind the native digests, over plain byte spans. The
// digest classes drive them; the benchmarks and the tests call them directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlk {

// CRC-32 (reflected polynomial 0xEDB88320) over a running value that is kept
// inverted: start with 0xFFFFFFFF, complement at the end.
uint32_t Crc32Update(uint32_t Running, const uint8_t* Data, size_t Length);
// The one-byte step, the same table as Crc32Update.
uint32_t Crc32UpdateByte(uint32_t Running, uint8_t Byte);

// Compress whole 64-byte blocks into the chaining values.
void Md4Blocks(uint32_t State[4], const uint8_t* Data, size_t BlockCount);
void Md5Blocks(uint32_t State[4], const uint8_t* Data, size_t BlockCount);
// SHA-1 picks the processor's SHA instructions when it has them.
void Sha1Blocks(uint32_t State[5], const uint8_t* Data, size_t BlockCount);
// The two SHA-1 paths by name, so both can be checked on any machine.
void Sha1BlocksPortable(uint32_t State[5], const uint8_t* Data, size_t BlockCount);
bool Sha1HasAcceleratedBlocks();
// Only call when Sha1HasAcceleratedBlocks() answers true.
void Sha1BlocksAccelerated(uint32_t State[5], const uint8_t* Data, size_t BlockCount);

}  // namespace vlk
