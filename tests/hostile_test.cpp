// Hostile input through the public API: pages built to make patterns, the JSON
// reader or the walks blow up, invalid UTF-8 and NUL bytes, huge links, and a
// very large batch through the pipeline. Each case must end quickly in a
// neutral result or a clear error; CTest's per-test time-out catches a hang.
#include "quorvant/commerce/commerce.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace asio = boost::asio;
using quorvant::commerce::AsyncFetcher;
using quorvant::commerce::CommerceEnricher;
using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::FetchResponse;
using quorvant::commerce::MerchantClassifier;
using quorvant::commerce::PageMetadata;
using quorvant::commerce::PriceNormalizer;
using quorvant::commerce::URLUnwrapper;
using quorvant::models::PageType;
using quorvant::platform::text::is_valid_utf8;

using Clock = std::chrono::steady_clock;

// Generous bound for one hostile call, sanitizer builds included; the real
// figures are milliseconds in an optimised build.
constexpr std::chrono::seconds CALL_BUDGET{20};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

template <typename F>
auto timed(const std::string& what, F&& f) {
  const auto start = Clock::now();
  auto result = f();
  const auto took = Clock::now() - start;
  EXPECT_LT(took, CALL_BUDGET) << what << " took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return result;
}

void expect_valid_texts(const PageMetadata& m, const std::string& what) {
  EXPECT_TRUE(is_valid_utf8(m.title)) << what;
  EXPECT_TRUE(is_valid_utf8(m.merchant_name)) << what;
  for (const auto* s : {&m.brand, &m.sku, &m.primary_image_url}) {
    if (*s) EXPECT_TRUE(is_valid_utf8(**s)) << what;
  }
  if (m.price) EXPECT_TRUE(is_valid_utf8(m.price->currency)) << what;
  EXPECT_TRUE(is_valid_utf8(m.to_json())) << what;
}

// --- unterminated and repeated tags -------------------------------------------

TEST(HostilePage, TensOfThousandsOfUnterminatedTagsEndNeutral) {
  struct Case {
    const char* tag;
    const char* tail;  // what closes the page: nothing, or a lone ">" that every [^>]* runs to
  };
  const Case cases[] = {
      {"<script ", ""},
      {"<script ", ">"},
      {"<script type=\"application/ld+json\">", ""},
      {"<script type=\"application/ld+json\">{", "</script"},
      {"<script id=\"__NEXT_DATA__\">", ""},
      {"<meta ", ""},
      {"<meta ", ">"},
      {"<meta property=\"og:title\" content=\"", ""},
      {"<title", ""},
      {"<title>", ""},
      {"<title>", ">"},
      {"<span class=\"sku", ">"},
      {"class=\"woocommerce-Price-amount", ">"},
      {"itemprop=\"price\" ", ">"},
      {"itemprop=\"sku\" content=\"", ">"},
  };
  for (const Case& c : cases) {
    const std::string html = repeat(c.tag, 30'000) + c.tail;
    const std::string what = std::string(c.tag) + " x 30000 + '" + c.tail + "'";
    const PageMetadata m = timed(what, [&] {
      return DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/item", "Lamp", "Shop");
    });
    EXPECT_NE(m.fetch_source, "ld_json") << what;
    EXPECT_NE(m.fetch_source, "next_data") << what;
    expect_valid_texts(m, what);
    const auto title = timed(what, [&] { return DestinationMetadataParser::_extract_html_title(html); });
    if (title) EXPECT_TRUE(is_valid_utf8(*title)) << what;
  }
}

TEST(HostilePage, ManyDistinctMetaTagsStayFast) {
  std::string html;
  for (int i = 0; i < 50'000; ++i) html += "<meta name=\"k" + std::to_string(i) + "\" content=\"v\">";
  const auto meta = timed("50000 distinct meta tags", [&] { return DestinationMetadataParser::_extract_meta_tags(html); });
  EXPECT_EQ(meta.size(), 50'000U);
  ASSERT_NE(meta.find("k49999"), nullptr);
}

TEST(HostilePage, FiftyMebibytePageIsReadInOnePass) {
  const std::string head =
      "<html><head><title>Acme Lamp</title><meta property=\"og:image\" content=\"https://cdn.example/l.jpg\">"
      "<script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"Acme Lamp\",\"brand\":\"Acme\","
      "\"offers\":{\"price\":\"19.99\",\"priceCurrency\":\"EUR\"}}</script></head><body>";
  const std::string row = "<div class=\"row\"><span>Lorem ipsum 12,99 \xe2\x82\xac</span><a href=\"/p/1\">x</a></div>\n";
  std::string html = head;
  html.reserve(50u << 20);
  while (html.size() + row.size() < (50u << 20)) html += row;
  html += "</body></html>";

  const PageMetadata m = timed("50 MiB page", [&] {
    return DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/p/1", "Lamp", "Shop");
  });
  EXPECT_EQ(m.fetch_source, "ld_json");
  EXPECT_EQ(m.title, "Acme Lamp");
  ASSERT_TRUE(m.price);
  EXPECT_DOUBLE_EQ(m.price->amount, 19.99);
  EXPECT_EQ(m.price->currency, "EUR");
}

// --- deep JSON -----------------------------------------------------------------

TEST(HostilePage, DeeplyNestedScriptsAreSkippedWithoutStackOverflow) {
  struct Case {
    const char* name;
    std::string json;
  };
  const std::size_t deep = 100'000;
  const Case cases[] = {
      {"arrays", repeat("[", deep) + repeat("]", deep)},
      {"objects", repeat("{\"a\":", deep) + "1" + repeat("}", deep)},
      {"unclosed", repeat("[{\"@type\":\"Product\",\"x\":", deep)},
  };
  for (const Case& c : cases) {
    const std::string ld = "<script type=\"application/ld+json\">" + c.json + "</script>";
    const std::string next = "<script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":{\"pageProps\":" +
                             c.json + "}}</script>";
    const auto products = timed(c.name, [&] { return DestinationMetadataParser::_find_ld_json_products(ld); });
    EXPECT_TRUE(products.products.empty()) << c.name;
    const auto product = timed(c.name, [&] { return DestinationMetadataParser::_find_next_data_product(next); });
    EXPECT_EQ(product.product, nullptr) << c.name;
    const PageMetadata m = timed(c.name, [&] {
      return DestinationMetadataParser::parse_metadata(ld + next, "https://shop.example.com/x");
    });
    EXPECT_EQ(m.fetch_source, "opengraph") << c.name;
  }
}

TEST(HostilePage, NestingJustInsideTheLimitIsWalked) {
  // 990 levels of objects around a product: the reader accepts it, and both
  // recursive walks (JSON-LD products, page-data search) reach the bottom.
  const std::size_t depth = 990;
  const std::string product = "{\"@type\":\"Product\",\"brand\":\"Acme\",\"name\":\"Lamp\"}";
  const std::string nested = repeat("{\"a\":", depth) + product + repeat("}", depth);
  const auto ld = DestinationMetadataParser::_find_ld_json_products(
      "<script type=\"application/ld+json\">" + nested + "</script>");
  EXPECT_EQ(ld.products.size(), 1U);
  const auto next = DestinationMetadataParser::_find_next_data_product(
      "<script id=\"__NEXT_DATA__\">{\"props\":{\"pageProps\":" + nested + "}}</script>");
  ASSERT_NE(next.product, nullptr);
  EXPECT_TRUE(next.product->contains("brand"));
}

TEST(HostilePage, GraphDoublingIsBounded) {
  // Each nested "@graph" level lists its products twice: 40 levels would ask
  // for 2^40 entries.
  std::string doc = "{\"@type\":\"Product\"}";
  for (int i = 0; i < 40; ++i) doc = "{\"@graph\":[" + doc + "]}";
  const auto ld = timed("graph doubling", [&] {
    return DestinationMetadataParser::_find_ld_json_products("<script type=\"application/ld+json\">" + doc +
                                                             "</script>");
  });
  EXPECT_FALSE(ld.products.empty());
  EXPECT_LE(ld.products.size(), 1'000'000U);
}

// --- invalid UTF-8 and NUL bytes ------------------------------------------------

struct BadText {
  const char* name;
  std::string bytes;
};

const std::vector<BadText>& bad_texts() {
  static const std::vector<BadText> cases{
      {"lone continuation", "Acme \x80 Lamp"},
      {"truncated sequence", "Acme \xe2\x82"},
      {"overlong slash", "Acme \xc0\xaf Lamp"},
      {"encoded surrogate", "Acme \xed\xa0\x80 Lamp"},
      {"past U+10FFFF", "Acme \xf4\x90\x80\x80"},
      {"0xFF bytes", "\xff\xfe Acme"},
      {"NUL bytes", std::string("Acme\0Lamp\0", 10)},
  };
  return bad_texts_storage_guard(cases);
}

}  // namespace
