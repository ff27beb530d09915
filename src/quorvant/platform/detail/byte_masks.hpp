// Masks of the bytes that bound character data and tags in markup, 64 bytes
// at a time (SSE2), for readers that walk text between tags a block at a
// time.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace quorvant::platform::scan::detail {

/// Bit i of each mask is set when byte i of the block is of that kind.
struct BracketMasks {
  std::uint64_t opens;   ///< "<"
  std::uint64_t closes;  ///< ">"
};
struct TextMasks {
  std::uint64_t references;  ///< "&"
  std::uint64_t blanks;      ///< HTML whitespace: space, tab, LF, FF or CR
};

/// The bracket masks of the 64 bytes at `p` (all 64 must be readable).
[[nodiscard]] inline BracketMasks bracket_masks(const char* p) noexcept {
  BracketMasks m{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto at = [&](char c) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)))))
             << (16 * k);
    };
    m.opens |= at('<');
    m.closes |= at('>');
  }
  return m;
}

/// The text masks of the 64 bytes at `p` (all 64 must be readable).
[[nodiscard]] inline TextMasks text_masks(const char* p) noexcept {
  TextMasks m{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(chunk, _mm_set1_epi8(c)); };
    const __m128i blank = _mm_or_si128(_mm_or_si128(is(' '), is('\n')),
                                       _mm_or_si128(_mm_or_si128(is('\t'), is('\r')), is('\f')));
    m.references |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(is('&')))) << (16 * k);
    m.blanks |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(blank))) << (16 * k);
  }
  return m;
}

}  // namespace quorvant::platform::scan::detail
