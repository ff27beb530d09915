// Price parsing of arbitrary text and hint (fields: text, then hint).
// Invariants: a result's raw is the stripped, non-blank input holding an ASCII
// digit; its amount is finite or +inf, never negative, and already rounded to
// two places; its currency is stripped and valid UTF-8, and empty only when a
// blank hint supplied it; parsing raw again gives the same record. On valid
// UTF-8 the hand-written price search finds the pattern's own groups.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "quorvant/commerce/normalise/detail/price_match.hpp"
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

// Offset and length of a group in `subject`, or (npos, 0) when it did not take part.
std::pair<std::size_t, std::size_t> span(std::string_view subject, std::string_view g) {
  if (g.empty()) return {std::string_view::npos, 0};
  return {static_cast<std::size_t>(g.data() - subject.data()), g.size()};
}

void check_matcher(std::string_view s, const std::string& context) {
  namespace detail = quorvant::commerce::detail;
  const auto h = detail::find_price(s, s.find_first_of("0123456789"));
  if (h.status == detail::PriceMatch::Status::deferred) return;
  const auto m = PriceNormalizer::PRICE_PATTERN.search(s);
  FUZZ_CHECK(m.has_value() == (h.status == detail::PriceMatch::Status::found), context);
  if (!m) return;
  FUZZ_CHECK(span(s, m->group_or_empty(1)) == span(s, h.prefix), context);
  FUZZ_CHECK(span(s, m->group_or_empty(2)) == span(s, h.number), context);
  FUZZ_CHECK(span(s, m->group_or_empty(3)) == span(s, h.suffix), context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 2);
  const std::string raw(f[0]);
  const std::optional<std::string_view> hint = f.size() > 1 ? std::optional<std::string_view>(f[1]) : std::nullopt;
  const std::string context = raw + "\n  hint: " + (hint ? std::string(*hint) : "(none)");

  if (quorvant::fuzz::valid_utf8(raw)) check_matcher(raw, context);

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
