#include "quorvant/commerce/normalise/price_normalizer.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/commerce/normalise/detail/price_pattern.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/parser.hpp"
#include "quorvant/platform/numbers.hpp"

namespace {

using quorvant::commerce::PriceNormalizer;
using namespace std::string_literals;

struct Case {
  std::string raw;
  std::optional<std::string> hint;
  std::optional<double> amount;  // nullopt: no price
  std::string currency;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto hint = c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt;
    const auto p = PriceNormalizer::parse(c.raw, hint);
    const std::string label = "raw \"" + c.raw + "\" hint " + (c.hint ? "\"" + *c.hint + "\"" : "none");
    if (!c.amount) {
      EXPECT_FALSE(p.has_value()) << label << " gave " << p->amount << " " << p->currency;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << label;
    EXPECT_EQ(p->amount, *c.amount) << label;
    EXPECT_EQ(p->currency, c.currency) << label;
  }
}

TEST(PriceNormalizer, NationalFormatsPickTheDecimalSeparator) {
  expect_cases({
      {"$1,299.00", {}, 1299.0, "USD"},
      {"1.299,00 \u20ac", {}, 1299.0, "EUR"},
      {"\u00a312.5", {}, 12.5, "GBP"},
      {"12,99", {}, 12.99, "USD"},
      {"12,5", {}, 125.0, "USD"},  // one digit after a lone comma: thousands
      {"1,234", {}, 1234.0, "USD"},
      {"1,234,567", {}, 1234567.0, "USD"},
      {"1.234", {}, 1.23, "USD"},  // a lone dot is always the decimal point
      {"1.234.567", {}, {}, ""},
      {"1.234.567,89", {}, 1234567.89, "USD"},
      {"1,234.567.8", {}, {}, ""},
      {"12.345,6", {}, 12345.6, "USD"},
      {"1.2,3", {}, 12.3, "USD"},
      {"1,2,3", {}, 123.0, "USD"},
      {"1 234,56", {}, 1234.56, "USD"},
      {"1 234 567", {}, 1234567.0, "USD"},
      {"1\u00a0234,56", {}, {}, ""},  // a no-break space stays in the number
      {"1\t234", {}, {}, ""},
      {"\u00a51,500", {}, 1500.0, "JPY"},
      {"CHF 12.50", {}, 12.5, "CHF"},
      {"\u20ac1.299", {}, 1.3, "EUR"},
      {"\u20b9 1,00,000", {}, 100000.0, "INR"},
      {"1_000", {}, 1.0, "USD"},
      {"12 ,50", {}, 12.0, "USD"},
      {"1,,234", {}, 1.0, "USD"},  // a separator must be followed by a digit
      {"-5", {}, 5.0, "USD"},      // the number never holds a sign
  });
}

TEST(PriceNormalizer, RoundsTheExactValueHalvesToEven) {
  expect_cases({
      {"0.125", {}, 0.12, "USD"},
      {"2.675", {}, 2.67, "USD"},  // 2.675 is stored slightly below
      {"0.005", {}, 0.01, "USD"},  // 0.005 is stored slightly above
      {"1.005", {}, 1.0, "USD"},
      {"0.375", {}, 0.38, "USD"},  // exact halves go to the even neighbour
      {"0.625", {}, 0.62, "USD"},
      {"8.0250", {}, 8.03, "USD"},  // 8.025 is stored slightly above
      {"999999999.995", {}, 1000000000.0, "USD"},
  });
}

TEST(PriceNormalizer, CurrencyComesFromPrefixSuffixHintThenDefault) {
  expect_cases({
      {"19.99", "eur"s, 19.99, "EUR"},
      {"19.99", "\u20ac"s, 19.99, "EUR"},
      {"19.99", {}, 19.99, "USD"},
      {"19.99", ""s, 19.99, "USD"},  // an empty hint counts as none
      {"19.99", " eur "s, 19.99, "EUR"},
      {"19.99", "  "s, 19.99, ""},  // a blank hint is given: its stripped key is empty
      {"19.99", "\u00df"s, 19.99, "SS"},  // full upper case
      {"19.99", "kr"s, 19.99, "KR"},
      {"\u00a35", "USD"s, 5.0, "GBP"},  // a token in the text beats the hint
      {"$5 EUR", {}, 5.0, "USD"},      // the prefix beats the suffix
      {"USD12 EUR", {}, 12.0, "USD"},
      {"12 chf", {}, 12.0, "CHF"},  // unknown token: upper-cased code
      {"5cad", {}, 5.0, "CAD"},
      {"5\u20ac", {}, 5.0, "EUR"},
      {"\u20ac 5", {}, 5.0, "EUR"},
      {"From 20 to 30 EUR", {}, 20.0, "USD"},  // the token belongs to the second number
      {"From 20 to 30 EUR", "gbp"s, 20.0, "GBP"},
  });
}

TEST(PriceNormalizer, CurrencyTokensNeedTheirBoundaries) {
  expect_cases({
      {"us$10", {}, 10.0, "USD"},
      {"CN\u00a588", {}, 88.0, "CNY"},
      {"ca$ 9.99", {}, 9.99, "CAD"},
      {"A$5", {}, 5.0, "AUD"},
      {"R$ 10,00", {}, 10.0, "USD"},  // "R$" is no token, but "$" is
      {"XEUR 10", {}, 10.0, "USD"},
      {"10 EURO", {}, 10.0, "USD"},
      {"xcad5", {}, 5.0, "USD"},
      {"JPY1,500", {}, 1500.0, "JPY"},
      // Case-insensitive matching admits letters whose case partners are
      // ASCII; the code is then the full upper case of the token.
      {"\u0131nr 5", {}, 5.0, "INR"},
      {"\u0130nr 5", {}, 5.0, "\u0130NR"},
      {"5 \u017fek", {}, 5.0, "SEK"},
      {"\u212aRW 5", {}, 5.0, "\u212aRW"},
  });
}

TEST(PriceNormalizer, NothingToParseGivesNone) {
  EXPECT_FALSE(PriceNormalizer::parse(std::nullopt).has_value());
  expect_cases({
      {"", {}, {}, ""},
      {"   ", {}, {}, ""},
      {"\u3000\n", {}, {}, ""},
      {"N/A", {}, {}, ""},
      {"Price on request \u20ac", "EUR"s, {}, ""},
      {"\u0661\u0662\u0663", {}, {}, ""},  // only ASCII digits make a number
  });
}

TEST(PriceNormalizer, RawIsTheStrippedText) {
  struct RawCase {
    std::string in, raw;
    double amount;
  } cases[] = {
      {"  $5  ", "$5", 5.0},
      {"\u00a0$5\u3000", "$5", 5.0},
      {"\x1f" "5 EUR\x1c", "5 EUR", 5.0},
      {"From 20 to 30 EUR", "From 20 to 30 EUR", 20.0},
      {"\xff$5", "\ufffd$5", 5.0},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) {
    const auto p = PriceNormalizer::parse(c.in);
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->raw, c.raw) << c.in;
    EXPECT_EQ(p->amount, c.amount) << c.in;
  }
  const auto bad_hint = PriceNormalizer::parse("5", "\xfe"s);
  ASSERT_TRUE(bad_hint.has_value());
  EXPECT_EQ(bad_hint->currency, "\ufffd");
}

TEST(PriceNormalizer, EveryNumberReadsAsTheGeneralReadingRounded) {
  // Short prices take shortcuts; they must agree with read_decimal then
  // round2 on both sides of their limits (12 digits; two after the point),
  // also where the digits past the second decimal are exactly half a unit
  // (every other number below ends in 5 or 50...0).
  std::mt19937 rng(7);
  for (int i = 0; i < 40000; ++i) {
    const int int_digits = 1 + static_cast<int>(rng() % 15);
    const int frac_digits = static_cast<int>(rng() % 12);
    std::string n;
    for (int d = 0; d < int_digits; ++d) n += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0) {
      n += '.';
      for (int d = 0; d < frac_digits; ++d) n += static_cast<char>('0' + rng() % 10);
      if (i % 2 == 1 && frac_digits >= 3) n.replace(n.size() - static_cast<std::size_t>(frac_digits - 2),
                                                    std::string::npos,
                                                    "5" + std::string(static_cast<std::size_t>(frac_digits - 3), '0'));
    }
    const auto p = PriceNormalizer::parse(n);
    ASSERT_TRUE(p.has_value()) << n;
    EXPECT_EQ(p->amount, quorvant::platform::numbers::round2(*quorvant::platform::numbers::read_decimal(n))) << n;
  }
}

TEST(PriceNormalizer, LongTextsAndHugeNumbers) {
  const auto late = PriceNormalizer::parse(std::string(20000, 'a') + " $5");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->amount, 5.0);
  EXPECT_EQ(late->currency, "USD");

  std::string spaced;
  for (int i = 0; i < 12000; ++i) spaced += "1 ";
  spaced += "EUR";
  const auto huge = PriceNormalizer::parse(spaced);
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf(huge->amount));
  EXPECT_EQ(huge->currency, "EUR");
}

TEST(PriceNormalizer, PatternHasThreeGroupsAndTakesWholeNumbers) {
  const auto& re = PriceNormalizer::PRICE_PATTERN;
  EXPECT_EQ(re.group_count(), 3U);
  struct GroupCase {
    std::string_view subject, number;
  } cases[] = {
      {"1,234.56", "1,234.56"}, {"1.234,56", "1.234,56"}, {"1 234", "1 234"},
      {"12", "12"},             {"1,,234", "1"},          {"-12", "12"},
  };
  for (const auto& c : cases) {
    const auto m = re.search(c.subject);
    ASSERT_TRUE(m.has_value()) << c.subject;
    EXPECT_EQ(m->group_or_empty(2), c.number) << c.subject;
  }
  const auto m = re.search("EUR 5 $");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group_or_empty(1), "EUR");
  EXPECT_EQ(m->group_or_empty(3), "$");
}

TEST(PriceNormalizer, TokenPatternWithGroupsFailsToLoad) {
  using quorvant::ValueError;
  using quorvant::commerce::detail::make_price_pattern;
  EXPECT_EQ(make_price_pattern(quorvant::parser::CURRENCY_TOKEN_PATTERN).group_count(), 3U);
  EXPECT_THROW((void)make_price_pattern("(USD|EUR)"), ValueError);
  EXPECT_THROW((void)make_price_pattern("[USD"), ValueError);
}

TEST(PriceNormalizer, AnotherTokenPatternIsSearchedWithTheEngine) {
  using quorvant::commerce::detail::make_price_pattern;
  using quorvant::commerce::detail::parse_with_pattern;
  // With the built-in token pattern the engine's search agrees with parse().
  const auto builtin = make_price_pattern(quorvant::parser::CURRENCY_TOKEN_PATTERN);
  for (std::string raw : {"$1,299.00", "1.299,00 \u20ac", "  \u00a35  ", "From 20 to 30 EUR", "12,5", "1.234.567",
                          "N/A", "", "   ", "12 chf", "1 234,56", "\xff 12 USD"}) {
    EXPECT_EQ(parse_with_pattern(builtin, raw, "eur"), PriceNormalizer::parse(raw, "eur")) << raw;
  }
  EXPECT_EQ(parse_with_pattern(builtin, std::nullopt), std::nullopt);
  // A host's own tokens: unknown ones pass upper-cased, others are not tokens.
  const auto host = make_price_pattern("z\u0142|kr");
  const auto zloty = parse_with_pattern(host, "1 299,50 z\u0142");
  ASSERT_TRUE(zloty);
  EXPECT_EQ(zloty->amount, 1299.5);
  EXPECT_EQ(zloty->currency, "Z\u0141");
  EXPECT_EQ(parse_with_pattern(host, "\u20ac12", "SEK")->currency, "SEK");
}

TEST(PriceNormalizer, ConcurrentCallsAgree) {
  const std::vector<std::string> texts{"$1,299.00", "1.299,00 \u20ac", "CHF 12.50", "N/A",
                                       std::string(12000, 'x') + " 1 234,56 kr"};
  std::vector<std::optional<quorvant::models::NormalizedPrice>> expected;
  for (const auto& t : texts) expected.push_back(PriceNormalizer::parse(t));
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (PriceNormalizer::parse(texts[i]) != expected[i]) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  ASSERT_TRUE(expected[4].has_value());
  EXPECT_EQ(expected[4]->amount, 1234.56);
}

}  // namespace
