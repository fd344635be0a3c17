// CRC-32 of ISO 3309 and IEEE 802.3 (reflected polynomial 0xEDB88320).
#pragma once

#include "hash/IdHash.h"

namespace vlk {

// Keeps the running value inverted between HashStart and HashEnd, the form the CRC kernels work
// on.
class TIdHashCRC32 : public TIdHash32 {
 public:
  String ClassName() const override { return u"TIdHashCRC32"; }

 protected:
  void HashStart(uint32_t& VRunningHash) override { VRunningHash = 0xFFFFFFFFu; }
  // Empty input reaches this step with 0xFFFFFFFF, so its checksum is 0.
  void HashEnd(uint32_t& VRunningHash) override { VRunningHash = ~VRunningHash; }
  void HashByte(uint32_t& VRunningHash, uint8_t AByte) override;
  void HashRun(uint32_t& VRunningHash, const uint8_t* AData, size_t ALength) override;
};

}  // namespace vlk
