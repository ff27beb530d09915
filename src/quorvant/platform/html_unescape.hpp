// HTML5 character-reference decoding, as Python's html.unescape does it.
#pragma once

#include <string>
#include <string_view>

namespace quorvant::platform {

/// `s` with named references (full WHATWG table, with the longest-prefix rule
/// for references without ";") and numeric references (with the HTML5
/// replacements for invalid code points) decoded. Text without "&" comes back
/// unchanged. Precondition: `s` is valid UTF-8.
[[nodiscard]] std::string html_unescape(std::string_view s);

}  // namespace quorvant::platform
