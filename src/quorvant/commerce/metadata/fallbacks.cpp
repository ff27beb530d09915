// Meta-tag and markup fall-backs: fill the product fields that the structured
// data left empty from the page's meta tags and from its raw markup.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/scan.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace text = platform::text;
namespace scan = platform::scan;
using platform::Regex;
using platform::RegexFlags;
using models::PageType;
using models::StockStatus;

namespace {

// The markup patterns, compiled once on first use.
const Regex& shop_plugin_price_pattern() {
  static const Regex re(
      R"re(class=["\'][^"\']*woocommerce-Price-amount[^"\']*["\'][^>]*>(?:<bdi>)?(?:<span[^>]*>[^<]*</span>)?([\d,]+(?:\.\d{2})?))re",
      RegexFlags::ignore_case);
  return re;
}
const Regex& microdata_price_pattern() {
  static const Regex re(R"re(itemprop=["\']price["\'][^>]*content=["\']([\d,]+(?:\.\d{2})?)["\'])re",
                        RegexFlags::ignore_case);
  return re;
}
const Regex& microdata_currency_pattern() {
  static const Regex re(R"re(itemprop=["\']priceCurrency["\'][^>]*content=["\']([A-Z]{3})["\'])re",
                        RegexFlags::ignore_case);
  return re;
}
const Regex& microdata_sku_pattern() {
  static const Regex re(R"re(itemprop=["\']sku["\'][^>]*content=["\']([^"\']+)["\'])re",
                        RegexFlags::ignore_case);
  return re;
}
const Regex& sku_span_pattern() {
  static const Regex re(R"re(<span[^>]*class=["\'][^"\']*sku[^"\']*["\'][^>]*>([^<]+)</span>)re",
                        RegexFlags::ignore_case);
  return re;
}
const Regex& sku_attribute_pattern() {
  static const Regex re(R"re(data-product_sku=["\']([^"\']+)["\'])re", RegexFlags::ignore_case);
  return re;
}
const Regex& instock_class_pattern() {
  static const Regex re(R"re(class=["\'][^"\']*\binstock\b[^"\']*["\'])re", RegexFlags::ignore_case);
  return re;
}
const Regex& outofstock_class_pattern() {
  static const Regex re(R"re(class=["\'][^"\']*\boutofstock\b[^"\']*["\'])re", RegexFlags::ignore_case);
  return re;
}

// The leftmost match of `re` at or after `from`, where each match is known to
// start with a caseless occurrence of `literal`.
[[nodiscard]] std::optional<platform::RegexMatch> search_from_literal(const Regex& re, std::string_view html,
                                                                      std::string_view literal,
                                                                      std::size_t from = 0) {
  for (std::size_t at = from; (at = scan::find_caseless(html, literal, at)) != scan::npos; ++at) {
    if (auto m = re.match(html, at)) return m;
  }
  return std::nullopt;
}

// The leftmost match of a pattern that begins `class=["'][^"']*` and then
// needs `word` (caseless) inside the quoted value. For each occurrence of the
// word, the opening quote is the last quote before it, so a match can only
// start where "class=" ends at that quote (six to eight bytes before it, as
// U+017F takes two). Trying those places in order of the word's occurrences
// tries every possible start in ascending order, each once.
[[nodiscard]] std::optional<platform::RegexMatch> search_class_value(const Regex& re, std::string_view html,
                                                                     std::string_view word) {
  std::size_t quote = scan::npos;
  std::size_t floor = 0;   // quotes before here are known
  std::size_t tried = 0;   // starts below here were tried
  for (std::size_t at = 0; (at = scan::find_caseless(html, word, at)) != scan::npos; floor = at, ++at) {
    if (const std::size_t q = scan::rfind_either(html, '"', '\'', at, floor); q != scan::npos) quote = q;
    if (quote == scan::npos) continue;
    for (std::size_t len = 6; len <= 8; ++len) {
      if (quote < len) break;
      const std::size_t start = quote - len;
      if (start < tried) break;
      if (scan::caseless_prefix(html, start, "class=") != len) continue;
      if (auto m = re.match(html, start)) return m;
    }
    tried = quote - std::min<std::size_t>(quote, 5);
  }
  return std::nullopt;
}

// The leftmost match of the identifier span pattern. A match holds "sku"
// (caseless) in a quoted class value; the opening quote is the last quote
// before that occurrence, and the span tag runs from "<span" to "class=" with
// no ">" in between. So a match starts at a "<span" after the last ">"
// before that quote; those places, in order of the occurrences, are tried
// in ascending order, each once.
[[nodiscard]] std::optional<platform::RegexMatch> search_sku_span(const Regex& re, std::string_view html) {
  std::size_t quote = scan::npos;
  std::size_t tag_floor = 0;  // a match starts at or after this
  std::size_t floor = 0;      // quotes before here are known
  std::size_t tried = 0;      // starts below here were tried
  for (std::size_t at = 0; (at = scan::find_caseless(html, "sku", at)) != scan::npos; floor = at, ++at) {
    if (const std::size_t q = scan::rfind_either(html, '"', '\'', at, floor); q != scan::npos) {
      const std::size_t gt = scan::rfind_either(html, '>', '>', q, quote == scan::npos ? 0 : quote);
      if (gt != scan::npos) tag_floor = gt + 1;
      quote = q;
    }
    if (quote == scan::npos) continue;
    const std::string_view before_quote = html.substr(0, quote);
    for (std::size_t s = std::max(tag_floor, tried); (s = scan::find_caseless(before_quote, "<span", s)) != scan::npos;
         ++s) {
      if (auto m = re.match(html, s)) return m;
    }
    tried = std::max(tried, quote);
  }
  return std::nullopt;
}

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

[[nodiscard]] std::optional<std::string> find_sku(std::string_view html) {
  std::optional<platform::RegexMatch> m = search_from_literal(microdata_sku_pattern(), html, "itemprop=");
  if (!m) m = search_sku_span(sku_span_pattern(), html);
  if (!m) m = search_from_literal(sku_attribute_pattern(), html, "data-product_sku=");
  if (!m) return std::nullopt;
  const std::string_view v = text::strip(m->group_or_empty(1));
  if (v.empty()) return std::nullopt;
  return std::string(v);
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
  const std::string_view html = s.html.value_or(std::string_view{});

  if (!s.price_amount) {
    if (auto m = search_class_value(shop_plugin_price_pattern(), html, "woocommerce-price-amount")) {
      if (auto amount = markup_number(m->group_or_empty(1))) {
        s.price_amount = *amount;
        if (is_empty(s.price_currency)) s.price_currency = "USD";
        mark_product(s);
      }
    }
  }

  if (!s.price_amount) {
    if (auto m = search_from_literal(microdata_price_pattern(), html, "itemprop=")) {
      if (auto amount = markup_number(m->group_or_empty(1))) {
        s.price_amount = *amount;
        if (auto c = search_from_literal(microdata_currency_pattern(), html, "itemprop=")) {
          s.price_currency = text::upper(c->group_or_empty(1));
        }
        mark_product(s);
      }
    }
  }

  if (is_empty(s.sku)) {
    if (auto sku = find_sku(html)) s.sku = std::move(sku);
  }

  if (!s.stock_status) {
    // "schema.org/instock" in the lower-cased page: a caseless scan in which
    // only the letters that lower-case to ASCII count, so nothing is copied.
    const auto in_lowered = [&](std::string_view needle) {
      return scan::find_caseless(html, needle, 0, scan::Caseless::lower) != scan::npos;
    };
    if (in_lowered("schema.org/instock") || search_class_value(instock_class_pattern(), html, "instock")) {
      s.stock_status = StockStatus::IN_STOCK;
    } else if (in_lowered("schema.org/outofstock") ||
               search_class_value(outofstock_class_pattern(), html, "outofstock")) {
      s.stock_status = StockStatus::OUT_OF_STOCK;
    }
  }
}

}  // namespace quorvant::commerce::detail
