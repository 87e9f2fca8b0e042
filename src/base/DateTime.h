#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// Date-times are doubles counting days since 1899-12-30 00:00 local time; the fraction is
// the time of day (one minute is 1/1440). They are built from the local broken-down time,
// so they follow the local wall clock across daylight-saving changes.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The years of the dates that exist for the program: 0001-01-01 to 9999-12-31.
constexpr int MIN_YEAR = 1;
constexpr int MAX_YEAR = 9999;

// Days from 1899-12-30 to the given civil date (any year, proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day) noexcept;
double EncodeDateTime(const DateTimeParts &p) noexcept;
// Rounds to the millisecond first, as the program's formats do. A date-time before
// 0001-01-01 or after 10000-01-01 00:00 decodes as that bound (NaN as the origin).
DateTimeParts DecodeDateTime(double dt) noexcept;
// True for a day of the calendar in the years MIN_YEAR to MAX_YEAR.
bool IsValidDate(int year, int month, int day) noexcept;

// The local date-time of a moment of the system clock, with millisecond resolution.
double LocalDateTime(std::time_t seconds, int millisecond) noexcept;
// The current local date-time.
double NowDateTime() noexcept;

// "yyyy-mm-dd hh:nn:ss": the index database's starttime form.
std::string FormatTimestamp(double dt);
// Parses "yyyy-mm-dd hh:nn:ss" (the time may be missing; blanks around it allowed); false
// when it is not that form or names no real date or time of day.
bool ParseTimestamp(const std::string &text, double &dt) noexcept;
// The local date and time in the user's locale ("ddddd tt": strftime "%x %X").
std::string FormatLogStamp();
