// The page patterns of the standard rules as one table. To add a pattern:
// compile its regex here, give the literal every match holds (the rarest
// part; a key from `key_at` on that the index can share with other entries),
// say where a match starts relative to it (`opening`: the text every match
// starts with, empty when it starts with the literal; `anchor_quote` when
// the literal sits in a quoted attribute value), which bytes cannot lie
// between that start and the literal or its quote (`gap`, the `[^>]*` rule),
// and a `closing` text that every match holds after the literal. Then add
// the entry to PagePatterns and a row to the driver's differential test
// (tests/page_search_test.cpp); the rule asks first_match/for_each_match.
#include "quorvant/commerce/metadata/detail/page_patterns.hpp"

#include <algorithm>
#include <vector>

#include "quorvant/commerce/metadata/detail/script_match.hpp"
#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"

namespace quorvant::commerce::detail {

namespace {

using platform::Regex;
using platform::RegexFlags;
using platform::search::PageLiteral;
using platform::search::PagePattern;

constexpr RegexFlags CI = RegexFlags::ignore_case;

// A pattern of the table; it lives as long as the table, for the whole process.
const Regex& compiled(const char* pattern, RegexFlags flags) { return *new Regex(pattern, flags); }

PagePatterns build() {
  return PagePatterns{
      .meta_tag = {META_TAG_PATTERN, {"<meta"}, {}, {}, false, ">", match_meta_tag},
      .ld_json_script = {LD_JSON_SCRIPT_PATTERN, {"ld+json"}, "<script", ">", false, "</script>",
                         match_ld_json_script},
      .next_data = {compiled(R"re(<script[^>]+id=["\']__NEXT_DATA__["\'][^>]*>(.*?)</script>)re", RegexFlags::dotall),
                    {"__NEXT_DATA__", 0, 0, true}, "<script", ">", false, "</script>"},
      .title = {compiled(R"re(<title[^>]*>(.*?)</title>)re", CI | RegexFlags::dotall), {"<title"}, {}, {}, false,
                "</title>"},
      .shop_price =
          {compiled(
               R"re(class=["\'][^"\']*woocommerce-Price-amount[^"\']*["\'][^>]*>(?:<bdi>)?(?:<span[^>]*>[^<]*</span>)?([\d,]+(?:\.\d{2})?))re",
               CI),
           {"woocommerce-price-amount"}, "class=", "\"'>", true},
      .microdata_price = {.regex = compiled(R"re(itemprop=["\']price["\'][^>]*content=["\']([\d,]+(?:\.\d{2})?)["\'])re", CI),
                          .literal = {"itemprop="}, .quoted_value = "price"},
      .microdata_currency = {.regex = compiled(R"re(itemprop=["\']priceCurrency["\'][^>]*content=["\']([A-Z]{3})["\'])re", CI),
                             .literal = {"itemprop="}, .quoted_value = "pricecurrency"},
      .microdata_sku = {.regex = compiled(R"re(itemprop=["\']sku["\'][^>]*content=["\']([^"\']+)["\'])re", CI), .literal = {"itemprop="},
                        .quoted_value = "sku"},
      .sku_span = {compiled(R"re(<span[^>]*class=["\'][^"\']*sku[^"\']*["\'][^>]*>([^<]+)</span>)re", CI), {"sku"},
                   "<span", ">", true, "</span>"},
      .sku_attribute = {compiled(R"re(data-product_sku=["\']([^"\']+)["\'])re", CI), {"data-product_sku", 13}},
      .instock_class = {compiled(R"re(class=["\'][^"\']*\binstock\b[^"\']*["\'])re", CI), {"instock", 2}, "class=",
                        "\"'>", true},
      .outofstock_class = {compiled(R"re(class=["\'][^"\']*\boutofstock\b[^"\']*["\'])re", CI), {"outofstock", 5},
                           "class=", "\"'>", true},
      .schema_instock = {"schema.org/instock", 13},
      .schema_outofstock = {"schema.org/outofstock", 16},
  };
}

std::vector<std::string_view> index_keys(const PagePatterns& t) {
  std::vector<std::string_view> keys;
  const auto add = [&](const PageLiteral& l) {
    if (std::find(keys.begin(), keys.end(), l.key()) == keys.end()) keys.push_back(l.key());
  };
  for (const PagePattern* p : {&t.meta_tag, &t.ld_json_script, &t.next_data, &t.title, &t.shop_price,
                               &t.microdata_price, &t.microdata_currency, &t.microdata_sku, &t.sku_span,
                               &t.sku_attribute, &t.instock_class, &t.outofstock_class}) {
    add(p->literal);
  }
  add(t.schema_instock);
  add(t.schema_outofstock);
  return keys;
}

}  // namespace

const PagePatterns& page_patterns() {
  static const PagePatterns table = build();
  return table;
}

std::span<const std::string_view> page_index_keys() {
  static const std::vector<std::string_view> keys = index_keys(page_patterns());
  return keys;
}

}  // namespace quorvant::commerce::detail
