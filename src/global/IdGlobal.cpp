/*
 * Converts between UTF-16 text and bytes and supplies the string, byte, stream, time and file
 * helpers that go with it. The base encoding class checks arrays, strings and ranges and reduces
 * them to pointer-and-count calls, which the concrete encodings answer. One shared instance per
 * encoding kind is created on first request and published through an atomic slot. The byte and
 * stream helpers take an optional encoding and fall back to the process-wide default kind. String
 * positions count from 1, array positions from 0, and a negative length usually means "up to the
 * end".
 */
#include "global/IdGlobal.h"

#include <cstring>
#include <limits>

#include "global/IdResourceStrings.h"
#include "global/IdStreamVCL.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/WinApi.h"

namespace vlk {

// ===========================================================================
// Range checks of the convenience forms

namespace {

// Both overloads throw the plain Exception, not EIdException, so a handler written for the
// library's own exception family does not catch a failed range check of the encoding methods.
[[noreturn]] void RaiseRange(const char16_t* fmt, int64_t value) { throw Exception(Format(fmt, {value})); }
[[noreturn]] void RaiseRange(const char16_t* msg) { throw Exception(String(msg)); }

int32_t Size32(size_t n) {
  // Arrays and strings past 2 GiB cannot be addressed by the 32-bit counts of
  // the interface; refuse them rather than wrap.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) RaiseRange(RSInvalidCharCount, -1);
  return static_cast<int32_t>(n);
}

// Positions count from 0 and the start must name an existing element, so an empty array raises
// even for a count of 0. With 5 characters and index 3 the largest accepted count is 2.
void CheckCharRange(size_t length, int32_t ACharIndex, int32_t ACharCount) {
  // The length is widened to 64 bits so that the comparison and the subtraction below stay signed
  // and cannot wrap.
  const int64_t len = static_cast<int64_t>(length);
  if (ACharIndex < 0 || ACharIndex >= len) RaiseRange(RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount < 0) RaiseRange(RSInvalidCharCount, ACharCount);
  if (ACharCount > len - ACharIndex) RaiseRange(RSInvalidCharCount, ACharCount);
}

// Positions count from 1. A start just past the end is accepted with a count of 0: for 5
// characters and index 6 the room is 5 - 6 + 1 = 0. Index 7 leaves -1, so even a count of 0
// raises, and the error then names the count rather than the index.
void CheckStringRange(const String& AStr, int32_t ACharIndex, int32_t ACharCount) {
  const int64_t len = static_cast<int64_t>(AStr.size());
  if (ACharIndex < 1) RaiseRange(RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount < 0 || ACharCount > len - ACharIndex + 1) RaiseRange(RSInvalidCharCount, ACharCount);
}

// A negative count passes this check, so callers must deal with it themselves; the ones below
// either treat it as empty or refuse it beforehand. The start must lie inside the array, which
// makes an empty array raise even at index 0.
void CheckByteRange(size_t length, int32_t AByteIndex, int32_t AByteCount) {
  const int64_t len = static_cast<int64_t>(length);
  if (AByteIndex < 0 || AByteIndex >= len) RaiseRange(RSInvalidDestinationIndex, AByteIndex);
  if (AByteCount > len - AByteIndex) RaiseRange(RSInvalidDestinationArray);
}

// A per-thread buffer for converting once at the maximum size. Large
// requests, and a nested use on the same thread, get a buffer of their own.
template <typename T>
class ScratchBuffer {
 public:
  // The shared buffer is taken only for requests of up to 4 MiB and while no other ScratchBuffer
  // on this thread holds it. It grows to the largest size asked for and is not shrunk afterwards,
  // so the limit also caps the memory a thread keeps.
  explicit ScratchBuffer(size_t n) {
    static constexpr size_t kKeep = (size_t{4} << 20) / sizeof(T);
    if (n <= kKeep && !Shared().InUse) {
      FShared = true;
      Shared().InUse = true;
      if (Shared().Buf.size() < n) Shared().Buf.resize(n);
      FData = Shared().Buf.data();
    } else {
      // The object's own vector is freed with it, so a large conversion leaves nothing behind on
      // the thread.
      FOwn.resize(n);
      FData = FOwn.data();
    }
  }
  // Only the object that took the shared buffer may release it. A nested one using its own vector
  // must leave the flag alone, or the outer conversion's buffer could be handed out again while
  // still in use.
  ~ScratchBuffer() {
    if (FShared) Shared().InUse = false;
  }
  // A copy would point into the same buffer and clear the flag a second time, so copying is ruled
  // out.
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  T* Data() { return FData; }

 private:
  // One such state exists per thread and per element type, so bytes and characters never compete
  // for the same buffer and no lock is needed.
  struct State {
    std::vector<T> Buf;
    bool InUse = false;
  };
  static State& Shared() {
    thread_local State state;
    return state;
  }
  bool FShared = false;
  std::vector<T> FOwn;
  T* FData = nullptr;
};

// Upper bounds the classes report that a single conversion can rely on.
bool UsableBound(int32_t bound, int32_t count) { return bound > 0 && bound >= count; }

}  // namespace

// ===========================================================================
// TIdTextEncodingBase

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars) const {
  // The size test comes first because data() of an empty vector may be null.
  if (AChars.empty()) return 0;
  return GetByteCount(AChars.data(), Size32(AChars.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const {
  // The range is checked before the shortcut for 0, so a bad index raises even when nothing would
  // be counted.
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  if (ACharCount == 0) return 0;
  return GetByteCount(AChars.data() + ACharIndex, ACharCount);
}

int32_t TIdTextEncodingBase::GetByteCount(const String& AStr) const {
  if (AStr.empty()) return 0;
  return GetByteCount(AStr.data(), Size32(AStr.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const {
  CheckStringRange(AStr, ACharIndex, ACharCount);
  if (ACharCount == 0) return 0;
  // The 1-based position becomes a 0-based pointer offset; CheckStringRange has already ensured
  // that it is at least 1.
  return GetByteCount(AStr.data() + (ACharIndex - 1), ACharCount);
}

TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars) const {
  if (AChars.empty()) return {};
  return GetBytes(AChars.data(), Size32(AChars.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const {
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  if (ACharCount == 0) return {};
  return GetBytes(AChars.data() + ACharIndex, ACharCount);
}

namespace {

// The shared tail of the forms that write into a caller's byte array: the
// checks after the source's own, then the conversion in place.
int32_t WriteBytesInto(const TIdTextEncodingBase& enc, const TIdWideChar* AChars, int32_t ACharCount, TIdBytes& VBytes,
                       int32_t AByteIndex) {
  // The exact size is counted first, so a destination that is too small raises before a single
  // byte of it is changed.
  const int32_t needed = enc.GetByteCount(AChars, ACharCount);
  if (needed <= 0) return 0;
  // Only the start index is tested here, hence the count of 0. The array is never grown: the
  // caller must size it beforehand, and the next line compares the room left. An array of 10 bytes
  // with index 8 takes at most 2.
  CheckByteRange(VBytes.size(), AByteIndex, 0);
  if (static_cast<int64_t>(VBytes.size()) - AByteIndex < needed) RaiseRange(RSInvalidDestinationArray);
  return enc.GetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, needed);
}

// The order decides which error the caller sees: missing source, then empty destination, then
// negative count. A count of 0 passes all three, which lets callers return 0 for empty arrays
// straight afterwards.
void CheckBytesTarget(bool sourceMissing, const TIdBytes& VBytes, int32_t ACharCount) {
  if (sourceMissing && ACharCount != 0) RaiseRange(RSInvalidSourceArray);
  if (VBytes.empty() && ACharCount != 0) RaiseRange(RSInvalidDestinationArray);
  if (ACharCount < 0) RaiseRange(RSInvalidCharCount, ACharCount);
}

}  // namespace

int32_t TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount,
                                      TIdBytes& VBytes, int32_t AByteIndex) const {
  CheckBytesTarget(AChars.empty(), VBytes, ACharCount);
  // Leaving here skips the index checks, so a count of 0 succeeds with any index. The form that
  // returns a new array is stricter and checks the range first.
  if (ACharCount == 0) return 0;
  CheckCharRange(AChars.size(), ACharIndex, ACharCount);
  return WriteBytesInto(*this, AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

// The conversion works in one of two ways. Where counting would cost as much as converting, it
// converts once into a scratch buffer of the maximum size and copies out what was written;
// otherwise it counts, allocates exactly that and converts.
TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChar* AChars, int32_t ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return {};
  if (CountingCostsAConversion()) {
    // The limit keeps the bound within 32 bits for encodings of up to four bytes a character plus
    // a small constant. Longer input gets a bound of 0, which UsableBound refuses, and so takes
    // the counting path.
    const int32_t bound = ACharCount < (INT32_MAX - 8) / 4 ? GetMaxByteCount(ACharCount) : 0;
    if (UsableBound(bound, ACharCount)) {
      ScratchBuffer<uint8_t> buf(static_cast<size_t>(bound));
      const int32_t written = GetBytes(AChars, ACharCount, buf.Data(), bound);
      // A result of 0 or less is not taken as final here; control falls through to the counting
      // path, which tries again with an exact size.
      if (written > 0) return TIdBytes(buf.Data(), buf.Data() + written);
    }
  }
  const int32_t n = GetByteCount(AChars, ACharCount);
  if (n <= 0) return {};
  TIdBytes result(static_cast<size_t>(n));
  const int32_t written = GetBytes(AChars, ACharCount, result.data(), n);
  // The array is cut to what was really written, so a conversion that produces less than was
  // counted leaves no trailing zero bytes. A negative result gives an empty array.
  result.resize(static_cast<size_t>(written < 0 ? 0 : written));
  return result;
}

int32_t TIdTextEncodingBase::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, TIdBytes& VBytes,
                                      int32_t AByteIndex) const {
  CheckBytesTarget(AChars == nullptr, VBytes, ACharCount);
  if (ACharCount == 0) return 0;
  return WriteBytesInto(*this, AChars, ACharCount, VBytes, AByteIndex);
}

TIdBytes TIdTextEncodingBase::GetBytes(const String& AStr) const {
  if (AStr.empty()) return {};
  return GetBytes(AStr.data(), Size32(AStr.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount) const {
  CheckStringRange(AStr, ACharIndex, ACharCount);
  if (ACharCount == 0) return {};
  return GetBytes(AStr.data() + (ACharIndex - 1), ACharCount);
}

int32_t TIdTextEncodingBase::GetBytes(const String& AStr, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                                      int32_t AByteIndex) const {
  CheckBytesTarget(AStr.empty(), VBytes, ACharCount);
  if (ACharCount == 0) return 0;
  // The string is checked only after the target, so with an empty VBytes the destination error
  // comes first, even if the character index is wrong as well.
  CheckStringRange(AStr, ACharIndex, ACharCount);
  return WriteBytesInto(*this, AStr.data() + (ACharIndex - 1), ACharCount, VBytes, AByteIndex);
}

int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes) const {
  if (ABytes.empty()) return 0;
  return GetCharCount(ABytes.data(), Size32(ABytes.size()));
}

int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  // This is where a negative count, let through by CheckByteRange, turns into an empty result
  // instead of an error.
  if (AByteCount <= 0) return 0;
  return GetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes) const {
  if (ABytes.empty()) return {};
  return GetChars(ABytes.data(), Size32(ABytes.size()));
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  if (AByteCount <= 0) return {};
  return GetChars(ABytes.data() + AByteIndex, AByteCount);
}

namespace {

int32_t WriteCharsInto(const TIdTextEncodingBase& enc, const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                       int32_t ACharIndex) {
  // A start equal to the array's size is accepted at this point, unlike in the byte direction. It
  // does no harm when the bytes decode to nothing; otherwise the room test below finds 0 elements
  // left and raises.
  if (ACharIndex < 0 || static_cast<int64_t>(ACharIndex) > static_cast<int64_t>(VChars.size())) {
    RaiseRange(RSInvalidDestinationIndex, ACharIndex);
  }
  const int32_t needed = enc.GetCharCount(ABytes, AByteCount);
  if (needed <= 0) return 0;
  if (static_cast<int64_t>(VChars.size()) - ACharIndex < needed) RaiseRange(RSInvalidDestinationArray);
  return enc.GetChars(ABytes, AByteCount, VChars.data() + ACharIndex, needed);
}

}  // namespace

int32_t TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount,
                                      TIdWideChars& VChars, int32_t ACharIndex) const {
  if (ABytes.empty() && AByteCount != 0) RaiseRange(RSInvalidSourceArray);
  // This form refuses a negative count, whereas the one returning a new array treats it as empty.
  if (AByteCount < 0) RaiseRange(RSInvalidCharCount, AByteCount);
  if (AByteCount == 0) return 0;
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  return WriteCharsInto(*this, ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

// Follows the same two paths as the pointer form of GetBytes: one conversion at the maximum size
// where counting is expensive, else count, allocate and convert.
TIdWideChars TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return {};
  if (CountingCostsAConversion()) {
    // The limit leaves room for the constant that some encodings add to the byte count, such as
    // the extra 1 for UTF-8, so the bound cannot overflow.
    const int32_t bound = AByteCount < INT32_MAX - 8 ? GetMaxCharCount(AByteCount) : 0;
    // Any positive bound will do here, since fewer characters than bytes is normal: 10 bytes of
    // UTF-16 have a bound of 6.
    if (bound > 0) {
      ScratchBuffer<TIdWideChar> buf(static_cast<size_t>(bound));
      const int32_t written = GetChars(ABytes, AByteCount, buf.Data(), bound);
      if (written > 0) return TIdWideChars(buf.Data(), buf.Data() + written);
    }
  }
  const int32_t n = GetCharCount(ABytes, AByteCount);
  if (n <= 0) return {};
  TIdWideChars result(static_cast<size_t>(n));
  const int32_t written = GetChars(ABytes, AByteCount, result.data(), n);
  result.resize(static_cast<size_t>(written < 0 ? 0 : written));
  return result;
}

int32_t TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                                      int32_t ACharIndex) const {
  if (ABytes == nullptr && AByteCount != 0) RaiseRange(RSInvalidSourceArray);
  if (AByteCount < 0) RaiseRange(RSInvalidCharCount, AByteCount);
  if (AByteCount == 0) return 0;
  return WriteCharsInto(*this, ABytes, AByteCount, VChars, ACharIndex);
}

TIdBytes TIdTextEncodingBase::GetPreamble() const { return {}; }

String TIdTextEncodingBase::GetString(const TIdBytes& ABytes) const {
  if (ABytes.empty()) return {};
  return GetString(ABytes.data(), Size32(ABytes.size()));
}

String TIdTextEncodingBase::GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
  CheckByteRange(ABytes.size(), AByteIndex, AByteCount);
  if (AByteCount <= 0) return {};
  return GetString(ABytes.data() + AByteIndex, AByteCount);
}

// Repeats the steps of GetChars but builds the String directly from the scratch buffer or decodes
// into its own storage, which saves an intermediate character array.
String TIdTextEncodingBase::GetString(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return {};
  if (CountingCostsAConversion()) {
    const int32_t bound = AByteCount < INT32_MAX - 8 ? GetMaxCharCount(AByteCount) : 0;
    if (bound > 0) {
      ScratchBuffer<TIdWideChar> buf(static_cast<size_t>(bound));
      const int32_t written = GetChars(ABytes, AByteCount, buf.Data(), bound);
      if (written > 0) return String(buf.Data(), static_cast<size_t>(written));
    }
  }
  const int32_t n = GetCharCount(ABytes, AByteCount);
  if (n <= 0) return {};
  String result(static_cast<size_t>(n), u'\0');
  // Decoding writes into the string's own storage, so the string must already have its full size;
  // reserving capacity would not be enough.
  const int32_t written = GetChars(ABytes, AByteCount, result.data(), n);
  result.resize(static_cast<size_t>(written < 0 ? 0 : written));
  return result;
}

// ===========================================================================
// TIdMBCSEncoding and its UTF-7 and UTF-8 forms

TIdMBCSEncoding::TIdMBCSEncoding() : TIdMBCSEncoding(0, 0, 0) {}

// Flags of 0 leave both conversion directions at the API's default treatment of characters that
// cannot be mapped.
TIdMBCSEncoding::TIdMBCSEncoding(uint32_t CodePage) : TIdMBCSEncoding(CodePage, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(uint32_t CodePage, uint32_t MBToWCharFlags, uint32_t WCharToMBFlags)
    : FCodePage(CodePage), FMBToWCharFlags(MBToWCharFlags), FWCharToMBFlags(WCharToMBFlags) {
  // The code page is probed here, so an object that exists has one the host accepted. An unknown
  // page raises and no encoding is created.
  CPINFO info{};
  bool ok = GetCPInfo(FCodePage, info);
  // US-ASCII is missing on some hosts; a Latin code page is a superset.
  if (!ok && FCodePage == 20127) {
    // The substitute replaces the stored number, and the later conversions therefore run with 1252
    // or 437 and no longer with 20127.
    FCodePage = 1252;
    ok = GetCPInfo(FCodePage, info);
    if (!ok) {
      FCodePage = 437;
      ok = GetCPInfo(FCodePage, info);
    }
  }
  if (!ok) throw EIdException(Format(RSInvalidCodePage, {FCodePage}));
  // The width feeds GetMaxByteCount and so decides how large the one-pass buffers are.
  FMaxCharSize = static_cast<int32_t>(info.MaxCharSize);
  FIsSingleByte = FMaxCharSize == 1;
}

int32_t TIdMBCSEncoding::GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return 0;
  // A null target with size 0 asks the API only for the number of bytes; nothing is written.
  return WideCharToMultiByte(FCodePage, FWCharToMBFlags, AChars, ACharCount, nullptr, 0);
}

int32_t TIdMBCSEncoding::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                                  int32_t AByteCount) const {
  // The test for an empty target matters: a size of 0 would turn the call into a counting request,
  // and its answer would be mistaken for bytes written.
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount <= 0) return 0;
  return WideCharToMultiByte(FCodePage, FWCharToMBFlags, AChars, ACharCount, ABytes, AByteCount);
}

int32_t TIdMBCSEncoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return 0;
  return MultiByteToWideChar(FCodePage, FMBToWCharFlags, ABytes, AByteCount, nullptr, 0);
}

int32_t TIdMBCSEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                                  int32_t ACharCount) const {
  // As in GetBytes, room for 0 characters must not reach the API, which would then report the size
  // needed instead of decoding.
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount <= 0) return 0;
  return MultiByteToWideChar(FCodePage, FMBToWCharFlags, ABytes, AByteCount, AChars, ACharCount);
}

// The extra character leaves some slack: 10 characters in a two-byte code page give (10 + 1) * 2 =
// 22.
int32_t TIdMBCSEncoding::GetMaxByteCount(int32_t ACharCount) const { return (ACharCount + 1) * FMaxCharSize; }

// Each decoded code unit uses up at least one byte in these code pages, so the byte count itself
// is an upper bound.
int32_t TIdMBCSEncoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

// The mark follows the code page number, not the class, so an object made for 65001 through the
// general constructor reports the UTF-8 mark too. UTF-7 and the ordinary code pages have none.
TIdBytes TIdMBCSEncoding::GetPreamble() const {
  switch (FCodePage) {
    case 1200:
      return {0xFF, 0xFE};
    case 1201:
      return {0xFE, 0xFF};
    case 65001:
      return {0xEF, 0xBB, 0xBF};
    default:
      return {};
  }
}

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(CP_UTF7) {}

// The extra 2 covers the shift characters: a lone U+00E9 is written as "+AOk-", which is 5 bytes,
// and 3 * 1 + 2 = 5.
int32_t TIdUTF7Encoding::GetMaxByteCount(int32_t ACharCount) const { return 3 * ACharCount + 2; }

int32_t TIdUTF7Encoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

// UTF-8 passes its own code page through the UTF-7 class, and both use the same code page
// conversions. The two bounds below are its own.
TIdUTF8Encoding::TIdUTF8Encoding() : TIdUTF7Encoding(CP_UTF8) {}

// A UTF-16 code unit needs at most three bytes in UTF-8; a surrogate pair needs four for its two
// units. Two units therefore have a bound of 9, well above the 6 they can reach.
int32_t TIdUTF8Encoding::GetMaxByteCount(int32_t ACharCount) const { return 3 * ACharCount + 3; }

int32_t TIdUTF8Encoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount + 1; }

// ===========================================================================
// UTF-16

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  // The longest character is a surrogate pair, two units of two bytes each.
  FMaxCharSize = 4;
}

int32_t TIdUTF16LittleEndianEncoding::GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return 0;
  return ACharCount * 2;
}

// Writes only the whole code units that fit the caller's room.
int32_t TIdUTF16LittleEndianEncoding::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                                               int32_t AByteCount) const {
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount <= 0) return 0;
  const int32_t n = MinOf(ACharCount, AByteCount / 2);
  for (int32_t i = 0; i < n; ++i) {
    // The low byte goes first, by shifts and masks, so the output does not depend on the host's
    // byte order. U+20AC becomes AC 20.
    ABytes[2 * i] = static_cast<uint8_t>(AChars[i] & 0xFF);
    ABytes[2 * i + 1] = static_cast<uint8_t>(AChars[i] >> 8);
  }
  return n * 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return 0;
  // An odd last byte is not counted: 5 bytes hold 2 code units, and GetChars ignores the fifth in
  // the same way.
  return AByteCount / 2;
}

int32_t TIdUTF16LittleEndianEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                                               int32_t ACharCount) const {
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount <= 0) return 0;
  const int32_t n = MinOf(AByteCount / 2, ACharCount);
  for (int32_t i = 0; i < n; ++i) {
    AChars[i] = static_cast<TIdWideChar>(ABytes[2 * i] | (ABytes[2 * i + 1] << 8));
  }
  return n;
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxByteCount(int32_t ACharCount) const { return 2 * ACharCount + 2; }

int32_t TIdUTF16LittleEndianEncoding::GetMaxCharCount(int32_t AByteCount) const {
  // The bound rounds an odd byte up and adds one: 5 bytes give 2 + 1 + 1 = 4, although only 2
  // units are decoded.
  return AByteCount / 2 + AByteCount % 2 + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() const { return {0xFF, 0xFE}; }

int32_t TIdUTF16BigEndianEncoding::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                                            int32_t AByteCount) const {
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount <= 0) return 0;
  const int32_t n = MinOf(ACharCount, AByteCount / 2);
  for (int32_t i = 0; i < n; ++i) {
    // The high byte goes first, so U+20AC becomes 20 AC; this is the only difference from the
    // little-endian loop.
    ABytes[2 * i] = static_cast<uint8_t>(AChars[i] >> 8);
    ABytes[2 * i + 1] = static_cast<uint8_t>(AChars[i] & 0xFF);
  }
  return n * 2;
}

// Decodes only the code units the bytes hold, however many were asked for.
int32_t TIdUTF16BigEndianEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                                            int32_t ACharCount) const {
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount <= 0) return 0;
  const int32_t n = MinOf(AByteCount / 2, ACharCount);
  for (int32_t i = 0; i < n; ++i) {
    AChars[i] = static_cast<TIdWideChar>((ABytes[2 * i] << 8) | ABytes[2 * i + 1]);
  }
  return n;
}

TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() const { return {0xFE, 0xFF}; }

// ===========================================================================
// ASCII and 8-bit

TIdASCIIEncoding::TIdASCIIEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int32_t TIdASCIIEncoding::GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return 0;
  // One byte per code unit holds even for characters outside ASCII, because GetBytes replaces them
  // instead of dropping them.
  return ACharCount;
}

int32_t TIdASCIIEncoding::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                                   int32_t AByteCount) const {
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount <= 0) return 0;
  const int32_t n = MinOf(ACharCount, AByteCount);
  for (int32_t i = 0; i < n; ++i) {
    const TIdWideChar c = AChars[i];
    ABytes[i] = c < 0x80 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?');
  }
  return n;
}

int32_t TIdASCIIEncoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return 0;
  return AByteCount;
}

int32_t TIdASCIIEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                                   int32_t ACharCount) const {
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount <= 0) return 0;
  const int32_t n = MinOf(AByteCount, ACharCount);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t b = ABytes[i];
    // Bytes from 0x80 up become the replacement character U+FFFD. Encoding that again gives "?",
    // so binary data does not survive this encoding in either direction.
    AChars[i] = b < 0x80 ? static_cast<TIdWideChar>(b) : static_cast<TIdWideChar>(0xFFFD);
  }
  return n;
}

int32_t TIdASCIIEncoding::GetMaxByteCount(int32_t ACharCount) const { return ACharCount; }

int32_t TIdASCIIEncoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

TId8BitEncoding::TId8BitEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int32_t TId8BitEncoding::GetByteCount(const TIdWideChar* AChars, int32_t ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return 0;
  return ACharCount;
}

int32_t TId8BitEncoding::GetBytes(const TIdWideChar* AChars, int32_t ACharCount, uint8_t* ABytes,
                                  int32_t AByteCount) const {
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount <= 0) return 0;
  const int32_t n = MinOf(ACharCount, AByteCount);
  for (int32_t i = 0; i < n; ++i) {
    const TIdWideChar c = AChars[i];
    // Code units up to 0xFF keep their value as a byte and larger ones become "?". Together with
    // GetChars below, each of the 256 byte values survives the way to text and back.
    ABytes[i] = c < 0x100 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?');
  }
  return n;
}

int32_t TId8BitEncoding::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return 0;
  return AByteCount;
}

int32_t TId8BitEncoding::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChar* AChars,
                                  int32_t ACharCount) const {
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount <= 0) return 0;
  const int32_t n = MinOf(AByteCount, ACharCount);
  // The byte value becomes the code unit of the same number, for example 0xE9 gives U+00E9,
  // without consulting a code page.
  for (int32_t i = 0; i < n; ++i) AChars[i] = ABytes[i];
  return n;
}

int32_t TId8BitEncoding::GetMaxByteCount(int32_t ACharCount) const { return ACharCount; }

int32_t TId8BitEncoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

// ===========================================================================
// Shared instances and factories

std::atomic<TIdTextEncodingKind> DefaultTextEncodingKind{tekASCII};

namespace {

using Slot = std::atomic<std::shared_ptr<IIdTextEncoding>>;

// One slot per kind tekOSDefault..tekUTF8, released at process end.
Slot& SlotOf(TIdTextEncodingKind AKind) {
  // A static inside a function is set up on first use, so an encoding can be requested even while
  // other units are still initialising their globals. The kind is the array index and must not
  // exceed tekUTF8.
  static Slot slots[tekUTF8 + 1];
  return slots[AKind];
}

template <typename T>
IIdTextEncodingPtr SharedEncoding(TIdTextEncodingKind AKind) {
  // T and AKind must belong together: the slot keeps just the interface pointer, and whichever
  // type is stored first is what later callers receive.
  Slot& slot = SlotOf(AKind);
  // The acquire load pairs with the releasing exchange below, so a thread that sees the pointer
  // also sees the finished object.
  if (IIdTextEncodingPtr current = slot.load(std::memory_order_acquire)) return current;
  IIdTextEncodingPtr fresh = std::make_shared<T>();
  // It starts null because the exchange may succeed only on an empty slot. On failure the exchange
  // stores the winner's pointer in it, and that is what the last line returns. The strong form
  // matters, as a spurious failure would leave null here.
  IIdTextEncodingPtr expected;
  if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  return expected;  // another thread published first; ours is dropped
}

}  // namespace

IIdTextEncodingPtr OSDefaultTextEncoding() { return SharedEncoding<TIdMBCSEncoding>(tekOSDefault); }
IIdTextEncodingPtr EightBitTextEncoding() { return SharedEncoding<TId8BitEncoding>(tek8Bit); }
IIdTextEncodingPtr ASCIITextEncoding() { return SharedEncoding<TIdASCIIEncoding>(tekASCII); }
IIdTextEncodingPtr UTF16BETextEncoding() { return SharedEncoding<TIdUTF16BigEndianEncoding>(tekUTF16BE); }
IIdTextEncodingPtr UTF16LETextEncoding() { return SharedEncoding<TIdUTF16LittleEndianEncoding>(tekUTF16LE); }
IIdTextEncodingPtr UTF7TextEncoding() { return SharedEncoding<TIdUTF7Encoding>(tekUTF7); }
IIdTextEncodingPtr UTF8TextEncoding() { return SharedEncoding<TIdUTF8Encoding>(tekUTF8); }

IIdTextEncodingPtr DefaultTextEncoding() {
  // The kind is read on every call, so a change of the default affects later calls but not
  // encodings already handed out. Relaxed order is enough because no other data depends on the
  // value.
  const TIdTextEncodingKind kind = DefaultTextEncodingKind.load(std::memory_order_relaxed);
  // The test breaks a circle: TextEncodingOfKind sends tekDefault back to this function, so
  // without it the two would call each other without end.
  if (kind == tekDefault) return ASCIITextEncoding();
  return TextEncodingOfKind(kind);
}

IIdTextEncodingPtr TextEncodingOfKind(TIdTextEncodingKind AKind) {
  switch (AKind) {
    case tekDefault:
      return DefaultTextEncoding();
    case tekOSDefault:
      return OSDefaultTextEncoding();
    case tek8Bit:
      return EightBitTextEncoding();
    case tekASCII:
      return ASCIITextEncoding();
    case tekUTF16BE:
      return UTF16BETextEncoding();
    case tekUTF16LE:
      return UTF16LETextEncoding();
    case tekUTF7:
      return UTF7TextEncoding();
    case tekUTF8:
      return UTF8TextEncoding();
  }
  return DefaultTextEncoding();
}

IIdTextEncodingPtr TextEncodingForCodePage(uint16_t ACodePage) {
  switch (ACodePage) {
    case 1200:
      return UTF16LETextEncoding();
    case 1201:
      return UTF16BETextEncoding();
    case 20127:
      return ASCIITextEncoding();
    case 65000:
      return UTF7TextEncoding();
    case 65001:
      return UTF8TextEncoding();
    default:
      // Other code pages are not shared: each call builds and probes a new encoding, and an
      // unknown page raises EIdException. Callers that need one repeatedly should keep the
      // pointer.
      return std::make_shared<TIdMBCSEncoding>(ACodePage);
  }
}

void AssignEncodingIfUnset(IIdTextEncodingPtr& VEncoding, TIdTextEncodingKind AKind) {
  // An encoding the caller has already chosen is left alone, so AKind acts merely as a fallback.
  if (!VEncoding) VEncoding = TextEncodingOfKind(AKind);
}

// ===========================================================================
// Strings

namespace {

String UpperAsciiOnly(const String& s) {
  String r(s);
  for (Char& c : r) {
    // Changing only a to z keeps the length the same, so a position found in the folded copy is
    // valid in the original text.
    if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - (u'a' - u'A'));
  }
  return r;
}

}  // namespace

// Returns the text before the first delimiter and, with ADelete, removes it together with the
// delimiter. "USER anna" cut at a blank gives "USER" and leaves "anna".
String CutToken(String& AInput, const String& ADelim, bool ADelete, bool ACaseSensitive) {
  size_t pos = String::npos;
  // An empty delimiter counts as not found, so the whole input is returned; a search for it would
  // match at position 0 and yield an empty token each time.
  if (!ADelim.empty()) {
    pos = ACaseSensitive ? AInput.find(ADelim) : UpperAsciiOnly(AInput).find(UpperAsciiOnly(ADelim));
  }
  if (pos == String::npos) {
    String result = AInput;
    // Without a delimiter the whole input is the last token. Clearing it lets a loop that runs
    // until the input is empty come to an end. "a" and "a," both leave an empty input, so a caller
    // cannot tell them apart afterwards.
    if (ADelete) AInput.clear();
    return result;
  }
  String result = AInput.substr(0, pos);
  if (ADelete) AInput.erase(0, pos + ADelim.size());
  return result;
}

// Gives the 0-based index of the first match, so with duplicates the earliest wins, and -1 when
// there is none.
int32_t IndexInStringArray(const String& AValue, const std::vector<String>& AArray, bool ACaseSensitive) {
  for (size_t i = 0; i < AArray.size(); ++i) {
    if (ACaseSensitive ? AArray[i] == AValue : TextEqualsIgnoreCase(AArray[i], AValue)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t IndexInSmallIntArray(int16_t AValue, const std::vector<int16_t>& AArray) {
  for (size_t i = 0; i < AArray.size(); ++i) {
    if (AArray[i] == AValue) return static_cast<int32_t>(i);
  }
  return -1;
}

String ReplaceFirstOccurrence(const String& AText, const String& AOld, const String& ANew) {
  // An empty search text is found at position 0, and the replacement would be put in front of the
  // text; returning early leaves it unchanged.
  if (AOld.empty()) return AText;
  const size_t pos = AText.find(AOld);
  if (pos == String::npos) return AText;
  // Just the first match is replaced: "aaa" with "a" changed to "b" gives "baa".
  String result = AText;
  result.replace(pos, AOld.size(), ANew);
  return result;
}

bool TextEqualsIgnoreCase(const String& A, const String& B) { return SameText(A, B); }

bool StartsWithText(const String& S, const String& APrefix) {
  // An empty prefix matches any text, the empty one included.
  if (S.size() < APrefix.size()) return false;
  return SameText(StringView(S).substr(0, APrefix.size()), APrefix);
}

bool EndsWithText(const String& S, const String& ASuffix) {
  // The length test must come first, because the subtraction below is unsigned and would wrap for
  // a suffix longer than the text.
  if (S.size() < ASuffix.size()) return false;
  return SameText(StringView(S).substr(S.size() - ASuffix.size()), ASuffix);
}

namespace {

void CheckCharPos(int32_t ACharPos) {
  // A position below 1 is a caller's mistake and raises, while the functions below treat one past
  // the end as an ordinary "no match".
  if (ACharPos < 1) throw EIdException(String(RSInvalidCharPos));
}

}  // namespace

bool CharAtIsOneOf(const String& S, int32_t ACharPos, const String& ASet) {
  return CharAtIndexInSet(S, ACharPos, ASet) > 0;
}

// The result is the 1-based place in ASet, with 0 for no match. For "abc", position 2 and the set
// "xyzb" it is 4.
int32_t CharAtIndexInSet(const String& S, int32_t ACharPos, const String& ASet) {
  CheckCharPos(ACharPos);
  if (static_cast<size_t>(ACharPos) > S.size()) return 0;
  const size_t pos = ASet.find(S[static_cast<size_t>(ACharPos) - 1]);
  return pos == String::npos ? 0 : static_cast<int32_t>(pos) + 1;
}

bool CharAtEquals(const String& S, int32_t ACharPos, Char AValue) {
  CheckCharPos(ACharPos);
  if (static_cast<size_t>(ACharPos) > S.size()) return false;
  return S[static_cast<size_t>(ACharPos) - 1] == AValue;
}

bool IsDigitChar(Char AChar) { return AChar >= u'0' && AChar <= u'9'; }

bool AllDigits(const String& S, int32_t ALength, int32_t AIndex) {
  // The length is capped to what the text holds, so asking for 5 digits of "12" from position 1
  // checks two and succeeds. A caller needing an exact number of digits must compare the length
  // itself.
  const int32_t n = AvailableLength(S, ALength, AIndex);
  // The index needs its own test because AvailableLength does not refuse a low one: for "12" and
  // index 0 it gives 3. Having nothing to check counts as false, not true.
  if (n <= 0 || AIndex < 1) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (!IsDigitChar(S[static_cast<size_t>(AIndex - 1) + static_cast<size_t>(i)])) return false;
  }
  return true;
}

namespace {

// The integer grammar shared by the number parsers; ABits is 32 or 64.
bool ParseInteger(StringView s, int ABits, int64_t& AValue) {
  // The accepted form is leading blanks, an optional sign, an optional "$", "x" or "0x", then
  // digits up to the very end. Trailing blanks fail, which is why the conversions that allow them
  // trim first.
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  bool hex = false;
  if (i < n && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  // A sign or prefix with no digit after it, such as "-" or "0x", is refused here, as is empty
  // text.
  if (i >= n) return false;
  const uint64_t unsignedMax = ABits == 64 ? std::numeric_limits<uint64_t>::max() : 0xFFFFFFFFull;
  // The largest magnitude allowed for decimals; a negative number may go one further. For 32 bits
  // that is 2147483647, or 2147483648 after a minus sign.
  const uint64_t signedLimit = (uint64_t{1} << (ABits - 1)) - (negative ? 0 : 1);
  uint64_t v = 0;
  for (; i < n; ++i) {
    const Char c = s[i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    if (hex) {
      // Tested before the shift: if the top four bits are already in use, another digit would push
      // them out. Leading zeros are therefore harmless, however many there are.
      if (v > (unsignedMax >> 4)) return false;
      v = (v << 4) | d;
    } else {
      // The limit is tested before multiplying, so v cannot overflow. With 32 bits and v =
      // 214748364, the digit 7 passes since (2147483647 - 7) / 10 = 214748364, while 8 gives
      // 214748363 and fails.
      if (v > (signedLimit - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  if (hex) {
    // Hexadecimal may use the whole unsigned width and wraps into the sign.
    uint64_t r = negative ? (~v + 1) : v;
    // The value is narrowed to 32 bits first, so that the top bit becomes the sign: "$FFFFFFFF"
    // gives -1 here but 4294967295 when parsed with 64 bits.
    if (ABits == 32) {
      AValue = static_cast<int32_t>(static_cast<uint32_t>(r));
    } else {
      AValue = static_cast<int64_t>(r);
    }
    return true;
  }
  // The negation is done on the unsigned value, because the magnitude of the smallest 64-bit
  // number does not fit the signed type.
  AValue = negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool IsNumericText(const String& S) {
  int64_t v = 0;
  // The text is not trimmed: " 12" is numeric and "12 " is not. Hexadecimal forms count as numeric
  // too, and a number beyond 64 bits does not.
  return ParseInteger(S, 64, v);
}

int32_t TrimmedStrToInt(const String& S) {
  const String t = Trim(S);
  int64_t v = 0;
  // The message quotes the trimmed text. Overflow of 32 bits raises this same error, so the
  // narrowing cast below loses nothing.
  if (!ParseInteger(t, 32, v)) throw EConvertError(Format(u"'%s' is not a valid integer value", {t}));
  return static_cast<int32_t>(v);
}

int32_t TrimmedStrToIntDef(const String& S, int32_t ADefault) {
  int64_t v = 0;
  // The default stands in for empty, malformed and overflowing text alike; the caller cannot tell
  // which it was.
  return ParseInteger(Trim(S), 32, v) ? static_cast<int32_t>(v) : ADefault;
}

int64_t TrimmedStrToInt64Def(const String& S, int64_t ADefault) {
  int64_t v = 0;
  return ParseInteger(Trim(S), 64, v) ? v : ADefault;
}

String FormatInvariant(StringView AFormat, std::initializer_list<FormatArg> AArgs) { return Format(AFormat, AArgs); }

// ===========================================================================
// Bytes

TIdBytes BytesOfString(const String& S, int32_t ALength, int32_t AIndex, const IIdTextEncodingPtr& AEncoding) {
  const int32_t n = AvailableLength(S, ALength, AIndex);
  // An empty range ends here, before the encoding checks its index; thus a start past the end
  // gives an empty result instead of an error.
  if (n < 1) return {};
  const IIdTextEncodingPtr enc = AEncoding ? AEncoding : DefaultTextEncoding();
  // AvailableLength lets a start below 1 through, and this call is the one that raises for it.
  const int32_t count = enc->GetByteCount(S, AIndex, n);
  if (count <= 0) return {};
  TIdBytes result(static_cast<size_t>(count));
  enc->GetBytes(S, AIndex, n, result, 0);
  return result;
}

TIdBytes BytesOfString(const String& S, const IIdTextEncodingPtr& AEncoding) {
  return BytesOfString(S, -1, 1, AEncoding);
}

TIdBytes BytesOfChar(Char AChar, const IIdTextEncodingPtr& AEncoding) {
  return BytesOfString(String(1, AChar), -1, 1, AEncoding);
}

namespace {

template <typename T>
TIdBytes BytesOfValue(T v) {
  // The bytes keep the host's own order, so on a little-endian host the 16-bit value 1 gives 01
  // 00. Nothing is converted to network order.
  TIdBytes r(sizeof(T));
  std::memcpy(r.data(), &v, sizeof(T));
  return r;
}

void CheckFixedRange(size_t size, int32_t AIndex, size_t width) {
  // The order of the tests matters: the negative test comes before the cast, and the subtraction
  // runs only when the index is within the size, so it cannot wrap. For 10 bytes and a width of 4,
  // index 6 passes and 7 raises.
  if (AIndex < 0 || static_cast<size_t>(AIndex) > size || size - static_cast<size_t>(AIndex) < width) {
    throw EIdException(Format(RSByteRangeOutOfBounds, {AIndex, static_cast<uint64_t>(width), size}));
  }
}

template <typename T>
T ReadValueAt(const TIdBytes& b, int32_t AIndex) {
  CheckFixedRange(b.size(), AIndex, sizeof(T));
  T v;
  // Copying the bytes works at any index, whereas reading through a cast pointer would need the
  // address aligned for T. WriteValueAt copies for the same reason.
  std::memcpy(&v, b.data() + AIndex, sizeof(T));
  return v;
}

template <typename T>
void WriteValueAt(T v, TIdBytes& b, int32_t AIndex) {
  CheckFixedRange(b.size(), AIndex, sizeof(T));
  std::memcpy(b.data() + AIndex, &v, sizeof(T));
}

}  // namespace

TIdBytes BytesOfInt64(int64_t AValue) { return BytesOfValue(AValue); }
TIdBytes BytesOfInt32(int32_t AValue) { return BytesOfValue(AValue); }
TIdBytes BytesOfUInt32(uint32_t AValue) { return BytesOfValue(AValue); }
TIdBytes BytesOfInt16(int16_t AValue) { return BytesOfValue(AValue); }
TIdBytes BytesOfUInt16(uint16_t AValue) { return BytesOfValue(AValue); }
TIdBytes BytesOfByte(uint8_t AValue) { return TIdBytes{AValue}; }

TIdBytes BytesOfRange(const TIdBytes& ABytes, int32_t ALength, int32_t AIndex) {
  const int32_t n = AvailableLength(ABytes, ALength, AIndex);
  // A negative index makes AvailableLength larger than the array, so it must be caught before the
  // iterators are formed.
  if (n <= 0 || AIndex < 0) return {};
  return TIdBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + n);
}

int64_t ReadInt64At(const TIdBytes& ABytes, int32_t AIndex) { return ReadValueAt<int64_t>(ABytes, AIndex); }
int32_t ReadInt32At(const TIdBytes& ABytes, int32_t AIndex) { return ReadValueAt<int32_t>(ABytes, AIndex); }
uint32_t ReadUInt32At(const TIdBytes& ABytes, int32_t AIndex) { return ReadValueAt<uint32_t>(ABytes, AIndex); }
int16_t ReadInt16At(const TIdBytes& ABytes, int32_t AIndex) { return ReadValueAt<int16_t>(ABytes, AIndex); }
uint16_t ReadUInt16At(const TIdBytes& ABytes, int32_t AIndex) { return ReadValueAt<uint16_t>(ABytes, AIndex); }
void WriteInt64At(int64_t AValue, TIdBytes& VBytes, int32_t AIndex) { WriteValueAt(AValue, VBytes, AIndex); }
void WriteInt32At(int32_t AValue, TIdBytes& VBytes, int32_t AIndex) { WriteValueAt(AValue, VBytes, AIndex); }
void WriteInt16At(int16_t AValue, TIdBytes& VBytes, int32_t AIndex) { WriteValueAt(AValue, VBytes, AIndex); }

void CopyByteRange(const TIdBytes& ASource, int32_t ASourceIndex, TIdBytes& VDest, int32_t ADestIndex,
                   int32_t ALength) {
  // Nothing to copy returns before the indexes are examined, so they may be out of range in that
  // case.
  if (ALength == 0) return;
  // A negative length becomes the largest size, which no array can satisfy, so the check below
  // raises. Here it does not mean "up to the end" as it does in the other byte helpers.
  const size_t len = ALength < 0 ? SIZE_MAX : static_cast<size_t>(ALength);
  CheckFixedRange(ASource.size(), ASourceIndex, len);
  // Both ranges are checked before any byte moves, so a failure leaves VDest unchanged; VDest is
  // not enlarged to fit.
  CheckFixedRange(VDest.size(), ADestIndex, len);
  // The source and the destination may be the same array with overlapping ranges, which memmove
  // allows.
  std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex, len);
}

String StringOfBytes(const TIdBytes& ABytes, int32_t AStartIndex, int32_t ALength,
                     const IIdTextEncodingPtr& AEncoding) {
  const int32_t n = AvailableLength(ABytes, ALength, AStartIndex);
  // A start past the end yields empty text. A negative start gets through AvailableLength and is
  // left to the range check of GetString.
  if (n <= 0) return {};
  const IIdTextEncodingPtr enc = AEncoding ? AEncoding : DefaultTextEncoding();
  return enc->GetString(ABytes, AStartIndex, n);
}

String StringOfBytes(const TIdBytes& ABytes, const IIdTextEncodingPtr& AEncoding) {
  return StringOfBytes(ABytes, 0, -1, AEncoding);
}

namespace {

int32_t CapAvailable(int64_t available, int32_t ALength) {
  if (available < 0) available = 0;
  // A negative ALength sets no limit, and one larger than what is available is cut down without an
  // error.
  if (ALength >= 0 && ALength < available) available = ALength;
  return static_cast<int32_t>(available > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                                              : available);
}

}  // namespace

int32_t AvailableLength(const String& S, int32_t ALength, int32_t AIndex) {
  // For "hello" and index 3 there are 5 - 3 + 1 = 3 characters left; index 9 gives -3, which
  // becomes 0. An index below 1 is not refused and yields more than the text holds, so callers
  // must check it.
  return CapAvailable(static_cast<int64_t>(S.size()) - AIndex + 1, ALength);
}

int32_t AvailableLength(const TIdBytes& ABytes, int32_t ALength, int32_t AIndex) {
  return CapAvailable(static_cast<int64_t>(ABytes.size()) - AIndex, ALength);
}

int32_t MinOf(int32_t A, int32_t B) { return A < B ? A : B; }
int64_t MinOf(int64_t A, int64_t B) { return A < B ? A : B; }
int32_t MaxOf(int32_t A, int32_t B) { return A > B ? A : B; }

IIdTextEncodingPtr ChooseEncoding(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                  TIdTextEncodingKind AKind) {
  // AKind is looked up only when both pointers are null, so no shared instance is created
  // needlessly.
  if (AFirst) return AFirst;
  if (ASecond) return ASecond;
  return TextEncodingOfKind(AKind);
}

// ===========================================================================
// Streams

int64_t BytesFromStream(TStream& AStream, TIdBytes& VBytes, int64_t ACount, int32_t AIndex) {
  return TIdStreamHelperVCL::ReadBytes(AStream, VBytes, ACount, AIndex);
}

void BytesToStream(TStream& AStream, const TIdBytes& ABytes, int64_t ACount, int32_t AIndex) {
  TIdStreamHelperVCL::Write(AStream, ABytes, ACount, AIndex);
}

String StringFromStream(TStream& AStream, int64_t ASize, const IIdTextEncodingPtr& AEncoding) {
  TIdBytes bytes;
  const int64_t n = TIdStreamHelperVCL::ReadBytes(AStream, bytes, ASize, 0);
  if (n <= 0) return {};
  // Decoding is limited to the count that was read, not to the size of the array.
  return StringOfBytes(bytes, 0, static_cast<int32_t>(n), AEncoding);
}

void StringToStream(TStream& AStream, const String& S, const IIdTextEncodingPtr& AEncoding) {
  if (S.empty()) return;
  // No preamble is written; the stream receives just the encoded characters.
  const IIdTextEncodingPtr enc = AEncoding ? AEncoding : DefaultTextEncoding();
  const TIdBytes bytes = enc->GetBytes(S);
  if (!bytes.empty()) AStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ===========================================================================
// Time and host

uint32_t TickCount32() { return GetTickCount(); }

uint32_t TickDifference(uint32_t AOldTicks, uint32_t ANewTicks) {
  if (ANewTicks >= AOldTicks) return ANewTicks - AOldTicks;
  return (0xFFFFFFFFu - AOldTicks) + ANewTicks;
}

void SleepMilliseconds(uint32_t AMilliseconds) { Sleep(AMilliseconds); }

TDateTime OffsetFromTimeZoneInformation(uint32_t AZoneId, const TIME_ZONE_INFORMATION& AInfo) {
  // The bias is the number of minutes to add to local time to reach UTC, so its sign is opposite
  // to the offset returned. A Bias of -60 with a DaylightBias of -60 totals -120 and gives +120 /
  // 1440, a twelfth of a day.
  int32_t bias = AInfo.Bias;
  switch (AZoneId) {
    case TIME_ZONE_ID_UNKNOWN:
      break;
    case TIME_ZONE_ID_STANDARD:
      // A month of 0 means that no changeover date is set, and the extra bias is then left out;
      // the daylight case follows the same rule.
      if (AInfo.StandardDate.wMonth != 0) bias += AInfo.StandardBias;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      if (AInfo.DaylightDate.wMonth != 0) bias += AInfo.DaylightBias;
      break;
    default:
      throw EIdFailedToRetreiveTimeZoneInfo(String(RSFailedTimeZoneInfo));
  }
  const int32_t minutes = bias < 0 ? -bias : bias;
  const TDateTime offset = static_cast<double>(minutes) / (24.0 * 60.0);
  return bias <= 0 ? offset : -offset;
}

TDateTime LocalOffsetFromUTC() {
  TIME_ZONE_INFORMATION info{};
  const uint32_t zone = GetTimeZoneInformation(info);
  // After a failure the structure holds no usable data, so the result must be checked before it is
  // passed on.
  if (zone == TIME_ZONE_ID_INVALID) throw EIdFailedToRetreiveTimeZoneInfo(String(RSFailedTimeZoneInfo));
  return OffsetFromTimeZoneInformation(zone, info);
}

bool IsMainThread() { return IsMainThreadId(GetCurrentThreadId()); }

bool WindowsVersionAtLeast(uint32_t AMajor, uint32_t AMinor) {
  const HostVersion v = GetHostVersion();
  // The minor number counts only when the major ones are equal: 10.0 satisfies a request for 6.1
  // although 0 is less than 1.
  return v.Major > AMajor || (v.Major == AMajor && v.Minor >= AMinor);
}

// ===========================================================================
// File streams

TIdFileCreateStream::TIdFileCreateStream(const String& AFile) : TFileStream(AFile, fmCreate | fmShareDenyWrite) {}

namespace {

uint16_t AppendOpenMode(const String& AFile) {
  // Creating would empty a file that already exists, so an existing one is opened for reading and
  // writing instead. Both modes keep other writers out while the stream is open.
  return FileExists(AFile) ? static_cast<uint16_t>(fmOpenReadWrite | fmShareDenyWrite)
                           : static_cast<uint16_t>(fmCreate | fmShareDenyWrite);
}

}  // namespace

TIdAppendFileStream::TIdAppendFileStream(const String& AFile) : TFileStream(AFile, AppendOpenMode(AFile)) {
  // Opening leaves the position at the start, where the first write would overwrite existing data.
  // The move happens once, so a caller that seeks elsewhere must return to the end before
  // appending.
  Seek(0, soEnd);
}

// Exclusive here refers to writing: others may still open the file for reading while this stream
// exists.
TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const String& AFile)
    : TFileStream(AFile, fmOpenRead | fmShareDenyWrite) {}

// Others may write to the file while it is being read, so its size and content can change between
// two reads.
TIdReadFileNonExclusiveStream::TIdReadFileNonExclusiveStream(const String& AFile)
    : TFileStream(AFile, fmOpenRead | fmShareDenyNone) {}

}  // namespace vlk
