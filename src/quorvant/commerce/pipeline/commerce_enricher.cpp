#include "quorvant/commerce/pipeline/commerce_enricher.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/detail/thread_context.hpp>

#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/relevance.hpp"

namespace quorvant::commerce {

namespace detail {

bool in_running_event_loop() noexcept {
  // Every io_context::run()/run_one()/poll() and every thread-pool worker
  // pushes an entry on this per-thread stack for as long as it runs handlers.
  return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

}  // namespace detail

std::size_t slice_length(std::size_t size, std::optional<long long> max_items) noexcept {
  if (!max_items) return size;
  const long long k = *max_items;
  if (k >= 0) return static_cast<unsigned long long>(k) < size ? static_cast<std::size_t>(k) : size;
  const unsigned long long drop = 0ULL - static_cast<unsigned long long>(k);
  return drop < size ? size - static_cast<std::size_t>(drop) : 0;
}

namespace {

using models::EnrichedCommerceMatch;
using models::PageType;
using models::VisualMatch;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// `page` is a fetched page or null; fetched pages are decoded, so valid UTF-8.
PageMetadata parse_page(const std::optional<std::string>* page, MatchData match) {
  std::optional<PageText> text;
  if (page != nullptr && page->has_value()) text = PageText{**page, true};
  if (!text) return DestinationMetadataParser::parse_metadata(std::nullopt, std::move(match));
  try {
    return DestinationMetadataParser::parse_metadata(text, match);
  } catch (const TypeError&) {
    // Page data of an unexpected kind (say an "offers" list holding a text)
    // costs only that page: the match falls back to the search service's data.
  }
  return DestinationMetadataParser::parse_metadata(std::nullopt, std::move(match));
}

EnrichedCommerceMatch enrich_one(const VisualMatch& m, const std::string& direct_url,
                                 const std::optional<std::string>* page, long long rank) {
  std::string domain = URLUnwrapper::extract_domain(direct_url);
  if (domain.empty() && present(m.source)) domain = *m.source;
  const std::string_view initial_merchant = present(m.source) ? std::string_view(*m.source) : domain;
  PageMetadata meta = parse_page(page, MatchData{direct_url, m.title, initial_merchant,
                                                 PriceNormalizer::parse(view(m.price), view(m.currency)),
                                                 m.in_stock, rank});

  std::optional<models::MerchantCategory> category;
  if (meta.page_type == PageType::PRODUCT || meta.page_type == PageType::MARKETPLACE) {
    category = MerchantClassifier::classify(domain, meta.title, view(meta.brand), meta.merchant_name);
  }

  EnrichedCommerceMatch item;
  item.title = std::move(meta.title);
  item.direct_url = direct_url;
  item.original_url = m.link;
  item.price = std::move(meta.price);
  item.merchant_name = std::move(meta.merchant_name);
  item.merchant_category = category;
  item.thumbnail = m.thumbnail;
  item.match_score = meta.match_score;
  item.page_type = meta.page_type;
  item.brand = std::move(meta.brand);
  item.sku = std::move(meta.sku);
  item.condition = meta.condition;
  item.stock_status = meta.stock_status;
  item.primary_image_url = present(meta.primary_image_url) ? std::move(meta.primary_image_url) : m.thumbnail;
  item.shipping_info = std::move(meta.shipping_info);
  return item;
}

}  // namespace

boost::asio::awaitable<std::vector<EnrichedCommerceMatch>> CommerceEnricher::enrich_matches_deep_async(
    std::vector<VisualMatch> matches, std::optional<long long> max_items, EnrichOptions options) {
  std::vector<EnrichedCommerceMatch> enriched_items;
  std::vector<std::string> unwrapped_urls = std::move(options.direct_urls);
  if (!unwrapped_urls.empty() && unwrapped_urls.size() != matches.size()) {
    throw std::invalid_argument("direct_urls: one link per match expected");
  }
  if (matches.empty()) co_return enriched_items;
  const std::size_t count = slice_length(matches.size(), max_items);
  matches.resize(count);
  if (unwrapped_urls.empty()) {
    unwrapped_urls.reserve(count);
    for (const auto& m : matches) unwrapped_urls.push_back(URLUnwrapper::unwrap(m.link));
  } else {
    unwrapped_urls.resize(count);
  }

  const PageMap html_map =
      co_await ScraplingDestinationFetcher::fetch_many(unwrapped_urls, std::nullopt, 5, std::move(options.fetcher));

  enriched_items.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const std::string& direct_url = unwrapped_urls[i];
    enriched_items.push_back(
        enrich_one(matches[i], direct_url, html_map.find(direct_url), static_cast<long long>(i) + 1));
  }
  co_return enriched_items;
}

boost::asio::awaitable<models::CommerceIntelligence> CommerceEnricher::process_async(
    std::vector<VisualMatch> matches, EnrichOptions options) {
  if (matches.empty()) co_return models::CommerceIntelligence{};
  const auto total = static_cast<long long>(matches.size());
  auto final_items = co_await enrich_matches_deep_async(std::move(matches), std::nullopt, std::move(options));
  for (auto& item : final_items) {
    if (!item.relevance) item.relevance = relevance::classify_match_relevance(item, nullptr);
  }
  models::CommerceSummary seed;
  seed.total_matches = total;
  seed.currency = "USD";
  models::CommerceIntelligence result;
  result.summary = relevance::recompute_market_summary(final_items, seed);
  result.items = std::move(final_items);
  co_return result;
}

models::CommerceIntelligence CommerceEnricher::process(std::vector<VisualMatch> matches, EnrichOptions options) {
  return _run_coroutine(process_async(std::move(matches), std::move(options)));
}

}  // namespace quorvant::commerce
