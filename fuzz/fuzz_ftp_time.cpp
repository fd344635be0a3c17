// Time stamps and zone offsets servers send: the MDTM reply and the MLSx
// "modify"/"create" facts ("YYYYMMDDHHMMSS[.mmm]"), and the SITE ZONE and
// greeting offsets ("+HHMM", "-HH:MM", "UTC-300", zone abbreviations).
//
// Input: the text. Expected failures: EConvertError from an impossible date
// (documented for the stamps); the offset readers never raise. A stamp that
// reads as a valid date must also survive the way back: written out again
// and read once more it gives the same moment.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "ftp/IdFTPCommon.h"
#include "ftp/IdGlobalProtocols.h"
#include "platform/rtl/Exceptions.h"

using namespace vlk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TInput in(AData, ASize);
  const String text = fuzz::Latin1(in.Rest());
  const String stamp = Trim(text);

  try {
    const TDateTime gmt = MLSTextToGMT(stamp);
    (void)MLSTextToLocal(stamp);
    if (gmt >= 1.0) {
      // Forward only: years 1 to 9999 as four digits.
      const String again = GMTToMLSText(gmt, true);
      const TDateTime back = MLSTextToGMT(again);
      if (std::fabs(back - gmt) > 1.5 / 86400000.0) {
        std::fprintf(stderr, "time stamp changed on the way back: %s -> %s\n", StringToUtf8(stamp).c_str(),
                     StringToUtf8(again).c_str());
        std::abort();
      }
      (void)LocalToMDTMText(gmt, true, true);
    }
  } catch (const EConvertError&) {
  }

  (void)GMTOffsetFromText(text);
  (void)ZoneOffsetText(stamp);
  double offset = 0;
  (void)ParseUTCMinutesZone(text, offset);
  return 0;
}
