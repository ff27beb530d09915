// Price normalisation: a price text in any national format to an amount
// rounded to two places and an ISO 4217 code.
#pragma once

#include <optional>
#include <string_view>

#include "quorvant/models.hpp"
#include "quorvant/platform/regex.hpp"

namespace quorvant::commerce {

class PriceNormalizer {
 public:
  PriceNormalizer() = delete;

  /// `(?:(T)\s*)?([0-9]+(?:[,\.\s][0-9]+)*)(?:\s*(T))?` with T the host's
  /// currency-token pattern, IGNORECASE; exactly three groups (prefix token,
  /// number, suffix token). Compiled once at load; safe from any thread.
  static const platform::Regex& PRICE_PATTERN;

  /// The first number of `raw_price` with its currency (token before, token
  /// after, `currency_hint`, else "USD"), or nullopt for no text, blank text,
  /// no digits or an unreadable number. Pure and thread-safe; invalid UTF-8
  /// is read as U+FFFD.
  ///   parse("1.299,00 €")  // {raw "1.299,00 €", amount 1299.0, currency "EUR"}
  [[nodiscard]] static std::optional<models::NormalizedPrice> parse(
      std::optional<std::string_view> raw_price,
      std::optional<std::string_view> currency_hint = std::nullopt);
};

namespace detail {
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
}  // namespace detail

}  // namespace quorvant::commerce
