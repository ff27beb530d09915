// Small helpers of the extended profile's rules over raw page text: literal
// occurrences (through the search driver), the tag around a place, its attributes, an element's text and
// the visible text of a stretch of markup. All bounded: each call looks at a
// limited stretch of the page, so a rule costs about one literal scan.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvant/platform/page_search.hpp"
#include "quorvant/platform/scan.hpp"

namespace quorvant::commerce::detail::extended {

/// Calls `f(pos)` for each occurrence of `literal` in order (through the
/// search driver, so an indexed page answers from its index), at most
/// `limit` times; `f` returns false to stop.
template <typename F>
void for_each_literal(const platform::scan::CaselessText& page, const platform::search::PageLiteral& literal,
                      std::size_t limit, F&& f) {
  const std::size_t step = literal.text.size();
  for (std::size_t at = platform::search::find(page, literal); at != platform::scan::npos && limit-- > 0;
       at = platform::search::find(page, literal, at + step)) {
    if (!f(at)) return;
  }
}

/// One start tag: `name` lower-case ASCII as written, `attrs` the text
/// between the name and the closing ">", `end` just past the ">".
struct Tag {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string name;
  std::string_view attrs;
};

/// The nearest "<" or ">" before places that only grow, each part of the
/// text searched once (a rule asks for the tag around many places in order).
class BracketScan {
 public:
  explicit BracketScan(std::string_view html) noexcept : html_(html) {}
  /// The last "<" or ">" before `pos`, or npos; `pos` at least the last one asked.
  [[nodiscard]] std::size_t before(std::size_t pos) noexcept;

 private:
  std::string_view html_;
  std::size_t asked_ = 0;
  std::size_t found_ = platform::scan::npos;
};

/// The start tag that begins at `lt` (a "<"), or nullopt.
[[nodiscard]] std::optional<Tag> tag_at(std::string_view html, std::size_t lt);
/// The start tag whose attributes hold `pos`: the nearest "<" before it
/// (within a few kilobytes, no ">" in between).
[[nodiscard]] std::optional<Tag> tag_around(std::string_view html, std::size_t pos);
/// As tag_around, for places in ascending order through one BracketScan.
[[nodiscard]] std::optional<Tag> tag_around(std::string_view html, std::size_t pos, BracketScan& brackets);
/// The value of attribute `name` (ASCII, lower case) of a tag, undecoded.
[[nodiscard]] std::optional<std::string_view> attribute(const Tag& tag, std::string_view name);
/// The name of the attribute whose value holds byte `offset` of `tag.attrs`,
/// lower-cased, or "" when the offset is not inside a value.
[[nodiscard]] std::string attribute_holding(const Tag& tag, std::size_t offset);

/// The text of the element that `tag` opens: character data up to its end
/// tag (nested tags dropped, scripts and styles skipped, references decoded,
/// whitespace collapsed), reading at most `limit` bytes of markup.
/// `closed`, when given, tells whether the end tag came within the limit.
/// With `drop_struck`, struck-through parts (`del`, `s`, `strike`) are left out.
[[nodiscard]] std::string element_text(std::string_view html, const Tag& tag, std::size_t limit = 2048,
                                       bool* closed = nullptr, bool drop_struck = false);

/// The struck-through element (`del`, `s`, `strike`) whose start or end tag
/// (without its "/") begins at `lt`: its name, or nullopt.
[[nodiscard]] std::optional<std::string_view> struck_tag_at(std::string_view html, std::size_t lt) noexcept;
/// How far back inside_struck looks for the struck element's start tag.
inline constexpr std::size_t MAX_STRUCK_BACK = 512;
/// Whether `pos` lies inside a struck-through element that begins at most
/// MAX_STRUCK_BACK bytes before it (its end tag not yet come).
[[nodiscard]] bool inside_struck(std::string_view html, std::size_t pos);

/// The visible text of page.text()[begin, end): character data with tags, scripts,
/// styles and comments dropped, references decoded, whitespace collapsed,
/// ASCII letters lower-cased. With `max_text`, the walk stops once the text
/// holds that many bytes (what it gives is a prefix of the whole text, at
/// least `max_text` bytes of it when the whole is as long).
[[nodiscard]] std::string visible_text(const platform::scan::CaselessText& page, std::size_t begin, std::size_t end,
                                       std::size_t max_text = static_cast<std::size_t>(-1));

/// A set of phrases (letters in lower case) found in one pass: at each
/// byte only the phrases that begin with it are compared, ASCII letters
/// without case.
class PhraseFinder {
 public:
  /// The phrases must outlive the finder.
  explicit PhraseFinder(std::span<const std::string_view> phrases);
  struct Hit {
    std::size_t pos = 0;
    std::size_t phrase = 0;  // index into the phrases
  };
  /// The earliest phrase at or after `from` (the longest one there), or nullopt.
  [[nodiscard]] std::optional<Hit> first(std::string_view text, std::size_t from = 0) const noexcept;

 private:
  // The longest phrase at `i`, or nullopt.
  [[nodiscard]] std::optional<Hit> at(std::string_view text, std::size_t i) const noexcept;
  // first() 32 bytes at a time while four bytes from each start remain:
  // the earliest hit, or nullopt with `i` at the first start not looked at.
  [[nodiscard]] std::optional<Hit> first_avx2(std::string_view text, std::size_t& i) const noexcept;

  std::span<const std::string_view> phrases_;
  std::array<std::vector<std::uint16_t>, 256> by_first_;
  std::bitset<65536> pairs_;       // first two bytes of a phrase, ASCII letters in both cases
  std::bitset<65536> next_pairs_;  // its second and third bytes, likewise
  std::bitset<65536> third_pairs_;  // its third and fourth, likewise (where the vector filter passed)
  bool short_ = false;             // a phrase of one byte: no second look
  // The vector filter of the first three bytes: each phrase sets the bit of
  // its bucket (chosen by its first byte) at the low and the high nibble of
  // each form of its bytes (any byte past the end of a phrase of two).
  alignas(32) std::array<std::array<unsigned char, 32>, 3> low_{};
  alignas(32) std::array<std::array<unsigned char, 32>, 3> high_{};
};

/// `hay` holds `needle` (ASCII letters compared without case).
[[nodiscard]] bool contains_caseless(std::string_view hay, std::string_view needle) noexcept;

}  // namespace quorvant::commerce::detail::extended
