/*
 * Grades one match by page type and score, and rebuilds the price, stock and page figures for a
 * list of matches. The summary first settles on one currency, then takes its price statistics from
 * the items in that currency alone; nothing is converted. Stock and page counts cover the whole
 * list, priced or not. No state is kept between calls.
 */
#include "quorvant/relevance.hpp"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "quorvant/platform/numbers.hpp"

namespace quorvant::relevance {

namespace {

using models::PageType;

constexpr int HIGH_SCORE = 90;

bool is_product_page(PageType t) noexcept { return t == PageType::PRODUCT || t == PageType::MARKETPLACE; }

// The currency carried by the most priced items; ties go to the one seen first.
std::optional<std::string_view> leading_currency(const std::vector<models::EnrichedCommerceMatch>& items) {
  std::vector<std::pair<std::string_view, std::size_t>> counts;  // in order of first appearance
  for (const auto& item : items) {
    if (!item.price) continue;
    const std::string_view code = item.price->currency;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == code; });
    if (it == counts.end()) {
      counts.emplace_back(code, 1);
    } else {
      ++it->second;
    }
  }
  if (counts.empty()) return std::nullopt;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    // The strict comparison keeps the earlier entry on a tie: EUR, USD, USD, EUR counts two each
    // and gives EUR.
    if (it->second > best->second) best = it;
  }
  return best->first;
}

}  // namespace

// A product page scoring 90 is HIGH and one scoring 89 is MEDIUM; other pages get MEDIUM and LOW
// at those scores.
RelevanceLabel classify_match_relevance(const models::EnrichedCommerceMatch& item, const void* /*context*/) noexcept {
  const bool product = is_product_page(item.page_type);
  const bool strong = item.match_score >= HIGH_SCORE;
  if (product && strong) return RelevanceLabel::HIGH;
  if (product || strong) return RelevanceLabel::MEDIUM;
  return RelevanceLabel::LOW;
}

models::CommerceSummary recompute_market_summary(const std::vector<models::EnrichedCommerceMatch>& items,
                                                 const models::CommerceSummary& seed) {
  using platform::numbers::round2;
  models::CommerceSummary summary;
  // Taken from the seed, so it need not equal the size of `items`.
  summary.total_matches = seed.total_matches;
  summary.currency = seed.currency;

  // A currency comes back only when some item has a price, so `prices` holds at least one entry,
  // which front(), back() and the division by `n` rely on. Otherwise the seed's currency stays.
  if (const auto currency = leading_currency(items)) {
    summary.currency = std::string(*currency);
    std::vector<double> prices;
    for (const auto& item : items) {
      if (item.price && item.price->currency == *currency) prices.push_back(item.price->amount);
    }
    summary.priced_matches = static_cast<long long>(prices.size());
    // Summed in item order before sorting, as a running total would be.
    double total = 0.0;
    for (double p : prices) total += p;
    // A total order, so that a stray NaN cannot break the sort.
    std::sort(prices.begin(), prices.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = prices.size();
    // Sorted prices 10, 20, 40, 50 give (20 + 40) / 2 = 30; with three prices, index 1 is the
    // median.
    const double median = n % 2 == 1 ? prices[n / 2] : (prices[n / 2 - 1] + prices[n / 2]) / 2.0;
    summary.min_price = round2(prices.front());
    summary.max_price = round2(prices.back());
    summary.median_price = round2(median);
    summary.average_price = round2(total / static_cast<double>(n));
  }
  for (const auto& item : items) {
    if (item.stock_status == models::StockStatus::IN_STOCK) ++summary.in_stock_matches;
    // Marketplace pages count here too, and one item can raise both counters.
    if (is_product_page(item.page_type)) ++summary.product_pages;
  }
  return summary;
}

}  // namespace quorvant::relevance
