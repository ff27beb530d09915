// The price pattern, (?:(T)\s*)?([0-9]+(?:[,\.\s][0-9]+)*)(?:\s*(T))? under
// IGNORECASE with UTF and UCP, read as code. T tries its alternatives at one
// position: a prefixed dollar or yuan (US$ CA$ A$ CN¥) after a non-letter, a
// bare symbol ($ € £ ¥ ₹), or a three-letter code between non-letters. No two
// alternatives can match at the same position, so a token at a position has
// at most one end. A letter is what [A-Za-z] admits under the engine's case
// folding: the ASCII letters, U+212A KELVIN SIGN (K), U+017F LONG S (S) and,
// through the compiled form's rewrite, U+0130 and U+0131 (I).
//
// The leftmost match either starts with a token or at the first digit: the
// number must start at the first digit d, and a token before it must end
// where the whitespace run before d begins (a token never ends in
// whitespace), so only the three characters before that run can start one.
// Nothing after the number can fail, so the number is maximal and the suffix
// token is tried once, after the whitespace that follows the number.
#include "quorvant/commerce/normalise/detail/price_match.hpp"

#include <array>
#include <cstdint>

#include "quorvant/parser.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

using platform::text::is_space;

namespace {

// The token pattern this matcher spells out. A different token pattern needs
// a different matcher.
static_assert(parser::CURRENCY_TOKEN_PATTERN ==
                  "(?<![A-Za-z])(?:US\\$|CA\\$|A\\$|CN\u00a5)|[$\u20ac\u00a3\u00a5\u20b9]|(?<![A-Za-z])"
                  "(?:USD|EUR|GBP|JPY|CNY|CAD|AUD|INR|CHF|SEK|NOK|DKK|PLN|CZK|HUF|RON|BGN|TRY|ILS|AED|SAR|"
                  "QAR|KWD|ZAR|EGP|NGN|KES|BRL|MXN|ARS|CLP|COP|KRW|TWD|HKD|SGD|MYR|THB|IDR|PHP|VND|NZD|PKR|"
                  "BDT|UAH|RUB|ISK)(?![A-Za-z])",
              "find_price spells out this currency-token pattern");

constexpr std::string_view CODES =
    "USD EUR GBP JPY CNY CAD AUD INR CHF SEK NOK DKK PLN CZK HUF RON BGN TRY ILS AED SAR QAR KWD ZAR "
    "EGP NGN KES BRL MXN ARS CLP COP KRW TWD HKD SGD MYR THB IDR PHP VND NZD PKR BDT UAH RUB ISK";

constexpr unsigned code_index(char32_t a, char32_t b, char32_t c) noexcept {
  return ((a - 'A') * 26 + (b - 'A')) * 26 + (c - 'A');
}

constexpr std::size_t CODE_SLOTS = 26 * 26 * 26;

// One bit per three-letter upper-case code: set for the codes of T.
constexpr std::array<std::uint64_t, (CODE_SLOTS + 63) / 64> CODE_BITS = [] {
  std::array<std::uint64_t, (CODE_SLOTS + 63) / 64> bits{};
  for (std::size_t i = 0; i + 3 <= CODES.size(); i += 4) {
    const unsigned k = code_index(static_cast<char32_t>(CODES[i]), static_cast<char32_t>(CODES[i + 1]),
                                  static_cast<char32_t>(CODES[i + 2]));
    bits[k / 64] |= std::uint64_t{1} << (k % 64);
  }
  return bits;
}();

constexpr bool is_code(char32_t a, char32_t b, char32_t c) noexcept {
  const unsigned k = code_index(a, b, c);
  return ((CODE_BITS[k / 64] >> (k % 64)) & 1U) != 0;
}

constexpr char32_t YEN = 0xA5;
constexpr char32_t EURO = 0x20AC;
constexpr char32_t POUND = 0xA3;
constexpr char32_t RUPEE = 0x20B9;
constexpr char32_t NO_LETTER = 0;

// The upper-case ASCII letter that `c` matches under the engine's case
// folding, or NO_LETTER.
constexpr char32_t letter_of(char32_t c) noexcept {
  if (c >= 'A' && c <= 'Z') return c;
  if (c >= 'a' && c <= 'z') return c - ('a' - 'A');
  switch (c) {
    case 0x212A: return 'K';
    case 0x017F: return 'S';
    case 0x0130: case 0x0131: return 'I';
    default: return NO_LETTER;
  }
}


unsigned char byte(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

bool letter_before(std::string_view s, std::size_t p) noexcept {
  if (p == 0) return false;
  return letter_of(platform::text::decode_utf8_back(s, p)) != NO_LETTER;
}

constexpr std::size_t NO_TOKEN = std::string_view::npos;

// End of the token T matches at `p` (< s.size()), or NO_TOKEN.
std::size_t token_end(std::string_view s, std::size_t p) noexcept {
  std::size_t i = p;
  const char32_t c0 = platform::text::decode_utf8(s, i);
  if (c0 == '$' || c0 == EURO || c0 == POUND || c0 == YEN || c0 == RUPEE) return i;
  const char32_t l0 = letter_of(c0);
  if (l0 == NO_LETTER || i == s.size() || letter_before(s, p)) return NO_TOKEN;
  const char32_t c1 = platform::text::decode_utf8(s, i);
  if (l0 == 'A' && c1 == '$') return i;
  const char32_t l1 = letter_of(c1);
  if (l1 == NO_LETTER || i == s.size()) return NO_TOKEN;
  const char32_t c2 = platform::text::decode_utf8(s, i);
  if ((c2 == '$' && ((l0 == 'U' && l1 == 'S') || (l0 == 'C' && l1 == 'A'))) ||
      (c2 == YEN && l0 == 'C' && l1 == 'N'))
    return i;
  const char32_t l2 = letter_of(c2);
  if (l2 == NO_LETTER || !is_code(l0, l1, l2)) return NO_TOKEN;
  if (i < s.size()) {
    std::size_t next = i;
    if (letter_of(platform::text::decode_utf8(s, next)) != NO_LETTER) return NO_TOKEN;
  }
  return i;
}

// Start of the whitespace run that ends at `end`.
inline std::size_t space_run_start(std::string_view s, std::size_t end) noexcept {
  while (end > 0) {
    if (byte(s, end - 1) < 0x80) {
      if (!is_space(byte(s, end - 1))) break;
      --end;
      continue;
    }
    std::size_t at = end;
    if (!is_space(platform::text::decode_utf8_back(s, at))) break;
    end = at;
  }
  return end;
}

// End of the whitespace run that starts at `begin`.
inline std::size_t space_run_end(std::string_view s, std::size_t begin) noexcept {
  while (begin < s.size()) {
    if (byte(s, begin) < 0x80) {
      if (!is_space(byte(s, begin))) break;
      ++begin;
      continue;
    }
    std::size_t next = begin;
    if (!is_space(platform::text::decode_utf8(s, next))) break;
    begin = next;
  }
  return begin;
}

std::size_t digits_end(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && platform::ascii::is_digit(s[i])) ++i;
  return i;
}

}  // namespace

std::string_view strip_valid(std::string_view s) noexcept {
  const std::size_t b = space_run_end(s, 0);
  const std::size_t e = b == s.size() ? b : space_run_start(s, s.size());
  return s.substr(b, e - b);
}

PriceMatch find_price(std::string_view s, std::size_t first_digit) noexcept {
  PriceMatch m;
  if (first_digit >= s.size()) return m;

  // Prefix: a token that ends where the whitespace before the digit begins,
  // tried from the leftmost of the three possible starts.
  const std::size_t run = space_run_start(s, first_digit);
  std::array<std::size_t, 3> starts{};
  std::size_t count = 0;
  for (std::size_t at = run; count < starts.size() && at > 0; ++count) {
    (void)platform::text::decode_utf8_back(s, at);
    starts[count] = at;
  }
  for (std::size_t k = count; k-- > 0;) {
    if (token_end(s, starts[k]) == run) {
      m.prefix = s.substr(starts[k], run - starts[k]);
      break;
    }
  }

  // Number: digit runs joined by one comma, dot or whitespace character each.
  std::size_t end = digits_end(s, first_digit);
  std::size_t separators = 0;
  while (end < s.size()) {
    std::size_t next = end;
    const char32_t c = platform::text::decode_utf8(s, next);
    if (!(c == ',' || c == '.' || is_space(c)) || next == s.size() || !platform::ascii::is_digit(s[next])) break;
    if (++separators > MAX_MATCHED_SEPARATORS) {
      m.status = PriceMatch::Status::deferred;
      return m;
    }
    end = digits_end(s, next);
  }
  m.number = s.substr(first_digit, end - first_digit);

  // Suffix: one try after the whitespace that follows the number.
  const std::size_t at = space_run_end(s, end);
  if (at < s.size()) {
    const std::size_t token = token_end(s, at);
    if (token != NO_TOKEN) m.suffix = s.substr(at, token - at);
  }
  m.status = PriceMatch::Status::found;
  return m;
}

}  // namespace quorvant::commerce::detail
