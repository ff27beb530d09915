// Internals of charset decoding, shared with its tests: the <meta> prescan
// and the look-up of a label's converter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvant::platform::charset::detail {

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

}  // namespace quorvant::platform::charset::detail
