#include "quorvant/commerce/normalise/price_normalizer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/parser.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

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
  const auto it = std::find_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  const auto maybe_space = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c >= 0x80;
  };
  std::size_t pos = first_digit;
  while (pos > 0 && maybe_space(pos - 1)) --pos;
  for (std::size_t n = 0; n < MAX_TOKEN_CHARS && pos > 0; ++n) {
    --pos;
    while (pos > 0 && continuation(pos)) --pos;
  }
  return pos;
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Characters of a number kept on the stack; longer numbers use the heap.
class NumberText {
 public:
  explicit NumberText(std::size_t capacity) {
    if (capacity > small_.size()) {
      heap_.resize(capacity);
      data_ = heap_.data();
    }
  }
  NumberText(const NumberText&) = delete;
  NumberText& operator=(const NumberText&) = delete;
  char* data() noexcept { return data_; }
  void set_size(std::size_t n) noexcept { size_ = n; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

 private:
  std::array<char, 64> small_;
  std::string heap_;
  char* data_ = small_.data();
  std::size_t size_ = 0;
};

// Writes the number with the decimal separator decided from where commas and
// dots stand, ready to be read as [0-9]+(\.[0-9]+)?; whitespace other than
// U+0020 stays and makes the reading fail.
void decimal_text(std::string_view number, NumberText& out) {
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
  out.set_size(size);
}

// The amount of a decimal text: read_decimal then round2, with a shortcut for
// the usual prices. With at most 12 digits, of which at most two after the
// point, the digits form an exact integer and one division by 1, 10 or 100 is
// correctly rounded, so the value equals the general reading; being so far
// below 2^53 / 100, it is also its own rounding to two places.
std::optional<double> read_amount(std::string_view n) {
  constexpr std::size_t MAX_EXACT_DIGITS = 12;
  constexpr double SCALE[] = {1.0, 10.0, 100.0};
  std::uint64_t mantissa = 0;
  std::size_t digits = 0;
  std::size_t fraction = 0;
  bool point = false;
  bool exact = n.size() <= MAX_EXACT_DIGITS + 1;
  for (std::size_t i = 0; exact && i < n.size(); ++i) {
    const char c = n[i];
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      if (point) ++fraction;
    } else if (c == '.' && !point && i > 0 && i + 1 < n.size()) {
      point = true;
    } else {
      exact = false;
    }
  }
  if (exact && digits <= MAX_EXACT_DIGITS && fraction <= 2)
    return static_cast<double>(mantissa) / SCALE[fraction];
  const auto value = platform::numbers::read_decimal(n);
  if (!value) return std::nullopt;
  return platform::numbers::round2(*value);
}

// The currency code for a token or hint: upper-cased, stripped, then mapped.
std::string currency_code(std::string_view symbol) {
  // Every key of the table is its own stripped upper case.
  if (auto code = currency_for(symbol)) return std::string(*code);
  std::string key;
  if (is_ascii(symbol)) {
    key.assign(symbol);
    for (char& c : key)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else {
    std::string repaired;
    key = text::upper(text::ensure_utf8(symbol, repaired));
  }
  const std::string_view stripped = text::strip(key);
  if (auto code = currency_for(stripped)) return std::string(*code);
  return std::string(stripped);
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
  const std::string_view stripped = text::strip(text::ensure_utf8(*raw_price, repaired));
  // Stripping removes no digit, so without a repair the first digit is the
  // raw one, moved by what was stripped in front.
  const bool in_raw = repaired.empty();  // the text was valid and is searched in place
  const std::size_t digit = in_raw ? raw_digit - static_cast<std::size_t>(stripped.data() - raw_price->data())
                                   : first_ascii_digit(stripped);
  if (digit == std::string_view::npos) return std::nullopt;
  const auto m = price_pattern().search(stripped, search_start(stripped, digit));
  if (!m) return std::nullopt;

  const std::string_view number = m->group_or_empty(2);
  NumberText n(number.size());
  decimal_text(number, n);
  const auto amount = read_amount(n.view());
  if (!amount) return std::nullopt;

  std::string_view symbol = m->group_or_empty(1);
  if (symbol.empty()) symbol = m->group_or_empty(3);
  if (symbol.empty()) symbol = currency_hint && !currency_hint->empty() ? *currency_hint : DEFAULT_CURRENCY;

  return models::NormalizedPrice{std::string(stripped), *amount, currency_code(symbol)};
}

}  // namespace quorvant::commerce
