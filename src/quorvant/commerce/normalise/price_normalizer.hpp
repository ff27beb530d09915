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

}  // namespace quorvant::commerce
