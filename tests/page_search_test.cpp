/*
 * Checks that the literal-driven page search returns the same matches as running each pattern's
 * regex over the whole page. One helper collects the regex matches as the expected result, and a
 * second compares them with what for_each_match, first_match and contains give for the same page.
 * The tests feed that helper random markup, hand-picked edge cases and page files, and add up the
 * matches it returns, so that a run in which nothing matched fails too. The last test ties the
 * index keys to the pattern table.
 */
#include "quorvant/platform/page_search.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/commerce/metadata/detail/page_patterns.hpp"
#include "quorvant/platform/text.hpp"
#include "support/escaped.hpp"

namespace {

namespace search = quorvant::platform::search;
namespace scan = quorvant::platform::scan;
namespace text = quorvant::platform::text;
using quorvant::commerce::detail::page_index_keys;
using quorvant::commerce::detail::page_patterns;
using quorvant::commerce::detail::PagePatterns;

struct Entry {
  const char* name;
  const search::PagePattern& pattern;
};

std::vector<Entry> entries() {
  // A pattern added to PagePatterns is compared with the engine only once it is listed here, since
  // the checks below walk this list.
  const PagePatterns& t = page_patterns();
  return {{"meta_tag", t.meta_tag},
          {"ld_json_script", t.ld_json_script},
          {"next_data", t.next_data},
          {"title", t.title},
          {"shop_price", t.shop_price},
          {"microdata_price", t.microdata_price},
          {"microdata_currency", t.microdata_currency},
          {"microdata_sku", t.microdata_sku},
          {"sku_span", t.sku_span},
          {"sku_attribute", t.sku_attribute},
          {"instock_class", t.instock_class},
          {"outofstock_class", t.outofstock_class}};
}

struct Span {
  std::size_t start, end, group_start, group_end;
  // Comparing all four offsets means that a match with the right bounds but a wrong group still
  // counts as a difference.
  bool operator==(const Span&) const = default;
};

std::vector<Span> engine_matches(const quorvant::platform::Regex& re, std::string_view html) {
  std::vector<Span> out;
  re.for_each(html, [&](const quorvant::platform::RegexMatch& m) {
    // Group 1, or the whole match for a pattern without groups.
    if (m.group_count() == 0) {
      out.push_back({m.start(), m.end(), m.start(), m.end()});
    } else if (m.group(1)) {
      out.push_back({m.start(), m.end(), m.start(1), m.end(1)});
    } else {
      // A group that took no part in the match becomes an empty span at the match end. The page
      // search has to report it the same way, or the spans compare unequal.
      out.push_back({m.start(), m.end(), m.end(), m.end()});
    }
  });
  return out;
}

// Every entry of the table finds on `html` what the plain engine search
// finds: all matches in order, and the first match from a few offsets. The
// page is read with and without the index that parse_metadata builds.
// Returns the number of matches found.
std::size_t expect_same_as_engine(const std::string& html, const std::string& label) {
  const auto keys = page_index_keys();
  const scan::CaselessText plain(html);
  const scan::CaselessText indexed(html, keys.data(), keys.size());
  std::size_t found = 0;
  for (const auto& e : entries()) {
    const auto want = engine_matches(e.pattern.regex, html);
    // Counted once per pattern from the engine's side, so the two page forms below don't double
    // the total.
    found += want.size();
    for (const scan::CaselessText* page : {&plain, &indexed}) {
      std::vector<Span> got;
      search::for_each_match(*page, e.pattern, [&](const search::PageMatch& m) {
        got.push_back({m.start, m.end, m.group_start, m.group_end});
      });
      EXPECT_EQ(got.size(), want.size()) << e.name << " " << label << ": " << quorvant::testing::escaped(html);
      EXPECT_TRUE(got == want) << e.name << " " << label << ": " << quorvant::testing::escaped(html);
    }
    // For a page of 90 bytes the searches begin at 0, 30 and 45, so the later ones also have to
    // pass over matches that lie earlier in the page.
    for (std::size_t from : {std::size_t{0}, html.size() / 3, html.size() / 2}) {
      while (from < html.size() && (static_cast<unsigned char>(html[from]) & 0xC0) == 0x80) ++from;
      const auto want_first = e.pattern.regex.search(html, from);
      const auto got_first = search::first_match(indexed, e.pattern, from);
      EXPECT_EQ(got_first.has_value(), want_first.has_value())
          << e.name << " from " << from << " " << label << ": " << quorvant::testing::escaped(html);
      if (got_first && want_first) {
        EXPECT_EQ(got_first->start, want_first->start()) << e.name << " " << label;
      }
    }
  }
  // The plain literals, as the lower-cased page holds them.
  const std::string lowered = text::lower(html);
  // These two entries are searched as plain text, so the expected answer is a find in the
  // lower-cased page. That works only while the literal's text is itself lower case.
  for (const auto* literal : {&page_patterns().schema_instock, &page_patterns().schema_outofstock}) {
    const bool want = lowered.find(literal->text) != std::string::npos;
    EXPECT_EQ(search::contains(indexed, *literal, scan::Caseless::lower), want) << literal->text << " " << label;
    EXPECT_EQ(search::contains(plain, *literal, scan::Caseless::lower), want) << literal->text << " " << label;
  }
  return found;
}

// Markup made of the pieces the patterns are built from, with the letters
// that match ASCII ones without case (U+017F, U+212A, U+0130, U+0131) and
// the bytes that the windows depend on (quotes, '>').
std::string random_markup(std::mt19937& rng, std::size_t pieces, bool fold_letters) {
  // Several pieces are fragments, such as an opening tag without its '>', so joining them at
  // random gives unclosed tags, mixed quotes and literals outside their attribute.
  static const std::vector<std::string> common = {
      "<meta ", "<META\t", "<meta>", ">", "<", "\"", "'", " ", "x", "\n", "\u00e9", "class=", "CLASS=",
      "<script", "<SCRIPT ", " type=", "application/ld+json", "ld+json", "</script>", "</SCRIPT>", " id=",
      "__NEXT_DATA__", "__next_data__", "<title", "<title>", "</title>", "<span", "<span ", "</span>", "sku",
      "SKU-1", "data-product_sku=", "itemprop=", "price", "priceCurrency", " content=", "12.00", "1,234.50",
      "USD", "usd", "instock", "outofstock", "InStock", " in", "schema.org/InStock", "schema.org/outofstock",
      "woocommerce-Price-amount", "<bdi>", "{}", "ab cd", "<span class=\"", "<span sku ", "\">", "a>b",
      " class='", "<i class=\"", " title=\"t\""};
  static const std::vector<std::string> folds = {"\u017f", "\u212a", "\u0130", "\u0131", "cla\u017f\u017f=",
                                                 "\u017fku", "in\u017ftock", "data-product_\u017fku="};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (fold_letters && rng() % 8 == 0) {
      out += folds[rng() % folds.size()];
    } else {
      out += common[rng() % common.size()];
    }
  }
  return out;
}

TEST(PageSearch, EveryPatternFindsWhatTheEngineFindsOnRandomMarkup) {
  // The fixed seed repeats the same pages on each run: the standard specifies the output of
  // mt19937, and the pieces are picked with % and not with a library distribution, whose results
  // may differ between implementations.
  std::mt19937 rng(16);
  std::size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    // A page has between 8 and 67 pieces; odd rounds mix in the fold letters, even rounds leave
    // them out.
    const std::string html = random_markup(rng, 8 + rng() % 60, round % 2 == 1);
    found += expect_same_as_engine(html, "round " + std::to_string(round));
    // Stops at the first page that differs, so its dump isn't buried under those of later rounds.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(found, 1000u);  // the pieces do make matches
}

// Cases that decide each window rule: a start before a gap byte, a literal
// outside the quoted value, several starts before one literal, a literal with
// no closing after it, fold letters inside literal and opening.
TEST(PageSearch, WindowRulesOnChosenCases) {
  const char* cases[] = {
      R"(<span class="a">x</span><span data="sku" class="sku">ID-1</span>)",
      R"(<span sku class='sku-no'>ID-2</span>)",
      R"(<b title="t"><span sku class="sku">ID-5</span>)",
      R"(<span class="a>sku">ID-6</span>)",
      R"(<span id="x"> sku <span class="y sku">ID-3</span>)",
      R"(<script src=x><script type="application/ld+json">{}</script>)",
      R"(<script>ld+json</script><script type='application/LD+JSON'>{"a":1}</script>)",
      R"(<div class='a' class="instock">)",
      R"(class="x" y="instock")",
      R"(<meta name="a" <meta content="b">)",
      R"(<title>no end <title>again</title>)",
      "<span cla\u017f\u017f=\"\u017fku\">ID-4</span>",
      "<i class='in\u017ftock'> <i class=\"outofstock\">",
      R"(<span class="woocommerce-Price-amount amount"><bdi><span>$</span>1,234.50</bdi>)",
      R"(<meta itemprop="price" content="12.00"><meta itemprop="priceCurrency" content="EUR">)",
      R"(<script id="__NEXT_DATA__" type="application/json">{"props":{}}</script>)",
  };
  std::size_t found = 0;
  for (const char* c : cases) found += expect_same_as_engine(c, "case");
  EXPECT_GT(found, 10u);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageSearch, EveryPatternFindsWhatTheEngineFindsOnRealPages) {
  std::vector<std::filesystem::path> files;
  for (const auto& dir : {std::filesystem::path(QUORVANT_TEST_DATA) / "pages",
                          std::filesystem::path(QUORVANT_CORPUS_DIR) / "pages"}) {
    // Either folder may be missing; the assertion below fails only if the two together give no
    // file.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path());
  }
  ASSERT_FALSE(files.empty());
  std::size_t found = 0;
  for (const auto& f : files) {
    std::string storage;
    // The result is copied into html while the temporary from read_file still exists, so html
    // doesn't depend on it or on storage.
    const std::string html(text::ensure_utf8(read_file(f), storage));
    found += expect_same_as_engine(html, f.filename().string());
  }
  // The shared corpus is absent outside the main checkout: the test pages alone find fewer.
  const bool corpus = std::filesystem::is_directory(std::filesystem::path(QUORVANT_CORPUS_DIR) / "pages");
  EXPECT_GT(found, corpus ? 100u : 50u);
}

TEST(PageSearch, IndexKeysAreTheTableLiterals) {
  const auto keys = page_index_keys();
  EXPECT_LE(keys.size(), scan::CaselessText::MAX_INDEXED);
  for (const auto& e : entries()) {
    // The check runs one way: the key of each listed pattern must be in the index, while further
    // keys are allowed.
    EXPECT_NE(std::find(keys.begin(), keys.end(), e.pattern.literal.key()), keys.end()) << e.name;
  }
}

}  // namespace
