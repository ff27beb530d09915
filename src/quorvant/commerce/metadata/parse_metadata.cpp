// parse_metadata: the steps of one page parse in order, the page-type
// decision, product-page completion, clearing, the match score and the
// metadata result.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/metadata/detail/page_patterns.hpp"
#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/text.hpp"
#include "quorvant/platform/url.hpp"

namespace quorvant::commerce {

namespace text = platform::text;
using models::ItemCondition;
using models::PageType;
using models::StockStatus;

namespace {

/// A page of this many code points or fewer is not examined at all.
constexpr std::size_t MIN_PAGE_CHARS = 200;

/// The domain of the publishing platform whose pages are articles.
constexpr std::string_view PUBLISHING_PLATFORM_DOMAIN = "medium.com";

[[nodiscard]] bool contains(std::string_view hay, std::string_view needle) noexcept {
  return hay.find(needle) != std::string_view::npos;
}

template <typename Table>
[[nodiscard]] bool contains_any(std::string_view hay, const Table& entries) noexcept {
  // The search is a plain, case-sensitive byte search, so callers that want a caseless match
  // lower-case the text first, as apply_link_rules does with the path and the title.
  return std::any_of(std::begin(entries), std::end(entries), [&](std::string_view e) { return contains(hay, e); });
}

// More than MIN_PAGE_CHARS code points. A code point takes one to four
// bytes, so the byte size decides without counting except in between.
[[nodiscard]] bool long_enough(std::string_view html) noexcept {
  if (html.size() <= MIN_PAGE_CHARS) return false;
  // 801 bytes at four bytes each is still more than 200 code points, so only sizes from 201 to 800
  // bytes reach the count below.
  if (html.size() > 4 * MIN_PAGE_CHARS) return true;
  return text::length(html) > MIN_PAGE_CHARS;
}

// The network location lower-cased with every "www." removed in one
// left-to-right pass (as str.replace does).
[[nodiscard]] std::string domain_of(std::string_view netloc) {
  const std::string lowered = text::lower(netloc);
  std::string out;
  out.reserve(lowered.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = lowered.find("www.", pos);
    out.append(lowered, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) return out;
    pos = hit + 4;
  }
}

// The page prepared for the pattern table's scans: one pass finds every
// occurrence of the table's literal keys (and, for the extended profile,
// of its rules' literals). `valid`: check the UTF-8 in the same pass, for
// a text not known to be valid.
platform::scan::CaselessText& index_page(detail::ParseState& s, std::string_view html, bool* valid = nullptr) {
  const auto keys = detail::page_index_keys();
  if (s.profile == ExtractionProfile::extended) {
    platform::scan::CaselessText::index_pair(html, keys, detail::extended_index_keys(), valid, s.page,
                                             s.extended_page);
    return *s.page;
  }
  if (valid != nullptr) return s.page.emplace(html, keys.data(), keys.size(), *valid);
  return s.page.emplace(html, keys.data(), keys.size());
}

// The page, valid UTF-8 (repaired into `storage` when not), and prepared for
// the scans when it is surely long enough to be parsed: the same pass then
// checks its UTF-8 unless it is known to be valid.
[[nodiscard]] std::string_view prepare_page(const PageText& page, std::string& storage, detail::ParseState& s) {
  const std::string_view html = page.html;
  if (page.valid_utf8) {
    if (html.size() > 4 * MIN_PAGE_CHARS) index_page(s, html);
    return html;
  }
  if (html.size() <= 4 * MIN_PAGE_CHARS) return text::ensure_utf8(html, storage);
  bool valid = true;
  index_page(s, html, &valid);
  if (valid) return html;
  storage = text::repair_utf8(html);
  index_page(s, storage);
  return storage;
}

// Requires s.html to be set. The extraction calls only collect what the page holds; the steps
// after them write product fields, from the strongest source to the weakest, so that a later step
// mostly fills what an earlier one left empty.
void parse_page_text(detail::ParseState& s) {
  const std::string_view html = *s.html;
  s.page_parsed = true;
  // s.page is still empty for a page of 201 to 800 bytes that passed the count, so it is indexed
  // here.
  const platform::scan::CaselessText& page = s.page ? *s.page : index_page(s, html);
  s.meta = detail::extract_meta_tags(page);
  s.ld_products = detail::find_ld_json_products(page);
  s.next_product = detail::find_next_data_product(page);
  s.page_title = detail::extract_html_title(page);

  // A page with structured product data is a product page, but a marketplace host keeps its own
  // type.
  const auto structured_rule = [&s] {
    if (s.page_type != PageType::MARKETPLACE) s.page_type = PageType::PRODUCT;
  };
  // JSON-LD has precedence: page data is looked at only when no JSON-LD product was found. On a
  // social host neither is resolved, so the seeded fields stand.
  if (!s.is_social) {
    if (!s.ld_products.products.empty()) {
      s.fetch_source = "ld_json";
      structured_rule();
      detail::resolve_ld_json(s);
    } else if (s.next_product.product && !s.next_product.product->empty()) {
      s.fetch_source = "next_data";
      structured_rule();
      detail::resolve_next_data(s);
    }
  }

  // A structured source has changed fetch_source by now, so this block runs only when none was
  // used. Product signs are tested before article signs: a URL with both "/blog/" and "/product"
  // counts as a product.
  if (s.fetch_source == "serp_fallback" && !s.is_social) {
    const std::string* og = s.meta.find("og:type");
    const std::string_view og_type = og ? std::string_view(*og) : std::string_view{};
    if (text::lower_contains(og_type, "product") || contains(s.match.direct_url, "/product")) {
      s.page_type = PageType::PRODUCT;
    } else if (text::lower_contains(og_type, "article") || contains(s.match.direct_url, "/blog/") ||
               contains(s.match.direct_url, "/news/") || contains(s.domain, PUBLISHING_PLATFORM_DOMAIN)) {
      s.page_type = PageType::ARTICLE;
    }
    // This is set even when the page has no og:type and no rule matched. A later test for
    // "serp_fallback" therefore tells whether a non-social page was parsed at all.
    s.fetch_source = "opengraph";
  }

  const bool extended = s.profile == ExtractionProfile::extended;
  // The two snapshots must stay on either side of the meta step. Taken together, they would no
  // longer show which values the meta tags supplied.
  if (extended) s.after_structured = detail::take_snapshot(s);
  detail::apply_meta_fallbacks(s);
  if (extended) s.after_meta = detail::take_snapshot(s);
  // Markup comes after the meta tags and tests for empty fields, so a meta price, stock status or
  // SKU wins over one found in the markup.
  if (!s.is_social) detail::apply_markup_fallbacks(s);
  detail::replace_weak_title(s);
  if (extended && !s.is_social) detail::apply_extended_rules(s);
}

// Decides the type from the link, title and domain when the page itself did not. The first
// matching branch wins, and when none matches the type stays UNCATEGORIZED, which makes the caller
// clear the SKU, stock status and condition.
void apply_link_rules(detail::ParseState& s) {
  const std::string path = text::lower(s.parsed_url.path);
  const std::string t = text::lower(s.title);
  constexpr std::string_view product_paths[] = {"/product", "/products/", "/item/", "/goods/"};
  constexpr std::string_view shop_suffixes[] = {".shop", ".store", ".boutique"};
  constexpr std::string_view shoe_words[] = {"shoes", "sneakers", "footwear", "nike"};

  // A price is enough alone; a product path needs support from a SKU or a parsed page. "/item/42"
  // with no price, no SKU and no parsed page falls through to the branches below.
  if (s.price_amount ||
      (contains_any(path, product_paths) && (s.sku || s.fetch_source != "serp_fallback"))) {
    s.page_type = PageType::PRODUCT;
  } else if (contains_any(path, ARTICLE_PATH_PATTERNS) || contains_any(s.domain, EDITORIAL_DOMAINS)) {
    s.page_type = PageType::ARTICLE;
  } else if (contains_any(path, PORTFOLIO_PATH_PATTERNS) || contains_any(t, PORTFOLIO_KEYWORDS) ||
             contains_any(s.domain, PORTFOLIO_DOMAINS)) {
    s.page_type = PageType::PORTFOLIO;
  } else if (contains_any(path, CATALOG_PATH_PATTERNS) ||
             std::any_of(std::begin(shop_suffixes), std::end(shop_suffixes),
                         [&](std::string_view e) { return s.domain.ends_with(e); }) ||
             contains_any(s.domain, shoe_words)) {
    s.page_type = PageType::PRODUCT;
  }
}

// Fills gaps only: a condition, stock status or brand that an earlier step found is never
// replaced.
void complete_product_page(detail::ParseState& s) {
  if (!s.condition) {
    const std::string t = text::lower(s.title);
    // Refurbished words are tested first, so "used phone, refurbished" becomes REFURBISHED and not
    // USED.
    if (contains(t, "refurbished") || contains(t, "renewed")) {
      s.condition = ItemCondition::REFURBISHED;
    } else if (contains(t, "pre-owned") || contains(t, "vintage") || contains(t, "used") ||
               contains(t, "thrift")) {
      s.condition = ItemCondition::USED;
    }
  }
  // A known price is taken to mean that the item can be bought, unless the title says otherwise.
  if (!s.stock_status && s.price_amount &&
      !text::lower_contains(s.title, "sold out") && !text::lower_contains(s.title, "out of stock")) {
    s.stock_status = StockStatus::IN_STOCK;
  }
  // A merchant named in its own domain is taken as a shop and not as a brand: "Acme" on "acme.com"
  // leaves the brand empty, while "Acme" on "example.com" becomes the brand.
  if (detail::is_empty(s.brand) && text::length(s.merchant_name) > 2 &&
      !contains(s.domain, text::lower(s.merchant_name))) {
    s.brand = s.merchant_name;
  }
}

// max(50, 98 - 3 * (rank - 1)), computed without overflow; a rank so far
// below 1 that the score leaves the range of int saturates at INT_MAX.
[[nodiscard]] int base_score(long long rank) noexcept {
  // Rank 1 gives 98, rank 2 gives 95 and rank 16 gives 53; from rank 17 on the formula would reach
  // 50 or less. Returning early also keeps the multiplication below from overflowing on a huge
  // rank.
  if (rank >= 17) return 50;
  // The division truncates towards zero, which rounds this negative quotient up. With a 32-bit int
  // the bound is -715827848, which scores 2147483645; one rank lower would give 2147483648, just
  // past INT_MAX.
  constexpr long long lowest_exact = (98LL - INT_MAX) / 3 + 1;  // 98 - 3 * (r - 1) <= INT_MAX
  if (rank < lowest_exact) return INT_MAX;
  return static_cast<int>(98 - 3 * (rank - 1));
}

[[nodiscard]] int match_score(const detail::ParseState& s) {
  int score = base_score(s.match.rank);
  if (!detail::is_empty(s.brand) && contains(text::lower(s.title), text::lower(*s.brand))) {
    // The bonus stops at 99: 95 becomes 97, but 98 becomes 99. Testing before adding also avoids
    // overflow when base_score returned INT_MAX.
    score = score >= 97 ? 99 : score + 2;
  }
  return score;
}

}  // namespace

PageMetadata DestinationMetadataParser::parse_metadata(
    std::optional<std::string_view> html, std::string_view direct_url, std::string_view initial_title,
    std::string_view initial_merchant, const std::optional<models::NormalizedPrice>& initial_price,
    std::optional<bool> initial_stock, long long rank, ExtractionProfile profile) {
  // An absent page stays absent and is not turned into an empty one.
  std::optional<PageText> page;
  if (html) page.emplace(PageText{*html});
  return parse_metadata(page, MatchData{direct_url, initial_title, initial_merchant, initial_price, initial_stock, rank},
                        profile);
}

PageMetadata DestinationMetadataParser::parse_metadata(std::optional<PageText> page, MatchData match,
                                                       ExtractionProfile profile) {
  // Every outside text is repaired once; the repaired texts live here.
  std::string html_storage, url_storage, title_storage, merchant_storage;

  detail::ParseState s;
  s.profile = profile;  // the page's index depends on it
  if (page) s.html = prepare_page(*page, html_storage, s);
  s.match = std::move(match);
  s.match.direct_url = text::ensure_utf8(s.match.direct_url, url_storage);
  s.match.title = text::ensure_utf8(s.match.title, title_storage);
  s.match.merchant = text::ensure_utf8(s.match.merchant, merchant_storage);
  if (auto& p = s.match.price; p && (!text::is_valid_utf8(p->raw) || !text::is_valid_utf8(p->currency))) {
    p->raw = text::repair_utf8(p->raw);
    p->currency = text::repair_utf8(p->currency);
  }

  s.parsed_url = platform::url::urlparse(s.match.direct_url);
  s.domain = domain_of(s.parsed_url.netloc);

  detail::seed_title_and_merchant(s);
  detail::seed_product_fields(s);

  s.is_social = s.profile == ExtractionProfile::extended ? detail::is_social_host(s.domain)
                                                         : contains_any(s.domain, SOCIAL_DOMAINS);
  if (s.is_social) {
    s.page_type = PageType::SOCIAL;
  } else if (contains_any(s.domain, MARKETPLACE_DOMAINS)) {
    s.page_type = PageType::MARKETPLACE;
  }

  if (s.html && long_enough(*s.html)) parse_page_text(s);

  detail::rescue_generic_title(s);
  detail::swap_single_word_title(s);

  if (s.page_type == PageType::UNCATEGORIZED && !s.is_social) apply_link_rules(s);

  const bool product_like = s.page_type == PageType::PRODUCT || s.page_type == PageType::MARKETPLACE;
  if (product_like) {
    complete_product_page(s);
  } else {
    s.sku.reset();
    s.stock_status.reset();
    s.condition.reset();
  }

  const int score = match_score(s);
  detail::final_title_cleanup(s);

  std::optional<models::NormalizedPrice> price;
  if (s.price_amount) {
    std::string currency = detail::is_empty(s.price_currency) ? std::string("USD") : *s.price_currency;
    std::string raw = platform::numbers::fixed2(*s.price_amount) + " " + currency;
    price = models::NormalizedPrice{std::move(raw), *s.price_amount, std::move(currency)};
  }

  return PageMetadata{
      std::move(s.title),
      std::move(s.merchant_name),
      std::move(s.brand),
      std::move(s.sku),
      std::move(price),
      s.stock_status,
      s.condition,
      std::move(s.primary_image_url),
      std::nullopt,
      s.page_type,
      score,
      std::move(s.fetch_source),
  };
}

}  // namespace quorvant::commerce
