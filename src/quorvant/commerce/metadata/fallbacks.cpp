// Meta-tag and markup fall-backs: fill the product fields that the structured
// data left empty from the page's meta tags and from its raw markup (the
// markup patterns are entries of page_patterns.cpp).
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/metadata/detail/page_patterns.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/page_search.hpp"
#include "quorvant/platform/scan.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace text = platform::text;
namespace scan = platform::scan;
namespace search = platform::search;
using models::PageType;
using models::StockStatus;

namespace {

// A markup price: commas removed, then read as a decimal number; nullopt
// when it cannot be read (a group of commas alone).
[[nodiscard]] std::optional<double> markup_number(std::string_view group) {
  std::string digits;
  digits.reserve(group.size());
  for (char c : group) {
    if (c != ',') digits.push_back(c);
  }
  return platform::numbers::read_decimal(digits);
}

// 2 to 30 code points; a code point takes one to four bytes, so the byte
// size alone decides most texts.
[[nodiscard]] bool between_2_and_30(std::string_view t) {
  if (t.size() < 2 || t.size() > 4 * 30) return false;
  const std::size_t n = text::length(t);
  return n >= 2 && n <= 30;
}

void take_brand_from_meta(ParseState& s) {
  if (const std::string* v = s.meta.find("og:brand")) {
    s.brand = *v;
  } else if (const std::string* pb = s.meta.find("product:brand")) {
    s.brand = *pb;
  } else if (const std::string* a = s.meta.find("author");
             a && between_2_and_30(*a) && a->find("http") == std::string::npos) {
    s.brand = *a;
  } else if (const std::string* site = s.meta.find("og:site_name"); site && between_2_and_30(*site)) {
    s.brand = *site;
  }
}

void mark_product(ParseState& s) {
  if (s.page_type == PageType::UNCATEGORIZED) s.page_type = PageType::PRODUCT;
}

// The markup stock words: true for in stock, false for out of stock.
[[nodiscard]] std::optional<bool> find_stock_markup(const scan::CaselessText& page) {
  const PagePatterns& p = page_patterns();
  // "schema.org/instock" in the lower-cased page: a caseless find in which
  // only the letters that lower-case to ASCII count, so nothing is copied.
  if (search::contains(page, p.schema_instock, scan::Caseless::lower) || search::first_match(page, p.instock_class)) {
    return true;
  }
  if (search::contains(page, p.schema_outofstock, scan::Caseless::lower) ||
      search::first_match(page, p.outofstock_class)) {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void apply_meta_fallbacks(ParseState& s) {
  if (is_empty(s.brand) && !s.is_social) take_brand_from_meta(s);

  if (is_empty(s.primary_image_url)) {
    if (const std::string* img = s.meta.find("og:image")) s.primary_image_url = *img;
  }

  const std::string* currency_tag = s.meta.find("product:price:currency");
  if (!s.price_amount) {
    if (const std::string* amount = s.meta.find("product:price:amount")) {
      std::optional<std::string_view> hint;
      if (currency_tag) hint = *currency_tag;
      if (auto p = PriceNormalizer::parse(std::string_view(*amount), hint)) {
        s.price_amount = p->amount;
        if (is_empty(s.price_currency)) s.price_currency = std::move(p->currency);
      }
    }
  }
  if (is_empty(s.price_currency) && currency_tag) s.price_currency = text::upper(*currency_tag);

  if (!s.stock_status) {
    if (const std::string* a = s.meta.find("product:availability")) {
      if (text::lower_contains(*a, "instock")) {
        s.stock_status = StockStatus::IN_STOCK;
      } else if (text::lower_contains(*a, "outofstock")) {
        s.stock_status = StockStatus::OUT_OF_STOCK;
      }
    }
  }
}

void apply_markup_fallbacks(ParseState& s) {
  std::optional<scan::CaselessText> prepared;
  const scan::CaselessText& page = s.page ? *s.page : prepared.emplace(s.html.value_or(std::string_view{}));
  const std::string_view html = page.text();
  const PagePatterns& p = page_patterns();

  if (!s.price_amount) {
    if (auto m = search::first_match(page, p.shop_price)) {
      if (auto amount = markup_number(m->group(html))) {
        s.price_amount = *amount;
        if (is_empty(s.price_currency)) s.price_currency = "USD";
        mark_product(s);
      }
    }
  }

  if (!s.price_amount) {
    if (auto m = search::first_match(page, p.microdata_price)) {
      if (auto amount = markup_number(m->group(html))) {
        s.price_amount = *amount;
        if (auto c = search::first_match(page, p.microdata_currency)) s.price_currency = text::upper(c->group(html));
        mark_product(s);
      }
    }
  }

  if (is_empty(s.sku)) {
    auto m = search::first_match(page, p.microdata_sku);
    if (!m) m = search::first_match(page, p.sku_span);
    if (!m) m = search::first_match(page, p.sku_attribute);
    if (m) {
      const std::string_view v = text::strip(m->group(html));
      if (!v.empty()) s.sku = std::string(v);
    }
  }

  if (!s.stock_status) {
    if (auto in_stock = find_stock_markup(page)) {
      s.stock_status = *in_stock ? StockStatus::IN_STOCK : StockStatus::OUT_OF_STOCK;
    }
  }
}

}  // namespace quorvant::commerce::detail
