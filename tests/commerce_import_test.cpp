/*
 * Checks the JSON reader from three sides: text rendered by the model or written by the exporter
 * must read back as an equal result, hand-written text with foreign additions must be accepted,
 * and faulty text must raise ResultFormatError with an exact message. The messages give the path
 * to the field, such as items[0].price.amount, so the tests fix that wording as well as the
 * refusal.
 */
#include "quorvant/commerce/export/commerce_import.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "commerce_fixture.hpp"
#include "quorvant/commerce/export/commerce_export.hpp"

namespace {

using quorvant::commerce::parse_commerce_json;
using quorvant::commerce::ResultFormatError;
using namespace quorvant::models;

TEST(CommerceImport, ReadsBackEveryRenderingOfAResult) {
  auto result = quorvant::testing::sample_result();
  // The sum is 0.30000000000000004 as a double, so a rendering cut to fewer digits would read back
  // as a different number and break the equality.
  result.items[0].price->amount = 0.1 + 0.2;  // exact shortest-text round trip
  // With exclude_none false, absent optional fields are written as null, so the reader must treat
  // null and a missing key alike. The empty indent asks for the rendering without indentation and
  // shows as -1 in a failure message.
  for (bool exclude_none : {true, false}) {
    for (auto indent : {std::optional<int>(2), std::optional<int>()}) {
      EXPECT_EQ(parse_commerce_json(result.model_dump_json(indent, exclude_none)), result)
          << "exclude_none " << exclude_none << " indent " << indent.value_or(-1);
    }
  }
  EXPECT_EQ(parse_commerce_json(CommerceIntelligence{}.model_dump_json(2, true)), CommerceIntelligence{});
}

TEST(CommerceImport, ReadsTheExportedFile) {
  const auto result = quorvant::testing::sample_result();
  // The process id keeps test processes running at the same time apart. The directory is not made
  // here; the export creates it.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvant-import-" + std::to_string(::getpid()));
  const auto written = quorvant::commerce::export_commerce_to_json(result, dir / "r.json");
  EXPECT_EQ(quorvant::commerce::load_commerce_from_json(written), result);
  // A file that cannot be read is a filesystem error, distinct from the ResultFormatError raised
  // for bad content.
  EXPECT_THROW((void)quorvant::commerce::load_commerce_from_json(dir / "missing.json"),
               std::filesystem::filesystem_error);
  std::filesystem::remove_all(dir);
}

TEST(CommerceImport, ToleratesWhatOtherWritersAdd) {
  // Unknown keys, integer prices and the host's non-finite literals.
  const auto r = parse_commerce_json(R"({"summary": {"total_matches": 1, "currency": "USD", "priced_matches": 1,
      "min_price": 5, "max_price": 123456789012345678901234567890, "average_price": 1e400, "in_stock_matches": 0, "product_pages": 0, "extra": [1]},
    "items": [{"title": "t", "direct_url": "d", "original_url": "o", "merchant_name": "",
      "match_score": 50, "page_type": "social", "price": {"raw": "5", "amount": NaN, "currency": "USD"},
      "new_field": {"x": 1}}], "version": 2})");
  EXPECT_EQ(r.summary.min_price, 5.0);
  // Stops the test here on a wrong size, since the checks below index the first item.
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].page_type, PageType::SOCIAL);
  // The integer has 30 digits, too many for 64 bits, so it is read as the nearest double.
  EXPECT_EQ(r.summary.max_price, 1.2345678901234568e29);
  // The literal 1e400 is past the largest double, about 1.8e308, and becomes infinity. A plain
  // integer of that size is refused instead, as the 401-digit amount in the next test shows.
  EXPECT_EQ(r.summary.average_price, std::numeric_limits<double>::infinity());
  // NaN never equals itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(r.items[0].price->amount));
  EXPECT_FALSE(r.items[0].relevance);
}

TEST(CommerceImport, NamesTheFieldAtFault) {
  // Deliberately left open after the last comma: each case supplies the remaining fields and the
  // closing brace.
  const std::string item_head = R"({"title": "t", "direct_url": "d", "original_url": "o", "merchant_name": "m", )";
  const std::string summary = R"({"total_matches": 1, "currency": "USD", "priced_matches": 0,
      "in_stock_matches": 0, "product_pages": 0})";
  // Closes only the list and the document. A tail may therefore add a second element after its own
  // brace, as the case with 7 does to reach items[1].
  const auto doc = [&](const std::string& item_tail) {
    return R"({"summary": )" + summary + R"(, "items": [)" + item_head + item_tail + "]}";
  };
  // Each case pairs a text with the whole expected message. Some texts have more than one fault
  // and so fix the order of checks: the invalid byte is reported before the empty summary, and the
  // wrong type of total_matches before the summary's missing fields.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"summary\": ", "invalid JSON"},
      {"{\"summary\": {}, \"items\": [\"\xff\"]}", "invalid JSON"},
      {"[]", "expected dict"},
      {R"({"items": []})", "summary: missing"},
      {R"({"summary": )" + summary + R"(, "items": {}})", "items: expected list"},
      {R"({"summary": {"total_matches": "1"}, "items": []})", "summary.total_matches: expected int"},
      {doc(R"("match_score": 1, "page_type": "product"}, 7)"), "items[1]: expected dict"},
      {doc(R"("match_score": 1.5, "page_type": "product"})"), "items[0].match_score: expected int"},
      {doc(R"("match_score": 99999999999, "page_type": "product"})"), "items[0].match_score: out of range"},
      {doc(R"("match_score": 123456789012345678901234567890, "page_type": "product"})"),
       "items[0].match_score: out of range"},
      {doc(R"("match_score": true, "page_type": "product"})"), "items[0].match_score: expected int"},
      {doc(R"("match_score": 1, "page_type": "product", "price": {"raw": "", "amount": true, "currency": "X"}})"),
       "items[0].price.amount: expected float"},
      {doc(R"("match_score": 1, "page_type": "product", "price": {"raw": "", "amount": 1)" + std::string(400, '0') +
           R"(, "currency": "X"}})"),
       "items[0].price.amount: out of range"},
      {doc(R"("match_score": 1})"), "items[0].page_type: missing"},
      {doc(R"("match_score": 1, "page_type": null})"), "items[0].page_type: expected str"},
      {doc(R"("match_score": 1, "page_type": "PRODUCT"})"), "items[0].page_type: unknown value \"PRODUCT\""},
      {doc(R"("match_score": 1, "page_type": "product", "relevance": "top"})"),
       "items[0].relevance: unknown value \"top\""},
      {doc(R"("match_score": 1, "page_type": "product", "brand": 3})"), "items[0].brand: expected str or None"},
      {doc(R"("match_score": 1, "page_type": "product", "price": {"raw": "", "amount": "1", "currency": "X"}})"),
       "items[0].price.amount: expected float"},
      {doc(R"("match_score": 1, "page_type": "product", "price": {"amount": 1, "currency": "X"}})"),
       "items[0].price.raw: missing"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_commerce_json(c.text);
      // Reached only when the parser accepts the text. An exception of another type leaves the
      // loop and fails the test without running the remaining cases.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ResultFormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

}  // namespace
