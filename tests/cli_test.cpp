// End to end: runs the built quorvant-commerce tool's unwrap, domain,
// embedded, page and fetch commands as a subprocess and checks their output,
// their JSON-lines error lines and their exit status.
#include "quorvant/commerce/fetch/page_archive.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/tool_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A page long enough to be examined (short pages are not read at all).
std::string padded(const std::string& html) { return html + "<p>" + std::string(220, '.') + "</p>"; }

using quorvant::testing::slurp;
// Needed for paths and links put into a command line at run time; text already quoted in a table
// goes in as it is.
const auto sh = quorvant::testing::shell_word;
using Cli = quorvant::testing::QuorvantToolTest;

TEST_F(Cli, UnwrapAndDomainTakeArgumentsOrLines) {
  struct Case {
    const char* args;
    const char* input;
    int status;
    const char* out;
    // An empty text here is found in anything, so those rows do not check standard error.
    const char* err;  // a part of standard error
  } cases[] = {
      {"unwrap 'https://www.google.com/url?q=https://shop.example/p%3Fid%3D1%26utm_source%3Dx&sa=U' "
       "'https://a.example/x?gclid=1&b=2#:~:text=lamp' ''",
       "ignored\n", 0, "https://shop.example/p?id=1\nhttps://a.example/x?b=2\n\n", ""},
      {"unwrap", "https://a.example/?fbclid=z\r\n\nhttps://www.google.com/url?url=https://b.example/\n", 0,
       "https://a.example/\n\nhttps://b.example/\n", ""},
      {"domain 'https://WWW.Shop.Example:8080/a' 'shop.example/x' 'https://www.www.a.example'", "", 0,
       "shop.example:8080\n\nwww.a.example\n", ""},
      // A link that cannot be read gives an empty line and a message; the others go on.
      {"domain", "https://www.a.example/\nhttp://[::1/x\nhttps://b.example/\n", 1, "a.example\n\nb.example\n",
       "quorvant-commerce: domain: http://[::1/x: Invalid IPv6 URL"},
      {"unwrap 'http://[x/'", "", 1, "\n", "quorvant-commerce: unwrap: http://[x/: Invalid IPv6 URL"},
      {"unwrap", "", 0, "", ""},
      {"unwrap -", "https://a.example/?gclid=1\n", 0, "https://a.example/\n", ""},
  };
  // Output lines match inputs one to one: an empty argument or line, a link without a scheme and
  // an unreadable link each give an empty line. The first link shows the work done: its q value
  // decodes to a link ending in p?id=1&utm_source=x, and dropping the tracking parameter leaves
  // p?id=1.
  for (const auto& c : cases) {
    const auto r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(Cli, UnwrapAndDomainJsonLines) {
  const std::string input =
      "{\"url\": \"https://www.google.com/url?q=https://x.example/%C3%A9&sa=U\"}\n"
      "{\"url\": 5}\n"
      "\n"
      "{\"link\": \"https://a.example/\"}\n"
      "{\"url\": null}\n"
      "not json\n"
      "[\"https://a.example/\"]\n"
      "{\"url\": \"http://[x/\"}\n"
      "{\"url\": \"https://WWW.B.example/\"}\r\n";
  // A number, a missing key and null give the same error, hence three equal lines. A line that is
  // no object has no field to name.
  const std::string errors =
      "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"url\"}}\n"
      "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"url\"}}\n"
      "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"url\"}}\n"
      "{\"error\":{\"type\":\"JSONError\",\"message\":\"line 6, column 1: syntax error\"}}\n"
      "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected dict\"}}\n"
      "{\"error\":{\"type\":\"ValueError\",\"message\":\"Invalid IPv6 URL\"}}\n";

  auto r = run("unwrap --jsonl", input);
  EXPECT_EQ(r.status, 1);
  // The percent-escaped letter comes out as raw UTF-8, and unwrap keeps the host's capitals; the
  // carriage return before the last newline does no harm.
  EXPECT_EQ(r.out, "\"https://x.example/\u00e9\"\n" + errors + "\"https://WWW.B.example/\"\n");
  r = run("domain --jsonl", input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"google.com\"\n" + errors + "\"b.example\"\n");

  // Only good lines: status 0.
  r = run("domain --jsonl", "{\"url\": \"https://www.a.example/\"}\n{\"url\": \"\"}\n");
  EXPECT_EQ(r.status, 0);
  // An empty link gets an empty answer and is not an error.
  EXPECT_EQ(r.out, "\"a.example\"\n\"\"\n");
}

// A page with every embedded form: meta tags, a JSON-LD product, page data
// and a title.
const std::string EMBEDDED_PAGE = padded(
    "<html><head><title> Brass\n\tLamp &amp; Shade </title>\n"
    "<meta property=\"OG:Title\" content=\" Brass Lamp \">\n"
    "<meta name=\"description\" content=\"\">\n"
    "<script type=\"application/ld+json\">[{\"@type\": \"Product\", \"name\": \"Lamp\", "
    "\"offers\": {\"price\": 49.90, \"priceCurrency\": \"EUR\"}}, {\"@type\": \"Organization\"}]</script>\n"
    "<script type=\"application/ld+json\">{not json</script>\n"
    "<script id=\"__NEXT_DATA__\" type=\"application/json\">"
    "{\"props\": {\"pageProps\": {\"product\": {\"name\": \"N\", \"price\": 1e2}}}}</script>\n"
    "</head><body>");
const std::string EMBEDDED_JSON =
    "{\"meta\":{\"og:title\":\"Brass Lamp\"},"
    "\"ld_products\":[{\"@type\":\"Product\",\"name\":\"Lamp\",\"offers\":{\"price\":49.9,\"priceCurrency\":\"EUR\"}}],"
    "\"next_product\":{\"name\":\"N\",\"price\":100.0},"
    "\"title\":\"Brass Lamp &amp; Shade\"}\n";

TEST_F(Cli, EmbeddedReadsAFileOrStandardInput) {
  write("page.html", EMBEDDED_PAGE);
  struct Case {
    std::string args;
    std::string input;
    int status;
    std::string out;
    const char* err;  // a part of standard error
  } cases[] = {
      {"embedded " + sh(path("page.html").string()), "", 0, EMBEDDED_JSON, ""},
      {"embedded", EMBEDDED_PAGE, 0, EMBEDDED_JSON, ""},
      {"embedded -", EMBEDDED_PAGE, 0, EMBEDDED_JSON, ""},
      {"embedded", "", 0, "{\"meta\":{},\"ld_products\":[],\"next_product\":null,\"title\":null}\n", ""},
      // Invalid UTF-8 is read as U+FFFD.
      {"embedded", "<title>a\xff" "b</title>", 0,
       "{\"meta\":{},\"ld_products\":[],\"next_product\":null,\"title\":\"a\xef\xbf\xbd" "b\"}\n", ""},
      {"embedded " + sh(path("missing.html").string()), "", 2, "", "missing.html: No such file or directory"},
      {"embedded " + sh(path("").string()), "", 2, "", ": Is a directory"},
  };
  // An empty name passed to path() gives the test's folder itself, which cannot be read as a page.
  // Both unreadable paths end with status 2 and no output, whereas empty input is a page with
  // nothing in it and succeeds.
  for (const auto& c : cases) {
    const auto r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(Cli, EmbeddedJsonLines) {
  // Serializing escapes the page's newlines, so the object stays on one line, as the line format
  // needs.
  const std::string good = json::serialize(json::object{{"html", EMBEDDED_PAGE}});
  const auto r = run("embedded --jsonl", good + "\n{\"html\": null}\n{\"html\": 3}\n{}\n{\"html\"\n" + good + "\n");
  EXPECT_EQ(r.status, 1);
  const std::string type_error =
      "{\"error\":{\"type\":\"TypeError\",\"message\":\"expected str\",\"field\":\"html\"}}\n";
  // The fifth line holds 7 characters, so its early end is reported at column 8, one past the
  // last. The good line after it is still answered: an error costs its own line and sets the
  // status to 1.
  EXPECT_EQ(r.out, EMBEDDED_JSON + type_error + type_error + type_error +
                       "{\"error\":{\"type\":\"JSONError\",\"message\":\"line 5, column 8: the JSON text ends too "
                       "early\"}}\n" +
                       EMBEDDED_JSON);
  EXPECT_EQ(run("embedded --jsonl", good + "\n").status, 0);
}

// A product page as a shop serves it.
const std::string PRODUCT_PAGE = padded(
    "<html><head><title>Brass Lamp | Lumen</title>"
    "<script type=\"application/ld+json\">{\"@type\": \"Product\", \"name\": \"Brass Lamp\", \"sku\": \"L-7\", "
    "\"brand\": {\"name\": \"Lumen\"}, \"offers\": {\"price\": \"49.90\", \"priceCurrency\": \"EUR\", "
    "\"availability\": \"https://schema.org/InStock\"}}</script></head><body>");

TEST_F(Cli, PageOptions) {
  write("page.html", PRODUCT_PAGE);
  const std::string file = sh(path("page.html").string());
  // A price without a stock option expects in_stock, while with neither of them the status is
  // null. With a product page, its offer replaces the price and stock given as options.
  struct Case {
    std::string args;
    std::string input;
    // The scores in these rows follow 101 - 3 * rank, as if rank were 1 when no option sets it:
    // rank 3 gives 92, rank 17 gives 50, and 52 when the brand is in the title.
    const char* expect;  // JSON object: the keys to check and their values
  } cases[] = {
      // No page: the match's own data.
      {"page https://shop.example/p/lamp --title 'Brass Lamp' --merchant Shop --price '1.299,00 \u20ac' --in-stock "
       "--rank 3",
       "",
       R"({"title": "Brass Lamp", "merchant_name": "Shop", "price": {"raw": "1299.00 EUR", "amount": 1299.0,
           "currency": "EUR"}, "stock_status": "in_stock", "page_type": "product", "match_score": 92,
           "fetch_source": "serp_fallback"})"},
      {"page https://shop.example/p/lamp --price 12 --currency gbp --out-of-stock", "",
       R"({"title": "", "price": {"raw": "12.00 GBP", "amount": 12.0, "currency": "GBP"},
           "stock_status": "out_of_stock", "match_score": 98})"},
      // A merchant that is not the domain becomes the brand; a brand in the title adds 2.
      {"page https://a.example/x --title 'Lumen lamp' --merchant Lumen --price 5 --rank 17", "",
       R"({"brand": "Lumen", "merchant_name": "Lumen", "page_type": "product", "stock_status": "in_stock",
           "match_score": 52})"},
      {"page https://a.example/", "",
       R"({"title": "", "merchant_name": "a.example", "price": null, "stock_status": null,
           "page_type": "uncategorized", "match_score": 98, "fetch_source": "serp_fallback"})"},
      // A page: its data wins over the match's.
      {"page https://shop.example/p/lamp --html " + file + " --title Other --price '$5' --out-of-stock --rank 17", "",
       R"({"title": "Brass Lamp", "brand": "Lumen", "sku": "L-7", "price": {"raw": "49.90 EUR", "amount": 49.9,
           "currency": "EUR"}, "stock_status": "in_stock", "match_score": 50, "fetch_source": "ld_json"})"},
      {"page https://shop.example/p/lamp --html -", PRODUCT_PAGE,
       R"({"title": "Brass Lamp", "sku": "L-7", "match_score": 98, "fetch_source": "ld_json"})"},
      // The extended rules read what the standard ones leave: an OpenGraph price.
      {"page https://shop.example/p/lamp --html - --profile extended",
       padded("<meta property=\"og:price:amount\" content=\"7.50\"><meta property=\"og:price:currency\" "
              "content=\"CHF\">"),
       R"({"price": {"raw": "7.50 CHF", "amount": 7.5, "currency": "CHF"}, "stock_status": "in_stock"})"},
      {"page https://shop.example/p/lamp --html - --profile standard",
       padded("<meta property=\"og:price:amount\" content=\"7.50\">"), R"({"price": null})"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.input);
    // Output of a failed run may not be JSON, so the test stops here with the message instead of
    // throwing in the parser.
    ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
    const json::object got = json::parse(r.out).as_object();
    // Absent values are still keys, set to null, so the count is fixed; it catches a missing or
    // extra key that the row does not list.
    EXPECT_EQ(got.size(), 12u) << c.args;
    const json::value expect = json::parse(c.expect);
    for (const auto& [key, value] : expect.as_object()) {
      // Boost.JSON does not hold an integer equal to a double, so the table writes amounts as 12.0
      // and scores as 98.
      EXPECT_EQ(got.contains(key) ? got.at(key) : json::value("<missing>"), value) << c.args << ": " << key;
    }
  }

  // The whole line: compact, twelve keys in order, absent values as null.
  const auto r = run("page https://shop.example/p/lamp --html " + file);
  // Compared as text, because the parsed comparison above ignores key order and spacing. The
  // merchant falls back to the link's domain when no option gives one.
  EXPECT_EQ(r.out,
            "{\"title\":\"Brass Lamp\",\"merchant_name\":\"shop.example\",\"brand\":\"Lumen\",\"sku\":\"L-7\","
            "\"price\":{\"raw\":\"49.90 EUR\",\"amount\":49.9,\"currency\":\"EUR\"},\"stock_status\":"
            "\"in_stock\",\"condition\":null,\"primary_image_url\":null,\"shipping_info\":null,"
            "\"page_type\":\"product\",\"match_score\":98,\"fetch_source\":\"ld_json\"}\n");

  // Without a URL (or with -): one link per line, each parsed without a page;
  // line N of the output answers line N of the input.
  const auto lines = run("page --title Lamp", "https://a.example/\nhttp://[::1/x\nhttps://b.example/\n");
  EXPECT_EQ(lines.status, 1);
  std::istringstream answers(lines.out);
  std::string line;
  // The empty name stands for the unreadable link, whose line must be there and empty so that
  // later answers keep their place.
  for (const char* merchant : {"a.example", "", "b.example"}) {
    ASSERT_TRUE(static_cast<bool>(std::getline(answers, line)));
    if (*merchant == 0) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(json::parse(line).at("merchant_name"), merchant);
    }
  }
  EXPECT_EQ(lines.err, "quorvant-commerce: page: http://[::1/x: Invalid IPv6 URL\n");
}

TEST_F(Cli, PageFailures) {
  // A variant has to be an object; the number 1 makes the run fail on the page's data, not on the
  // link.
  write("variant.html", padded("<script type=\"application/ld+json\">{\"@type\": \"Product\", \"hasVariant\": [1]}"
                               "</script>"));
  struct Case {
    std::string args;
    int status;
    const char* out;
    std::string err;
  } cases[] = {
      {"page 'http://[::1/x'", 1, "\n", "page: http://[::1/x: Invalid IPv6 URL"},
      {"page https://a.example/ --html " + sh(path("variant.html").string()), 1, "\n",
       "page: https://a.example/: TypeError: expected dict"},
      // Input files that cannot be read: the path and the system's reason, status 2.
      {"page https://a.example/ --html " + sh(path("missing.html").string()), 2, "",
       "page: " + path("missing.html").string() + ": No such file or directory"},
      {"page https://a.example/ --html " + sh(path("").string()), 2, "", ": Is a directory"},
      {"page --html " + sh(path("variant.html").string()), 2, "", "page: --html needs a URL argument"},
      // Options the parser refuses.
      {"page https://a.example/ --in-stock --out-of-stock", 2, "", "page: --in-stock excludes --out-of-stock"},
      {"page https://a.example/ --rank x", 2, "", "page: --rank: not an integer: x"},
      {"page https://a.example/ --rank 1.0", 2, "", "page: --rank: not an integer: 1.0"},
      {"page https://a.example/ --profile fast", 2, "", "page: --profile: fast not in {standard,extended}"},
  };
  // Two kinds of failure: status 1 with an empty line in place of the answer when a link or its
  // page data cannot be used, status 2 with no output when the options or an input file cannot.
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(Cli, PageJsonLinesReportEveryKindOfError) {
  // Wraps a JSON-LD text in a page and the page in an input object, so the fault lies in the page
  // data and not in the line itself.
  const auto with_page = [](const std::string& ld) {
    return json::serialize(json::object{
        {"direct_url", "https://a.example/"},
        {"html", padded("<script type=\"application/ld+json\">" + ld + "</script>")}});
  };
  std::string long_page;  // 7000 characters of escaped page text
  // One piece is 14 characters as written, backslashes included, so 500 make 7000. In the row that
  // uses it the page text starts at column 47, the backslash after it is column 7047 and the
  // letter q of the unknown escape is 7048, the column reported.
  for (int i = 0; i < 500; ++i) long_page += R"(<a href=\"x\">)";
  // Reported line numbers are positions in this table, so a row added or removed above a JSONError
  // row changes the number that row expects.
  struct Case {
    std::string line;
    std::string out;  // for an error: "Type: message"
    std::string field = "";
  } cases[] = {
      // Input fields of the wrong kind.
      {R"({"html": "<p>x</p>"})", "TypeError: expected str", "direct_url"},
      {R"({"direct_url": 5})", "TypeError: expected str", "direct_url"},
      {R"({"direct_url": "https://a.example/", "html": 5})", "TypeError: expected str or None", "html"},
      {R"({"direct_url": "https://a.example/", "initial_title": null})", "TypeError: expected str", "initial_title"},
      {R"({"direct_url": "https://a.example/", "initial_merchant": ["m"]})", "TypeError: expected str",
       "initial_merchant"},
      {R"({"direct_url": "https://a.example/", "initial_stock": "yes"})", "TypeError: expected bool or None",
       "initial_stock"},
      {R"({"direct_url": "https://a.example/", "rank": 1.5})", "TypeError: expected int", "rank"},
      {R"({"direct_url": "https://a.example/", "initial_price": "12"})", "TypeError: expected dict or None",
       "initial_price"},
      {R"({"direct_url": "https://a.example/", "initial_price": {"raw": "12", "amount": "12", "currency": "USD"}})",
       "TypeError: expected float", "initial_price.amount"},
      {R"({"direct_url": "https://a.example/", "initial_price": {"raw": "12", "amount": 12}})",
       "TypeError: expected str", "initial_price.currency"},
      {R"(["https://a.example/"])", "TypeError: expected dict"},
      // Page data of the wrong kind.
      {with_page(R"({"@type": "Product", "hasVariant": [1]})"), "TypeError: expected dict"},
      {with_page(R"({"@type": "Product", "offers": [5]})"), "TypeError: expected dict or None"},
      {with_page(R"({"@type": "Product", "offers": {"price": 5, "priceCurrency": 5}})"),
       "TypeError: expected str or None"},
      // Other failures.
      {R"({"direct_url": "http://[::1/x"})", "ValueError: Invalid IPv6 URL"},
      {R"({"direct_url": )", "JSONError: line 16, column 16: the JSON text ends too early"},
      // A repeated key: the last one counts.
      {R"({"direct_url": 5, "direct_url": "http://[::1/x"})", "ValueError: Invalid IPv6 URL"},
      // Escaped page text read whole, up to a fault after it, and faults inside it.
      {R"({"direct_url": "https://a.example/", "html": "<p class=\"a\">\u00e9\\</p>\n", "rank": "1"})",
       "TypeError: expected int", "rank"},
      {R"({"direct_url": "https://a.example/", "html": "<p class=\"a\">\x</p>"})",
       "JSONError: line 19, column 63: syntax error"},
      {"{\"direct_url\": \"https://a.example/\", \"html\": \"<p>\t</p>\"}", "JSONError: line 20, column 50: syntax error"},
      {R"({"direct_url": "https://a.example/", "html": "<p class=\"a\">\"</p>)",
       "JSONError: line 21, column 68: the JSON text ends too early"},
      {R"({"direct_url": "https://a.example/", "html": "<p class=\"a\">\"</p>"} x)",
       "JSONError: line 22, column 71: text after the JSON value"},
      {R"({"direct_url": "https://a.example/", "html": "<p class=\"a\">\"</p>",})",
       "JSONError: line 23, column 70: syntax error"},
      {R"({"direct_url": "https://a.example/", "html": ")" + long_page + R"(\q"})",
       "JSONError: line 24, column 7048: syntax error"},
      // What the host reads and Boost.JSON refuses: a lone surrogate, NaN.
      {R"({"direct_url": "https://a.example/", "html": "\ud800<p>", "rank": NaN})", "TypeError: expected int",
       "rank"},
  };
  std::string input;
  std::string expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    const auto colon = c.out.find(": ");
    // An empty field leaves the key out, because an error about the whole line or the page data
    // names none.
    expected += "{\"error\":{\"type\":\"" + c.out.substr(0, colon) + "\",\"message\":\"" + c.out.substr(colon + 2) +
                "\"" + (c.field.empty() ? "" : ",\"field\":\"" + c.field + "\"") + "}}\n";
  }
  const auto r = run("page --jsonl", input);
  EXPECT_EQ(r.status, 1);
  // Line by line, so that a failure names its case.
  std::istringstream got(r.out);
  std::istringstream want(expected);
  std::string g;
  std::string w;
  for (const auto& c : cases) {
    std::getline(want, w);
    EXPECT_TRUE(static_cast<bool>(std::getline(got, g))) << c.line;
    EXPECT_EQ(g, w) << c.line;
  }
  // A second answer to some line would shift the ones after it and leave a surplus line here.
  EXPECT_FALSE(static_cast<bool>(std::getline(got, g))) << "extra output: " << g;

  // true and false count as 1 and 0 where an integer is expected, as the host's booleans do.
  const auto bools = run("page --jsonl",
                         R"({"direct_url": "https://a.example/", "rank": true})" "\n"
                         R"({"direct_url": "https://a.example/", "rank": false, )"
                         R"("initial_price": {"raw": "1", "amount": true, "currency": "USD"}})" "\n");
  EXPECT_EQ(bools.status, 0) << bools.out;
  std::istringstream lines(bools.out);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(json::parse(first).at("match_score"), 98);
  // Rank 0 gives three points more than rank 1, so the score is not held to 100.
  EXPECT_EQ(json::parse(second).at("match_score"), 101);
  EXPECT_EQ(json::parse(second).at("price").at("amount"), 1.0);
}

TEST_F(Cli, PageJsonLinesEqualTheOptionForm) {
  write("page.html", PRODUCT_PAGE);
  // The first line sets the options by their fields; its null page counts as none and false stands
  // for --out-of-stock. The second leaves the other fields out, which has to mean the same as
  // leaving the options out.
  const std::string lines =
      json::serialize(json::object{{"html", nullptr},
                                   {"direct_url", "https://shop.example/p/lamp"},
                                   {"initial_title", "Lamp"},
                                   {"initial_merchant", "Shop"},
                                   {"initial_price", {{"raw", "$5"}, {"amount", 5}, {"currency", "USD"}}},
                                   {"initial_stock", false},
                                   {"rank", 2}}) +
      "\n" + json::serialize(json::object{{"html", PRODUCT_PAGE}, {"direct_url", "https://shop.example/p/lamp"}}) +
      "\n";
  const auto from_lines = run("page --jsonl", lines);
  EXPECT_EQ(from_lines.status, 0) << from_lines.out;
  // The option form parses '$5' itself, while the line form brings amount and currency ready; both
  // have to end in the same price.
  const auto no_page = run("page https://shop.example/p/lamp --title Lamp --merchant Shop --price '$5' "
                           "--out-of-stock --rank 2");
  const auto with_page = run("page https://shop.example/p/lamp --html " + sh(path("page.html").string()));
  ASSERT_EQ(no_page.status, 0) << no_page.err;
  ASSERT_EQ(with_page.status, 0) << with_page.err;
  // Compared byte for byte, so key order and number format must agree too.
  EXPECT_EQ(from_lines.out, no_page.out + with_page.out);
}

// What `fetch` printed: per line, the link, the outcome and the bytes kept (-1: none).
struct Outcome {
  std::string link;
  std::string outcome;
  // No kept page differs from a page of 0 bytes, which is why absence is not written as 0.
  long long bytes = -1;
  // Defaulted equality compares the three fields, so a wrong byte count fails like a wrong link.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Lets GoogleTest print an Outcome as text when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.link << " " << o.outcome << " " << o.bytes;
  }
};

std::vector<Outcome> outcomes(const std::string& out) {
  std::vector<Outcome> got;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto o = json::parse(line).as_object();
    // bytes is optional in a listing line, but a missing link or outcome makes at() throw and
    // fails the test.
    got.push_back({std::string(o.at("link").as_string()), std::string(o.at("outcome").as_string()),
                   o.contains("bytes") ? o.at("bytes").to_number<long long>() : -1});
  }
  return got;
}

TEST_F(Cli, FetchWritesAnArchiveThatEnrichReplays) {
  // The hit counts of this server tell later what was fetched. /empty keeps the untouched reply
  // and so gives an empty body; unknown targets give 404.
  quorvant::testing::HttpServer server([](const std::string& target) {
    quorvant::testing::Reply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (target == "/lamp") {
      reply.body = PRODUCT_PAGE;
    } else if (target == "/gone") {
      reply.status = 404;
      reply.body = "<p>gone</p>";  // an error status with a body still gives the page
    } else if (target != "/empty") {
      reply.status = 404;
    }
    return reply;
  });
  const std::string lamp = server.url("/lamp");
  const std::string gone = server.url("/gone");
  const std::string empty = server.url("/empty");
  const std::string out = path("archive").string();

  // Links from standard input: blank lines dropped, repeats fetched once,
  // links that are not web links kept but not fetched.
  const auto fetched = run("fetch --allow-private-network --workers 2 --out " + sh(out),
                           lamp + "\n" + gone + "\r\n\n" + empty + "\n" + lamp + "\nftp://x.example/f\n");
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  const auto size = static_cast<long long>(PRODUCT_PAGE.size());
  // Answers come in the order of first appearance even with two workers. The 11 bytes are the body
  // sent with the 404. The link that was not fetched has no byte count, so its default of -1
  // applies.
  EXPECT_EQ(outcomes(fetched.out), (std::vector<Outcome>{{lamp, "obtained", size},
                                                         {gone, "http_status", 11},
                                                         {empty, "obtained", 0},
                                                         {"ftp://x.example/f", "not_fetched"}}));
  EXPECT_EQ(fetched.err, "");  // not a terminal: no progress
  EXPECT_EQ(server.hits("/lamp"), 1);
  // One request each for /lamp, /gone and /empty; the repeated link adds none.
  EXPECT_EQ(server.total_hits(), 3);

  ASSERT_TRUE(fs::exists(path("archive/index.json")));
  const quorvant::commerce::PageArchive archive{fs::path(out)};
  // Four entries, so the link that was not fetched is recorded too.
  EXPECT_EQ(archive.size(), 4u);
  // find answers in two layers: the outer value says the archive knows the link, the inner one
  // holds the page if there is one. /empty was obtained with 0 bytes and is recorded without a
  // page.
  ASSERT_TRUE(archive.find(lamp));
  EXPECT_EQ(archive.find(lamp)->value_or("<none>"), PRODUCT_PAGE);
  ASSERT_TRUE(archive.find(gone));
  EXPECT_EQ(archive.find(gone)->value_or("<none>"), "<p>gone</p>");
  ASSERT_TRUE(archive.find(empty));
  EXPECT_FALSE(archive.find(empty)->has_value());

  // The replay reads the saved page and asks the network for nothing.
  write("matches.json", json::serialize(json::array{
                            json::object{{"title", "Lamp"}, {"link", lamp}, {"source", "Lumen"}},
                            json::object{{"title", "Empty"}, {"link", empty}, {"price", "$3"}}}));
  const auto replay = run("enrich " + sh(path("matches.json").string()) + " --pages " + sh(out));
  ASSERT_EQ(replay.status, 0) << replay.err;
  // Still the three requests of the fetch, so the enrichment sent none of its own.
  EXPECT_EQ(server.total_hits(), 3);
  const auto items = json::parse(replay.out).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The saved page's title replaces the match's "Lamp"; the second item has no saved page and
  // keeps its own title and price.
  EXPECT_EQ(items[0].at("title").as_string(), "Brass Lamp");
  EXPECT_EQ(items[0].at("sku").as_string(), "L-7");
  EXPECT_EQ(items[0].at("price").at("currency").as_string(), "EUR");
  EXPECT_EQ(items[1].at("title").as_string(), "Empty");
  EXPECT_EQ(items[1].at("price").at("amount").as_double(), 3.0);
}

// --resume fetches only the links the archive lacks; a link that is not
// valid UTF-8 costs its entry (status 1), and the archive stays readable.
TEST_F(Cli, FetchResumesAndLeavesOutUnreadableLinks) {
  // Only /a and /b have a body. /late answers 404 without one, so its entry holds no page and a
  // resumed run asks for it again.
  quorvant::testing::HttpServer server([](const std::string& target) {
    quorvant::testing::Reply reply;
    if (target == "/b" || target == "/a") reply.body = "<p>" + target + "</p>";
    if (target == "/late") reply.status = 404;
    return reply;
  });
  const std::string a = server.url("/a");
  const std::string b = server.url("/b");
  const std::string late = server.url("/late");
  const std::string out = sh(path("archive").string());
  const auto first = run("fetch --allow-private-network --out " + out, a + "\n" + late + "\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(server.total_hits(), 2);

  // C3 opens a two-byte sequence and the bracket cannot continue it, so the link is not valid
  // UTF-8.
  const std::string bad = server.url("/x\xC3(");
  const auto resumed = run("fetch --allow-private-network --resume --out " + out, a + "\n" + late + "\n" + b + "\n" + bad + "\n");
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  // The bad link is listed with U+FFFD in place of the broken byte and counts as obtained, but it
  // is left out of the archive, which makes the status 1. The page of /b is 9 bytes; /a, being
  // kept, is listed without a count.
  EXPECT_EQ(outcomes(resumed.out), (std::vector<Outcome>{{a, "kept"},
                                                         {late, "http_status", 0},
                                                         {b, "obtained", 9},
                                                         {server.url("/x\xEF\xBF\xBD("), "obtained", 0}}));
  EXPECT_NE(resumed.err.find("not valid UTF-8"), std::string::npos) << resumed.err;
  EXPECT_EQ(server.hits("/a"), 1);  // kept, not fetched again
  EXPECT_EQ(server.hits("/late"), 2);

  const quorvant::commerce::PageArchive archive{fs::path(path("archive"))};
  // /a, /late and /b: an entry without a page counts as well.
  EXPECT_EQ(archive.size(), 3U);
  EXPECT_EQ(archive.find(a), std::optional<std::string>("<p>/a</p>"));
  EXPECT_EQ(archive.find(b), std::optional<std::string>("<p>/b</p>"));
  EXPECT_TRUE(archive.skipped().empty());
}

// A FIFO or a folder where a page archive or page is expected is reported by
// name at once; a bad entry is left out with status 1.
TEST_F(Cli, EnrichPagesOfTheWrongKind) {
  write("matches.json", R"([{"title": "Lamp", "link": "https://a.example/lamp"}])");
  const std::string matches = sh(path("matches.json").string());
  // No process opens the other end, and a plain open for reading would wait for one and hang the
  // test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(path("box/pages/dir"));
  // The entry leads to a folder in place of a page file. That ends the run with status 2, in
  // contrast to the unreadable link further down, which costs only its entry.
  write("box/index.json", R"({"https://a.example/lamp": "pages/dir"})");
  for (const std::string& pages : {path("fifo").string(), path("box").string()}) {
    const auto r = run("enrich " + matches + " --pages " + sh(pages));
    EXPECT_EQ(r.status, 2) << pages;
    EXPECT_NE(r.err.find(pages), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A lone surrogate has no UTF-8 form, so the second link cannot be read. The message counts
  // entries from 1.
  write("box/index.json", R"({"https://a.example/lamp": null, "https://b.example/\ud800": null})");
  const auto partial = run("enrich " + matches + " --pages " + sh(path("box").string()));
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("entry 2 (https://b.example/"), std::string::npos) << partial.err;
  // The remaining entry still serves, so the match is answered despite status 1.
  EXPECT_EQ(json::parse(partial.out).at("items").as_array().size(), 1U);
}

TEST_F(Cli, FetchRefusesTheLoopbackUnlessAllowed) {
  quorvant::testing::HttpServer server([](const std::string&) {
    return quorvant::testing::Reply{.status = 200, .body = PRODUCT_PAGE, .headers = {}, .delay = {}};
  });
  const std::string lamp = server.url("/lamp");
  // Runs without --allow-private-network, the option the other fetch tests pass to reach the local
  // server.
  const auto r = run("fetch " + sh(lamp) + " --out " + sh(path("archive").string()));
  // A refusal is an outcome in the listing, not a failure of the run, hence status 0.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(outcomes(r.out), (std::vector<Outcome>{{lamp, "refused_address"}}));
  // The refusal comes before any request: the server saw none.
  EXPECT_EQ(server.total_hits(), 0);
  EXPECT_TRUE(fs::exists(path("archive/index.json")));

  // An archive folder that cannot be made: status 2, a message, no listing.
  write("blocker", "a file where a folder is needed");
  // blocker is a regular file, so no folder can be made under it. This has to be found before the
  // listing starts, since nothing may be printed.
  const auto blocked = run("fetch " + sh(lamp) + " --out " + sh(path("blocker/archive").string()));
  EXPECT_EQ(blocked.status, 2);
  EXPECT_EQ(blocked.out, "");
  EXPECT_NE(blocked.err.find("quorvant-commerce: "), std::string::npos) << blocked.err;

  const auto no_out = run("fetch " + sh(lamp));
  EXPECT_NE(no_out.status, 0);
  EXPECT_NE(no_out.err.find("--out"), std::string::npos) << no_out.err;
}

}  // namespace
