/*
 * Model objects are written as JSON and compared character for character with texts given here or
 * stored in data files, so spacing, field order and number format all count. The first argument of
 * model_dump_json sets the indent, with none giving a single line, and the second leaves out
 * absent fields. Small objects are built in place, while the full result comes from the shared
 * fixture.
 */
#include "quorvant/models.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commerce_fixture.hpp"

namespace {

using namespace quorvant::models;

// Binary mode keeps line ends as they are stored. A file that cannot be opened reads as an empty
// text, so the problem shows up as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Models, EnumerationValuesAreTheirTexts) {
  EXPECT_EQ(value(MerchantCategory::MAJOR_MARKETPLACE), "major_marketplace");
  EXPECT_EQ(value(MerchantCategory::RESELLER_SPECIALIST), "reseller_specialist");
  EXPECT_EQ(value(MerchantCategory::OFFICIAL_BRAND), "official_brand");
  EXPECT_EQ(value(MerchantCategory::UNVERIFIED), "unverified");
  EXPECT_EQ(value(PageType::PRODUCT), "product");
  EXPECT_EQ(value(PageType::MARKETPLACE), "marketplace");
  EXPECT_EQ(value(PageType::SOCIAL), "social");
  EXPECT_EQ(value(PageType::ARTICLE), "article");
  EXPECT_EQ(value(PageType::PORTFOLIO), "portfolio");
  EXPECT_EQ(value(PageType::UNCATEGORIZED), "uncategorized");
  EXPECT_EQ(value(StockStatus::IN_STOCK), "in_stock");
  EXPECT_EQ(value(StockStatus::OUT_OF_STOCK), "out_of_stock");
  EXPECT_EQ(value(StockStatus::PREORDER), "preorder");
  EXPECT_EQ(value(ItemCondition::NEW), "new");
  EXPECT_EQ(value(ItemCondition::USED), "used");
  EXPECT_EQ(value(ItemCondition::REFURBISHED), "refurbished");
  EXPECT_EQ(value(RelevanceLabel::HIGH), "high");
  EXPECT_EQ(value(RelevanceLabel::MEDIUM), "medium");
  EXPECT_EQ(value(RelevanceLabel::LOW), "low");
}

TEST(ModelDumpJson, DefaultResultHasNoItemsAndTheEmptySummary) {
  const CommerceIntelligence empty;
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.model_dump_json(2, true),
            "{\n"
            "  \"summary\": {\n"
            "    \"total_matches\": 0,\n"
            "    \"currency\": \"USD\",\n"
            "    \"priced_matches\": 0,\n"
            "    \"in_stock_matches\": 0,\n"
            "    \"product_pages\": 0\n"
            "  },\n"
            "  \"items\": []\n"
            "}");
  // Without arguments the absent prices are written as null, where the indented form above drops
  // them.
  EXPECT_EQ(empty.model_dump_json(),
            "{\"summary\": {\"total_matches\": 0, \"currency\": \"USD\", \"priced_matches\": 0, \"min_price\": null, "
            "\"max_price\": null, \"median_price\": null, \"average_price\": null, \"in_stock_matches\": 0, "
            "\"product_pages\": 0}, \"items\": []}");
  // An indent of 0 is not the same as no indent: lines still break, only without leading spaces.
  EXPECT_EQ(empty.model_dump_json(0, true),
            "{\n\"summary\": {\n\"total_matches\": 0,\n\"currency\": \"USD\",\n\"priced_matches\": 0,\n"
            "\"in_stock_matches\": 0,\n\"product_pages\": 0\n},\n\"items\": []\n}");
}

// Expected texts written by json.dumps(fields, indent=..., ensure_ascii=False).
TEST(ModelDumpJson, MatchesTheHostLayoutOnAFullResult) {
  // Both files describe this one object, so a change to the fixture or to the field order means
  // updating both.
  const CommerceIntelligence result = quorvant::testing::sample_result();
  EXPECT_EQ(result.model_dump_json(), read_file(QUORVANT_TEST_DATA "/models/result-flat.json"));
  EXPECT_EQ(result.model_dump_json(2, true), read_file(QUORVANT_TEST_DATA "/export/result.json"));
}

TEST(ModelDumpJson, ExcludeNoneLeavesOutAbsentFieldsButKeepsEmptyTexts) {
  EnrichedCommerceMatch bare;
  // An empty brand is present, so it is written, while the other optional fields stay unset and
  // vanish. The zero score and the empty title are plain values and remain.
  bare.brand = "";
  EXPECT_EQ(bare.model_dump_json(std::nullopt, true),
            "{\"title\": \"\", \"direct_url\": \"\", \"original_url\": \"\", \"merchant_name\": \"\", "
            "\"match_score\": 0, \"page_type\": \"uncategorized\", \"brand\": \"\"}");
}

TEST(ModelDumpJson, WritesFloatsAsTheHostDoes) {
  struct Case {
    double amount;
    const char* text;
  };
  // The cases cover whole numbers, which keep ".0", both ends where exponents start, and the sign
  // of zero. Infinity and NaN are not standard JSON, but Python's json.dumps writes them this way
  // by default.
  const Case cases[] = {
      {20.0, "20.0"},
      {19.99, "19.99"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    const NormalizedPrice p{"x", c.amount, "USD"};
    // Comparing texts makes NaN and -0.0 testable, since NaN equals nothing and -0.0 equals 0.0 as
    // numbers.
    EXPECT_EQ(p.model_dump_json(), std::string("{\"raw\": \"x\", \"amount\": ") + c.text + ", \"currency\": \"USD\"}")
        << c.text;
  }
  CommerceSummary s;
  // This is 2^53 + 1, which a double cannot hold: passing through one would print a final 2
  // instead of 3.
  s.total_matches = 9007199254740993LL;  // integers stay digits, never floats
  // The sum is not exactly 0.3 and needs 17 significant digits to read back as the same double.
  s.median_price = 0.1 + 0.2;
  EXPECT_EQ(s.model_dump_json(std::nullopt, true),
            "{\"total_matches\": 9007199254740993, \"currency\": \"USD\", \"priced_matches\": 0, "
            "\"median_price\": 0.30000000000000004, \"in_stock_matches\": 0, \"product_pages\": 0}");
}

TEST(ModelDumpJson, EscapesTextsAndKeepsNonAscii) {
  const NormalizedPrice p{"a\"b\\c\u0001\t€\U0001F600", 1.5, "EUR"};
  EXPECT_EQ(p.model_dump_json(1), "{\n \"raw\": \"a\\\"b\\\\c\\u0001\\t€\U0001F600\",\n \"amount\": 1.5,\n \"currency\": \"EUR\"\n}");
}

}  // namespace
