// The clock of DateTime.h on POSIX.
#include <sys/time.h>

#include <ctime>

#include "platform/rtl/DateTime.h"

namespace vlk {

namespace {
TDateTime FromTm(const struct tm& tm, long usec) {
  return EncodeDate(static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
                    static_cast<uint16_t>(tm.tm_mday)) +
         EncodeTime(static_cast<uint16_t>(tm.tm_hour), static_cast<uint16_t>(tm.tm_min),
                    static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec), static_cast<uint16_t>(usec / 1000));
}

// The clock read once, broken down by AConvert (local time or UTC).
TDateTime CurrentTime(struct tm* (*AConvert)(const time_t*, struct tm*)) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  const time_t t = tv.tv_sec;
  AConvert(&t, &tm);
  return FromTm(tm, tv.tv_usec);
}
}  // namespace

TDateTime Now() { return CurrentTime(localtime_r); }

TDateTime NowUTC() { return CurrentTime(gmtime_r); }

}  // namespace vlk
