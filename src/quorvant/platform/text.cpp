// Text helpers. Pure-ASCII text takes fast paths; everything else goes
// through ICU's root-locale case mapping, which equals the host's.
#include "quorvant/platform/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quorvant/platform/scan.hpp"

namespace quorvant::platform::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;


// Length of the well-formed prefix of one sequence starting at s[i]: 0 when
// the lead byte cannot start one, else the number of bytes that belong to the
// (possibly truncated) sequence; `complete` tells whether it is whole.
// Follows the Unicode table of well-formed byte sequences, which is what the
// host's decoder uses to find maximal subparts.
std::size_t sequence_prefix(std::string_view s, std::size_t i, bool& complete) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 0;
  }
  std::size_t n = 1;
  while (n < need && i + n < s.size()) {
    auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    ++n;
  }
  complete = n == need;
  return n;
}

// Decodes the code point at s[i] of valid UTF-8 and advances i.
char32_t decode(std::string_view s, std::size_t& i) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i = std::min(i + len, s.size());
  return c;
}

// Decodes the code point that ends just before s[end] and moves end to its start.
char32_t decode_back(std::string_view s, std::size_t& end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  std::size_t i = start;
  char32_t c = decode(s, i);
  end = start;
  return c;
}

[[nodiscard]] bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

enum class Mapping { lower, upper, title };

// Full case mapping of `s` with ICU's root locale.
std::string icu_map(std::string_view s, Mapping how, uint32_t options = 0) {
  std::string out;
  out.reserve(s.size() + s.size() / 4 + 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  switch (how) {
    case Mapping::lower: icu::CaseMap::utf8ToLower("", options, piece, sink, nullptr, err); break;
    case Mapping::upper: icu::CaseMap::utf8ToUpper("", options, piece, sink, nullptr, err); break;
    case Mapping::title:
      icu::CaseMap::utf8ToTitle("", options, nullptr, piece, sink, nullptr, err);
      break;
  }
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

[[nodiscard]] bool is_cased(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }
[[nodiscard]] bool is_case_ignorable(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// The host's lower case of a capital sigma at byte `at`: final form when a
// cased letter precedes it and none follows (skipping case-ignorables).
std::string_view sigma_lower(std::string_view s, std::size_t at, std::size_t after) noexcept {
  bool before = false;
  std::size_t j = at;
  while (j > 0) {
    char32_t c = decode_back(s, j);
    if (is_case_ignorable(c)) continue;
    before = is_cased(c);
    break;
  }
  if (!before) return "\u03c3";
  std::size_t k = after;
  while (k < s.size()) {
    char32_t c = decode(s, k);
    if (is_case_ignorable(c)) continue;
    if (is_cased(c)) return "\u03c3";
    break;
  }
  return "\u03c2";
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

namespace {

// Short texts (prices, names): a plain loop beats the dispatch of the
// vectorised check.
constexpr std::size_t VECTOR_CHECK_FROM = 64;

bool is_valid_utf8_short(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  const auto cont = [p](std::size_t at) noexcept { return (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    // Pages are mostly ASCII: skip it 32 bytes at a time, then 8 at a time
    // up to the first byte that is not.
#if defined(__SSE2__)
    while (i + 32 <= n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      i += 32;
    }
#else
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t high = w & 0x8080808080808080ull;
      if (high != 0) {
        if constexpr (std::endian::native == std::endian::little) i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n || !cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 2 >= n || !cont(i + 1) || !cont(i + 2)) return false;
      if ((b == 0xE0 && p[i + 1] < 0xA0) || (b == 0xED && p[i + 1] > 0x9F)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 3 >= n || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  // Pages: simdjson's check runs at memory speed on non-ASCII text too.
  if (s.size() >= VECTOR_CHECK_FROM) return simdjson::validate_utf8(s.data(), s.size());
  return is_valid_utf8_short(s);
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    bool complete = false;
    std::size_t n = sequence_prefix(s, i, complete);
    if (complete) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      append_utf8(out, REPLACEMENT);  // one per maximal ill-formed subpart
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::string_view ensure_utf8(std::string_view s, std::string& storage) {
  if (is_valid_utf8(s)) return s;
  storage = repair_utf8(s);
  return storage;
}

std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view strip(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t next = b;
    if (!is_space(decode(s, next))) break;
    b = next;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t prev = e;
    if (!is_space(decode_back(s, prev))) break;
    e = prev;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode(s, i);
    if (is_space(c)) {
      if (word != std::string_view::npos) {
        parts.push_back(s.substr(word, at - word));
        word = std::string_view::npos;
      }
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) parts.push_back(s.substr(word));
  return parts;
}

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::string_view w : split(s)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return icu_map(s, Mapping::lower);
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return icu_map(s, Mapping::upper);
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  if (is_ascii(s)) {
    bool prev_cased = false;
    for (char c : s) {
      bool up = c >= 'A' && c <= 'Z', low = c >= 'a' && c <= 'z';
      if (prev_cased && up) c = static_cast<char>(c + ('a' - 'A'));
      if (!prev_cased && low) c = static_cast<char>(c - ('a' - 'A'));
      out += c;
      prev_cased = up || low;
    }
    return out;
  }
  // A cased character after a non-cased one takes its full title-case
  // mapping; every other character its full lower case.
  bool prev_cased = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode(s, i);
    std::string_view one = s.substr(at, i - at);
    if (prev_cased) {
      if (c == 0x3A3) {
        out.append(sigma_lower(s, at, i));
      } else {
        out.append(icu_map(one, Mapping::lower));
      }
    } else {
      out.append(icu_map(one, Mapping::title, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                                   U_TITLECASE_NO_LOWERCASE));
    }
    prev_cased = is_cased(c);
  }
  return out;
}

bool lower_contains(std::string_view hay, std::string_view needle) {
  const bool needle_ascii_lower = std::all_of(needle.begin(), needle.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
  });
  if (!needle_ascii_lower) return lower(hay).find(needle) != std::string::npos;
  return needle.empty() || scan::find_caseless(hay, needle, 0, scan::Caseless::lower) != scan::npos;
}

}  // namespace quorvant::platform::text
