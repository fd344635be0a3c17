// The streams every host shares; the file handles are in
// posix/StreamsPosix.cpp and windows/StreamsWindows.cpp.
#include "platform/rtl/Streams.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/StreamsHost.h"

namespace vlk {

// Measures by seeking to the end and back, so the stream must be able to seek; the position is
// restored.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError(u"Stream cannot be resized"); }

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // Read may return fewer bytes than asked, so the loop goes on until Count is used up. Bytes
    // read before a failure stay consumed.
    const int64_t n = Read(p, Count);
    if (n <= 0) throw EReadError(u"Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  const auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    const int64_t n = Write(p, Count);
    if (n <= 0) throw EWriteError(u"Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    // Only Source is rewound; the copy lands at this stream's current position.
    Source.SetPosition(0);
    Count = Source.Size();
  }
  const int64_t total = Count;
  // The buffer holds 1 to 65536 bytes: a Count of 150000 is copied as 65536, 65536 and 18928.
  std::vector<uint8_t> buf(static_cast<size_t>(Count < 65536 ? (Count > 0 ? Count : 1) : 65536));
  while (Count > 0) {
    const int64_t n = Count < static_cast<int64_t>(buf.size()) ? Count : static_cast<int64_t>(buf.size());
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  return total;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Seek can leave the position past the end, so this test also keeps the subtraction below
  // positive.
  if (Count <= 0 || FPosition >= Size()) return 0;
  const int64_t n = Count < Size() - FPosition ? Count : Size() - FPosition;
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const int64_t end = FPosition + Count;
  if (end > Size()) {
    // Reserving at least double the capacity keeps a run of small writes from reallocating each
    // time.
    if (static_cast<size_t>(end) > FData.capacity())
      FData.reserve(std::max<size_t>(static_cast<size_t>(end), FData.capacity() * 2));
    // New bytes are zeroed, which fills any gap left by seeking past the end: with 10 bytes and
    // position 15, writing 5 gives size 20 and zeros at 10 to 14.
    FData.resize(static_cast<size_t>(end));
  }
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPosition : Size());
  int64_t p = base + Offset;
  // Clamped at the start but not at the end; the data grows only when something is written there.
  if (p < 0) p = 0;
  FPosition = p;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  FData.resize(static_cast<size_t>(NewSize));
  if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const String& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  const int64_t size = f.Size();
  // A failed open leaves the old content alone, but from here on it is gone, even if the read then
  // fails.
  FData.assign(static_cast<size_t>(size), 0);
  FPosition = 0;
  if (size > 0) f.ReadBuffer(FData.data(), size);
}

void TMemoryStream::SaveToFile(const String& FileName) {
  TFileStream f(FileName, fmCreate);
  // Writes the whole content whatever FPosition is, and does not move it. An empty stream still
  // creates or truncates the file.
  if (!FData.empty()) f.WriteBuffer(FData.data(), Size());
}

void RaiseFileError(const String& AFileName, bool ACreate, const String& AWhy) {
  if (ACreate) throw EFCreateError(Format(u"Cannot create file \"%s\". %s", {AFileName, AWhy}));
  throw EFOpenError(Format(u"Cannot open file \"%s\". %s", {AFileName, AWhy}));
}

}  // namespace vlk
