/*
 * Converts between civil dates and the double day counts of DateTime.h, using integer day
 * arithmetic with March as the first month of each year. Decoding rounds to the millisecond and
 * splits the count with floor division, so negative date-times also land on the correct day. It
 * also parses and formats the "yyyy-mm-dd hh:nn:ss" form and stamps the local time.
 */
#include "base/DateTime.h"

#include <chrono>
#include <cmath>
#include <cstdio>

int64_t DaysFromCivil(int year, int month, int day) noexcept {
  // Howard Hinnant's days_from_civil, shifted so that 1899-12-30 is day 0. In 64 bits
  // throughout, so that no int argument can overflow it.
  const int64_t m = month;
  // January and February count as months of the year before, so that the leap day falls last in
  // the shifted year.
  int64_t y = static_cast<int64_t>(year) - (m <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<int64_t>(day) - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, so unix_days is 0 and the result
  // is 25569.
  int64_t unix_days = era * 146097 + doe - 719468;
  return unix_days + 25569;  // 1970-01-01 is day 25569
}

static void CivilFromDays(int64_t days, int &year, int &month, int &day) noexcept {
  int64_t z = days - 25569 + 719468;
  // Floor division: a negative z must fall into the era before, not toward zero.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 were counted in the shifted year before, so they move forward one year here.
  year = static_cast<int>(y + (month <= 2));
}

double EncodeDateTime(const DateTimeParts &p) noexcept {
  double days = static_cast<double>(DaysFromCivil(p.year, p.month, p.day));
  double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
  // Noon adds 43200000/86400000, which is 0.5, to the day count.
  return days + ms / 86400000.0;
}

DateTimeParts DecodeDateTime(double dt) noexcept {
  DateTimeParts p;
  // Clamped first, so that the millisecond count always fits (a NaN counts as the origin).
  static const double first = static_cast<double>(DaysFromCivil(MIN_YEAR, 1, 1));
  static const double last = static_cast<double>(DaysFromCivil(MAX_YEAR + 1, 1, 1));
  // The negated compare is also true for NaN, which then goes to the origin instead of the lower
  // bound.
  if (!(dt >= first)) dt = std::isnan(dt) ? 0.0 : first;
  if (dt > last) dt = last;
  int64_t total_ms = std::llround(dt * 86400000.0);
  // Floor division keeps ms between 0 and 86399999. For dt = -0.25, total_ms is -21600000, days is
  // -1 and ms is 64800000, which is 18:00 on the day before the origin.
  int64_t days = total_ms >= 0 ? total_ms / 86400000 : -((-total_ms + 86399999) / 86400000);
  int64_t ms = total_ms - days * 86400000;
  CivilFromDays(days, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

bool IsValidDate(int year, int month, int day) noexcept {
  if (year < MIN_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1) return false;
  static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = days_in[month - 1];
  // Gregorian rule: every 4th year, but not centuries unless they divide by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) limit = 29;
  return day <= limit;
}

double LocalDateTime(std::time_t seconds, int millisecond) noexcept {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  DateTimeParts p{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     millisecond};
  return EncodeDateTime(p);
}

double NowDateTime() noexcept {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return LocalDateTime(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}

std::string FormatTimestamp(double dt) {
  DateTimeParts p = DecodeDateTime(dt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buf;
}

namespace {

// Reads 1 to max_digits decimal digits at text[pos]; false when there are none or more.
bool ReadNumber(const std::string &text, size_t &pos, size_t max_digits, int &value) noexcept {
  size_t start = pos;
  value = 0;
  // Stops after max_digits. The check below then rejects a further digit, so a fifth year digit
  // fails the parse instead of being left for the next field.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < max_digits)
    value = value * 10 + (text[pos++] - '0');
  return pos > start && (pos == text.size() || text[pos] < '0' || text[pos] > '9');
}

bool Expect(const std::string &text, size_t &pos, char c) noexcept {
  if (pos >= text.size() || text[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

bool ParseTimestamp(const std::string &text, double &dt) noexcept {
  DateTimeParts p;
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') pos++;
  if (!ReadNumber(text, pos, 4, p.year) || !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, p.month) ||
      !Expect(text, pos, '-') || !ReadNumber(text, pos, 2, p.day) || !IsValidDate(p.year, p.month, p.day))
    return false;
  size_t after_date = pos;
  while (pos < text.size() && text[pos] == ' ') pos++;
  if (pos < text.size()) {
    // The time must be set apart from the date by at least one blank, so a time glued directly to
    // the day is rejected.
    if (pos == after_date) return false;
    if (!ReadNumber(text, pos, 2, p.hour) || !Expect(text, pos, ':') || !ReadNumber(text, pos, 2, p.minute) ||
        !Expect(text, pos, ':') || !ReadNumber(text, pos, 2, p.second) || p.hour > 23 || p.minute > 59 ||
        p.second > 59)
      return false;
    while (pos < text.size() && text[pos] == ' ') pos++;
    if (pos < text.size()) return false;
  }
  // With no time part, hour, minute and second keep their default of 0, so the result is midnight
  // of that day.
  dt = EncodeDateTime(p);
  return true;
}

std::string FormatLogStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}
