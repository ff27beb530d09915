/*
 * Builds one HTML page from a CommerceIntelligence and, on request, writes it to a file. Page
 * appends the whole document to a single string, section by section: summary, prices per currency,
 * charts, cards, table. Free text from the result goes through text, which escapes it, while raw
 * takes the page's own markup, formatted numbers and enumeration labels. The policy in the head
 * carries hashes of the style and script blocks, so these must be emitted byte for byte as hashed.
 * The currency groups are computed once and serve both the currency table and the price
 * histograms.
 */
#include "quorvant/commerce/export/html_report.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvant/platform/ascii.hpp"
#include "quorvant/platform/numbers.hpp"
#include "quorvant/platform/output_file.hpp"
#include "quorvant/platform/text.hpp"

namespace quorvant::commerce {

namespace {

using namespace models;
namespace numbers = platform::numbers;

// The page's one style block. Phone widths get one column of cards and a
// table that scrolls inside its own box; print gives every card its own page
// and leaves out the table, which repeats the cards.
constexpr std::string_view STYLE = R"css(
:root{color-scheme:light;--ink:#1d2330;--muted:#5b6475;--line:#d9dee7;--accent:#2f5d8a;--bg:#f5f6f8}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:var(--bg)}
header,main{max-width:1180px;margin:0 auto;padding:0 14px}
header{padding-top:18px}
h1{font-size:1.5rem;margin:0 0 4px}
h2{font-size:1.15rem;margin:26px 0 8px}
a{color:var(--accent)}
.note{color:var(--muted);font-size:.9rem;margin:0 0 10px}
.figures{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,150px),1fr));gap:8px;margin:0}
.figures div,.chart,.scroll,.card{background:#fff;border:1px solid var(--line);border-radius:8px}
.figures div{padding:8px 10px}
.figures dt{color:var(--muted);font-size:.8rem}
.figures dd{margin:0;font-size:1.15rem;font-weight:600;overflow-wrap:anywhere}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:.88rem}
caption{text-align:left;color:var(--muted);font-size:.85rem;padding:6px 8px}
th,td{padding:6px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
.n{text-align:right;white-space:nowrap}
td.t{min-width:12em;overflow-wrap:anywhere}
th button{font:inherit;font-weight:600;background:none;border:0;padding:0;cursor:pointer;color:inherit;text-align:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}
th[aria-sort=descending] button::after{content:" \25BC"}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,320px),1fr));gap:12px}
.chart{margin:0;padding:10px}
.chart figcaption{font-weight:600;font-size:.9rem;margin-bottom:6px;overflow-wrap:anywhere}
.chart svg{display:block;width:100%;height:auto}
.chart text{font-size:11px;fill:var(--ink)}
.chart .bar{fill:var(--accent)}
.chart .axis{stroke:var(--muted);stroke-width:1}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,280px),1fr));gap:14px}
.card{overflow:hidden;display:flex;flex-direction:column;min-width:0}
.media{aspect-ratio:4/3;background:#eef1f5;display:flex;align-items:center;justify-content:center;overflow:hidden}
.media img{width:100%;height:100%;object-fit:contain}
.media.off{aspect-ratio:auto;min-height:6em}
.ph{padding:12px;text-align:center;color:var(--muted);font-size:.85rem;overflow-wrap:anywhere}
.info{padding:10px 12px 12px}
.card h3{font-size:1rem;margin:0 0 6px;overflow-wrap:anywhere}
.rank{color:var(--muted);font-weight:400}
.price{font-size:1.2rem;font-weight:700;margin:0 0 6px}
.facts{display:grid;grid-template-columns:auto 1fr;gap:2px 10px;margin:0 0 8px;font-size:.88rem}
.facts dt{color:var(--muted)}
.facts dd{margin:0;overflow-wrap:anywhere}
.links{margin:0;font-size:.85rem}
.url{display:block;color:var(--muted);overflow-wrap:anywhere;font-size:.8rem;margin-bottom:4px}
.inert{color:var(--muted)}
footer{max-width:1180px;margin:24px auto;padding:0 14px;color:var(--muted);font-size:.8rem}
@media print{
body{background:#fff}
#table,footer{display:none}
.cards{display:block}
.card{break-before:page;break-inside:avoid;border:0}
.media{max-height:11cm}
}
)css";

// The page's one script: makes the table's column headings sort its rows.
// Empty cells sort last either way; equal keys keep the rank order.
constexpr std::string_view SCRIPT = R"js(
(function(){
var t=document.getElementById('match-table');
if(!t)return;
var body=t.tBodies[0],heads=t.tHead.rows[0].cells;
function key(r,i,num){var c=r.cells[i];if(!num)return c.textContent.toLowerCase();var v=c.getAttribute('data-v');return v===''?null:parseFloat(v);}
Array.prototype.forEach.call(heads,function(h,i){
var b=document.createElement('button');b.type='button';b.textContent=h.textContent;h.textContent='';h.appendChild(b);
b.addEventListener('click',function(){
var asc=h.getAttribute('aria-sort')!=='ascending',num=h.getAttribute('data-type')==='num';
Array.prototype.forEach.call(heads,function(o){o.removeAttribute('aria-sort');});
h.setAttribute('aria-sort',asc?'ascending':'descending');
var rows=Array.prototype.map.call(body.rows,function(r,n){return {r:r,k:key(r,i,num),n:n};});
rows.sort(function(x,y){
if(x.k===null||y.k===null)return x.k===y.k?x.n-y.n:(x.k===null?1:-1);
var d=num?x.k-y.k:x.k.localeCompare(y.k);
return (asc?d:-d)||x.n-y.n;});
rows.forEach(function(o){body.appendChild(o.r);});
});});
})();
)js";

// 'sha256-<base64>' of a block's exact text, as a CSP source expression.
std::string csp_hash(std::string_view block) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(block.data(), block.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // Base64 turns every 3 bytes, or a remainder of them, into 4 characters: the 32 bytes of SHA-256
  // give 4 * ((32 + 2) / 3) = 44. EVP_EncodeBlock also writes a terminating NUL, hence the extra
  // byte; its return value leaves the NUL out, so the resize below drops it.
  std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(n));
  return "'sha256-" + encoded + "'";
}

// Built on the first call and kept. It denies everything by default, then admits images over http
// or https and the two hashed blocks, so a further inline script, or a style attribute on an
// element, would have no effect in the browser. Offline pages carry the same policy; they differ
// in having no img element.
const std::string& content_security_policy() {
  static const std::string policy = "default-src 'none'; img-src http: https:; style-src " + csp_hash(STYLE) +
                                    "; script-src " + csp_hash(SCRIPT) + "; form-action 'none'; base-uri 'none'";
  return policy;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Appends untrusted text escaped for element content and for double-quoted
// attribute values alike. Invalid UTF-8 and control characters (which HTML
// treats as parse errors) become U+FFFD.
void put(std::string& out, std::string_view raw) {
  // ensure_utf8 is handed this buffer for a repaired copy, so s may point into it and storage has
  // to live as long as s.
  std::string storage;
  const std::string_view s = platform::text::ensure_utf8(raw, storage);
  // Start of the run not yet copied. Ordinary bytes only lengthen the run; a special one flushes
  // it, adds its replacement and starts a new run behind itself. For "a&b", a is flushed at index
  // 1, the entity is added, plain becomes 2, and the last flush adds b.
  std::size_t plain = 0;
  const auto flush = [&](std::size_t i) { out.append(s.data() + plain, i - plain); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::string_view rep;
    std::size_t width = 1;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      // Allowed control characters: rep stays empty, so they remain in the run. Without this case
      // the default branch would replace them.
      case '\t': case '\n': case '\r': break;
      default:
        if (c < 0x20 || c == 0x7F) {
          rep = REPLACEMENT;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          rep = REPLACEMENT;  // C1 controls U+0080..U+009F
          // In UTF-8 these controls are 0xC2 and a second byte from 0x80 to 0x9F. Both bytes must
          // go, or a stray continuation byte would be left in the output.
          width = 2;
        }
    }
    if (rep.empty()) continue;
    flush(i);
    out += rep;
    plain = i + width;
    // Steps over the second byte of a two-byte control; the loop's own increment covers the first.
    i += width - 1;
  }
  flush(s.size());
}

// Only addresses that plainly start with an http or https scheme become links
// or images; a browser ignores nothing before the scheme then, and control
// characters or spaces (which it would strip or re-encode) are refused.
bool is_web_address(std::string_view url) noexcept {
  const auto starts = [url](std::string_view prefix) {
    return url.size() > prefix.size() && platform::ascii::lower_equals_at(url, 0, prefix);
  };
  if (!starts("http://") && !starts("https://")) return false;
  // Bytes from 0x80 up pass, so addresses with non-ASCII letters are accepted. The cast matters
  // where char is signed: such bytes would be negative there and count as below 0x20.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

// An amount as the result holds it: two places when that is exact, else the
// shortest text that reads back.
std::string amount_text(double x) {
  // 19.5 equals its rounded value and is shown with two places, as 19.50; 0.125 does not and goes
  // to float_repr, as do NaN and the infinities, which the first test keeps away from round2.
  return std::isfinite(x) && numbers::round2(x) == x ? numbers::fixed2(x) : numbers::float_repr(x);
}

std::string optional_amount(const std::optional<double>& x) { return x ? amount_text(*x) : "\u2014"; }

// A coordinate for SVG, one decimal.
std::string coord(double x) {
  // to_chars ignores the locale, so the decimal mark is a point, as SVG requires. The buffer is
  // ample for the page's small coordinates; a number too long for it would come out as "0".
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 1);
  return ec == std::errc{} ? std::string(buffer, end) : "0";
}

// An enumeration's value text for reading: "in_stock" as "in stock".
std::string label(std::string_view value_text) {
  std::string s(value_text);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}
// For optional fields, with a dash when empty. page_type is not optional, so its callers pass
// value() to the overload above.
template <typename E>
std::string label(const std::optional<E>& v) {
  return v ? label(value(*v)) : "\u2014";
}

// The charts draw their rows in the order of these arrays, and a member absent here gets no bar,
// so extend them together with the enumerations.
constexpr std::array PAGE_TYPES{PageType::PRODUCT, PageType::MARKETPLACE, PageType::SOCIAL,
                                PageType::ARTICLE, PageType::PORTFOLIO,   PageType::UNCATEGORIZED};
constexpr std::array MERCHANT_CATEGORIES{MerchantCategory::MAJOR_MARKETPLACE, MerchantCategory::RESELLER_SPECIALIST,
                                         MerchantCategory::OFFICIAL_BRAND, MerchantCategory::UNVERIFIED};

// Price figures of one currency, computed here as the summary computes its own.
struct CurrencyFigures {
  std::string currency;  // valid UTF-8
  std::vector<double> amounts;  // in item order
  // All rounded to two places and taken over all amounts, non-finite ones included, whereas the
  // histogram leaves those out.
  double min = 0, max = 0, median = 0, average = 0;
};

// Keeps the groups in a vector and uses index to find a currency's position in it. A group is
// created together with its first amount, so none is empty; front, back and the division by n rely
// on that.
std::vector<CurrencyFigures> per_currency(const std::vector<EnrichedCommerceMatch>& items) {
  std::vector<CurrencyFigures> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& item : items) {
    if (!item.price) continue;
    // Grouping goes by the repaired text, so codes that are equal after the repair share one
    // group.
    std::string currency = platform::text::repair_utf8(item.price->currency);
    // groups.size() is the position a new group is about to take; for a known currency try_emplace
    // changes nothing. The key is copied into the map, which is why currency can still be moved
    // into the group afterwards. The positions hold only until the final sort reorders groups.
    auto [it, fresh] = index.try_emplace(currency, groups.size());
    if (fresh) groups.push_back(CurrencyFigures{std::move(currency), {}});
    groups[it->second].amounts.push_back(item.price->amount);
  }
  for (auto& g : groups) {
    double total = 0.0;
    // Added up in item order, because the rounding of a floating-point sum depends on the order of
    // its terms. The sorted copy below serves only the lowest, highest and median.
    for (double a : g.amounts) total += a;
    std::vector<double> sorted = g.amounts;
    // A plain less-than is no valid ordering for std::sort once a NaN is among the amounts.
    // strong_order ranks every double, with a positive NaN above infinity.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = sorted.size();
    g.min = numbers::round2(sorted.front());
    g.max = numbers::round2(sorted.back());
    // For 10, 20, 40 the middle index is 1, giving 20; for 10, 20, 40, 50 it is the mean of
    // indexes 1 and 2, (20 + 40) / 2 = 30.
    g.median = numbers::round2(n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0);
    g.average = numbers::round2(total / static_cast<double>(n));
  }
  // Most priced first; ties by code, so the order does not depend on the items'.
  std::stable_sort(groups.begin(), groups.end(), [](const CurrencyFigures& a, const CurrencyFigures& b) {
    return a.amounts.size() != b.amounts.size() ? a.amounts.size() > b.amounts.size() : a.currency < b.currency;
  });
  return groups;
}

// Writes one page, once: render moves the buffer out at the end. The result is held by reference
// and must outlive the Page.
class Page {
 public:
  Page(const CommerceIntelligence& commerce, bool offline) : c_(commerce), offline_(offline) {
    // A size estimate to save reallocations, 30096 bytes for ten items; a longer page simply grows
    // the string.
    out_.reserve(4096 + commerce.items.size() * 2600);
  }

  std::string render() {
    const auto groups = per_currency(c_.items);
    raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"");
    raw(content_security_policy());
    raw("\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Commerce report: ");
    raw(std::to_string(c_.items.size()));
    raw(" matches</title>\n<style>");
    // Nothing may be added between the tags and the block, not even a newline: the browser hashes
    // the element's exact content and ignores the styles if the hash differs from the policy's.
    raw(STYLE);
    raw("</style>\n</head>\n<body>\n<header>\n<h1>Commerce report</h1>\n<p class=\"note\">");
    raw(std::to_string(c_.items.size()));
    raw(c_.items.size() == 1 ? " match. " : " matches. ");
    raw(offline_ ? "Offline report: images are left out; each card holds its image's link."
                 : "Images are loaded from the matches' own sites.");
    raw("</p>\n</header>\n<main>\n");
    summary();
    currencies(groups);
    charts(groups);
    cards();
    table();
    raw("</main>\n<footer>Written by quorvant-commerce.</footer>\n<script>");
    // The same exact-content rule holds here. The block also has to follow the table, because the
    // script looks up match-table as soon as it runs and gives up when it finds none.
    raw(SCRIPT);
    raw("</script>\n</body>\n</html>\n");
    // out_ is a member, so a plain return would copy the whole page.
    return std::move(out_);
  }

 private:
  void raw(std::string_view s) { out_ += s; }
  void text(std::string_view s) { put(out_, s); }

  // name and field are written unescaped and must be literals; only value may come from the
  // result, as the currency does.
  void figure(std::string_view name, std::string_view field, std::string_view value) {
    raw("<div><dt>");
    raw(name);
    raw("</dt><dd data-field=\"");
    raw(field);
    raw("\">");
    text(value);
    raw("</dd></div>\n");
  }

  void summary() {
    // These are the stored figures, so they can differ from those of the next section, which are
    // worked out from the items.
    const auto& s = c_.summary;
    raw("<section id=\"summary\">\n<h2>Summary</h2>\n"
        "<p class=\"note\">The result's own summary, as computed with it.</p>\n<dl class=\"figures\">\n");
    figure("Total matches", "total_matches", std::to_string(s.total_matches));
    figure("Currency", "currency", s.currency);
    figure("Priced matches", "priced_matches", std::to_string(s.priced_matches));
    figure("Lowest price", "min_price", optional_amount(s.min_price));
    figure("Median price", "median_price", optional_amount(s.median_price));
    figure("Average price", "average_price", optional_amount(s.average_price));
    figure("Highest price", "max_price", optional_amount(s.max_price));
    figure("In stock", "in_stock_matches", std::to_string(s.in_stock_matches));
    figure("Product pages", "product_pages", std::to_string(s.product_pages));
    raw("</dl>\n</section>\n");
  }

  void currencies(const std::vector<CurrencyFigures>& groups) {
    raw("<section id=\"per-currency\">\n<h2>Prices per currency</h2>\n"
        "<p class=\"note\">Computed by this report from the matches' prices (two places, as the summary), "
        "one row per currency; not part of the result.</p>\n");
    // This early return has to close the section itself.
    if (groups.empty()) {
      raw("<p>No match has a price.</p>\n</section>\n");
      return;
    }
    raw("<div class=\"scroll\"><table id=\"currency-table\">\n<thead><tr><th>Currency</th><th class=\"n\">Priced</th>"
        "<th class=\"n\">Lowest</th><th class=\"n\">Median</th><th class=\"n\">Average</th>"
        "<th class=\"n\">Highest</th></tr></thead>\n<tbody>\n");
    for (const auto& g : groups) {
      raw("<tr><td>");
      text(g.currency);
      raw("</td><td class=\"n\">");
      raw(std::to_string(g.amounts.size()));
      // The order must match the headings above: lowest, median, average, highest.
      for (double v : {g.min, g.median, g.average, g.max}) {
        raw("</td><td class=\"n\">");
        raw(amount_text(v));
      }
      raw("</td></tr>\n");
    }
    raw("</tbody>\n</table></div>\n</section>\n");
  }

  void charts(const std::vector<CurrencyFigures>& groups) {
    raw("<section id=\"charts\">\n<h2>Charts</h2>\n<div class=\"charts\">\n");
    std::size_t n = 0;
    // Numbers the histograms from 1 in group order, which keeps their element ids unique without
    // putting currency text into an id.
    for (const auto& g : groups) histogram(g, ++n);
    std::vector<std::pair<std::string, std::size_t>> rows;
    for (PageType t : PAGE_TYPES) {
      // A page type without matches still gets its row, with a count of 0.
      rows.emplace_back(label(value(t)), std::count_if(c_.items.begin(), c_.items.end(),
                                                       [t](const auto& i) { return i.page_type == t; }));
    }
    bars("chart-page-types", "Page types", rows);
    rows.clear();
    for (MerchantCategory m : MERCHANT_CATEGORIES) {
      rows.emplace_back(label(value(m)), std::count_if(c_.items.begin(), c_.items.end(),
                                                       [m](const auto& i) { return i.merchant_category == m; }));
    }
    // Items without a category equal none of the members above, so they are counted here. With
    // this row the chart adds up to the number of items, provided the array lists every member.
    rows.emplace_back("none", std::count_if(c_.items.begin(), c_.items.end(),
                                            [](const auto& i) { return !i.merchant_category; }));
    bars("chart-merchant-categories", "Merchant categories", rows);
    raw("</div>\n</section>\n");
  }

  // Price distribution of one currency: up to ten equal-width bins between
  // its lowest and highest finite amount.
  void histogram(const CurrencyFigures& g, std::size_t n) {
    // NaN and the infinities have no place on a linear scale and would spoil the step. The caption
    // still counts every price, so it can exceed the sum of the bars.
    std::vector<double> finite;
    for (double a : g.amounts) {
      if (std::isfinite(a)) finite.push_back(a);
    }
    const std::string id = "chart-prices-" + std::to_string(n);
    raw("<figure class=\"chart price-chart\" id=\"");
    raw(id);
    raw("\"><figcaption>Price distribution, ");
    text(g.currency);
    raw(" (");
    raw(std::to_string(g.amounts.size()));
    raw(g.amounts.size() == 1 ? " price)" : " prices)");
    raw("</figcaption>\n");
    if (finite.empty()) {
      raw("<p class=\"note\">No finite amount.</p></figure>\n");
      return;
    }
    const auto [lo_it, hi_it] = std::minmax_element(finite.begin(), finite.end());
    const double lo = *lo_it, hi = *hi_it;
    // The square root of the number of amounts, rounded up and held to at most ten: 5 amounts give
    // 3 bins, 150 would give 13 and so get 10. When all amounts are equal the range has no width
    // and one bin takes them all.
    const std::size_t bins =
        hi > lo ? std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(std::sqrt(finite.size()))), 1, 10) : 1;
    const double step = (hi - lo) / static_cast<double>(bins);
    std::vector<std::size_t> counts(bins, 0);
    for (double a : finite) {
      // step is 0 when all amounts are equal, and the test avoids dividing by it.
      const auto b = step > 0 ? static_cast<std::size_t>((a - lo) / step) : 0;
      // The highest amount lands one past the last bin, so min pulls it back. With lo 10, hi 40
      // and 3 bins the step is 10: 19 goes to bin 0, 20 to bin 1, and 40 computes to 3 and is put
      // in bin 2.
      ++counts[std::min(b, bins - 1)];
    }
    // At least one amount was counted, so top is 1 or more and can be divided by below.
    const std::size_t top = *std::max_element(counts.begin(), counts.end());
    // Bars stand on BASE and rise by at most HEIGHT, so the tallest starts at 112 - 88 = 24 and
    // its count sits at 21, still inside the view box. LEFT + WIDTH = 310 is the right end of the
    // axis. The axis line and its labels below have these numbers written out, so change them
    // together.
    constexpr double LEFT = 10, WIDTH = 300, BASE = 112, HEIGHT = 88;
    raw("<svg viewBox=\"0 0 320 136\" role=\"img\" aria-label=\"Price distribution\">\n");
    const double bar = WIDTH / static_cast<double>(bins);
    for (std::size_t i = 0; i < bins; ++i) {
      const double h = HEIGHT * static_cast<double>(counts[i]) / static_cast<double>(top);
      const double x = LEFT + bar * static_cast<double>(i);
      // Leaves one unit free on either side of a bar: with three bins each slot is 100 wide, and
      // the second bar starts at 111 with a width of 98. SVG's y grows downwards, hence BASE - h
      // for the top edge.
      raw("<rect class=\"bar\" x=\"" + coord(x + 1) + "\" y=\"" + coord(BASE - h) + "\" width=\"" +
          coord(std::max(bar - 2, 1.0)) + "\" height=\"" + coord(h) + "\"><title>");
      // The last bin's upper end is hi itself, because lo plus all the steps can miss it by a
      // rounding error.
      raw(amount_text(numbers::round2(lo + step * static_cast<double>(i))) + " to " +
          amount_text(numbers::round2(i + 1 == bins ? hi : lo + step * static_cast<double>(i + 1))) + ": " +
          std::to_string(counts[i]));
      raw("</title></rect>\n");
      if (counts[i] > 0) {
        raw("<text x=\"" + coord(x + bar / 2) + "\" y=\"" + coord(BASE - h - 3) + "\" text-anchor=\"middle\">" +
            std::to_string(counts[i]) + "</text>\n");
      }
    }
    raw("<line class=\"axis\" x1=\"10\" y1=\"112.5\" x2=\"310\" y2=\"112.5\"/>\n");
    raw("<text x=\"10\" y=\"128\">" + amount_text(lo) + "</text>\n");
    // With a single distinct amount the left label already says it.
    if (hi > lo) raw("<text x=\"310\" y=\"128\" text-anchor=\"end\">" + amount_text(hi) + "</text>\n");
    raw("</svg></figure>\n");
  }

  // One horizontal bar per row, scaled to the largest count.
  void bars(std::string_view id, std::string_view caption, const std::vector<std::pair<std::string, std::size_t>>& rows) {
    // Starts at 1, not 0, so that a report without items gets bars of width 0 and no division by
    // zero.
    std::size_t top = 1;
    for (const auto& r : rows) top = std::max(top, r.second);
    // The longest bar ends at 122 + 160 = 282 and its count starts at 286, which leaves 34 units
    // of the 320 for the digits.
    constexpr double ROW = 22, LEFT = 122, WIDTH = 160;
    raw("<figure class=\"chart bar-chart\" id=\"");
    raw(id);
    raw("\"><figcaption>");
    raw(caption);
    // The height follows the number of rows: six page types give 6 * 22 + 4 = 136.
    raw("</figcaption>\n<svg viewBox=\"0 0 320 " + coord(ROW * static_cast<double>(rows.size()) + 4) +
        "\" role=\"img\" aria-label=\"");
    raw(caption);
    raw("\">\n");
    double y = 2;
    for (const auto& [name, count] : rows) {
      const double w = WIDTH * static_cast<double>(count) / static_cast<double>(top);
      // name is written unescaped here and in the title below. The callers pass enumeration labels
      // and "none"; free text from the result would have to go through text.
      raw("<text x=\"0\" y=\"" + coord(y + 14) + "\">" + name + "</text>\n");
      raw("<rect class=\"bar\" x=\"" + coord(LEFT) + "\" y=\"" + coord(y + 3) + "\" width=\"" + coord(w) +
          "\" height=\"15\"><title>" + name + ": " + std::to_string(count) + "</title></rect>\n");
      raw("<text x=\"" + coord(LEFT + w + 4) + "\" y=\"" + coord(y + 14) + "\">" + std::to_string(count) +
          "</text>\n");
      y += ROW;
    }
    raw("</svg></figure>\n");
  }

  // Does not look at the scheme, so callers must have tested url with is_web_address, as link and
  // media do. Escaping keeps the attribute intact but would let a javascript: address through as a
  // working link. name is written raw and must be a literal.
  void anchor(std::string_view url, std::string_view name) {
    raw("<a href=\"");
    text(url);
    raw("\" rel=\"noopener noreferrer nofollow\" referrerpolicy=\"no-referrer\">");
    raw(name);
    raw("</a>");
  }

  // A link when the address is a web address, else inert text; the address
  // itself is always shown.
  void link(std::string_view url, std::string_view name) {
    if (is_web_address(url)) {
      anchor(url, name);
    } else {
      raw("<span class=\"inert\">");
      raw(name);
      raw(url.empty() ? " (none)" : " (not a web address)");
      raw("</span>");
    }
    if (!url.empty()) {
      raw("<span class=\"url\">");
      text(url);
      raw("</span>");
    }
    raw("\n");
  }

  void media(const EnrichedCommerceMatch& m) {
    const std::string* image = nullptr;
    // The primary image comes first. If it is absent or not a web address, the thumbnail gets its
    // turn, so one unusable address does not cost the card its picture.
    for (const auto* candidate : {&m.primary_image_url, &m.thumbnail}) {
      if (*candidate && is_web_address(**candidate)) {
        image = &**candidate;
        break;
      }
    }
    if (image == nullptr) {
      raw(offline_ ? "<div class=\"media off\">" : "<div class=\"media\">");
      raw("<p class=\"ph\">No image</p></div>\n");
    } else if (offline_) {
      // With no img element the browser has nothing to fetch when the page opens; the image is
      // requested only when the reader follows the link.
      raw("<div class=\"media off\"><p class=\"ph\">Image left out (offline report)<br>");
      anchor(*image, "Open the image");
      raw("</p></div>\n");
    } else {
      raw("<div class=\"media\"><img src=\"");
      text(*image);
      raw("\" alt=\"\" loading=\"lazy\" decoding=\"async\" referrerpolicy=\"no-referrer\"></div>\n");
    }
  }

  // Unlike figure, this adds no wrapping div: the card's list is a two-column grid whose direct
  // children must be the dt and dd pairs.
  void fact(std::string_view name, std::string_view field, std::string_view value) {
    raw("<dt>");
    raw(name);
    raw("</dt><dd data-field=\"");
    raw(field);
    raw("\">");
    text(value);
    raw("</dd>\n");
  }

  static std::string or_dash(const std::string& s) { return s.empty() ? "\u2014" : s; }
  // Empty when there is no price. The table shows that as a blank cell, while cards tests the
  // price itself and writes "No price".
  static std::string price_text(const EnrichedCommerceMatch& m) {
    return m.price ? amount_text(m.price->amount) : std::string();
  }

  void cards() {
    raw("<section id=\"matches\">\n<h2>Matches</h2>\n<p class=\"note\">In rank order.</p>\n<div class=\"cards\">\n");
    // Ranks count from 1 in item order. The table links to the ids built from them here, so its
    // loop has to number the items in the same way.
    std::size_t rank = 0;
    for (const auto& m : c_.items) {
      const std::string r = std::to_string(++rank);
      raw("<article class=\"card\" id=\"match-" + r + "\">\n");
      media(m);
      raw("<div class=\"info\">\n<h3><span class=\"rank\">#" + r + "</span> <span class=\"title\">");
      text(m.title);
      raw("</span></h3>\n");
      if (m.price) {
        raw("<p class=\"price\">" + price_text(m) + " <span class=\"currency\">");
        text(m.price->currency);
        raw("</span></p>\n");
      } else {
        raw("<p class=\"price\">No price</p>\n");
      }
      raw("<dl class=\"facts\">\n");
      fact("Stock", "stock_status", label(m.stock_status));
      fact("Condition", "condition", label(m.condition));
      fact("Merchant", "merchant_name", or_dash(m.merchant_name));
      fact("Category", "merchant_category", label(m.merchant_category));
      fact("Page type", "page_type", label(value(m.page_type)));
      fact("Relevance", "relevance", label(m.relevance));
      fact("Match score", "match_score", std::to_string(m.match_score) + "%");
      raw("</dl>\n<div class=\"links\">\n");
      link(m.direct_url, "Direct link");
      link(m.original_url, "Original link");
      raw("</div>\n</div>\n</article>\n");
    }
    raw("</div>\n</section>\n");
  }

  // Both branches become a std::string, a temporary that lasts until raw has appended it.
  void cell(std::string_view value, std::string_view cls = {}) {
    raw(cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">");
    text(value);
    raw("</td>");
  }
  // A number cell carries its sort key.
  void number_cell(std::string_view shown, std::string_view key) {
    // key goes into the attribute unescaped, so it must be a plain number or empty. The script
    // takes an empty key as no value.
    raw("<td class=\"n\" data-v=\"");
    raw(key);
    raw("\">");
    text(shown);
    raw("</td>");
  }

  // A heading with data-type "num" makes the script sort by the cells' data-v and not by their
  // text, so Rank, Price and Score must be written with number_cell. The script finds cells by
  // column position, so the cells of each row must follow the order of the headings.
  void table() {
    raw("<section id=\"table\">\n<h2>All matches</h2>\n<div class=\"scroll\"><table id=\"match-table\">\n"
        "<caption>Select a column heading to sort by it.</caption>\n<thead><tr>"
        "<th class=\"n\" data-type=\"num\">Rank</th><th>Title</th><th class=\"n\" data-type=\"num\">Price</th>"
        "<th>Currency</th><th>Stock</th><th>Condition</th><th>Merchant</th><th>Category</th><th>Page type</th>"
        "<th>Relevance</th><th class=\"n\" data-type=\"num\">Score</th></tr></thead>\n<tbody>\n");
    std::size_t rank = 0;
    for (const auto& m : c_.items) {
      const std::string r = std::to_string(++rank);
      raw("<tr>");
      number_cell(r, r);
      raw("<td class=\"t\"><a href=\"#match-" + r + "\">");
      text(m.title.empty() ? std::string("(no title)") : m.title);
      raw("</a></td>");
      // The key keeps the amount in float_repr form whatever the shown text looks like. Without a
      // price both are empty.
      number_cell(price_text(m), m.price ? numbers::float_repr(m.price->amount) : std::string());
      cell(m.price ? std::string_view(m.price->currency) : std::string_view());
      cell(label(m.stock_status));
      cell(label(m.condition));
      cell(or_dash(m.merchant_name));
      cell(label(m.merchant_category));
      cell(label(value(m.page_type)));
      cell(label(m.relevance));
      const std::string score = std::to_string(m.match_score);
      number_cell(score + "%", score);
      raw("</tr>\n");
    }
    raw("</tbody>\n</table></div>\n</section>\n");
  }

  const CommerceIntelligence& c_;
  bool offline_;
  std::string out_;
};

}  // namespace

std::string render_commerce_html(const CommerceIntelligence& commerce, bool offline) {
  return Page(commerce, offline).render();
}

std::filesystem::path export_commerce_to_html(const CommerceIntelligence& commerce,
                                              const std::filesystem::path& output_path, bool offline) {
  // The page is complete before the output file object exists, so an exception while rendering
  // leaves output_path untouched.
  const std::string page = render_commerce_html(commerce, offline);
  platform::OutputFile out(output_path);
  out.write(page);
  // Has to follow the write; the path it returns is passed on to the caller.
  return out.commit();
}

}  // namespace quorvant::commerce
