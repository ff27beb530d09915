/*
 * Checks how a match is labelled from its page type and score, and how a market summary is rebuilt
 * from a list of matches. The small builders set just the fields a test needs and leave the rest
 * at their defaults. A rebuilt summary takes its total, and its currency when nothing is priced,
 * from the seed passed in; the price statistics and the other counts come from the items.
 */
#include "quorvant/relevance.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quorvant::models;
using quorvant::relevance::classify_match_relevance;
using quorvant::relevance::recompute_market_summary;

EnrichedCommerceMatch item(PageType type, int score) {
  EnrichedCommerceMatch m;
  m.page_type = type;
  m.match_score = score;
  return m;
}

// The page type stays at its default, which does not count as a product page.
EnrichedCommerceMatch priced(double amount, std::string currency) {
  EnrichedCommerceMatch m;
  m.price = NormalizedPrice{"raw", amount, std::move(currency)};
  return m;
}

// The total is carried through to the result and not counted from the items: a later test passes 7
// with two items and expects 7.
CommerceSummary seed(long long total) {
  CommerceSummary s;
  s.total_matches = total;
  s.currency = "USD";
  return s;
}

// Two conditions decide the label: a product or marketplace page, and a score of at least 90. Both
// give HIGH, one gives MEDIUM, neither gives LOW. The scores 89 and 90 sit on either side of the
// limit.
TEST(ClassifyMatchRelevance, CombinesPageTypeAndScore) {
  struct Case {
    PageType type;
    int score;
    RelevanceLabel want;
  };
  const Case cases[] = {
      {PageType::PRODUCT, 90, RelevanceLabel::HIGH},       {PageType::MARKETPLACE, 100, RelevanceLabel::HIGH},
      {PageType::PRODUCT, 89, RelevanceLabel::MEDIUM},     {PageType::MARKETPLACE, 0, RelevanceLabel::MEDIUM},
      {PageType::ARTICLE, 90, RelevanceLabel::MEDIUM},     {PageType::UNCATEGORIZED, 95, RelevanceLabel::MEDIUM},
      {PageType::SOCIAL, 89, RelevanceLabel::LOW},         {PageType::PORTFOLIO, 10, RelevanceLabel::LOW},
      {PageType::UNCATEGORIZED, -5, RelevanceLabel::LOW},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_match_relevance(item(c.type, c.score), nullptr), c.want)
        << value(c.type) << " " << c.score;
  }
}

TEST(RecomputeMarketSummary, WithoutPricesKeepsTheSeedCurrencyAndNoStatistics) {
  std::vector<EnrichedCommerceMatch> items{item(PageType::PRODUCT, 50), item(PageType::SOCIAL, 95)};
  items[0].stock_status = StockStatus::IN_STOCK;
  // A preorder does not count as in stock, so the expected count is 1.
  items[1].stock_status = StockStatus::PREORDER;
  CommerceSummary s = seed(7);
  s.currency = "GBP";
  const CommerceSummary got = recompute_market_summary(items, s);
  EXPECT_EQ(got.total_matches, 7);
  EXPECT_EQ(got.currency, "GBP");
  EXPECT_EQ(got.priced_matches, 0);
  EXPECT_EQ(got.min_price, std::nullopt);
  EXPECT_EQ(got.max_price, std::nullopt);
  EXPECT_EQ(got.median_price, std::nullopt);
  EXPECT_EQ(got.average_price, std::nullopt);
  EXPECT_EQ(got.in_stock_matches, 1);
  EXPECT_EQ(got.product_pages, 1);
  // With no items and a zero total, the result equals a default summary, USD included.
  EXPECT_EQ(recompute_market_summary({}, seed(0)), CommerceSummary{});
}

// EUR has three prices against two for USD, so the statistics use 5, 30 and 10: the median is 10
// and the average 45 / 3 = 15. The USD prices 1 and 100 would change both the minimum and the
// maximum if they leaked in.
TEST(RecomputeMarketSummary, UsesTheMostCommonCurrencyOnly) {
  std::vector<EnrichedCommerceMatch> items{priced(5.0, "EUR"), priced(100.0, "USD"), priced(30.0, "EUR"),
                                           priced(1.0, "USD"), priced(10.0, "EUR"), EnrichedCommerceMatch{}};
  items[2].page_type = PageType::MARKETPLACE;
  items[3].stock_status = StockStatus::IN_STOCK;
  const CommerceSummary got = recompute_market_summary(items, seed(6));
  EXPECT_EQ(got.total_matches, 6);
  EXPECT_EQ(got.currency, "EUR");
  EXPECT_EQ(got.priced_matches, 3);
  EXPECT_EQ(got.min_price, 5.0);
  EXPECT_EQ(got.max_price, 30.0);
  EXPECT_EQ(got.median_price, 10.0);
  EXPECT_EQ(got.average_price, 15.0);
  // The item in stock is priced in USD, so this count covers items outside the chosen currency
  // too.
  EXPECT_EQ(got.in_stock_matches, 1);
  EXPECT_EQ(got.product_pages, 1);
}

// Both currencies occur twice and GBP comes first. Its prices are 1 and 4, so the median is 2.5.
TEST(RecomputeMarketSummary, TieGoesToTheCurrencySeenFirst) {
  const std::vector<EnrichedCommerceMatch> items{priced(1.0, "GBP"), priced(2.0, "JPY"), priced(3.0, "JPY"),
                                                 priced(4.0, "GBP")};
  const CommerceSummary got = recompute_market_summary(items, seed(4));
  EXPECT_EQ(got.currency, "GBP");
  EXPECT_EQ(got.priced_matches, 2);
  EXPECT_EQ(got.median_price, 2.5);  // even count: mean of the two middle prices
}

TEST(RecomputeMarketSummary, RoundsEveryStatisticToTwoPlacesHalfToEven) {
  // 0.125 is exact in binary and goes to 0.12; 2.675 lies below the half.
  const std::vector<EnrichedCommerceMatch> items{priced(0.125, "USD"), priced(2.675, "USD"), priced(1.005, "USD"),
                                                 priced(10.0 / 3.0, "USD")};
  const CommerceSummary got = recompute_market_summary(items, seed(4));
  EXPECT_EQ(got.min_price, 0.12);
  EXPECT_EQ(got.max_price, 3.33);
  // The prices must be sorted first: in order they are 0.125, 1.005, 2.675 and 3.33..., and the
  // middle two are not in that order in the list.
  EXPECT_EQ(got.median_price, 1.84);  // (1.005 + 2.675) / 2 = 1.8399999999999999
  EXPECT_EQ(got.average_price, 1.78);  // 7.138333... / 4
}

}  // namespace
