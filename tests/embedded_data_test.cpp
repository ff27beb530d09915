/*
 * Checks how product data and page facts are pulled out of raw HTML: JSON-LD scripts, the
 * __NEXT_DATA__ script, meta tags and the title. The two JSON searches return a result that owns
 * the parsed documents together with pointers into them, so a test has to keep that result alive
 * while it reads a product. Small pages are written inline, larger ones come from fixture files,
 * and generated pages compare the page-data search with a plain regular expression. A last test
 * runs all four readers over a folder of saved pages, if it is there.
 */
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/platform/json.hpp"
#include "quorvant/platform/regex.hpp"

namespace {

using quorvant::commerce::DestinationMetadataParser;
namespace pj = quorvant::platform::json;

// Reads in binary mode, so bytes arrive unchanged, invalid UTF-8 included. A file that cannot be
// opened fails the test but does not stop it, and the result is then an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string fixture(std::string_view name) {
  return read_file(std::filesystem::path(QUORVANT_TEST_DATA) / "embedded" / name);
}

// The "name" of each product, "?" for a product without one.
std::vector<std::string> product_names(std::string_view html) {
  std::vector<std::string> names;
  // The loop binds to a data member of the temporary result, which keeps the whole result, and
  // with it the documents that the products point into, alive until the loop ends.
  for (const auto* p : DestinationMetadataParser::_find_ld_json_products(html).products) {
    const auto* name = p->if_contains("name");
    // A name that is not a string is also shown as "?".
    names.push_back(name != nullptr && name->is_string() ? std::string(name->get_string()) : "?");
  }
  return names;
}

std::string ld_page(std::string_view body) {
  return "<script type=\"application/ld+json\">" + std::string(body) + "</script>";
}

TEST(LdJsonProducts, SkipsInvalidBlankAndUnrecognisedScripts) {
  EXPECT_EQ(product_names(fixture("ld_two_scripts.html")), std::vector<std::string>{"Second script"});
}

TEST(LdJsonProducts, WalksGraphsTwiceArraysAndNestedProducts) {
  // The comparison is by order and count, so products met twice must be listed twice; the walk
  // does not merge them.
  const std::vector<std::string> want{
      "P1", "P2", "P1", "P2",              // "@graph" walked before and among the values
      "Typed by list", "Individual",       // array types need Product or ProductGroup
      "Group", "V1", "V2",                 // variants follow the product that holds them
      "Inside a product's graph"};         // a product's own "@graph" is walked once
  EXPECT_EQ(product_names(fixture("ld_graph.html")), want);
}

TEST(LdJsonProducts, ProductsPointIntoDocumentsThatMoveWithTheResult) {
  // Three scripts: the first holds product A with B nested inside, the second no product, the
  // third C. That makes three products from two kept documents.
  auto found = DestinationMetadataParser::_find_ld_json_products(
      ld_page(R"({"@type":"Product","name":"A","isSimilarTo":{"@type":"Product","name":"B"}})") +
      ld_page("[1, 2]") + ld_page(R"({"@type":"Product","name":"C"})"));
  auto moved = std::move(found);
  ASSERT_EQ(moved.products.size(), 3u);
  // Compares addresses, not contents: after the move, the pointers must still lead into the
  // documents that the new result owns.
  EXPECT_EQ(moved.products[0], &moved.documents.front().get_object());
  EXPECT_EQ(moved.products[1]->at("name"), "B");
  EXPECT_EQ(moved.products[2], &moved.documents.back().get_object());
  EXPECT_EQ(moved.documents.size(), 2u);  // the script without products is not kept
}

TEST(LdJsonProducts, HostileNestingIsBounded) {
  // Each level doubles the list: 2^40 entries in the host; we stop growing it.
  std::string graphs;
  // A list that doubles at each level would hold 65,536 entries after 16 levels and pass the limit
  // of 100,000 at the 17th, so 40 levels go far beyond it.
  for (int i = 0; i < 40; ++i) graphs += R"({"@graph":[)";
  graphs += R"({"@type":"Product","name":"deep"})";
  for (int i = 0; i < 40; ++i) graphs += "]}";
  auto found = DestinationMetadataParser::_find_ld_json_products(ld_page(graphs));
  ASSERT_FALSE(found.products.empty());
  EXPECT_LE(found.products.size(), 100'000u);
  // The one real product must survive the limit, so the check is not met by giving up on the
  // script.
  EXPECT_EQ(found.products.front()->at("name"), "deep");

  // Nesting beyond the reader's limit makes the script invalid, not a crash.
  std::string deep = std::string(200'000, '[') + R"({"@type":"Product"})" + std::string(200'000, ']');
  EXPECT_TRUE(DestinationMetadataParser::_find_ld_json_products(ld_page(deep)).products.empty());
}

TEST(LdJsonProducts, InvalidUtf8IsReadAsReplacementCharacters) {
  // The lone byte 0xE9 is not valid UTF-8. It is replaced before the JSON is read, so one bad byte
  // does not cost the whole script.
  EXPECT_EQ(product_names(ld_page("{\"@type\":\"Product\",\"name\":\"caf\xe9\"}")),
            std::vector<std::string>{"caf\uFFFD"});
}

std::string next_page(std::string_view body) {
  return "<script id=\"__NEXT_DATA__\" type=\"application/json\">" + std::string(body) + "</script>";
}

// The cases fix the search order inside props.pageProps. Known keys come first, in their own
// order: {"product":{"a":1},"productTemplate":{"b":2}} gives {"b":2} although product is written
// first, and even an empty object ends the search. Next comes the page-properties object itself
// and then its nested objects, depth first, where one matches if it has a brand key together with
// a sku or name key. The keys count even when their values are null, and arrays are not entered.
TEST(NextDataProduct, FindsThePageDataProduct) {
  struct Case {
    std::string_view label;
    std::string html;
    std::optional<std::string_view> product;  // compact JSON, nullopt for none
  } cases[] = {
      {"no script", "<html><script>{}</script></html>", std::nullopt},
      {"invalid JSON", next_page(R"({"props":)"), std::nullopt},
      {"top level array", next_page("[]"), std::nullopt},
      {"props null", next_page(R"({"props":null})"), std::nullopt},
      {"pageProps a list", next_page(R"({"props":{"pageProps":[{"brand":"b","sku":1}]}})"), std::nullopt},
      {"no props: nothing to search", next_page(R"({"query":{"brand":"b","sku":1}})"), std::nullopt},
      {"keys in fixed order", next_page(R"({"props":{"pageProps":{"product":{"a":1},"productTemplate":{"b":2}}}})"),
       R"({"b":2})"},
      {"empty productTemplate ends the search",
       next_page(R"({"props":{"pageProps":{"productTemplate":{},"x":{"brand":"b","name":"n"}}}})"), "{}"},
      {"item as an array is passed over",
       next_page(R"({"props":{"pageProps":{"item":[1],"data":{"info":{"brandName":null,"sku":null}}}}})"),
       R"({"brandName":null,"sku":null})"},
      {"brand without sku or name is not a product",
       next_page(R"({"props":{"pageProps":{"a":{"brand":"b","price":1}}}})"), std::nullopt},
      {"arrays are not searched",
       next_page(R"({"props":{"pageProps":{"list":[{"brand":"b","name":"n"}]}}})"), std::nullopt},
      {"pre-order, first match wins",
       next_page(R"({"props":{"pageProps":{"a":{"x":{"brand":"1","name":"deep"}},"b":{"brand":"2","sku":"s"}}}})"),
       R"({"brand":"1","name":"deep"})"},
      {"page properties themselves",
       next_page(R"({"props":{"pageProps":{"brand":"b","name":"n","product":"text"}}})"),
       R"({"brand":"b","name":"n","product":"text"})"},
      {"element, attribute and id are case-sensitive",
       "<SCRIPT id=\"__NEXT_DATA__\">{\"props\":{\"pageProps\":{\"product\":{}}}}</SCRIPT>"
       "<script ID=\"__NEXT_DATA__\">{\"props\":{\"pageProps\":{\"product\":{}}}}</script>"
       "<script id=\"__next_data__\">{\"props\":{\"pageProps\":{\"product\":{}}}}</script>",
       std::nullopt},
      {"single quotes around the id", "<script id='__NEXT_DATA__'>{\"props\":{\"pageProps\":{\"product\":{\"n\":1}}}}</script>",
       R"({"n":1})"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because product points into the document that found owns.
    auto found = DestinationMetadataParser::_find_next_data_product(c.html);
    if (!c.product) {
      EXPECT_EQ(found.product, nullptr) << c.label;
      continue;
    }
    ASSERT_NE(found.product, nullptr) << c.label;
    // Boost.JSON keeps members in the order they were read, so the text comparison also depends on
    // key order.
    EXPECT_EQ(pj::dump_compact(boost::json::value(*found.product)), *c.product) << c.label;
  }
}

// The page-data search skips text that cannot hold a match; on generated
// pages of tags, closings and bodies it must find what the plain search finds.
TEST(NextDataProduct, FindsWhatThePlainSearchFinds) {
  // The reference: the first script whose tag carries the id in either kind of quotes. The dotall
  // flag lets the body span lines, and the lazy group ends it at the nearest closing tag.
  const quorvant::platform::Regex plain(R"re(<script[^>]+id=["\']__NEXT_DATA__["\'][^>]*>(.*?)</script>)re",
                                        quorvant::platform::RegexFlags::dotall);
  // Besides usable tags, the pieces include wrong case, missing brackets and stray quotes, so that
  // joined at random they often form near misses.
  const std::vector<std::string> parts = {"<script", "<SCRIPT", " id=\"__NEXT_DATA__\"", " id='__NEXT_DATA__'",
                                          " id=\"__next_data__\"", " type=x", ">", "</script>", "</SCRIPT>",
                                          "</script", " ", "x", "\"", "<", "<script>", "<script type=x>",
                                          "<script id=\"__NEXT_DATA__\">", "<script type=x id='__NEXT_DATA__' a>"};
  std::mt19937 rng(20261218);
  int found_some = 0;
  for (int page = 0; page < 3000; ++page) {
    std::string html;
    const std::size_t n = 1 + rng() % 24;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 5 == 0) {
        // The piece's index goes into the JSON as n, so two bodies on one page differ and picking
        // the wrong one is noticed.
        html += R"({"props":{"pageProps":{"product":{"n":)" + std::to_string(i) + "}}}}";
        // Half of the bodies get their closing tag at once; the others run on into the following
        // pieces, which can make the JSON invalid.
        if (rng() % 2 == 0) html += "</script>";
      } else {
        html += parts[rng() % parts.size()];
      }
    }
    std::optional<std::string> want;
    // Only the first match is tried: if its body is not valid JSON, the page has no product, even
    // when a later script would do. Looking up product alone is enough, since the generated bodies
    // have no other key under pageProps.
    if (const auto m = plain.search(html)) {
      if (auto doc = pj::parse(m->group_or_empty(1))) {
        const auto* props = doc->is_object() ? doc->get_object().if_contains("props") : nullptr;
        const auto* pp = props && props->is_object() ? props->get_object().if_contains("pageProps") : nullptr;
        const auto* product = pp && pp->is_object() ? pp->get_object().if_contains("product") : nullptr;
        if (product && product->is_object()) want = pj::dump_compact(*product);
      }
    }
    const auto found = DestinationMetadataParser::_find_next_data_product(html);
    const std::optional<std::string> got =
        found.product ? std::optional(pj::dump_compact(boost::json::value(*found.product))) : std::nullopt;
    ASSERT_EQ(got, want) << html;
    found_some += want.has_value();
  }
  // Without this, the test would also pass if nearly all pages had no product and both searches
  // agreed on nothing.
  EXPECT_GT(found_some, 100);  // the pages exercise the search
}

TEST(NextDataProduct, ReadsAFrameworkPage) {
  auto found = DestinationMetadataParser::_find_next_data_product(fixture("next_data.html"));
  // Reading through the moved result checks that the product pointer stays valid when ownership of
  // the document passes on.
  auto moved = std::move(found);
  ASSERT_NE(moved.product, nullptr);
  EXPECT_EQ(moved.product->at("name"), "Air Runner");
  EXPECT_EQ(moved.product->at("retailPriceCents"), 1999);
}

TEST(MetaTags, ReadsKeysAndContentsLikeTheHost) {
  auto meta = DestinationMetadataParser::_extract_meta_tags(fixture("meta.html"));
  const std::vector<std::pair<std::string, std::string>> want{
      {"og:title", "Spaced title"},
      {"og:type", "product"},        // key lower-cased
      {"description", "It"},         // a quote of either kind ends the value
      {"og:price:amount", "12.00"},  // the later tag wins, in the first one's place
      {"twitter:card", "summary"},   // the tail of a longer attribute name counts
      {"product:retailer", "first"},
      {"og:site_name", "Multi line"},
      {"og:url", "https://shop.example/p?a=1&amp;b=2"},  // not decoded
  };
  // Compares a list of pairs, so the order of first appearance is checked along with the values.
  EXPECT_EQ(meta.entries(), want);
  ASSERT_NE(meta.find("og:type"), nullptr);
  EXPECT_EQ(*meta.find("og:type"), "product");
  // Keys are lower-cased when stored but not when looked up, so the caller has to ask in lower
  // case.
  EXPECT_EQ(meta.find("OG:Type"), nullptr);
  EXPECT_EQ(meta.find("og:brand"), nullptr);
  EXPECT_TRUE(DestinationMetadataParser::_extract_meta_tags("<p>no meta</p>").empty());
}

TEST(HtmlTitle, CollapsesWhitespaceAndKeepsReferences) {
  // An empty or blank title gives an empty string, while a missing or unterminated one gives
  // nullopt. In the first case, the run made of a space, U+00A0 and another space shrinks to a
  // single space, and the line breaks at both ends are dropped.
  struct Case {
    std::string_view html;
    std::optional<std::string_view> title;
  } cases[] = {
      {"<title>\n\tLine one\n\t\tline two \u00a0 end\r\n</title>", "Line one line two end"},
      {"<title></title>", ""},
      {"<title>   </title>", ""},
      {"<p>no title</p>", std::nullopt},
      {"<title>unterminated", std::nullopt},
      {"<TITLE lang=\"en\">A &amp; B</TiTlE>", "A &amp; B"},
      {"<title>first</title><title>second</title>", "first"},
      {"<title>caf\xe9\x1c</title>", "caf\uFFFD"},  // U+001C counts as whitespace
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DestinationMetadataParser::_extract_html_title(c.html), c.title) << c.html;
  }
}

TEST(EmbeddedData, RealPagesAreReadWithoutSurprises) {
  const std::filesystem::path corpus = std::filesystem::path(QUORVANT_CORPUS_DIR) / "pages";
  // The saved pages are optional; without the folder the test is reported as skipped, not passed.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "corpus absent";
  std::size_t pages = 0;
  std::size_t with_products = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string html = read_file(entry.path());
    auto ld = DestinationMetadataParser::_find_ld_json_products(html);
    // The products are read while ld is still in scope, since it owns the documents they belong
    // to.
    for (const auto* p : ld.products) EXPECT_TRUE(p->contains("@type")) << entry.path();
    with_products += ld.products.empty() ? 0 : 1;
    (void)DestinationMetadataParser::_find_next_data_product(html);
    (void)DestinationMetadataParser::_extract_meta_tags(html);
    auto title = DestinationMetadataParser::_extract_html_title(html);
    if (title) {
      // Line breaks count as whitespace and are collapsed, so one left in a title means that this
      // step was missed.
      EXPECT_EQ(title->find('\n'), std::string::npos) << entry.path();
    }
    ++pages;
  }
  // An empty folder, or a parser that finds no product at all, would pass the loop unnoticed;
  // these counts rule out both.
  EXPECT_GT(pages, 0u);
  EXPECT_GT(with_products, 0u);
  EXPECT_EQ(product_names(read_file(corpus / "etsy.html")).size(), 1u);
  // Microdata only: no JSON-LD product.
  EXPECT_TRUE(product_names(read_file(corpus / "extruct-schema.org-product.html")).empty());
}

}  // namespace
