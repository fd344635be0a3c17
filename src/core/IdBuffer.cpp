/*
 * Keeps the unread bytes as the range of FSize bytes starting at FHeadIndex inside FBytes, whose
 * size() is the Capacity. Writes extend that range at its tail or overwrite it at an index.
 * Extractions validate the count with CheckByteCount, copy, and then call Remove, which advances
 * the head, compacts or releases storage and fires the callback; with an explicit index they copy
 * and remove nothing. The range must stay inside the storage, and pointers into it last only until
 * the next change. The constructors take a socket stack reference that the destructor returns.
 */
#include "core/IdBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/IdExceptionCore.h"
#include "core/IdResourceStringsCore.h"
#include "stack/IdStack.h"

namespace vlk {

namespace {
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
// Storage kept after a compaction with shrinking is released for real once
// it is this large and more than twice what is needed.
constexpr size_t kReleaseThreshold = 64 * 1024;
}  // namespace

TIdBuffer::TIdBuffer() { AcquireStackUsage(); }

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved) : FOnBytesRemoved(std::move(AOnBytesRemoved)) {
  AcquireStackUsage();
}

TIdBuffer::TIdBuffer(int32_t AGrowthFactor) : FGrowthFactor(AGrowthFactor) { AcquireStackUsage(); }

TIdBuffer::TIdBuffer(TIdBytes ABytes, int32_t ALength) {
  AcquireStackUsage();
  if (ALength < 0) {
    // Checked before the array is taken over, because FSize is an int32_t and could not hold a
    // larger count.
    if (ABytes.size() > static_cast<size_t>(kMaxInt)) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
    FBytes = std::move(ABytes);
    FSize = static_cast<int32_t>(FBytes.size());
  } else {
    const int32_t n = AvailableLength(ABytes, ALength, 0);
    FBytes.assign(ABytes.begin(), ABytes.begin() + n);
    FSize = n;
  }
}

TIdBuffer::~TIdBuffer() {
  Clear();
  if (FStackUsageHeld) TIdStack::DecUsage();
}

void TIdBuffer::AcquireStackUsage() {
  // The numbers a buffer holds are in network byte order, the order of the
  // socket stack's HostToNetwork/NetworkToHost: whoever holds a buffer may
  // convert its bytes through GlobalStack, so the buffer keeps the stack
  // alive as every other socket-layer object does.
  TIdStack::IncUsage();
  FStackUsageHeld = true;
}

void TIdBuffer::Clear() {
  // Swapping with an empty temporary frees the allocation, which FBytes.clear() would keep.
  TIdBytes().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}

void TIdBuffer::CompactHead(bool ACanShrink) {
  // With the head already at 0 nothing happens, so spare capacity is not trimmed either, even with
  // ACanShrink.
  if (FHeadIndex == 0) return;
  // Source and destination overlap whenever more bytes are unread than were consumed, hence
  // memmove.
  if (FSize > 0) std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
  FHeadIndex = 0;
  // GrowthFactor is the slack left for later appends. With 100 unread bytes, a Capacity of 5000
  // and a factor of 2048, the spare 4900 exceeds the factor and the storage is cut to 2148. That
  // resize lowers only size(); the allocation itself stays until the threshold test below asks for
  // its release.
  if (ACanShrink && Capacity() - FSize > FGrowthFactor) {
    const size_t keep = static_cast<size_t>(FSize) + static_cast<size_t>(std::max(FGrowthFactor, 0));
    FBytes.resize(keep);
    if (FBytes.capacity() >= kReleaseThreshold && FBytes.capacity() > 2 * keep) FBytes.shrink_to_fit();
  }
}

void TIdBuffer::SetCapacity(int32_t AValue) {
  if (AValue < FSize) throw EIdException(RSCapacityTooSmall);
  // The unread bytes must sit at the start before the resize, or cutting the storage at AValue
  // could drop some of them.
  CompactHead(true);
  FBytes.resize(static_cast<size_t>(AValue));
}

// ---------------------------------------------------------------------------
// Writing

void TIdBuffer::Write(const uint8_t* ABytes, int32_t ALength, int32_t ADestIndex) {
  if (ALength <= 0) return;
  const int64_t occupied = static_cast<int64_t>(FSize) + (ADestIndex >= 0 ? ADestIndex : 0);
  // The sum is formed in 64 bits. For an indexed write, FSize + ADestIndex + ALength is never
  // below the final size, so once this test passes the int32_t additions further down cannot
  // overflow.
  if (static_cast<int64_t>(kMaxInt) - ALength < occupied) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);

  if (ADestIndex < 0) {
    if (FSize == 0) {
      FHeadIndex = 0;
      FBytes.assign(ABytes, ABytes + ALength);
      FSize = ALength;
      return;
    }
    // No shrinking here, as the spare room is about to be used. Afterwards the head is 0, which is
    // why the copy below can address the tail as FBytes.data() + FSize.
    CompactHead(false);
    if (Capacity() - FSize < ALength) {
      // Growth adds GrowthFactor on top of the need, so a run of small appends does not resize
      // each time. With 100 unread bytes in a full storage, appending 50 at a factor of 2048 gives
      // a Capacity of 2198.
      const int64_t want = static_cast<int64_t>(ALength) + FSize + std::max(FGrowthFactor, 0);
      FBytes.resize(static_cast<size_t>(std::min<int64_t>(want, kMaxInt)));
    }
    std::memcpy(FBytes.data() + FSize, ABytes, static_cast<size_t>(ALength));
    FSize += ALength;
    return;
  }

  // An explicit position counts from the first unread byte; the storage
  // grows when the write reaches past it, and a gap behind the unread bytes
  // is zero-filled.
  if (FSize == 0) {
    FHeadIndex = 0;
    FBytes.assign(static_cast<size_t>(ADestIndex) + static_cast<size_t>(ALength), 0);
    std::memcpy(FBytes.data() + ADestIndex, ABytes, static_cast<size_t>(ALength));
    FSize = ADestIndex + ALength;
    return;
  }
  const int32_t end = ADestIndex + ALength;
  if (static_cast<int64_t>(FHeadIndex) + end > Capacity()) {
    CompactHead(false);
    if (end > Capacity()) FBytes.resize(static_cast<size_t>(end));
  }
  // Taken only after the possible resize above, which may move the storage.
  uint8_t* base = FBytes.data() + FHeadIndex;
  // With 10 unread bytes, writing 4 at index 15 zeroes positions 10 to 14 and makes the size 19.
  // Writing 4 at index 2 overwrites in place and the size stays 10.
  if (ADestIndex > FSize) std::memset(base + FSize, 0, static_cast<size_t>(ADestIndex - FSize));
  std::memmove(base + ADestIndex, ABytes, static_cast<size_t>(ALength));
  FSize = std::max(FSize, end);
}

uint8_t* TIdBuffer::PrepareAppend(int32_t ALength) {
  ALength = std::max(ALength, 0);
  if (static_cast<int64_t>(kMaxInt) - ALength < FSize) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  if (FSize == 0) FHeadIndex = 0;
  // Moving the unread bytes is put off until the room behind them is short. With Capacity 1000,
  // head 600, 300 unread and 200 wanted, the end would be 1100, so the bytes move down. The 700
  // then free suffice without a resize.
  if (static_cast<int64_t>(FHeadIndex) + FSize + ALength > Capacity()) CompactHead(false);
  if (Capacity() - FSize < ALength) FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(ALength));
  return FBytes.data() + FHeadIndex + FSize;
}

void TIdBuffer::CommitAppend(int32_t ALength) {
  if (ALength <= 0) return;
  // Limited to the storage behind the tail, so the size cannot run past FBytes even when the
  // caller commits more than was prepared.
  FSize += std::min(ALength, Capacity() - FHeadIndex - FSize);
}

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex) {
  const int32_t n = AvailableLength(ABytes, ALength, AOffset);
  if (n <= 0) return;
  Write(ABytes.data() + AOffset, n, ADestIndex);
}

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ADestIndex) { Write(ABytes, -1, 0, ADestIndex); }

void TIdBuffer::Write(TIdBytes&& ABytes) {
  if (ABytes.empty()) return;
  // Only an empty buffer can take the array over, since replacing FBytes would lose unread bytes.
  // Otherwise the contents are appended by copy.
  if (FSize == 0 && ABytes.size() <= static_cast<size_t>(kMaxInt)) {
    FHeadIndex = 0;
    FBytes = std::move(ABytes);
    FSize = static_cast<int32_t>(FBytes.size());
    return;
  }
  Write(static_cast<const TIdBytes&>(ABytes), -1);
}

void TIdBuffer::Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding, int32_t ADestIndex) {
  if (AString.empty()) return;
  const TIdBytes bytes = ResolveEncoding(AByteEncoding)->GetBytes(AString);
  Write(bytes, ADestIndex);
}

void TIdBuffer::Write(TStream& AStream, int64_t AByteCount) {
  int64_t count;
  if (AByteCount < 0) {
    count = AStream.Size() - AStream.Position();
  } else if (AByteCount == 0) {
    AStream.SetPosition(0);
    count = AStream.Size();
  } else {
    count = std::min(AByteCount, AStream.Size() - AStream.Position());
  }
  if (count < 1) return;
  if (static_cast<int64_t>(kMaxInt) - count < FSize) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  // Compacting first puts the tail at FSize, so the exact resize below leaves room for the
  // stream's bytes and nothing else. FSize is raised only after ReadBuffer returns, so a read that
  // raises leaves the unread bytes as they were.
  CompactHead(true);
  FBytes.resize(static_cast<size_t>(FSize + count));
  AStream.ReadBuffer(FBytes.data() + FSize, count);
  FSize += static_cast<int32_t>(count);
}

namespace {
template <typename T>
void ToNetworkOrder(T AValue, uint8_t* ADest) {
  using U = std::make_unsigned_t<T>;
  // The unsigned copy makes the right shift bring in zeros for negative values too. Filling from
  // the last byte backwards turns 0x1234 into 12 34.
  U v = static_cast<U>(AValue);
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    ADest[i] = static_cast<uint8_t>(v & 0xFF);
    v = static_cast<U>(v >> 8);
  }
}

template <typename T>
T FromNetworkOrder(const uint8_t* ASource) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | ASource[i]);
  return static_cast<T>(v);
}
}  // namespace

namespace {
// Appends a number: the storage ends exactly behind it.
void AppendNumber(TIdBytes& VBytes, int32_t& VHeadIndex, int32_t& VSize, const uint8_t* ABytes, int32_t AWidth) {
  if (VSize == 0) VHeadIndex = 0;
  // Consumed bytes in front of the head are not moved. With head 4, 6 unread bytes and a width of
  // 2, the number lands at storage position 10, the storage becomes 12 long and the size 8.
  const size_t end = static_cast<size_t>(VHeadIndex) + static_cast<size_t>(VSize);
  VBytes.resize(end + static_cast<size_t>(AWidth));
  std::memcpy(VBytes.data() + end, ABytes, static_cast<size_t>(AWidth));
  VSize += AWidth;
}
}  // namespace

// Stamps out one Write overload per number type. The append branch needs its own limit test
// because AppendNumber has none, while the indexed branch relies on the byte Write. Subtracting
// the width from kMaxInt avoids the overflow that adding it to FSize could cause.
#define VLK_BUFFER_WRITE_NUMBER(T)                                                                              \
  void TIdBuffer::Write(T AValue, int32_t ADestIndex) {                                                         \
    uint8_t bytes[sizeof(T)];                                                                                   \
    ToNetworkOrder(AValue, bytes);                                                                              \
    if (ADestIndex >= 0) {                                                                                      \
      Write(bytes, static_cast<int32_t>(sizeof(T)), ADestIndex);                                                \
      return;                                                                                                   \
    }                                                                                                           \
    if (kMaxInt - static_cast<int32_t>(sizeof(T)) < FSize) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer); \
    AppendNumber(FBytes, FHeadIndex, FSize, bytes, static_cast<int32_t>(sizeof(T)));                            \
  }

VLK_BUFFER_WRITE_NUMBER(uint8_t)
VLK_BUFFER_WRITE_NUMBER(uint16_t)
VLK_BUFFER_WRITE_NUMBER(uint32_t)
VLK_BUFFER_WRITE_NUMBER(int64_t)
#undef VLK_BUFFER_WRITE_NUMBER

// ---------------------------------------------------------------------------
// Reading and consuming

void TIdBuffer::CheckByteCount(int32_t& VByteCount, int32_t AIndex) const {
  // With 10 unread bytes and index 4, 6 are available: -1 becomes 6 and a request for 7 raises. An
  // index past the end yields 0 available, not a negative count.
  const int32_t available = AIndex < 0 ? FSize : std::max(FSize - AIndex, 0);
  if (VByteCount < 0) {
    VByteCount = available;
    return;
  }
  if (VByteCount > available)
    throw EIdNotEnoughDataInBuffer(FormatInvariant(RSNotEnoughDataInBuffer, {VByteCount, FSize}));
}

void TIdBuffer::CopyOut(uint8_t* ADest, int32_t AByteCount, int32_t AIndex) const {
  if (AByteCount <= 0) return;
  std::memcpy(ADest, FBytes.data() + FHeadIndex + (AIndex < 0 ? 0 : AIndex), static_cast<size_t>(AByteCount));
}

IIdTextEncodingPtr TIdBuffer::ResolveEncoding(const IIdTextEncodingPtr& AByteEncoding) const {
  if (AByteEncoding) return AByteEncoding;
  if (FByteEncoding) return FByteEncoding;
  return DefaultTextEncoding();
}

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount, bool AAppend, int32_t AIndex) {
  if (AByteCount == 0) return;
  CheckByteCount(AByteCount, AIndex);
  if (AByteCount <= 0) return;
  const uint8_t* src = FBytes.data() + FHeadIndex + (AIndex < 0 ? 0 : AIndex);
  if (AAppend) {
    VBytes.insert(VBytes.end(), src, src + AByteCount);
  } else {
    // The array only grows here. One of 8 bytes that receives 3 keeps its old bytes 3 to 7, so its
    // size does not tell the caller how much was extracted.
    if (VBytes.size() < static_cast<size_t>(AByteCount)) VBytes.resize(static_cast<size_t>(AByteCount));
    std::memcpy(VBytes.data(), src, static_cast<size_t>(AByteCount));
  }
  if (AIndex < 0) Remove(AByteCount);
}

String TIdBuffer::ExtractToString(int32_t AByteCount, const IIdTextEncodingPtr& AByteEncoding) {
  if (AByteCount < 0) AByteCount = FSize;
  if (AByteCount < 1) return String();
  CheckByteCount(AByteCount, -1);
  // Decoded before Remove, which may release or shift the storage Data() points into.
  String result = ResolveEncoding(AByteEncoding)->GetString(Data(), AByteCount);
  Remove(AByteCount);
  return result;
}

String TIdBuffer::Extract(int32_t AByteCount, const IIdTextEncodingPtr& AByteEncoding) {
  return ExtractToString(AByteCount, AByteEncoding);
}

void TIdBuffer::ExtractToStream(TStream& AStream, int32_t AByteCount, int32_t AIndex) {
  if (AIndex < 0) CompactHead(true);
  CheckByteCount(AByteCount, AIndex);
  if (AByteCount <= 0) return;
  AStream.WriteBuffer(FBytes.data() + FHeadIndex + (AIndex < 0 ? 0 : AIndex), AByteCount);
  // Removal follows the write, so if WriteBuffer raises, the bytes are still unread.
  if (AIndex < 0) Remove(AByteCount);
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer& ABuffer, int32_t AByteCount, int32_t AIndex) {
  CheckByteCount(AByteCount, AIndex);
  if (AByteCount <= 0) return;
  TIdBytes bytes;
  ExtractToBytes(bytes, AByteCount, false, AIndex);
  // Moving the temporary array lets an empty target adopt it without a second copy.
  ABuffer.Write(std::move(bytes));
}

void TIdBuffer::ExtractNumber(uint8_t* ADest, int32_t AWidth, int32_t AIndex) {
  int32_t n = AWidth;
  // Raises before anything is copied or removed, so 3 unread bytes asked for a 4-byte number stay
  // in place.
  CheckByteCount(n, AIndex);
  CopyOut(ADest, AWidth, AIndex);
  if (AIndex < 0) Remove(AWidth);
}

uint8_t TIdBuffer::ExtractToByte(int32_t AIndex) {
  uint8_t b[1];
  ExtractNumber(b, 1, AIndex);
  return b[0];
}

uint16_t TIdBuffer::ExtractToWord(int32_t AIndex) {
  uint8_t b[2];
  ExtractNumber(b, 2, AIndex);
  return FromNetworkOrder<uint16_t>(b);
}

uint32_t TIdBuffer::ExtractToLongWord(int32_t AIndex) {
  uint8_t b[4];
  ExtractNumber(b, 4, AIndex);
  return FromNetworkOrder<uint32_t>(b);
}

void TIdBuffer::Write(const TIdIPv6Address& AValue, int32_t ADestIndex) {
  uint8_t bytes[16];
  for (size_t i = 0; i < 8; ++i) ToNetworkOrder(AValue[i], bytes + 2 * i);
  if (ADestIndex >= 0) {
    Write(bytes, 16, ADestIndex);
    return;
  }
  if (kMaxInt - 16 < FSize) throw EIdTooMuchDataInBuffer(RSTooMuchDataInBuffer);
  AppendNumber(FBytes, FHeadIndex, FSize, bytes, 16);
}

void TIdBuffer::ExtractToIPv6(int32_t AIndex, TIdIPv6Address& VAddress) {
  uint8_t b[16];
  ExtractNumber(b, 16, AIndex);
  for (size_t i = 0; i < 8; ++i) VAddress[i] = FromNetworkOrder<uint16_t>(b + 2 * i);
}

int64_t TIdBuffer::ExtractToInt64(int32_t AIndex) {
  uint8_t b[8];
  ExtractNumber(b, 8, AIndex);
  return FromNetworkOrder<int64_t>(b);
}

void TIdBuffer::Remove(int32_t AByteCount) {
  if (AByteCount < 0) return;
  if (AByteCount >= FSize) {
    // FKeepWhenEmpty defaults to 0, so emptying the buffer then frees the storage. Storage within
    // the limit is kept and only the head and size are reset.
    if (Capacity() > FKeepWhenEmpty) {
      Clear();
    } else {
      FHeadIndex = 0;
      FSize = 0;
    }
  } else {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    // Small removals just move the head. At the default factor of 2048 the bytes are shifted once
    // the consumed prefix reaches 2049, which spreads the cost of the move over many reads.
    if (FHeadIndex > FGrowthFactor) CompactHead(true);
  }
  // Called last, so the handler sees the buffer already updated. Removing 50 from 20 unread bytes
  // reports 50, and a count of 0 is reported too.
  if (FOnBytesRemoved) FOnBytesRemoved(this, AByteCount);
}

uint8_t TIdBuffer::PeekByte(int32_t AIndex) const {
  if (FSize == 0) throw EIdException(RSBufferIsEmpty);
  if (AIndex < 0 || AIndex >= FSize) throw EIdException(RSBufferRangeError);
  return FBytes[static_cast<size_t>(FHeadIndex) + static_cast<size_t>(AIndex)];
}

void TIdBuffer::SaveToStream(TStream& AStream) {
  CompactHead(false);
  if (FSize > 0) AStream.WriteBuffer(FBytes.data(), FSize);
}

String TIdBuffer::AsString() const {
  if (FSize == 0) return String();
  return ResolveEncoding(nullptr)->GetString(Data(), FSize);
}

// ---------------------------------------------------------------------------
// Searching

int32_t TIdBuffer::SearchFrom(const uint8_t* APattern, int32_t ALength, int32_t AStartPos) const {
  // Needs ALength of at least 1, because the first pattern byte is read below; the callers ensure
  // it. This test also keeps the last start position from falling before the unread bytes. With 10
  // bytes and a pattern of 3, the last start is position 7.
  if (FSize - AStartPos < ALength) return -1;
  const uint8_t* base = Data();
  const uint8_t* p = base + AStartPos;
  const uint8_t* last = base + (FSize - ALength);  // last place a match can start
  const uint8_t first = APattern[0];
  while (p <= last) {
    // memchr jumps to the next place where the first byte matches, and only there is the rest of
    // the pattern compared.
    p = static_cast<const uint8_t*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return -1;
    if (ALength == 1 || std::memcmp(p + 1, APattern + 1, static_cast<size_t>(ALength - 1)) == 0)
      return static_cast<int32_t>(p - base);
    ++p;
  }
  return -1;
}

int32_t TIdBuffer::IndexOf(const TIdBytes& ABytes, int32_t AStartPos) const {
  // An empty buffer answers -1 before the arguments are checked, so an empty pattern or a bad
  // start position raises only when there are unread bytes.
  if (FSize == 0) return -1;
  if (ABytes.empty()) throw EIdException(RSBufferMissingTerminator);
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  if (ABytes.size() > static_cast<size_t>(kMaxInt)) return -1;
  return SearchFrom(ABytes.data(), static_cast<int32_t>(ABytes.size()), AStartPos);
}

int32_t TIdBuffer::IndexOf(const String& AString, int32_t AStartPos, const IIdTextEncodingPtr& AByteEncoding) const {
  if (FSize == 0) return -1;
  TIdBytes bytes;
  // An empty string stays an empty pattern, for which the byte overload raises the missing
  // terminator error.
  if (!AString.empty()) bytes = ResolveEncoding(AByteEncoding)->GetBytes(AString);
  return IndexOf(bytes, AStartPos);
}

int32_t TIdBuffer::IndexOf(uint8_t AByte, int32_t AStartPos) const {
  if (FSize == 0) return -1;
  if (AStartPos < 0 || AStartPos >= FSize) throw EIdException(RSBufferInvalidStartPos);
  return SearchFrom(&AByte, 1, AStartPos);
}

}  // namespace vlk
