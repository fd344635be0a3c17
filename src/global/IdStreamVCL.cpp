/*
 * Copies bytes between a stream and a byte array in both directions, starting at a chosen array
 * index. A read repeats until its count is met or the stream gives nothing more.
 */
#include "global/IdStreamVCL.h"

#include "global/IdResourceStrings.h"

namespace vlk {

int64_t TIdStreamHelperVCL::ReadBytes(TStream& AStream, TIdBytes& VBytes, int64_t ACount, int32_t AOffset) {
  if (AOffset < 0) throw Exception(Format(RSInvalidDestinationIndex, {AOffset}));
  if (ACount < 0) {
    ACount = AStream.Size() - AStream.Position();
    if (ACount < 0) ACount = 0;
  }
  if (ACount == 0) return 0;
  const uint64_t needed = static_cast<uint64_t>(AOffset) + static_cast<uint64_t>(ACount);
  // Growth comes before reading: offset 4 and count 10 need 14 bytes, and a short read leaves the
  // array at that length.
  if (VBytes.size() < needed) VBytes.resize(static_cast<size_t>(needed));
  // A stream may deliver less than asked in one call before its end.
  int64_t total = 0;
  while (total < ACount) {
    const int64_t n = AStream.Read(VBytes.data() + AOffset + total, ACount - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

int64_t TIdStreamHelperVCL::Write(TStream& AStream, const TIdBytes& ABytes, int64_t ACount, int32_t AOffset) {
  // Clamped before narrowing to 32 bits, so a huge count cannot wrap to a negative one.
  const int32_t count = ACount > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ACount < -1 ? -1 : ACount);
  const int32_t n = AvailableLength(ABytes, count, AOffset);
  if (n <= 0 || AOffset < 0) return 0;
  AStream.WriteBuffer(ABytes.data() + AOffset, n);
  return n;
}

int64_t TIdStreamHelperVCL::Seek(TStream& AStream, int64_t AOffset, TSeekOrigin AOrigin) {
  return AStream.Seek(AOffset, AOrigin);
}

}  // namespace vlk
