// End to end: runs the built quorvant-commerce tool's price and classify
// commands and checks their output forms.
#include "quorvant/commerce/normalise/price_normalizer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/tool_run.hpp"

namespace {

namespace fs = std::filesystem;

using PriceCli = quorvant::testing::QuorvantToolTest;

// Each argument is priced on its own and gives one output line in argument order. A text without a
// price prints null and leaves the exit status at 0.
TEST_F(PriceCli, PriceWritesOneRecordOrNullPerText) {
  // The quotes keep the spaces of the last argument, so the trimmed "$5" in its raw field comes
  // from price parsing, not from argument splitting.
  auto r = run("price '$1,299.00' '1.299,00 \u20ac' 'N/A' '  $5  '");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"raw\":\"$1,299.00\",\"amount\":1299.0,\"currency\":\"USD\"}\n"
            "{\"raw\":\"1.299,00 \u20ac\",\"amount\":1299.0,\"currency\":\"EUR\"}\n"
            "null\n"
            "{\"raw\":\"$5\",\"amount\":5.0,\"currency\":\"USD\"}\n");

  // With no text arguments the lines of standard input are priced. The empty line still yields
  // null, which keeps output lines paired with input lines, and the carriage return must not reach
  // raw. In "12,5" a lone comma with one digit after it groups thousands, hence 125.0.
  r = run("price --hint eur", "19.99\n\n12,5\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"raw\":\"19.99\",\"amount\":19.99,\"currency\":\"EUR\"}\n"
            "null\n"
            "{\"raw\":\"12,5\",\"amount\":125.0,\"currency\":\"EUR\"}\n");
}

TEST_F(PriceCli, PriceJsonLinesReportWrongKinds) {
  const auto r = run("price --jsonl",
                     "{\"raw_price\": \"12,99\", \"currency_hint\": \"\u20ac\"}\n"
                     "{\"raw_price\": null}\n"
                     "{\"raw_price\": 12}\n"
                     "{\"raw_price\": \"5\", \"currency_hint\": 1}\n"
                     "[1]\n"
                     "{\"raw_price\": \"\\\"1\\\"\"}\n");
  // One wrong record is enough for status 1, but reading goes on: the third line fails and the
  // sixth is still priced.
  EXPECT_EQ(r.status, 1);
  // A null raw_price means no price, while the number 12 is an error and is not converted to text.
  // The error for [1] has no field because the record itself has the wrong kind.
  EXPECT_EQ(r.out,
            "{\"raw\":\"12,99\",\"amount\":12.99,\"currency\":\"EUR\"}\n"
            "null\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str or None\",\"field\":\"raw_price\"}}\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str or None\",\"field\":\"currency_hint\"}}\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected dict\"}}\n"
            "{\"raw\":\"\\\"1\\\"\",\"amount\":1.0,\"currency\":\"USD\"}\n");
}

TEST_F(PriceCli, ClassifyPrintsTheCategory) {
  // StockX stays a reseller although the brand matches its domain. The last two cases differ only
  // in the merchant, which alone lifts acme.com from unverified.
  struct Case {
    std::string args, out;
  } cases[] = {
      {"classify shop.acme-tools.com --brand Acme", "official_brand\n"},
      {"classify WWW.Amazon.com", "major_marketplace\n"},
      {"classify stockx.com --brand StockX", "reseller_specialist\n"},
      {"classify acme.com --title 'Roadrunner' --merchant 'The Acme Co'", "official_brand\n"},
      {"classify acme.com --title 'Roadrunner'", "unverified\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // Without DOMAIN (or with -): one domain per line of standard input.
  const auto lines = run("classify --brand Acme", "shop.acme-tools.com\namazon.com\n");
  // The one --brand value holds for every line read, and amazon.com stays a marketplace despite
  // it.
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.out, "official_brand\nmajor_marketplace\n");
}

TEST_F(PriceCli, ClassifyJsonLines) {
  // A null brand is accepted but a null title is not, and a missing domain gets the same error as
  // one of the wrong kind.
  const auto r = run("classify --jsonl",
                     "{\"domain\": \"acme.com\", \"title\": \"Acme Anvil\"}\n"
                     "{\"domain\": \"acme.com\", \"brand\": null, \"merchant_name\": \"Acme\"}\n"
                     "{\"domain\": \"acme.com\", \"title\": null}\n"
                     "{\"title\": \"x\"}\n"
                     "{\"domain\": \"acme.com\", \"brand\": 3}\n"
                     "{\"domain\": \"ebay.de\"}\n");
  EXPECT_EQ(r.status, 1);
  // Categories are quoted here, unlike in the plain form, so that every output line is valid JSON.
  EXPECT_EQ(r.out,
            "\"official_brand\"\n"
            "\"official_brand\"\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"title\"}}\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"domain\"}}\n"
            "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str or None\",\"field\":\"brand\"}}\n"
            "\"major_marketplace\"\n");
}

}  // namespace
