// The working values of one parse_metadata call, shared by all of its steps,
// and the steps themselves (each in the file of its rules).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/metadata/extraction_profile.hpp"
#include "quorvant/models.hpp"
#include "quorvant/platform/scan.hpp"
#include "quorvant/platform/url.hpp"

namespace quorvant::commerce::detail {

/// The product fields as one standard step left them (extended profile only).
struct FieldSnapshot {
  std::optional<double> price_amount;
  std::optional<models::StockStatus> stock_status;
  std::optional<std::string> sku;
};

struct ParseState {
  // The call's parameters; every text is valid UTF-8 (repaired on entry).
  std::optional<std::string_view> html;
  MatchData match;
  ExtractionProfile profile = ExtractionProfile::standard;

  platform::url::ParsedUrl parsed_url;
  std::string domain;  // netloc lower-cased, every "www." removed
  bool is_social = false;

  // Present only when the page text is parsed.
  bool page_parsed = false;
  std::optional<platform::scan::CaselessText> page;  // `html` prepared for literal scans
  // Extended profile: `html` indexed for the extended rules' literals, made
  // in the same pass as `page` (absent when that pass did not run).
  std::optional<platform::scan::CaselessText> extended_page;
  MetaTags meta;
  LdProducts ld_products;
  NextProduct next_product;
  std::optional<std::string> page_title;

  std::string title;
  std::string merchant_name;
  std::optional<std::string> brand;
  std::optional<std::string> sku;
  std::optional<std::string> primary_image_url;
  std::optional<double> price_amount;
  std::optional<std::string> price_currency;
  std::optional<models::StockStatus> stock_status;
  std::optional<models::ItemCondition> condition;
  models::PageType page_type = models::PageType::UNCATEGORIZED;
  std::string fetch_source = "serp_fallback";

  // Extended profile: the fields after the structured step and after the
  // meta-tag step, which tell where each standard value came from.
  FieldSnapshot after_structured;
  FieldSnapshot after_meta;
};

/// "empty": absent or the empty text.
[[nodiscard]] inline bool is_empty(const std::optional<std::string>& v) noexcept {
  return !v || v->empty();
}

// embedded_data.cpp: the discovery operations on text known to be valid
// UTF-8 (parse_metadata repairs the page once).
[[nodiscard]] MetaTags extract_meta_tags(const platform::scan::CaselessText& page);
[[nodiscard]] LdProducts find_ld_json_products(const platform::scan::CaselessText& page);
[[nodiscard]] NextProduct find_next_data_product(const platform::scan::CaselessText& page);
[[nodiscard]] std::optional<std::string> extract_html_title(const platform::scan::CaselessText& page);

// structured_data.cpp
void seed_product_fields(ParseState& s);  // price, stock, brand/sku/condition/image
void resolve_ld_json(ParseState& s);
void resolve_next_data(ParseState& s);

// titles.cpp
void seed_title_and_merchant(ParseState& s);
void replace_weak_title(ParseState& s);
void rescue_generic_title(ParseState& s);
void swap_single_word_title(ParseState& s);
void final_title_cleanup(ParseState& s);

// extended/extended_profile.cpp: the extended profile's rules, run after
// the standard steps of a parsed page; `take_snapshot` records the fields.
[[nodiscard]] FieldSnapshot take_snapshot(const ParseState& s);
/// The extended profile's social-site test: the domain is a social site or
/// one of its subdomains (not merely a name that contains one).
[[nodiscard]] bool is_social_host(std::string_view domain);
void apply_extended_rules(ParseState& s);
/// The literal keys of the extended rules' index (extended/page_rules.cpp).
[[nodiscard]] std::span<const std::string_view> extended_index_keys();

// fallbacks.cpp
void apply_meta_fallbacks(ParseState& s);
void apply_markup_fallbacks(ParseState& s);

}  // namespace quorvant::commerce::detail
