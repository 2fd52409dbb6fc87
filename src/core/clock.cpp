/*
 * Supplies the program's current time and converts between milliseconds since the Unix epoch and
 * RFC 3339 text. now_ms feeds the other time readers; it asks the system clock or an installed
 * test source, which is shared under one mutex and announced by an atomic flag. Writing goes from
 * milliseconds to a day count, then to a calendar date and digits, and parsing takes the inverse
 * route. Both day conversions count years from March, so that the leap day falls at the end of a
 * year.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace kd::clock {

namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::int64_t()>& source() {
  static std::function<std::int64_t()> s;
  return s;
}

// Set while a test source is installed, so the common path takes no lock.
std::atomic<bool>& fixed() {
  static std::atomic<bool> f{false};
  return f;
}

// C++ division truncates toward zero, so a quotient with a remainder and unlike signs is lowered
// by one: -1 / 1000 gives 0 and becomes -1. Instants before 1970 depend on this.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days may be negative).
Civil civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead. The epoch's day 0 becomes 719468, which is era 4, day 135080
  // of it, year 369 of the era and day 306 of that year, so month index 10, and comes out as
  // 1970-01-01.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  // Five months from March on hold 153 days (31, 30, 31, 30, 31), which lets integer division
  // stand in for a table.
  const unsigned mp = (5 * doy + 2) / 153;                       // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  return {m <= 2 ? y + 1 : y, m, d};
}

// Fills from the right with leading zeros; value must not be negative and width is at most 8.
void put_digits(std::string& out, std::int64_t value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z in milliseconds since the epoch.
constexpr std::int64_t kMinMs = -62167219200000;
constexpr std::int64_t kMaxMs = 253402300799999;

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // January of year 0 arrives here as year -1; taking 399 off first makes the division round down,
  // to era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}
}  // namespace

std::int64_t now_ms() {
  if (fixed().load(std::memory_order_acquire)) {
    std::lock_guard lock(source_mutex());
    // Tested again under the lock because the source may have been removed after the flag was
    // read. It runs with the mutex held, so it must not call now_ms or set_for_tests.
    if (source()) return source()();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_seconds() { return floor_div(now_ms(), 1000); }

std::string now_rfc3339() { return rfc3339_ms(now_ms()); }

std::string rfc3339_ms(std::int64_t unix_ms) {
  // Four-digit years only: instants outside years 0000..9999 are written as the nearest end.
  if (unix_ms < kMinMs) unix_ms = kMinMs;
  if (unix_ms > kMaxMs) unix_ms = kMaxMs;
  // Rounding down keeps ms_of_day within 0..86399999: -1 gives day -1 and 86399999, written as
  // 1969-12-31T23:59:59.999Z.
  const std::int64_t days = floor_div(unix_ms, 86'400'000);
  const std::int64_t ms_of_day = unix_ms - days * 86'400'000;
  const Civil date = civil_from_days(days);
  std::string out;
  out.reserve(24);
  put_digits(out, date.year, 4);
  out.push_back('-');
  put_digits(out, date.month, 2);
  out.push_back('-');
  put_digits(out, date.day, 2);
  out.push_back('T');
  put_digits(out, ms_of_day / 3'600'000, 2);
  out.push_back(':');
  put_digits(out, ms_of_day / 60'000 % 60, 2);
  out.push_back(':');
  put_digits(out, ms_of_day / 1000 % 60, 2);
  out.push_back('.');
  put_digits(out, ms_of_day % 1000, 3);
  out.push_back('Z');
  return out;
}

void set_for_tests(std::function<std::int64_t()> now_ms_source) {
  std::lock_guard lock(source_mutex());
  // Must be read before the move below, which leaves the argument unspecified. An empty function
  // clears the flag.
  fixed().store(static_cast<bool>(now_ms_source), std::memory_order_release);
  source() = std::move(now_ms_source);
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Has to come before kDays is indexed with month - 1.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale runs 100, 10, 1, then 0, so digits past the third add nothing: .5 gives 500 and
      // .1239 gives 123.
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
  std::int64_t seconds = days * 86'400 + hour * 3'600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1'000 + millis;
}

}  // namespace kd::clock
