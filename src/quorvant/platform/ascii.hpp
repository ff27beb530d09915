// ASCII character classes, case and hex digits, independent of the C locale.
// Whitespace differs from one format to the next, so each whitespace class
// is named after whose whitespace it is; there is no plain "is_space".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvant::platform::ascii {

[[nodiscard]] constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool is_alpha(char c) noexcept { return is_upper(c) || is_lower(c); }
[[nodiscard]] constexpr bool is_alnum(char c) noexcept { return is_alpha(c) || is_digit(c); }
[[nodiscard]] constexpr char to_lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
[[nodiscard]] constexpr char to_upper(char c) noexcept { return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

namespace hex_table {
constexpr std::array<signed char, 256> make() noexcept {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return t;
}
inline constexpr std::array<signed char, 256> VALUES = make();
}  // namespace hex_table

/// The value of hex digit `c` (either case), or -1 when `c` is not one.
[[nodiscard]] constexpr int hex_value(char c) noexcept { return hex_table::VALUES[static_cast<unsigned char>(c)]; }
[[nodiscard]] constexpr bool is_hex_digit(char c) noexcept { return hex_value(c) >= 0; }

/// Python's whitespace within ASCII (str.isspace, str.strip, str.split): TAB,
/// LF, VT, FF, CR, the four separators 0x1C to 0x1F and SPACE. The ASCII part
/// of text::is_space.
[[nodiscard]] constexpr bool is_python_space(char c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}
/// HTML's ASCII whitespace: TAB, LF, FF, CR and SPACE.
[[nodiscard]] constexpr bool is_html_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
/// JSON's whitespace: SPACE, TAB, LF and CR.
[[nodiscard]] constexpr bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
/// C's whitespace (isspace in the C locale), which Python's int() also strips:
/// SPACE, TAB, LF, VT, FF and CR.
[[nodiscard]] constexpr bool is_c_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
/// HTTP's optional whitespace in header values: SPACE and TAB.
[[nodiscard]] constexpr bool is_http_space(char c) noexcept { return c == ' ' || c == '\t'; }

/// `s` without the leading and trailing characters for which `is_space` holds.
template <typename Space>
[[nodiscard]] constexpr std::string_view strip(std::string_view s, Space is_space) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}
[[nodiscard]] constexpr std::string_view strip_python_space(std::string_view s) noexcept {
  return strip(s, is_python_space);
}
[[nodiscard]] constexpr std::string_view strip_html_space(std::string_view s) noexcept {
  return strip(s, is_html_space);
}
[[nodiscard]] constexpr std::string_view strip_c_space(std::string_view s) noexcept { return strip(s, is_c_space); }
[[nodiscard]] constexpr std::string_view strip_http_space(std::string_view s) noexcept {
  return strip(s, is_http_space);
}

/// Whether every byte of `s` is ASCII. No early exit: the loop vectorises.
[[nodiscard]] constexpr bool is_ascii(std::string_view s) noexcept {
  unsigned char high = 0;
  for (char c : s) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

/// Whether `a` and `b` are equal up to the case of ASCII letters.
[[nodiscard]] constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
/// Whether `s` holds `lower` (ASCII lower case) at `pos`, up to the case of
/// ASCII letters.
[[nodiscard]] constexpr bool lower_equals_at(std::string_view s, std::size_t pos, std::string_view lower) noexcept {
  if (pos > s.size() || s.size() - pos < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (to_lower(s[pos + i]) != lower[i]) return false;
  return true;
}

}  // namespace quorvant::platform::ascii
