#include "quorvant/commerce/normalise/detail/price_match.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/escaped.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::PriceNormalizer;
using quorvant::commerce::detail::find_price;
using quorvant::commerce::detail::MAX_MATCHED_SEPARATORS;
using quorvant::commerce::detail::PriceMatch;
namespace text = quorvant::platform::text;
namespace numbers = quorvant::platform::numbers;

std::string utf8(char32_t c) {
  std::string out;
  quorvant::platform::text::append_utf8(out, c);
  return out;
}

using quorvant::testing::escaped;

std::size_t first_digit(std::string_view s) {
  const auto it = std::find_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  return it == s.end() ? std::string_view::npos : static_cast<std::size_t>(it - s.begin());
}

// A group as offset and length in the subject, or -1 when it did not take part.
std::pair<long, long> span(std::string_view subject, std::optional<std::string_view> g) {
  if (!g || g->empty()) return {-1, -1};
  return {static_cast<long>(g->data() - subject.data()), static_cast<long>(g->size())};
}

// The hand matcher against the pattern itself on one valid UTF-8 subject;
// empty when they agree, else what differed.
std::string difference(std::string_view s) {
  const auto m = PriceNormalizer::PRICE_PATTERN.search(s);
  const PriceMatch h = find_price(s, first_digit(s));
  if (h.status == PriceMatch::Status::deferred) return "deferred";
  if (!m) return h.status == PriceMatch::Status::none ? "" : "hand matcher found a match, the pattern none";
  if (h.status != PriceMatch::Status::found) return "pattern matched, hand matcher found none";
  for (std::size_t g = 1; g <= 3; ++g) {
    const std::string_view hand = g == 1 ? h.prefix : g == 2 ? h.number : h.suffix;
    if (span(s, m->group(g)) != span(s, hand)) {
      return "group " + std::to_string(g) + ": pattern \"" + escaped(m->group_or_empty(g)) + "\", hand \"" +
             escaped(hand) + "\"";
    }
  }
  return "";
}

bool is_scalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

constexpr std::string_view CODES[] = {
    "USD", "EUR", "GBP", "JPY", "CNY", "CAD", "AUD", "INR", "CHF", "SEK", "NOK", "DKK", "PLN", "CZK", "HUF", "RON",
    "BGN", "TRY", "ILS", "AED", "SAR", "QAR", "KWD", "ZAR", "EGP", "NGN", "KES", "BRL", "MXN", "ARS", "CLP", "COP",
    "KRW", "TWD", "HKD", "SGD", "MYR", "THB", "IDR", "PHP", "VND", "NZD", "PKR", "BDT", "UAH", "RUB", "ISK"};
const std::vector<std::string> PREFIXED = {"US$", "CA$", "A$", "CN\u00a5"};
const std::vector<std::string> SYMBOLS = {"$", "\u20ac", "\u00a3", "\u00a5", "\u20b9"};

// Runs `difference` on subjects assembled in one reused buffer (the
// exhaustive tests below build millions) and reports the first failures.
class Checker {
 public:
  void check(std::string_view before, char32_t c, std::string_view after) {
    subject_.assign(before);
    subject_ += utf8(c);
    subject_ += after;
    const std::string diff = difference(subject_);
    if (diff.empty()) return;
    ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " in \"" << escaped(subject_)
                  << "\": " << diff;
    ++failures_;
  }
  [[nodiscard]] bool too_many() const { return failures_ >= 20; }

 private:
  std::string subject_;
  int failures_ = 0;
};

// Every code point in the places where a character class decides: before and
// after a code (letters), as a symbol, as a separator, inside the whitespace
// runs around the number. Each subject has one variable character. Every
// code point of the first two planes, where all cased letters, symbols and
// spaces are, and a sample of the planes above them (ideographs, private use).
TEST(PriceMatch, CodePointsInEveryClassPosition) {
  Checker check;
  const auto in_every_place = [&](char32_t c) {
    if (!is_scalar(c)) return;
    check.check("", c, "usd5");
    check.check("5 usd", c, "");
    check.check("", c, "5");
    check.check("5", c, "");
    check.check("1", c, "2");
    check.check("eur", c, "5");
    check.check("5", c, "eur");
    check.check("", c, "a$5");
  };
  constexpr char32_t SAMPLED_FROM = 0x20000;
  constexpr char32_t STRIDE = 97;
  for (char32_t c = 0; c < SAMPLED_FROM && !check.too_many(); ++c) in_every_place(c);
  for (char32_t c = SAMPLED_FROM; c <= 0x10FFFF && !check.too_many(); c += STRIDE) in_every_place(c);
  in_every_place(0x10FFFF);
}

// Code points of the scripts with letter case (and the letter-like symbols),
// plus every code point the engine counts as a letter, in every letter
// position of a code or prefixed token: each matches there exactly when the
// engine folds it to that letter. A code point outside the engine's letter
// class, which the test above pins down, cannot fold to an ASCII letter.
TEST(PriceMatch, CasedCodePointsInEveryLetterPosition) {
  std::vector<std::string> tokens(std::begin(CODES), std::end(CODES));
  tokens.insert(tokens.end(), PREFIXED.begin(), PREFIXED.end());
  // One token per letter and position is enough: the letter set is per letter.
  std::vector<std::pair<std::string, std::size_t>> places;
  bool seen[26][3] = {};
  for (const std::string& t : tokens) {
    for (std::size_t i = 0; i < t.size() && i < 3; ++i) {
      const char l = t[i];
      if (l < 'A' || l > 'Z' || seen[l - 'A'][i]) continue;
      seen[l - 'A'][i] = true;
      places.emplace_back(t, i);
    }
  }
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x0000, 0x058F}, {0x10A0, 0x10FF}, {0x13A0, 0x13FF}, {0x1C80, 0x1CBF}, {0x1D00, 0x1FFF},
      {0x2100, 0x218F}, {0x24B6, 0x24E9}, {0x2C00, 0x2D2F}, {0xA640, 0xA7FF}, {0xAB30, 0xABBF},
      {0xFB00, 0xFB06}, {0xFF00, 0xFF5F}, {0x10400, 0x1044F}, {0x1D400, 0x1D7FF}, {0x1E900, 0x1E94F}};
  Checker check;
  for (const auto& [from, to] : ranges) {
    for (char32_t c = from; c <= to && !check.too_many(); ++c) {
      for (const auto& [token, i] : places) {
        check.check("5 " + token.substr(0, i), c, token.substr(i + 1));
        check.check(token.substr(0, i), c, token.substr(i + 1) + " 5");
      }
    }
  }
}

// Texts built from the pieces that matter: numbers in every separator form,
// every token in random letter case (with the non-ASCII letters that fold to
// K, S and I), tokens glued to letters and digits, several prices, and
// whitespace of every kind, plus near misses.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    const std::size_t pieces = 1 + pick(9);
    for (std::size_t i = 0; i < pieces; ++i) s += piece();
    return s;
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

 private:
  std::string piece() {
    switch (pick(9)) {
      case 0: case 1: return number();
      case 2: case 3: return token();
      case 4: return one_of(SPACES);
      case 5: return one_of(SPACES) + one_of(SPACES);
      case 6: return one_of(LETTERS);
      case 7: return one_of(OTHER);
      default: return one_of(SEPARATORS);
    }
  }

  std::string number() {
    std::string s;
    const std::size_t runs = 1 + pick(4);
    for (std::size_t r = 0; r < runs; ++r) {
      if (r > 0) s += one_of(SEPARATORS);
      const std::size_t digits = 1 + pick(4);
      for (std::size_t d = 0; d < digits; ++d) s += static_cast<char>('0' + pick(10));
    }
    return s;
  }

  std::string token() {
    std::string t;
    switch (pick(4)) {
      case 0: t = std::string(CODES[pick(std::size(CODES))]); break;
      case 1: t = one_of(PREFIXED); break;
      case 2: t = one_of(SYMBOLS); break;
      default: {  // a near miss: a code with one letter changed or cut
        t = std::string(CODES[pick(std::size(CODES))]);
        if (pick(2) == 0) t[pick(3)] = static_cast<char>('A' + pick(26));
        else t.resize(2);
      }
    }
    std::string out;
    for (char c : t) out += letter_variant(c);
    return out;
  }

  // `c` in a random case, or a non-ASCII letter the engine folds to it.
  std::string letter_variant(char c) {
    if (c < 'A' || c > 'Z') return std::string(1, c);
    switch (pick(6)) {
      case 0: return std::string(1, static_cast<char>(c - 'A' + 'a'));
      case 1:
        if (c == 'K') return "\u212a";
        if (c == 'S') return "\u017f";
        if (c == 'I') return pick(2) == 0 ? "\u0130" : "\u0131";
        return std::string(1, c);
      default: return std::string(1, c);
    }
  }

  inline static const std::vector<std::string> SPACES = {
      " ", " ", "\t", "\n", "\x0b", "\x1c", "\x1f", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2009", "\u200a",
      "\u2028", "\u202f", "\u205f", "\u3000", "\u180e", "\u200b", "\ufeff"};
  inline static const std::vector<std::string> SEPARATORS = {",", ".", " ", ",", ".", " ", "\u00a0", "\t", ",,",
                                                             ". ", "\u3000", "_", "'", "\u066b"};
  inline static const std::vector<std::string> LETTERS = {
      "a", "x", "Z", "k", "s", "i", "\u212a", "\u017f", "\u0130", "\u0131", "\u00e9", "\u00df", "\u212b",
      "\u03bc", "\u0434", "\u4e2d", "kr", "z\u0142", "R", "From ", "Now ", "was "};
  inline static const std::vector<std::string> OTHER = {
      "-", "+", "(", ")", "/", "~", "\u2013", "\u00b7", "0", "\u0661", "\ufffd", "\U0001f4b0", "\u00a2",
      "\u20a9", "\u00a4", "\u0024\u0024", "*", "\u0301"};

  std::mt19937 rng_;
};

TEST(PriceMatch, GeneratedTextsMatchAsThePatternDoes) {
  Generator gen(20261218);
  int failures = 0;
  for (int i = 0; i < 200'000 && failures < 20; ++i) {
    const std::string s = gen.text();
    const std::string diff = difference(s);
    if (!diff.empty()) {
      ADD_FAILURE() << "subject \"" << escaped(s) << "\": " << diff;
      ++failures;
    }
  }
}

TEST(PriceMatch, StripAgreesWithTheTextHelper) {
  Generator gen(99);
  for (int i = 0; i < 20'000; ++i) {
    std::string s = gen.text();
    if (gen.pick(2) == 0) s = " \u3000" + s + "\u2029\t";
    const std::string_view want = text::strip(s), got = quorvant::commerce::detail::strip_valid(s);
    ASSERT_EQ(span(s, got), span(s, want)) << "text \"" << escaped(s) << "\"";
  }
}

TEST(PriceMatch, ChosenSubjects) {
  const char* const subjects[] = {
      "",  "5", "abc", "US$5", "XUS$5", "xCA$5", "CA$ 5", "xA$5", "CN\u00a5 5", "USD$5", "USD 5 $", "5USD",
      "5USDX", "5 USD5", "$ \u00a0 5", "1,,234", "1, 234", "1 ,234", "-12", "12 \u180e EUR",
      "\u212aRW 5", "\u0130NR 5", "\u0131nr5", "5 \u017fek", "5 SE\u212a", "\u00dfEK 5", "ISK5", "5ISK\u0131",
      "From 20 to 30 EUR", "Now $24.99 (was $39.99)", "R$ 1.299,90", "EUR 1.099,-", "kr 1 299",
  };
  for (const char* s : subjects) EXPECT_EQ(difference(s), "") << "subject \"" << escaped(s) << "\"";
}

// Past the bound the engine decides: it still matches where its stack lasts,
// and finds nothing once the number outgrows it.
TEST(PriceMatch, LongNumbersAreLeftToTheEngineWhereItsStackBites) {
  const auto digits_and_separators = [](std::size_t separators, std::string_view sep) {
    std::string s = "1";
    for (std::size_t i = 0; i < separators; ++i) {
      s += sep;
      s += '2';
    }
    return s + " EUR";
  };
  const std::string at_bound = digits_and_separators(MAX_MATCHED_SEPARATORS, " ");
  EXPECT_EQ(find_price(at_bound, 0).status, PriceMatch::Status::found);
  EXPECT_EQ(difference(at_bound), "");

  const std::string past = digits_and_separators(MAX_MATCHED_SEPARATORS + 1, ",");
  EXPECT_EQ(find_price(past, 0).status, PriceMatch::Status::deferred);
  const auto priced = PriceNormalizer::parse(past);
  ASSERT_TRUE(priced.has_value());
  EXPECT_EQ(priced->currency, "EUR");

  const std::string huge = digits_and_separators(8 * MAX_MATCHED_SEPARATORS, " ");
  ASSERT_FALSE(PriceNormalizer::PRICE_PATTERN.search(huge).has_value());
  EXPECT_FALSE(PriceNormalizer::parse(huge).has_value());
}

// The whole operation, written plainly on the pattern, as it read before the
// hand matcher and the number shortcuts.
std::optional<quorvant::models::NormalizedPrice> reference_parse(std::string_view raw,
                                                                 std::optional<std::string_view> hint) {
  std::string repaired;
  const std::string_view stripped = text::strip(text::ensure_utf8(raw, repaired));
  if (stripped.empty()) return std::nullopt;
  const auto m = PriceNormalizer::PRICE_PATTERN.search(stripped);
  if (!m) return std::nullopt;
  std::string n;
  for (char c : m->group_or_empty(2))
    if (c != ' ') n += c;
  const bool comma = n.find(',') != std::string::npos, dot = n.find('.') != std::string::npos;
  const auto erase_all = [&](char c) { n.erase(std::remove(n.begin(), n.end(), c), n.end()); };
  if (comma && dot) {
    if (n.find(',') < n.find('.')) {
      erase_all(',');
    } else {
      erase_all('.');
      std::replace(n.begin(), n.end(), ',', '.');
    }
  } else if (comma) {
    const std::size_t at = n.find(',');
    if (n.find(',', at + 1) == std::string::npos && text::length(std::string_view(n).substr(at + 1)) == 2) {
      n[at] = '.';
    } else {
      erase_all(',');
    }
  }
  const auto value = numbers::read_decimal(n);
  if (!value) return std::nullopt;
  std::string_view symbol = m->group_or_empty(1);
  if (symbol.empty()) symbol = m->group_or_empty(3);
  if (symbol.empty()) symbol = hint && !hint->empty() ? *hint : "USD";
  std::string storage;
  const std::string key(text::strip(text::upper(text::ensure_utf8(symbol, storage))));
  const auto code = quorvant::commerce::currency_for(key);
  return quorvant::models::NormalizedPrice{std::string(stripped), numbers::round2(*value),
                                           code ? std::string(*code) : key};
}

TEST(PriceMatch, ParseAgreesWithThePlainReading) {
  Generator gen(7);
  const std::vector<std::optional<std::string>> hints = {std::nullopt, "", "eur", " gbp ", "\u20ac", "kr", "\xff",
                                                         "\u00df", "  "};
  const std::vector<std::string> bad_bytes = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  int failures = 0;
  for (int i = 0; i < 50'000 && failures < 20; ++i) {
    std::string raw = gen.text();
    if (gen.pick(4) == 0) raw.insert(gen.pick(raw.size() + 1), gen.one_of(bad_bytes));
    if (gen.pick(4) == 0) raw = " \u00a0" + raw + "\u3000\n";
    const auto& hint = gen.one_of(hints);
    const auto h = hint ? std::optional<std::string_view>(*hint) : std::nullopt;
    const auto got = PriceNormalizer::parse(raw, h);
    const auto want = reference_parse(raw, h);
    if (got != want) {
      ADD_FAILURE() << "raw \"" << escaped(raw) << "\" hint " << (hint ? escaped(*hint) : "none") << ": got "
                    << (got ? got->raw + " " + std::to_string(got->amount) + " " + got->currency : "none") << ", want "
                    << (want ? want->raw + " " + std::to_string(want->amount) + " " + want->currency : "none");
      ++failures;
    }
  }
}

}  // namespace
