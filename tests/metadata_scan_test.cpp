/*
 * Random pages are glued together from small pieces and given both to the parser's own steps and
 * to an expected reading built here, and the two results must be equal. For prices, SKUs and stock
 * the expected reading comes from one reference function. For products, meta tags, titles and
 * next-data it is worked out inside the test loop. A last test compares parsing of damaged pages
 * with parsing of their repaired text. Each test seeds its own generator, so a failing page comes
 * back on the next run.
 */
#include "quorvant/commerce/metadata/detail/parse_state.hpp"

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/text.hpp"

// The discovery and markup steps only ask the engine where a literal scan
// says a match can start. Here random pages made of the pieces that those
// scans look for are read both ways: by the steps, and by the plain
// left-to-right searches of the same patterns over the whole page.
namespace {

namespace d = quorvant::commerce::detail;
namespace text = quorvant::platform::text;
using quorvant::commerce::DestinationMetadataParser;
using quorvant::models::StockStatus;
using quorvant::platform::Regex;
using quorvant::platform::RegexFlags;

// The lookup compares the pattern text alone, so a text keeps the flags of its first call. Use one
// set of flags per pattern text.
const Regex& re(const char* pattern, RegexFlags flags = RegexFlags::ignore_case) {
  // One compiled pattern per text, kept for the test's lifetime.
  static std::vector<std::pair<std::string, std::unique_ptr<Regex>>> cache;
  for (auto& [p, r] : cache)
    if (p == pattern) return *r;
  // Holding each Regex through a unique_ptr keeps its address fixed when the vector grows, so
  // references handed out earlier stay valid. The discovery test relies on this: it still holds
  // the title pattern when the next one is added.
  cache.emplace_back(pattern, std::make_unique<Regex>(pattern, flags));
  return *cache.back().second;
}

// The defaulted equality compares all four fields, so an absent value differs from any present
// one, zero and empty text included.
struct Markup {
  std::optional<double> amount;
  std::optional<std::string> currency, sku;
  std::optional<StockStatus> stock;
  bool operator==(const Markup&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show both sides of a
// failed comparison. Absent values print as a dash, an absent stock status as -1.
void PrintTo(const Markup& m, std::ostream* os) {
  const auto opt = [os](const auto& v) {
    if (v) *os << *v; else *os << "-";
    *os << " ";
  };
  opt(m.amount);
  opt(m.currency);
  opt(m.sku);
  *os << (m.stock ? static_cast<int>(*m.stock) : -1);
}

// Commas are dropped wherever they stand, so "1,299.00" is read as 1299.00 and "1,2" as 12. A
// group of commas alone, as in ",,,", leaves an empty text for read_decimal.
std::optional<double> markup_number(std::string_view g) {
  std::string digits;
  for (char c : g)
    if (c != ',') digits += c;
  return quorvant::platform::numbers::read_decimal(digits);
}

Markup reference_markup(const std::string& h) {
  Markup r;
  // The optional bdi and span parts step over a currency symbol in its own element, so `<bdi><span
  // class="c">$</span>1,299.00` captures "1,299.00".
  if (auto m = re(R"re(class=["\'][^"\']*woocommerce-Price-amount[^"\']*["\'][^>]*>(?:<bdi>)?(?:<span[^>]*>[^<]*</span>)?([\d,]+(?:\.\d{2})?))re").search(h)) {
    // The condition tests whether a number was read, not its value, so a price of 0 counts as
    // found and gets its currency.
    if ((r.amount = markup_number(m->group_or_empty(1)))) r.currency = "USD";
  }
  // The itemprop price is tried both when the first pattern has no match and when its match gave
  // no number.
  if (!r.amount) {
    if (auto m = re(R"re(itemprop=["\']price["\'][^>]*content=["\']([\d,]+(?:\.\d{2})?)["\'])re").search(h)) {
      if ((r.amount = markup_number(m->group_or_empty(1)))) {
        // The currency is searched over the whole page, not near the price, but only once a price
        // was read. Case is ignored in the match, so "gbp" is accepted and becomes "GBP".
        if (auto c = re(R"re(itemprop=["\']priceCurrency["\'][^>]*content=["\']([A-Z]{3})["\'])re").search(h))
          r.currency = text::upper(c->group_or_empty(1));
      }
    }
  }
  auto m = re(R"re(itemprop=["\']sku["\'][^>]*content=["\']([^"\']+)["\'])re").search(h);
  if (!m) m = re(R"re(<span[^>]*class=["\'][^"\']*sku[^"\']*["\'][^>]*>([^<]+)</span>)re").search(h);
  if (!m) m = re(R"re(data-product_sku=["\']([^"\']+)["\'])re").search(h);
  // The first pattern that matches decides. A blank one, such as itemprop="sku" with content " ",
  // leaves the SKU unset even if a later pattern would have found a value.
  if (m && !text::strip(m->group_or_empty(1)).empty()) r.sku = std::string(text::strip(m->group_or_empty(1)));
  const std::string lowered = text::lower(h);
  // In-stock signs are tested first, so a page carrying both signs reads as in stock. The word
  // boundaries accept "product-instock x", since a hyphen ends a word, but not "instock" inside a
  // longer word.
  if (lowered.find("schema.org/instock") != std::string::npos ||
      re(R"re(class=["\'][^"\']*\binstock\b[^"\']*["\'])re").search(h)) {
    r.stock = StockStatus::IN_STOCK;
  } else if (lowered.find("schema.org/outofstock") != std::string::npos ||
             re(R"re(class=["\'][^"\']*\boutofstock\b[^"\']*["\'])re").search(h)) {
    r.stock = StockStatus::OUT_OF_STOCK;
  }
  return r;
}

std::string random_page(std::mt19937& rng, const std::vector<std::string>& pieces, int count) {
  std::string page;
  // The standard fixes the output of mt19937 but not that of its distributions, so taking the
  // remainder gives the same pages with every standard library.
  for (int i = 0; i < count; ++i) page += pieces[rng() % pieces.size()];
  return page;
}

TEST(LiteralScans, MarkupStepsFindWhatWholePageSearchesFind) {
  // Complete elements are mixed with loose fragments, so matches can also form across pieces or
  // break off halfway. U+017F, U+212A and U+0131 are non-ASCII letters whose case mappings lead to
  // the ASCII letters s, k and i.
  const std::vector<std::string> pieces = {
      R"(<span class="sku">S-1</span>)", R"(<span id=x class='a-sku b'>S 2</span>)", "<span ", "<SPAN class=\"",
      "sku", "SKU\"", "\"", "'", ">", "<", " ", "</span>", "x", "class=", "class=\"", "cla\u017F\u017F=\"",
      R"(class="instock")", R"(class="product-instock x")", R"(class='OutOfStock')", "instock", "outofstock",
      "in\u017Ftock", "schema.org/InStock", "schema.org/outofstock", "schema.org/instoc\u212A",
      R"(itemprop="price" content="12.50")", R"(ITEMPROP='price' content="1,2")", R"(itemprop="priceCurrency" content="gbp")",
      R"(itemprop="sku" content=" ")", R"(itemprop="sku" content="M-1")", "itemprop=\"", "\u0131temprop=\"price\" ",
      "content=\"7\"", R"(data-product_sku="D-1")", "data-product_", "data-product_s\u212Au='D-2'",
      R"(class="woocommerce-Price-amount amount"><bdi><span class="c">$</span>1,299.00)",
      R"(class="woocommerce-price-amount">,,,)", "woocommerce-Price-amount", "\u00e9"};
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const std::string page = random_page(rng, pieces, 1 + static_cast<int>(rng() % 24));
    d::ParseState s;
    s.page_parsed = true;
    s.html = page;
    d::apply_markup_fallbacks(s);
    // The values are positional and must follow the field order of Markup.
    const Markup got{s.price_amount, s.price_currency, s.sku, s.stock_status};
    EXPECT_EQ(got, reference_markup(page)) << page;
  }
}

TEST(LiteralScans, DiscoveryFindsWhatWholePageSearchesFind) {
  const std::vector<std::string> pieces = {
      R"(<script type="application/ld+json">{"@type":"Product","name":"P"}</script>)",
      R"(<SCRIPT data-x TYPE='application/LD+JSON'>[{"@type":"Product"}]</script >)", "<script ",
      R"(<script type="application/ld+json">)", "</script>", "</SCRIPT>", "ld+json", "<\u017Fcript type=\"application/ld+json\">",
      R"(<meta property="og:title" content="T">)", R"(<META NAME='Author' content=" A ">)", "<meta ", ">", "\"", "'",
      "<title>Page  one</title>", "<TITLE>", "</title>", "<t\u0130tle x>", " ", "x", "<", "\u00e9",
      R"(<script id="__NEXT_DATA__">{"props":{"pageProps":{"product":{"sku":"N"}}}}</script>)", "__NEXT_DATA__"};
  const Regex& title = re(R"re(<title[^>]*>(.*?)</title>)re", RegexFlags::ignore_case | RegexFlags::dotall);
  const Regex& next = re(R"re(<script[^>]+id=["\']__NEXT_DATA__["\'][^>]*>(.*?)</script>)re", RegexFlags::dotall);
  std::mt19937 rng(5);
  for (int round = 0; round < 1500; ++round) {
    const std::string page = random_page(rng, pieces, 1 + static_cast<int>(rng() % 16));

    std::size_t products = 0;
    quorvant::commerce::detail::LD_JSON_SCRIPT_PATTERN.for_each(page, [&](const auto& m) {
      auto doc = quorvant::platform::json::parse(text::strip(m.group_or_empty(1)));
      if (!doc) return;
      const auto* arr = doc->if_array();
      // An array adds its length and any other document adds one, without a look at @type. The
      // ld+json pieces must therefore hold products only.
      products += arr ? arr->size() : 1;
    });
    EXPECT_EQ(DestinationMetadataParser::_find_ld_json_products(page).products.size(), products) << page;

    std::vector<std::pair<std::string, std::string>> meta;
    quorvant::commerce::detail::META_TAG_PATTERN.for_each(page, [&](const auto& m) {
      const auto attrs = m.group_or_empty(1);
      auto p = quorvant::commerce::detail::META_PROP_PATTERN.search(attrs);
      auto c = quorvant::commerce::detail::META_CONTENT_PATTERN.search(attrs);
      if (!p || !c) return;
      std::string key = text::lower(text::strip(p->group_or_empty(1)));
      std::string value(text::strip(c->group_or_empty(1)));
      if (key.empty() || value.empty()) return;
      // A repeated key takes the newest value but keeps its first position, and the comparison
      // below is sensitive to that order. The return leaves only the lambda, so the search goes on
      // with the next tag.
      for (auto& [k, v] : meta)
        if (k == key) return void(v = value);
      meta.emplace_back(key, value);
    });
    EXPECT_EQ(DestinationMetadataParser::_extract_meta_tags(page).entries(), meta) << page;

    const auto t = title.search(page);
    // An empty title element is expected as an empty text, not as no title. "Page  one" is
    // expected with a single space.
    EXPECT_EQ(DestinationMetadataParser::_extract_html_title(page),
              t ? std::optional<std::string>(text::collapse_whitespace(t->group_or_empty(1))) : std::nullopt)
        << page;

    // A bare script match can stand for a product because the quoted id occurs only in the piece
    // whose JSON holds one.
    EXPECT_EQ(DestinationMetadataParser::_find_next_data_product(page).product != nullptr, next.search(page).has_value())
        << page;
  }
}

// A page that is not valid UTF-8 has its UTF-8 checked in the scan pass
// and is repaired only then: the result is that of the repaired page.
TEST(LiteralScans, IllFormedPagesReadAsTheirRepair) {
  // The byte pieces include cut-off sequences, a surrogate, a value above U+10FFFF, an overlong
  // form and a stray continuation byte. Neighbours can also join into valid text: "\xc3" followed
  // by "\x80" is U+00C0.
  const std::vector<std::string> pieces = {
      R"(<script type="application/ld+json">{"@type":"Product","name":"P","sku":"S1"}</script>)",
      R"(<meta property="og:title" content="T">)", R"(<meta property="og:brand" content="B">)",
      R"(<span class="sku">K</span>)", "<title>Lamp</title>", R"(itemprop="price" content="12.50")",
      "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\x80", "\xc3\xa9",
      "\xe2\x84\xaa", std::string(300, ' '), std::string(90, 'x'), "stock", "instock"};
  std::mt19937 rng(17);
  int ill_formed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string page;
    while (page.size() < 900 + rng() % 3000) page += pieces[rng() % pieces.size()];
    const bool valid = text::is_valid_utf8(page);
    ill_formed += valid ? 0 : 1;
    const std::string repaired = text::repair_utf8(page);
    EXPECT_EQ(DestinationMetadataParser::parse_metadata(page, "https://shop.example.com/p/1"),
              DestinationMetadataParser::parse_metadata(repaired, "https://shop.example.com/p/1"))
        << "round " << round;
  }
  // Valid pages are compared too, so this count makes sure that the damaged ones make up more than
  // two thirds of the rounds.
  EXPECT_GT(ill_formed, 200);
}

}  // namespace
