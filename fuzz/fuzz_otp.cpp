// One-time-password challenges in a server's login prompt ("331 Response to
// otp-md5 499 ke1234 required."), answered the way the FTP login answers
// them: only a prompt that names a known method is taken as a challenge.
//
// Input: the prompt text. Expected failures: EConvertError for a count that
// is not a number and the EIdOTPError family (unknown method, a count out of
// range), as documented. A slow answer (the server choosing the number of
// hash rounds) is a fault the fuzzer's time-out reports.
#include <cstdint>

#include "FuzzSupport.h"
#include "ftp/IdFTPCommon.h"
#include "hash/IdOTPCalculator.h"
#include "platform/rtl/Exceptions.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const String prompt = fuzz::Latin1(in.Rest());
  (void)TIdOTPCalculator::IsValidOTPString(prompt);
  if (!HasOTPChallenge(prompt)) return 0;
  try {
    String key;
    (void)TIdOTPCalculator::GenerateSixWordKey(prompt, u"This is a test.", key);
  } catch (const EConvertError&) {
  } catch (const EIdOTPError&) {
  }
  return 0;
}
