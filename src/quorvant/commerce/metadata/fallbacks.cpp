// Meta-tag and markup fall-backs: fill the product fields that the structured
// data left empty from the page's meta tags and from its raw markup.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/metadata/detail/bounded_search.hpp"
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
[[nodiscard]] std::optional<platform::RegexMatch> search_from_literal(const Regex& re,
                                                                      const scan::CaselessText& page,
                                                                      std::string_view literal) {
  std::size_t failed = 0;
  for (std::size_t at = 0; (at = page.find(literal, at)) != scan::npos; ++at) {
    if (failed++ == MAX_FAILED_TRIES) return re.search(page.text(), at);
    if (auto m = re.match(page.text(), at)) return m;
  }
  return std::nullopt;
}

// Search for a pattern that begins `class=["'][^"']*` and then needs a word
// (caseless) inside the quoted value, fed the word's occurrences in order.
// For each occurrence the opening quote is the last quote before it, so a
// match can only start where "class=" ends at that quote (six to eight bytes
// before it, as U+017F takes two). Trying those places in order of the
// occurrences tries every possible start in ascending order, each once: the
// first match found is the leftmost.
class ClassValueSearch {
 public:
  ClassValueSearch(const Regex& re, std::string_view html) : re_(re), html_(html) {}

  /// The match found at this occurrence, or nullopt. After too many failed
  /// tries it searches the rest of the text itself and is then done().
  [[nodiscard]] std::optional<platform::RegexMatch> feed(std::size_t at) {
    if (done_) return std::nullopt;
    if (const std::size_t q = scan::rfind_either(html_, '"', '\'', at, floor_); q != scan::npos) quote_ = q;
    floor_ = at;
    if (quote_ == scan::npos) return std::nullopt;
    for (std::size_t len = 8; len >= 6; --len) {
      if (quote_ < len || quote_ - len < tried_) continue;
      const std::size_t start = quote_ - len;
      if (scan::caseless_prefix(html_, start, "class=") != len) continue;
      if (failed_++ == MAX_FAILED_TRIES) {
        done_ = true;
        return re_.search(html_, start);  // every start before it was tried
      }
      if (auto m = re_.match(html_, start)) return m;
    }
    tried_ = std::max(tried_, quote_ - std::min<std::size_t>(quote_, 5));
    return std::nullopt;
  }
  [[nodiscard]] bool done() const noexcept { return done_; }

 private:
  const Regex& re_;
  std::string_view html_;
  std::size_t failed_ = 0;
  bool done_ = false;
  std::size_t quote_ = scan::npos;
  std::size_t floor_ = 0;  // quotes before here are known
  std::size_t tried_ = 0;  // starts below here were tried
};

[[nodiscard]] std::optional<platform::RegexMatch> search_class_value(const Regex& re,
                                                                     const scan::CaselessText& page,
                                                                     std::string_view word) {
  ClassValueSearch search(re, page.text());
  for (std::size_t at = page.find(word); at != scan::npos && !search.done(); at = page.find(word, at + 1)) {
    if (auto m = search.feed(at)) return m;
  }
  return std::nullopt;
}

// Search for the identifier span pattern, fed the occurrences of "sku"
// (caseless) in order. A match holds one in a quoted class value; the opening
// quote is the last quote before it, and the span tag runs from "<span" to
// "class=" with no ">" in between. So a match starts at a "<span" after the
// last ">" before that quote; those places are tried in ascending order,
// each once: the first match found is the leftmost.
class SkuSpanSearch {
 public:
  SkuSpanSearch(const Regex& re, const scan::CaselessText& page) : re_(re), page_(page), close_(page, "</span>") {}

  /// As ClassValueSearch::feed.
  [[nodiscard]] std::optional<platform::RegexMatch> feed(std::size_t at) {
    if (done_) return std::nullopt;
    if (close_.from(at) == scan::npos) {
      done_ = true;  // every match ends with a closing span tag
      return std::nullopt;
    }
    const std::string_view html = page_.text();
    if (const std::size_t q = scan::rfind_either(html, '"', '\'', at, floor_); q != scan::npos) {
      const std::size_t gt = scan::rfind_either(html, '>', '>', q, quote_ == scan::npos ? 0 : quote_);
      if (gt != scan::npos) tag_floor_ = gt + 1;
      quote_ = q;
    }
    floor_ = at;
    if (quote_ == scan::npos) return std::nullopt;
    const scan::CaselessText before_quote(html.substr(0, quote_), page_);
    for (std::size_t s = std::max(tag_floor_, tried_); (s = before_quote.find("<span", s)) != scan::npos; ++s) {
      if (failed_++ == MAX_FAILED_TRIES) {
        done_ = true;
        return re_.search(html, s);  // every start before it was tried
      }
      if (auto m = re_.match(html, s)) return m;
    }
    tried_ = std::max(tried_, quote_);
    return std::nullopt;
  }
  [[nodiscard]] bool done() const noexcept { return done_; }

 private:
  const Regex& re_;
  const scan::CaselessText& page_;
  NextLiteral close_;
  std::size_t failed_ = 0;
  bool done_ = false;
  std::size_t quote_ = scan::npos;
  std::size_t tag_floor_ = 0;  // a match starts at or after this
  std::size_t floor_ = 0;      // quotes before here are known
  std::size_t tried_ = 0;      // starts below here were tried
};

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

// The identifier span, else the identifier attribute. On a page without the
// four non-ASCII letters that match ASCII ones without case, one scan for
// "sku" serves both: each attribute holds "data-product_" right before one.
[[nodiscard]] std::optional<platform::RegexMatch> find_sku_markup(const scan::CaselessText& page) {
  SkuSpanSearch span(sku_span_pattern(), page);
  const auto attribute_search = [&] { return search_from_literal(sku_attribute_pattern(), page, "data-product_sku="); };
  if (page.has_fold_letters()) {
    for (std::size_t at = page.find("sku"); at != scan::npos && !span.done(); at = page.find("sku", at + 1)) {
      if (auto m = span.feed(at)) return m;
    }
    return attribute_search();
  }
  const std::string_view html = page.text();
  constexpr std::string_view ATTRIBUTE_HEAD = "data-product_";
  std::optional<platform::RegexMatch> attribute;
  std::size_t attribute_failed = 0;
  for (std::size_t at = page.find("sku"); at != scan::npos && !span.done(); at = page.find("sku", at + 1)) {
    if (auto m = span.feed(at)) return m;
    if (!attribute && attribute_failed <= MAX_FAILED_TRIES && at >= ATTRIBUTE_HEAD.size() &&
        scan::caseless_prefix(html, at - ATTRIBUTE_HEAD.size(), ATTRIBUTE_HEAD) == ATTRIBUTE_HEAD.size()) {
      attribute = sku_attribute_pattern().match(html, at - ATTRIBUTE_HEAD.size());
      if (!attribute) ++attribute_failed;
    }
  }
  if (span.done() || attribute_failed > MAX_FAILED_TRIES) return attribute_search();
  return attribute;
}

// The first match of each item-property pattern that is asked for, in one
// scan of "itemprop=", with which every match begins.
struct ItemProps {
  std::optional<platform::RegexMatch> price, currency, sku;
};

// Where the head `itemprop=["']WORD["']` of an item-property pattern ends
// when it matches at `at`, else npos.
[[nodiscard]] std::size_t item_prop_head_end(std::string_view html, std::size_t at, std::string_view word) {
  const auto quote_at = [&](std::size_t i) { return i < html.size() && (html[i] == '"' || html[i] == '\''); };
  std::size_t e = at + scan::caseless_prefix(html, at, "itemprop=");
  if (e == at || !quote_at(e)) return scan::npos;
  const std::size_t w = scan::caseless_prefix(html, e + 1, word);
  if (w == 0 || !quote_at(e + 1 + w)) return scan::npos;
  return e + w + 2;
}

// Each pattern is `itemprop=["']WORD["'][^>]*REST`: a try that fails after
// its head rules out the starts up to the next ">" (TagSkip), so every part
// of the page is searched about once per pattern.
[[nodiscard]] ItemProps find_item_props(const scan::CaselessText& page, bool want_price, bool want_sku) {
  ItemProps found;
  struct Search {
    bool wanted;
    std::optional<platform::RegexMatch>& slot;
    const Regex& re;
    std::string_view word;
    TagSkip skip{};
  };
  Search searches[] = {{want_price, found.price, microdata_price_pattern(), "price"},
                       {want_price, found.currency, microdata_currency_pattern(), "pricecurrency"},
                       {want_sku, found.sku, microdata_sku_pattern(), "sku"}};
  const std::string_view html = page.text();
  const auto wanted = [&] { return std::any_of(std::begin(searches), std::end(searches), [](const Search& s) { return s.wanted; }); };
  for (std::size_t at = page.find("itemprop="); at != scan::npos && wanted(); at = page.find("itemprop=", at + 1)) {
    for (Search& s : searches) {
      if (!s.wanted || s.skip.ruled_out(at)) continue;
      if ((s.slot = s.re.match(html, at))) {
        s.wanted = false;
      } else if (const std::size_t e = item_prop_head_end(html, at, s.word); e != scan::npos) {
        s.skip.failed_after_head(html, e);
      }
    }
  }
  return found;
}

// The markup stock words: true for in stock, false for out of stock.
[[nodiscard]] std::optional<bool> find_stock_markup(const scan::CaselessText& page) {
  // "schema.org/instock" in the lower-cased page: a caseless scan in which
  // only the letters that lower-case to ASCII count, so nothing is copied.
  const auto in_lowered = [&](std::string_view needle) {
    return page.find(needle, 0, scan::Caseless::lower) != scan::npos;
  };
  if (page.has_fold_letters()) {
    if (in_lowered("schema.org/instock") || search_class_value(instock_class_pattern(), page, "instock")) return true;
    if (in_lowered("schema.org/outofstock") || search_class_value(outofstock_class_pattern(), page, "outofstock"))
      return false;
    return std::nullopt;
  }
  // Every letter of the page that matches an ASCII letter is ASCII: one scan
  // of "stock" finds all four words, and the in-stock ones decide first.
  const std::string_view html = page.text();
  const auto preceded_by = [&](std::size_t at, std::string_view head) {
    return at >= head.size() && scan::caseless_prefix(html, at - head.size(), head) == head.size();
  };
  ClassValueSearch in_class(instock_class_pattern(), html);
  ClassValueSearch out_class(outofstock_class_pattern(), html);
  bool out = false;
  bool classes_settled = false;  // both class searches have their answer
  for (std::size_t at = page.find("stock"); at != scan::npos; at = page.find("stock", at + 1)) {
    if (preceded_by(at, "in")) {
      if (preceded_by(at, "schema.org/in")) return true;
      if (!in_class.done() && in_class.feed(at - 2)) return true;
    }
    if (!out && preceded_by(at, "outof")) {
      out = preceded_by(at, "schema.org/outof") || (!out_class.done() && out_class.feed(at - 5).has_value());
    }
    classes_settled = in_class.done() && (out || out_class.done());
    if (classes_settled) break;
  }
  if (classes_settled) {
    // Both class searches ran to the end on their own: only the schema.org
    // words further on can still count.
    if (in_lowered("schema.org/instock")) return true;
    if (out || in_lowered("schema.org/outofstock")) return false;
    return std::nullopt;
  }
  if (out) return false;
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
  const scan::CaselessText& html = s.page ? *s.page : prepared.emplace(s.html.value_or(std::string_view{}));

  if (!s.price_amount) {
    if (auto m = search_class_value(shop_plugin_price_pattern(), html, "woocommerce-price-amount")) {
      if (auto amount = markup_number(m->group_or_empty(1))) {
        s.price_amount = *amount;
        if (is_empty(s.price_currency)) s.price_currency = "USD";
        mark_product(s);
      }
    }
  }

  const ItemProps props = find_item_props(html, !s.price_amount, is_empty(s.sku));
  if (!s.price_amount && props.price) {
    if (auto amount = markup_number(props.price->group_or_empty(1))) {
      s.price_amount = *amount;
      if (props.currency) s.price_currency = text::upper(props.currency->group_or_empty(1));
      mark_product(s);
    }
  }

  if (is_empty(s.sku)) {
    std::optional<platform::RegexMatch> m = props.sku;
    if (!m) m = find_sku_markup(html);
    if (m) {
      const std::string_view v = text::strip(m->group_or_empty(1));
      if (!v.empty()) s.sku = std::string(v);
    }
  }

  if (!s.stock_status) {
    if (auto in_stock = find_stock_markup(html)) {
      s.stock_status = *in_stock ? StockStatus::IN_STOCK : StockStatus::OUT_OF_STOCK;
    }
  }
}

}  // namespace quorvant::commerce::detail
