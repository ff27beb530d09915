// A saved result read back and rendered as the HTML report. The whole input is
// read as a result's JSON; independently, its fields (title, direct link,
// original link, image link, merchant name, currency, summary currency) fill
// one record of arbitrary bytes that is rendered online and offline.
// Invariants: a result that reads back renders again to the same JSON; the
// page is valid UTF-8 with exactly one script and one style element whatever
// the texts; every link and image address in it begins with http:// or
// https:// (or is the page's own "#match-N"); the offline page has no image.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvant/commerce/export/commerce_import.hpp"
#include "quorvant/commerce/export/html_report.hpp"

namespace {

namespace models = quorvant::models;

constexpr std::size_t INPUT_CAP = 16 * 1024;

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [s](std::string_view p) { return s.substr(0, p.size()) == p; });
}

// Every value of `attribute="` in the page begins with one of `allowed`.
void check_addresses(std::string_view html, std::string_view attribute,
                     std::initializer_list<std::string_view> allowed) {
  const std::string key = " " + std::string(attribute) + "=\"";
  for (auto at = html.find(key); at != std::string_view::npos; at = html.find(key, at + 1)) {
    const auto value = html.substr(at + key.size(), 16);
    FUZZ_CHECK(starts_with_any(value, allowed), html.substr(at, 80));
  }
}

void check_page(const models::CommerceIntelligence& r, bool offline) {
  const std::string html = quorvant::commerce::render_commerce_html(r, offline);
  FUZZ_CHECK(quorvant::fuzz::valid_utf8(html), "page is not UTF-8");
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  FUZZ_CHECK(count(lower, "<script") == 1 && count(lower, "</script") == 1, "script elements");
  FUZZ_CHECK(count(lower, "<style") == 1 && count(lower, "</style") == 1, "style elements");
  check_addresses(lower, "href", {"http://", "https://", "#match-"});
  check_addresses(lower, "src", {"http://", "https://"});
  if (offline) FUZZ_CHECK(count(lower, "<img") == 0, "image in the offline page");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto result = quorvant::commerce::parse_commerce_json(text);
    const std::string again = result.model_dump_json(2, true);
    FUZZ_CHECK(quorvant::commerce::parse_commerce_json(again).model_dump_json(2, true) == again, again);
    check_page(result, false);
  } catch (const quorvant::commerce::ResultFormatError&) {
  }

  const auto f = quorvant::fuzz::fields(data, size, 7);
  const auto field = [&f](std::size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
  models::EnrichedCommerceMatch m;
  m.title = field(0);
  m.direct_url = field(1);
  m.original_url = field(2);
  m.primary_image_url = field(3);
  m.thumbnail = field(3);
  m.merchant_name = field(4);
  m.price = models::NormalizedPrice{"", static_cast<double>(size), field(5)};
  models::CommerceIntelligence r;
  r.summary.currency = field(6);
  r.items = {m, m};
  check_page(r, false);
  check_page(r, true);
  return 0;
}
