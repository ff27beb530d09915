/*
 * Pins down what DestinationMetadataParser::parse_metadata makes of a link, an optional page and
 * the search service's own values. Small pages are put together from the snippets near the top,
 * and most tests are tables in which one row is one call. The expected fields follow from the
 * order in which the parser settles things: first the page type, then the fields that this type
 * gains or loses. Later tests cover score, price text, bad input and the JSON form, then run whole
 * pages from disk. The tests share only constants and helpers, so they can run in any order.
 */
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::PageMetadata;
using quorvant::models::ItemCondition;
using quorvant::models::NormalizedPrice;
using quorvant::models::PageType;
using quorvant::models::StockStatus;
using Opt = std::optional<std::string>;

// A page of more than 200 characters with `head` in its head.
std::string page(std::string_view head, std::string_view body = "") {
  // The 220 dots alone take the page over the 200-character limit, so even page("") is read by the
  // parser. Shortening them would turn the rows with little markup into rows without a page.
  return "<html><head>" + std::string(head) + "</head><body>" + std::string(body) + std::string(220, '.') +
         "</body></html>";
}

// The price is a JSON string, not a number, so rows that use this snippet also go through the
// conversion from text.
constexpr const char* LD_PRODUCT =
    R"(<script type="application/ld+json">{"@type":"Product","name":"Rocket Skates","sku":"RS-1",)"
    R"("offers":{"price":"10","priceCurrency":"EUR"}}</script>)";
constexpr const char* NEXT_PRODUCT =
    R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"product":)"
    R"({"name":"Rocket Skates","brand":"Acme"}}}}</script>)";
// The path to the product is complete but the object has no fields. The parser treats this as no
// structured data, so the page ends as opengraph and not as next_data.
constexpr const char* NEXT_EMPTY =
    R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"product":{}}}}</script>)";
constexpr const char* OG_PRODUCT = R"(<meta property="og:type" content="product">)";
constexpr const char* OG_ARTICLE = R"(<meta property="og:type" content="Article">)";
constexpr const char* WOO_PRICE = R"(<span class="woocommerce-Price-amount amount">12.00</span>)";
constexpr const char* MICRO_PRICE = R"(<meta itemprop="price" content="12.00">)";

// The raw text "$" doesn't reach the result: the parser writes its own text from amount and
// currency, as the price test shows.
NormalizedPrice usd(double amount) { return NormalizedPrice{"$", amount, "USD"}; }

// The page-type decision, rule by rule: domain, structured data, OpenGraph,
// markup price, link rules.
TEST(ParseMetadataPageType, EachRuleInOrder) {
  struct Case {
    const char* name;
    // Host entries match as substrings, so x.com.example.net counts as social because it contains
    // x.com. Path rules differ in their care for case: /PRODUCT/ doesn't count as the /product
    // hint, while /Blog/ and /Collections/ are recognized.
    const char* url;
    // No value means that no page was fetched, which is not the same as page(""). Without a page
    // the source stays serp_fallback; a page that was read but gave no hint already yields
    // opengraph.
    Opt html;
    // The price known to the search service. It turns an otherwise undecided link into a product,
    // but the rows with usd(5) on a social and on a marketplace host keep the type of the host.
    std::optional<NormalizedPrice> price;
    const char* title;
    // Later rules may or may not replace the marketplace type. An og:type of product or article
    // does; JSON-LD changes only the source, and a price in the markup changes neither. A social
    // host stays social in each row that has one, even with JSON-LD on the page.
    PageType want;
    // This tells where the data was read, not which rule chose the type. With a parsed page,
    // /item/lamp is a product because of its path, yet the source is opengraph.
    const char* want_source;
  } cases[] = {
      // domain rule
      {"social domain beats structured data", "https://www.instagram.com/p/x", page(LD_PRODUCT), {}, "Rocket",
       PageType::SOCIAL, "serp_fallback"},
      {"social without page", "https://m.tiktok.com/@a/video/1", {}, usd(5), "Rocket", PageType::SOCIAL,
       "serp_fallback"},
      {"social entry anywhere in the host", "https://x.com.example.net/a", {}, {}, "Rocket", PageType::SOCIAL,
       "serp_fallback"},
      {"marketplace without page", "https://www.ebay.de/itm/1", {}, usd(5), "Rocket", PageType::MARKETPLACE,
       "serp_fallback"},
      {"www. removed in the middle", "https://amazon.www.com/x", {}, {}, "Rocket", PageType::MARKETPLACE,
       "serp_fallback"},
      // structured data
      {"JSON-LD product", "https://shop.example.com/x", page(LD_PRODUCT), {}, "Rocket", PageType::PRODUCT,
       "ld_json"},
      {"JSON-LD on a marketplace", "https://www.amazon.co.uk/x", page(LD_PRODUCT), {}, "Rocket",
       PageType::MARKETPLACE, "ld_json"},
      {"page-data product", "https://shop.example.com/x", page(NEXT_PRODUCT), {}, "Rocket", PageType::PRODUCT,
       "next_data"},
      {"empty page-data product is no structured data", "https://shop.example.com/x", page(NEXT_EMPTY), {},
       "Rocket", PageType::UNCATEGORIZED, "opengraph"},
      // OpenGraph
      {"og product overrides marketplace", "https://www.amazon.com/x", page(OG_PRODUCT), {}, "Rocket",
       PageType::PRODUCT, "opengraph"},
      {"og article (any case) overrides marketplace", "https://www.amazon.com/x", page(OG_ARTICLE), {}, "Rocket",
       PageType::ARTICLE, "opengraph"},
      {"/product in the link is case-sensitive", "https://www.amazon.com/PRODUCT/x", page(""), {}, "Rocket",
       PageType::MARKETPLACE, "opengraph"},
      {"/productivity counts as /product", "https://www.amazon.com/productivity-tips", page(""), {}, "Rocket",
       PageType::PRODUCT, "opengraph"},
      {"/news/ in the link", "https://www.amazon.com/news/x", page(""), {}, "Rocket", PageType::ARTICLE,
       "opengraph"},
      {"publishing platform domain", "https://medium.com/@a/x", page(""), {}, "Rocket", PageType::ARTICLE,
       "opengraph"},
      {"no hint at all", "https://shop.example.com/x", page(""), {}, "Rocket", PageType::UNCATEGORIZED,
       "opengraph"},
      // markup price
      {"shop-plugin price", "https://shop.example.com/x", page("", WOO_PRICE), {}, "Rocket", PageType::PRODUCT,
       "opengraph"},
      {"markup price leaves an article", "https://shop.example.com/x", page(OG_ARTICLE, MICRO_PRICE), {},
       "Rocket", PageType::ARTICLE, "opengraph"},
      {"markup price leaves a marketplace", "https://www.walmart.com/x", page("", MICRO_PRICE), {}, "Rocket",
       PageType::MARKETPLACE, "opengraph"},
      {"social pages read no markup", "https://www.pinterest.com/pin/1", page("", WOO_PRICE), {}, "Rocket",
       PageType::SOCIAL, "serp_fallback"},
      // link rules
      {"search-service price", "https://shop.example.com/x", {}, usd(5), "Rocket", PageType::PRODUCT,
       "serp_fallback"},
      {"product path without identifier or page", "https://shop.example.com/products/lamp", {}, {}, "Rocket",
       PageType::UNCATEGORIZED, "serp_fallback"},
      {"product path with parsed page", "https://shop.example.com/item/lamp", page(""), {}, "Rocket",
       PageType::PRODUCT, "opengraph"},
      {"product path with markup identifier", "https://shop.example.com/goods/lamp",
       page("", R"(<a data-product_sku="L-1">)"), {}, "Rocket", PageType::PRODUCT, "opengraph"},
      {"article path", "https://shop.example.com/Blog/lamp", {}, {}, "Rocket", PageType::ARTICLE,
       "serp_fallback"},
      {"editorial domain", "https://acme.substack.com/p/x", {}, {}, "Rocket", PageType::ARTICLE, "serp_fallback"},
      {"article row before portfolio row", "https://shop.example.com/blog/portfolio", {}, {}, "Rocket",
       PageType::ARTICLE, "serp_fallback"},
      {"portfolio path", "https://shop.example.com/portfolio/lamp", {}, {}, "Rocket", PageType::PORTFOLIO,
       "serp_fallback"},
      {"portfolio keyword in the title", "https://shop.example.com/x", {}, {}, "Desk WALLPAPER 4K",
       PageType::PORTFOLIO, "serp_fallback"},
      {"portfolio domain", "https://dribbble.com/shots/1", {}, {}, "Rocket", PageType::PORTFOLIO,
       "serp_fallback"},
      {"catalog path", "https://shop.example.com/Collections/summer", {}, {}, "Rocket", PageType::PRODUCT,
       "serp_fallback"},
      {"domain ending in .boutique", "https://lamps.boutique/x", {}, {}, "Rocket", PageType::PRODUCT,
       "serp_fallback"},
      {"domain containing sneakers", "https://bestsneakersdeals.net/x", {}, {}, "Rocket", PageType::PRODUCT,
       "serp_fallback"},
      {"no rule", "https://shop.example.com/about", {}, {}, "Rocket", PageType::UNCATEGORIZED, "serp_fallback"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> html;
    // The view points into the string held by the table row, which outlives the call. Assigning
    // from a temporary string here would leave it dangling.
    if (c.html) html = *c.html;
    const PageMetadata m = DestinationMetadataParser::parse_metadata(html, c.url, c.title, "", c.price);
    EXPECT_EQ(m.page_type, c.want) << c.name;
    // Checked along with the type because several rows share a type and differ only in the source,
    // such as the marketplace rows with and without JSON-LD.
    EXPECT_EQ(m.fetch_source, c.want_source) << c.name;
  }
}

TEST(ParseMetadataDomain, LowerCasedWithEveryWwwDotRemoved) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://WWW.Shop.Example.com/x", "shop.example.com"},
      {"https://shop.www.example.com:8080/x", "shop.example.com:8080"},
      {"https://www.www.example.com", "example.com"},
      {"https://wwwx.example.com/x", "wwwx.example.com"},  // no dot after the three letters
      {"https://wwww.example.com/x", "wexample.com"},
      {"shop.example.com/x", ""},  // no "//": no network location
  };
  for (const auto& c : cases) {
    // An empty merchant name falls back to the domain.
    const auto m = DestinationMetadataParser::parse_metadata(std::nullopt, c.url, "Rocket Skates", "");
    EXPECT_EQ(m.merchant_name, c.want) << c.url;
  }
}

// The limit is strict and counts code points, not bytes: 200 emoji take 800 bytes and are still
// not read, while 201 ASCII letters are. None of these pages holds metadata, so the source alone
// shows whether the page was read: it changes from serp_fallback to opengraph.
TEST(ParseMetadataPageText, ReadOnlyAboveTwoHundredCodePoints) {
  const std::string emoji = "\U0001F600";
  // The string constructor with a count repeats a single char, so characters of two or four bytes
  // need this loop.
  const auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    Opt html;
    const char* want_source;
  } cases[] = {
      {"no page", std::nullopt, "serp_fallback"},
      {"empty page", "", "serp_fallback"},
      {"200 ASCII", std::string(200, 'a'), "serp_fallback"},
      {"201 ASCII", std::string(201, 'a'), "opengraph"},
      {"200 two-byte", times("\u00e9", 200), "serp_fallback"},
      {"201 two-byte", times("\u00e9", 201), "opengraph"},
      {"200 four-byte (800 bytes)", times(emoji, 200), "serp_fallback"},
      {"201 four-byte", times(emoji, 201), "opengraph"},
      {"200 invalid bytes count as 200 U+FFFD", std::string(200, '\xff'), "serp_fallback"},
      {"201 invalid bytes", std::string(201, '\xff'), "opengraph"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> html;
    if (c.html) html = *c.html;
    const auto m = DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/x", "Rocket Skates");
    EXPECT_EQ(m.fetch_source, c.want_source) << c.name;
  }
  // A short page is not read even when it holds product data.
  const std::string short_page = std::string(OG_PRODUCT) + R"(<meta property="og:image" content="a.jpg">)";
  // Both tags together stay well under the limit. If the page were read, og:type would make it a
  // product and og:image would fill the image, so the two checks below would fail.
  const auto m = DestinationMetadataParser::parse_metadata(short_page, "https://shop.example.com/x", "Rocket");
  EXPECT_EQ(m.primary_image_url, std::nullopt);
  EXPECT_EQ(m.page_type, PageType::UNCATEGORIZED);
}

// The page and the call offer a brand, a SKU, a stock state and JSON-LD, and a social page takes
// none of them. The price shows it best: the JSON-LD says 10 EUR, but the result is 25 EUR from
// the product:price tags, with "eur" put in upper case.
TEST(ParseMetadataSocial, OnlyImagePriceAndTitleComeFromThePage) {
  const std::string html = page(
      std::string(LD_PRODUCT) +
          R"(<meta property="og:brand" content="Acme"><meta property="og:image" content="https://cdn.x/a.jpg">)"
          R"(<meta property="product:price:amount" content="25"><meta property="product:price:currency" content="eur">)"
          R"(<meta property="og:title" content="Acme on Instagram">)",
      R"(<span class="sku">S-1</span><p class="instock">)");
  // The last argument says that the item is in stock. It is dropped as well, since the stock state
  // is expected to be empty.
  const auto m = DestinationMetadataParser::parse_metadata(html, "https://www.instagram.com/p/x", "Instagram",
                                                           "Instagram", std::nullopt, true);
  EXPECT_EQ(m.page_type, PageType::SOCIAL);
  EXPECT_EQ(m.fetch_source, "serp_fallback");
  EXPECT_EQ(m.title, "Acme on Instagram");  // weak title replaced on social pages too
  EXPECT_EQ(m.brand, std::nullopt);
  EXPECT_EQ(m.sku, std::nullopt);
  EXPECT_EQ(m.stock_status, std::nullopt);
  EXPECT_EQ(m.condition, std::nullopt);
  EXPECT_EQ(m.primary_image_url, "https://cdn.x/a.jpg");
  EXPECT_EQ(m.price, (NormalizedPrice{"25.00 EUR", 25.0, "EUR"}));
}

// Each row is a product only because a price is passed; the same link without one would be
// uncategorized. Condition comes from words in the title, in any case, and the words for
// refurbished win over those for used, as "Refurbished vintage lamp" shows.
TEST(ParseMetadataCompletion, ProductPagesGainConditionStockAndBrand) {
  struct Case {
    const char* title;
    const char* merchant;
    // Without a value, the title decides: a plain title counts as in stock, while "sold out" or
    // "out of stock" leaves the field empty and does not set OUT_OF_STOCK. Only an explicit false
    // gives that state here.
    std::optional<bool> stock;
    std::optional<ItemCondition> want_condition;
    std::optional<StockStatus> want_stock;
    // The merchant becomes the brand if it has at least three code points and does not occur in
    // the domain, ignoring case. "Example" is part of shop.example.com and is refused. The
    // accented name has three code points in five bytes, so a length in bytes would not tell it
    // from a longer one.
    Opt want_brand;
  } cases[] = {
      {"Rocket Skates (Renewed)", "Acme Outlet", {}, ItemCondition::REFURBISHED, StockStatus::IN_STOCK,
       "Acme Outlet"},
      {"Vintage Brass Lamp", "Acme Outlet", {}, ItemCondition::USED, StockStatus::IN_STOCK, "Acme Outlet"},
      {"Refurbished vintage lamp", "Acme", {}, ItemCondition::REFURBISHED, StockStatus::IN_STOCK, "Acme"},
      {"PRE-OWNED watch", "Acme", {}, ItemCondition::USED, StockStatus::IN_STOCK, "Acme"},
      {"Rocket Skates - SOLD OUT", "Acme", {}, {}, {}, "Acme"},
      {"Rocket Skates, out of stock", "Acme", {}, {}, {}, "Acme"},
      {"Rocket Skates", "Acme", false, {}, StockStatus::OUT_OF_STOCK, "Acme"},
      {"Rocket Skates", "Ab", {}, {}, StockStatus::IN_STOCK, std::nullopt},          // 2 characters
      {"Rocket Skates", "Example", {}, {}, StockStatus::IN_STOCK, std::nullopt},     // in the domain
      {"Rocket Skates", "\u00c9t\u00e9", {}, {}, StockStatus::IN_STOCK, "\u00c9t\u00e9"},  // 3 code points
  };
  for (const auto& c : cases) {
    const auto m = DestinationMetadataParser::parse_metadata(std::nullopt, "https://shop.example.com/x", c.title,
                                                             c.merchant, usd(9.5), c.stock);
    EXPECT_EQ(m.page_type, PageType::PRODUCT) << c.title;
    EXPECT_EQ(m.condition, c.want_condition) << c.title;
    EXPECT_EQ(m.stock_status, c.want_stock) << c.title;
    EXPECT_EQ(m.brand, c.want_brand) << c.title << " / " << c.merchant;
  }
}

// The page has a SKU and the call passes in-stock, and both are gone from the result because the
// type is article. Price and brand survive: the brand is the author tag, and the price, given
// without a currency, becomes USD.
TEST(ParseMetadataClearing, NonProductPagesLoseIdentifierStockAndCondition) {
  const std::string html = page(OG_ARTICLE + std::string(R"(<meta name="author" content="Maya Chen">)"),
                                std::string(MICRO_PRICE) + R"(<meta itemprop="sku" content="AG-1">)");
  const auto m = DestinationMetadataParser::parse_metadata(html, "https://mag.example.com/x", "Best lamps",
                                                           "Mag", std::nullopt, true);
  EXPECT_EQ(m.page_type, PageType::ARTICLE);
  EXPECT_EQ(m.sku, std::nullopt);
  EXPECT_EQ(m.stock_status, std::nullopt);
  EXPECT_EQ(m.brand, "Maya Chen");
  EXPECT_EQ(m.price, (NormalizedPrice{"12.00 USD", 12.0, "USD"}));
}

// Without a brand in the title the score is 101 - 3 * rank, but at least 50: rank 2 gives 95 and
// rank 17 gives 50. A brand in the title adds 2, and the sum is capped at 99. So rank 1 goes from
// 98 to 99, rank 17 from 50 to 52, and rank 0 even drops from 101 to 99.
TEST(ParseMetadataScore, RankAndBrandBonus) {
  struct Case {
    // Rank is 64 bits wide but the score is an int. For LLONG_MIN the formula leaves both ranges,
    // and the expected result is the largest int, not a wrapped value.
    long long rank;
    const char* title;
    int want;
  } cases[] = {
      {1, "Rocket Skates", 98},       {2, "Rocket Skates", 95},       {17, "Rocket Skates", 50},
      {1000, "Rocket Skates", 50},    {0, "Rocket Skates", 101},      {-1, "Rocket Skates", 104},
      {1, "ACME Rocket Skates", 99},  {2, "Rocket Skates by acme", 97}, {17, "Acme Skates", 52},
      {0, "Acme Skates", 99},         {LLONG_MIN, "Rocket Skates", INT_MAX},
  };
  for (const auto& c : cases) {
    // The merchant becomes the brand on this product page.
    const auto m = DestinationMetadataParser::parse_metadata(std::nullopt, "https://shop.example.com/x", c.title,
                                                             "Acme", usd(1), std::nullopt, c.rank);
    EXPECT_EQ(m.match_score, c.want) << c.rank << " " << c.title;
  }
  // The bonus looks at the title before its clean-up collapses the blanks.
  const std::string html = page(R"(<meta property="og:brand" content="A B">)");
  // No rank is passed, so the default of 1 gives 98. The title still has two blanks when it is
  // compared with the brand "A B", so there is no bonus; comparing after the clean-up would give
  // 99.
  const auto m = DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/x", "Lamp by A  B");
  EXPECT_EQ(m.title, "Lamp by A B");
  EXPECT_EQ(m.brand, "A B");
  EXPECT_EQ(m.match_score, 98);
}

// The incoming raw text "x" is discarded and rebuilt from amount and currency, with USD for an
// empty currency. 2.675 is stored as slightly less than that and gives 2.67; 0.125 is stored
// exactly, and this tie goes to the even digit, 0.12.
TEST(ParseMetadataPrice, RecordTextHasTwoDecimalsAndACurrency) {
  struct Case {
    double amount;
    const char* currency;
    const char* want_raw;
    const char* want_currency;
  } cases[] = {
      {1299.0, "EUR", "1299.00 EUR", "EUR"},
      {2.675, "", "2.67 USD", "USD"},  // just below the half-way point
      {19.5, "GBP", "19.50 GBP", "GBP"},
      {0.125, "USD", "0.12 USD", "USD"},
  };
  for (const auto& c : cases) {
    const auto m = DestinationMetadataParser::parse_metadata(std::nullopt, "https://shop.example.com/x", "Lamp",
                                                             "", NormalizedPrice{"x", c.amount, c.currency});
    // ASSERT leaves the test when there is no price, so the dereferences below are valid.
    ASSERT_TRUE(m.price) << c.want_raw;
    EXPECT_EQ(m.price->raw, c.want_raw);
    // Only the text is rounded. The amount has to come back exactly as passed, so 2.675 stays
    // 2.675 beside the text "2.67 USD".
    EXPECT_EQ(m.price->amount, c.amount) << c.want_raw;
    EXPECT_EQ(m.price->currency, c.want_currency);
  }
  EXPECT_EQ(DestinationMetadataParser::parse_metadata(std::nullopt, "https://shop.example.com/x").price,
            std::nullopt);
}

// The bytes E9 and C3 each announce a longer UTF-8 sequence, but a blank follows. Each becomes one
// U+FFFD and the blank is kept, so the word after it isn't swallowed.
TEST(ParseMetadataInput, RepairsInvalidUtf8AndPropagatesErrors) {
  const auto m = DestinationMetadataParser::parse_metadata(std::nullopt, "https://shop.example.com/x",
                                                           "Caf\xe9 Lamp", "Caf\xc3 Shop");
  EXPECT_EQ(m.title, "Caf\uFFFD Lamp");
  EXPECT_EQ(m.merchant_name, "Caf\uFFFD Shop");
  EXPECT_EQ(m.shipping_info, std::nullopt);

  // The bracket of the IPv6 host is never closed, so the link can't be split into its parts, and
  // the error reaches the caller instead of giving an empty domain.
  EXPECT_THROW((void)DestinationMetadataParser::parse_metadata(std::nullopt, "http://[::1/x"),
               quorvant::ValueError);
  // The offers list holds a number where an object is expected. The page helper is needed here,
  // because the script alone is shorter than the limit and would not be read.
  const std::string bad_offers =
      page(R"(<script type="application/ld+json">{"@type":"Product","offers":[5]}</script>)");
  // A plain try block is used because the test looks inside the exception. ADD_FAILURE covers the
  // case in which nothing is thrown.
  try {
    (void)DestinationMetadataParser::parse_metadata(bad_offers, "https://shop.example.com/x");
    ADD_FAILURE() << "no TypeError";
  } catch (const quorvant::TypeError& e) {
    EXPECT_EQ(e.expected(), "dict or None");
  }
}

// One field that the C++ reader cannot hold (an integer beyond 64 bits, a
// NaN, a lone surrogate escape) no longer costs the script's product.
TEST(ParseMetadataScripts, FieldsBeyondBoostJsonKeepTheProduct) {
  // The second SKU is 2^64, one more than an unsigned 64-bit integer holds, and must come back
  // with all its digits. The lone surrogate in the name becomes U+FFFD, and a NaN as SKU becomes
  // the text "nan". The long gtin is not taken as a SKU.
  struct Case {
    const char* script;
    const char* title;
    Opt sku;
  } cases[] = {
      {R"(<script type="application/ld+json">{"@type":"Product","name":"Skates","gtin":123456789012345678901234567890,)"
       R"("offers":{"price":"10","priceCurrency":"EUR"}}</script>)", "Skates", std::nullopt},
      {R"(<script type="application/ld+json">{"@type":"Product","name":"Skates \ud800","sku":18446744073709551616,)"
       R"("aggregateRating":{"ratingValue":NaN},"offers":{"price":"10","priceCurrency":"EUR"}}</script>)",
       "Skates \uFFFD", "18446744073709551616"},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"product":)"
       R"({"name":"Skates","sku":NaN,"width":-Infinity,"retailPriceCents":1000}}}}</script>)", "Skates", "nan"},
  };
  for (const auto& c : cases) {
    // The title passed in is "Search", so the expected titles can only come from the script.
    const auto m = DestinationMetadataParser::parse_metadata(page(c.script), "https://shop.example.com/x", "Search");
    EXPECT_EQ(m.title, c.title) << c.script;
    EXPECT_EQ(m.sku, c.sku) << c.script;
    EXPECT_EQ(m.page_type, PageType::PRODUCT) << c.script;
    ASSERT_TRUE(m.price) << c.script;
    // All three rows end at 10: two read the text "10" from the offers, and the third turns 1000
    // cents into 10.00.
    EXPECT_EQ(m.price->amount, 10.0) << c.script;
  }
}

TEST(PageMetadataJson, TwelveKeysInOrder) {
  // Values are matched to members by position, so a change in the member order of PageMetadata has
  // to be followed here and in the tables of full records below.
  PageMetadata full{"Lamp \"Brass\"", "Harbor", "Acme", "HL-1", NormalizedPrice{"19.50 USD", 19.5, "USD"},
                    StockStatus::IN_STOCK, ItemCondition::USED, "https://x/a.jpg", std::nullopt,
                    PageType::PRODUCT, 98, "ld_json"};
  EXPECT_EQ(full.to_json(),
            R"({"title": "Lamp \"Brass\"", "merchant_name": "Harbor", "brand": "Acme", "sku": "HL-1", )"
            R"("price": {"raw": "19.50 USD", "amount": 19.5, "currency": "USD"}, "stock_status": "in_stock", )"
            R"("condition": "used", "primary_image_url": "https://x/a.jpg", "shipping_info": null, )"
            R"("page_type": "product", "match_score": 98, "fetch_source": "ld_json"})");
  PageMetadata bare{"", "caf\u00e9.example", {}, {}, {}, {}, {}, {}, {}, PageType::UNCATEGORIZED, 50,
                    "serp_fallback"};
  EXPECT_EQ(bare.to_json(),
            R"({"title": "", "merchant_name": "café.example", "brand": null, "sku": null, "price": null, )"
            R"("stock_status": null, "condition": null, "primary_image_url": null, "shipping_info": null, )"
            R"("page_type": "uncategorized", "match_score": 50, "fetch_source": "serp_fallback"})");
}

// A file that can't be opened gives an empty string, not an error, so callers have to check the
// result themselves.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Realistic pages written for these tests, with the fields a reader sees.
TEST(ParseMetadataPages, FieldsReadOffRealisticPages) {
  struct Case {
    const char* file;
    const char* url;
    const char* title;
    const char* merchant;
    // Only the raw text varies by row; the loop adds a fixed amount of 49.99 USD. A new row with
    // another price text would need its own amount.
    Opt price_text;
    // This is a hint that the page can overrule: the nextdata row passes false, yet its page says
    // in stock. The article row passes true, and the field is cleared because of the page type.
    std::optional<bool> stock;
    // Feeds the score in want. Rank 4 gives 101 - 12 = 89, and the brand in the title adds 2, so
    // the woocommerce row expects 91. The article has rank 5 and no brand in its title, so it
    // stays at 86.
    long long rank;
    PageMetadata want;
  } cases[] = {
      {"marketplace.html", "https://www.amazon.com/Acme-Rocket-Skates-Red-Size/dp/B0ACME1234",
       "Acme Rocket Skates, Red, Size 9", "Amazon.com", "$49.99", {}, 1,
       {"Acme Rocket Skates, Red, Size 9", "Amazon.com", {}, {}, NormalizedPrice{"49.99 USD", 49.99, "USD"},
        StockStatus::IN_STOCK, {}, {}, {}, PageType::MARKETPLACE, 98, "opengraph"}},
      {"shop_ldjson.html", "https://www.northwindoutfitters.com/products/trail-runner-2", "Trail Runner 2",
       "Northwind Outfitters", {}, {}, 2,
       {"Northwind Trail Runner 2 \u2013 Blue", "Northwind Outfitters", "Northwind", "TR2-BLU-42",
        NormalizedPrice{"129.00 EUR", 129.0, "EUR"}, StockStatus::IN_STOCK, ItemCondition::NEW,
        "https://cdn.northwindoutfitters.com/p/trail-runner-2-blue-1.jpg", {}, PageType::PRODUCT, 97,
        "ld_json"}},
      {"nextdata.html", "https://www.kicksvault.com/sneakers/air-glide-low-white", "Air Glide Low White",
       "KicksVault", {}, false, 1,
       {"Air Glide Low 'White'", "KicksVault", "Glide", "AGL-001-WHT", NormalizedPrice{"159.99 USD", 159.99, "USD"},
        StockStatus::IN_STOCK, ItemCondition::NEW, "https://images.kicksvault.com/air-glide-low-white.png", {},
        PageType::PRODUCT, 99, "next_data"}},
      {"woocommerce.html", "https://potterylane.co.uk/product/speckled-mug/", "Shop now", "Pottery Lane", {}, {},
       4,
       {"Speckled Stoneware Mug - Pottery Lane", "Pottery Lane", "Pottery Lane", "MUG-SPK-01",
        NormalizedPrice{"18.50 USD", 18.5, "USD"}, StockStatus::IN_STOCK, {},
        "https://potterylane.co.uk/wp-content/uploads/2024/03/speckled-mug.jpg", {}, PageType::PRODUCT, 91,
        "opengraph"}},
      {"microdata.html", "https://www.harborhomegoods.com/item/brass-desk-lamp",
       "Brass Desk Lamp | Harbor Home Goods", "Harbor Home Goods", {}, {}, 3,
       {"Brass Desk Lamp | Harbor Home Goods", "Harbor Home Goods", "Harbor Home Goods", "HL-2231",
        NormalizedPrice{"1089.95 USD", 1089.95, "USD"}, StockStatus::OUT_OF_STOCK, {}, {}, {},
        PageType::PRODUCT, 94, "opengraph"}},
      {"article.html", "https://www.stylejournal.com/fashion/best-white-sneakers-2024",
       "The 12 Best White Sneakers of 2024", "Style Journal", {}, true, 5,
       {"The 12 Best White Sneakers of 2024", "Style Journal", "Maya Chen", {},
        NormalizedPrice{"120.00 USD", 120.0, "USD"}, {}, {}, "https://img.stylejournal.com/2024/white-sneakers-hero.jpg",
        {}, PageType::ARTICLE, 86, "opengraph"}},
      {"social.html", "https://www.instagram.com/p/C1abcDEF/", "Instagram", "Instagram", {}, {}, 1,
       {"Acme Studio on Instagram: \"New drop: Rocket Skates in red.\"", "Instagram", {}, {},
        NormalizedPrice{"49.99 USD", 49.99, "USD"}, {}, {}, "https://scontent.cdninstagram.com/v/t51/rocket-skates.jpg",
        {}, PageType::SOCIAL, 98, "serp_fallback"}},
      {"portfolio.html", "https://www.behance.net/gallery/190011/Sneaker-Brand-Identity",
       "Sneaker Brand Identity on Behance", "Behance", {}, {}, 2,
       {"Sneaker Brand Identity on Behance", "Behance", "Behance", {}, {}, {}, {},
        "https://mir-s3-cdn-cf.behance.net/projects/404/sneaker-identity.png", {}, PageType::PORTFOLIO, 97,
        "opengraph"}},
  };
  for (const auto& c : cases) {
    const std::string html = read_file(std::filesystem::path(QUORVANT_TEST_DATA) / "pages" / c.file);
    // Also catches a missing file, which would otherwise be read as an empty page and show up as a
    // confusing difference in the fields.
    ASSERT_GT(html.size(), 200u) << c.file;
    std::optional<NormalizedPrice> price;
    if (c.price_text) price = NormalizedPrice{*c.price_text, 49.99, "USD"};
    const auto m =
        DestinationMetadataParser::parse_metadata(html, c.url, c.title, c.merchant, price, c.stock, c.rank);
    EXPECT_EQ(m, c.want) << c.file << "\n got: " << m.to_json() << "\nwant: " << c.want.to_json();
    // The argument-object form, with the page known to be valid (as a
    // fetched page is), gives the same result.
    ASSERT_TRUE(quorvant::platform::text::is_valid_utf8(html)) << c.file;
    const auto same = DestinationMetadataParser::parse_metadata(
        quorvant::commerce::PageText{html, true},
        {.direct_url = c.url, .title = c.title, .merchant = c.merchant, .price = price, .in_stock = c.stock,
         .rank = c.rank});
    EXPECT_EQ(same, m) << c.file;
  }
}

// Every page of the shared corpus parses; a few fields that the pages show.
TEST(ParseMetadataCorpus, EveryPageParses) {
  const std::filesystem::path dir(QUORVANT_CORPUS_DIR);
  // Without the index the test is skipped, not failed, so a checkout that has no corpus still
  // passes.
  if (!std::filesystem::exists(dir / "index.json")) GTEST_SKIP() << "no corpus at " << dir;
  const auto index = quorvant::platform::json::parse(read_file(dir / "index.json"));
  // The index is an object with links as keys and file names as values; the loop below relies on
  // that shape, so the test stops here if it is different.
  ASSERT_TRUE(index && index->is_object());

  struct Expect {
    const char* file;
    PageType type;
    const char* source;
    // No value means that the title of this page is not checked.
    Opt title;
  } expects[] = {
      {"pages/amazon.html", PageType::MARKETPLACE, "opengraph", std::nullopt},
      {"pages/etsy.html", PageType::MARKETPLACE, "ld_json", std::nullopt},
      {"pages/costco.html", PageType::PRODUCT, "opengraph", "AFA Stainless 33-inch Sink and Semi Pro Faucet Combo"},
      {"pages/globalindustrial.html", PageType::PRODUCT, "opengraph",
       "60\"W x 24\"D x 1-3/4\" Thick Maple Butcher Block Square Edge Workbench Top"},
      {"pages/potterybarn.html", PageType::PRODUCT, "ld_json", "Tully Sconce"},
      {"pages/rejuvenation.html", PageType::PRODUCT, "ld_json", "Keystick Wall Sconce"},
      {"pages/wayfair.html", PageType::PRODUCT, "ld_json", "Penhook 20.47'' Wide Armchair"},
      {"pages/extruct-misc-portfolio.html", PageType::PORTFOLIO, "opengraph", "Portfolio Niels Lubberman"},
      {"pages/extruct-schema.org-product.html", PageType::PRODUCT, "opengraph", "Photo gallery"},
  };
  const std::set<std::string> sources{"ld_json", "next_data", "opengraph", "serp_fallback"};
  std::size_t pages = 0, checked = 0;
  for (const auto& [link, file] : index->get_object()) {
    const std::string name(file.as_string());
    const std::string html = read_file(dir / name);
    const auto m = DestinationMetadataParser::parse_metadata(html, link, "", "");
    ++pages;
    EXPECT_TRUE(sources.contains(m.fetch_source)) << name;
    // The calls pass no rank, so the score is 98, or 99 when the brand is in the title: 98 + 2 is
    // capped at 99.
    EXPECT_TRUE(m.match_score == 98 || m.match_score == 99) << name;
    EXPECT_EQ(m.shipping_info, std::nullopt) << name;
    for (const auto& e : expects) {
      if (name != e.file) continue;
      ++checked;
      EXPECT_EQ(m.page_type, e.type) << name;
      EXPECT_EQ(m.fetch_source, e.source) << name;
      if (e.title) {
        EXPECT_EQ(m.title, *e.title) << name;
      }
    }
  }
  EXPECT_EQ(pages, index->get_object().size());
  // Each expected row has to be met once. A file name that is misspelled here or gone from the
  // index would otherwise skip its checks without notice.
  EXPECT_EQ(checked, std::size(expects));
  // Details read off two of the pages.
  const auto wayfair = DestinationMetadataParser::parse_metadata(
      read_file(dir / "pages/wayfair.html"),
      "https://www.wayfair.com/furniture/pdp/wade-logan-penhook-2047-wide-armchair-w005759888.html");
  EXPECT_EQ(wayfair.brand, "Wade Logan\u00ae");
  EXPECT_EQ(wayfair.sku, "W005759888");
  const auto anvil = DestinationMetadataParser::parse_metadata(
      read_file(dir / "pages/extruct-schema.org-product.html"),
      "https://www.example.com/item/kenmore-white-17-microwave");
  EXPECT_EQ(anvil.stock_status, StockStatus::IN_STOCK);  // schema.org/InStock in the markup
  EXPECT_EQ(anvil.price, std::nullopt);                  // its price element has no content attribute
}

}  // namespace
