/*
 * Checks the clock in both directions: milliseconds since 1970 to RFC 3339 text and back, plus the
 * replaceable time source behind the `now_` functions. Formatting is compared with a fixed table
 * and with the calendar of `std::chrono`. The replaced source is shared state, so the test that
 * sets it must also restore it.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace kd::clock {
namespace {

TEST(Rfc3339, FormatsTable) {
  // Times before 1970 borrow from the next larger unit, so -1 is the last millisecond of 1969.
  // Results are clamped to the years 0000 to 9999.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-86'400'000, "1969-12-31T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},          // leap day of a 400-year leap year
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},        // 2100 has no 29 February
      {1'772'352'309'042, "2026-03-01T08:05:09.042Z"},
      {1'797'186'000'000, "2026-12-13T18:20:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "9999-12-31T23:59:59.999Z"},      // beyond four-digit years
      {-2'208'988'800'000, "1900-01-01T00:00:00.000Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {INT64_MIN, "0000-01-01T00:00:00.000Z"},
      {INT64_MAX, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(rfc3339_ms(ms), text) << ms;
}

TEST(Rfc3339, AgreesWithChronoCalendarOverManyDays) {
  using namespace std::chrono;
  // Walk about 1,100 years in steps of 397 days and 1 hour and 7 ms from before 1970.
  std::int64_t ms = -15'000'000'000'000;
  // The uneven step moves the date, the hour and the milliseconds together, so successive rounds
  // meet different months and times of day.
  const std::int64_t step = 397LL * 86'400'000 + 3'600'000 + 7;
  for (int i = 0; i < 1000; ++i, ms += step) {
    sys_time<milliseconds> t{milliseconds(ms)};
    // `floor` rounds towards the past. Truncation towards zero would put times before 1970 on the
    // following day.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{t - day};
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), (long long)hms.hours().count(),
                  (long long)hms.minutes().count(), (long long)hms.seconds().count(),
                  (long long)hms.subseconds().count());
    ASSERT_EQ(rfc3339_ms(ms), expected) << ms;
  }
}

TEST(Clock, TestsCanFixAndRestoreIt) {
  set_for_tests([] { return std::int64_t{1'772'352'309'042}; });
  EXPECT_EQ(now_ms(), 1'772'352'309'042);
  EXPECT_EQ(now_seconds(), 1'772'352'309);
  EXPECT_EQ(now_rfc3339(), "2026-03-01T08:05:09.042Z");
  set_for_tests([] { return std::int64_t{-1}; });
  EXPECT_EQ(now_seconds(), -1);  // whole seconds round down
  // An empty function brings the system clock back; without this, later tests in the same process
  // would still see -1.
  set_for_tests({});
  std::int64_t system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The two clocks are read one after the other, so a small difference is allowed.
  EXPECT_LT(std::llabs(now_ms() - system_ms), 5'000);
}


TEST(Clock, Rfc3339Parsing) {
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:01.5Z"), 1'500);
  // One o'clock at an offset of +01:00 is midnight UTC, so the offset is subtracted.
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T01:00:00+01:00"), 0);
  constexpr std::int64_t kStart = 1'780'000'000'000;
  EXPECT_EQ(parse_rfc3339_ms(rfc3339_ms(kStart)), kStart);
  // Digits beyond the milliseconds are dropped.
  EXPECT_EQ(parse_rfc3339_ms("2024-02-29T12:00:00.123456Z"), parse_rfc3339_ms("2024-02-29T12:00:00.123Z"));
  // Refused in turn: a leap day in a common year, a missing zone, a dot without digits, hour 24
  // and empty text.
  EXPECT_FALSE(parse_rfc3339_ms("2023-02-29T12:00:00Z"));
  EXPECT_FALSE(parse_rfc3339_ms("2024-01-01T00:00:00"));
  EXPECT_FALSE(parse_rfc3339_ms("2024-01-01T00:00:00.Z"));
  EXPECT_FALSE(parse_rfc3339_ms("2024-01-01T24:00:00Z"));
  EXPECT_FALSE(parse_rfc3339_ms(""));
}

}  // namespace
}  // namespace kd::clock
