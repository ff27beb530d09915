// Sixteen-byte masks of the bytes that bound character data in markup, for
// readers that walk text between tags a block at a time.
#pragma once

#include <emmintrin.h>

namespace quorvant::platform::scan::detail {

/// Bit i of each mask is set when byte i of the block is of that kind.
struct MarkupMasks {
  unsigned tags;        ///< "<"
  unsigned references;  ///< "&"
  unsigned blanks;      ///< space, tab, LF or CR
};

/// The masks of the 16 bytes at `p` (all 16 must be readable).
[[nodiscard]] inline MarkupMasks markup_masks(const char* p) noexcept {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i blank =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))),
                   _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('<')))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&')))),
          static_cast<unsigned>(_mm_movemask_epi8(blank))};
}

}  // namespace quorvant::platform::scan::detail
