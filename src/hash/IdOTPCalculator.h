// One-time passwords of RFC 2289 for MD4, MD5 and SHA-1: answering an
// "otp-<method> <count> <seed>" challenge, and the hexadecimal and six-word
// forms of a 64-bit key.
#pragma once

#include <cstdint>

#include "global/IdException.h"
#include "platform/rtl/Objects.h"
#include "platform/rtl/Strings.h"

namespace vlk {

inline constexpr char16_t RSOTPUnknownMethod[] = u"Unknown OTP method";
inline constexpr char16_t RSOTPSequenceOutOfRange[] = u"OTP sequence number out of range";

// The largest sequence number a server's challenge may ask for: each step is
// one more round of the hash, so the server would otherwise choose how long
// the client computes.
inline constexpr int32_t OTPMaxSequenceNumber = 9999;

VLK_DECLARE_EXCEPTION(EIdOTPError, EIdException);
VLK_DECLARE_EXCEPTION(EIdOTPUnknownMethod, EIdOTPError);

class TIdOTPCalculator : public TObject {
 public:
  // AStr holds "otp-" (case-sensitive) followed by exactly "md4", "md5" or
  // "sha1" up to the next space.
  static bool IsValidOTPString(const String& AStr);
  // Answers a challenge text: without "otp-" VKey is emptied and the answer
  // is false. A malformed count raises EConvertError, a count outside 0 to
  // OTPMaxSequenceNumber EIdOTPError, an unknown method EIdOTPUnknownMethod.
  static bool GenerateSixWordKey(const String& AStr, const String& APassword, String& VKey);
  // The one-time password for AMethod ("md4", "md5" or "sha1") in six-word form.
  static String GenerateSixWordKey(const String& AMethod, const String& ASeed, const String& APassword, int32_t ACount);

  // The 64-bit key after ACount further rounds; bit 63 is the first bit of
  // the key as RFC 2289 writes it. MD4 and MD5 raise
  // EIdFIPSAlgorithmNotAllowed in FIPS mode.
  static uint64_t GenerateKeyMD4(const String& ASeed, const String& APassword, int32_t ACount);
  static uint64_t GenerateKeyMD5(const String& ASeed, const String& APassword, int32_t ACount);
  static uint64_t GenerateKeySHA1(const String& ASeed, const String& APassword, int32_t ACount);

  // 16 upper-case hexadecimal digits.
  static String ToHex(uint64_t AKey);
  // Six words of the RFC 2289 dictionary, the last carrying the 2-bit checksum.
  static String ToSixWordFormat(uint64_t AKey);

  String ClassName() const override { return u"TIdOTPCalculator"; }
};

}  // namespace vlk
