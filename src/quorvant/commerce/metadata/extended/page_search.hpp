// Small helpers of the extended profile's rules over raw page text: literal
// occurrences, the tag around a place, its attributes, an element's text and
// the visible text of a stretch of markup. All bounded: each call looks at a
// limited stretch of the page, so a rule costs about one literal scan.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/platform/scan.hpp"

namespace quorvant::commerce::detail::extended {

/// Calls `f(pos)` for each caseless occurrence of `literal` in order, at most
/// `limit` times; `f` returns false to stop.
template <typename F>
void for_each_literal(const platform::scan::CaselessText& page, std::string_view literal, std::size_t limit, F&& f) {
  for (std::size_t at = page.find(literal); at != platform::scan::npos && limit-- > 0;
       at = page.find(literal, at + literal.size())) {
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

/// The start tag that begins at `lt` (a "<"), or nullopt.
[[nodiscard]] std::optional<Tag> tag_at(std::string_view html, std::size_t lt);
/// The start tag whose attributes hold `pos`: the nearest "<" before it
/// (within a few kilobytes, no ">" in between).
[[nodiscard]] std::optional<Tag> tag_around(std::string_view html, std::size_t pos);
/// The value of attribute `name` (ASCII, lower case) of a tag, undecoded.
[[nodiscard]] std::optional<std::string_view> attribute(const Tag& tag, std::string_view name);
/// The name of the attribute whose value holds byte `offset` of `tag.attrs`,
/// lower-cased, or "" when the offset is not inside a value.
[[nodiscard]] std::string attribute_holding(const Tag& tag, std::size_t offset);

/// The text of the element that `tag` opens: character data up to its end
/// tag (nested tags dropped, scripts and styles skipped, references decoded,
/// whitespace collapsed), reading at most `limit` bytes of markup.
[[nodiscard]] std::string element_text(std::string_view html, const Tag& tag, std::size_t limit = 2048);

/// The visible text of html[begin, end): character data with tags, scripts,
/// styles and comments dropped, references decoded, whitespace collapsed,
/// ASCII letters lower-cased.
[[nodiscard]] std::string visible_text(std::string_view html, std::size_t begin, std::size_t end);

/// `hay` holds `needle` (ASCII letters compared without case).
[[nodiscard]] bool contains_caseless(std::string_view hay, std::string_view needle) noexcept;

}  // namespace quorvant::commerce::detail::extended
