/*
 * Renders commerce results to HTML, parses the page back into a node tree and checks what a reader
 * or browser would find there: cards, summary, charts, table, content policy and images. Most
 * checks query the tree by class, id or tag, so markup may change as long as those hooks and their
 * order stay. The raw string is used where bytes matter, as for UTF-8 validity, the position of
 * the policy and the exported file. Ordinary cases share one three-match sample, while the
 * binning, hostile and empty cases build their own results.
 */
#include "quorvant/commerce/export/html_report.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commerce_fixture.hpp"
#include "quorvant/platform/text.hpp"
#include "support/escaped.hpp"
#include "support/html_dom.hpp"

namespace {

using quorvant::commerce::render_commerce_html;
using quorvant::testing::escaped;
using quorvant::testing::HtmlNode;
using quorvant::testing::parse_html;
using namespace quorvant::models;
using namespace std::string_view_literals;

std::string sha256_base64(const std::string& s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock writes a terminating NUL after
  // them, so 64 bytes leave room. The returned length excludes that NUL, and the resize cuts the
  // string to it.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, n)));
  return b64;
}

std::vector<std::string> texts(const std::vector<const HtmlNode*>& nodes) {
  std::vector<std::string> out;
  for (const auto* n : nodes) out.push_back(n->text_content());
  return out;
}

TEST(HtmlReport, CardsSummaryAndChartsOfAResult) {
  const auto result = quorvant::testing::sample_result();
  const auto dom = parse_html(render_commerce_html(result));

  const auto cards = dom.by_class("card");
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]->attr("id"), "match-1");
  EXPECT_EQ(texts(dom.by_class("title")),
            (std::vector<std::string>{result.items[0].title, result.items[1].title, result.items[2].title}));
  // Compares the whole list of values, so a missing, added or reordered field fails, not only a
  // wrong one.
  EXPECT_EQ(texts(cards[0]->by_tag("dd")), (std::vector<std::string>{"in stock", "new", "Shop Example",
                                                                      "official brand", "product", "high", "87%"}));
  EXPECT_EQ(cards[0]->by_class("price")[0]->text_content(), "1299.50 EUR");
  EXPECT_EQ(cards[1]->by_class("price")[0]->text_content(), "No price");
  // The second match is nearly bare. Missing fields show an em dash, but the page type and the
  // score still have a value, "uncategorized" and 0%, and must be shown as such.
  EXPECT_EQ(texts(cards[1]->by_tag("dd")),
            (std::vector<std::string>{"\u2014", "\u2014", "\u2014", "\u2014", "uncategorized", "\u2014", "0%"}));

  // The summary as the result holds it.
  const auto* summary = dom.by_id("summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(texts(summary->by_tag("dd")),
            (std::vector<std::string>{"3", "EUR", "1", "1299.50", "1299.50", "1299.50", "1299.50", "1", "2"}));
  // Figures per currency are the report's own: EUR and USD, one price each.
  const auto* per_currency = dom.by_id("currency-table");
  ASSERT_NE(per_currency, nullptr);
  EXPECT_EQ(texts(per_currency->by_tag("td")),
            (std::vector<std::string>{"EUR", "1", "1299.50", "1299.50", "1299.50", "1299.50",  //
                                      "USD", "1", "-3.00", "-3.00", "-3.00", "-3.00"}));

  // Two price charts, because the sample has prices in two currencies and amounts in different
  // currencies can't share an axis.
  for (const char* id : {"chart-prices-1", "chart-prices-2", "chart-page-types", "chart-merchant-categories"}) {
    const auto* chart = dom.by_id(id);
    ASSERT_NE(chart, nullptr) << id;
    EXPECT_EQ(chart->by_tag("svg").size(), 1u) << id;
  }
  // Three matches can fill three page types at most, so six bars mean that types without a match
  // are drawn as well. The same holds for the five merchant categories.
  EXPECT_EQ(dom.by_id("chart-page-types")->by_tag("rect").size(), 6u);
  EXPECT_EQ(dom.by_id("chart-merchant-categories")->by_tag("rect").size(), 5u);

  // The table: one row per match, in rank order, linking to its card.
  const auto* table = dom.by_id("match-table");
  ASSERT_NE(table, nullptr);
  const auto rows = table->by_tag("tbody")[0]->by_tag("tr");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]->by_tag("a")[0]->attr("href"), "#match-3");
  // The cell keeps the plain number, "-3.0", beside the two-decimal text shown elsewhere. A
  // negative amount must survive in both forms.
  EXPECT_EQ(rows[2]->by_tag("td")[2]->attr("data-v"), "-3.0");
}

TEST(HtmlReport, PriceDistributionBinsEveryPrice) {
  CommerceIntelligence r;
  for (double amount : {10.0, 11.0, 12.0, 20.0, 50.0, 99.0, 100.0}) {
    EnrichedCommerceMatch m;
    m.price = NormalizedPrice{"", amount, "USD"};
    r.items.push_back(m);
  }
  const auto dom = parse_html(render_commerce_html(r));
  const auto bars = dom.by_id("chart-prices-1")->by_tag("rect");
  ASSERT_EQ(bars.size(), 3u);  // ceil(sqrt(7)) bins of width 30 from 10 to 100
  // Bins include their lower edge. The maximum, 100, lies on the outer edge of the last bin: (100
  // - 10) / 30 is 3, one past the last index, so it has to be counted in bin 2 together with 99.
  EXPECT_EQ(texts(bars), (std::vector<std::string>{"10.00 to 40.00: 4", "40.00 to 70.00: 1", "70.00 to 100.00: 2"}));
}

TEST(HtmlReport, PolicyHashesTheOneStyleAndTheOneScript) {
  const auto html = render_commerce_html(quorvant::testing::sample_result());
  const auto dom = parse_html(html);
  const auto styles = dom.by_tag("style");
  const auto scripts = dom.by_tag("script");
  // The policy names one hash for styles and one for scripts, so a browser would refuse a second
  // inline block of either kind.
  ASSERT_EQ(styles.size(), 1u);
  ASSERT_EQ(scripts.size(), 1u);
  const auto metas = dom.find_all([](const HtmlNode& n) { return n.attr("http-equiv") == "Content-Security-Policy"; });
  ASSERT_EQ(metas.size(), 1u);
  // The hashes are taken from the text as parsed, since a browser hashes the exact content of the
  // element and a single changed space blocks it. Comparing the full string makes any loosening of
  // the policy fail as well.
  EXPECT_EQ(metas[0]->attr("content"),
            "default-src 'none'; img-src http: https:; style-src 'sha256-" + sha256_base64(styles[0]->text_content()) +
                "'; script-src 'sha256-" + sha256_base64(scripts[0]->text_content()) +
                "'; form-action 'none'; base-uri 'none'");
  // The policy comes before anything it governs.
  EXPECT_LT(html.find("Content-Security-Policy"), html.find("<style>"));
}

TEST(HtmlReport, ImagesOnlineAndOffline) {
  const auto result = quorvant::testing::sample_result();
  const auto online = parse_html(render_commerce_html(result));
  const auto images = online.by_tag("img");
  ASSERT_EQ(images.size(), 1u);  // only the first match has an image
  EXPECT_EQ(images[0]->attr("src"), "https://img.example/p.jpg");  // the primary image before the thumbnail
  EXPECT_EQ(images[0]->attr("loading"), "lazy");
  EXPECT_EQ(images[0]->attr("referrerpolicy"), "no-referrer");

  // The second argument selects offline mode. The page must then load no image by itself, but the
  // address stays reachable as a link inside the placeholder.
  const auto offline = parse_html(render_commerce_html(result, true));
  EXPECT_TRUE(offline.by_tag("img").empty());
  const auto placeholder = offline.by_class("card")[0]->by_class("ph");
  ASSERT_EQ(placeholder.size(), 1u);
  ASSERT_EQ(placeholder[0]->by_tag("a").size(), 1u);
  EXPECT_EQ(placeholder[0]->by_tag("a")[0]->attr("href"), "https://img.example/p.jpg");
}

// Text as the page shows it: invalid UTF-8 repaired, control characters
// (C0 but tab and line ends, DEL, C1) as U+FFFD.
std::string visible(std::string_view raw) {
  // Repairing comes first, because the loop below works byte by byte and can recognise a two-byte
  // control character only in well-formed text.
  const std::string s = quorvant::platform::text::repair_utf8(raw);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      out += "\uFFFD";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. The pair \xc2\x85 thus becomes
      // one U+FFFD, and the extra step skips its second byte. C2 A0, the no-break space, is kept.
      out += "\uFFFD";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whatever the matches hold: no element, attribute or address of theirs may
// become active. Each case puts one hostile value into one field.
TEST(HtmlReport, HostileContentStaysText) {
  // The value is a std::string so that the case with a NUL keeps its full length; its literal has
  // the sv suffix for the same reason.
  struct Case {
    const char* field;
    std::string value;
  } cases[] = {
      {"title", "<script>window.pwned=1</script>"},
      {"title", "</style><script>window.pwned=1</script><style>"},
      {"title", "\"><img src=x onerror=alert(1)>"},
      {"title", "'\" onmouseover='alert(1)"},
      {"title", "bad \xff\xfe utf-8 \xc3( and \xed\xa0\x80"},
      {"title", std::string("nul \0 and \x1b esc and \xc2\x85 c1"sv)},
      {"title", "<!-- unterminated"},
      {"title", "]]><svg onload=alert(1)>"},
      {"merchant", "<a href=\"javascript:alert(1)\">x</a>"},
      {"currency", "</style><script>alert(1)</script>"},
      {"link", "javascript:alert(1)"},
      {"link", " JavaScript:alert(1)"},
      {"link", "java\tscript:alert(1)"},
      {"link", "data:text/html,<script>alert(1)</script>"},
      {"link", "vbscript:msgbox(1)"},
      {"link", "//evil.example/"},
      {"link", "http:/\\evil.example"},
      {"link", "https://ok.example/\" onclick=\"alert(1)"},
      {"link", "https://ok.example/\x01"},
      {"link", "https://ok.example/\xff"},
      {"image", "data:image/svg+xml,<svg onload=alert(1)>"},
      {"image", "javascript:alert(1)"},
      {"image", "https://ok.example/i.png\" onerror=\"alert(1)"},
  };
  for (const auto& c : cases) {
    CommerceIntelligence r;
    EnrichedCommerceMatch m;
    m.title = "Match";
    m.direct_url = "https://direct.example/";
    m.original_url = "https://original.example/";
    const std::string field = c.field;
    if (field == "title") m.title = c.value;
    if (field == "merchant") m.merchant_name = c.value;
    if (field == "currency") m.price = NormalizedPrice{"1", 1.0, c.value};
    // Both addresses get the hostile value, so the report has no good one to fall back to. The
    // image case does the same with the primary image and the thumbnail.
    if (field == "link") m.direct_url = m.original_url = c.value;
    if (field == "image") m.primary_image_url = m.thumbnail = c.value;
    // Set for every case, whatever the field, so the summary has to neutralise each of these
    // values too.
    r.summary.currency = c.value;
    r.items = {m};
    // Offline mode writes image addresses as links instead of image sources, so the same value
    // reaches a different attribute.
    for (bool offline : {false, true}) {
      const std::string html = render_commerce_html(r, offline);
      const std::string where = std::string(c.field) + " " + escaped(c.value) + (offline ? " offline" : "");
      ASSERT_TRUE(quorvant::platform::text::is_valid_utf8(html)) << where;
      const auto dom = parse_html(html);
      // The page has one script and one style of its own. A value that broke out of its place
      // would add another or, by swallowing markup, change the number of cards.
      EXPECT_EQ(dom.by_tag("script").size(), 1u) << where;
      EXPECT_EQ(dom.by_tag("style").size(), 1u) << where;
      EXPECT_EQ(dom.by_class("card").size(), 1u) << where;
      dom.walk([&](const HtmlNode& n) {
        for (const auto& [name, value] : n.attrs) {
          // rfind with position 0 is a prefix test: it matches any attribute name that starts with
          // "on", so no list of event names is needed.
          EXPECT_FALSE(name.rfind("on", 0) == 0) << where << ": " << n.tag << " " << name;
          EXPECT_NE(name, "style") << where << ": " << n.tag;
          if (name == "href") {
            // Two forms are allowed: an http or https address with at least one ordinary character
            // after the slashes, or a link to a card such as "#match-1". A scheme-relative
            // "//evil.example/" matches neither.
            EXPECT_TRUE(std::regex_search(value, std::regex("^(https?://[^\\s\"]|#match-\\d+$)"))) << where << ": " << value;
          }
          if (name == "src" || name == "srcset" || name == "xlink:href" || name == "action" || name == "formaction") {
            // Of these five attributes only src may occur, and then with an http or https address.
            // The others fail by being present, whatever they hold.
            EXPECT_TRUE(name == "src" && std::regex_search(value, std::regex("^https?://[^\\s]"))) << where << ": "
                                                                                               << name << "=" << value;
          }
        }
      });
      // The value is still there, as text, with invalid UTF-8 and controls replaced.
      const std::string shown = visible(c.value);
      if (field == "title") {
        EXPECT_EQ(dom.by_class("title")[0]->text_content(), shown) << where;
      }
      // A link that was refused as an address must still be readable on its card. Merchant,
      // currency and image values are covered by the structural checks above alone.
      if (field == "link") {
        EXPECT_EQ(dom.by_class("url")[0]->text_content(), shown) << where;
      }
    }
  }
}

TEST(HtmlReport, EmptyResult) {
  const auto dom = parse_html(render_commerce_html(CommerceIntelligence{}));
  EXPECT_TRUE(dom.by_class("card").empty());
  // With no prices the currency table is left out altogether, while the match table stays and has
  // an empty body.
  EXPECT_EQ(dom.by_id("currency-table"), nullptr);
  EXPECT_TRUE(dom.by_id("match-table")->by_tag("tbody")[0]->by_tag("tr").empty());
  // Index 3 is the first of the price figures, after the match count, the currency and the number
  // of prices. Without a price it must show a dash and not 0.00.
  EXPECT_EQ(dom.by_id("summary")->by_tag("dd")[3]->text_content(), "\u2014");
}

TEST(HtmlReport, ExportWritesTheRenderedPage) {
  const auto result = quorvant::testing::sample_result();
  const auto dir = std::filesystem::temp_directory_path() / ("quorvant-html-" + std::to_string(::getpid()));
  // The "new" directory doesn't exist yet, nor does its parent, so the export has to create both.
  const auto written = quorvant::commerce::export_commerce_to_html(result, dir / "new" / "r.html", true);
  EXPECT_TRUE(written.is_absolute());
  std::ifstream in(written, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // Rendering a second time must give the same bytes, so nothing that changes between calls, such
  // as the current time, may enter the page. The file is read in binary mode to keep line ends as
  // written.
  EXPECT_EQ(s.str(), render_commerce_html(result, true));
  std::filesystem::remove_all(dir);
}

}  // namespace
