// The page patterns of the standard rules, as data for the search driver
// (platform/page_search.hpp): each entry its compiled regex and what every
// match of it holds. The table is in page_patterns.cpp; the rules that use
// the matches are in embedded_data.cpp and fallbacks.cpp.
#pragma once

#include <span>
#include <string_view>

#include "quorvant/platform/page_search.hpp"

namespace quorvant::commerce::detail {

struct PagePatterns {
  // embedded data
  platform::search::PagePattern meta_tag;        // <meta\s+([^>]+)>
  platform::search::PagePattern ld_json_script;  // <script ... application/ld+json ...>(.*?)</script>
  platform::search::PagePattern next_data;       // <script ... id="__NEXT_DATA__" ...>(.*?)</script>
  platform::search::PagePattern title;           // <title[^>]*>(.*?)</title>
  // markup fall-backs
  platform::search::PagePattern shop_price;
  platform::search::PagePattern microdata_price;
  platform::search::PagePattern microdata_currency;
  platform::search::PagePattern microdata_sku;
  platform::search::PagePattern sku_span;
  platform::search::PagePattern sku_attribute;
  platform::search::PagePattern instock_class;
  platform::search::PagePattern outofstock_class;
  // plain literals the rules look for
  platform::search::PageLiteral schema_instock;
  platform::search::PageLiteral schema_outofstock;
};

/// The table, built on first use. Thread-safe.
[[nodiscard]] const PagePatterns& page_patterns();

/// The distinct literal keys of the table, for the page index (at most
/// platform::scan::CaselessText::MAX_INDEXED).
[[nodiscard]] std::span<const std::string_view> page_index_keys();

}  // namespace quorvant::commerce::detail
