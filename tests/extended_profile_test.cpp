// The extended extraction profile: each rule on a small page that only it
// reads, the named replacements of standard values, what it must leave
// alone, and the lenient JSON reading it relies on.
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvant/commerce/metadata/extended/lenient_json.hpp"
#include "quorvant/commerce/metadata/extended/markup_reader.hpp"
#include "quorvant/commerce/metadata/extended/rules.hpp"
#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/html_unescape.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/scan.hpp"

namespace {

using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::ExtractionProfile;
using quorvant::commerce::PageMetadata;
using quorvant::models::NormalizedPrice;
using quorvant::models::StockStatus;

// The host ends in .com, which names no country, so the tests about currency from the domain or
// the page language pass links of their own.
constexpr std::string_view LINK = "https://shop.example.com/p/lamp-42";

// A page long enough to be examined, with `head` in its head and `body` after
// a filler paragraph.
std::string page(std::string_view head, std::string_view body) {
  // The title is part of what the tests measure: a product object in a script counts as the page's
  // own only if its name shares a word with "Acme Desk Lamp". The filler spells its numbers as
  // words, so any price or code digits the parser could pick up come from the caller's head or
  // body.
  return "<html><head><title>Acme Desk Lamp</title>" + std::string(head) +
         "</head><body><nav><a href=\"/\">Home</a> <a href=\"/lamps\">Lamps</a></nav>"
         "<p>Free delivery on orders over fifty. Returns within thirty days of purchase.</p>" +
         std::string(body) + "</body></html>";
}

// Keeps the link, title and remaining arguments fixed, so two results for the same HTML can differ
// only through the profile or the initial price. Tests that depend on the link or on another title
// call parse_metadata themselves.
PageMetadata parse(const std::string& html, ExtractionProfile profile,
                   const std::optional<NormalizedPrice>& initial_price = std::nullopt) {
  return DestinationMetadataParser::parse_metadata(html, LINK, "Acme Desk Lamp", "Shop", initial_price, std::nullopt, 1,
                                                   profile);
}

// An empty field here means "do not check", not "must be absent". The AggregateOffer case leaves
// the stock empty, for example, and passes whatever stock the parser reports. The cases fill this
// struct by position, so the order amount, currency, sku, stock must stay as it is.
struct Expect {
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<std::string> sku;
  std::optional<StockStatus> stock;
};

// Compares just the fields that the expectation fills in. The currency is compared inside the
// amount branch, so an expectation that gives a currency needs an amount as well, or the currency
// goes unchecked.
void expect_fields(const PageMetadata& m, const Expect& e, const std::string& what) {
  if (e.amount) {
    // The fatal check protects the dereference below. Because it sits in a helper, a missing price
    // leaves only this function: the identifier and stock of that case are skipped, but the
    // caller's loop goes on to the next case.
    ASSERT_TRUE(m.price) << what;
    EXPECT_DOUBLE_EQ(m.price->amount, *e.amount) << what;
    if (e.currency) {
      EXPECT_EQ(m.price->currency, *e.currency) << what;
    }
  }
  if (e.sku) {
    // Both sides are optionals, so an identifier the parser did not find shows up as an ordinary
    // mismatch and needs no guard before it.
    EXPECT_EQ(m.sku, e.sku) << what;
  }
  if (e.stock) {
    EXPECT_EQ(m.stock_status, e.stock) << what;
  }
}

// The fragments are std::string because some cases build them by concatenation, such as the one
// that pads a style element with 700 spaces. The name goes into each failure message and is the
// only way to tell which row of the table failed.
struct RuleCase {
  const char* name;
  std::string head;
  std::string body;
  Expect expect;
};

// Every case runs through both profiles on the same page. The standard run must find no price and
// the extended run must find the expected one, so a case shows that its value comes from an
// extended rule and not from a step that both profiles share.
TEST(ExtendedProfile, EachRuleFindsWhatTheStandardStepsMiss) {
  const std::string ld = "<script type=\"application/ld+json\">";
  // Most rows hold a decoy or a format trap. "1.299,00" must read as 1299, with the dot grouping
  // and the comma as decimal mark; "sku:991" loses its prefix and gives 991; an AggregateOffer
  // gives its low price 8.99, not 19.99; the ListPrice of 99 is passed over for 79.9. In the
  // visible markup the old price 49,99 stands both before and after the title, and 39,99 must
  // still be chosen.
  const RuleCase cases[] = {
      {"JSON-LD in CDATA with trailing commas, a semicolon and a raw newline",
       ld + "<![CDATA[{\"@type\":\"Product\",\"name\":\"Acme\nLamp\",\"sku\":\"AL-42\",\"offers\":{\"price\":\"24.50\","
            "\"priceCurrency\":\"EUR\",\"availability\":\"https://schema.org/OutOfStock\",},};]]></script>",
       "", {24.5, "EUR", "AL-42", StockStatus::OUT_OF_STOCK}},
      {"lower-case IRI type inside @graph, offers list",
       ld + "{\"@graph\":[{\"@type\":\"WebPage\"},{\"@type\":[\"http://schema.org/product\"],\"productID\":\"sku:991\","
            "\"offers\":[{\"@type\":\"Offer\",\"price\":12,\"priceCurrency\":\"GBP\",\"availability\":\"InStock\"}]}]}"
            "</script>",
       "", {12.0, "GBP", "991", StockStatus::IN_STOCK}},
      {"AggregateOffer lowPrice under mainEntity",
       ld + "{\"@type\":\"ItemPage\",\"mainEntity\":{\"@type\":\"schema:Product\",\"mpn\":\"M-7\",\"offers\":{\"@type\":"
            "\"AggregateOffer\",\"lowPrice\":\"8.99\",\"highPrice\":\"19.99\",\"priceCurrency\":\"USD\"}}}</script>",
       "", {8.99, "USD", "M-7", std::nullopt}},
      {"priceSpecification skips the list price",
       ld + "{\"@type\":\"IndividualProduct\",\"sku\":\"P-1\",\"offers\":{\"priceSpecification\":[{\"priceType\":"
            "\"https://schema.org/ListPrice\",\"price\":99,\"priceCurrency\":\"CHF\"},{\"price\":79.9,\"priceCurrency\":"
            "\"CHF\"}]}}</script>",
       "", {79.9, "CHF", "P-1", std::nullopt}},
      {"product group (IRI type) whose variants carry offers",
       ld + "{\"@type\":\"https://schema.org/ProductGroup\",\"name\":\"Lamp\",\"hasVariant\":[{\"sku\":\"V-1\","
            "\"offers\":{\"price\":\"15.00\",\"priceCurrency\":\"EUR\",\"availability\":\"InStock\"}}]}</script>",
       "", {15.0, "EUR", "V-1", StockStatus::IN_STOCK}},
      {"microdata: element text, content attribute and a link",
       "",
       "<div itemscope itemtype=\"https://schema.org/Product\"><h1 itemprop=\"name\">Lamp</h1>"
       "<span itemprop=\"sku\">LMP-5</span><div itemprop=\"offers\" itemscope itemtype=\"https://schema.org/Offer\">"
       "<span itemprop=\"price\">1.299,00 &euro;</span><meta itemprop=\"priceCurrency\" content=\"EUR\">"
       "<link itemprop=\"availability\" href=\"https://schema.org/InStock\"></div></div>",
       {1299.0, "EUR", "LMP-5", StockStatus::IN_STOCK}},
      {"RDFa schema: properties",
       "",
       "<div vocab=\"https://schema.org/\" typeof=\"Product\"><span property=\"schema:price\" content=\"45.00\">45,00"
       "</span><span property=\"schema:priceCurrency\" content=\"SEK\"></span><span property=\"schema:sku\">R-9</span>"
       "</div>",
       {45.0, "SEK", "R-9", std::nullopt}},
      {"OpenGraph and shop meta tags",
       "<meta property=\"og:price:amount\" content=\"30.00\"><meta property=\"og:price:currency\" content=\"PLN\">"
       "<meta property=\"product:retailer_item_id\" content=\"RT-300\">"
       "<meta property=\"og:availability\" content=\"out of stock\">",
       "", {30.0, "PLN", "RT-300", StockStatus::OUT_OF_STOCK}},
      {"analytics ecommerce object, as a script literal",
       "",
       "<script>dataLayer.push({event: 'view', ecommerce: {currencyCode: 'EUR', detail: {products: [{id: 'E-77', "
       "name: 'Lamp', price: '59.90',}]}}});</script>",
       {59.9, "EUR", "E-77", std::nullopt}},
      {"advertising pixel's product view",
       "",
       "<script>fbq('init', '1234');\nfbq('track', 'ViewContent', {content_ids: ['L-42'], content_type: 'product', "
       "value: 45.5, currency: 'NZD'});</script>",
       {45.5, "NZD", std::nullopt, std::nullopt}},
      {"state object assigned to a global",
       "",
       "<script>window.__INITIAL_STATE__ = {\"page\":{\"product\":{\"name\":\"Lamp\",\"sku\":\"ST-1\",\"price\":"
       "{\"value\":17.5,\"currency\":\"NOK\"},\"inStock\":false}}};</script>",
       {17.5, "NOK", "ST-1", StockStatus::OUT_OF_STOCK}},
      {"visible markup: price class after the title, label, German stock wording",
       "",
       "<div class=\"product-price old-price\">49,99 &euro;</div><h1>Acme Desk Lamp</h1>"
       "<div class=\"product-price\"><span>39,99 &euro;</span></div><div class=\"price-old\">49,99 &euro;</div>"
       "<p>Art.-Nr.: <b>AD-4711</b></p><p class=\"avail\">Artikel ist ausverkauft</p>",
       {39.99, "EUR", "AD-4711", StockStatus::OUT_OF_STOCK}},
      {"visible markup: an add-to-cart control says in stock",
       "",
       "<h1>Acme Desk Lamp</h1><span id=\"price\">$ 21.00</span><button>Lägg i varukorgen</button>",
       {21.0, "USD", std::nullopt, StockStatus::IN_STOCK}},
      {"visible markup: a container of several prices is not a price element",
       "",
       "<h1>Acme Desk Lamp</h1><div id=\"price-box\">RRP: &pound;55.00 <style>.a{}" + std::string(700, ' ') +
           "</style><span class=\"price\">&pound;43.75</span></div><p>Spedizione gratuita</p>"
           "<button class=\"btn add-to-cart\">Aggiungi al carrello</button>",
       {43.75, "GBP", std::nullopt, StockStatus::IN_STOCK}},
      {"visible markup: Japanese stock wording",
       "",
       "<h1>Acme Desk Lamp</h1><span class=\"price\">\xef\xbf\xa5" "1,980</span><p>\xe5\x9c\xa8\xe5\xba\xab\xe5\x88\x87"
       "\xe3\x82\x8c</p>",
       {1980.0, std::nullopt, std::nullopt, StockStatus::OUT_OF_STOCK}},
  };
  for (const RuleCase& c : cases) {
    const std::string html = page(c.head, c.body);
    const PageMetadata standard = parse(html, ExtractionProfile::standard);
    // Only the price is required to be missing here. The standard steps may read an identifier or
    // a stock from the same page without failing the case, so a new row needs a price that they
    // cannot see.
    EXPECT_FALSE(standard.price) << c.name << ": the standard steps should not find this price";
    expect_fields(parse(html, ExtractionProfile::extended), c.expect, c.name);
  }
}

// The refusal rests on the product name: "Garden Hose Reel" has no word in common with the title
// "Acme Desk Lamp". The last page shows the opposite side of the rule, where "DESK LAMP acme" is
// accepted although both case and word order differ from the title.
TEST(ExtendedProfile, TrackingObjectsOfAnotherProductGiveNothing) {
  // The page is about the lamp; its analytics object or state names some
  // other product (a template's example, a recommendation).
  const std::string other[] = {
      "<script>dataLayer.push({ecommerce: {detail: {products: [{id: '385', name: 'Garden Hose Reel', "
      "price: '150.00'}]}}});</script>",
      "<script>window.__INITIAL_STATE__ = {\"related\":{\"name\":\"Garden Hose Reel\",\"sku\":\"H-2\","
      "\"price\":\"150.00\"}};</script>"};
  for (const std::string& script : other) {
    const PageMetadata m = parse(page("", script), ExtractionProfile::extended);
    EXPECT_FALSE(m.price) << script;
    // A refused object must give up its identifier along with its price. Keeping 385 or H-2 would
    // attach another product's code to the lamp even with the price gone.
    EXPECT_FALSE(m.sku) << script;
  }
  // A name sharing a word with the title, in any case, is the page's product.
  const PageMetadata same = parse(
      page("", "<script>dataLayer.push({ecommerce: {detail: {products: [{id: 'E-1', name: 'DESK LAMP acme', "
               "price: '59.90'}]}}});</script>"),
      ExtractionProfile::extended);
  // The amount is read through the optional on the next line, so a missing price has to end the
  // test here.
  ASSERT_TRUE(same.price);
  EXPECT_DOUBLE_EQ(same.price->amount, 59.9);
}

TEST(ExtendedProfile, TheCodeShownUnderAShopCodeLabelWins) {
  // Structured data names a variant's code; the page shows the article's
  // code under its label beside the title. With and without a stock in the
  // offer: with it, nothing else of the markup is read.
  for (const std::string_view stock : {"", ",\"availability\":\"InStock\""}) {
    // The closing "}}" ends the offer and then the product, which is why the stock fragment goes
    // in before it. The structured code AL-4711-1 is what every row falls back to when no label on
    // the page qualifies.
    const std::string ld =
        "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"Lamp\",\"sku\":\"AL-4711-1\","
        "\"offers\":{\"price\":\"19.99\",\"priceCurrency\":\"EUR\"" + std::string(stock) + "}}</script>";
    struct Case {
      const char* body;
      const char* sku;
    };
    // The shown code need not resemble the structured one: AL-4711 is a prefix of AL-4711-1, but
    // 5901234123457 has nothing in common with it and wins all the same. In the third row "Product
    // code" beats the "Model" line that follows it. The last three rows expect AL-4711-1, so they
    // show labels that must not win.
    const Case cases[] = {
        {"<h1>Acme Desk Lamp</h1><p>SKU: <span>AL-4711</span></p>", "AL-4711"},
        {"<h1>Acme Desk Lamp</h1><p>Cod produs: 5901234123457</p>", "5901234123457"},
        {"<h1>Acme Desk Lamp</h1><p>Product code: 5512340</p><p>Model: X-200</p>", "5512340"},
        {"<h1>Acme Desk Lamp</h1><p>Anzeige: 4455667</p>", "4455667"},
        {"<h1>Acme Desk Lamp</h1><p>\xd0\x90\xd1\x80\xd1\x82\xd0\xb8\xd0\xba\xd1\x83\xd0\xbb: 55-1234</p>", "55-1234"},
        // The maker's number is not the shop's code, and a label before the
        // title belongs to something else.
        {"<h1>Acme Desk Lamp</h1><p>Model number: X-200</p>", "AL-4711-1"},
        {"<h1>Acme Desk Lamp</h1><p>R&eacute;f. fabricant : MK-77</p>", "AL-4711-1"},
        {"<p>Item #: 99999</p><h1>Acme Desk Lamp</h1>", "AL-4711-1"},
    };
    // Far down the text after the title, a label belongs to other products.
    const std::string far = "<h1>Acme Desk Lamp</h1><p>" + std::string(5000, 'x') + "</p><p>SKU: AL-4711</p>";
    for (const Case& c : cases) {
      const std::string html = page(ld, c.body);
      // The standard profile has to give the structured code for every body, which ties any other
      // value in the next check to the extended label rule.
      EXPECT_EQ(parse(html, ExtractionProfile::standard).sku, "AL-4711-1") << c.body;
      EXPECT_EQ(parse(html, ExtractionProfile::extended).sku, c.sku) << c.body << stock;
    }
    // This reuses the label and code of the first row, which does win when it stands next to the
    // title. The 5000 characters between them are the only real difference, so the result turns on
    // distance alone.
    EXPECT_EQ(parse(page(ld, far), ExtractionProfile::extended).sku, "AL-4711-1") << stock;
  }
}

TEST(ExtendedProfile, MicrodataIdentifierIsTheTextItsElementShows) {
  struct Case {
    const char* element;
    const char* sku;
  };
  // The third row has no text to show, since a meta element is empty by definition, and so the
  // content attribute stays. In the second row "see the label" is several words and cannot be one
  // code, while "471/1001" can, slash included.
  const Case cases[] = {
      // The standard steps read the content attribute: the text replaces it.
      {"<span itemprop=\"sku\" content=\"4711001\">471/1001</span>", "471/1001"},
      // Text that is not one identifier leaves the content attribute.
      {"<span itemprop=\"sku\" content=\"4711001\">see the label</span>", "4711001"},
      {"<meta itemprop=\"sku\" content=\"4711001\">", "4711001"},
  };
  for (const Case& c : cases) {
    // The name and the price make the surrounding item a product with an offer value, so the
    // identifier element is the only thing that varies between the rows.
    const std::string html =
        page("", std::string("<div itemscope itemtype=\"https://schema.org/Product\"><h1 itemprop=\"name\">Lamp</h1>") +
                     c.element + "<meta itemprop=\"price\" content=\"12.00\"></div>");
    // All three elements carry the same content attribute, so one expected value serves every row
    // under the standard profile. Only the first row makes the two profiles disagree.
    EXPECT_EQ(parse(html, ExtractionProfile::standard).sku, "4711001") << c.element;
    EXPECT_EQ(parse(html, ExtractionProfile::extended).sku, c.sku) << c.element;
  }
}

TEST(ExtendedProfile, IdentifierFromTheProductAddressAsLastResort) {
  // Unlike in Expect, an empty sku here is a real expectation: the comparison below fails if the
  // parser reports any identifier for that address.
  struct Case {
    const char* link;
    std::optional<std::string> sku;
  };
  // The accepted codes show what is trimmed: the ".html" ending, the query after "?", a closing
  // slash and the "p" before 5123987. The last two rows must give nothing, one because the address
  // has no digits at all, the other because the four digits of "lamp-2020" are not enough, whereas
  // the six of "lamp-123456" are.
  const Case cases[] = {
      {"https://shop.example.com/lamps/acme-desk-lamp-123456.html", "123456"},
      {"https://shop.example.com/Acme-Desk-Lamp/dp/B0ABCD1234?ref=x", "B0ABCD1234"},
      {"https://shop.example.com/acme-desk-lamp/p5123987", "5123987"},
      {"https://shop.example.com/itm/401122334455/", "401122334455"},
      {"https://shop.example.com/lamps/acme-desk-lamp", std::nullopt},
      {"https://shop.example.com/lamps/lamp-2020.html", std::nullopt},
  };
  // A price makes the page a product page; nothing else names an identifier.
  const std::string html = page("<meta property=\"og:price:amount\" content=\"10.00\">", "<p>A lamp.</p>");
  for (const Case& c : cases) {
    const PageMetadata m = DestinationMetadataParser::parse_metadata(html, c.link, "Lamp", "", std::nullopt,
                                                                     std::nullopt, 1, ExtractionProfile::extended);
    EXPECT_EQ(m.sku, c.sku) << c.link;
  }
  // The canonical link wins over the page's own link.
  const std::string canonical =
      page("<link rel=\"canonical\" href=\"https://shop.example.com/p/lamp-998877\">"
           "<meta property=\"og:price:amount\" content=\"10.00\">",
           "");
  // The two addresses carry different numbers of the same shape, 998877 and 111111, so the result
  // tells which of them was read. Either one would be acceptable as an identifier on its own.
  const PageMetadata m = DestinationMetadataParser::parse_metadata(canonical, "https://shop.example.com/p/lamp-111111",
                                                                   "Lamp", "", std::nullopt, std::nullopt, 1,
                                                                   ExtractionProfile::extended);
  EXPECT_EQ(m.sku, "998877");
}

TEST(ExtendedProfile, PageKindFromStructuredProductAndWholeSocialNames) {
  // A product with an offer on a page the standard steps take for an
  // article: a product page, so its identifier and stock are kept.
  const std::string article =
      page("<meta property=\"og:type\" content=\"article\">",
           "<div itemscope itemtype=\"http://schema.org/Product\"><span itemprop=\"sku\">A-100</span>"
           "<meta itemprop=\"price\" content=\"12.00\"><link itemprop=\"availability\" "
           "href=\"http://schema.org/InStock\"></div>");
  // Establishes the starting point: under the standard profile the og:type tag decides the page
  // kind, despite the product in the body. Without this check the next one could pass on a page
  // that was never taken for an article.
  EXPECT_EQ(parse(article, ExtractionProfile::standard).page_type, quorvant::models::PageType::ARTICLE);
  const PageMetadata m = parse(article, ExtractionProfile::extended);
  EXPECT_EQ(m.page_type, quorvant::models::PageType::PRODUCT);
  EXPECT_EQ(m.sku, "A-100");
  // A domain that merely contains a social site's name is not that site.
  const std::string product = page("<script type=\"application/ld+json\">{\"@type\":\"Product\",\"sku\":\"B-1\","
                                   "\"offers\":{\"price\":\"3.00\"}}</script>",
                                   "");
  for (const auto& [link, social] : {std::pair{"https://www.lox.com/p/1", false}, {"https://m.x.com/p/1", true}}) {
    const PageMetadata e = DestinationMetadataParser::parse_metadata(product, link, "", "", std::nullopt, std::nullopt,
                                                                     1, ExtractionProfile::extended);
    // The comparison yields a bool that is matched against the flag, so one line covers both
    // directions: the page kind must be social for one link and anything but social for the other.
    EXPECT_EQ(e.page_type == quorvant::models::PageType::SOCIAL, social) << link;
    // The page kind decides whether the identifier survives. The same JSON-LD gives B-1 on the
    // shop page and nothing on the social page.
    EXPECT_EQ(e.sku.has_value(), !social) << link;
  }
  // Leaves out the optional arguments, the profile among them, so this also pins the behaviour
  // that callers get by default: the looser match on the host name still applies to them.
  const PageMetadata standard = DestinationMetadataParser::parse_metadata(product, "https://www.lox.com/p/1");
  EXPECT_EQ(standard.page_type, quorvant::models::PageType::SOCIAL);
}

TEST(ExtendedProfile, CurrencyFromThePageWhenTheAmountNamesNone) {
  // A bare amount in a state object; the domain names the currency.
  const std::string html =
      page("", "<script>window.__INITIAL_STATE__ = {\"product\":{\"name\":\"Lamp\",\"price\":\"12.00\"}};</script>");
  const PageMetadata m = DestinationMetadataParser::parse_metadata(html, "https://lampen.example.de/p/1", "Lamp", "",
                                                                   std::nullopt, std::nullopt, 1,
                                                                   ExtractionProfile::extended);
  ASSERT_TRUE(m.price);
  EXPECT_EQ(m.price->currency, "EUR");
  // Without a country domain, the page's language with its region.
  const std::string swiss = "<html lang=\"de-CH\">" + html;
  const PageMetadata l = DestinationMetadataParser::parse_metadata(swiss, "https://lampen.example.com/p/1", "Lamp", "",
                                                                   std::nullopt, std::nullopt, 1,
                                                                   ExtractionProfile::extended);
  ASSERT_TRUE(l.price);
  EXPECT_EQ(l.price->currency, "CHF");
  // A bare "$" is the dollar of the page's country; one written with its
  // country's letters, or beside a currency the offer names, is that one.
  struct Dollar {
    const char* link;
    const char* body;
    const char* currency;
  };
  const Dollar dollars[] = {
      {"https://lampen.example.ca/p/1", "<h1>Lamp</h1><span class=\"price\">$ 24.99</span>", "CAD"},
      {"https://lampen.example.com.au/p/1", "<h1>Lamp</h1><span class=\"price\">$24.99</span>", "AUD"},
      {"https://lampen.example.de/p/1", "<h1>Lamp</h1><span class=\"price\">$24.99</span>", "USD"},
      {"https://lampen.example.ca/p/1", "<h1>Lamp</h1><span class=\"price\">US$ 24.99</span>", "USD"},
      {"https://lampen.example.com/p/1", "<h1>Lamp</h1><span class=\"price\">NZ$24.99</span>", "NZD"},
      {"https://lampen.example.com/p/1",
       "<div itemscope itemtype=\"https://schema.org/Product\"><span itemprop=\"price\">$24.99</span>"
       "<meta itemprop=\"priceCurrency\" content=\"SGD\"></div>",
       "SGD"},
  };
  for (const Dollar& d : dollars) {
    const PageMetadata dm = DestinationMetadataParser::parse_metadata(page("", d.body), d.link, "Lamp", "", std::nullopt,
                                                                      std::nullopt, 1, ExtractionProfile::extended);
    ASSERT_TRUE(dm.price) << d.link << d.body;
    EXPECT_DOUBLE_EQ(dm.price->amount, 24.99) << d.body;
    EXPECT_EQ(dm.price->currency, d.currency) << d.link << d.body;
  }
  // The same amount with its own token keeps it.
  const std::string own = page("", "<h1>Lamp</h1><span class=\"price\">&pound;12.00</span>");
  const PageMetadata o = DestinationMetadataParser::parse_metadata(own, "https://lampen.example.de/p/1", "Lamp", "",
                                                                   std::nullopt, std::nullopt, 1,
                                                                   ExtractionProfile::extended);
  ASSERT_TRUE(o.price);
  EXPECT_EQ(o.price->currency, "GBP");
}

TEST(ExtendedProfile, MarkupPriceNamesAndCurrencySigns) {
  struct Case {
    const char* body;
    std::optional<double> amount;
    std::optional<std::string> currency;
  };
  const Case cases[] = {
      // A price box named after the gallery it sits in: the name that says
      // new is the price, the old one is not.
      {"<div class=\"gallery-slider-price\"><span class=\"gallery-slider-priceold\">178,00 kn</span>"
       "<span class=\"gallery-slider-pricenew\">89,00 kn</span></div>",
       89.0, "HRK"},
      // Without such a word, a slider's or a label's price is not read.
      {"<span class=\"price-slider-value\">&euro; 10</span><span class=\"price-label\">&euro; 20</span>",
       std::nullopt, std::nullopt},
      // Signs the normaliser does not know name their own currency.
      {"<span class=\"price\">1 299 z\u0142</span>", 1299.0, "PLN"},
      {"<span class=\"price\">R$ 1.759,90</span>", 1759.9, "BRL"},
      {"<span class=\"price\">349 K\u010d</span>", 349.0, "CZK"},
      {"<span class=\"price\">12 900 Ft</span>", 12900.0, "HUF"},
  };
  for (const Case& c : cases) {
    const PageMetadata m = parse(page("", std::string("<h1>Acme Desk Lamp</h1>") + c.body), ExtractionProfile::extended);
    ASSERT_EQ(m.price.has_value(), c.amount.has_value()) << c.body;
    if (!c.amount) continue;
    EXPECT_DOUBLE_EQ(m.price->amount, *c.amount) << c.body;
    EXPECT_EQ(m.price->currency, c.currency) << c.body;
  }
  // A price per quantity is not the product's price.
  for (const char* unit : {"(2,50 &euro; / 1 kg)", "$1.20 per 100 g", "4,99 &euro; pro St&uuml;ck"}) {
    const std::string body = std::string("<h1>Acme Desk Lamp</h1><span class=\"price-info\">") + unit +
                             "</span><span class=\"price\">&euro; 9,99</span>";
    const PageMetadata m = parse(page("", body), ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << unit;
    EXPECT_DOUBLE_EQ(m.price->amount, 9.99) << unit;
  }
  // A struck-through amount is a former price, in markup and in microdata.
  const Case struck[] = {
      {"<p class=\"price\"><del><span class=\"amount\">&pound;50.00</span></del> <ins><span class=\"amount\">"
       "&pound;40.00</span></ins></p>",
       40.0, "GBP"},
      {"<s><span class=\"product-price\">&pound;50.00</span></s><span class=\"product-price\">&pound;40.00</span>",
       40.0, "GBP"},
      {"<div itemscope itemtype=\"https://schema.org/Product\"><span itemprop=\"price\"><strike>50.00 &euro;</strike>"
       "</span><span itemprop=\"price\">40.00 &euro;</span></div>",
       40.0, "EUR"},
  };
  for (const Case& c : struck) {
    const PageMetadata m = parse(page("", std::string("<h1>Acme Desk Lamp</h1>") + c.body), ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << c.body;
    EXPECT_DOUBLE_EQ(m.price->amount, *c.amount) << c.body;
    EXPECT_EQ(m.price->currency, c.currency) << c.body;
  }
  // An amount whose sign the normaliser does not know and that is shared by
  // several currencies ("kr") takes the page's currency, not a default one.
  const std::string microdata =
      page("", "<div itemscope itemtype=\"https://schema.org/Product\"><span itemprop=\"price\">249,00 kr</span></div>");
  const PageMetadata se = DestinationMetadataParser::parse_metadata(microdata, "https://lampor.example.se/p/1", "Lamp",
                                                                    "", std::nullopt, std::nullopt, 1,
                                                                    ExtractionProfile::extended);
  ASSERT_TRUE(se.price);
  EXPECT_DOUBLE_EQ(se.price->amount, 249.0);
  EXPECT_EQ(se.price->currency, "SEK");
}

TEST(ExtendedProfile, TheProductTitleIsTheH1ThatTheTitlesName) {
  // A cart pop-up's h1 and price come first; the price element nearest
  // after the product's h1 is the product's price.
  const std::string popup =
      "<div class=\"mini-cart\"><h1>Added to your basket</h1><span class=\"price\">&euro; 5,00</span></div><p>" +
      std::string(300, 'x') + "</p>";
  const std::string product = "<span class=\"price\">24,50 &euro;</span>";
  struct Case {
    const char* what;
    std::string body;
    double amount;
  };
  const Case cases[] = {
      {"the h1 whose words the titles hold", popup + "<h1>Acme Desk Lamp</h1>" + product, 24.5},
      {"case and markup inside the h1 aside", popup + "<h1 class=\"name\"><span>ACME</span> desk lamp</h1>" + product,
       24.5},
      // Without an h1 that the titles name, the first h1 stands.
      {"the product's name only in an h2", popup + "<h2>Acme Desk Lamp</h2>" + product, 5.0},
      {"an h1 sharing one word of many", popup + "<h1>More desk lamps for your reading corner</h1>" + product, 5.0},
  };
  for (const Case& c : cases) {
    const PageMetadata m = parse(page("", c.body), ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << c.what;
    EXPECT_DOUBLE_EQ(m.price->amount, c.amount) << c.what;
  }
}

TEST(ExtendedProfile, APriceInsideALinkIsAnotherProductsTile) {
  const std::string tile =
      "<li><a href=\"/p/other-7\"><img src=\"o.jpg\"><span class=\"price\">&euro; 3,00</span></a></li>";
  const PageMetadata none =
      parse(page("", "<h1>Acme Desk Lamp</h1><p>Currently unavailable.</p><ul>" + tile + "</ul>"),
            ExtractionProfile::extended);
  EXPECT_FALSE(none.price);
  // The product's own price after the tiles still counts, and a link that
  // closed before the price does not hide it.
  const PageMetadata after = parse(page("", "<h1>Acme Desk Lamp</h1><ul>" + tile +
                                                "</ul><a href=\"/help\">Help</a><span class=\"price\">24,50 &euro;</span>"),
                                   ExtractionProfile::extended);
  ASSERT_TRUE(after.price);
  EXPECT_DOUBLE_EQ(after.price->amount, 24.5);
}

// Which price element the markup rule takes: the first from the title on
// that is no former price, whatever follows it; else the last one shortly
// before the title.
TEST(MarkupEvidence, ThePriceElementNearestTheTitle) {
  namespace ext = quorvant::commerce::detail::extended;
  const auto price = [](std::string_view amount) { return "<span class=\"price\">" + std::string(amount) + "</span>"; };
  const std::string h1 = "<h1>Acme Desk Lamp</h1>";
  const std::string far(40u << 10, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::optional<double> amount;
  };
  const Case cases[] = {
      {"the first after the title", price("$1.00") + h1 + price("$10.00") + price("$20.00") + price("$30.00"), 10.0},
      {"after a struck one and a tile",
       h1 + "<s>" + price("$9.00") + "</s><a href=\"/p/7\">" + price("$8.00") + "</a>" + price("$10.00") +
           price("$20.00"),
       10.0},
      {"the last before the title that is not struck",
       price("$5.00") + price("$6.00") + "<s>" + price("$7.00") + "</s>" + h1, 6.0},
      {"none before nor after it within reach", price("$5.00") + "<p>" + far + "</p>" + h1, std::nullopt},
      {"after the title beyond the product's area", h1 + "<p>" + far + far + "</p>" + price("$10.00"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string html = "<html><body>" + c.body + "</body></html>";
    const ext::Evidence e = ext::markup_evidence(ext::index_page(html), {});
    EXPECT_EQ(e.amount, c.amount) << c.what;
  }
}

TEST(ExtendedProfile, TheProductThatThePageNamesAmongSeveralOffered) {
  const auto product = [](std::string_view name, std::string_view extra, std::string_view price) {
    return "{\"@type\":\"Product\",\"name\":\"" + std::string(name) + "\"," + std::string(extra) +
           "\"offers\":{\"@type\":\"Offer\",\"price\":\"" + std::string(price) + "\",\"priceCurrency\":\"EUR\"}}";
  };
  const auto ld = [](const std::string& a, const std::string& b) {
    return "<script type=\"application/ld+json\">[" + a + "," + b + "]</script>";
  };
  const std::string other = product("Brass Floor Standard", "\"sku\":\"BF-9001\",", "99.00");
  struct Case {
    const char* what;
    std::string head;
    const char* link;
    double amount;
  };
  const Case cases[] = {
      {"its url is the page's address", ld(other, product("Lighting", "\"url\":\"/p/lamp-42/?ref=x\",", "24.50")),
       "https://shop.example.com/p/lamp-42", 24.5},
      {"its sku stands in the page's address", ld(other, product("Lighting", "\"sku\":\"AL-4711\",", "24.50")),
       "https://shop.example.com/lamps/desk-lamp-al-4711.html", 24.5},
      {"its name is the page's title", ld(other, product("Acme Desk Lamp, black", "", "24.50")),
       "https://shop.example.com/p/1", 24.5},
      // An address test outranks the titles; a name that is part of a
      // longer word or shares one word of many names nothing.
      {"the address before the titles",
       ld(product("Acme Desk Lamp", "", "30.00"), product("Lighting", "\"url\":\"https://shop.example.com/p/1\",", "24.50")),
       "https://shop.example.com/p/1", 24.5},
      {"nothing names another: the first", ld(other, product("Lighting", "\"sku\":\"AL-4711\",", "24.50")),
       "https://shop.example.com/p/al-47110", 99.0},
      {"the first named too: the first", ld(product("Acme Desk Lamp", "", "30.00"), product("Acme Desk Lamp", "", "24.50")),
       "https://shop.example.com/p/1", 30.0},
  };
  for (const Case& c : cases) {
    const std::string html = page(c.head, "");
    const PageMetadata m = DestinationMetadataParser::parse_metadata(html, c.link, "", "", std::nullopt, std::nullopt, 1,
                                                                     ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << c.what;
    EXPECT_DOUBLE_EQ(m.price->amount, c.amount) << c.what;
  }
  // The standard steps take the first product; the named one replaces its
  // price, stock and identifier.
  const std::string html =
      page(ld(product("Brass Floor Standard", "\"sku\":\"BF-9001\",", "99.00"),
              "{\"@type\":\"Product\",\"name\":\"Acme Desk Lamp\",\"sku\":\"AL-4711\",\"offers\":{\"price\":\"24.50\","
              "\"priceCurrency\":\"EUR\",\"availability\":\"https://schema.org/OutOfStock\"}}"),
           "");
  const PageMetadata standard = parse(html, ExtractionProfile::standard);
  ASSERT_TRUE(standard.price);
  EXPECT_DOUBLE_EQ(standard.price->amount, 99.0);
  expect_fields(parse(html, ExtractionProfile::extended), {24.5, "EUR", "AL-4711", StockStatus::OUT_OF_STOCK},
                "named among several");
}

// The page offers two full sets of values: 99.00, MK-1 and in stock from the weaker sources, and
// 89.00, LD-1 and out of stock from the offer. Since no value occurs in both sets, each assertion
// shows which source was used.
TEST(ExtendedProfile, StructuredOfferReplacesWeakerStandardValues) {
  // A product the standard steps do not recognise (lower-case type) beside
  // a meta-tag price, a markup identifier and markup stock wording.
  const std::string html =
      page("<meta property=\"product:price:amount\" content=\"99.00\">"
           "<script type=\"application/ld+json\">{\"@type\":\"product\",\"sku\":\"LD-1\",\"offers\":{\"price\":\"89.00\","
           "\"priceCurrency\":\"EUR\",\"availability\":\"http://schema.org/OutOfStock\"}}</script>",
           "<span class=\"sku\">MK-1</span><div class=\"instock\">ok</div>");
  const PageMetadata standard = parse(html, ExtractionProfile::standard);
  ASSERT_TRUE(standard.price);
  EXPECT_DOUBLE_EQ(standard.price->amount, 99.0);
  EXPECT_EQ(standard.sku, "MK-1");
  EXPECT_EQ(standard.stock_status, StockStatus::IN_STOCK);
  const PageMetadata extended = parse(html, ExtractionProfile::extended);
  // Checks all the fields together, because replacing only some of them would describe a mixture
  // of two sources, such as the offer's price with the markup's stock.
  expect_fields(extended, {89.0, "EUR", "LD-1", StockStatus::OUT_OF_STOCK}, "replacement");

  // The search service's price gives way to the offer too.
  const PageMetadata seeded = parse(html, ExtractionProfile::extended, NormalizedPrice{"5.00 USD", 5.0, "USD"});
  // If the initial price survived, the amount would be 5.0; if the meta tag won, it would be 99.0.
  ASSERT_TRUE(seeded.price);
  EXPECT_DOUBLE_EQ(seeded.price->amount, 89.0);
}

TEST(ExtendedProfile, DotsBetweenGroupsOfThreeDigits) {
  const auto offer = [](const char* price, const char* currency) {
    // A type the standard steps do not take, so the extended reading shows.
    return std::string("<script type=\"application/ld+json\">{\"@type\":\"product\",\"offers\":{\"price\":\"") +
           price + "\",\"priceCurrency\":\"" + currency + "\"}}</script>";
  };
  struct Case {
    std::string head;
    std::string body;
    double amount;
  };
  const Case cases[] = {
      // Shown on the page: thousands (not after a leading zero).
      {"", "<h1>Acme Desk Lamp</h1><span class=\"price\">1.299 &euro;</span>", 1299.0},
      {"", "<h1>Acme Desk Lamp</h1><span class=\"price\">$1.299.990</span>", 1299990.0},
      {"", "<h1>Acme Desk Lamp</h1><span class=\"price\">0.990 &euro;</span>", 0.99},
      // In structured data: thousands in a currency without minor units, or
      // with two or more dots; else a decimal point.
      {offer("18.900", "CLP"), "", 18900.0},
      {offer("18.900", "EUR"), "", 18.9},
      {offer("1.018.900", "COP"), "", 1018900.0},
  };
  for (const Case& c : cases) {
    const PageMetadata m = parse(page(c.head, c.body), ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << c.head << c.body;
    EXPECT_DOUBLE_EQ(m.price->amount, c.amount) << c.head << c.body;
  }
}

TEST(ExtendedProfile, AnAuctionsStartingPriceGivesWayToTheCurrentBid) {
  // The offer's price is the amount the page labels as the starting price;
  // the price shown by the title is the current bid.
  const std::string ld =
      "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"Lamp\",\"sku\":\"LOT-31\","
      "\"offers\":{\"price\":80,\"priceCurrency\":\"USD\",\"availability\":\"InStock\"}}</script>";
  struct Case {
    const char* body;
    double amount;
  };
  const Case cases[] = {
      {"<h1>Acme Desk Lamp</h1><div class=\"bid-box\"><span class=\"lot-price\">$95</span> 3 bids</div>"
       "<p>Starting bid: $80</p>",
       95.0},
      {"<h1>Acme Desk Lamp</h1><span class=\"lot-price\">95 &euro;</span><p>Mise &agrave; prix : 80 &euro;</p>", 95.0},
      // No bid yet: the shown price is the starting price.
      {"<h1>Acme Desk Lamp</h1><span class=\"lot-price\">$80</span><p>Starting bid: $80</p>", 80.0},
      // Without the label, the offer's price stands.
      {"<h1>Acme Desk Lamp</h1><span class=\"lot-price\">$95</span><p>3 bids</p>", 80.0},
      // A starting price of another amount is not the offer's.
      {"<h1>Acme Desk Lamp</h1><span class=\"lot-price\">$95</span><p>Starting bid: $60</p>", 80.0},
  };
  for (const Case& c : cases) {
    const std::string html = page(ld, c.body);
    const PageMetadata standard = parse(html, ExtractionProfile::standard);
    ASSERT_TRUE(standard.price);
    EXPECT_DOUBLE_EQ(standard.price->amount, 80.0);
    const PageMetadata m = parse(html, ExtractionProfile::extended);
    ASSERT_TRUE(m.price) << c.body;
    EXPECT_DOUBLE_EQ(m.price->amount, c.amount) << c.body;
  }
}

TEST(ExtendedProfile, KeepsWhatTheStandardStepsReadFromTheProduct) {
  // The standard JSON-LD product gives price and identifier: nothing of the
  // extended sources (microdata, meta tags, markup) may replace them.
  const std::string html =
      page("<meta property=\"og:price:amount\" content=\"1.00\">"
           "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"Lamp\",\"sku\":\"STD-1\","
           "\"offers\":{\"price\":\"19.99\",\"priceCurrency\":\"EUR\"}}</script>",
           "<div itemscope itemtype=\"http://schema.org/Product\"><span itemprop=\"price\">5.00 $</span>"
           "<span itemprop=\"sku\">MD-2</span></div><p>Out of stock</p>");
  const PageMetadata standard = parse(html, ExtractionProfile::standard);
  const PageMetadata extended = parse(html, ExtractionProfile::extended);
  // The competing amounts are 1.00 from the meta tag and 5.00 from the microdata, while the
  // JSON-LD offer says 19.99. Comparing whole prices also catches a change of currency, which the
  // microdata's dollar sign could cause.
  EXPECT_EQ(extended.price, standard.price);
  EXPECT_EQ(extended.sku, standard.sku);
  // Two equal results could still both be wrong, so the literal pins the identifier to the JSON-LD
  // product and rules out MD-2.
  EXPECT_EQ(extended.sku, "STD-1");
}

TEST(ExtendedProfile, LeavesPagesWithoutProductDataAlone) {
  // An article: words and numbers, but no price element, no product data.
  const std::string html = page("<meta property=\"og:type\" content=\"article\">",
                                "<h1>Ten lamps we like</h1><p>Prices start at 12 and the best one is in stock at "
                                "most shops; model numbers vary.</p>");
  const PageMetadata standard = parse(html, ExtractionProfile::standard);
  const PageMetadata extended = parse(html, ExtractionProfile::extended);
  // Comparing the serialised form covers every field it contains in one step, so a value picked up
  // by mistake fails the test even if nobody thought to list its field. The "12" and the "in
  // stock" inside the sentence are the bait.
  EXPECT_EQ(extended.to_json(), standard.to_json());
}

TEST(LenientJson, RepairsWhatScriptsWrite) {
  namespace ext = quorvant::commerce::detail::extended;
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;  // compact JSON
  };
  // The script literal packs several repairs into one row: bare and single-quoted keys get double
  // quotes, undefined becomes null, !0 becomes true, and the comment after the closing brace is
  // dropped. The last row guards the other side: the ",]" inside a string looks like a trailing
  // comma but is data and must survive.
  const Case cases[] = {
      {"CDATA", "//<![CDATA[\n{\"a\":1}\n//]]>", "{\"a\":1}"},
      {"HTML comment", "<!-- {\"a\":[1,2]} -->", "{\"a\":[1,2]}"},
      {"trailing commas and semicolon", "{\"a\":[1,2,],\"b\":{\"c\":3,},};", "{\"a\":[1,2],\"b\":{\"c\":3}}"},
      {"raw control characters", "{\"a\":\"x\ny\tz\"}", "{\"a\":\"x\\ny\\tz\"}"},
      {"script literal", "{a: 'it\\'s', b: undefined, 'c': \"q\\\"\", d: !0} // done", "{\"a\":\"it's\",\"b\":null,\"c\":\"q\\\"\",\"d\":true}"},
      {"comma inside a string stays", "{\"a\":\"1,]\"}", "{\"a\":\"1,]\"}"},
  };
  for (const Case& c : cases) {
    const auto v = ext::parse_lenient_json(c.text);
    // The message includes the output of lenient_json_text for the same input, so a failure shows
    // the repaired text as well as the name. This fatal check stands in the test body itself, so
    // it ends the whole test and later rows do not run.
    ASSERT_TRUE(v) << c.name << ": " << ext::lenient_json_text(c.text);
    const auto want = quorvant::platform::json::parse(c.want);
    ASSERT_TRUE(want) << c.name;
    // Compares parsed values rather than text, so spacing in the expected string has no effect on
    // the result.
    EXPECT_EQ(*v, *want) << c.name;
  }
  // Leniency has a limit: an array closed by a brace is not repaired, and the caller gets an empty
  // result instead of a guess.
  EXPECT_FALSE(ext::parse_lenient_json("{\"a\": [1, 2}"));
}

// Up to `most` pieces drawn at random, joined.
std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, int most) {
  std::string text;
  const auto count = std::uniform_int_distribution<int>(0, most)(rng);
  for (int k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
  return text;
}

// The phrase finder (a vector filter, then the phrases) against a plain
// search: the earliest start, the longest phrase there, ASCII letters without
// case; on random text of phrases, their near misses, capitals and
// non-ASCII across the vector blocks.
TEST(PhraseFinder, FindsWhatAPlainSearchFinds) {
  namespace ext = quorvant::commerce::detail::extended;
  constexpr std::string_view PHRASES[] = {"sku:", "sku", "item no", "art.-nr", "ref.", "in stock", "op voorraad",
                                          "référence", "商品番号", "za", "zq", "код товара", "model:", "mpn"};
  // Without phrases of two bytes, the filter of the third and fourth bytes
  // has a say.
  constexpr std::string_view LONGER[] = {"sku:", "sku", "item no", "art.-nr", "ref.", "in stock", "zaq",
                                         "référence", "商品番号", "код товара", "model:", "mpn", "mpnx"};
  constexpr std::string_view PIECES[] = {"sku", "SKU:", "item", " no", "ART.-NR", "ref", ".", "In Stock", "op voor",
                                         "raad", "référence", "商品", "番号", "Z", "a", "q", "код",
                                         " товара", "model", ":", "mp", "n", " ", "x", "\xc3\xa9"};
  using Phrases = std::span<const std::string_view>;
  for (const Phrases phrases : {Phrases(PHRASES), Phrases(LONGER)}) {
    const ext::PhraseFinder finder(phrases);
    const auto plain = [&](std::string_view text, std::size_t from) -> std::optional<ext::PhraseFinder::Hit> {
      for (std::size_t i = from; i < text.size(); ++i) {
        std::optional<ext::PhraseFinder::Hit> best;
        for (std::size_t k = 0; k < phrases.size(); ++k) {
          if (quorvant::platform::ascii::lower_equals_at(text, i, phrases[k]) &&
              (!best || phrases[k].size() > phrases[best->phrase].size()))
            best = ext::PhraseFinder::Hit{i, k};
        }
        if (best) return best;
      }
      return std::nullopt;
    };
    std::mt19937 rng(11);
    int hits = 0;
    for (int round = 0; round < 400; ++round) {
      const std::string text = random_text(rng, PIECES, 120);
      for (std::size_t from = 0;; ++from) {
        const auto want = plain(text, from);
        const auto got = finder.first(text, from);
        ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " from " << from;
        if (!want) break;
        ASSERT_EQ(got->pos, want->pos) << "round " << round << " from " << from;
        ASSERT_EQ(got->phrase, want->phrase) << "round " << round << " from " << from;
        ++hits;
        from = want->pos;
      }
    }
    EXPECT_GT(hits, 1000);
  }
}

// The visible text (64 bytes at a time, script and style end tags found by
// an ASCII scan where the page holds no fold letters) against a plain walk
// from tag to tag, on a page without fold letters and on the same markup
// with one past the stretch read (the scan that admits them): random markup
// of tags, raw-text elements in both cases, comments, references, blanks.
TEST(VisibleText, GivesWhatAPlainWalkGives) {
  namespace ext = quorvant::commerce::detail::extended;
  namespace scan = quorvant::platform::scan;
  namespace ascii = quorvant::platform::ascii;
  const auto plain = [](std::string_view html, std::size_t i, std::size_t end) {
    const auto skip = [&](std::size_t lt) -> std::size_t {
      if (html.substr(lt, 4) == "<!--") {
        const std::size_t close = html.find("-->", lt + 4);
        return close == std::string_view::npos || close + 3 > end ? end : close + 3;
      }
      const std::size_t gt = html.find('>', lt);
      if (gt == std::string_view::npos || gt >= end) return end;
      for (const std::string_view raw : {std::string_view("script"), std::string_view("style")}) {
        if (!ascii::lower_equals_at(html, lt + 1, raw)) continue;
        for (std::size_t c = gt + 1; c + 2 + raw.size() <= end; ++c) {
          if (html[c] != '<' || html[c + 1] != '/' || !ascii::lower_equals_at(html, c + 2, raw)) continue;
          const std::size_t close_gt = html.find('>', c);
          return close_gt == std::string_view::npos || close_gt >= end ? end : close_gt + 1;
        }
        return end;
      }
      return gt + 1;
    };
    std::string out;
    const auto space = [&] {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    };
    while (i < end) {
      const std::size_t stop = std::min(end, html.find('<', i));
      const std::string_view raw = html.substr(i, stop - i);
      for (const char c : raw.find('&') == std::string_view::npos ? std::string(raw)
                                                                   : quorvant::platform::html_unescape(raw)) {
        if (ascii::is_html_space(c)) {
          space();
        } else {
          out.push_back(ascii::to_lower(c));
        }
      }
      if (stop == end) break;
      space();
      i = skip(stop);
    }
    return out;
  };
  constexpr std::string_view PIECES[] = {"<script>", "</script>", "<SCRIPT type=x>", "</Script >", "<style>",
                                         "</STYLE>", "<span>", "</span>", "<strong>", "<svg a='>'>", "<s>",
                                         "</s>", "<sc", "<st", "<!-- x -->", "<!DOCTYPE html>", "Price 12",
                                         "                ", "\n\t", "\f", "&amp;", "&eacute", "In Stock",
                                         "</scr", "ipt>", "<", ">", "\xc3\xa9", "abcdefghijklmnopqrstuvwxyz"};
  std::mt19937 rng(7);
  int scripts = 0;
  for (int round = 0; round < 500; ++round) {
    const std::string html = random_text(rng, PIECES, 80);
    const std::string folding = html + "\xc5\xbf";  // U+017F, folded to "s"
    const scan::CaselessText ascii_page(html);
    const scan::CaselessText folding_page(folding);
    ASSERT_FALSE(ascii_page.has_fold_letters());
    ASSERT_TRUE(folding_page.has_fold_letters());
    for (std::size_t begin = 0; begin < html.size(); begin += 1 + rng() % 24) {
      const std::string want = plain(html, begin, html.size());
      ASSERT_EQ(ext::visible_text(ascii_page, begin, html.size()), want) << "round " << round << ": " << html;
      ASSERT_EQ(ext::visible_text(folding_page, begin, html.size()), want) << "round " << round << ": " << html;
      // A stretch that ends inside the text.
      const std::size_t end = begin + rng() % (html.size() - begin + 1);
      ASSERT_EQ(ext::visible_text(ascii_page, begin, end), plain(html, begin, end))
          << "round " << round << " to " << end << ": " << html;
    }
    scripts += html.find("<script>") != std::string::npos;
  }
  EXPECT_GT(scripts, 100);
}

// An identifier after a label is given as the page writes it: found by the
// ASCII caseless scan on a page without fold letters, and by the scan that
// admits them on the same markup with one after it; on random markup of
// labels and identifiers in mixed case, inside and outside tags.
TEST(MarkupEvidence, SpellsIdentifiersAsTheScanThatAdmitsFoldsDoes) {
  namespace ext = quorvant::commerce::detail::extended;
  namespace scan = quorvant::platform::scan;
  constexpr std::string_view PIECES[] = {"SKU: ", "sku#", "Item no ", "Product code ", "Ab12-x", "AB12-X",
                                         "ab12-x ", "<span>", "</span>", "<b title='aB12-X'>", " ", "\xc3\xa9",
                                         "K9/z", "k9/Z.", "<!-- AB12-x -->", "&amp;", "x7k", "X7K"};
  std::mt19937 rng(11);
  int respelled = 0;
  for (int round = 0; round < 800; ++round) {
    const std::string html = random_text(rng, PIECES, 12) + "<h1>Lamp</h1>" + random_text(rng, PIECES, 40);
    const std::string folding = html + " \xc5\xbf";  // U+017F, folded to "s"
    const scan::CaselessText ascii_page(html);
    const scan::CaselessText folding_page(folding);
    ASSERT_FALSE(ascii_page.has_fold_letters());
    ASSERT_TRUE(folding_page.has_fold_letters());
    const ext::Evidence got = ext::markup_evidence(ascii_page, {});
    const ext::Evidence want = ext::markup_evidence(folding_page, {});
    ASSERT_EQ(got.sku, want.sku) << "round " << round << ": " << html;
    ASSERT_EQ(got.shown_sku, want.shown_sku) << "round " << round << ": " << html;
    ASSERT_EQ(ext::markup_evidence(ascii_page, {}, ext::MarkupParts::shown_code).shown_sku,
              ext::markup_evidence(folding_page, {}, ext::MarkupParts::shown_code).shown_sku)
        << "round " << round << ": " << html;
    respelled += got.sku && std::any_of(got.sku->begin(), got.sku->end(), quorvant::platform::ascii::is_upper);
  }
  EXPECT_GT(respelled, 100);
}

}  // namespace

namespace {

// An add-to-cart control named only in an attribute says in stock (and a
// product page); near misses say nothing. Fold letters of the page's text
// count as the scans admit them.
TEST(MarkupEvidence, AddToCartAttributes) {
  namespace ext = quorvant::commerce::detail::extended;
  namespace scan = quorvant::platform::scan;
  struct Case {
    const char* attribute;
    bool control;
  };
  const Case cases[] = {
      {"class=\"btn addToCart\"", true},   {"id=\"add-to-cart\"", true},       {"name=\"add_to_bag\"", true},
      {"data-action=\"ADD-TO-BASKET\"", true}, {"class=\"add-cart\"", true},   {"class=\"addbasket\"", true},
      {"class=\"add_To-cart\"", true},     {"class=\"buy-now\"", true},        {"class=\"BuyNow\"", true},
      {"class=\"quickaddtocart2\"", true}, {"class=\"add-to-ba\xc5\xbfket\"", true},
      {"class=\"add-to-bas\xe2\x84\xaa" "et\"", true},
      {"class=\"cart\"", false},           {"class=\"to-cart\"", false},       {"class=\"add--cart\"", false},
      {"class=\"add-to--cart\"", false},   {"class=\"buy-to-now\"", false},    {"class=\"buy-cart\"", false},
      {"class=\"add-now\"", false},        {"class=\"now-buy cart-add\"", false}, {"title=\"add to cart\"", false},
      {"class=\"ad-to-cart\"", false},     {"class=\"add-tocar\"", false},
  };
  for (const Case& c : cases) {
    const std::string html = std::string("<h1>Lamp</h1><div><button ") + c.attribute + ">+</button></div>";
    const scan::CaselessText page(html);
    const ext::Evidence e = ext::markup_evidence(page, {});
    EXPECT_EQ(e.product_page, c.control) << c.attribute;
    EXPECT_EQ(e.stock == quorvant::models::StockStatus::IN_STOCK, c.control) << c.attribute;
  }
}

}  // namespace
