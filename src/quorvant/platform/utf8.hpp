// UTF-8: the one table of well-formed byte sequences, decoding of valid text,
// the check (at memory speed on pages) and the repair that reads ill-formed
// bytes as the host's decoder does. Everything here is pure and thread-safe.
// Included by text.hpp; the names stay in namespace text, beside the other
// text helpers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvant::platform::text {

/// What a byte tells when it starts a sequence: its length in bytes (1 for
/// ASCII, 0 for a byte that starts none: a continuation byte, C0, C1, F5 to
/// FF) and the range the second byte must lie in (80 to BF, narrower after
/// E0, ED, F0 and F4: no overlongs, no surrogates, nothing above U+10FFFF).
/// This is the Unicode table of well-formed byte sequences.
struct Utf8Lead {
  unsigned char length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
};

namespace utf8_table {
constexpr std::array<Utf8Lead, 256> make() noexcept {
  std::array<Utf8Lead, 256> t{};
  for (unsigned b = 0; b < 0x80; ++b) t[b].length = 1;
  for (unsigned b = 0xC2; b <= 0xDF; ++b) t[b].length = 2;
  for (unsigned b = 0xE0; b <= 0xEF; ++b) t[b].length = 3;
  for (unsigned b = 0xF0; b <= 0xF4; ++b) t[b].length = 4;
  t[0xE0].second_min = 0xA0;
  t[0xED].second_max = 0x9F;
  t[0xF0].second_min = 0x90;
  t[0xF4].second_max = 0x8F;
  return t;
}
inline constexpr std::array<Utf8Lead, 256> LEADS = make();
}  // namespace utf8_table

/// The table entry of lead byte `b`.
[[nodiscard]] constexpr Utf8Lead utf8_lead(unsigned char b) noexcept { return utf8_table::LEADS[b]; }

/// Whether `b` is a continuation byte (10xxxxxx).
[[nodiscard]] constexpr bool is_utf8_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }
[[nodiscard]] constexpr bool is_utf8_continuation(char c) noexcept {
  return is_utf8_continuation(static_cast<unsigned char>(c));
}

/// The length of the well-formed sequence at p[i] (`p` holds `n` bytes, i < n),
/// or 0 when the bytes there are ill-formed or cut off.
[[nodiscard]] constexpr std::size_t utf8_sequence_at(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
  const Utf8Lead lead = utf8_lead(p[i]);
  if (lead.length <= 1) return lead.length;
  if (n - i < lead.length || p[i + 1] < lead.second_min || p[i + 1] > lead.second_max) return 0;
  for (std::size_t k = 2; k < lead.length; ++k)
    if (!is_utf8_continuation(p[i + k])) return 0;
  return lead.length;
}

namespace utf8_table {
// The walk of utf8_run_end; `StopAtAscii` ends it also at an ASCII byte.
template <bool StopAtAscii>
[[nodiscard]] constexpr std::size_t run_end(const unsigned char* p, std::size_t n, std::size_t from,
                                            std::size_t to) noexcept {
  std::size_t i = from;
  while (i < to) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if constexpr (StopAtAscii) return i;
      ++i;
      continue;
    }
    const Utf8Lead lead = LEADS[b];
    const std::size_t left = n - i;
    const auto second_ok = [&] { return p[i + 1] >= lead.second_min && p[i + 1] <= lead.second_max; };
    if (lead.length == 2) {
      if (left < 2 || !second_ok()) return std::string_view::npos;
      i += 2;
    } else if (lead.length == 3) {
      if (left < 3 || !second_ok() || !is_utf8_continuation(p[i + 2])) return std::string_view::npos;
      i += 3;
    } else if (lead.length == 4) {
      if (left < 4 || !second_ok() || !is_utf8_continuation(p[i + 2]) || !is_utf8_continuation(p[i + 3]))
        return std::string_view::npos;
      i += 4;
    } else {
      return std::string_view::npos;
    }
  }
  return i;
}
}  // namespace utf8_table

/// The end of the well-formed sequences of `p` (`n` bytes) that start from
/// `from` to before `to` (from < to <= n), or std::string_view::npos at the
/// first ill-formed or cut-off one. ASCII takes a branch of its own and each
/// sequence length steps by a constant, so that the next byte's load never
/// waits for the table (the page scan calls this in its hot loop).
[[nodiscard]] constexpr std::size_t utf8_run_end(const unsigned char* p, std::size_t n, std::size_t from,
                                                 std::size_t to) noexcept {
  return utf8_table::run_end<false>(p, n, from, to);
}

/// As utf8_run_end, but also ends at the first ASCII byte from `from`: the
/// end of a stretch of non-ASCII sequences, for a caller that finds the
/// next non-ASCII byte itself (the page scan, from the mask of its block).
[[nodiscard]] constexpr std::size_t utf8_non_ascii_end(const unsigned char* p, std::size_t n, std::size_t from,
                                                       std::size_t to) noexcept {
  return utf8_table::run_end<true>(p, n, from, to);
}

/// The number of bytes that decode_utf8 takes for lead byte `b` (1 to 4),
/// trusting it as valid text does.
[[nodiscard]] constexpr std::size_t utf8_decoded_length(unsigned char b) noexcept {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

/// Decodes the code point at s[i] of valid UTF-8 and moves `i` past it. On
/// ill-formed text it gives some code point and never moves past the end.
[[nodiscard]] constexpr char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const std::size_t len = utf8_decoded_length(b);
  const auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3Fu); };
  char32_t c = b & (0x7Fu >> len);
  if (s.size() - i >= len) {
    switch (len) {
      case 2: c = (c << 6) | at(1); break;
      case 3: c = (c << 12) | (at(1) << 6) | at(2); break;
      default: c = (c << 18) | (at(1) << 12) | (at(2) << 6) | at(3); break;
    }
    i += len;
    return c;
  }
  // Cut off by the end of the text.
  for (std::size_t k = 1; i + k < s.size(); ++k) c = (c << 6) | at(k);
  i = s.size();
  return c;
}

/// Decodes the code point of valid UTF-8 that ends just before s[end] (end > 0)
/// and moves `end` to its start.
[[nodiscard]] constexpr char32_t decode_utf8_back(std::string_view s, std::size_t& end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && is_utf8_continuation(s[start]) && end - start < 4) --start;
  std::size_t i = start;
  const char32_t c = decode_utf8(s, i);
  end = start;
  return c;
}

/// Appends code point `c` (a Unicode scalar value) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;
/// `s` with each maximal ill-formed subsequence replaced by U+FFFD, exactly as
/// Python's bytes.decode("utf-8", errors="replace") does.
[[nodiscard]] std::string repair_utf8(std::string_view s);
/// `s` itself when valid; otherwise its repair, kept in `storage`.
[[nodiscard]] std::string_view ensure_utf8(std::string_view s, std::string& storage);

}  // namespace quorvant::platform::text
