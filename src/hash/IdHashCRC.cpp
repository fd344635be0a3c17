/*
 * Connects the CRC-32 digest to the kernels, with HashRun replacing the default byte-by-byte loop
 * by the bulk routine.
 */
#include "hash/IdHashCRC.h"

#include "hash/DigestKernels.h"

namespace vlk {

void TIdHashCRC32::HashByte(uint32_t& VRunningHash, uint8_t AByte) {
  VRunningHash = Crc32UpdateByte(VRunningHash, AByte);
}

void TIdHashCRC32::HashRun(uint32_t& VRunningHash, const uint8_t* AData, size_t ALength) {
  VRunningHash = Crc32Update(VRunningHash, AData, ALength);
}

}  // namespace vlk
