// Price parsing of arbitrary text and hint (fields: text, then hint).
// Invariants: a result's raw is the stripped, non-blank input holding an ASCII
// digit; its amount is finite or +inf, never negative, and already rounded to
// two places; its currency is stripped and valid UTF-8, and empty only when a
// blank hint supplied it; parsing raw again gives the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::PriceNormalizer;
namespace text = quorvant::platform::text;

constexpr std::size_t INPUT_CAP = 16 * 1024;

bool has_ascii_digit(std::string_view s) {
  return s.find_first_of("0123456789") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 2);
  const std::string raw(f[0]);
  const std::optional<std::string_view> hint = f.size() > 1 ? std::optional<std::string_view>(f[1]) : std::nullopt;
  const std::string context = raw + "\n  hint: " + (hint ? std::string(*hint) : "(none)");

  const auto price = PriceNormalizer::parse(std::string_view(raw), hint);
  if (!has_ascii_digit(raw)) FUZZ_CHECK(!price, context);
  if (!price) return 0;

  FUZZ_CHECK(quorvant::fuzz::valid_utf8(price->raw), context);
  FUZZ_CHECK(!price->raw.empty() && text::strip(price->raw) == price->raw, context);
  FUZZ_CHECK(has_ascii_digit(price->raw), context);
  FUZZ_CHECK(!std::isnan(price->amount) && price->amount >= 0.0, context);
  FUZZ_CHECK(std::isinf(price->amount) || quorvant::platform::numbers::round2(price->amount) == price->amount,
             context);
  FUZZ_CHECK(quorvant::fuzz::valid_utf8(price->currency), context);
  FUZZ_CHECK(text::strip(price->currency) == price->currency, context);
  if (price->currency.empty()) {
    std::string storage;
    FUZZ_CHECK(hint && !hint->empty() && text::strip(text::upper(text::ensure_utf8(*hint, storage))).empty(),
               context);
  }

  const auto again = PriceNormalizer::parse(std::string_view(price->raw), hint);
  FUZZ_CHECK(again && *again == *price, context);
  return 0;
}
