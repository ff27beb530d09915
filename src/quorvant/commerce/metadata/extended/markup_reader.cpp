// Bounded tag, attribute and text readers over raw page text.
#include "quorvant/commerce/metadata/extended/markup_reader.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/detail/byte_masks.hpp"
#include "quorvant/platform/html_unescape.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail::extended {

namespace ascii = platform::ascii;

namespace scan = platform::scan;

namespace {

/// How far back a tag's "<" may be from a place inside its attributes.
constexpr std::size_t MAX_TAG_BACK = 4096;
/// Longest start tag read.
constexpr std::size_t MAX_TAG = 8192;

// Appends text with whitespace collapsed to single spaces, letters as they are.
void append_collapsed(std::string& out, std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    // A run of other bytes goes in whole; a run of whitespace as one space.
    std::size_t j = i;
    while (j < t.size() && !ascii::is_html_space(t[j])) ++j;
    out.append(t.data() + i, j - i);
    if (j == t.size()) break;
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    i = j + 1;
    while (i < t.size() && ascii::is_html_space(t[i])) ++i;
  }
}

// Appends character data: references decoded when there are any.
void append_data(std::string& out, std::string_view data) {
  if (data.find('&') == std::string_view::npos) {
    append_collapsed(out, data);
  } else {
    append_collapsed(out, platform::html_unescape(data));
  }
}

// skip_markup for a comment, a script or a style (or another "<!" or "<s"
// construct), kept out of line.
[[gnu::noinline]] std::size_t skip_special(std::string_view html, std::size_t lt, std::size_t end,
                                           const scan::CaselessText* page);

// Whether the "<" at `lt` may begin a comment or a raw-text element. Most
// tags are neither: one look at the bytes after "<" tells ("span",
// "strong" part from "script" and "style" by their second byte, whose
// letters fold to nothing else).
[[nodiscard, gnu::always_inline]] inline bool may_be_special(std::string_view html, std::size_t lt) noexcept {
  const char first = lt + 1 < html.size() ? html[lt + 1] : '\0';
  const char second = lt + 2 < html.size() ? static_cast<char>(html[lt + 2] | 0x20) : '\0';
  return first == '!' || ((first == 's' || first == 'S') && (second == 'c' || second == 't'));
}

// Where the element or construct that begins at html[lt] == '<' ends, for
// the text walkers: comments, scripts and styles are skipped whole. `page`
// (whose text is `html`) tells whether the page holds letters that caseless
// matching folds to ASCII (CaselessText::has_fold_letters); without them,
// the end tag of a script or style is found by a plain ASCII caseless scan,
// with the same result. Without `page`, the scan admits those letters.
[[nodiscard, gnu::always_inline]] inline std::size_t skip_markup(std::string_view html, std::size_t lt,
                                                                  std::size_t end,
                                                                  const scan::CaselessText* page = nullptr) {
  if (!may_be_special(html, lt)) {
    // Most tags end within a few dozen bytes: those 16 at a time, inline,
    // then the rest of a long one through memchr.
    std::size_t k = lt + 1;
    const std::size_t near = std::min(end, lt + 1 + 64);
    for (const __m128i gt = _mm_set1_epi8('>'); k + 16 <= near; k += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(html.data() + k));
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, gt))); mask != 0) {
        return k + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
      }
    }
    const std::size_t gt = html.find('>', k);
    return gt == std::string_view::npos || gt >= end ? end : gt + 1;
  }
  return skip_special(html, lt, end, page);
}

std::size_t skip_special(std::string_view html, std::size_t lt, std::size_t end, const scan::CaselessText* page) {
  if (html.compare(lt, 4, "<!--") == 0) {
    const std::size_t close = html.find("-->", lt + 4);
    return close == std::string_view::npos || close + 3 > end ? end : close + 3;
  }
  const std::size_t gt = html.find('>', lt);
  if (gt == std::string_view::npos || gt >= end) return end;
  for (const std::string_view closing : {std::string_view("</script"), std::string_view("</style")}) {
    const std::string_view raw = closing.substr(2);
    if (scan::caseless_prefix(html, lt + 1, raw) == raw.size()) {
      const std::string_view hay = html.substr(0, end);
      const std::size_t close = page != nullptr ? scan::CaselessText(hay, *page).find(closing, gt + 1)
                                                : scan::find_caseless(hay, closing, gt + 1);
      if (close == scan::npos) return end;
      const std::size_t close_gt = html.find('>', close);
      return close_gt == std::string_view::npos || close_gt >= end ? end : close_gt + 1;
    }
  }
  return gt + 1;
}

}  // namespace

PhraseFinder::PhraseFinder(std::span<const std::string_view> phrases) : phrases_(phrases) {
  std::array<unsigned char, 256> bucket_of{};
  unsigned buckets = 0;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (phrases[i].empty()) continue;
    const auto b = static_cast<unsigned char>(phrases[i][0]);
    by_first_[b].push_back(static_cast<std::uint16_t>(i));
    // The filters of byte pairs hold both cases of ASCII letters, so that a
    // look-up needs no folding: bytes k and k + 1 of the phrase, any second
    // byte where the phrase ends at k, any pair where it ends before.
    const auto upper = [](std::size_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    const auto set_pair = [&](std::bitset<65536>& bits, std::size_t k) {
      const std::string_view p = phrases[i];
      if (p.size() <= k) {
        bits.set();
        return;
      }
      const auto x = static_cast<unsigned char>(p[k]);
      for (const std::size_t form : {static_cast<std::size_t>(x), upper(x)}) {
        if (p.size() == k + 1) {
          for (std::size_t c = 0; c < 256; ++c) bits.set(form << 8 | c);
        } else {
          const auto y = static_cast<unsigned char>(p[k + 1]);
          bits.set(form << 8 | y);
          bits.set(form << 8 | upper(y));
        }
      }
    };
    set_pair(pairs_, 0);
    // A phrase of one byte needs no second look (nor a third).
    set_pair(next_pairs_, 1);
    set_pair(third_pairs_, 2);
    short_ = short_ || phrases[i].size() == 1;
    if (b >= 'a' && b <= 'z') by_first_[b - 'a' + 'A'].push_back(static_cast<std::uint16_t>(i));
    // The filter's buckets go round the first bytes in the order they come,
    // so that a bucket holds few of them.
    auto bucket = bucket_of[b];
    if (bucket == 0) bucket = bucket_of[b] = static_cast<unsigned char>(1u << (buckets++ % 8));
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t lane = 0; lane < 32; lane += 16) {
        if (j >= phrases[i].size()) {
          for (std::size_t v = 0; v < 16; ++v) low_[j][lane + v] |= bucket, high_[j][lane + v] |= bucket;
          continue;
        }
        const auto c = static_cast<unsigned char>(phrases[i][j]);
        for (const std::size_t form : {static_cast<std::size_t>(c), upper(c)}) {
          low_[j][lane + (form & 15)] |= bucket;
          high_[j][lane + (form >> 4)] |= bucket;
        }
      }
    }
  }
}

std::optional<PhraseFinder::Hit> PhraseFinder::at(std::string_view text, std::size_t i) const noexcept {
  std::optional<Hit> best;
  for (const std::uint16_t k : by_first_[static_cast<unsigned char>(text[i])]) {
    const std::string_view p = phrases_[k];
    if (!ascii::lower_equals_at(text, i, p)) continue;
    if (!best || p.size() > phrases_[best->phrase].size()) best = Hit{i, k};
  }
  return best;
}

__attribute__((target("avx2"))) std::optional<PhraseFinder::Hit> PhraseFinder::first_avx2(
    std::string_view text, std::size_t& i) const noexcept {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const __m256i nib = _mm256_set1_epi8(0x0f);
  __m256i low[3], high[3];
  for (std::size_t j = 0; j < 3; ++j) {
    low[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low_[j].data()));
    high[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_[j].data()));
  }
  for (; i + 32 + 3 <= n; i += 32) {
    __m256i m = _mm256_set1_epi8(-1);
    for (std::size_t j = 0; j < 3; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i + j));
      const __m256i l = _mm256_shuffle_epi8(low[j], _mm256_and_si256(x, nib));
      const __m256i h = _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(x, 4), nib));
      m = _mm256_and_si256(m, _mm256_and_si256(l, h));
    }
    for (auto mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, _mm256_setzero_si256())));
         mask != 0; mask &= mask - 1) {
      // The buckets share nibbles: the exact pairs say more, then the phrases.
      const std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(mask));
      const std::size_t a = t[k];
      const std::size_t b = t[k + 1];
      const std::size_t c = t[k + 2];
      // The three looks, without a branch between them.
      if ((unsigned{pairs_[a << 8 | b]} & unsigned{next_pairs_[b << 8 | c]} & unsigned{third_pairs_[c << 8 | t[k + 3]]}) ==
          0)
        continue;
      if (auto hit = at(text, k)) return hit;
    }
  }
  return std::nullopt;
}

std::optional<PhraseFinder::Hit> PhraseFinder::first(std::string_view text, std::size_t from) const noexcept {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  // A start that the filter passes over holds no phrase: every phrase has
  // its first three bytes (two, and any third) in its bucket.
  if (!short_ && scan::has_avx2()) {
    if (auto hit = first_avx2(text, i)) return hit;
  }
  if (!short_) {
    // Where three bytes remain, both looks at once, without bound checks.
    for (; i + 2 < n; ++i) {
      const std::size_t a = t[i];
      const std::size_t b = t[i + 1];
      if ((unsigned{pairs_[a << 8 | b]} & unsigned{next_pairs_[b << 8 | t[i + 2]]}) == 0) continue;
      if (auto hit = at(text, i)) return hit;
    }
  }
  for (; i < n; ++i) {
    const std::size_t next = i + 1 < n ? t[i + 1] : 0;
    if (!pairs_[static_cast<std::size_t>(t[i]) << 8 | next]) continue;
    if (!short_ && i + 2 < n && !next_pairs_[next << 8 | t[i + 2]]) continue;
    if (auto hit = at(text, i)) return hit;
  }
  return std::nullopt;
}

bool contains_caseless(std::string_view hay, std::string_view needle) noexcept {
  return scan::find_caseless(hay, needle) != scan::npos;
}

std::optional<Tag> tag_at(std::string_view html, std::size_t lt) {
  if (lt + 1 >= html.size() || html[lt] != '<') return std::nullopt;
  std::size_t i = lt + 1;
  Tag tag;
  while (i < html.size() && (std::isalnum(static_cast<unsigned char>(html[i])) || html[i] == '-' || html[i] == ':')) {
    tag.name.push_back(ascii::to_lower(html[i]));
    ++i;
  }
  if (tag.name.empty()) return std::nullopt;
  // The tag ends at the first ">" outside quotes.
  const std::size_t limit = std::min(html.size(), lt + MAX_TAG);
  char quote = 0;
  std::size_t j = i;
  for (; j < limit; ++j) {
    const char c = html[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      if (j > i && html[j - 1] == '=') quote = c;
    } else if (c == '>') {
      break;
    } else if (c == '<') {
      return std::nullopt;
    }
  }
  if (j >= limit) return std::nullopt;
  tag.start = lt;
  tag.end = j + 1;
  tag.attrs = html.substr(i, j - i);
  return tag;
}

std::size_t BracketScan::before(std::size_t pos) noexcept {
  const std::size_t hit = scan::rfind_either(html_, '<', '>', pos, asked_);
  if (hit != scan::npos) found_ = hit;
  asked_ = pos;
  return found_;
}

std::optional<Tag> tag_around(std::string_view html, std::size_t pos, BracketScan& brackets) {
  const std::size_t b = brackets.before(pos);
  if (b == scan::npos || html[b] != '<' || pos - b > MAX_TAG_BACK) return std::nullopt;
  auto tag = tag_at(html, b);
  if (tag && tag->end > pos) return tag;
  return std::nullopt;
}

std::optional<Tag> tag_around(std::string_view html, std::size_t pos) {
  const std::size_t floor = pos > MAX_TAG_BACK ? pos - MAX_TAG_BACK : 0;
  for (std::size_t i = pos; i-- > floor;) {
    if (html[i] == '>') return std::nullopt;
    if (html[i] == '<') {
      auto tag = tag_at(html, i);
      if (tag && tag->end > pos) return tag;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// Calls f(name, value_begin, value_end) for each attribute; a value-less
// attribute has begin == end == npos.
template <typename F>
void for_each_attribute(std::string_view a, F&& f) {
  std::size_t i = 0;
  while (i < a.size()) {
    while (i < a.size() && (ascii::is_html_space(a[i]) || a[i] == '/')) ++i;
    const std::size_t name_begin = i;
    while (i < a.size() && !ascii::is_html_space(a[i]) && a[i] != '=' && a[i] != '>' && a[i] != '/') ++i;
    const std::string_view name = a.substr(name_begin, i - name_begin);
    while (i < a.size() && ascii::is_html_space(a[i])) ++i;
    if (i < a.size() && a[i] == '=') {
      ++i;
      while (i < a.size() && ascii::is_html_space(a[i])) ++i;
      std::size_t vb = i;
      std::size_t ve = i;
      if (i < a.size() && (a[i] == '"' || a[i] == '\'')) {
        const char q = a[i];
        vb = i + 1;
        const std::size_t close = a.find(q, vb);
        ve = close == std::string_view::npos ? a.size() : close;
        i = ve + 1;
      } else {
        while (i < a.size() && !ascii::is_html_space(a[i])) ++i;
        ve = i;
      }
      if (!name.empty() && !f(name, vb, ve)) return;
    } else if (!name.empty()) {
      if (!f(name, std::string_view::npos, std::string_view::npos)) return;
    } else {
      ++i;
    }
  }
}

[[nodiscard]] bool same_caseless(std::string_view a, std::string_view lower_b) noexcept {
  return a.size() == lower_b.size() && scan::caseless_prefix(a, 0, lower_b, scan::Caseless::lower) == a.size();
}

}  // namespace

std::optional<std::string_view> attribute(const Tag& tag, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_attribute(tag.attrs, [&](std::string_view n, std::size_t vb, std::size_t ve) {
    if (!same_caseless(n, name)) return true;
    found = vb == std::string_view::npos ? std::string_view{} : tag.attrs.substr(vb, ve - vb);
    return false;
  });
  return found;
}

std::string attribute_holding(const Tag& tag, std::size_t offset) {
  std::string holder;
  for_each_attribute(tag.attrs, [&](std::string_view n, std::size_t vb, std::size_t ve) {
    if (vb == std::string_view::npos || offset < vb || offset >= ve) return true;
    holder.reserve(n.size());
    for (char c : n) holder.push_back(ascii::to_lower(c));
    return false;
  });
  return holder;
}

std::optional<std::string_view> struck_tag_at(std::string_view html, std::size_t lt) noexcept {
  // Most tags ("div", "span", "script") part from these by their first two
  // bytes: only those that may be one are compared whole.
  const auto at = [&](std::size_t i) { return lt + i < html.size() ? ascii::to_lower(html[lt + i]) : '\0'; };
  const char first = at(1);
  const char second = at(2);
  std::string_view name;
  if (first == 'd' && second == 'e') {
    name = "del";
  } else if (first == 's' && second == 't') {
    name = "strike";
  } else if (first == 's') {
    name = "s";
  } else {
    return std::nullopt;
  }
  if (scan::caseless_prefix(html, lt + 1, name) != name.size()) return std::nullopt;
  const std::size_t after = lt + 1 + name.size();
  if (after < html.size() && (ascii::is_html_space(html[after]) || html[after] == '>')) return name;
  return std::nullopt;
}

bool inside_struck(std::string_view html, std::size_t pos) {
  const std::size_t floor = pos > MAX_STRUCK_BACK ? pos - MAX_STRUCK_BACK : 0;
  for (std::size_t i = pos; i > floor;) {
    const std::size_t lt = html.substr(floor, i - floor).rfind('<');
    if (lt == std::string_view::npos) return false;
    i = floor + lt;
    if (i + 1 < html.size() && html[i + 1] == '/') {
      // The nearest end tag before: an end of a struck element closes it.
      if (struck_tag_at(html, i + 1)) return false;
      continue;
    }
    if (struck_tag_at(html, i)) return true;
  }
  return false;
}

std::string element_text(std::string_view html, const Tag& tag, std::size_t limit, bool* closed, bool drop_struck) {
  std::string out;
  if (closed != nullptr) *closed = false;
  const std::size_t end = std::min(html.size(), tag.end + limit);
  const std::string closing = "</" + tag.name;
  int depth = 0;
  std::size_t i = tag.end;
  while (i < end) {
    const std::size_t lt = html.find('<', i);
    const std::size_t stop = lt == std::string_view::npos || lt >= end ? end : lt;
    append_data(out, html.substr(i, stop - i));
    if (stop == end) break;
    if (scan::caseless_prefix(html, stop, closing) == closing.size()) {
      if (depth == 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      --depth;
    } else if (scan::caseless_prefix(html, stop + 1, tag.name) == tag.name.size()) {
      ++depth;
    }
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    if (const auto struck = drop_struck ? struck_tag_at(html, stop) : std::nullopt) {
      // A struck-through part (a former price) is left out, up to its end tag.
      const std::string struck_end = "</" + std::string(*struck);
      const std::size_t close = scan::find_caseless(html.substr(0, end), struck_end, stop + 1);
      if (close == scan::npos) break;
      i = skip_markup(html, close, end);
      continue;
    }
    i = skip_markup(html, stop, end);
  }
  return std::string(platform::text::strip(out));
}

namespace {

// The text from one place on, 64 bytes at a time: where the next "<" or ">"
// lies before `end`, and the references and whitespace of a stretch.
class MarkupBlocks {
 public:
  MarkupBlocks(std::string_view html, std::size_t end) noexcept : html_(html), end_(end) {}

  /// The first "<" at or after `i` before the end, else the end.
  [[nodiscard]] std::size_t next_open(std::size_t i) noexcept { return next<true>(i); }
  /// Likewise the first ">".
  [[nodiscard]] std::size_t next_close(std::size_t i) noexcept { return next<false>(i); }

  /// The text masks of the 64 bytes from `from` (before the text's end;
  /// bytes past it are neither).
  [[nodiscard]] scan::detail::TextMasks text_at(std::size_t from) noexcept {
    return scan::detail::text_masks(block(from));
  }

 private:
  template <bool Opens>
  [[nodiscard]] std::size_t next(std::size_t i) noexcept {
    for (;;) {
      if (i >= end_) return end_;
      if (i < base_ || i - base_ >= 64) load(i);
      const std::uint64_t m = (Opens ? brackets_.opens : brackets_.closes) >> (i - base_);
      if (m != 0) return i + static_cast<std::size_t>(__builtin_ctzll(m));
      i = base_ + 64;
    }
  }
  void load(std::size_t base) noexcept {
    base_ = base;
    brackets_ = scan::detail::bracket_masks(block(base));
    if (end_ - base < 64) {
      const std::uint64_t valid = (std::uint64_t{1} << (end_ - base)) - 1;
      brackets_.opens &= valid;
      brackets_.closes &= valid;
    }
  }
  // 64 readable bytes from `base`: the text's own, or its last bytes
  // followed by zeros (which are none of the bytes looked for).
  [[nodiscard]] const char* block(std::size_t base) noexcept {
    if (html_.size() - base >= 64) return html_.data() + base;
    tail_.fill('\0');
    std::memcpy(tail_.data(), html_.data() + base, html_.size() - base);
    return tail_.data();
  }

  std::string_view html_;
  std::size_t end_;
  std::size_t base_ = scan::npos;
  scan::detail::BracketMasks brackets_{0, 0};
  std::array<char, 64> tail_{};
};

// Appends `len` bytes from `p` (at most 64) as append_collapsed does, from
// the mask of their whitespace (`blanks`) and of all of them (`bits`).
void append_masked(std::string& out, const char* p, std::size_t len, std::uint64_t blanks, std::uint64_t bits) {
  const auto space = [&out] {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  };
  if (blanks == 0) {
    out.append(p, len);
    return;
  }
  if (blanks == bits) {
    space();
    return;
  }
  for (std::size_t k = 0; k < len;) {
    const std::uint64_t rest = blanks >> k;
    const std::size_t word = rest == 0 ? len - k : static_cast<std::size_t>(__builtin_ctzll(rest));
    out.append(p + k, word);
    k += word;
    if (k == len) break;
    space();
    // Past the whitespace (the bits from `len` on are not blanks).
    k += static_cast<std::size_t>(__builtin_ctzll(~(blanks >> k)));
  }
}

// Appends the character data html[from, to) as append_data does, 64 bytes
// at a time by their masks (whitespace collapses the same across the
// pieces); a stretch that holds a reference is decoded whole.
void append_stretch(std::string& out, std::string_view html, MarkupBlocks& blocks, std::size_t from, std::size_t to) {
  const std::size_t start = out.size();
  for (std::size_t a = from; a < to; a += 64) {
    const std::size_t len = std::min<std::size_t>(to - a, 64);
    const std::uint64_t bits = len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
    const scan::detail::TextMasks m = blocks.text_at(a);
    if ((m.references & bits) != 0) {
      out.resize(start);
      append_collapsed(out, platform::html_unescape(html.substr(from, to - from)));
      return;
    }
    append_masked(out, html.data() + a, len, m.blanks & bits, bits);
  }
}

}  // namespace

std::string visible_text(const scan::CaselessText& page, std::size_t begin, std::size_t end, std::size_t max_text) {
  const std::string_view html = page.text();
  std::string out;
  end = std::min(end, html.size());
  if (begin < end) out.reserve(std::min(end - begin, max_text));
  // Character data up to each "<", then the construct it opens: an ordinary
  // tag to its ">" through the same blocks, others out of line.
  MarkupBlocks blocks(html, end);
  std::size_t i = begin;
  while (i < end && out.size() < max_text) {
    const std::size_t stop = blocks.next_open(i);
    if (stop > i) append_stretch(out, html, blocks, i, stop);
    if (stop == end) break;
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    if (may_be_special(html, stop)) {
      i = skip_special(html, stop, end, &page);
    } else {
      const std::size_t gt = blocks.next_close(stop + 1);
      i = gt == end ? end : gt + 1;
    }
  }
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

}  // namespace quorvant::commerce::detail::extended
