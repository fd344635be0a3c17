// Date-time values: days since 30 December 1899, the fraction is the time of day.
#pragma once

#include <cstdint>

#include "platform/rtl/Strings.h"

namespace vlk {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr int64_t UnixDateDelta = 25569;  // days from 1899-12-30 to 1970-01-01

bool IsLeapYear(uint16_t Year);
uint16_t DaysInAMonth(uint16_t Year, uint16_t Month);

// Validating encoders: raise EConvertError "Invalid argument to date encode"
// / "Invalid argument to time encode" for impossible values (month 13, day 0,
// hour 24, 1000 ms). The Try forms return false instead.
bool TryEncodeDate(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date);
bool TryEncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time);
TDateTime EncodeDate(uint16_t Year, uint16_t Month, uint16_t Day);
TDateTime EncodeTime(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec);
TDateTime EncodeDateTime(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min, uint16_t Sec,
                         uint16_t MSec);

void DecodeDate(TDateTime Date, uint16_t& Year, uint16_t& Month, uint16_t& Day);
void DecodeTime(TDateTime Time, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
void DecodeDateTime(TDateTime Value, uint16_t& Year, uint16_t& Month, uint16_t& Day, uint16_t& Hour, uint16_t& Min,
                    uint16_t& Sec, uint16_t& MSec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime Date);

// Current local date and time, and UTC.
TDateTime Now();
TDateTime NowUTC();
TDateTime UnixToDateTime(int64_t Seconds);
int64_t DateTimeToUnix(TDateTime Value);

}  // namespace vlk
