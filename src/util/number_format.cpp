#include "util/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace corvane::util {
namespace {

// Shortest digits and the position of the decimal point: value = 0.DIGITS * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
Decimal decompose(F value) {
  Decimal d;
  d.negative = std::signbit(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string positional(const Decimal& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += force_fraction ? "0.0" : "0";
  } else if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// The debug form of a finite or non-finite double or float (not util::debug_form, which forwards here).
template <class F>
std::string debug_layout(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  Decimal d = decompose(value);
  if (value == 0) return d.negative ? "-0.0" : "0.0";
  // Positional between 1e-4 and 1e16, exponential outside.
  const F a = std::fabs(value);
  if (a >= F(1e-4) && a < F(1e16)) return positional(d, true);
  return exponential(d);
}

// Times and confidences are mostly short decimals (4.25, 0.87): such a value is written from its integer of
// hundredths (or tenths, or thousandths) without the general shortest-digits search. k / 10^p is the double
// nearest to that decimal (both exact, the division correctly rounded), so when it equals the value, the decimal
// reads back as the value; trying p = 0, 1, 2, 3 in turn finds the fewest digits, and below 1e9 no other decimal
// of as many digits reads back as the same double: the same digits as the shortest form. Answers false for any
// other value.
bool append_short_decimal(std::string& out, double value) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0};
  const double a = std::fabs(value);
  if (!(a < 1e9)) return false;
  for (int p = 0; p < 4; ++p) {
    // Rounded by hand (llround is a library call): a * 10^p is below 1e12, and a k off by one only fails the
    // check below.
    const auto k = static_cast<std::int64_t>(a * kScale[p] + 0.5);
    if (k == 0 || static_cast<double>(k) / kScale[p] != a) continue;
    if (p > 0 && k % 10 == 0) return false;  // fewer digits should have matched; left to the general form
    // Laid out on the stack and appended once: "-", the digits with the point among them, ".0" for a whole one.
    char text[32];
    char* at = text;
    if (std::signbit(value)) *at++ = '-';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, k).ptr;
    const auto n = static_cast<int>(end - digits);
    if (p == 0) {
      at = std::copy(digits, end, at);
      *at++ = '.';
      *at++ = '0';
    } else if (n <= p) {
      *at++ = '0';
      *at++ = '.';
      at = std::fill_n(at, p - n, '0');
      at = std::copy(digits, end, at);
    } else {
      at = std::copy(digits, digits + (n - p), at);
      *at++ = '.';
      at = std::copy(digits + (n - p), end, at);
    }
    out.append(text, at);
    return true;
  }
  return false;
}

}  // namespace

std::string json_f64(double value) {
  std::string out;
  append_json_f64(out, value);
  return out;
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (append_short_decimal(out, value)) return;
  // Well inside the positional range the shortest fixed form is the shortest digits laid out positionally.
  if (const double a = std::fabs(value); a >= 1e-4 && a < 1e15) {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, res.ptr);
    if (std::find(buf, res.ptr, '.') == res.ptr) out += ".0";
    return;
  }
  // decompose and positional on the stack: the same digits and layout.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  char digits[32];
  int n = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (n > 1 && digits[n - 1] == '0') --n;
  const int point = exp + 1;
  if (point <= -5 || point > 16) {
    out += exponential(decompose(value));
    return;
  }
  if (std::signbit(value)) out.push_back('-');
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
}

std::string display_f64(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return positional(decompose(value), false);
}

std::string display_f32(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return positional(decompose(value), false);
}

std::string debug_f64(double value) { return debug_layout(value); }
std::string debug_f32(float value) { return debug_layout(value); }

}  // namespace corvane::util
