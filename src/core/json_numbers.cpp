/*
 * Turns a double into JSON text in the caller's buffer: std::to_chars supplies the shortest digits
 * and the exponent, which are then laid out again in fixed or exponent notation. No terminator is
 * written, so the returned length marks the end.
 */
#include "core/json_numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kd::json::detail {

std::size_t format_double(double value, char* buf) {
  char* o = buf;
  if (!(value == value) || value == std::numeric_limits<double>::infinity() ||
      value == -std::numeric_limits<double>::infinity()) {
    // Not representable in JSON; values read by the reader never hold one.
    std::memcpy(o, "null", 4);
    return 4;
  }
  if (value == 0.0) {
    // -0.0 equals 0.0 and would fail the value < 0 test below, so signbit is what keeps its sign.
    if (std::signbit(value)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - buf);
  }
  if (value < 0) {
    *o++ = '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* s = sci;
  digits[n++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[n++] = *s++;
  }
  ++s;  // 'e'
  const bool exp_negative = *s == '-';
  ++s;
  // Bounded by res.ptr because to_chars adds no terminator; a padding zero drops out, so e-05
  // gives 5.
  int e = 0;
  while (s < res.ptr) e = e * 10 + (*s++ - '0');
  if (exp_negative) e = -e;

  if (e < -5 || e > 15) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, e < 0 ? -e : e).ptr;
  } else if (e >= 0) {
    // 1200 has digits 12 and e = 3, so two zeros are added: 1200.0.
    if (n <= e + 1) {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      for (int i = 0; i < e + 1 - n; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      o += n - e - 1;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    // 1.5e-5 has digits 15 and e = -5, so four zeros give 0.000015.
    for (int i = 0; i < -e - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace kd::json::detail
