/*
 * Pins down the word tables, currency lookup and page patterns of the commerce vocabulary. Table
 * tests check sizes, letter case and sample members, so an edit to a table may need a matching
 * edit here. Pattern tests search short snippets and compare the captured groups, and the last one
 * builds a price pattern around the parser's currency tokens. The tests only read shared constants
 * and do not depend on their order.
 */
#include "quorvant/commerce/vocabulary/vocabulary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/parser.hpp"
#include "support/regex_helpers.hpp"

namespace {

using namespace quorvant::commerce;
using quorvant::platform::Regex;
using quorvant::platform::RegexFlags;

// Looks for ASCII capitals only; other bytes pass, and so does an empty set, which the size check
// beside it catches.
bool all_lower(const TextSet& set) {
  return std::all_of(set.begin(), set.end(), [](std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  });
}

TEST(VocabularyTables, CountsAndCase) {
  // The set is held by reference, so the checks run on the table itself and not on a copy.
  struct Case {
    const char* name;
    const TextSet& set;
    std::size_t size;
  } cases[] = {
      {"MARKETPLACE_DOMAINS", MARKETPLACE_DOMAINS, 19}, {"RESELLER_DOMAINS", RESELLER_DOMAINS, 10},
      {"SOCIAL_DOMAINS", SOCIAL_DOMAINS, 9},           {"EDITORIAL_DOMAINS", EDITORIAL_DOMAINS, 6},
      {"PORTFOLIO_DOMAINS", PORTFOLIO_DOMAINS, 7},     {"GENERIC_TITLES", GENERIC_TITLES, 12},
      {"TRACKING_PARAMS", TRACKING_PARAMS, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.size(), c.size) << c.name;
    EXPECT_TRUE(all_lower(c.set)) << c.name;
  }
  // The link unwrapper's filter holds tracking names of 1 to 63 bytes.
  for (std::string_view e : TRACKING_PARAMS) EXPECT_TRUE(!e.empty() && e.size() <= 63) << e;
  // The path patterns are an ordered list, so the ends are checked: an entry put before "/blog" or
  // after "/hub/" shows up here.
  EXPECT_EQ(ARTICLE_PATH_PATTERNS.front(), "/blog");
  EXPECT_EQ(ARTICLE_PATH_PATTERNS.back(), "/hub/");
  EXPECT_EQ(CATALOG_PATH_PATTERNS.back(), "/w/");
}

// Near misses matter as much as hits: "amazon.co.jp" does not bring in "amazon.es", and "shoe"
// does not cover "shoe store". "utm_id" and "ref" are absent, which is why the link unwrapper
// leaves them in a query.
TEST(VocabularyTables, Memberships) {
  struct Case {
    const TextSet& set;
    const char* value;
    bool member;
  } cases[] = {
      {MARKETPLACE_DOMAINS, "amazon.co.jp", true}, {MARKETPLACE_DOMAINS, "mercadolivre.com.br", true},
      {MARKETPLACE_DOMAINS, "amazon.es", false},   {RESELLER_DOMAINS, "chrono24.com", true},
      {SOCIAL_DOMAINS, "x.com", true},             {SOCIAL_DOMAINS, "twitter.com", true},
      {EDITORIAL_DOMAINS, "medium.com", true},     {PORTFOLIO_DOMAINS, "github.io", true},
      {GENERIC_TITLES, "shoe", true},              {GENERIC_TITLES, "home", true},
      {GENERIC_TITLES, "clothing", true},          {GENERIC_TITLES, "shoe store", false},
      {GENERIC_TITLES, "Shoes", false},            {TRACKING_PARAMS, "source", true},
      {TRACKING_PARAMS, "utm_id", false},          {TRACKING_PARAMS, "ref", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.count(c.value) == 1, c.member) << c.value;
  }
}

// The lookup is exact and case-sensitive: "INR" is found and "usd" is not. The price pattern below
// does capture "usd" and "CHF", so a captured token need not have a code under that spelling.
TEST(VocabularyCurrency, TokensResolveToCodes) {
  struct Case {
    const char* token;
    std::optional<std::string_view> code;
  } cases[] = {
      {"$", "USD"},   {"US$", "USD"}, {"\u00a5", "JPY"}, {"CN\u00a5", "CNY"}, {"CA$", "CAD"},
      {"A$", "AUD"},  {"\u20ac", "EUR"}, {"\u00a3", "GBP"}, {"\u20b9", "INR"}, {"INR", "INR"},
      {"CHF", std::nullopt}, {"usd", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currency_for(c.token), c.code) << c.token;
  }
}

TEST(VocabularyPatterns, MetaPatterns) {
  // The no-break space after "META" counts as white space for the pattern. Some space is required,
  // or "<metaname" would pass as a tag.
  auto tag = detail::META_TAG_PATTERN.search("<META\u00a0name=\"x\" content=\"y\">");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->group(1), "name=\"x\" content=\"y\"");
  EXPECT_FALSE(detail::META_TAG_PATTERN.search("<metaname=\"x\">"));

  EXPECT_EQ(detail::META_PROP_PATTERN.search("NAME=\"og:title\"")->group(1), "og:title");
  EXPECT_EQ(detail::META_PROP_PATTERN.search("property='product:price:amount'")->group(1), "product:price:amount");
  EXPECT_FALSE(detail::META_PROP_PATTERN.search("property=\"\""));
  // An empty content still matches and gives an empty group, whereas an empty property name is no
  // match at all.
  EXPECT_EQ(detail::META_CONTENT_PATTERN.search("CONTENT=''")->group(1), "");
}

TEST(VocabularyPatterns, LdJsonScriptAnyCaseMultiLineFirstClose) {
  // Two scripts stand back to back so that a greedy body would run on to the second closing tag.
  // The line breaks in the first check that the body may span lines.
  std::string page =
      "<script TYPE=\"Application/LD+JSON\" id=a>\n{\"@type\": \"Product\"}\n</script>"
      "<script type='application/ld+json'>[]</script>";
  auto m = detail::LD_JSON_SCRIPT_PATTERN.search(page);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "\n{\"@type\": \"Product\"}\n");
  EXPECT_EQ(quorvant::testing::find_all(detail::LD_JSON_SCRIPT_PATTERN, page).size(), 2u);
  EXPECT_FALSE(detail::LD_JSON_SCRIPT_PATTERN.search("<script type=\"application/json\">{}</script>"));
  // Compares the pattern's source text only. Ignoring case and matching across lines are not
  // visible in it, so the searches above have to prove them.
  EXPECT_EQ(detail::LD_JSON_SCRIPT_PATTERN.pattern(),
            R"re(<script[^>]+type=["\']application/ld\+json["\'][^>]*>(.*?)</script>)re");
}

TEST(VocabularyPatterns, PricePatternNumberGroup) {
  // The price pattern as the price normaliser assembles it.
  const std::string T(quorvant::parser::CURRENCY_TOKEN_PATTERN);
  // Groups 1 and 3 hold a currency token before or after the number in group 2. A separator must
  // be followed by a digit, so "1,,234" stops at "1", while "1.234,56" is taken whole.
  const Regex price("(?:(" + T + ")\\s*)?([0-9]+(?:[,\\.\\s][0-9]+)*)(?:\\s*(" + T + "))?",
                    RegexFlags::ignore_case);
  // A capturing group inside the token pattern would shift the numbers used below, so the test
  // stops here if the count is not three.
  ASSERT_EQ(price.group_count(), 3u);
  struct Case {
    const char* in;
    std::optional<std::string_view> before, number, after;
  } cases[] = {
      {"1,234.56", std::nullopt, "1,234.56", std::nullopt},
      {"1.234,56", std::nullopt, "1.234,56", std::nullopt},
      {"1 234", std::nullopt, "1 234", std::nullopt},
      {"12", std::nullopt, "12", std::nullopt},
      {"1,,234", std::nullopt, "1", std::nullopt},
      {"-12.50", std::nullopt, "12.50", std::nullopt},
      {"$ 19.99", "$", "19.99", std::nullopt},
      {"19,99 \u20ac", std::nullopt, "19,99", "\u20ac"},
      {"US$5", "US$", "5", std::nullopt},
      {"CN\u00a5 88", "CN\u00a5", "88", std::nullopt},
      {"usd 12", "usd", "12", std::nullopt},
      {"12 eur", std::nullopt, "12", "eur"},
      {"XUSD 5", std::nullopt, "5", std::nullopt},
      {"1\u00a0234 kr", std::nullopt, "1\u00a0234", std::nullopt},
      {"CHF1\u202f000", "CHF", "1\u202f000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = price.search(c.in);
    ASSERT_TRUE(m) << c.in;
    EXPECT_EQ(m->group(1), c.before) << c.in;
    EXPECT_EQ(m->group(2), c.number) << c.in;
    EXPECT_EQ(m->group(3), c.after) << c.in;
  }
}

}  // namespace
