// Extraction profiles: which rules a page parse runs. `standard` is the
// default and gives the long-standing results; `extended` runs the standard
// steps, then further rules that fill product fields the standard steps left
// empty (and, for a few named cases, replace a value with stronger evidence).
#pragma once

#include <optional>
#include <string_view>

namespace quorvant::commerce {

enum class ExtractionProfile {
  standard,
  extended,
};

/// The profile named `name` ("standard" or "extended"), or nullopt.
[[nodiscard]] constexpr std::optional<ExtractionProfile> profile_named(std::string_view name) noexcept {
  if (name == "standard") return ExtractionProfile::standard;
  if (name == "extended") return ExtractionProfile::extended;
  return std::nullopt;
}

/// The name of a profile, as profile_named reads it.
[[nodiscard]] constexpr std::string_view profile_name(ExtractionProfile p) noexcept {
  return p == ExtractionProfile::extended ? "extended" : "standard";
}

}  // namespace quorvant::commerce
