// A lenient reading of JSON as pages write it in scripts: what strict JSON
// refuses but a script engine or a forgiving reader accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorvant::commerce::detail::extended {

/// `text` rewritten as strict JSON: a CDATA or HTML-comment wrapper and a
/// trailing semicolon dropped, raw control characters in strings escaped,
/// trailing commas removed, single-quoted strings and bare keys quoted,
/// comments and `undefined` (as null) handled. Linear in the text.
[[nodiscard]] std::string lenient_json_text(std::string_view text);

/// lenient_json_text read as JSON (the strict reader, with its limits), or
/// nullopt.
[[nodiscard]] std::optional<boost::json::value> parse_lenient_json(std::string_view text);

/// The extent of the object or array literal that starts at `text[open]`
/// ("{" or "["), strings and nesting followed, or npos when it does not end
/// within `limit` bytes.
[[nodiscard]] std::size_t literal_end(std::string_view text, std::size_t open, std::size_t limit);

}  // namespace quorvant::commerce::detail::extended
