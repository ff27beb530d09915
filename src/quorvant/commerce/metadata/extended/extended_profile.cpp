// The extended profile: after the standard steps, each rule in order fills
// the product fields still empty. Three named cases replace a standard
// value because their evidence is stronger:
//  - an offer price (with its currency) from the product's JSON-LD,
//    microdata or RDFa replaces a price the standard steps took from meta
//    tags, markup or the search service;
//  - that offer's availability replaces stock the standard steps took from
//    markup wording;
//  - an identifier from the product's structured data replaces an
//    identifier the standard steps took from markup.
// Two more replace values of any source: the code shown under a shop-code
// label by the title replaces another identifier, and the price shown by
// the title replaces an auction's starting price that the page labels so.
// A sixth replaces the standard steps' structured values: those of the
// product that the page's address or titles name among several offered in
// its JSON-LD.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/commerce/metadata/extended/rules.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce::detail {

namespace text = platform::text;

FieldSnapshot take_snapshot(const ParseState& s) { return FieldSnapshot{s.price_amount, s.stock_status, s.sku}; }

namespace {

enum class Origin { none, search, structured, meta, markup };

// Where the standard steps took each field from, from the snapshots taken
// between them (each later step only fills an empty field).
struct Origins {
  Origin price = Origin::none;
  Origin stock = Origin::none;
  Origin sku = Origin::none;
};

template <typename T>
[[nodiscard]] Origin origin_of(const std::optional<T>& seed, const std::optional<T>& structured,
                               const std::optional<T>& meta, const std::optional<T>& now, bool structured_step) {
  if (!now) return Origin::none;
  if (structured && (structured != seed || (structured_step && !seed))) return Origin::structured;
  if (structured) return Origin::search;
  if (meta) return Origin::meta;
  return Origin::markup;
}

[[nodiscard]] Origins standard_origins(const ParseState& s) {
  Origins o;
  std::optional<double> seed_price;
  if (s.match.price) seed_price = s.match.price->amount;
  std::optional<models::StockStatus> seed_stock;
  if (s.match.in_stock) seed_stock = *s.match.in_stock ? models::StockStatus::IN_STOCK : models::StockStatus::OUT_OF_STOCK;
  const bool structured_step = s.fetch_source == "ld_json" || s.fetch_source == "next_data";
  o.price = origin_of(seed_price, s.after_structured.price_amount, s.after_meta.price_amount, s.price_amount,
                      structured_step);
  o.stock = origin_of(seed_stock, s.after_structured.stock_status, s.after_meta.stock_status, s.stock_status,
                      structured_step);
  const std::optional<std::string> no_sku;
  o.sku = origin_of(no_sku, s.after_structured.sku, s.after_meta.sku, s.sku, structured_step);
  return o;
}

void set_price(ParseState& s, double amount, const std::optional<std::string>& currency,
               const std::optional<std::string>& fallback_currency, bool bare_dollar = false) {
  s.price_amount = amount;
  if (bare_dollar) {
    // A bare "$" is the dollar or peso that the page's own signals name.
    const std::optional<std::string> page = fallback_currency ? fallback_currency : extended::page_currency(s);
    if (page && extended::dollar_sign_currency(*page)) {
      s.price_currency = page;
      return;
    }
  }
  if (currency) {
    s.price_currency = currency;
  } else if (fallback_currency) {
    s.price_currency = fallback_currency;
  } else if (auto c = extended::page_currency(s)) {
    s.price_currency = std::move(c);
  } else {
    s.price_currency.reset();
  }
}

// An identifier as the extended sources give it: stripped, without the
// words that element text may run on with ("TE-5021 Sofa cover" gives
// "TE-5021"); one without a digit is taken for a name, not an identifier.
[[nodiscard]] std::optional<std::string> clean_identifier(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view v = text::strip(*id);
  if (const std::size_t space = v.find_first_of(" \t\n\r"); space != std::string_view::npos) v = v.substr(0, space);
  if (v.size() < 2 || v.size() > 80) return std::nullopt;
  if (std::none_of(v.begin(), v.end(), platform::ascii::is_digit)) return std::nullopt;
  return text::is_valid_utf8(v) ? std::string(v) : text::repair_utf8(v);
}

}  // namespace

bool is_social_host(std::string_view domain) {
  return std::any_of(SOCIAL_DOMAINS.begin(), SOCIAL_DOMAINS.end(), [&](std::string_view site) {
    return domain == site || (domain.size() > site.size() && domain.ends_with(site) &&
                              domain[domain.size() - site.size() - 1] == '.');
  });
}

void apply_extended_rules(ParseState& s) {
  if (!s.page) return;
  const platform::scan::CaselessText& page = *s.page;
  // The page indexed for the extended literals: made in the pass of the
  // standard index (else when a rule first needs it).
  std::optional<platform::scan::CaselessText> indexed;
  const auto more = [&]() -> const platform::scan::CaselessText& {
    if (s.extended_page) return *s.extended_page;
    if (!indexed) indexed.emplace(extended::index_page(page.text()));
    return *indexed;
  };
  const Origins origins = standard_origins(s);

  // Structured data of the product first: it may replace weaker values.
  extended::Evidence structured = extended::json_ld_evidence(page, s);
  if (!extended::complete(structured)) extended::merge_missing(structured, extended::microdata_evidence(page, more()));
  const bool weak_price = origins.price == Origin::search || origins.price == Origin::meta ||
                          origins.price == Origin::markup;
  // The product that the page's address or titles name, among several
  // offered in its JSON-LD, replaces what the standard steps read from the
  // first one.
  const bool named = structured.named_product;
  if (structured.amount && (!s.price_amount || weak_price || (named && origins.price == Origin::structured))) {
    set_price(s, *structured.amount, structured.currency, structured.any_currency, structured.bare_dollar);
  }
  if (structured.stock &&
      (!s.stock_status || origins.stock == Origin::markup || (named && origins.stock == Origin::structured))) {
    s.stock_status = structured.stock;
  }
  if (auto id = clean_identifier(structured.sku);
      id && (is_empty(s.sku) || origins.sku == Origin::markup || (named && origins.sku == Origin::structured))) {
    s.sku = std::move(id);
  }

  // Then the other sources, each only for what is still empty.
  // A product with an offer in structured data makes a product page of a
  // page the standard steps took for an article or left uncategorised.
  const auto mark_product = [&s](const extended::Evidence& e) {
    if (e.product_page && (s.page_type == models::PageType::UNCATEGORIZED || s.page_type == models::PageType::ARTICLE))
      s.page_type = models::PageType::PRODUCT;
  };
  mark_product(structured);
  const auto fill = [&s, &mark_product](const extended::Evidence& e) {
    mark_product(e);
    if (!s.price_amount && e.amount) set_price(s, *e.amount, e.currency, e.any_currency, e.bare_dollar);
    if (!s.stock_status && e.stock) s.stock_status = e.stock;
    if (is_empty(s.sku)) {
      if (auto id = clean_identifier(e.sku)) s.sku = std::move(id);
    }
  };
  const auto complete = [&s] { return s.price_amount && s.stock_status && !is_empty(s.sku); };
  const std::string* og_title = s.meta.find("og:title");
  const extended::PageTitles titles{s.title, s.page_title ? std::string_view(*s.page_title) : std::string_view{},
                                    og_title != nullptr ? std::string_view(*og_title) : std::string_view{}};
  if (!complete()) fill(extended::meta_evidence(s.meta));
  if (!complete()) fill(extended::script_state_evidence(more(), titles));
  // The visible markup is read when it has a field to fill, and when an
  // identifier came from structured data, which the code the page shows
  // under a shop-code label then replaces.
  if (!complete() || !is_empty(s.sku)) {
    const extended::Evidence markup =
        complete() ? extended::markup_evidence(more(), titles, extended::MarkupParts::shown_code,
                                               {.known_price = s.price_amount})
                   : extended::markup_evidence(more(), titles, extended::MarkupParts::all,
                                               {.price = !s.price_amount,
                                                .stock = !s.stock_status,
                                                .product_page = s.page_type == models::PageType::UNCATEGORIZED ||
                                                                s.page_type == models::PageType::ARTICLE,
                                                .known_price = s.price_amount});
    if (auto shown = clean_identifier(markup.shown_sku); shown && !is_empty(s.sku) && *shown != *s.sku) {
      s.sku = std::move(shown);
    }
    fill(markup);
    // An auction's price that the page labels as its starting price gives
    // way to the price shown by the title (the current bid).
    const auto same = [](double a, double b) { return std::abs(a - b) < 0.005; };
    if (markup.starting_price && s.price_amount && same(*markup.starting_price, *s.price_amount)) {
      if (auto shown = extended::price_by_title(more(), titles); shown && !same(shown->value, *s.price_amount)) {
        const std::optional<std::string> offer_currency = s.price_currency;
        set_price(s, shown->value, shown->currency, offer_currency, shown->bare_dollar);
      }
    }
  }
  if (is_empty(s.sku)) fill(extended::address_evidence(s, indexed ? *indexed : page));
}

}  // namespace quorvant::commerce::detail
