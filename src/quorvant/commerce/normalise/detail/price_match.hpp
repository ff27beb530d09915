// The price pattern's search written out by hand for the system's own
// currency-token pattern: the same leftmost match, found without the regex
// engine. Used by PriceNormalizer::parse; tests compare it with the pattern.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvant::commerce::detail {

/// Most separators a matched number may hold here. The regex engine's JIT
/// stack gives out somewhere past 200,000 repetitions of the number's
/// separator group and the search then counts as no match; longer numbers are
/// left to the engine so that this bound bites exactly as before.
inline constexpr std::size_t MAX_MATCHED_SEPARATORS = 100'000;

/// Outcome of find_price. Views point into the searched text; an empty view
/// is a group that did not take part (no group of the pattern can match empty).
struct PriceMatch {
  enum class Status { none, found, deferred };
  Status status = Status::none;  // deferred: number beyond MAX_MATCHED_SEPARATORS
  std::string_view prefix;       // currency token before the number
  std::string_view number;
  std::string_view suffix;       // currency token after the number
};

/// The groups of PriceNormalizer::PRICE_PATTERN's leftmost match in `text`
/// (search from its start, look-behind seeing nothing before it), where
/// `first_digit` is the offset of text's first ASCII digit (npos for none).
/// Precondition: `text` is valid UTF-8. Pure, allocation-free, thread-safe.
[[nodiscard]] PriceMatch find_price(std::string_view text, std::size_t first_digit) noexcept;

/// text::strip for valid UTF-8 (the precondition), deciding ASCII ends
/// inline. Pure, thread-safe.
[[nodiscard]] std::string_view strip_valid(std::string_view text) noexcept;

}  // namespace quorvant::commerce::detail
