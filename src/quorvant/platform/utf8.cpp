// UTF-8 check and repair. Pages are checked by simdjson at memory speed;
// short texts (prices, names) by a plain loop over the lead table. Repair
// steps over ill-formed bytes with ICU's U8_NEXT, which ends each ill-formed
// stretch after its maximal subpart, as the host's decoder does.
#include "quorvant/platform/utf8.hpp"

#include <unicode/utf8.h>
#include <simdjson.h>

#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvant::platform::text {

namespace {

// Short texts: a plain loop beats the dispatch of the vectorised check.
constexpr std::size_t VECTOR_CHECK_FROM = 64;

// The first byte from 0x80 up at or after `i`, or `n`: 32 bytes at a time,
// then 8 at a time (pages and names are mostly ASCII).
[[nodiscard]] std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) noexcept {
  while (i + 32 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t high = w & 0x8080808080808080ull; high != 0)
      return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

[[nodiscard]] bool is_valid_utf8_short(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = skip_ascii(p, n, 0);
  while (i < n) {
    const std::size_t len = utf8_sequence_at(p, n, i);
    if (len == 0) return false;
    i += len;
    if (i < n && p[i] < 0x80) i = skip_ascii(p, n, i);
  }
  return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  // Pages: simdjson's check runs at memory speed on non-ASCII text too.
  if (s.size() >= VECTOR_CHECK_FROM) return simdjson::validate_utf8(s.data(), s.size());
  return is_valid_utf8_short(s);
}

std::string repair_utf8(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t copied = 0;  // well-formed bytes before here are in `out`
  std::size_t i = skip_ascii(p, n, 0);
  while (i < n) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      if (at > copied) out.append(s.data() + copied, at - copied);
      out.append(REPLACEMENT);
      copied = i;
    }
    if (i < n && p[i] < 0x80) i = skip_ascii(p, n, i);
  }
  out.append(s.data() + copied, n - copied);
  return out;
}

std::string_view ensure_utf8(std::string_view s, std::string& storage) {
  if (is_valid_utf8(s)) return s;
  storage = repair_utf8(s);
  return storage;
}

}  // namespace quorvant::platform::text
