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

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "quorvant/errors.hpp"
#include "quorvant/platform/text.hpp"

namespace {

namespace asio = boost::asio;
using quorvant::commerce::AsyncFetcher;
using quorvant::commerce::CommerceEnricher;
using quorvant::commerce::DestinationMetadataParser;
using quorvant::commerce::ExtractionProfile;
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

// Reserves the full length up front, so the appends below never reallocate, which matters at the
// megabyte sizes used here. With n = 0 the result is empty.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Runs f once on the calling thread and hands its result back. The budget is compared after f has
// returned, so it reports a slow call but can't interrupt one. f has to return a value, because a
// void result can't be stored in `result`; an exception from f passes straight through and skips
// the time check.
template <typename F>
auto timed(const std::string& what, F&& f) {
  const auto start = Clock::now();
  auto result = f();
  const auto took = Clock::now() - start;
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which doesn't compile in
  // a function that returns a result.
  EXPECT_LT(took, CALL_BUDGET) << what << " took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return result;
}

// Checks the text fields one by one, so that a failure points at the line of the bad field, and
// then the serialised form, which must be valid as a whole. Optional fields are tested when they
// hold a value; their absence is not a failure here.
void expect_valid_texts(const PageMetadata& m, const std::string& what) {
  EXPECT_TRUE(is_valid_utf8(m.title)) << what;
  EXPECT_TRUE(is_valid_utf8(m.merchant_name)) << what;
  for (const auto* s : {&m.brand, &m.sku, &m.primary_image_url}) {
    if (*s) {
      EXPECT_TRUE(is_valid_utf8(**s)) << what;
    }
  }
  if (m.price) {
    EXPECT_TRUE(is_valid_utf8(m.price->currency)) << what;
  }
  EXPECT_TRUE(is_valid_utf8(m.to_json())) << what;
}

// Page tests loop over both profiles, because the extended one applies further rules to the same
// page and each rule is one more chance for a slow scan.
constexpr ExtractionProfile PROFILES[] = {ExtractionProfile::standard, ExtractionProfile::extended};

std::string profile_label(const std::string& what, ExtractionProfile p) {
  return what + " [" + std::string(quorvant::commerce::profile_name(p)) + "]";
}

// --- unterminated and repeated tags -------------------------------------------

TEST(HostilePage, TensOfThousandsOfUnterminatedTagsEndNeutral) {
  // The danger is a scan that starts anew at each opening tag and runs to the end of the page.
  // "<script " is 8 bytes, so 30,000 copies make 240,000 bytes, and 30,000 scans over half of that
  // on average would take about 3.6 billion steps.
  struct Case {
    const char* tag;
    const char* tail;  // what closes the page: nothing, or a lone ">" that every [^>]* runs to
  };
  // The tails decide how a search fails. With an empty tail there is nothing to stop at; a lone
  // ">" gives the very first tag an end at the far side of the page; "</script" and "</span" are
  // closing tags cut off before their ">".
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
      // What the extended profile's rules look for.
      {"<div class=\"price\">12,99 \xe2\x82\xac", ""},
      {"<span class=\"price\">", "</span"},
      {"<div itemscope itemtype=\"http://schema.org/Product\"><span itemprop=\"price\">", ""},
      {"<span property=\"schema:price\" content=\"", ">"},
      {"<script type=\"application/ld+json\"><![CDATA[{\"@type\":\"schema:Product\",", ""},
      {"dataLayer.push({\"ecommerce\":{\"detail\":{\"products\":[{", ""},
      {"window.__INITIAL_STATE__ = {\"product\":{\"price\":", ""},
      {"<h1>SKU: ", ""},
      {"<h1>", "Out of stock"},
  };
  for (const Case& c : cases) {
    // Built once per case and shared by both profiles and the title extractor, so the timed calls
    // measure parsing and not the construction of the page.
    const std::string html = repeat(c.tag, 30'000) + c.tail;
    for (const ExtractionProfile profile : PROFILES) {
      const std::string what = profile_label(std::string(c.tag) + " x 30000 + '" + c.tail + "'", profile);
      const PageMetadata m = timed(what, [&] {
        return DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/item", "Lamp", "Shop",
                                                         std::nullopt, std::nullopt, 1, profile);
      });
      // The JSON sources need a complete script block that parses, and no case supplies one. Which
      // of the other sources is reported stays open, since some pages still hold a usable title or
      // price.
      EXPECT_NE(m.fetch_source, "ld_json") << what;
      EXPECT_NE(m.fetch_source, "next_data") << what;
      expect_valid_texts(m, what);
    }
    const std::string what = std::string(c.tag) + " x 30000 + '" + c.tail + "'";
    // Called directly as well, once per case because it takes no profile. Finding no title is a
    // valid outcome; a title that is found must be valid UTF-8.
    const auto title = timed(what, [&] { return DestinationMetadataParser::_extract_html_title(html); });
    if (title) {
      EXPECT_TRUE(is_valid_utf8(*title)) << what;
    }
  }
}

// Distinct names keep the table growing. If each insertion compared its key with all earlier ones,
// 50,000 tags would cost about 1.25 billion comparisons. The exact size also shows that no tag is
// dropped or merged, and the lookup of the last key that the end of the page was read.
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
  // Every row carries a price of its own, 12,99 in euros, as a decoy. The expected 19.99 can only
  // come from the JSON-LD block in the head.
  const std::string row = "<div class=\"row\"><span>Lorem ipsum 12,99 \xe2\x82\xac</span><a href=\"/p/1\">x</a></div>\n";
  std::string html = head;
  // One reservation for the whole page. The loop then stops before a row would reach the
  // 52,428,800-byte limit, so the body rows add no reallocation.
  html.reserve(50u << 20);
  while (html.size() + row.size() < (50u << 20)) html += row;
  html += "</body></html>";

  for (const ExtractionProfile profile : PROFILES) {
    const PageMetadata m = timed(profile_label("50 MiB page", profile), [&] {
      return DestinationMetadataParser::parse_metadata(html, "https://shop.example.com/p/1", "Lamp", "Shop",
                                                       std::nullopt, std::nullopt, 1, profile);
    });
    EXPECT_EQ(m.fetch_source, "ld_json");
    EXPECT_EQ(m.title, "Acme Lamp");
    // ASSERT, because the two lines after it dereference the optional price.
    ASSERT_TRUE(m.price);
    EXPECT_DOUBLE_EQ(m.price->amount, 19.99);
    EXPECT_EQ(m.price->currency, "EUR");
  }
}

// --- deep JSON -----------------------------------------------------------------

TEST(HostilePage, DeeplyNestedScriptsAreSkippedWithoutStackOverflow) {
  struct Case {
    const char* name;
    std::string json;
  };
  // The first two documents are balanced, so only their depth can make them fail. The third opens
  // an array and an object per repetition, 200,000 levels in all, and closes none, so the reader
  // meets the depth before it can notice the missing end.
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
    // Both finders are called on their own first, so a failure shows which reader let the document
    // through; the full parse below then gets both scripts in one page.
    const auto products = timed(c.name, [&] { return DestinationMetadataParser::_find_ld_json_products(ld); });
    EXPECT_TRUE(products.products.empty()) << c.name;
    const auto product = timed(c.name, [&] { return DestinationMetadataParser::_find_next_data_product(next); });
    EXPECT_EQ(product.product, nullptr) << c.name;
    for (const ExtractionProfile profile : PROFILES) {
      const PageMetadata m = timed(profile_label(c.name, profile), [&] {
        return DestinationMetadataParser::parse_metadata(ld + next, "https://shop.example.com/x", "", "", std::nullopt,
                                                         std::nullopt, 1, profile);
      });
      // The page has no meta tags at all. "opengraph" is therefore also the source reported when a
      // page was supplied but neither script was usable, whereas a missing page gives
      // "serp_fallback".
      EXPECT_EQ(m.fetch_source, "opengraph") << c.name;
    }
  }
}

TEST(HostilePage, NestingJustInsideTheLimitIsWalked) {
  // 990 levels of objects around a product: the reader accepts it, and both
  // recursive walks (JSON-LD products, page-data search) reach the bottom.
  const std::size_t depth = 990;
  // The wrapper objects hold nothing but the key "a", so finding "brand" in the result proves that
  // the product at the bottom was returned and not one of its wrappers.
  const std::string product = "{\"@type\":\"Product\",\"brand\":\"Acme\",\"name\":\"Lamp\"}";
  const std::string nested = repeat("{\"a\":", depth) + product + repeat("}", depth);
  const auto ld = DestinationMetadataParser::_find_ld_json_products(
      "<script type=\"application/ld+json\">" + nested + "</script>");
  EXPECT_EQ(ld.products.size(), 1U);
  // This document is the deeper of the two: the outer object and "props" add two levels to the 990
  // wrappers and the product, 993 in total against 991 for the JSON-LD one.
  const auto next = DestinationMetadataParser::_find_next_data_product(
      "<script id=\"__NEXT_DATA__\">{\"props\":{\"pageProps\":" + nested + "}}</script>");
  ASSERT_NE(next.product, nullptr);
  EXPECT_TRUE(next.product->contains("brand"));
}

TEST(HostilePage, GraphDoublingIsBounded) {
  // Each nested "@graph" level lists its products twice: 40 levels would ask
  // for 2^40 entries.
  std::string doc = "{\"@type\":\"Product\"}";
  // Wraps the document from the inside out, one level per round, so the text grows by a few bytes
  // each time while the number of collected entries could double.
  for (int i = 0; i < 40; ++i) doc = "{\"@graph\":[" + doc + "]}";
  const auto ld = timed("graph doubling", [&] {
    return DestinationMetadataParser::_find_ld_json_products("<script type=\"application/ld+json\">" + doc +
                                                             "</script>");
  });
  // The two bounds belong together: the walk must cut the list short, yet still return what it
  // found rather than drop the document. Twenty doublings already give 1,048,576 entries, so an
  // unbounded walk would exceed the upper limit halfway through the 40 levels.
  EXPECT_FALSE(ld.products.empty());
  EXPECT_LE(ld.products.size(), 1'000'000U);
}

// --- invalid UTF-8 and NUL bytes ------------------------------------------------

struct BadText {
  const char* name;
  // A std::string and not a C string, because one case contains NUL bytes. That case passes its
  // length, 10, explicitly; without it the text would end at "Acme".
  std::string bytes;
};

const std::vector<BadText>& bad_texts() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the tests that share it. NUL is valid UTF-8, so that case tests length handling, while the
  // others are malformed sequences.
  static const std::vector<BadText> cases{
      {"lone continuation", "Acme \x80 Lamp"},
      {"truncated sequence", "Acme \xe2\x82"},
      {"overlong slash", "Acme \xc0\xaf Lamp"},
      {"encoded surrogate", "Acme \xed\xa0\x80 Lamp"},
      {"past U+10FFFF", "Acme \xf4\x90\x80\x80"},
      {"0xFF bytes", "\xff\xfe Acme"},
      {"NUL bytes", std::string("Acme\0Lamp\0", 10)},
  };
  return cases;
}

TEST(HostileText, PagesTitlesAndMerchantsComeOutValid) {
  for (const BadText& c : bad_texts()) {
    // The same bytes go into the title, a meta value, JSON strings and loose text, so each reader
    // meets them whichever source wins in the end. The test asserts valid output and leaves the
    // winning source open.
    const std::string html = "<html><head><title>" + c.bytes + "</title><meta property=\"og:brand\" content=\"" +
                             c.bytes + "\"><script type=\"application/ld+json\">{\"@type\":\"Product\",\"name\":\"" +
                             c.bytes + "\",\"sku\":\"" + c.bytes + "\",\"offers\":{\"price\":\"5\"}}</script>" +
                             repeat(c.bytes, 40) + "</head></html>";
    const std::string link = "https://shop.example.com/p/" + c.bytes;
    for (const ExtractionProfile profile : PROFILES) {
      const PageMetadata m =
          DestinationMetadataParser::parse_metadata(html, link, c.bytes, c.bytes, std::nullopt, std::nullopt, 1, profile);
      expect_valid_texts(m, profile_label(c.name, profile));
    }
    // Without a page, the texts come from the link, title and merchant arguments. The title must
    // be repaired and not thrown away, hence the check that it isn't empty.
    const PageMetadata without_page = DestinationMetadataParser::parse_metadata(std::nullopt, link, c.bytes, c.bytes);
    expect_valid_texts(without_page, c.name);
    EXPECT_FALSE(without_page.title.empty()) << c.name;

    const auto title = DestinationMetadataParser::_extract_html_title(html);
    ASSERT_TRUE(title) << c.name;
    EXPECT_TRUE(is_valid_utf8(*title)) << c.name;
    const auto tags = DestinationMetadataParser::_extract_meta_tags(html);
    // Keys are checked along with values, since both are cut from the raw page.
    for (const auto& [key, value] : tags.entries()) {
      EXPECT_TRUE(is_valid_utf8(key) && is_valid_utf8(value)) << c.name;
    }
  }
}

// Used to come back with the raw bytes (not valid UTF-8) from both operations.
TEST(HostileText, LinksWithInvalidUtf8ComeBackValid) {
  for (const BadText& c : bad_texts()) {
    // Puts the bytes into host, path, query and fragment at once, so that each part of the link
    // has to be repaired. No exception is caught here, unlike in the huge-link test: a rejected
    // link fails the case.
    const std::string link = "https://www.Shop" + c.bytes + ".example/p/" + c.bytes + "?q=" + c.bytes + "#" + c.bytes;
    const std::string out = URLUnwrapper::unwrap(link);
    EXPECT_TRUE(is_valid_utf8(out)) << c.name;
    // Unwrapping must be stable: a link that was already repaired has to pass through a second
    // time unchanged.
    EXPECT_EQ(URLUnwrapper::unwrap(out), out) << c.name;
    EXPECT_TRUE(is_valid_utf8(URLUnwrapper::extract_domain(link))) << c.name;
    // The redirect target consists of the bad bytes alone, so the unwrapped value isn't a usable
    // address, yet whatever comes back must still be valid.
    const std::string redirect = "https://www.google.com/url?q=" + c.bytes + "&sa=U";
    EXPECT_TRUE(is_valid_utf8(URLUnwrapper::unwrap(redirect))) << c.name;
  }
}

TEST(HostileText, PricesAndClassificationAcceptAnyBytes) {
  for (const BadText& c : bad_texts()) {
    // The comma is a decimal separator here, so "12,99 " must give 12.99 whatever bytes follow it.
    // The same bytes are also passed as the second argument, on its own and without any readable
    // amount.
    const auto price = PriceNormalizer::parse(std::string_view("12,99 " + c.bytes), std::string_view(c.bytes));
    ASSERT_TRUE(price) << c.name;
    EXPECT_DOUBLE_EQ(price->amount, 12.99) << c.name;
    EXPECT_TRUE(is_valid_utf8(price->raw) && is_valid_utf8(price->currency)) << c.name;
    const auto category = MerchantClassifier::classify("acme" + c.bytes + ".com", c.bytes, c.bytes, c.bytes);
    EXPECT_NE(category, quorvant::models::MerchantCategory::MAJOR_MARKETPLACE) << c.name;
    EXPECT_TRUE(is_valid_utf8(MerchantClassifier::_extract_sld("shop." + c.bytes + ".co.uk"))) << c.name;
  }
}

// A null view (data() == nullptr) is a valid empty text; it used to reach
// memchr(nullptr, ...), which is undefined behaviour.
TEST(HostileText, NullViewsAreEmptyTexts) {
  const PageMetadata m = DestinationMetadataParser::parse_metadata(std::nullopt, std::string_view{}, std::string_view{},
                                                                   std::string_view{});
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.fetch_source, "serp_fallback");
  EXPECT_EQ(URLUnwrapper::unwrap(std::string_view{}), "");
  EXPECT_FALSE(PriceNormalizer::parse(std::string_view{}));
  EXPECT_EQ(MerchantClassifier::classify(std::string_view{}, std::string_view{}),
            quorvant::models::MerchantCategory::UNVERIFIED);
}

// --- huge links ---------------------------------------------------------------

TEST(HostileLink, OneMebibyteLinksStayLinear) {
  // The repeat counts divide one mebibyte by the length of the repeated piece, so the cases are of
  // similar size: "a=1&" is 4 bytes and gives 262,144 parameters, "utm_source=x&" is 13 bytes and
  // gives 80,659.
  const std::size_t mib = 1u << 20;
  struct Case {
    const char* name;
    std::string link;
  };
  const Case cases[] = {
      {"long path", "https://shop.example.com/" + std::string(mib, 'a')},
      {"long host", "https://" + std::string(mib, 'h') + ".example/p"},
      {"many parameters", "https://shop.example.com/p?" + repeat("a=1&", mib / 4)},
      {"many distinct parameters",
       [] {
         // Numbered keys make each parameter different, which a table of seen names would have to
         // store in full; the case before this one repeats a single name instead.
         std::string l = "https://shop.example.com/p?";
         for (int i = 0; l.size() < (1u << 20); ++i) l += "k" + std::to_string(i) + "=v&";
         return l;
       }()},
      {"tracking parameters", "https://shop.example.com/p?" + repeat("utm_source=x&", mib / 13)},
      {"percent escapes", "https://shop.example.com/p?q=" + repeat("%E2%82%AC", mib / 9)},
      {"redirect", "https://www.google.com/url?q=" + repeat("%2F", mib / 3) + "&sa=U"},
      {"brackets", "https://[" + std::string(mib, ':') + "]/"},
  };
  for (const Case& c : cases) {
    std::string out;
    bool rejected = false;
    // A ValueError counts as a clear answer for such a link and is noted in `rejected`; any other
    // exception escapes and fails the test. The dummy return value is there because timed() needs
    // a result to store.
    timed(c.name, [&] {
      try {
        out = URLUnwrapper::unwrap(c.link);
      } catch (const quorvant::ValueError&) {
        rejected = true;
      }
      return 0;
    });
    // After a rejection `out` is still empty and says nothing. When unwrap() accepted the link,
    // parse_metadata() must cope with it too and fall back to the search result data, as no page
    // is given.
    if (!rejected) {
      EXPECT_TRUE(is_valid_utf8(out)) << c.name;
      EXPECT_EQ(out.find("utm_source"), std::string::npos) << c.name;
      const PageMetadata m = timed(c.name, [&] {
        return DestinationMetadataParser::parse_metadata(std::nullopt, c.link, "Lamp", "Shop");
      });
      EXPECT_EQ(m.fetch_source, "serp_fallback") << c.name;
    }
  }
}

// --- a very large batch through the pipeline -----------------------------------

// Serves a small product page for every link, from the awaiting thread.
class EchoFetcher : public AsyncFetcher {
 public:
  // `url` is taken by value, so the coroutine frame owns it even if the body starts later. The
  // text after the last slash becomes the title, ".../p/12" giving "Item 12". The counter is a
  // plain integer and relies on these bodies not running in parallel.
  asio::awaitable<std::optional<FetchResponse>> get(std::string url, int /*timeout*/) override {
    ++requests;
    co_return FetchResponse{"<html><head><title>Item " + url.substr(url.rfind('/') + 1) +
                                "</title><script type=\"application/ld+json\">{\"@type\":\"Product\",\"brand\":"
                                "\"Acme\",\"offers\":{\"price\":\"9.50\",\"priceCurrency\":\"EUR\"}}</script>"
                                "</head><body>" +
                                std::string(200, ' ') + "</body></html>",
                            std::nullopt};
  }
  std::size_t requests = 0;
};

class HostileBatch : public ::testing::Test {
 protected:
  // The fetcher is installed globally and would outlive the test. Resetting it in TearDown also
  // works when an ASSERT leaves the test body early.
  void TearDown() override { quorvant::commerce::set_async_fetcher(nullptr); }
};

TEST_F(HostileBatch, TenThousandMatchesInOneCall) {
  auto fetcher = std::make_shared<EchoFetcher>();
  // Has to come before process(), which takes no fetcher argument and uses the installed one.
  quorvant::commerce::set_async_fetcher(fetcher);
  std::vector<quorvant::models::VisualMatch> matches;
  for (int i = 0; i < 10'000; ++i) {
    quorvant::models::VisualMatch m;
    m.title = "Match " + std::to_string(i);
    // Every other link repeats an earlier one: it must be fetched only once.
    m.link = "https://shop.example.com/p/" + std::to_string(i % 2 == 0 ? i : i - 1) + "?utm_source=x";
    m.source = "Shop";
    matches.push_back(std::move(m));
  }
  const auto result = timed("10000 matches", [&] { return CommerceEnricher::process(std::move(matches)); });
  ASSERT_EQ(result.items.size(), 10'000U);
  EXPECT_EQ(fetcher->requests, 5'000U);
  EXPECT_EQ(result.summary.total_matches, 10'000);
  // Matches that share a link were fetched once, yet both must carry the price from that one
  // response.
  EXPECT_EQ(result.summary.priced_matches, 10'000);
  EXPECT_EQ(result.summary.currency, "EUR");
  // Samples eleven items, 0, 997 and so on up to 9970. The odd step alternates between even and
  // odd positions, so both first links and repeats are checked.
  for (std::size_t i = 0; i < result.items.size(); i += 997) {
    const auto& item = result.items[i];
    EXPECT_EQ(item.direct_url, "https://shop.example.com/p/" + std::to_string(i % 2 == 0 ? i : i - 1)) << i;
    EXPECT_EQ(item.page_type, PageType::PRODUCT) << i;
    // The expected score drops by 3 per position from 98, which gives 53 at position 15. At 16 the
    // formula reaches 50 and the score stays there for the rest of the batch.
    EXPECT_EQ(item.match_score, i < 16 ? 98 - 3 * static_cast<int>(i) : 50) << i;
  }

  // The process id keeps test runs that happen at the same time out of each other's directory.
  // Nothing creates it here; the export has to.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvant-hostile-" + std::to_string(::getpid()));
  const auto csv = quorvant::commerce::export_commerce_to_csv(result, dir / "batch.csv");
  std::ifstream in(csv, std::ios::binary);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  std::size_t rows = 0;
  // Counts line ends, stepping over both characters of each one. The total is the header plus
  // 10,000 rows, so the last row must end in a line break too, and no field in this batch contains
  // one.
  for (std::size_t p = content.find("\r\n"); p != std::string::npos; p = content.find("\r\n", p + 2)) ++rows;
  EXPECT_EQ(rows, 10'001U);
  std::filesystem::remove_all(dir);
}

}  // namespace
