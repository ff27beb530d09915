// Anchored matching of the JSON-LD script and meta-tag patterns without the
// regular-expression engine: the engine's anchored form runs without its
// compiled code and walks a script body one character at a time, which
// dominated the parse of pages with large scripts or many meta tags.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "quorvant/platform/page_search.hpp"

namespace quorvant::commerce::detail {

/// What LD_JSON_SCRIPT_PATTERN.match(html, start) finds, as a match, or
/// nullopt when it finds nothing. `html` must be valid UTF-8 and `start` on a
/// character boundary. A match longer than a bound that keeps the engine far
/// from its match limit is handed to the engine itself, so that results stay
/// the engine's on every input. Pure and thread-safe.
[[nodiscard]] std::optional<platform::search::PageMatch> match_ld_json_script(std::string_view html, std::size_t start);

/// What META_TAG_PATTERN.match(html, start) finds (group 1: the attributes),
/// or nullopt; same preconditions and bound as match_ld_json_script.
[[nodiscard]] std::optional<platform::search::PageMatch> match_meta_tag(std::string_view html, std::size_t start);

}  // namespace quorvant::commerce::detail
