// Destination metadata parsing: from a page's HTML and a match's own data to
// the twelve-field metadata result. Entry point: parse_metadata. The four
// discovery operations (JSON-LD products, page-data product, meta tags,
// title) are public too.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorvant/commerce/metadata/extraction_profile.hpp"
#include "quorvant/models.hpp"

namespace quorvant::commerce {

/// The metadata result of one page (field order = JSON key order).
struct PageMetadata {
  std::string title;
  std::string merchant_name;
  std::optional<std::string> brand;
  std::optional<std::string> sku;
  std::optional<models::NormalizedPrice> price;
  std::optional<models::StockStatus> stock_status;
  std::optional<models::ItemCondition> condition;
  std::optional<std::string> primary_image_url;
  std::optional<std::string> shipping_info;  // always absent
  models::PageType page_type = models::PageType::UNCATEGORIZED;
  int match_score = 0;
  std::string fetch_source;  // "ld_json", "next_data", "opengraph" or "serp_fallback"

  /// One JSON object with the twelve keys in order, absent values as null.
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const PageMetadata&, const PageMetadata&) = default;
};

/// Meta-tag map: lower-cased, stripped attribute name to stripped content, in
/// order of first appearance (a later tag replaces the value in place).
class MetaTags {
 public:
  /// Content under `key`, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view key) const noexcept;
  void set(std::string key, std::string content);
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
    return entries_;
  }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;  // key -> place in entries_
};

/// The JSON-LD product objects of a page, in walk order (a product may be
/// listed more than once). `products` point into `documents`, which own the
/// parsed scripts; both stay valid while this object lives (moves included).
struct LdProducts {
  std::deque<boost::json::value> documents;
  std::vector<const boost::json::object*> products;
};

/// The page-data product: `product` points into `document`, or is null.
struct NextProduct {
  std::optional<boost::json::value> document;
  const boost::json::object* product = nullptr;
};

/// A match's own data: what a page parse starts from and falls back to.
struct MatchData {
  std::string_view direct_url;
  std::string_view title;
  std::string_view merchant;
  std::optional<models::NormalizedPrice> price;
  std::optional<bool> in_stock;
  long long rank = 1;
};

/// The text of an obtained page. `valid_utf8` promises that the text is valid
/// UTF-8 (a fetched page is: the fetcher decodes it), which spares the parse
/// its own check; leave it false for text of unknown origin.
struct PageText {
  std::string_view html;
  bool valid_utf8 = false;
};

class DestinationMetadataParser {
 public:
  DestinationMetadataParser() = delete;

  /// Product objects of every JSON-LD script; scripts that are not valid
  /// JSON (or nest deeper than the reader allows) are skipped.
  [[nodiscard]] static LdProducts _find_ld_json_products(std::string_view html);
  /// The product object of the framework page-data script, or none.
  [[nodiscard]] static NextProduct _find_next_data_product(std::string_view html);
  /// The page's meta tags.
  [[nodiscard]] static MetaTags _extract_meta_tags(std::string_view html);
  /// The title element's text with whitespace collapsed (not decoded), or
  /// nullopt when the page has no title element.
  [[nodiscard]] static std::optional<std::string> _extract_html_title(std::string_view html);

  /// The metadata of one page (`html` nullopt when the page was not
  /// obtained) with the match's own data as fall-backs. Throws TypeError for
  /// page data of an unexpected kind, as the host does. Pure and
  /// thread-safe; invalid UTF-8 anywhere is read as U+FFFD. `profile`
  /// chooses the rules (see ExtractionProfile).
  ///   parse_metadata(html, "https://shop.example/p/1", "Lamp", "shop.example")
  [[nodiscard]] static PageMetadata parse_metadata(
      std::optional<std::string_view> html, std::string_view direct_url,
      std::string_view initial_title = "", std::string_view initial_merchant = "",
      const std::optional<models::NormalizedPrice>& initial_price = std::nullopt,
      std::optional<bool> initial_stock = std::nullopt, long long rank = 1,
      ExtractionProfile profile = ExtractionProfile::standard);

  /// The same parse with the match's data as one object (the price is moved
  /// in, not copied):
  ///   parse_metadata(PageText{html, true}, {.direct_url = link, .title = title, .rank = 3})
  [[nodiscard]] static PageMetadata parse_metadata(std::optional<PageText> page, MatchData match,
                                                   ExtractionProfile profile = ExtractionProfile::standard);
};

}  // namespace quorvant::commerce
