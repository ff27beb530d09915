// A small commerce-intelligence result shared by the record and export tests:
// one complete item, one with every optional field absent or empty, and one
// whose texts look like spreadsheet formulas.
#pragma once

#include "quorvant/models.hpp"

namespace quorvant::testing {

// Returns a new value on each call, so a test may change its copy. The stored result.csv and
// result.json and several literals in the export tests repeat these values, so an edit here has to
// be made there too.
inline models::CommerceIntelligence sample_result() {
  using namespace models;
  EnrichedCommerceMatch full;
  // A quote, a comma, a line break and a non-ASCII letter in one title exercise CSV quoting and
  // UTF-8 together.
  full.title = "Lamp \"Ö\", brass\n2-pack";
  full.direct_url = "https://shop.example/p?ids=1,2";
  full.original_url = "https://www.google.com/url?q=https://shop.example/p";
  full.price = NormalizedPrice{"€1.299,50", 1299.5, "EUR"};
  full.merchant_name = "Shop Example";
  full.merchant_category = MerchantCategory::OFFICIAL_BRAND;
  full.thumbnail = "https://img.example/t.jpg";
  full.match_score = 87;
  full.page_type = PageType::PRODUCT;
  full.brand = "Acme";
  full.sku = "AC-1";
  full.condition = ItemCondition::NEW;
  full.stock_status = StockStatus::IN_STOCK;
  full.primary_image_url = "https://img.example/p.jpg";
  full.shipping_info = "Free";
  full.relevance = RelevanceLabel::HIGH;

  EnrichedCommerceMatch bare;
  bare.title = "Plain";
  bare.direct_url = "https://b.example/";
  bare.original_url = "https://b.example/";
  // Set but empty, unlike the sku, which is left unset; in CSV both give an empty cell.
  bare.brand = "";
  bare.match_score = 0;

  EnrichedCommerceMatch hostile;
  hostile.title = "=HYPERLINK(\"http://evil.example\")";
  hostile.direct_url = "@x";
  hostile.original_url = "https://c.example/";
  // The amount is a number and stays -3.0 in CSV, while the text "-5" below gets an apostrophe.
  hostile.price = NormalizedPrice{"-3", -3.0, "USD"};
  hostile.merchant_name = "-5";
  hostile.merchant_category = MerchantCategory::UNVERIFIED;
  hostile.match_score = 100;
  hostile.page_type = PageType::MARKETPLACE;
  hostile.brand = "\tTab";
  hostile.sku = "+1";
  hostile.stock_status = StockStatus::OUT_OF_STOCK;
  hostile.condition = ItemCondition::USED;
  hostile.relevance = RelevanceLabel::MEDIUM;

  CommerceIntelligence result;
  // These figures are set by hand, not computed from the items, so changing an item does not
  // update them.
  result.summary.total_matches = 3;
  result.summary.currency = "EUR";
  result.summary.priced_matches = 1;
  result.summary.min_price = 1299.5;
  result.summary.max_price = 1299.5;
  result.summary.median_price = 1299.5;
  result.summary.average_price = 1299.5;
  result.summary.in_stock_matches = 1;
  result.summary.product_pages = 2;
  // The order matters: it fixes the row order in the exports, and the import test changes the
  // price of items[0], which must therefore have one.
  result.items = {full, bare, hostile};
  return result;
}

}  // namespace quorvant::testing
