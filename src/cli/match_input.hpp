// The input of enrich: visual matches as a JSON array, as an object holding
// the array under "visual_matches", or as JSON lines (one match per line).
// The README's "Input of enrich" section documents the keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvant/models.hpp"

namespace quorvant::cli {

/// The matches read, and the direct link of each (its link unwrapped once).
struct Input {
  std::vector<models::VisualMatch> matches;
  std::vector<std::string> direct_urls;
};

/// Reads the matches of `text`. Bad input throws UsageError naming where:
/// the JSON reader's error with line and column, or the match (counted from
/// 1) and the field with the kind expected ("match 3, \"title\": expected
/// str"). A key the tool does not read gives one call of `warn` per distinct
/// key ("match 2: unknown key \"stock\" (ignored)"), for the first match that
/// has it.
[[nodiscard]] Input read_matches(std::string_view text, const std::function<void(const std::string&)>& warn);

/// As read_matches, always through the whole document built first (the
/// reading that read_matches falls back to at anything its reading of the
/// reader's events does not take): the same outcome, for tests of the two.
[[nodiscard]] Input read_matches_from_documents(std::string_view text,
                                                const std::function<void(const std::string&)>& warn);

}  // namespace quorvant::cli
