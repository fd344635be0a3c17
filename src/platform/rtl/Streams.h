// Byte streams: the abstract TStream, an in-memory stream and a file stream
// with the classic open and share modes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Objects.h"
#include "platform/rtl/Strings.h"

namespace vlk {

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes up to Count bytes; returns how many were written.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t value) { Seek(value, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // All-or-nothing forms: raise EReadError "Stream read error" /
  // EWriteError "Stream write error" when the stream falls short.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source (0: the whole of Source from its start).
  int64_t CopyFrom(TStream& Source, int64_t Count);

  String ClassName() const override { return u"TStream"; }
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  void LoadFromFile(const String& FileName);
  void SaveToFile(const String& FileName);
  String ClassName() const override { return u"TMemoryStream"; }

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// Open modes (low bits) and share modes (bits 4-7), combined with "|".
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// A stream over a file: a descriptor on POSIX, a file handle on Windows.
// On Windows the share modes are the system's own and bind every program
// (compat, which Windows does not have, counts as deny-none). On POSIX they
// are mapped onto advisory flock() locks, which only bind other processes
// and handles that also lock:
//   - exclusive, and deny-write together with write access: exclusive lock;
//   - deny-write with read-only access, and deny-read: shared lock;
//   - deny-none and compat: no lock.
// POSIX cannot express "others may read but not write" against programs that
// do not lock, nor deny-read on its own; those stay advisory.
class THandleStream : public TStream {
 public:
  explicit THandleStream(intptr_t Handle) : FHandle(Handle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  intptr_t Handle() const { return FHandle; }

 protected:
  intptr_t FHandle;
};

class TFileStream : public THandleStream {
 public:
  // fmCreate creates or truncates (read/write); otherwise opens an existing file.
  // Raises EFCreateError "Cannot create file "%s". %s" or
  // EFOpenError "Cannot open file "%s". %s".
  TFileStream(const String& AFileName, uint16_t Mode);
  ~TFileStream() override;
  const String& FileName() const { return FFileName; }
  String ClassName() const override { return u"TFileStream"; }

 private:
  String FFileName;
};

}  // namespace vlk
