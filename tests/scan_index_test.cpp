#include "quorvant/platform/scan.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace scan = quorvant::platform::scan;

constexpr std::string_view NEEDLES[] = {"<meta",     "ld+json", "__NEXT_DATA__", "woocommerce-price-amount",
                                        "itemprop=", "sku",     "stock",         "data-product_sku="};

// Every find of every needle from every start agrees between an indexed text
// and a plain one, and so does the fold-letter answer.
void expect_same_finds(std::string_view text, const std::string& label) {
  const scan::CaselessText plain(text);
  const scan::CaselessText indexed(text, NEEDLES, std::size(NEEDLES));
  ASSERT_EQ(indexed.has_fold_letters(), plain.has_fold_letters()) << label;
  for (std::string_view needle : NEEDLES) {
    for (std::size_t from = 0; from <= text.size(); ++from) {
      const std::size_t want = plain.find(needle, from);
      ASSERT_EQ(indexed.find(needle, from), want) << label << " needle " << needle << " from " << from;
      ASSERT_EQ(indexed.find(needle, from, scan::Caseless::lower), plain.find(needle, from, scan::Caseless::lower))
          << label << " needle " << needle << " from " << from;
      if (want == scan::npos) break;
      from = want;  // starts between two occurrences all give the next one
    }
    ASSERT_EQ(indexed.find_exact(needle), plain.find_exact(needle)) << label << " needle " << needle;
  }
}

TEST(ScanIndex, AgreesWithPlainFinds) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string filler(40, 'x');
  const Case cases[] = {
      {"empty", ""},
      {"shorter than a block", "<META sku STOCK"},
      {"needles at both ends", "sku" + filler + filler + "stock"},
      {"straddles blocks", std::string(30, ' ') + "LD+JSON" + std::string(27, ' ') + "ItemProp=" + filler},
      {"case of letters only", "__next_data__ __NEXT_DATA__ Data-Product_SKU= WooCommerce-Price-Amount" + filler},
      {"near misses", "sk stoc <met ld+jso itemprop data-product_sk" + filler + "sKu"},
      {"fold letter early", "\xC5\xBFku " + filler + " sku stock"},
      {"fold letter late", filler + filler + " sku stock \xE2\x84\xAA"},
      {"other non-ASCII", filler + "caf\xC3\xA9 \xC4\x80 sku \xE2\x82\xAC stock" + filler},
  };
  for (const Case& c : cases) expect_same_finds(c.text, c.name);
}

TEST(ScanIndex, AgreesOnRandomMarkup) {
  constexpr std::string_view PIECES[] = {"<meta", "ld+json", "sku", "stock", "ITEMPROP=", "data-product_", "s", "k",
                                         "<", ">", " ", "_", "\xC3\xA9", "__NEXT_DATA__", "woocommerce-price-amount"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const auto pieces = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < pieces; ++k)
      text += PIECES[std::uniform_int_distribution<std::size_t>(0, std::size(PIECES) - 1)(rng)];
    expect_same_finds(text, "round " + std::to_string(round));
  }
}

TEST(ScanIndex, AgreesOnCorpusPages) {
  const std::filesystem::path dir = std::filesystem::path(QUORVANT_CORPUS_DIR) / "pages";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    expect_same_finds(s.str(), entry.path().filename().string());
  }
}

}  // namespace
