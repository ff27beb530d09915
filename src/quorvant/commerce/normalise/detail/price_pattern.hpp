// The price pattern around another currency-token pattern, and price
// normalisation with such a pattern: for a host that brings its own tokens.
#pragma once

#include <optional>
#include <string_view>

#include "quorvant/models.hpp"
#include "quorvant/platform/regex.hpp"

namespace quorvant::commerce::detail {

/// The price pattern assembled around `token_pattern` (IGNORECASE). Throws
/// ValueError when the result is not a valid pattern or does not have exactly
/// three groups (a token pattern with groups of its own). Thread-safe.
[[nodiscard]] platform::Regex make_price_pattern(std::string_view token_pattern);

/// PriceNormalizer::parse with another price pattern (one made by
/// make_price_pattern around a host's own token pattern), searched with the
/// regular-expression engine. Pure and thread-safe.
[[nodiscard]] std::optional<models::NormalizedPrice> parse_with_pattern(
    const platform::Regex& pattern, std::optional<std::string_view> raw_price,
    std::optional<std::string_view> currency_hint = std::nullopt);

}  // namespace quorvant::commerce::detail
