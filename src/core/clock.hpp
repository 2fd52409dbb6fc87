#pragma once
// The one injectable clock, and RFC 3339 UTC timestamps with milliseconds and "Z".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kd::clock {

// Milliseconds since the Unix epoch (the system clock unless a test fixed it).
std::int64_t now_ms();
// Whole Unix seconds.
std::int64_t now_seconds();
// "2026-12-13T18:39:52.123Z" for the current time.
std::string now_rfc3339();
// The same layout for a given instant in milliseconds since the epoch (proleptic Gregorian, also
// before 1970); instants outside the years 0000..9999 are written as the nearest representable one.
std::string rfc3339_ms(std::int64_t unix_ms);

// Milliseconds since the epoch of an RFC 3339 timestamp ("T", "t" or a space between date and time;
// any number of fraction digits, of which milliseconds count; "Z" or an offset), or nothing when the
// text is not one or names a day that does not exist.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Tests fix the clock; pass an empty function to restore the system clock.
void set_for_tests(std::function<std::int64_t()> now_ms_source);

}  // namespace kd::clock
