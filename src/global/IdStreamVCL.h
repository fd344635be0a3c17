// Reading and writing byte arrays on the platform's streams.
#pragma once

#include <cstdint>

#include "global/IdGlobal.h"
#include "platform/rtl/Streams.h"

namespace vlk {

class TIdStreamHelperVCL {
 public:
  TIdStreamHelperVCL() = delete;

  // Reads up to ACount bytes (-1: from the position to the end) into VBytes
  // from index AOffset, growing VBytes to AOffset + ACount when it is shorter
  // (never shrinking it). Returns the number of bytes the stream delivered.
  static int64_t ReadBytes(TStream& AStream, TIdBytes& VBytes, int64_t ACount = -1, int32_t AOffset = 0);
  // Writes AvailableLength of (ABytes, ACount, AOffset) bytes from AOffset;
  // returns the number written (0 for an empty array).
  static int64_t Write(TStream& AStream, const TIdBytes& ABytes, int64_t ACount = -1, int32_t AOffset = 0);
  static int64_t Seek(TStream& AStream, int64_t AOffset, TSeekOrigin AOrigin);
};

}  // namespace vlk
