// Meta-tag and markup fall-backs: fill the product fields that the structured
// data left empty from the page's meta tags and from its raw markup.
#include <string.h>  // memmem

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace text = platform::text;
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

// ASCII case-insensitive substring test. `needle` is ASCII lower case and
// holds none of the letters i, k and s, whose caseless forms include
// non-ASCII letters (U+0130, U+0131, U+212A, U+017F), except where the caller
// has made sure that this cannot change the answer. No occurrence then means
// that no caseless pattern containing the needle can match. The text is
// lower-cased in blocks on the stack (overlapping by the needle's length) and
// each block searched with memmem, which runs at memory speed.
[[nodiscard]] std::size_t find_nocase(std::string_view hay, std::string_view needle) noexcept {
  constexpr std::size_t BLOCK = 16 * 1024;
  constexpr std::size_t none = std::string_view::npos;
  if (needle.empty()) return 0;
  if (needle.size() > BLOCK / 2 || hay.size() < needle.size()) return none;
  char buf[BLOCK];
  const std::size_t step = BLOCK - (needle.size() - 1);
  for (std::size_t at = 0; at < hay.size(); at += step) {
    const std::size_t n = std::min(BLOCK, hay.size() - at);
    if (n < needle.size()) return none;
    const char* src = hay.data() + at;
    for (std::size_t j = 0; j < n; ++j) {
      const auto c = static_cast<unsigned char>(src[j]);
      buf[j] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
    }
    if (const void* hit = ::memmem(buf, n, needle.data(), needle.size())) {
      return at + static_cast<std::size_t>(static_cast<const char*>(hit) - buf);
    }
    if (at + n == hay.size()) return none;
  }
  return none;
}

[[nodiscard]] bool contains_nocase(std::string_view hay, std::string_view needle) noexcept {
  return find_nocase(hay, needle) != std::string_view::npos;
}

// Where an "itemprop=" pattern may first match, given the first "temprop="
// at `p`: one character earlier, where the (caseless) i stands, which is one
// byte, or two for U+0130 and U+0131. Always a character boundary.
[[nodiscard]] std::size_t itemprop_start(std::string_view html, std::size_t p) noexcept {
  if (p >= 1 && static_cast<unsigned char>(html[p - 1]) < 0x80) return p - 1;
  if (p >= 2 && html[p - 2] == '\xC4' && (html[p - 1] == '\xB0' || html[p - 1] == '\xB1')) return p - 2;
  return p;
}

// `lower(hay)` contains `needle` + "k", for an ASCII lower-case needle. Only
// U+0130 and U+212A lower-case to text holding ASCII letters; U+0130 gives
// "i" followed by U+0307, so it can only end a match, and U+212A gives "k":
// the needle without its final "k" must occur without case, which a block
// scan finds far faster than lower_contains, which then decides.
[[nodiscard]] bool lower_contains_ending_in_k(std::string_view hay, std::string_view with_k) {
  return contains_nocase(hay, with_k.substr(0, with_k.size() - 1)) && text::lower_contains(hay, with_k);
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

// `itemprop_at`: where an item-property pattern may first match, or npos.
[[nodiscard]] std::optional<std::string> find_sku(std::string_view html, std::size_t itemprop_at) {
  std::optional<platform::RegexMatch> m;
  if (itemprop_at != std::string_view::npos) m = microdata_sku_pattern().search(html, itemprop_at);
  if (!m) m = sku_span_pattern().search(html);
  if (!m) {
    // The attribute pattern starts with its literal, so its search starts there.
    if (const std::size_t at = find_nocase(html, "data-product_"); at != std::string_view::npos) {
      m = sku_attribute_pattern().search(html, at);
    }
  }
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
  // The item-property patterns all begin with "itemprop=": no match can
  // start before its first occurrence, found once on first need.
  std::optional<std::size_t> itemprop;
  const auto itemprop_at = [&] {
    if (!itemprop) {
      const std::size_t p = find_nocase(html, "temprop=");
      itemprop = p == std::string_view::npos ? p : itemprop_start(html, p);
    }
    return *itemprop;
  };

  if (!s.price_amount && contains_nocase(html, "woocommerce-pr")) {
    if (auto m = shop_plugin_price_pattern().search(html)) {
      if (auto amount = markup_number(m->group_or_empty(1))) {
        s.price_amount = *amount;
        if (is_empty(s.price_currency)) s.price_currency = "USD";
        mark_product(s);
      }
    }
  }

  if (!s.price_amount && itemprop_at() != std::string_view::npos) {
    if (auto m = microdata_price_pattern().search(html, itemprop_at())) {
      if (auto amount = markup_number(m->group_or_empty(1))) {
        s.price_amount = *amount;
        if (auto c = microdata_currency_pattern().search(html, itemprop_at())) {
          s.price_currency = text::upper(c->group_or_empty(1));
        }
        mark_product(s);
      }
    }
  }

  if (is_empty(s.sku)) {
    if (auto sku = find_sku(html, itemprop_at())) s.sku = std::move(sku);
  }

  if (!s.stock_status) {
    // The class patterns need the word without case: "instock" holds an s,
    // which U+017F also matches, so its literal test admits that letter too.
    const auto instock_class = [&] {
      return (contains_nocase(html, "nstoc") || html.find("\u017F") != std::string_view::npos) &&
             instock_class_pattern().search(html);
    };
    const auto outofstock_class = [&] {
      return contains_nocase(html, "outof") && outofstock_class_pattern().search(html);
    };
    if (lower_contains_ending_in_k(html, "schema.org/instock") || instock_class()) {
      s.stock_status = StockStatus::IN_STOCK;
    } else if (lower_contains_ending_in_k(html, "schema.org/outofstock") || outofstock_class()) {
      s.stock_status = StockStatus::OUT_OF_STOCK;
    }
  }
}

}  // namespace quorvant::commerce::detail
