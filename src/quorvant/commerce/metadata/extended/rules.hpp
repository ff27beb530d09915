// The extended profile's rules. Each reads one kind of source and says what
// it found about the page's product; extended_profile.cpp decides what of it
// is taken (fields still empty, and the replacements it names).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "quorvant/commerce/metadata/detail/parse_state.hpp"
#include "quorvant/models.hpp"
#include "quorvant/platform/page_search.hpp"
#include "quorvant/platform/scan.hpp"

namespace quorvant::commerce::detail::extended {

/// What one source says about the product. `currency` is the offer's own
/// (or a token next to the amount); empty when the source names none.
struct Evidence {
  std::optional<double> amount;
  std::optional<std::string> currency;
  // `currency` is USD only from a bare "$" (see Amount).
  bool bare_dollar = false;
  std::optional<std::string> sku;
  std::optional<models::StockStatus> stock;
  // The identifier the page shows under a label of the shop's own code
  // ("SKU:", "Product code", "Art.-Nr.") after the product title.
  std::optional<std::string> shown_sku;
  // The amount that the page labels as an auction's starting price after
  // the product title ("Starting price", "Startpreis", "Mise à prix", ...).
  std::optional<double> starting_price;
  // The currency any offer of the source names, for amounts without one.
  std::optional<std::string> any_currency;
  // The source marks the page as a product page: structured data of a
  // product with an offer, or an add-to-cart control by the title.
  bool product_page = false;
  // Amount, stock and identifier are those of a product that the page's
  // address or titles name, among several offered products of which it is
  // not the first.
  bool named_product = false;
};

/// Takes from `from` what `into` lacks: the amount with its currency, the
/// identifier, the stock, the currency named anywhere.
void merge_missing(Evidence& into, const Evidence& from);
/// Whether `e` has an amount, an identifier and a stock.
[[nodiscard]] inline bool complete(const Evidence& e) noexcept { return e.amount && e.sku && e.stock; }

/// A JSON text or number as stripped text (numbers as the reader wrote
/// them); nullopt for anything else or blank text.
[[nodiscard]] std::optional<std::string> scalar_text(const boost::json::value* v);

/// An availability word of structured data or a state object ("InStock",
/// "https://schema.org/OutOfStock", "in_stock", "SoldOut", ...), or nullopt.
[[nodiscard]] std::optional<models::StockStatus> availability_of(std::string_view word);

/// A price text read as an amount: the currency is that of a token in the
/// text, else `hint`; nullopt when no amount can be read.
struct Amount {
  double value = 0;
  std::optional<std::string> currency;
  // The currency is USD only because the text writes a bare "$", which
  // many dollars and pesos share.
  bool bare_dollar = false;
};
/// `kind` says whether the text is what the page shows (where "1.299" is
/// a thousand and more) or a machine form of structured data and scripts.
enum class AmountText { structured, shown };
[[nodiscard]] std::optional<Amount> read_amount(std::string_view raw, std::optional<std::string_view> hint,
                                                AmountText kind = AmountText::structured);
/// Whether `code` is one of the currencies written with a bare "$".
[[nodiscard]] bool dollar_sign_currency(std::string_view code);
/// The currency of a sign in `t` that the price normaliser does not know
/// ("zł", "Kč", "kn", "R$", "₺", ...; letter signs as words of their own),
/// read in the first 256 bytes.
[[nodiscard]] std::optional<std::string_view> local_currency_sign(std::string_view t);

/// The literals the extended rules look for, as entries for the search
/// driver (the JSON-LD and microdata rules share "ld+json" and "itemprop="
/// with the standard table).
struct ExtendedLiterals {
  platform::search::PageLiteral price{"price"};
  platform::search::PageLiteral title{"<h1"};
  platform::search::PageLiteral item_type{"itemtype"};
  platform::search::PageLiteral rdfa_type{"typeof="};
  platform::search::PageLiteral rdfa_property{"property="};
  platform::search::PageLiteral ecommerce{"ecommerce"};
  platform::search::PageLiteral state{"_state__"};  // __INITIAL_STATE__, __PRELOADED_STATE__, ...
  platform::search::PageLiteral view_content{"viewcontent"};  // an advertising pixel's product view
};
[[nodiscard]] const ExtendedLiterals& extended_literals();

/// The page prepared for the extended rules' scans: one pass finds every
/// occurrence of the literals of extended_literals(). The text must outlive
/// the result.
[[nodiscard]] platform::scan::CaselessText index_page(std::string_view html);

// structured_rules.cpp
/// JSON-LD: every script, strict JSON first and a lenient re-read when that
/// fails; schema.org product types compared without case and in IRI forms,
/// found anywhere ("@graph", "mainEntity", lists, variants).
/// Of several products offered at a price, the one that the page's address
/// or titles name (`s` gives them) gives the fields, else the first.
[[nodiscard]] Evidence json_ld_evidence(const platform::scan::CaselessText& page, const ParseState& s);
/// Microdata (item properties of the product scope: `content`, `value`,
/// links and element text) and RDFa schema.org properties.
/// `page` serves finds of "itemprop=", `more` those of index_page.
[[nodiscard]] Evidence microdata_evidence(const platform::scan::CaselessText& page,
                                          const platform::scan::CaselessText& more);

// page_rules.cpp
/// OpenGraph and shop meta tags beyond the standard ones.
[[nodiscard]] Evidence meta_evidence(const MetaTags& meta);
/// The page's titles (its final title, its <title>, og:title): a tracking
/// object's product must share a word with one of them.
using PageTitles = std::array<std::string_view, 3>;
/// How many of the words (three or more bytes) that begin `name` one of
/// `titles` holds.
struct TitleWords {
  std::size_t words = 0;
  std::size_t found = 0;
};
[[nodiscard]] TitleWords title_words(std::string_view name, const PageTitles& titles);
/// The href of the page's canonical link (in its head), or nullopt.
[[nodiscard]] std::optional<std::string> canonical_link(const platform::scan::CaselessText& page);
/// An address's path without host, query, fragment and trailing slashes
/// ("https://a.example/p/7/?x=1" gives "/p/7"; a bare path stays a path).
[[nodiscard]] std::string_view address_path(std::string_view url);
/// Product and analytics objects that scripts assign (`page` as index_page
/// gives it, as for the markup rule).
[[nodiscard]] Evidence script_state_evidence(const platform::scan::CaselessText& page, const PageTitles& titles);
/// What of the visible markup is read: everything, or only the code shown
/// under a shop-code label after the title (`shown_sku`).
enum class MarkupParts { all, shown_code };
/// Which fields the caller still lacks: the readings only those need are
/// skipped (what is given for the others is the same either way).
struct MarkupNeeds {
  bool price = true;
  bool stock = true;
  // Whether a product-page mark can still change the page's type; without
  // it, the add-to-cart controls are looked for only while the stock is
  // open after the wording.
  bool product_page = true;
  // The price the page has so far: an auction's starting price is only
  // looked for when its digits show by the title.
  std::optional<double> known_price;
};
/// Visible markup: price elements by class, id or data attribute near the
/// product title, identifier labels, stock wording and add-to-cart controls.
/// `page` as index_page gives it (for `shown_code`, any form of the text);
/// `titles` tell the product's h1 from others.
[[nodiscard]] Evidence markup_evidence(const platform::scan::CaselessText& page, const PageTitles& titles,
                                       MarkupParts parts = MarkupParts::all, MarkupNeeds needs = {});
/// The amount of the price element that the markup rule takes, when it
/// comes after the product title (`page` as index_page gives it).
[[nodiscard]] std::optional<Amount> price_by_title(const platform::scan::CaselessText& page, const PageTitles& titles);
/// The identifier that the product's address ends with (canonical link,
/// og:url, else the page's link): "/p/lamp-123456.html", "/dp/B0ABCD1234".
/// `page` is the page's text (indexed or not).
[[nodiscard]] Evidence address_evidence(const ParseState& s, const platform::scan::CaselessText& page);
/// The currency the page's own signals name (meta tags, its language, its
/// domain), or nullopt.
[[nodiscard]] std::optional<std::string> page_currency(const ParseState& s);

}  // namespace quorvant::commerce::detail::extended
