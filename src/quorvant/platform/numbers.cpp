// Number texts through std::to_chars / std::from_chars, which are exact and
// locale-free (the C formatting functions follow the C locale).
#include "quorvant/platform/numbers.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/utf8.hpp"

namespace quorvant::platform::numbers {

namespace {

// Enough for any double in fixed notation with two decimals (309 digits).
constexpr std::size_t FIXED_BUFFER = 400;

std::string repr_finite(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_at = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 16) return std::string(sci);  // already "1e+16", "1.5e-07"

  // Positional: the shortest digits with the point moved by the exponent.
  std::string_view mant = sci.substr(0, e_at);
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
  return out;
}

}  // namespace

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return repr_finite(x);
}

std::string float_json(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return repr_finite(x);
}

double round2(double x) noexcept {
  if (!std::isfinite(x)) return x;
  char buf[FIXED_BUFFER];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  if (res.ec != std::errc{}) return x;
  double out = x;
  std::from_chars(buf, res.ptr, out);
  // Keep the sign of a value that rounds to zero, as the host does (-0.001 -> -0.0).
  return out == 0.0 ? std::copysign(0.0, x) : out;
}

std::string fixed2(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[FIXED_BUFFER];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

std::optional<double> read_decimal(std::string_view s) {
  std::string ascii;
  ascii.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ascii += s[i++];
      continue;
    }
    // Decode one code point (valid UTF-8 assumed; a broken byte rejects).
    if (b < 0xC0 || i + text::utf8_decoded_length(b) > s.size()) return std::nullopt;
    const auto c = static_cast<UChar32>(text::decode_utf8(s, i));
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int32_t v = u_charDigitValue(c);
    if (v < 0 || v > 9) return std::nullopt;
    ascii += static_cast<char>('0' + v);
  }

  // Exactly [0-9]+(\.[0-9]+)?
  std::size_t p = 0;
  auto digits = [&] {
    std::size_t from = p;
    while (p < ascii.size() && platform::ascii::is_digit(ascii[p])) ++p;
    return p > from;
  };
  if (!digits()) return std::nullopt;
  std::size_t int_end = p;
  if (p < ascii.size()) {
    if (ascii[p] != '.') return std::nullopt;
    ++p;
    if (!digits() || p != ascii.size()) return std::nullopt;
  }

  double value = 0.0;
  auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives infinity; too small (only zeros before the point) zero.
    bool int_nonzero = ascii.find_first_not_of('0', 0) < int_end;
    return int_nonzero ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (res.ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace quorvant::platform::numbers
