// The first-in-first-out byte queue under every I/O handler. Appends go to
// the tail; consuming only advances a head index, and the unread bytes are
// moved down to the start of the storage once the consumed prefix has grown
// past GrowthFactor. Every consumption reports the number of bytes removed.
#pragma once

#include <cstdint>
#include <functional>

#include "global/IdGlobal.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/Streams.h"
#include "stack/IdStackConsts.h"

namespace vlk {

using TIdBufferBytesRemoved = std::function<void(TObject* ASender, int32_t ABytes)>;

// Positions taken or returned (AStartPos, PeekByte's index, IndexOf's
// result, and explicit AIndex/ADestIndex arguments) count from the first
// unread byte. An index of -1 means "from the head, and remove what was read"
// for extractions, and "append" for writes.
class TIdBuffer : public TObject {
 public:
  TIdBuffer();
  explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved);
  explicit TIdBuffer(int32_t AGrowthFactor);
  // ALength < 0 makes ABytes itself the storage (pass it with std::move to
  // hand it over without a copy); otherwise the first ALength bytes (at most
  // what ABytes holds) are taken.
  TIdBuffer(TIdBytes ABytes, int32_t ALength);
  ~TIdBuffer() override;

  // Releases the storage. No notification.
  void Clear();
  // Moves the unread bytes to the start of the storage; with ACanShrink also
  // releases spare capacity beyond GrowthFactor.
  void CompactHead(bool ACanShrink = true);

  int32_t Capacity() const { return static_cast<int32_t>(FBytes.size()); }
  // Raises EIdException when AValue is below Size.
  void SetCapacity(int32_t AValue);
  int32_t Size() const { return FSize; }
  int32_t GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(int32_t AValue) { FGrowthFactor = AValue; }
  const IIdTextEncodingPtr& Encoding() const { return FByteEncoding; }
  void SetEncoding(const IIdTextEncodingPtr& AValue) { FByteEncoding = AValue; }
  const TIdBufferBytesRemoved& OnBytesRemoved() const { return FOnBytesRemoved; }
  void SetOnBytesRemoved(TIdBufferBytesRemoved AValue) { FOnBytesRemoved = std::move(AValue); }

  // Appending and writing. ALength < 0 means all of ABytes from AOffset.
  // Raises EIdTooMuchDataInBuffer when the size would pass 2^31 - 1.
  void Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex = -1);
  void Write(const TIdBytes& ABytes, int32_t ADestIndex = -1);
  // Appends, taking over the array when the buffer is empty (no copy).
  void Write(TIdBytes&& ABytes);
  void Write(const uint8_t* ABytes, int32_t ALength, int32_t ADestIndex = -1);
  void Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding = nullptr, int32_t ADestIndex = -1);
  // Room for ALength more bytes after the unread ones, for a receive
  // straight into the storage (no copy through a block of its own): the
  // unread bytes move to the start first when the room is short. Nothing
  // counts until CommitAppend says how much was written there.
  uint8_t* PrepareAppend(int32_t ALength);
  void CommitAppend(int32_t ALength);
  // Storage of up to this many bytes stays when a removal empties the
  // buffer (0, the default: it is released), so a reader that fills and
  // empties the buffer block by block does not allocate every block anew.
  void SetKeepWhenEmpty(int32_t ABytes) { FKeepWhenEmpty = ABytes; }
  // Appends from the stream: ACount < 0 all from the position, 0 the whole
  // stream from its start, > 0 at most that many.
  void Write(TStream& AStream, int64_t AByteCount = 0);
  // Numbers go in network order (most significant byte first).
  void Write(uint8_t AValue, int32_t ADestIndex = -1);
  void Write(uint16_t AValue, int32_t ADestIndex = -1);
  void Write(uint32_t AValue, int32_t ADestIndex = -1);
  void Write(int64_t AValue, int32_t ADestIndex = -1);
  // Sixteen bytes, each word in network order.
  void Write(const TIdIPv6Address& AValue, int32_t ADestIndex = -1);

  // Reading and consuming. A negative count means all unread bytes. Raises
  // EIdNotEnoughDataInBuffer "(requested/available)" and changes nothing when
  // fewer bytes are there.
  void ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount = -1, bool AAppend = true, int32_t AIndex = -1);
  String ExtractToString(int32_t AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  String Extract(int32_t AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
  void ExtractToStream(TStream& AStream, int32_t AByteCount = -1, int32_t AIndex = -1);
  void ExtractToIdBuffer(TIdBuffer& ABuffer, int32_t AByteCount = -1, int32_t AIndex = -1);
  // The numeric extractions check availability too (an empty or short buffer
  // raises EIdNotEnoughDataInBuffer instead of reading past the storage).
  uint8_t ExtractToByte(int32_t AIndex = -1);
  uint16_t ExtractToWord(int32_t AIndex = -1);
  uint32_t ExtractToLongWord(int32_t AIndex = -1);
  int64_t ExtractToInt64(int32_t AIndex = -1);
  void ExtractToIPv6(int32_t AIndex, TIdIPv6Address& VAddress);

  // Removes AByteCount bytes from the head (all of them when at least Size)
  // and notifies with the count asked for.
  void Remove(int32_t AByteCount);
  uint8_t PeekByte(int32_t AIndex) const;
  // Writes all unread bytes to the stream; the buffer keeps them.
  void SaveToStream(TStream& AStream);
  String AsString() const;

  // Position of the first occurrence at or after AStartPos, or -1.
  int32_t IndexOf(const TIdBytes& ABytes, int32_t AStartPos = 0) const;
  int32_t IndexOf(const String& AString, int32_t AStartPos = 0,
                  const IIdTextEncodingPtr& AByteEncoding = nullptr) const;
  int32_t IndexOf(uint8_t AByte, int32_t AStartPos = 0) const;

  // The unread bytes in place (valid until the buffer changes).
  const uint8_t* Data() const { return FBytes.data() + FHeadIndex; }
  // The storage position of the first unread byte.
  int32_t HeadIndex() const { return FHeadIndex; }

  String ClassName() const override { return u"TIdBuffer"; }

 protected:
  void CheckByteCount(int32_t& VByteCount, int32_t AIndex) const;
  IIdTextEncodingPtr ResolveEncoding(const IIdTextEncodingPtr& AByteEncoding) const;
  int32_t SearchFrom(const uint8_t* APattern, int32_t ALength, int32_t AStartPos) const;
  // Copies AByteCount unread bytes from position AIndex (head when -1).
  void CopyOut(uint8_t* ADest, int32_t AByteCount, int32_t AIndex) const;
  void ExtractNumber(uint8_t* ADest, int32_t AWidth, int32_t AIndex);

  TIdBytes FBytes;
  IIdTextEncodingPtr FByteEncoding;
  int32_t FGrowthFactor = 2048;
  int32_t FHeadIndex = 0;
  TIdBufferBytesRemoved FOnBytesRemoved;
  int32_t FSize = 0;
  int32_t FKeepWhenEmpty = 0;

 private:
  void AcquireStackUsage();
  bool FStackUsageHeld = false;
};

}  // namespace vlk
