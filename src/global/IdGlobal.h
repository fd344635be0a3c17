// Text encodings and the common text, byte, number, time and file-stream
// helpers that the protocol, connection and socket code share.
//
// Encodings are reached through IIdTextEncodingPtr (std::shared_ptr to the
// interface); the built-in ones are process-wide shared instances handed out
// by the factory functions below. An empty pointer means "no encoding set";
// the helpers then use DefaultTextEncoding().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "global/IdException.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Strings.h"
#include "platform/rtl/WinApi.h"

namespace vlk {

// ---------------------------------------------------------------------------
// Byte and code-unit arrays (empty and missing are the same value)

using TIdBytes = std::vector<uint8_t>;
using TIdWideChar = char16_t;
using TIdWideChars = std::vector<TIdWideChar>;

// ---------------------------------------------------------------------------
// Text encodings

// Converts between UTF-16 text and bytes. Character indexes into strings are
// 1-based, indexes into TIdWideChars and TIdBytes 0-based. Range errors raise
// Exception (not EIdException) with the fixed messages of IdResourceStrings.h.
// Encodings hold no mutable state: one instance serves all threads.
class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;

  virtual int32_t GetByteCount(const TIdWideChars& AChars) const = 0;
  virtual int32_t GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;
  virtual int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const = 0;
  virtual int32_t GetByteCount(const String& AStr) const = 0;
  virtual int32_t GetByteCount(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const = 0;

  virtual TIdBytes GetBytes(const TIdWideChars& AChars) const = 0;
  virtual TIdBytes GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;
  virtual int32_t GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                           int32_t AByteIndex) const = 0;
  virtual TIdBytes GetBytes(const TIdWideChar* AChars, int32_t ACharCount) const = 0;
  virtual int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, TIdBytes& VBytes,
                           int32_t AByteIndex) const = 0;
  virtual int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                           int32_t AByteCount) const = 0;
  virtual TIdBytes GetBytes(const String& AStr) const = 0;
  virtual TIdBytes GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const = 0;
  virtual int32_t GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                           int32_t AByteIndex) const = 0;

  virtual int32_t GetCharCount(const TIdBytes& ABytes) const = 0;
  virtual int32_t GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
  virtual int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const = 0;

  virtual TIdWideChars GetChars(const TIdBytes& ABytes) const = 0;
  virtual TIdWideChars GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
  virtual int32_t GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount, TIdWideChars& VChars,
                           int32_t ACharIndex) const = 0;
  virtual TIdWideChars GetChars(const uint8_t* ABytes, int32_t AByteCount) const = 0;
  virtual int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                           int32_t ACharIndex) const = 0;
  virtual int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                           int32_t ACharCount) const = 0;

  virtual bool GetIsSingleByte() const = 0;
  bool IsSingleByte() const { return GetIsSingleByte(); }
  virtual int32_t GetMaxByteCount(int32_t ACharCount) const = 0;
  virtual int32_t GetMaxCharCount(int32_t AByteCount) const = 0;
  virtual TIdBytes GetPreamble() const = 0;

  virtual String GetString(const TIdBytes& ABytes) const = 0;
  virtual String GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
  virtual String GetString(const uint8_t* ABytes, int32_t AByteCount) const = 0;
};

using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

// Implements the convenience forms once, with their range checks, on top of
// the seven primitives each encoding supplies.
class TIdTextEncodingBase : public IIdTextEncoding {
 public:
  int32_t GetByteCount(const TIdWideChars& AChars) const override;
  int32_t GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const override;
  int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const override = 0;
  int32_t GetByteCount(const String& AStr) const override;
  int32_t GetByteCount(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const override;

  TIdBytes GetBytes(const TIdWideChars& AChars) const override;
  TIdBytes GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                   int32_t AByteIndex) const override;
  TIdBytes GetBytes(const TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, TIdBytes& VBytes, int32_t AByteIndex) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                   int32_t AByteCount) const override = 0;
  TIdBytes GetBytes(const String& AStr) const override;
  TIdBytes GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const override;
  int32_t GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                   int32_t AByteIndex) const override;

  int32_t GetCharCount(const TIdBytes& ABytes) const override;
  int32_t GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override = 0;

  TIdWideChars GetChars(const TIdBytes& ABytes) const override;
  TIdWideChars GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
  int32_t GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount, TIdWideChars& VChars,
                   int32_t ACharIndex) const override;
  TIdWideChars GetChars(const uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars, int32_t ACharIndex) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                   int32_t ACharCount) const override = 0;

  bool GetIsSingleByte() const override { return FIsSingleByte; }
  int32_t GetMaxByteCount(int32_t ACharCount) const override = 0;
  int32_t GetMaxCharCount(int32_t AByteCount) const override = 0;
  TIdBytes GetPreamble() const override;

  String GetString(const TIdBytes& ABytes) const override;
  String GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
  String GetString(const uint8_t* ABytes, int32_t AByteCount) const override;

 protected:
  // True when counting costs as much as converting: the whole-input forms
  // then convert once into a buffer of the maximum size and copy out what
  // was produced, instead of counting first.
  virtual bool CountingCostsAConversion() const { return false; }

  bool FIsSingleByte = false;
  int32_t FMaxCharSize = 0;
};

// Any code page of the host, converted by the host's code-page converter.
// Unmappable text becomes the converter's default character, invalid bytes
// U+FFFD; neither raises.
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  // Code page 0 is the host's ANSI code page. Raises EIdException
  // "Invalid codepage (%d)" for a code page the host does not know.
  TIdMBCSEncoding();
  explicit TIdMBCSEncoding(uint32_t CodePage);
  TIdMBCSEncoding(uint32_t CodePage, uint32_t MBToWCharFlags, uint32_t WCharToMBFlags);

  int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;
  TIdBytes GetPreamble() const override;

  uint32_t CodePage() const { return FCodePage; }

 protected:
  bool CountingCostsAConversion() const override { return true; }

  uint32_t FCodePage = 0;
  uint32_t FMBToWCharFlags = 0;
  uint32_t FWCharToMBFlags = 0;
};

// UTF-7 (code page 65000).
class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  TIdUTF7Encoding();
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;

 protected:
  explicit TIdUTF7Encoding(uint32_t CodePage) : TIdMBCSEncoding(CodePage) {}
};

// UTF-8 (code page 65001), preamble EF BB BF.
class TIdUTF8Encoding : public TIdUTF7Encoding {
 public:
  TIdUTF8Encoding();
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;
};

// UTF-16 code units copied as they are, low byte first; preamble FF FE.
class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  TIdUTF16LittleEndianEncoding();
  int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;
  TIdBytes GetPreamble() const override;
};

// UTF-16 code units high byte first; preamble FE FF.
class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetChars;

  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars, int32_t ACharCount) const override;
  TIdBytes GetPreamble() const override;
};

// 7-bit ASCII: other code units encode as "?", bytes 0x80 and above decode
// as U+FFFD.
class TIdASCIIEncoding : public TIdTextEncodingBase {
 public:
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  TIdASCIIEncoding();
  int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;
};

// U+0000..U+00FF and the bytes 0x00..0xFF one to one; other code units
// encode as "?".
class TId8BitEncoding : public TIdTextEncodingBase {
 public:
  using TIdTextEncodingBase::GetByteCount;
  using TIdTextEncodingBase::GetBytes;
  using TIdTextEncodingBase::GetCharCount;
  using TIdTextEncodingBase::GetChars;

  TId8BitEncoding();
  int32_t GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
  int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars, int32_t ACharCount) const override;
  int32_t GetMaxByteCount(int32_t ACharCount) const override;
  int32_t GetMaxCharCount(int32_t AByteCount) const override;
};

enum TIdTextEncodingKind { tekDefault, tekOSDefault, tek8Bit, tekASCII, tekUTF16BE, tekUTF16LE, tekUTF7, tekUTF8 };

// The kind DefaultTextEncoding() hands out; read at every request. The
// library never changes it; an application may, before it opens connections.
extern std::atomic<TIdTextEncodingKind> DefaultTextEncodingKind;

IIdTextEncodingPtr TextEncodingOfKind(TIdTextEncodingKind AKind);
// 1200, 1201, 20127, 65000 and 65001 give the shared instances; any other
// code page a new TIdMBCSEncoding (raises "Invalid codepage (%d)").
IIdTextEncodingPtr TextEncodingForCodePage(uint16_t ACodePage);
IIdTextEncodingPtr DefaultTextEncoding();
IIdTextEncodingPtr OSDefaultTextEncoding();
IIdTextEncodingPtr EightBitTextEncoding();
IIdTextEncodingPtr ASCIITextEncoding();
IIdTextEncodingPtr UTF16BETextEncoding();
IIdTextEncodingPtr UTF16LETextEncoding();
IIdTextEncodingPtr UTF7TextEncoding();
IIdTextEncodingPtr UTF8TextEncoding();
void AssignEncodingIfUnset(IIdTextEncodingPtr& VEncoding, TIdTextEncodingKind AKind = tekDefault);

// ---------------------------------------------------------------------------
// Strings

// Returns AInput up to the first ADelim (all of it when there is none); with
// ADelete, AInput keeps only what follows the delimiter. Case-insensitive
// search folds ASCII letters only.
String CutToken(String& AInput, const String& ADelim = u" ", bool ADelete = true, bool ACaseSensitive = true);
// 0-based index of the first equal element, -1 if none.
int32_t IndexInStringArray(const String& AValue, const std::vector<String>& AArray, bool ACaseSensitive = true);
int32_t IndexInSmallIntArray(int16_t AValue, const std::vector<int16_t>& AArray);
String ReplaceFirstOccurrence(const String& AText, const String& AOld, const String& ANew);

bool TextEqualsIgnoreCase(const String& A, const String& B);
// False when S is shorter; an empty prefix/suffix matches.
bool StartsWithText(const String& S, const String& APrefix);
bool EndsWithText(const String& S, const String& ASuffix);

// Character tests at a 1-based position: false (0) beyond the end; a position
// below 1 raises EIdException "Invalid ACharPos".
bool CharAtIsOneOf(const String& S, int32_t ACharPos, const String& ASet);
int32_t CharAtIndexInSet(const String& S, int32_t ACharPos, const String& ASet);
bool CharAtEquals(const String& S, int32_t ACharPos, Char AValue);
bool IsDigitChar(Char AChar);
bool AllDigits(const String& S, int32_t ALength = -1, int32_t AIndex = 1);
bool IsNumericText(const String& S);

// Trim characters up to U+0020, then parse: optional blanks, sign, decimal
// digits or "$"/"x"/"X"/"0x"/"0X" and hexadecimal digits, to the end.
// TrimmedStrToInt raises EConvertError "'%s' is not a valid integer value".
int32_t TrimmedStrToInt(const String& S);
int32_t TrimmedStrToIntDef(const String& S, int32_t ADefault);
int64_t TrimmedStrToInt64Def(const String& S, int64_t ADefault);

// Formats with fixed, locale-independent settings.
String FormatInvariant(StringView AFormat, std::initializer_list<FormatArg> AArgs);

// ---------------------------------------------------------------------------
// Bytes (numbers in host byte order; -1 counts mean "to the end")

// AvailableLength of (S, ALength, AIndex) characters from the 1-based index,
// encoded; no encoding means DefaultTextEncoding().
TIdBytes BytesOfString(const String& S, int32_t ALength = -1, int32_t AIndex = 1,
                       const IIdTextEncodingPtr& AEncoding = nullptr);
TIdBytes BytesOfString(const String& S, const IIdTextEncodingPtr& AEncoding);
TIdBytes BytesOfChar(Char AChar, const IIdTextEncodingPtr& AEncoding = nullptr);
TIdBytes BytesOfInt64(int64_t AValue);
TIdBytes BytesOfInt32(int32_t AValue);
TIdBytes BytesOfUInt32(uint32_t AValue);
TIdBytes BytesOfInt16(int16_t AValue);
TIdBytes BytesOfUInt16(uint16_t AValue);
TIdBytes BytesOfByte(uint8_t AValue);
TIdBytes BytesOfRange(const TIdBytes& ABytes, int32_t ALength = -1, int32_t AIndex = 0);

// Fixed-width readers and writers at a 0-based index. An index that leaves
// no room for the value raises EIdException rather than touching memory
// outside the array.
int64_t ReadInt64At(const TIdBytes& ABytes, int32_t AIndex = 0);
int32_t ReadInt32At(const TIdBytes& ABytes, int32_t AIndex = 0);
uint32_t ReadUInt32At(const TIdBytes& ABytes, int32_t AIndex = 0);
int16_t ReadInt16At(const TIdBytes& ABytes, int32_t AIndex = 0);
uint16_t ReadUInt16At(const TIdBytes& ABytes, int32_t AIndex = 0);
void WriteInt64At(int64_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
void WriteInt32At(int32_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
void WriteInt16At(int16_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
// Copies ALength bytes; the ranges may overlap. Raises EIdException when a
// range leaves its array.
void CopyByteRange(const TIdBytes& ASource, int32_t ASourceIndex, TIdBytes& VDest, int32_t ADestIndex, int32_t ALength);

// The bytes from AStartIndex to the end (capped by ALength when >= 0),
// decoded; empty without consulting any encoding when there are none.
String StringOfBytes(const TIdBytes& ABytes, int32_t AStartIndex = 0, int32_t ALength = -1,
                     const IIdTextEncodingPtr& AEncoding = nullptr);
String StringOfBytes(const TIdBytes& ABytes, const IIdTextEncodingPtr& AEncoding);

// Characters from the 1-based index to the end (never below 0), capped by
// ALength when ALength >= 0.
int32_t AvailableLength(const String& S, int32_t ALength = -1, int32_t AIndex = 1);
// Bytes from the 0-based index to the end, capped the same way.
int32_t AvailableLength(const TIdBytes& ABytes, int32_t ALength = -1, int32_t AIndex = 0);

int32_t MinOf(int32_t A, int32_t B);
int64_t MinOf(int64_t A, int64_t B);
int32_t MaxOf(int32_t A, int32_t B);

// AFirst if set, else ASecond if set, else TextEncodingOfKind(AKind).
IIdTextEncodingPtr ChooseEncoding(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                  TIdTextEncodingKind AKind = tekDefault);

// ---------------------------------------------------------------------------
// Streams (see also TIdStreamHelperVCL in global/IdStreamVCL.h)

// Reads up to ACount bytes (-1: to the end) into VBytes from AIndex; returns
// how many were read.
int64_t BytesFromStream(TStream& AStream, TIdBytes& VBytes, int64_t ACount = -1, int32_t AIndex = 0);
// Writes AvailableLength of (ABytes, ACount, AIndex) bytes.
void BytesToStream(TStream& AStream, const TIdBytes& ABytes, int64_t ACount = -1, int32_t AIndex = 0);
// Reads ASize bytes (-1: to the end) and decodes exactly the bytes read.
String StringFromStream(TStream& AStream, int64_t ASize = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
// Encodes all of S and writes it; nothing for an empty string.
void StringToStream(TStream& AStream, const String& S, const IIdTextEncodingPtr& AEncoding = nullptr);

// ---------------------------------------------------------------------------
// Time and host

// The host's 32-bit millisecond tick counter (wraps about every 49.7 days).
uint32_t TickCount32();
// Milliseconds from AOldTicks to ANewTicks across one wrap of the counter.
uint32_t TickDifference(uint32_t AOldTicks, uint32_t ANewTicks);
void SleepMilliseconds(uint32_t AMilliseconds);
// Local time minus UTC as a fraction of a day (positive east of UTC).
// Raises EIdFailedToRetreiveTimeZoneInfo when the host cannot tell.
TDateTime LocalOffsetFromUTC();
// The offset LocalOffsetFromUTC derives from what GetTimeZoneInformation
// reported (AZoneId is its result).
TDateTime OffsetFromTimeZoneInformation(uint32_t AZoneId, const TIME_ZONE_INFORMATION& AInfo);
bool IsMainThread();
bool WindowsVersionAtLeast(uint32_t AMajor, uint32_t AMinor);

// ---------------------------------------------------------------------------
// File streams for downloads and uploads. Share modes map to advisory locks
// (see TFileStream).

// Creates or truncates; read/write; others may only read.
class TIdFileCreateStream : public TFileStream {
 public:
  explicit TIdFileCreateStream(const String& AFile);
  String ClassName() const override { return u"TIdFileCreateStream"; }
};

// Opens an existing file positioned at its end, or creates a new one;
// read/write; others may only read.
class TIdAppendFileStream : public TFileStream {
 public:
  explicit TIdAppendFileStream(const String& AFile);
  String ClassName() const override { return u"TIdAppendFileStream"; }
};

// Opens an existing file for reading; others may only read.
class TIdReadFileExclusiveStream : public TFileStream {
 public:
  explicit TIdReadFileExclusiveStream(const String& AFile);
  String ClassName() const override { return u"TIdReadFileExclusiveStream"; }
};

// Opens an existing file for reading; others may read and write.
class TIdReadFileNonExclusiveStream : public TFileStream {
 public:
  explicit TIdReadFileNonExclusiveStream(const String& AFile);
  String ClassName() const override { return u"TIdReadFileNonExclusiveStream"; }
};

}  // namespace vlk
