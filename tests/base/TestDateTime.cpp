/*
 * Checks the date-time arithmetic, in which a value is a double counting days from 1899-12-30,
 * with the time of day as its fraction. The tests encode parts and compare the day counts, decode
 * them again and compare every field, check which calendar dates are valid, and format and parse
 * the "yyyy-mm-dd hh:mm:ss" text, including how out-of-range values are clamped. A fixture sets TZ
 * to Europe/Berlin so that local time can be checked across both daylight-saving changes, and the
 * log stamp is checked under the C locale.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include "base/DateTime.h"

namespace {

// Worked numbers: 1900-01-01 is day 2 because 1899-12-30 and 1899-12-31 come before it; 06:00 adds
// 6/24 = 0.25; one minute adds 1/1440.
TEST(DateTime, EncodesDaysSinceOrigin) {
  struct Case {
    DateTimeParts parts;
    double expected;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},     {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1899, 12, 29, 0, 0, 0, 0}, -1.0},    {{2000, 1, 1, 0, 0, 0, 0}, 36526.0},
      {{2000, 1, 1, 6, 0, 0, 0}, 36526.25},  {{2000, 1, 1, 0, 1, 0, 0}, 36526.0 + 1.0 / 1440},
      {{2024, 2, 29, 12, 0, 0, 0}, 45351.5},
  };
  for (const auto &c : cases) {
    // A tolerance of 1e-9 days is about 86 microseconds, well below the millisecond the parts can
    // express.
    EXPECT_NEAR(EncodeDateTime(c.parts), c.expected, 1e-9)
        << c.parts.year << "-" << c.parts.month << "-" << c.parts.day;
  }
}

TEST(DateTime, DecodeRoundTripsToTheMillisecond) {
  // The cases cover the origin, a date before it (a negative day count), and the last millisecond
  // of a day, where rounding on decode could carry into the next second or day.
  const DateTimeParts cases[] = {
      {1899, 12, 30, 0, 0, 0, 0}, {1850, 3, 1, 23, 59, 59, 999}, {2024, 2, 29, 23, 59, 59, 999},
      {2100, 12, 31, 0, 0, 0, 1}, {1970, 1, 1, 12, 30, 15, 500},
  };
  for (const auto &p : cases) {
    DateTimeParts d = DecodeDateTime(EncodeDateTime(p));
    // std::tie compares all seven fields at once, so a wrong field fails the whole case and the
    // stream shows which date it was.
    EXPECT_EQ(std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond),
              std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond))
        << p.year << "-" << p.month << "-" << p.day;
  }
}

TEST(DateTime, ValidDates) {
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_TRUE(IsValidDate(2000, 2, 29));
  // 1900 is divisible by 100 but not by 400, so it has no leap day; 2000 is divisible by 400 and
  // has one.
  EXPECT_FALSE(IsValidDate(1900, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 4, 31));
  EXPECT_FALSE(IsValidDate(2023, 13, 1));
  EXPECT_FALSE(IsValidDate(2023, 0, 1));
  EXPECT_FALSE(IsValidDate(2023, 1, 0));
  // Only the years 1 to 9999 exist.
  EXPECT_TRUE(IsValidDate(1, 1, 1));
  EXPECT_TRUE(IsValidDate(9999, 12, 31));
  EXPECT_FALSE(IsValidDate(0, 5, 3));
  EXPECT_FALSE(IsValidDate(10000, 1, 1));
  // The int extremes check that the year bound holds without overflow at either end.
  EXPECT_FALSE(IsValidDate(INT_MAX, 1, 1));
  EXPECT_FALSE(IsValidDate(INT_MIN, 1, 1));
}

// No input makes the arithmetic overflow (the sanitizer build checks): out-of-range
// date-times decode as the nearest bound, and the day count takes any int.
TEST(DateTime, ExtremeInputsStayDefined) {
  struct Case {
    double dt;
    const char *timestamp;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Years far too large, doubles beyond any year and the infinities clamp to the nearest bound;
  // NaN formats as day 0, the origin.
  const Case cases[] = {
      {EncodeDateTime({INT_MAX, 1, 1, 0, 0, 0, 0}), "10000-01-01 00:00:00"},
      {EncodeDateTime({INT_MAX, 12, 31, 0, 0, 0, 0}) + 1, "10000-01-01 00:00:00"},
      {1e300, "10000-01-01 00:00:00"},
      {inf, "10000-01-01 00:00:00"},
      {-1e300, "0001-01-01 00:00:00"},
      {-inf, "0001-01-01 00:00:00"},
      {std::numeric_limits<double>::quiet_NaN(), "1899-12-30 00:00:00"},
      {EncodeDateTime({9999, 12, 31, 23, 59, 59, 0}), "9999-12-31 23:59:59"},
      {EncodeDateTime({1, 1, 1, 0, 0, 0, 0}), "0001-01-01 00:00:00"},
  };
  for (const Case &c : cases) EXPECT_EQ(FormatTimestamp(c.dt), c.timestamp) << c.dt;
  // Every mix of an out-of-range month and day, with the time fields at the int extremes, must
  // still encode to a value that formats; only non-empty output is checked.
  for (int month : {INT_MIN, -1, 0, 13, INT_MAX})
    for (int day : {INT_MIN, 0, INT_MAX}) {
      double dt = EncodeDateTime({2000, month, day, INT_MAX, INT_MIN, INT_MAX, INT_MIN});
      EXPECT_FALSE(FormatTimestamp(dt).empty());
    }
}

TEST(DateTime, TimestampFormatAndParse) {
  EXPECT_EQ(FormatTimestamp(EncodeDateTime({2010, 5, 7, 8, 9, 10, 0})), "2010-05-07 08:09:10");
  // The milliseconds are cut, not rounded into the seconds.
  EXPECT_EQ(FormatTimestamp(EncodeDateTime({2010, 5, 7, 23, 59, 59, 999})), "2010-05-07 23:59:59");

  struct Case {
    const char *text;
    bool ok;
    DateTimeParts parts;
  };
  // Accepted: a date alone, unpadded fields, surrounding blanks. Rejected: impossible dates, hour
  // 24, minute or second 60, missing seconds, trailing text, no blank between date and time, too
  // many digits, a sign, year 0 and empty text.
  const Case cases[] = {
      {"2010-05-07 08:09:10", true, {2010, 5, 7, 8, 9, 10, 0}},
      {"2010-05-07", true, {2010, 5, 7, 0, 0, 0, 0}},
      {"2010-5-7 8:9:10", true, {2010, 5, 7, 8, 9, 10, 0}},
      {" 2010-05-07 08:09:10 ", true, {2010, 5, 7, 8, 9, 10, 0}},
      {"2010-02-30 00:00:00", false, {}},
      {"2010-05-07 24:00:00", false, {}},
      {"2010-05-07 10:60:00", false, {}},
      {"2010-05-07 10:00:60", false, {}},
      {"2010-05-07 10:00", false, {}},
      {"2010-05-07 10:00:00 x", false, {}},
      {"2010-05-07x", false, {}},
      {"2010-05-0710:00:00", false, {}},
      {"20100-05-07", false, {}},
      {"2010-005-07", false, {}},
      {"-2010-05-07", false, {}},
      {"99999999999999999999-01-01", false, {}},
      {"0000-05-03 00:00:00", false, {}},
      {"", false, {}},
  };
  for (const auto &c : cases) {
    double dt = -1;
    EXPECT_EQ(ParseTimestamp(c.text, dt), c.ok) << "'" << c.text << "'";
    // The output value is compared only when parsing succeeds; after a failure its value is not
    // checked.
    if (c.ok) {
      EXPECT_NEAR(dt, EncodeDateTime(c.parts), 1e-9) << c.text;
    }
  }
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the old value and whether TZ was set at all are kept, so that TearDown can tell an
    // unset TZ from an empty one.
    const char *tz = std::getenv("TZ");
    saved_tz = tz ? tz : "";
    had_tz = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library reread TZ; without it the conversions would keep the old zone.
    tzset();
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", saved_tz.c_str(), 1);
    else
      unsetenv("TZ");
    // Without this tzset, later tests would keep the Berlin rules.
    tzset();
  }
  std::string saved_tz;
  bool had_tz = false;
};

// The date-time follows the local wall clock: across the spring change the clock jumps
// from 02:00 to 03:00, and in autumn 02:59:59 CEST is followed by 02:00:00 CET.
TEST_F(LocalTime, FollowsTheWallClockAcrossDaylightSaving) {
  const time_t spring = 1711846800;  // 2024-03-31 01:00:00 UTC = 03:00 CEST
  EXPECT_EQ(FormatTimestamp(LocalDateTime(spring - 1, 0)), "2024-03-31 01:59:59");
  EXPECT_EQ(FormatTimestamp(LocalDateTime(spring, 0)), "2024-03-31 03:00:00");
  const time_t autumn = 1729990800;  // 2024-10-27 01:00:00 UTC = 02:00 CET
  EXPECT_EQ(FormatTimestamp(LocalDateTime(autumn - 1, 0)), "2024-10-27 02:59:59");
  // In autumn the value steps back by an hour, so date-times are not monotonic across the change.
  EXPECT_EQ(FormatTimestamp(LocalDateTime(autumn, 0)), "2024-10-27 02:00:00");
  // The second argument adds milliseconds: 250 ms is 0.25 s, which is 0.25/86400 of a day.
  EXPECT_NEAR(LocalDateTime(autumn, 250) - LocalDateTime(autumn, 0), 0.25 / 86400, 1e-9);
}

TEST(DateTime, NowIsCloseToTheSystemClock) {
  // before has whole seconds only (milliseconds 0) and is taken first, so now must not be below
  // it; 5/86400 allows five seconds.
  double before = LocalDateTime(std::time(nullptr), 0);
  double now = NowDateTime();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5.0 / 86400);
}

// "ddddd tt" is the locale's "%x %X"; in the C locale that is mm/dd/yy hh:mm:ss.
TEST(DateTime, LogStampUsesTheLocaleFormats) {
  // setlocale returns static storage that the next call may overwrite, so the old name is copied
  // first; it is restored before the check so a failure leaves the locale as it was.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "C");
  std::string stamp = FormatLogStamp();
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)"))) << stamp;
}

}  // namespace
