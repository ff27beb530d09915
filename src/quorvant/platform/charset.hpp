// Declared-charset decoding of page bodies: entry point decode_body; used by
// the fetching layer on every fetched page.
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

namespace detail {
/// Maximum number of leading bytes searched for a <meta> charset.
inline constexpr std::size_t META_SNIFF_BYTES = 1024;

/// The charset label a <meta> tag declares within the first META_SNIFF_BYTES
/// of `bytes`, as written (trimmed), or nullopt.
[[nodiscard]] std::optional<std::string> meta_charset(std::string_view bytes);

/// The ICU converter name for a web label (trimmed, any case), after the
/// WHATWG aliases; "UTF-8" for UTF-8 labels; nullopt when ICU does not know
/// it or when its converter is one that browsers refuse (UTF-7 and its IMAP
/// form, HZ, ISO-2022-KR and ISO-2022-CN), whichever alias names it.
[[nodiscard]] std::optional<std::string> converter_for_label(std::string_view label);
}  // namespace detail

}  // namespace quorvant::platform::charset
