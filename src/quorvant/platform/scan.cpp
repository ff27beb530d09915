// Literal scans: a 16-byte filter on the first two characters of the needle
// (SSE2 where the target has it), each hit confirmed by caseless_prefix.
#include "quorvant/platform/scan.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvant::platform::scan {

namespace {

// The bytes that may stand at one offset of a match: at most six values.
struct ByteSet {
  std::array<unsigned char, 6> v{};
  int n = 0;
  void add(unsigned char b) noexcept {
    for (int i = 0; i < n; ++i)
      if (v[static_cast<std::size_t>(i)] == b) return;
    v[static_cast<std::size_t>(n++)] = b;
  }
  [[nodiscard]] bool has(unsigned char b) const noexcept {
    for (int i = 0; i < n; ++i)
      if (v[static_cast<std::size_t>(i)] == b) return true;
    return false;
  }
};

[[nodiscard]] bool is_lower_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }

// The non-ASCII letter (as UTF-8) that needle character `c` also admits at
// index `k` of a needle of `size` characters, or the empty view.
[[nodiscard]] std::string_view variant(char c, std::size_t k, std::size_t size, Caseless mode,
                                       bool second) noexcept {
  switch (c) {
    case 'i':
      if (mode == Caseless::regex) return second ? "\xC4\xB1" : "\xC4\xB0";
      return !second && k + 1 == size ? "\xC4\xB0" : "";
    case 'k': return second ? "" : "\xE2\x84\xAA";
    case 's': return mode == Caseless::regex && !second ? "\xC5\xBF" : "";
    default: return "";
  }
}

// First bytes of the needle's first character, and the bytes that may follow
// them (the second character's first bytes, or a variant's second byte).
void filters(std::string_view needle, Caseless mode, ByteSet& first, ByteSet& next) noexcept {
  const std::size_t size = needle.size();
  const auto add_char = [&](ByteSet& set, std::size_t k) {
    const char c = needle[k];
    set.add(static_cast<unsigned char>(c));
    if (is_lower_letter(c)) set.add(static_cast<unsigned char>(c - 32));
    for (bool second : {false, true}) {
      const std::string_view v = variant(c, k, size, mode, second);
      if (!v.empty()) set.add(static_cast<unsigned char>(v[0]));
    }
  };
  add_char(first, 0);
  if (size < 2) return;
  add_char(next, 1);
  for (bool second : {false, true}) {
    const std::string_view v = variant(needle[0], 0, size, mode, second);
    if (!v.empty()) next.add(static_cast<unsigned char>(v[1]));
  }
}

}  // namespace

std::size_t caseless_prefix(std::string_view hay, std::size_t pos, std::string_view needle,
                            Caseless mode) noexcept {
  std::size_t j = pos;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (j >= hay.size()) return 0;
    const char c = needle[k];
    const auto h = static_cast<unsigned char>(hay[j]);
    if (h < 0x80) {
      const bool same = is_lower_letter(c) ? (h | 0x20) == static_cast<unsigned char>(c) : h == static_cast<unsigned char>(c);
      if (!same) return 0;
      ++j;
      continue;
    }
    bool matched = false;
    for (bool second : {false, true}) {
      const std::string_view v = variant(c, k, needle.size(), mode, second);
      if (!v.empty() && hay.substr(j, v.size()) == v) {
        j += v.size();
        matched = true;
        break;
      }
    }
    if (!matched) return 0;
  }
  return j - pos;
}

std::size_t find_caseless(std::string_view hay, std::string_view needle, std::size_t from,
                          Caseless mode) noexcept {
  if (needle.empty() || from >= hay.size()) return npos;
  ByteSet first, next;
  filters(needle, mode, first, next);
  const bool pair = needle.size() >= 2;
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  std::size_t i = from;
#if defined(__SSE2__)
  std::array<__m128i, 6> f{}, g{};
  for (int k = 0; k < first.n; ++k) f[static_cast<std::size_t>(k)] = _mm_set1_epi8(static_cast<char>(first.v[static_cast<std::size_t>(k)]));
  for (int k = 0; k < next.n; ++k) g[static_cast<std::size_t>(k)] = _mm_set1_epi8(static_cast<char>(next.v[static_cast<std::size_t>(k)]));
  for (; i + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmpeq_epi8(x, f[0]);
    for (int k = 1; k < first.n; ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, f[static_cast<std::size_t>(k)]));
    if (pair) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      __m128i m1 = _mm_cmpeq_epi8(y, g[0]);
      for (int k = 1; k < next.n; ++k) m1 = _mm_or_si128(m1, _mm_cmpeq_epi8(y, g[static_cast<std::size_t>(k)]));
      m = _mm_and_si128(m, m1);
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (caseless_prefix(hay, at, needle, mode) != 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (!first.has(p[i])) continue;
    if (pair && (i + 1 >= n || !next.has(p[i + 1]))) continue;
    if (caseless_prefix(hay, i, needle, mode) != 0) return i;
  }
  return npos;
}

std::size_t rfind_either(std::string_view hay, char a, char b, std::size_t end, std::size_t floor) noexcept {
  if (end > hay.size()) end = hay.size();
  while (end > floor) {
    --end;
    if (hay[end] == a || hay[end] == b) return end;
  }
  return npos;
}

}  // namespace quorvant::platform::scan
