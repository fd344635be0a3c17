// Date arithmetic, the same on every host; the clock is read in
// posix/DateTimePosix.cpp and windows/DateTimeWindows.cpp.
#include "platform/rtl/DateTime.h"

#include <cmath>

#include "platform/rtl/Exceptions.h"

namespace vlk {

// Century years count as leap years only when 400 divides them: 1900 is not one, 2000 is.
bool IsLeapYear(uint16_t Year) { return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0)); }

uint16_t DaysInAMonth(uint16_t Year, uint16_t Month) {
  static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 gives 0 days instead of reading past the table.
  if (Month < 1 || Month > 12) return 0;
  return static_cast<uint16_t>(days[Month - 1] + ((Month == 2 && IsLeapYear(Year)) ? 1 : 0));
}

bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInAMonth(Year, Month)) return false;
  int64_t days = Day;
  for (uint16_t m = 1; m < Month; ++m) days += DaysInAMonth(Year, m);
  const int64_t y = Year - 1;
  // Adds the leap days of the y full years before Year. For 1970-01-01, y is 1969: 718685 + 492 -
  // 19 + 4, plus day 1, is 719163, and less 693594 that leaves 25569, the value of UnixDateDelta.
  days += y * 365 + y / 4 - y / 100 + y / 400;
  Date = static_cast<double>(days - 693594);  // 693594 = days from 0001-01-01 to 1899-12-30
  return true;
}

bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time) {
  if (Hour >= 24 || Min >= 60 || Sec >= 60 || MSec >= 1000) return false;
  Time = (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day) {
  TDateTime d;
  if (!TryEncodeDate(Year, Month, Day, d)) throw EConvertError(u"Invalid argument to date encode");
  return d;
}

TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec) {
  TDateTime t;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, t)) throw EConvertError(u"Invalid argument to time encode");
  return t;
}

TDateTime EncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min, uint16_t Sec,
                         uint16_t MSec) {
  const TDateTime d = EncodeDate(Year, Month, Day);
  const TDateTime t = EncodeTime(Hour, Min, Sec, MSec);
  // Before day 0 the fraction still counts forward from midnight, so it is subtracted: day -1 at
  // 06:00 is -1.25, which Split takes apart again as day -1 and 6 hours.
  return d >= 0 ? d + t : d - t;
}

namespace {
// Splits into whole days and milliseconds of the day, rounding to the nearest
// millisecond (so 12:00:00.000 does not come out as 11:59:59.999).
void Split(TDateTime v, int64_t& days, int64_t& ms) {
  const double total = std::round(v * MSecsPerDay);
  const int64_t t = static_cast<int64_t>(total);
  // Division truncates toward zero, so for -1.25 both parts come out negative: -1 day and
  // -21600000 ms.
  days = t / 86400000;
  ms = t % 86400000;
  if (ms < 0) ms = -ms;  // negative dates count the time of day forward as well
}
}  // namespace

void DecodeDate(TDateTime Date, uint16_t& Year, uint16_t& Month, uint16_t& Day) {
  int64_t days, ms;
  Split(Date, days, ms);
  int64_t d = days + 693594 - 1;  // 0-based days since 0001-01-01
  // Days before 0001-01-01 have no encoding here and come back as 0/0/0.
  if (d < 0) {
    Year = Month = Day = 0;
    return;
  }
  int64_t y = 1;
  const int64_t d400 = 146097, d100 = 36524, d4 = 1461;
  y += (d / d400) * 400;
  d %= d400;
  int64_t c = d / d100;
  // The last day of a 400-year cycle has d = 146096, and 146096 / 36524 is 4; it still belongs to
  // the fourth century, index 3.
  if (c == 4) c = 3;
  y += c * 100;
  d -= c * d100;
  y += (d / d4) * 4;
  d %= d4;
  int64_t k = d / 365;
  // Likewise for 31 December of a leap year ending a 4-year group: 1460 / 365 is 4, but the day is
  // number 365 of year index 3.
  if (k == 4) k = 3;
  y += k;
  d -= k * 365;
  Year = static_cast<uint16_t>(y);
  uint16_t m = 1;
  while (d >= DaysInAMonth(Year, m)) {
    d -= DaysInAMonth(Year, m);
    ++m;
  }
  Month = m;
  Day = static_cast<uint16_t>(d + 1);
}

void DecodeTime(TDateTime Time, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
  int64_t days, ms;
  Split(Time, days, ms);
  Hour = static_cast<uint16_t>(ms / 3600000);
  Min = static_cast<uint16_t>(ms / 60000 % 60);
  Sec = static_cast<uint16_t>(ms / 1000 % 60);
  MSec = static_cast<uint16_t>(ms % 1000);
}

void DecodeDateTime(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day, uint16_t& Hour, uint16_t& Min,
                    uint16_t& Sec, uint16_t& MSec) {
  DecodeDate(Value, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
}

int DayOfWeek(TDateTime Date) {
  int64_t days, ms;
  Split(Date, days, ms);
  // 1899-12-30 was a Saturday (7).
  int64_t r = (days + 6) % 7;
  // The remainder of a negative dividend is not positive: day -7 gives -1, which becomes 6 and
  // returns 7, a Saturday like day 0.
  if (r < 0) r += 7;
  return static_cast<int>(r + 1);
}

TDateTime UnixToDateTime(int64_t Seconds) { return static_cast<double>(Seconds) / 86400.0 + UnixDateDelta; }

int64_t DateTimeToUnix(TDateTime Value) {
  // A second is not an exact binary fraction of a day, so truncating could lose one; rounding
  // gives the nearest.
  return static_cast<int64_t>(std::llround((Value - UnixDateDelta) * 86400.0));
}

}  // namespace vlk
