// Declared-charset decoding of page bodies: entry point decode_body; used by
// the fetching layer on every fetched page, with the charset it reads from
// the Content-Type header (content_type_charset).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant::platform::charset {

/// Decodes a fetched body to UTF-8 text the way a browser picks the encoding:
/// a byte-order mark (UTF-8, UTF-16LE/BE), else `header_charset`, else a
/// <meta charset> or <meta http-equiv="Content-Type"> charset within the first
/// 1,024 bytes. An unknown label, or none, gives UTF-8 with U+FFFD for each
/// maximal ill-formed subsequence. A byte-order mark is dropped. A body that
/// is already valid UTF-8 is returned as it came (moved, not copied). Never
/// throws on bad bytes; thread-safe.
///   decode_body("caf\xE9", "windows-1252") == "café"
[[nodiscard]] std::string decode_body(std::string bytes, std::optional<std::string_view> header_charset);

/// Whether decode_body reads a body whose declared charset is `label` in that
/// charset (trimmed, any case; the WHATWG labels and what else ICU opens,
/// less the encodings that browsers refuse). A body declared otherwise is
/// read as UTF-8.
[[nodiscard]] bool decodes_label(std::string_view label);

/// The charset parameter of an HTTP Content-Type value (parameters split at
/// ";", the name in any case, the value trimmed of spaces and tabs and
/// unquoted), or nullopt when there is none or it is empty.
///   content_type_charset("text/html; charset=\"UTF-8\"") == "UTF-8"
[[nodiscard]] std::optional<std::string> content_type_charset(std::string_view content_type);

}  // namespace quorvant::platform::charset
