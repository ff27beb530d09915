#include "quorvant/commerce/normalise/price_normalizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "quorvant/commerce/normalise/detail/price_match.hpp"
#include "quorvant/commerce/normalise/detail/price_pattern.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/parser.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace ascii = platform::ascii;
namespace text = platform::text;

namespace detail {

platform::Regex make_price_pattern(std::string_view token_pattern) {
  std::string pattern;
  pattern.reserve(2 * token_pattern.size() + 64);
  pattern += "(?:(";
  pattern += token_pattern;
  pattern += ")\\s*)?([0-9]+(?:[,\\.\\s][0-9]+)*)(?:\\s*(";
  pattern += token_pattern;
  pattern += "))?";
  platform::Regex re(pattern, platform::RegexFlags::ignore_case);
  if (re.group_count() != 3) throw ValueError("price pattern must have exactly three groups");
  return re;
}

}  // namespace detail

namespace {

constexpr std::string_view DEFAULT_CURRENCY = "USD";

// Bound on first use as well as at load, so a caller from another translation
// unit's initialiser never sees an unbound reference.
const platform::Regex& price_pattern() {
  static const platform::Regex re = detail::make_price_pattern(parser::CURRENCY_TOKEN_PATTERN);
  return re;
}

// Offset of the first ASCII digit of `s`, or npos.
std::size_t first_ascii_digit(std::string_view s) noexcept {
  const auto it = std::find_if(s.begin(), s.end(), ascii::is_digit);
  return it == s.end() ? std::string_view::npos : static_cast<std::size_t>(it - s.begin());
}

// Where the search for the price can begin without changing its result. The
// match holds an ASCII digit and, before its number, at most a currency token
// (no digits, at most MAX_TOKEN_CHARS characters, even when case folding
// admits a multi-byte letter such as U+212A) and whitespace, so it cannot
// start before the first digit less the whitespace run before it and one
// token. Every non-ASCII byte is counted as possible whitespace, which only
// moves the start earlier. The subject is passed whole, so look-behind still
// sees the text before the start.
std::size_t search_start(std::string_view s, std::size_t first_digit) noexcept {
  constexpr std::size_t MAX_TOKEN_CHARS = 3;
  const auto maybe_space = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c >= 0x80;
  };
  std::size_t pos = first_digit;
  while (pos > 0 && maybe_space(pos - 1)) --pos;
  for (std::size_t n = 0; n < MAX_TOKEN_CHARS && pos > 0; ++n) {
    --pos;
    while (pos > 0 && text::is_utf8_continuation(s[pos])) --pos;
  }
  return pos;
}

// Characters of a number: on the stack up to 64, else on the heap.
using NumberText = boost::container::small_vector<char, 64>;

// Writes the number with the decimal separator decided from where commas and
// dots stand, ready to be read as [0-9]+(\.[0-9]+)?; whitespace other than
// U+0020 stays and makes the reading fail. `out` holds as many characters
// as `number`; returns the text written at its start.
std::string_view decimal_text(std::string_view number, NumberText& out) {
  std::size_t commas = 0;
  std::size_t first_comma = std::string_view::npos;
  std::size_t first_dot = std::string_view::npos;
  std::size_t size = 0;
  char* const n = out.data();
  for (char c : number) {
    if (c == ' ') continue;
    if (c == ',') {
      if (commas++ == 0) first_comma = size;
    } else if (c == '.' && first_dot == std::string_view::npos) {
      first_dot = size;
    }
    n[size++] = c;
  }
  const auto keep = [&](auto pred) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < size; ++r)
      if (pred(n[r])) n[w++] = n[r];
    size = w;
  };
  if (commas > 0 && first_dot != std::string_view::npos) {
    if (first_comma < first_dot) {
      keep([](char c) { return c != ','; });
    } else {
      keep([](char c) { return c != '.'; });
      std::replace(n, n + size, ',', '.');
    }
  } else if (commas > 0) {
    // Every part after a comma starts with a digit, so a part of two bytes is
    // exactly a part of two characters.
    if (commas == 1 && size - first_comma - 1 == 2) {
      n[first_comma] = '.';
    } else {
      keep([](char c) { return c != ','; });
    }
  }
  return {n, size};
}

constexpr std::size_t MAX_EXACT_DIGITS = 12;
constexpr std::array<std::uint64_t, MAX_EXACT_DIGITS + 1> POW10 = [] {
  std::array<std::uint64_t, MAX_EXACT_DIGITS + 1> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// round2 of the reading of mantissa / 10^fraction (at most 12 digits, three
// or more after the point) without formatting. The quotient x is the
// correctly rounded reading. When the digits past the second decimal are not
// exactly half a unit, x lies at least 10^-fraction from the midpoint, far
// more than its rounding error (x < 10^12), so the digits decide; when they
// are, x sits just above, just below or exactly on the midpoint, and the sign
// of x * 200 - (2q + 1), exact through fma, says which (ties to even).
double round_fraction(std::uint64_t mantissa, std::size_t fraction) noexcept {
  const double x = static_cast<double>(mantissa) / static_cast<double>(POW10[fraction]);
  const std::uint64_t unit = POW10[fraction - 2];
  std::uint64_t q = mantissa / unit;
  const std::uint64_t rest = mantissa % unit;
  if (rest > unit / 2) {
    ++q;
  } else if (rest == unit / 2) {
    const double above = std::fma(x, 200.0, -static_cast<double>(2 * q + 1));
    if (above > 0.0 || (above == 0.0 && (q & 1) != 0)) ++q;
  }
  return static_cast<double>(q) / 100.0;
}

// The amount of a decimal text: read_decimal then round2, with a shortcut for
// the usual prices. With at most 12 digits the digits form an exact integer
// and one division by a power of ten is correctly rounded, so the value
// equals the general reading; with at most two after the point, being so far
// below 2^53 / 100, it is also its own rounding to two places.
std::optional<double> read_amount(std::string_view n) {
  constexpr double SCALE[] = {1.0, 10.0, 100.0};
  std::uint64_t mantissa = 0;
  std::size_t digits = 0;
  std::size_t fraction = 0;
  bool point = false;
  bool exact = n.size() <= MAX_EXACT_DIGITS + 1;
  for (std::size_t i = 0; exact && i < n.size(); ++i) {
    const char c = n[i];
    if (ascii::is_digit(c)) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      if (point) ++fraction;
    } else if (c == '.' && !point && i > 0 && i + 1 < n.size()) {
      point = true;
    } else {
      exact = false;
    }
  }
  if (exact && digits <= MAX_EXACT_DIGITS) {
    if (fraction <= 2) return static_cast<double>(mantissa) / SCALE[fraction];
    return round_fraction(mantissa, fraction);
  }
  const auto value = platform::numbers::read_decimal(n);
  if (!value) return std::nullopt;
  return platform::numbers::round2(*value);
}

// The currency code for a token or hint: upper-cased, stripped, then mapped;
// written to `out`.
void currency_code(std::string_view symbol, std::string& out) {
  // Every key of the table is its own stripped upper case.
  if (auto code = currency_for(symbol)) {
    out.assign(*code);
  } else if (ascii::is_ascii(symbol)) {
    // ASCII upper case keeps ASCII whitespace, so stripping first is the same.
    out.assign(ascii::strip_python_space(symbol));
    for (char& c : out)
      if (ascii::is_lower(c)) c = ascii::to_upper(c);
    if (auto mapped = currency_for(out)) out.assign(*mapped);
  } else {
    std::string repaired;
    const std::string key = text::upper(text::ensure_utf8(symbol, repaired));
    const std::string_view stripped = text::strip(key);
    const auto mapped = currency_for(stripped);
    out.assign(mapped ? *mapped : stripped);
  }
}

// The record of a found price: the number read with its decimal separator
// decided, the currency from the token before, the token after, the hint or
// "USD"; nullopt when the number cannot be read.
std::optional<models::NormalizedPrice> price_of(std::string_view stripped, const detail::PriceMatch& found,
                                                std::optional<std::string_view> currency_hint) {
  NumberText n(found.number.size(), boost::container::default_init);
  const auto amount = read_amount(decimal_text(found.number, n));
  if (!amount) return std::nullopt;

  std::string_view symbol = found.prefix;
  if (symbol.empty()) symbol = found.suffix;
  if (symbol.empty()) symbol = currency_hint && !currency_hint->empty() ? *currency_hint : DEFAULT_CURRENCY;

  // Built in place: the record's strings are filled, never moved.
  std::optional<models::NormalizedPrice> price(std::in_place);
  price->raw.assign(stripped);
  price->amount = *amount;
  currency_code(symbol, price->currency);
  return price;
}

}  // namespace

const platform::Regex& PriceNormalizer::PRICE_PATTERN = price_pattern();

std::optional<models::NormalizedPrice> PriceNormalizer::parse(std::optional<std::string_view> raw_price,
                                                              std::optional<std::string_view> currency_hint) {
  // The pattern needs an ASCII digit: blank text, "N/A" and the like end here
  // without repair or search.
  if (!raw_price) return std::nullopt;
  const std::size_t raw_digit = first_ascii_digit(*raw_price);
  if (raw_digit == std::string_view::npos) return std::nullopt;
  std::string repaired;
  const std::string_view stripped =
      ascii::is_ascii(*raw_price) ? ascii::strip_python_space(*raw_price) : detail::strip_valid(text::ensure_utf8(*raw_price, repaired));
  // Stripping removes no digit, so without a repair the first digit is the
  // raw one, moved by what was stripped in front.
  const bool in_raw = repaired.empty();  // the text was valid and is searched in place
  const std::size_t digit = in_raw ? raw_digit - static_cast<std::size_t>(stripped.data() - raw_price->data())
                                   : first_ascii_digit(stripped);
  if (digit == std::string_view::npos) return std::nullopt;
  auto found = detail::find_price(stripped, digit);
  if (found.status == detail::PriceMatch::Status::deferred) {
    // A number this long is the engine's to judge: it may run out of stack.
    const auto m = price_pattern().search(stripped, search_start(stripped, digit));
    if (!m) return std::nullopt;
    found = {detail::PriceMatch::Status::found, m->group_or_empty(1), m->group_or_empty(2), m->group_or_empty(3)};
  }
  if (found.status != detail::PriceMatch::Status::found) return std::nullopt;
  return price_of(stripped, found, currency_hint);
}

namespace detail {

std::optional<models::NormalizedPrice> parse_with_pattern(const platform::Regex& pattern,
                                                          std::optional<std::string_view> raw_price,
                                                          std::optional<std::string_view> currency_hint) {
  if (!raw_price) return std::nullopt;
  std::string repaired;
  const std::string_view stripped = strip_valid(text::ensure_utf8(*raw_price, repaired));
  const auto m = pattern.search(stripped);
  if (!m) return std::nullopt;
  return price_of(stripped, {PriceMatch::Status::found, m->group_or_empty(1), m->group_or_empty(2), m->group_or_empty(3)},
                  currency_hint);
}

}  // namespace detail

}  // namespace quorvant::commerce
