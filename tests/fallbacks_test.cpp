/*
 * Runs the two fallback passes, one over meta tags and one over raw markup, on parse states built
 * by hand. Each test fills in what earlier steps might already have found, calls one pass, which
 * changes the state in place, and compares the fields afterwards. The rule behind most rows is
 * that a pass fills gaps and leaves known values alone, with a known currency giving way to
 * microdata as the exception. The final test has no table: it checks the markup pass against plain
 * regular expressions on generated pages.
 */
#include "quorvant/commerce/metadata/detail/parse_state.hpp"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/platform/regex.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::detail::ParseState;
using quorvant::models::PageType;
using quorvant::models::StockStatus;
namespace d = quorvant::commerce::detail;
using Opt = std::optional<std::string>;
using Tags = std::vector<std::pair<std::string, std::string>>;

// Builds a state that has tags but no markup, so the values a test sees come from the tags or from
// what it sets itself. Callers assign the known fields after this and before the pass runs.
ParseState with_meta(const Tags& tags) {
  ParseState s;
  s.page_parsed = true;
  for (const auto& [k, v] : tags) s.meta.set(k, v);
  return s;
}

TEST(MetaFallbacks, BrandFromFirstUsableTag) {
  const std::string thirty(30, 'a');
  const std::string thirty_one(31, 'a');
  // U+5149 takes three bytes in UTF-8, so thirty of them make 90 bytes. That this author is
  // accepted and one more character is refused shows that the limit of 30 counts code points, not
  // bytes.
  std::string cjk30, cjk31;
  for (int i = 0; i < 30; ++i) cjk30 += "\u5149";
  cjk31 = cjk30 + "\u5149";
  // The field brand is the value before the pass and want the value after it. Emptiness counts
  // differently on the two sides: an og:brand tag that is present but empty is taken and ends the
  // search, while an empty brand already in the state counts as missing and is replaced.
  struct Case {
    const char* name;
    Tags tags;
    Opt brand;
    bool social;
    Opt want;
  } cases[] = {
      {"empty og:brand is taken", {{"og:brand", ""}, {"product:brand", "Acme"}}, std::nullopt, false, ""},
      {"og:brand first", {{"product:brand", "Acme"}, {"og:brand", "Og"}}, std::nullopt, false, "Og"},
      {"product:brand", {{"product:brand", "Acme"}, {"author", "Jane"}}, std::nullopt, false, "Acme"},
      {"author of 1 skipped", {{"author", "J"}, {"og:site_name", "Site"}}, std::nullopt, false, "Site"},
      {"author of 31 skipped", {{"author", thirty_one}, {"og:site_name", "Site"}}, std::nullopt, false, "Site"},
      {"author with http skipped", {{"author", "http://x.io"}, {"og:site_name", "Site"}}, std::nullopt, false,
       "Site"},
      {"author of 30 taken", {{"author", thirty}, {"og:site_name", "Site"}}, std::nullopt, false, thirty},
      {"author of 30 code points, 90 bytes", {{"author", cjk30}}, std::nullopt, false, cjk30},
      {"author of 31 code points", {{"author", cjk31}, {"og:site_name", "Site"}}, std::nullopt, false, "Site"},
      {"site name of 1 skipped", {{"og:site_name", "S"}}, std::nullopt, false, std::nullopt},
      {"social pages keep no brand", {{"og:brand", "Og"}}, std::nullopt, true, std::nullopt},
      {"brand already set", {{"og:brand", "Og"}}, "Given", false, "Given"},
      {"empty brand is replaced", {{"og:brand", "Og"}}, "", false, "Og"},
  };
  for (const auto& c : cases) {
    ParseState s = with_meta(c.tags);
    s.brand = c.brand;
    s.is_social = c.social;
    d::apply_meta_fallbacks(s);
    // The comparison tells an empty string from no value at all, which the first row needs: it
    // expects "", not an absent brand.
    EXPECT_EQ(s.brand, c.want) << c.name;
  }
}

TEST(MetaFallbacks, ImagePriceCurrencyAndStock) {
  // The first group of fields is the state before the pass and the want_ group the state after it;
  // {} stands for no value in both. Amount and currency are handled separately: "N/A" gives no
  // amount but the currency tag still sets EUR, and a seeded GBP stays beside a newly read 10. An
  // amount with no currency from any source gets USD.
  struct Case {
    const char* name;
    Tags tags;
    bool social;
    Opt image;
    std::optional<double> amount;
    Opt currency;
    std::optional<StockStatus> stock;
    Opt want_image;
    std::optional<double> want_amount;
    Opt want_currency;
    std::optional<StockStatus> want_stock;
  } cases[] = {
      {"image", {{"og:image", "https://x.io/a.jpg"}}, false, std::nullopt, {}, {}, {},
       "https://x.io/a.jpg", {}, {}, {}},
      {"image kept", {{"og:image", "https://x.io/a.jpg"}}, false, "b.jpg", {}, {}, {}, "b.jpg", {}, {}, {}},
      {"empty image replaced", {{"og:image", "a.jpg"}}, false, "", {}, {}, {}, "a.jpg", {}, {}, {}},
      {"amount with currency tag",
       {{"product:price:amount", "1.299,00"}, {"product:price:currency", "eur"}}, false, {}, {}, {}, {}, {},
       1299.0, "EUR", {}},
      {"amount without currency tag", {{"product:price:amount", "19.99"}}, false, {}, {}, {}, {}, {}, 19.99,
       "USD", {}},
      {"unreadable amount, currency still taken",
       {{"product:price:amount", "N/A"}, {"product:price:currency", "eur"}}, false, {}, {}, {}, {}, {}, {},
       "EUR", {}},
      {"seeded amount kept", {{"product:price:amount", "10"}, {"product:price:currency", "EUR"}}, false, {},
       5.0, "GBP", {}, {}, 5.0, "GBP", {}},
      {"seeded currency kept", {{"product:price:amount", "10"}, {"product:price:currency", "EUR"}}, false, {},
       {}, "GBP", {}, {}, 10.0, "GBP", {}},
      {"in stock", {{"product:availability", "http://schema.org/InStock"}}, false, {}, {}, {}, {}, {}, {}, {},
       StockStatus::IN_STOCK},
      {"out of stock", {{"product:availability", "OUTOFSTOCK"}}, false, {}, {}, {}, {}, {}, {}, {},
       StockStatus::OUT_OF_STOCK},
      {"other availability", {{"product:availability", "preorder"}}, false, {}, {}, {}, {}, {}, {}, {}, {}},
      {"stock kept", {{"product:availability", "instock"}}, false, {}, {}, {}, StockStatus::OUT_OF_STOCK, {},
       {}, {}, StockStatus::OUT_OF_STOCK},
      {"social pages take image, price and stock",
       {{"og:image", "a.jpg"}, {"product:price:amount", "$5"}, {"product:availability", "instock"}}, true, {},
       {}, {}, {}, "a.jpg", 5.0, "USD", StockStatus::IN_STOCK},
  };
  for (const auto& c : cases) {
    ParseState s = with_meta(c.tags);
    s.is_social = c.social;
    s.primary_image_url = c.image;
    s.price_amount = c.amount;
    s.price_currency = c.currency;
    s.stock_status = c.stock;
    d::apply_meta_fallbacks(s);
    // All four fields are compared in every row, so a tag meant for one field that disturbs
    // another is caught too. The image row, for instance, also demands that no price appears.
    EXPECT_EQ(s.primary_image_url, c.want_image) << c.name;
    EXPECT_EQ(s.price_amount, c.want_amount) << c.name;
    EXPECT_EQ(s.price_currency, c.want_currency) << c.name;
    EXPECT_EQ(s.stock_status, c.want_stock) << c.name;
  }
}

TEST(MarkupFallbacks, Prices) {
  // A price found in the markup turns UNCATEGORIZED into PRODUCT but leaves MARKETPLACE and
  // ARTICLE as they are. The currency rules differ by source: the shop plugin keeps a known EUR,
  // while microdata "gbp" overwrites it with GBP. The content ",,," has nothing left once its
  // commas are removed, so the search moves on to the microdata price 12.50. A known amount stops
  // everything, including the change of page type.
  struct Case {
    const char* name;
    const char* html;
    std::optional<double> amount;
    Opt currency;
    PageType type;
    std::optional<double> want_amount;
    Opt want_currency;
    PageType want_type;
  } cases[] = {
      {"shop plugin",
       R"(<p class="price"><span class="woocommerce-Price-amount amount"><bdi><span class="woocommerce-Price-currencySymbol">&#36;</span>1,299.00</bdi></span></p>)",
       {}, {}, PageType::UNCATEGORIZED, 1299.0, "USD", PageType::PRODUCT},
      {"shop plugin keeps a known currency", R"(<span class='WOOCOMMERCE-PRICE-AMOUNT'>45</span>)", {}, "EUR",
       PageType::MARKETPLACE, 45.0, "EUR", PageType::MARKETPLACE},
      {"shop plugin of commas alone falls through to microdata",
       R"(<span class="woocommerce-Price-amount">,,,</span><meta itemprop="price" content="12.50">)", {}, {},
       PageType::UNCATEGORIZED, 12.5, std::nullopt, PageType::PRODUCT},
      {"microdata currency replaces the known one",
       R"(<meta itemprop="priceCurrency" content="gbp"><meta itemprop='price' content='1,050.25'>)", {}, "EUR",
       PageType::ARTICLE, 1050.25, "GBP", PageType::ARTICLE},
      {"microdata in capitals", R"(<META ITEMPROP="PRICE" CONTENT="7">)", {}, {}, PageType::UNCATEGORIZED, 7.0,
       std::nullopt, PageType::PRODUCT},
      {"dotless i matches i without case", "<meta \u0131temprop=\"price\" content=\"8\">", {}, {},
       PageType::UNCATEGORIZED, 8.0, std::nullopt, PageType::PRODUCT},
      {"non-ASCII digits", "<meta itemprop=\"price\" content=\"\u0661\u0662\u0663\">", {}, {},
       PageType::UNCATEGORIZED, 123.0, std::nullopt, PageType::PRODUCT},
      {"known price kept", R"(<meta itemprop="price" content="7"><meta itemprop="priceCurrency" content="GBP">)",
       3.0, "USD", PageType::UNCATEGORIZED, 3.0, "USD", PageType::UNCATEGORIZED},
      {"no markup price", "<p>price: 7</p>", {}, {}, PageType::UNCATEGORIZED, {}, {}, PageType::UNCATEGORIZED},
  };
  for (const auto& c : cases) {
    ParseState s;
    s.page_parsed = true;
    s.html = c.html;
    s.price_amount = c.amount;
    s.price_currency = c.currency;
    s.page_type = c.type;
    // The pass sees only what was set above, and each row starts from a fresh state, so nothing
    // found in one row can count as known in the next.
    d::apply_markup_fallbacks(s);
    EXPECT_EQ(s.price_amount, c.want_amount) << c.name;
    EXPECT_EQ(s.price_currency, c.want_currency) << c.name;
    EXPECT_EQ(s.page_type, c.want_type) << c.name;
  }
}

// Literal parts of the patterns are looked for block by block before a
// pattern runs; a literal that straddles two blocks still counts.
TEST(MarkupFallbacks, LiteralsAcrossBlockBoundaries) {
  // The padding moves the markup one byte at a time across offset 16384. ItemProp starts six bytes
  // after the padding, so with a pad of 16374 it covers offsets 16380 to 16387 and is cut in two
  // by the boundary. The range begins early enough for the word to lie wholly before the boundary
  // and ends with it wholly after.
  for (std::size_t pad = 16 * 1024 - 24; pad < 16 * 1024 + 4; ++pad) {
    // The mixed case in ItemProp, Product_sku and InStock means the search for literals must
    // ignore case as well as block edges.
    const std::string html = std::string(pad, ' ') + R"(<meta ItemProp="price" content="5">)" +
                             R"(<a data-Product_sku="Q-1">)" + " schema.org/InStock";
    ParseState s;
    s.page_parsed = true;
    s.html = html;
    d::apply_markup_fallbacks(s);
    EXPECT_EQ(s.price_amount, 5.0) << pad;
    EXPECT_EQ(s.sku, "Q-1") << pad;
    EXPECT_EQ(s.stock_status, StockStatus::IN_STOCK) << pad;
  }
}

TEST(MarkupFallbacks, IdentifierAndStock) {
  // A blank microdata sku is still the first match and ends the search, so the span's X is not
  // used. Stock words need boundaries: "product-instock" counts because a hyphen is one,
  // "instockitem" does not. The Kelvin sign lower-cases to a plain k and matches, but U+0130
  // lower-cases to an i followed by a combining dot, which breaks up "instock". In-stock wording
  // wins even when the out-of-stock class comes first.
  struct Case {
    const char* name;
    const char* html;
    Opt sku;
    std::optional<StockStatus> stock;
    Opt want_sku;
    std::optional<StockStatus> want_stock;
  } cases[] = {
      {"microdata sku", R"(<meta itemprop="sku" content=" AB-1 "><span class="sku">X</span>)", {}, {}, "AB-1",
       {}},
      {"blank microdata sku stops the search", R"(<meta itemprop="sku" content=" "><span class="sku">X</span>)",
       {}, {}, std::nullopt, {}},
      {"span", R"(<span class="product-sku">  SK-9 </span>)", {}, {}, "SK-9", {}},
      {"attribute", R"(<a data-product_sku="W-7">add</a>)", {}, {}, "W-7", {}},
      {"attribute with Kelvin sign", "<a data-product_s\u212Au=\"W-8\">add</a>", {}, {}, "W-8", {}},
      {"known sku kept", R"(<a data-product_sku="W-7">)", "S1", {}, "S1", {}},
      {"empty sku replaced", R"(<a data-product_sku="W-7">)", "", {}, "W-7", {}},
      {"in-stock class", R"(<p class="stock in-stock instock">)", {}, {}, {}, StockStatus::IN_STOCK},
      {"hyphen is a word boundary", R"(<p class="product-instock">)", {}, {}, {}, StockStatus::IN_STOCK},
      {"instockitem is not a class word", R"(<p class="instockitem">)", {}, {}, {}, {}},
      {"schema.org/instock anywhere", "<!-- HTTPS://SCHEMA.ORG/INSTOCK -->", {}, {}, {}, StockStatus::IN_STOCK},
      {"long s matches s without case", "<p class=\"in\u017Ftock\">", {}, {}, {}, StockStatus::IN_STOCK},
      {"out-of-stock class", R"(<div class='OutOfStock'>)", {}, {}, {}, StockStatus::OUT_OF_STOCK},
      {"Kelvin sign lower-cases to k", "schema.org/InStoc\u212A", {}, {}, {}, StockStatus::IN_STOCK},
      {"dotted capital I lower-cases to i and a dot", "schema.org/\u0130nStock", {}, {}, {}, {}},
      {"schema.org/outofstock", "schema.org/OutOfStock", {}, {}, {}, StockStatus::OUT_OF_STOCK},
      {"in stock wins", R"(<p class="outofstock"><p class="instock">)", {}, {}, {}, StockStatus::IN_STOCK},
      {"known stock kept", R"(<p class="instock">)", {}, StockStatus::PREORDER, {}, StockStatus::PREORDER},
  };
  for (const auto& c : cases) {
    ParseState s;
    s.page_parsed = true;
    s.html = c.html;
    s.sku = c.sku;
    s.stock_status = c.stock;
    d::apply_markup_fallbacks(s);
    EXPECT_EQ(s.sku, c.want_sku) << c.name;
    EXPECT_EQ(s.stock_status, c.want_stock) << c.name;
  }
}

// The item-property searches skip starts that a failed try rules out; on
// generated pages of attribute pieces they must find what plain searches find.
TEST(MarkupFallbacks, ItemPropertiesMatchThePlainSearch) {
  using quorvant::platform::Regex;
  using quorvant::platform::RegexFlags;
  namespace text = quorvant::platform::text;
  // These three patterns are the reference the pass must agree with. The [^>]* keeps both
  // attributes inside one tag and requires itemprop to come before content.
  const Regex price(R"re(itemprop=["\']price["\'][^>]*content=["\']([\d,]+(?:\.\d{2})?)["\'])re", RegexFlags::ignore_case);
  const Regex currency(R"re(itemprop=["\']priceCurrency["\'][^>]*content=["\']([A-Z]{3})["\'])re",
                       RegexFlags::ignore_case);
  const Regex sku(R"re(itemprop=["\']sku["\'][^>]*content=["\']([^"\']+)["\'])re", RegexFlags::ignore_case);
  // The list mixes single pieces with whole attributes, so that random joins give near misses as
  // well as real matches. It holds no shop-plugin class, sku class or product_sku attribute, so
  // the pass can answer only from item properties and the three patterns are a complete reference.
  const std::vector<std::string> parts = {
      "itemprop=", "ItemProp=", "\u0131temprop=", "\"", "'", "price", "PRICE", "priceCurrency", "sku", "S\u212AU",
      " ", ">", "<meta ", "content=", "CONTENT=", "12", ",", ".50", "eur", "x", "itemprop=\"price\" ",
      " content=\"1,299.00\"", "itemprop='sku' content='Q-7'", "itemprop=\"priceCurrency\" content=\"usd\""};
  // The seed is fixed and the standard defines the generator's sequence, so a failing page comes
  // up again on every run.
  std::mt19937 rng(20261218);
  for (int page = 0; page < 4000; ++page) {
    std::string html;
    const std::size_t n = 1 + rng() % 30;
    for (std::size_t i = 0; i < n; ++i) html += parts[rng() % parts.size()];

    std::optional<double> want_amount;
    Opt want_currency, want_sku;
    // The reference copies the pass's order of steps: the currency is looked up only once the
    // price has given a usable amount, so a currency alone on a page must leave the field empty.
    if (const auto m = price.search(html)) {
      std::string digits;
      for (char ch : m->group_or_empty(1)) {
        if (ch != ',') digits += ch;
      }
      // Content made of commas alone leaves nothing to convert, and std::stod throws on an empty
      // string. With ",.50" the digits become ".50", which gives 0.5.
      if (!digits.empty()) {
        want_amount = std::stod(digits);
        if (const auto c = currency.search(html)) want_currency = text::upper(c->group_or_empty(1));
      }
    }
    // Independent of the price: an identifier is expected even on pages without an amount. One
    // that is blank after stripping counts as none.
    if (const auto m = sku.search(html)) {
      if (const auto v = text::strip(m->group_or_empty(1)); !v.empty()) want_sku = std::string(v);
    }

    ParseState s;
    s.page_parsed = true;
    s.html = html;
    d::apply_markup_fallbacks(s);
    // The fatal check stops at the first page where the two disagree and prints it, instead of
    // reporting up to 4000 pages for a single cause.
    ASSERT_EQ(s.price_amount, want_amount) << html;
    ASSERT_EQ(s.price_currency, want_currency) << html;
    ASSERT_EQ(s.sku, want_sku) << html;
  }
}

}  // namespace
