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
}  // namespace

TDateTime Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t t = tv.tv_sec;
  localtime_r(&t, &tm);
  return FromTm(tm, tv.tv_usec);
}

TDateTime NowUTC() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t t = tv.tv_sec;
  gmtime_r(&t, &tm);
  return FromTm(tm, tv.tv_usec);
}

}  // namespace vlk
