#include "quorvant/platform/scan.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorvant/platform/text.hpp"

namespace {

namespace scan = quorvant::platform::scan;

constexpr std::string_view NEEDLES[] = {"<meta",     "ld+json", "__NEXT_DATA__", "woocommerce-price-amount",
                                        "itemprop=", "sku",     "stock",         "data-product_sku="};
// A second set for the paired index (one of them short).
constexpr std::string_view MORE[] = {"price", "<h1", "itemtype", "typeof=", "property=", "ecommerce", "_state__", "k"};
// A second set of needles of three bytes and more, which a processor with
// AVX-512 VBMI filters on whole bytes.
constexpr std::string_view MORE_LONG[] = {"price",     "<h1",       "itemtype", "typeof=",
                                          "property=", "ecommerce", "_state__", "viewcontent"};

// Every find of `needles` from every start agrees between `indexed` and a
// plain text.
void expect_finds_of(const scan::CaselessText& indexed, std::span<const std::string_view> needles,
                     const std::string& label) {
  const std::string_view text = indexed.text();
  const scan::CaselessText plain(text);
  ASSERT_EQ(indexed.has_fold_letters(), plain.has_fold_letters()) << label;
  for (std::string_view needle : needles) {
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

// The paired index, in both forms: each of its two texts finds what a plain
// one does, and the check says what text::is_valid_utf8 says.
void expect_pair_finds(std::string_view text, const std::string& label,
                       std::span<const std::string_view> more = MORE) {
  std::optional<scan::CaselessText> first, second;
  scan::CaselessText::index_pair(text, NEEDLES, more, nullptr, first, second);
  expect_finds_of(*first, NEEDLES, label + " (pair)");
  expect_finds_of(*second, more, label + " (pair, second)");
  bool valid = false;
  scan::CaselessText::index_pair(text, NEEDLES, more, &valid, first, second);
  ASSERT_EQ(valid, quorvant::platform::text::is_valid_utf8(text)) << label;
  expect_finds_of(*first, NEEDLES, label + " (checked pair)");
  expect_finds_of(*second, more, label + " (checked pair, second)");
}

// Every find of every needle from every start agrees between an indexed text
// (also in the validating form) and a plain one, and so does the fold-letter
// answer.
void expect_same_finds(std::string_view text, const std::string& label) {
  expect_finds_of(scan::CaselessText(text, NEEDLES, std::size(NEEDLES)), NEEDLES, label);
  bool valid = false;
  const scan::CaselessText checked(text, NEEDLES, std::size(NEEDLES), valid);
  ASSERT_EQ(valid, quorvant::platform::text::is_valid_utf8(text)) << label;
  expect_finds_of(checked, NEEDLES, label + " (checked)");
  expect_pair_finds(text, label);
  expect_pair_finds(text, label + " (long needles)", MORE_LONG);
}

// Lengths and positions are chosen around block edges. In "straddles blocks" LD+JSON covers bytes
// 30 to 36 and so crosses byte 32, and ItemProp= begins exactly at 64. The fold letters are the
// long s and the Kelvin sign, which stand for s and k when case is ignored; they appear once near
// the start and once at the very end.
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
  // Pieces are joined without separators, so needles touch each other and near misses arise:
  // data-product_ followed by sku lacks the equals sign, since no piece begins with one. Zero
  // pieces give an empty text.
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

// The validating form: its answer is text::is_valid_utf8's and its finds are
// the plain ones, on texts with well-formed and ill-formed sequences placed
// across the vector blocks (truncated, overlong, surrogate, out of range,
// stray continuation bytes).
TEST(ScanIndex, ValidatingFormAgreesWithUtf8Check) {
  constexpr std::string_view PIECES[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF",
      "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
      "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xC5\xBF", "sku", "stock",
      "<meta", "ld+json", "itemprop="};
  std::mt19937 rng(9);
  int invalid = 0;
  for (int round = 0; round < 3000; ++round) {
    // Every fourth text is long enough for the 64-byte loop where there is one.
    const bool long_text = round % 4 == 0;
    std::string text(long_text ? 4096 + rng() % 300 : rng() % 150, ' ');
    const std::size_t inserts = long_text ? rng() % 12 : rng() % 4;
    for (std::size_t k = 0; k < inserts; ++k) {
      const std::string_view piece = PIECES[rng() % std::size(PIECES)];
      text.insert(rng() % (text.size() + 1), piece);
    }
    bool valid = false;
    const scan::CaselessText checked(text, NEEDLES, std::size(NEEDLES), valid);
    const bool want = quorvant::platform::text::is_valid_utf8(text);
    ASSERT_EQ(valid, want) << "round " << round;
    invalid += want ? 0 : 1;
    const scan::CaselessText plain(text);
    ASSERT_EQ(checked.has_fold_letters(), plain.has_fold_letters()) << "round " << round;
    for (std::string_view needle : NEEDLES)
      ASSERT_EQ(checked.find(needle), plain.find(needle)) << "round " << round << " needle " << needle;
    std::optional<scan::CaselessText> first, second;
    bool pair_valid = false;
    scan::CaselessText::index_pair(text, NEEDLES, MORE, &pair_valid, first, second);
    ASSERT_EQ(pair_valid, want) << "round " << round;
    for (std::string_view needle : MORE)
      ASSERT_EQ(second->find(needle), plain.find(needle)) << "round " << round << " needle " << needle;
    if (long_text) expect_same_finds(text, "long round " + std::to_string(round));
  }
  EXPECT_GT(invalid, 500);  // both answers are exercised
  EXPECT_LT(invalid, 2500);
}

// Texts long enough for the 64-byte loop, with the second set's needles in
// both cases, near misses, and non-ASCII bytes (whose low seven bits spell
// needle bytes) beside them and across the blocks.
TEST(ScanIndex, PairAgreesOnLongTexts) {
  constexpr std::string_view PIECES[] = {"PRICE", "price", "<H1", "itemType", "typeof=", "Property=", "ecommerce",
                                         "_STATE__", "viewContent", "pric", "<h", "typeof", "\xC3\xA9", "\xE3\x81\xBC",
                                         "\xF0\xF2\xE9", "\xBC\xE8\xB1", "\xE3\x81\xBC\xE8\xB1\xA1", "\xDF", "sku", "<meta"};
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::string text(4096 + rng() % 300, ' ');
    const std::size_t inserts = 1 + rng() % 40;
    for (std::size_t k = 0; k < inserts; ++k) {
      const std::string_view piece = PIECES[rng() % std::size(PIECES)];
      text.insert(rng() % (text.size() + 1), piece);
    }
    expect_pair_finds(text, "round " + std::to_string(round), MORE_LONG);
  }
}

// Texts just long enough for the 64-byte loop and a little longer, with
// needles and non-ASCII bytes placed on every side of block edges: hits in
// consecutive blocks, a needle ending at a block's last byte, a fold letter
// or a multi-byte sequence across an edge, and a needle at the text's end.
TEST(ScanIndex, AgreesAtBlockEdges) {
  constexpr std::size_t SIZES[] = {4096, 4097, 4096 + 63, 4096 + 67};
  // Late in the text: well-formed, ill-formed, and two fold letters.
  constexpr std::string_view LATE[] = {"\xC3\xA9", "\xE2\x84", "\xC5\xBF", "\xE2\x84\xAA"};
  for (std::size_t s = 0; s < std::size(SIZES); ++s) {
    const std::size_t size = SIZES[s];
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::string text(size, ' ');
      const auto put = [&text](std::size_t at, std::string_view piece) { text.replace(at, piece.size(), piece); };
      const std::size_t edge = 64 * 3 + shift - 4;  // from four bytes before an edge to three after
      put(edge - 3, "SKU");
      put(edge + 64 - 5, "Price");
      put(edge + 128 - 1, "\xC3\xA9");
      put(edge + 192 - 2, "\xE3\x81\xBC");
      put(edge + 256 - 3, "<h1");
      put(edge + 320 - 1, "stock");
      put(edge + 384 - 1, LATE[s]);
      put(size - 5, "stock");
      expect_same_finds(text, "size " + std::to_string(size) + " shift " + std::to_string(shift));
    }
  }
}

TEST(ScanIndex, AgreesOnCorpusPages) {
  const std::filesystem::path dir = std::filesystem::path(QUORVANT_CORPUS_DIR) / "pages";
  // The corpus is optional: without it the test is skipped and does not fail.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes as stored, so no line-ending translation changes the text under
    // test.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    expect_same_finds(s.str(), entry.path().filename().string());
  }
}

}  // namespace
