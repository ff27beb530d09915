// Literal scans: a 16-byte filter on the first two characters of the needle
// (SSE2; 32 bytes with AVX2 where the processor has it), each hit confirmed
// by caseless_prefix.
#include "quorvant/platform/scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/utf8.hpp"

namespace quorvant::platform::scan {

namespace {

[[nodiscard]] bool avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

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
    if (ascii::is_lower(c)) set.add(static_cast<unsigned char>(c - 32));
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

// Whether the needle holds a letter that admits a non-ASCII form in `mode`.
[[nodiscard]] bool has_variant_letter(std::string_view needle, Caseless mode) noexcept {
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (!variant(needle[k], k, needle.size(), mode, false).empty()) return true;
  }
  return false;
}

// Rough frequency of a byte in page text, to pick the rarest pair of needle
// characters for the filter: fewer false hits, fewer confirmations.
[[nodiscard]] int frequency(char c) noexcept {
  switch (c) {
    case ' ': case 'e': return 12;
    case 't': case 'a': case 'o': case 'i': case 'n': case '"': return 8;
    case 's': case 'r': case 'h': case 'l': case 'd': case '<': case '>': case '=': case '/': return 5;
    case 'c': case 'u': case 'm': case 'p': case 'f': case 'g': case 'w': case 'y': case '-': case '.': return 3;
    case 'b': case 'v': case ':': case '_': return 2;
    default: return 1;
  }
}

[[nodiscard]] std::size_t rarest_pair(std::string_view needle) noexcept {
  std::size_t best = 0;
  int best_score = 1 << 30;
  for (std::size_t k = 0; k + 1 < needle.size(); ++k) {
    const int score = frequency(needle[k]) * frequency(needle[k + 1]);
    if (score < best_score) {
      best_score = score;
      best = k;
    }
  }
  return best;
}

// The filter of an ASCII-only scan: a letter is one of its two ASCII cases,
// tested as (byte | 0x20) == lower case.
struct AsciiFilter {
  std::size_t offset;  // of the first filtered character in the needle
  bool pair;
  unsigned char c0, or0, c1, or1;
};

[[nodiscard]] AsciiFilter ascii_filter(std::string_view needle) noexcept {
  AsciiFilter f{};
  f.pair = needle.size() >= 2;
  f.offset = f.pair ? rarest_pair(needle) : 0;
  const char a = needle[f.offset];
  f.c0 = static_cast<unsigned char>(a);
  f.or0 = ascii::is_lower(a) ? 0x20 : 0;
  if (f.pair) {
    const char b = needle[f.offset + 1];
    f.c1 = static_cast<unsigned char>(b);
    f.or1 = ascii::is_lower(b) ? 0x20 : 0;
  }
  return f;
}

// The same filter 32 bytes at a time, on processors that have AVX2. Returns
// the first confirmed start, or the first start it did not look at (>= n
// - 32 - offset - 1) through `next`.
__attribute__((target("avx2"))) std::size_t find_ascii_avx2(std::string_view hay, std::string_view needle,
                                                             std::size_t i, const AsciiFilter& f,
                                                             std::size_t& next) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data()) + f.offset;
  const std::size_t n = hay.size();
  const __m256i v0 = _mm256_set1_epi8(static_cast<char>(f.c0));
  const __m256i o0 = _mm256_set1_epi8(static_cast<char>(f.or0));
  const __m256i v1 = _mm256_set1_epi8(static_cast<char>(f.c1));
  const __m256i o1 = _mm256_set1_epi8(static_cast<char>(f.or1));
  for (; i + f.offset + 33 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i m = _mm256_cmpeq_epi8(_mm256_or_si256(x, o0), v0);
    if (f.pair) {
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
      m = _mm256_and_si256(m, _mm256_cmpeq_epi8(_mm256_or_si256(y, o1), v1));
    }
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (caseless_prefix(hay, at, needle, Caseless::lower) != 0) return at;
      mask &= mask - 1;
    }
  }
  next = i;
  return npos;
}

// Whether the text holds U+0130, U+0131, U+017F or U+212A at `i`.
[[nodiscard]] bool fold_letter_at(std::string_view hay, std::size_t i) noexcept {
  static constexpr std::string_view LETTERS[] = {"\xC4\xB0", "\xC4\xB1", "\xC5\xBF", "\xE2\x84\xAA"};
  for (std::string_view l : LETTERS)
    if (hay.substr(i, l.size()) == l) return true;
  return false;
}

// How rare a byte is in page markup: about ten times minus the base-2
// logarithm of its share of the bytes (letters as lower case), so that a
// window's sum ranks windows by how seldom they occur. Used to place each
// needle's filter window where it gives few false hits.
[[nodiscard]] int rarity(char c) noexcept {
  switch (c) {
    case ' ': return 29;
    case 'e': case 'a': case 't': return 43;
    case 'i': case 's': case 'o': case 'r': case 'n': case 'l': case '"': case 'c': case 'd': return 48;
    case '-': case 'p': return 53;
    case 'm': case 'u': case '\n': case '.': case '/': return 59;
    case 'g': case 'h': case 'f': case '0': case 'b': case 'v': case 'w': case '=': case ':': case '>': case '<':
      return 64;
    case ',': case '1': case '2': case '_': case 'y': return 68;
    case 'x': case '3': case 'k': case '5': case ';': case '4': case '\t': case '6': case '7': case '8': case '9':
      return 74;
    case '{': case '}': case '(': case ')': case 'q': case 'z': case 'j': case '&': return 82;
    default: return 90;
  }
}

// Whether `hay` holds `needle` (ASCII, letters in lower case) at `at`, letter
// for letter without case: in a text without the four letters that is what
// caseless_prefix in the lower mode finds.
[[nodiscard]] inline bool ascii_caseless_at(std::string_view hay, std::size_t at, std::string_view needle) noexcept {
  if (at > hay.size() || hay.size() - at < needle.size()) return false;
  const char* h = hay.data() + at;
  for (std::size_t j = 0; j < needle.size(); ++j) {
    const auto c = static_cast<unsigned char>(needle[j]);
    const auto b = static_cast<unsigned char>(h[j]);
    if ((ascii::is_lower(static_cast<char>(c)) ? (b | 0x20) : b) != c) return false;
  }
  return true;
}

// Every confirmed start of each needle, in one pass: a nibble filter on three
// bytes of each needle (each needle one bit of a byte; a letter admits both
// of its cases) at the needle's rarest window of three, each hit confirmed
// in full. Stops and returns true at the first of the four letters: the
// starts are then not needed. `Short`: some needle has fewer than three
// bytes, so a filter position may take any byte. `Validate`: also checks the
// UTF-8 of the blocks that hold a byte from 0x80 up (the rest is ASCII) and
// stops at the first ill-formed sequence, telling `utf8` what it found; it
// says unknown when the pass stopped at a fold letter.

// The end of the well-formed UTF-8 of a block of `width` bytes (at most 64)
// at `block`, checked from `from` (block <= from < block + width), or npos at
// the first ill-formed sequence; `high` marks the block's bytes from 0x80 up.
// ASCII between them is skipped by the mask, not byte by byte; a sequence
// that starts in the block is checked whole, past its end if need be.
[[nodiscard]] std::size_t block_utf8_end(const unsigned char* p, std::size_t n, std::size_t block, std::size_t width,
                                         std::uint64_t high, std::size_t from) noexcept {
  const std::size_t end = block + width;
  std::size_t at = from;
  while (at < end) {
    const std::uint64_t rest = high >> (at - block);
    if (rest == 0) return end;
    at = text::utf8_non_ascii_end(p, n, at + static_cast<std::size_t>(__builtin_ctzll(rest)), end);
    if (at == npos) return npos;
  }
  return at;
}

// What the pass learnt about the text's UTF-8 when it also checks it.
enum class Utf8 { unknown, valid, invalid };

// How far ahead of the block loop the page is fetched into the cache.
constexpr std::size_t PREFETCH_AHEAD = 2048;

// The window bytes of the second table of a paired pass whose high nibble
// is filtered: the low nibble tells letters apart, the high one mostly
// does not, so two shuffles a block fewer cost few more confirmations.
constexpr std::size_t PAIR_HIGH_NIBBLES = 1;

// The nibble filter of up to MAX_INDEXED needles (each needle one bit of a
// byte) at each needle's rarest window of three bytes, and where the
// confirmed starts go.
struct NeedleTable {
  static constexpr std::size_t WIDTH = 3;
  alignas(32) unsigned char lo[WIDTH][32] = {};
  alignas(32) unsigned char hi[WIDTH][32] = {};
  std::size_t window[CaselessText::MAX_INDEXED] = {};  // offset of each needle's filtered bytes
  const std::string_view* needles = nullptr;
  std::size_t count = 0;
  std::vector<std::size_t>* hits = nullptr;

  // `high_from`: the high nibbles of the window's bytes from there on are
  // not filtered (every high nibble passes).
  __attribute__((target("avx2"))) NeedleTable(const std::string_view* of, std::size_t n,
                                              std::vector<std::size_t>* into, std::size_t high_from = WIDTH) noexcept
      : needles(of), count(n), hits(into) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::string_view needle = of[k];
      int best = -1;
      std::size_t at = 0;
      for (std::size_t w = 0; w + WIDTH <= needle.size(); ++w) {
        const int score = rarity(needle[w]) + rarity(needle[w + 1]) + rarity(needle[w + 2]);
        if (score > best) best = score, at = w;
      }
      window[k] = at;
      const auto bit = static_cast<unsigned char>(1u << k);
      for (std::size_t j = 0; j < WIDTH; ++j) {
        if (at + j >= needle.size()) {
          for (std::size_t t = 0; t < 32; ++t) lo[j][t] = static_cast<unsigned char>(lo[j][t] | bit), hi[j][t] = static_cast<unsigned char>(hi[j][t] | bit);
          continue;
        }
        const auto c = static_cast<unsigned char>(needle[at + j]);
        const unsigned char forms[2] = {c, static_cast<unsigned char>(ascii::is_lower(static_cast<char>(c)) ? c - 32 : c)};
        for (unsigned char b : forms) {
          for (std::size_t lane = 0; lane < 32; lane += 16) {
            lo[j][lane + (b & 15u)] = static_cast<unsigned char>(lo[j][lane + (b & 15u)] | bit);
            hi[j][lane + (b >> 4)] = static_cast<unsigned char>(hi[j][lane + (b >> 4)] | bit);
          }
        }
        if (j >= high_from)
          for (std::size_t t = 0; t < 32; ++t) hi[j][t] = static_cast<unsigned char>(hi[j][t] | bit);
      }
    }
  }
};

// A filter hit at `pos` for needle k of `t` is a start window[k] bytes earlier.
struct Confirmer {
  std::string_view hay;
  const std::size_t* window;
  const std::string_view* needles;
  std::vector<std::size_t>* hits;
  explicit Confirmer(std::string_view text, const NeedleTable& t) noexcept
      : hay(text), window(t.window), needles(t.needles), hits(t.hits) {}
  void operator()(std::size_t k, std::size_t pos) const {
    if (pos >= window[k] && !needles[k].empty() && ascii_caseless_at(hay, pos - window[k], needles[k])) hits[k].push_back(pos - window[k]);
  }
};

// Confirms each filter hit of the block at `i`: byte t of `m` holds a bit
// for each needle whose filter passed at i + t.
template <typename Confirm>
__attribute__((target("avx2"))) inline void confirm_block_avx2(__m256i m, std::size_t i, Confirm& confirm) {
  if (_mm256_testz_si256(m, m)) return;
  alignas(32) unsigned char bits[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(bits), m);
  for (auto mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
       mask != 0; mask &= mask - 1) {
    const auto t = static_cast<std::size_t>(__builtin_ctz(mask));
    for (unsigned k = bits[t]; k != 0; k &= k - 1) confirm(static_cast<std::size_t>(__builtin_ctz(k)), i + t);
  }
}

// The filter of a table of needles of at least three ASCII bytes as whole
// bytes rather than nibbles: for each window byte, the needles (one bit
// each) whose byte there it is in either case. False when some needle is
// shorter or not ASCII.
[[nodiscard]] bool byte_filter(const NeedleTable& t, unsigned char (&bytes)[NeedleTable::WIDTH][128]) noexcept {
  std::memset(bytes, 0, sizeof bytes);
  for (std::size_t k = 0; k < t.count; ++k) {
    const std::string_view needle = t.needles[k];
    if (needle.size() < t.window[k] + NeedleTable::WIDTH) return false;
    const auto bit = static_cast<unsigned char>(1u << k);
    for (std::size_t j = 0; j < NeedleTable::WIDTH; ++j) {
      const auto c = static_cast<unsigned char>(needle[t.window[k] + j]);
      if (c >= 0x80) return false;
      bytes[j][c] = static_cast<unsigned char>(bytes[j][c] | bit);
      if (ascii::is_lower(static_cast<char>(c))) bytes[j][c - 32] = static_cast<unsigned char>(bytes[j][c - 32] | bit);
    }
  }
  return true;
}

[[nodiscard]] bool has_avx512vbmi() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi") != 0;
  }();
  return yes;
}

// The byte of the 128-byte table `lo`:`hi` that each byte of `x` names (its
// low seven bits): VPERMT2B, written out so that only the processors that
// have AVX-512 VBMI, asked at run time, reach it.
__attribute__((target("avx512f,avx512bw"))) inline __m512i lookup_128(__m512i lo, __m512i hi, __m512i x) noexcept {
  __asm__("vpermt2b %[hi], %[x], %[lo]" : [lo] "+v"(lo) : [x] "v"(x), [hi] "v"(hi));
  return lo;
}

// The block loop of all_starts_avx2 64 bytes at a time, on processors that
// have AVX-512BW: from `i` while a whole block and the window fit, leaving
// `i` at the first start it did not look at. Returns 1 at a fold letter, 2 at
// ill-formed UTF-8 (when validating), else 0. `Bytes` (with `Pair`): the
// second table is filtered on whole bytes (`bytes2`, from byte_filter), one
// table look-up a window byte instead of the nibbles' shuffles; the
// processor has AVX-512 VBMI.
template <bool Short, bool Validate, bool Pair, bool Bytes, typename Confirm, typename Confirm2>
__attribute__((target("avx512f,avx512bw"))) int blocks_avx512(std::string_view hay, const NeedleTable& a,
                                                              const NeedleTable* b, std::size_t& i,
                                                              std::size_t& checked, Confirm& confirm,
                                                              Confirm2& confirm2,
                                                              const unsigned char (*bytes2)[128] = nullptr) {
  constexpr std::size_t WIDTH = 3;
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  const __m512i nib = _mm512_set1_epi8(0x0f);
  __m512i tlo[WIDTH], thi[WIDTH];
  __m512i tlo2[WIDTH], thi2[WIDTH];
  for (std::size_t j = 0; j < WIDTH; ++j) {
    // The 32-byte tables hold the 16-byte one twice; twice more makes 64.
    alignas(64) unsigned char wide[2][64];
    std::memcpy(wide[0], a.lo[j], 32);
    std::memcpy(wide[0] + 32, a.lo[j], 32);
    std::memcpy(wide[1], a.hi[j], 32);
    std::memcpy(wide[1] + 32, a.hi[j], 32);
    tlo[j] = _mm512_load_si512(wide[0]);
    thi[j] = _mm512_load_si512(wide[1]);
    if constexpr (Bytes) {
      tlo2[j] = _mm512_loadu_si512(bytes2[j]);
      thi2[j] = _mm512_loadu_si512(bytes2[j] + 64);
    } else if constexpr (Pair) {
      std::memcpy(wide[0], b->lo[j], 32);
      std::memcpy(wide[0] + 32, b->lo[j], 32);
      std::memcpy(wide[1], b->hi[j], 32);
      std::memcpy(wide[1] + 32, b->hi[j], 32);
      tlo2[j] = _mm512_load_si512(wide[0]);
      thi2[j] = _mm512_load_si512(wide[1]);
    }
  }
  const __m512i fold_a = _mm512_set1_epi8(static_cast<char>(0xC4));
  const __m512i fold_b = _mm512_set1_epi8(static_cast<char>(0xC5));
  const __m512i fold_c = _mm512_set1_epi8(static_cast<char>(0xE2));
  for (; i + 64 + WIDTH <= n; i += 64) {
    // The page is usually not in the nearer caches yet: ask for it early.
    _mm_prefetch(reinterpret_cast<const char*>(p + std::min(i + PREFETCH_AHEAD, n - 1)), _MM_HINT_T0);
    const __m512i head = _mm512_loadu_si512(p + i);
    const __mmask64 high = _mm512_movepi8_mask(head);
    if (high != 0) {
      if constexpr (Validate) {
        const std::size_t from = std::max(checked, i + static_cast<std::size_t>(__builtin_ctzll(high)));
        if (from < i + 64 && (checked = block_utf8_end(p, n, i, 64, high, from)) == npos) return 2;
      }
      const __mmask64 f = _mm512_cmpeq_epi8_mask(head, fold_a) | _mm512_cmpeq_epi8_mask(head, fold_b) |
                          _mm512_cmpeq_epi8_mask(head, fold_c);
      for (auto fm = static_cast<std::uint64_t>(f); fm != 0; fm &= fm - 1)
        if (fold_letter_at(hay, i + static_cast<std::size_t>(__builtin_ctzll(fm)))) return 1;
    }
    __m512i m = _mm512_set1_epi8(-1);
    __m512i m2 = m;
    for (std::size_t j = 0; j < WIDTH; ++j) {
      const __m512i x = j == 0 ? head : _mm512_loadu_si512(p + i + j);
      const __m512i l = _mm512_shuffle_epi8(tlo[j], Short ? _mm512_and_si512(x, nib) : x);
      const __m512i h = _mm512_shuffle_epi8(thi[j], _mm512_and_si512(_mm512_srli_epi16(x, 4), nib));
      m = _mm512_and_si512(m, _mm512_and_si512(l, h));
      if constexpr (Bytes) {
        // A byte from 0x80 up names no needle byte (the last j bytes, of
        // the next block, are left to the confirmation).
        const __m512i l2 = lookup_128(tlo2[j], thi2[j], x);
        m2 = _mm512_and_si512(m2, _mm512_maskz_mov_epi8(~(high >> j), l2));
      } else if constexpr (Pair) {
        const __m512i l2 = _mm512_shuffle_epi8(tlo2[j], Short ? _mm512_and_si512(x, nib) : x);
        if (j >= PAIR_HIGH_NIBBLES) {
          m2 = _mm512_and_si512(m2, l2);
          continue;
        }
        const __m512i h2 = _mm512_shuffle_epi8(thi2[j], _mm512_and_si512(_mm512_srli_epi16(x, 4), nib));
        m2 = _mm512_and_si512(m2, _mm512_and_si512(l2, h2));
      }
    }
    auto mask = static_cast<std::uint64_t>(_mm512_test_epi8_mask(m, m));
    std::uint64_t mask2 = 0;
    if constexpr (Pair) mask2 = static_cast<std::uint64_t>(_mm512_test_epi8_mask(m2, m2));
    if ((mask | mask2) == 0) continue;
    alignas(64) unsigned char bits[64];
    _mm512_store_si512(bits, m);
    for (; mask != 0; mask &= mask - 1) {
      const auto t = static_cast<std::size_t>(__builtin_ctzll(mask));
      for (unsigned k = bits[t]; k != 0; k &= k - 1) confirm(static_cast<std::size_t>(__builtin_ctz(k)), i + t);
    }
    if constexpr (Pair) {
      _mm512_store_si512(bits, m2);
      for (; mask2 != 0; mask2 &= mask2 - 1) {
        const auto t = static_cast<std::size_t>(__builtin_ctzll(mask2));
        for (unsigned k = bits[t]; k != 0; k &= k - 1) confirm2(static_cast<std::size_t>(__builtin_ctz(k)), i + t);
      }
    }
  }
  return 0;
}

[[nodiscard]] bool has_avx512bw() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

// Texts from this size up take the 64-byte loop where the processor has it;
// shorter ones stay on the 32-byte loop, whose setup is cheaper.
constexpr std::size_t WIDE_LOOP_MIN = 4096;


// `Pair`: a second table `b` is filtered and confirmed in the same pass.
template <bool Short, bool Validate, bool Pair = false>
__attribute__((target("avx2"))) bool all_starts_avx2(std::string_view hay, const NeedleTable& a,
                                                     const NeedleTable* b = nullptr, Utf8* utf8 = nullptr) {
  constexpr std::size_t WIDTH = NeedleTable::WIDTH;
  const Confirmer confirm(hay, a);
  const Confirmer confirm2(hay, Pair ? *b : a);
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  const __m256i nib = _mm256_set1_epi8(0x0f);
  __m256i tlo[WIDTH], thi[WIDTH];
  __m256i tlo2[WIDTH], thi2[WIDTH];
  for (std::size_t j = 0; j < WIDTH; ++j) {
    tlo[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.lo[j]));
    thi[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.hi[j]));
    if constexpr (Pair) {
      tlo2[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b->lo[j]));
      thi2[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b->hi[j]));
    }
  }
  const __m256i fold_a = _mm256_set1_epi8(static_cast<char>(0xC4));
  const __m256i fold_b = _mm256_set1_epi8(static_cast<char>(0xC5));
  const __m256i fold_c = _mm256_set1_epi8(static_cast<char>(0xE2));
  std::size_t i = 0;
  std::size_t checked = 0;  // UTF-8 is well-formed before here
  if (n >= WIDE_LOOP_MIN && has_avx512bw()) {
    int stop = -1;
    if constexpr (Pair && !Short) {
      alignas(64) unsigned char bytes2[WIDTH][128];
      if (has_avx512vbmi() && byte_filter(*b, bytes2))
        stop = blocks_avx512<Short, Validate, Pair, true>(hay, a, b, i, checked, confirm, confirm2, bytes2);
    }
    if (stop < 0) stop = blocks_avx512<Short, Validate, Pair, false>(hay, a, b, i, checked, confirm, confirm2);
    if (stop == 1) return true;
    if (stop == 2) {
      if constexpr (Validate) *utf8 = Utf8::invalid;
      return false;
    }
  }
  for (; i + 32 + WIDTH <= n; i += 32) {
    if (i % 64 == 0) _mm_prefetch(reinterpret_cast<const char*>(p + std::min(i + PREFETCH_AHEAD, n - 1)), _MM_HINT_T0);
    const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (const auto high = static_cast<unsigned>(_mm256_movemask_epi8(head)); high != 0) {
      if constexpr (Validate) {
        const std::size_t from = std::max(checked, i + static_cast<std::size_t>(__builtin_ctz(high)));
        if (from < i + 32 && (checked = block_utf8_end(p, n, i, 32, high, from)) == npos) {
          *utf8 = Utf8::invalid;
          return false;
        }
      }
      const __m256i f = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(head, fold_a), _mm256_cmpeq_epi8(head, fold_b)),
                                        _mm256_cmpeq_epi8(head, fold_c));
      for (auto fm = static_cast<unsigned>(_mm256_movemask_epi8(f)); fm != 0; fm &= fm - 1)
        if (fold_letter_at(hay, i + static_cast<std::size_t>(__builtin_ctz(fm)))) return true;
    }
    __m256i m = _mm256_set1_epi8(-1);
    __m256i m2 = m;
    for (std::size_t j = 0; j < WIDTH; ++j) {
      const __m256i x = j == 0 ? head : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + j));
      // Without the mask, a byte from 0x80 up looks up zero: no needle byte
      // is one, unless a short needle lets a position take any byte.
      if constexpr (Pair) {
        const __m256i xl = Short ? _mm256_and_si256(x, nib) : x;
        const __m256i xh = _mm256_and_si256(_mm256_srli_epi16(x, 4), nib);
        m = _mm256_and_si256(m, _mm256_and_si256(_mm256_shuffle_epi8(tlo[j], xl), _mm256_shuffle_epi8(thi[j], xh)));
        if (j >= PAIR_HIGH_NIBBLES) {
          m2 = _mm256_and_si256(m2, _mm256_shuffle_epi8(tlo2[j], xl));
          continue;
        }
        m2 = _mm256_and_si256(m2, _mm256_and_si256(_mm256_shuffle_epi8(tlo2[j], xl), _mm256_shuffle_epi8(thi2[j], xh)));
      } else {
        const __m256i l = _mm256_shuffle_epi8(tlo[j], Short ? _mm256_and_si256(x, nib) : x);
        const __m256i h = _mm256_shuffle_epi8(thi[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
        m = _mm256_and_si256(m, _mm256_and_si256(l, h));
      }
    }
    confirm_block_avx2(m, i, confirm);
    if constexpr (Pair) confirm_block_avx2(m2, i, confirm2);
  }
  for (; i < n; ++i) {
    if constexpr (Validate) {
      if (i >= checked && p[i] >= 0x80 && (checked = text::utf8_run_end(p, n, i, i + 1)) == npos) {
        *utf8 = Utf8::invalid;
        return false;
      }
    }
    if (fold_letter_at(hay, i)) return true;
    for (std::size_t k = 0; k < a.count; ++k) confirm(k, i);
    if constexpr (Pair)
      for (std::size_t k = 0; k < b->count; ++k) confirm2(k, i);
  }
  if constexpr (Validate) *utf8 = Utf8::valid;
  return false;
}

[[nodiscard]] bool has_short_needle(const std::string_view* needles, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k)
    if (needles[k].size() < 3) return true;
  return false;
}

// ASCII-only scan: no byte of the text can start a non-ASCII form of a needle
// letter, so a letter is one of its two ASCII cases, at a fixed offset from
// the start of a match.
std::size_t find_ascii(std::string_view hay, std::string_view needle, std::size_t from) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  if (n < needle.size()) return npos;
  const AsciiFilter f = ascii_filter(needle);
  std::size_t i = from;
  if (avx2()) {
    std::size_t next = i;
    if (const std::size_t at = find_ascii_avx2(hay, needle, i, f, next); at != npos) return at;
    i = next;
  }
  const __m128i v0 = _mm_set1_epi8(static_cast<char>(f.c0));
  const __m128i o0 = _mm_set1_epi8(static_cast<char>(f.or0));
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(f.c1));
  const __m128i o1 = _mm_set1_epi8(static_cast<char>(f.or1));
  for (; i + f.offset + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + f.offset));
    __m128i m = _mm_cmpeq_epi8(_mm_or_si128(x, o0), v0);
    if (f.pair) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + f.offset + 1));
      m = _mm_and_si128(m, _mm_cmpeq_epi8(_mm_or_si128(y, o1), v1));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (caseless_prefix(hay, at, needle, Caseless::lower) != 0) return at;
      mask &= mask - 1;
    }
  }
  for (; i + needle.size() <= n; ++i) {
    if ((p[i + f.offset] | f.or0) != f.c0) continue;
    if (caseless_prefix(hay, i, needle, Caseless::lower) != 0) return i;
  }
  return npos;
}

__attribute__((target("avx2"))) bool holds_fold_letters_avx2(std::string_view hay, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const __m256i a = _mm256_set1_epi8(static_cast<char>(0xC4));
  const __m256i b = _mm256_set1_epi8(static_cast<char>(0xC5));
  const __m256i c = _mm256_set1_epi8(static_cast<char>(0xE2));
  for (; i + 32 <= hay.size(); i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(x) == 0) continue;  // all ASCII
    const __m256i m =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(x, b)), _mm256_cmpeq_epi8(x, c));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(m));
    while (mask != 0) {
      if (fold_letter_at(hay, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
  return false;
}

// Whether the text holds U+0130, U+0131, U+017F or U+212A.
bool holds_fold_letters(std::string_view hay) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  std::size_t i = 0;
  if (avx2() && holds_fold_letters_avx2(hay, i)) return true;
  for (; i < n; ++i) {
    if ((p[i] == 0xC4 || p[i] == 0xC5 || p[i] == 0xE2) && fold_letter_at(hay, i)) return true;
  }
  return false;
}

}  // namespace

bool has_avx2() noexcept { return avx2(); }

CaselessText::CaselessText(std::string_view text) noexcept : text_(text), folds_(holds_fold_letters(text)) {}

std::size_t CaselessText::find_exact(std::string_view needle, std::size_t from) const noexcept {
  // The caseless scan's filter is faster than memchr on a frequent first
  // byte; each of its hits is then compared as written.
  for (std::size_t at = from; (at = find(needle, at, Caseless::lower)) != npos; ++at) {
    if (text_.substr(at, needle.size()) == needle) return at;
  }
  return npos;
}

CaselessText::CaselessText(std::string_view text, const std::string_view* needles, std::size_t count)
    : CaselessText(text, needles, count, static_cast<bool*>(nullptr)) {}

CaselessText::CaselessText(std::string_view text, const std::string_view* needles, std::size_t count, bool& valid)
    : CaselessText(text, needles, count, &valid) {}

CaselessText::CaselessText(std::string_view text, const std::string_view* needles, std::size_t count,
                           bool* valid_out)
    : text_(text), folds_(false) {
  index(needles, count, valid_out, nullptr, 0, nullptr);
}

void CaselessText::index_pair(std::string_view text, std::span<const std::string_view> needles,
                              std::span<const std::string_view> more, bool* valid, std::optional<CaselessText>& first,
                              std::optional<CaselessText>& second) {
  first = CaselessText(text, false);
  second = CaselessText(text, false);
  first->index(needles.data(), needles.size(), valid, more.data(), more.size(), &*second);
}

void CaselessText::index(const std::string_view* needles, std::size_t count, bool* valid_out,
                         const std::string_view* more, std::size_t more_count, CaselessText* second) {
  if (avx2()) {
    count = std::min(count, MAX_INDEXED);
    for (std::size_t k = 0; k < count; ++k) needles_[k] = needles[k];
    bool short_needle = has_short_needle(needles_, count);
    if (second != nullptr) {
      more_count = std::min(more_count, MAX_INDEXED);
      for (std::size_t k = 0; k < more_count; ++k) second->needles_[k] = more[k];
      short_needle = short_needle || has_short_needle(second->needles_, more_count);
    }
    const NeedleTable table(needles_, count, hits_);
    bool valid = true;
    if (second != nullptr) {
      const NeedleTable table2(second->needles_, more_count, second->hits_, PAIR_HIGH_NIBBLES);
      Utf8 utf8 = Utf8::unknown;
      if (valid_out == nullptr) {
        folds_ = short_needle ? all_starts_avx2<true, false, true>(text_, table, &table2)
                              : all_starts_avx2<false, false, true>(text_, table, &table2);
      } else {
        folds_ = short_needle ? all_starts_avx2<true, true, true>(text_, table, &table2, &utf8)
                              : all_starts_avx2<false, true, true>(text_, table, &table2, &utf8);
        valid = utf8 == Utf8::valid || (utf8 == Utf8::unknown && text::is_valid_utf8(text_));
        *valid_out = valid;
        if (utf8 == Utf8::invalid) folds_ = holds_fold_letters(text_);  // the pass stopped early
      }
      second->folds_ = folds_;
      if (folds_ || !valid) {
        for (std::size_t k = 0; k < more_count; ++k) second->hits_[k] = {};
      } else {
        second->indexed_ = more_count;
      }
    } else if (valid_out == nullptr) {
      folds_ = short_needle ? all_starts_avx2<true, false>(text_, table) : all_starts_avx2<false, false>(text_, table);
    } else {
      Utf8 utf8 = Utf8::unknown;
      folds_ = short_needle ? all_starts_avx2<true, true>(text_, table, nullptr, &utf8)
                            : all_starts_avx2<false, true>(text_, table, nullptr, &utf8);
      valid = utf8 == Utf8::valid || (utf8 == Utf8::unknown && text::is_valid_utf8(text_));
      *valid_out = valid;
      if (utf8 == Utf8::invalid) folds_ = holds_fold_letters(text_);  // the pass stopped early
    }
    if (folds_ || !valid) {
      for (std::size_t k = 0; k < count; ++k) hits_[k] = {};
    } else {
      indexed_ = count;
    }
    return;
  }
  (void)needles;
  (void)count;
  (void)more;
  (void)more_count;
  if (valid_out != nullptr) *valid_out = text::is_valid_utf8(text_);
  folds_ = holds_fold_letters(text_);
  if (second != nullptr) second->folds_ = folds_;
}

std::size_t CaselessText::find(std::string_view needle, std::size_t from, Caseless mode) const noexcept {
  if (needle.empty() || from >= text_.size()) return npos;
  if (!folds_) {
    for (std::size_t k = 0; k < indexed_; ++k) {
      if (needles_[k] != needle) continue;
      const auto it = std::lower_bound(hits_[k].begin(), hits_[k].end(), from);
      return it == hits_[k].end() ? npos : *it;
    }
    return find_ascii(text_, needle, from);
  }
  return find_caseless(text_, needle, from, mode);
}

std::size_t caseless_prefix(std::string_view hay, std::size_t pos, std::string_view needle,
                            Caseless mode) noexcept {
  std::size_t j = pos;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (j >= hay.size()) return 0;
    const char c = needle[k];
    const auto h = static_cast<unsigned char>(hay[j]);
    if (h < 0x80) {
      const bool same = ascii::is_lower(c) ? (h | 0x20) == static_cast<unsigned char>(c) : h == static_cast<unsigned char>(c);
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
  if (!has_variant_letter(needle, mode)) return find_ascii(hay, needle, from);
  ByteSet first, next;
  filters(needle, mode, first, next);
  const bool pair = needle.size() >= 2;
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const std::size_t n = hay.size();
  std::size_t i = from;
  __m128i f[6], g[6];
  for (int k = 0; k < first.n; ++k) f[k] = _mm_set1_epi8(static_cast<char>(first.v[static_cast<std::size_t>(k)]));
  for (int k = 0; k < next.n; ++k) g[k] = _mm_set1_epi8(static_cast<char>(next.v[static_cast<std::size_t>(k)]));
  for (; i + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmpeq_epi8(x, f[0]);
    for (int k = 1; k < first.n; ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, f[k]));
    if (pair) {
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      __m128i m1 = _mm_cmpeq_epi8(y, g[0]);
      for (int k = 1; k < next.n; ++k) m1 = _mm_or_si128(m1, _mm_cmpeq_epi8(y, g[k]));
      m = _mm_and_si128(m, m1);
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (caseless_prefix(hay, at, needle, mode) != 0) return at;
      mask &= mask - 1;
    }
  }
  for (; i < n; ++i) {
    if (!first.has(p[i])) continue;
    if (pair && (i + 1 >= n || !next.has(p[i + 1]))) continue;
    if (caseless_prefix(hay, i, needle, mode) != 0) return i;
  }
  return npos;
}

std::size_t rfind_either(std::string_view hay, char a, char b, std::size_t end, std::size_t floor) noexcept {
  if (end > hay.size()) end = hay.size();
  // 32 bytes at a time from the end, the last of them first.
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  while (end >= floor + 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 32));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + end - 16));
    const auto mlo = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(lo, va), _mm_cmpeq_epi8(lo, vb))));
    const auto mhi = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(hi, va), _mm_cmpeq_epi8(hi, vb))));
    const std::uint32_t mask = (mhi << 16) | mlo;
    if (mask != 0) return end - 32 + static_cast<std::size_t>(31 - __builtin_clz(mask));
    end -= 32;
  }
  while (end > floor) {
    --end;
    if (hay[end] == a || hay[end] == b) return end;
  }
  return npos;
}

}  // namespace quorvant::platform::scan
