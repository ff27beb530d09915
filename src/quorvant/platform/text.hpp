// Text helpers with the host's semantics: the host's whitespace set, strip
// and split, full Unicode case mapping (ICU), title-casing, code-point
// lengths; the UTF-8 helpers come with utf8.hpp. All functions are thread-safe (no shared
// state). Apart from the UTF-8 checks of utf8.hpp, inputs must be valid UTF-8
// (repair once with ensure_utf8); ill-formed input gives unspecified text but
// never reads out of bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvant/platform/utf8.hpp"

namespace quorvant::platform::text {

/// True for exactly the code points that Python's str.isspace() accepts.
[[nodiscard]] constexpr bool is_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

/// Number of code points of valid UTF-8 text.
[[nodiscard]] std::size_t length(std::string_view s) noexcept;

/// Leading and trailing whitespace (is_space) removed. The view points into `s`.
[[nodiscard]] std::string_view strip(std::string_view s) noexcept;
/// Pieces between runs of whitespace, none empty (`str.split()`).
[[nodiscard]] std::vector<std::string_view> split(std::string_view s);
/// The words of `s` joined with single spaces (`" ".join(s.split())`).
[[nodiscard]] std::string collapse_whitespace(std::string_view s);

/// Full Unicode lower case (`str.lower()`), e.g. "İ" gives "i̇".
[[nodiscard]] std::string lower(std::string_view s);
/// Full Unicode upper case (`str.upper()`), e.g. "ß" gives "SS".
[[nodiscard]] std::string upper(std::string_view s);
/// `str.title()`: a cased letter after a non-cased character is title-cased,
/// every other cased letter lower-cased; other characters stay.
[[nodiscard]] std::string title(std::string_view s);

/// `needle in lower(hay)` without lower-casing all of `hay` when `needle` is
/// ASCII lower case (letters whose lower case is ASCII, such as U+212A, count).
[[nodiscard]] bool lower_contains(std::string_view hay, std::string_view needle);

}  // namespace quorvant::platform::text
