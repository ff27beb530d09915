// Stand-in for the host's models module: the records and enumerations that the
// commerce module builds and reads, and their JSON rendering.
// Entry points: EnrichedCommerceMatch, CommerceIntelligence::model_dump_json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::models {

enum class MerchantCategory { MAJOR_MARKETPLACE, RESELLER_SPECIALIST, OFFICIAL_BRAND, UNVERIFIED };
enum class PageType { PRODUCT, MARKETPLACE, SOCIAL, ARTICLE, PORTFOLIO, UNCATEGORIZED };
enum class StockStatus { IN_STOCK, OUT_OF_STOCK, PREORDER };
enum class ItemCondition { NEW, USED, REFURBISHED };
/// The relevance module's label.
enum class RelevanceLabel { HIGH, MEDIUM, LOW };

/// The member's value text ("major_marketplace", "product", "in_stock", ...).
/// The returned view refers to static storage.
[[nodiscard]] std::string_view value(MerchantCategory v) noexcept;
[[nodiscard]] std::string_view value(PageType v) noexcept;
[[nodiscard]] std::string_view value(StockStatus v) noexcept;
[[nodiscard]] std::string_view value(ItemCondition v) noexcept;
[[nodiscard]] std::string_view value(RelevanceLabel v) noexcept;

/// One match of the visual search service (input, only read).
struct VisualMatch {
  std::string title;
  std::string link;
  std::optional<std::string> source;
  std::optional<std::string> price;
  std::optional<std::string> currency;
  std::optional<std::string> thumbnail;
  std::optional<bool> in_stock;
};

/// A price read from text: the text, its amount and an ISO 4217 code.
struct NormalizedPrice {
  std::string raw;
  double amount = 0.0;
  std::string currency;

  /// JSON text of the record (see CommerceIntelligence::model_dump_json).
  [[nodiscard]] std::string model_dump_json(std::optional<int> indent = std::nullopt,
                                            bool exclude_none = false) const;
  friend bool operator==(const NormalizedPrice&, const NormalizedPrice&) = default;
};

/// One enriched match, in the field order of its JSON rendering.
struct EnrichedCommerceMatch {
  std::string title;
  std::string direct_url;
  std::string original_url;
  std::optional<NormalizedPrice> price;
  std::string merchant_name;
  std::optional<MerchantCategory> merchant_category;
  std::optional<std::string> thumbnail;
  int match_score = 0;
  PageType page_type = PageType::UNCATEGORIZED;
  std::optional<std::string> brand;
  std::optional<std::string> sku;
  std::optional<ItemCondition> condition;
  std::optional<StockStatus> stock_status;
  std::optional<std::string> primary_image_url;
  std::optional<std::string> shipping_info;
  /// Absent until the relevance module labels the record.
  std::optional<RelevanceLabel> relevance;

  [[nodiscard]] std::string model_dump_json(std::optional<int> indent = std::nullopt,
                                            bool exclude_none = false) const;
  friend bool operator==(const EnrichedCommerceMatch&, const EnrichedCommerceMatch&) = default;
};

/// The market summary over a result's items.
struct CommerceSummary {
  long long total_matches = 0;
  std::string currency = "USD";
  long long priced_matches = 0;
  std::optional<double> min_price;
  std::optional<double> max_price;
  std::optional<double> median_price;
  std::optional<double> average_price;
  long long in_stock_matches = 0;
  long long product_pages = 0;

  [[nodiscard]] std::string model_dump_json(std::optional<int> indent = std::nullopt,
                                            bool exclude_none = false) const;
  friend bool operator==(const CommerceSummary&, const CommerceSummary&) = default;
};

/// One commerce-intelligence result. Default-constructed: no items and the
/// summary of no matches.
struct CommerceIntelligence {
  CommerceSummary summary;
  std::vector<EnrichedCommerceMatch> items;

  /// The record as JSON text, as Python's json.dumps(fields, indent=indent,
  /// ensure_ascii=False) writes it: enumerations as their value text, nested
  /// records as objects, absent fields left out when `exclude_none` is true,
  /// floating-point numbers as the shortest text that reads back (20.0, 1e+16).
  [[nodiscard]] std::string model_dump_json(std::optional<int> indent = std::nullopt,
                                            bool exclude_none = false) const;
  friend bool operator==(const CommerceIntelligence&, const CommerceIntelligence&) = default;
};

/// Appends `record.model_dump_json(indent, exclude_none)` to `out` as it is
/// laid out `depth` levels deep inside an enclosing document (every line
/// after the first indented `depth` more levels); depth 0 gives
/// model_dump_json's text. For writing a result record by record.
void append_json(std::string& out, const EnrichedCommerceMatch& record, std::optional<int> indent,
                 bool exclude_none, int depth = 0);
void append_json(std::string& out, const CommerceSummary& record, std::optional<int> indent, bool exclude_none,
                 int depth = 0);

}  // namespace quorvant::models
