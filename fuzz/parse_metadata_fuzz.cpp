// parse_metadata on an arbitrary page and match data. Fields: page, link,
// title, merchant, options (first byte: 't' in stock, 'f' out of stock,
// anything else none; the rest: the rank in decimal), price text. Without any
// separator the whole input is the page of a fixed product link; an input
// that starts with a separator has no page.
// Both extraction profiles run on every input.
// Invariants: only TypeError or ValueError escape; the score follows the
// rank; fetch_source is one of four values and "serp_fallback" when the page
// was not examined or the domain is social; shipping_info is absent;
// sku/stock/condition only on product and marketplace pages; a price's raw is
// its amount with two decimals and its currency; every text is valid UTF-8;
// the JSON rendering is an object with the twelve keys in order.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "fuzz_support.hpp"
#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/errors.hpp"
#include "quorvant/platform/json.hpp"
#include "quorvant/platform/numbers.hpp"

namespace {

using quorvant::commerce::DestinationMetadataParser;
using quorvant::models::PageType;

constexpr std::size_t INPUT_CAP = 256 * 1024;
constexpr std::string_view KEYS[] = {"title",        "merchant_name", "brand",      "sku",
                                     "price",        "stock_status",  "condition",  "primary_image_url",
                                     "shipping_info", "page_type",    "match_score", "fetch_source"};

void check_text(std::string_view s, const std::string& context) {
  FUZZ_CHECK(quorvant::fuzz::valid_utf8(s), context);
}
void check_opt_text(const std::optional<std::string>& s, const std::string& context) {
  if (s) check_text(*s, context);
}

void check_result(const quorvant::commerce::PageMetadata& m, long long rank, std::optional<std::string_view> html,
                  const std::string& context) {
  const __int128 base = std::max<__int128>(50, 98 - 3 * (static_cast<__int128>(rank) - 1));
  if (base <= INT32_MAX) {
    const int b = static_cast<int>(base);
    FUZZ_CHECK(m.match_score == b || m.match_score == std::min(99, b + 2), context);
  } else {
    FUZZ_CHECK(m.match_score == INT32_MAX || m.match_score == 99, context);
  }

  FUZZ_CHECK(m.fetch_source == "ld_json" || m.fetch_source == "next_data" || m.fetch_source == "opengraph" ||
                 m.fetch_source == "serp_fallback",
             context);
  if (!html || html->size() <= 200) FUZZ_CHECK(m.fetch_source == "serp_fallback", context);
  if (m.page_type == PageType::SOCIAL) FUZZ_CHECK(m.fetch_source == "serp_fallback", context);
  FUZZ_CHECK(!m.shipping_info, context);
  if (m.page_type != PageType::PRODUCT && m.page_type != PageType::MARKETPLACE) {
    FUZZ_CHECK(!m.sku && !m.stock_status && !m.condition, context);
  }
  if (m.fetch_source == "ld_json" || m.fetch_source == "next_data") {
    FUZZ_CHECK(m.page_type == PageType::PRODUCT || m.page_type == PageType::MARKETPLACE, context);
  }

  check_text(m.title, context);
  check_text(m.merchant_name, context);
  check_opt_text(m.brand, context);
  check_opt_text(m.sku, context);
  check_opt_text(m.primary_image_url, context);
  if (m.price) {
    check_text(m.price->currency, context);
    FUZZ_CHECK(!m.price->currency.empty(), context);
    FUZZ_CHECK(m.price->raw == quorvant::platform::numbers::fixed2(m.price->amount) + " " + m.price->currency,
               context);
  }

  const std::string json = m.to_json();
  check_text(json, context);
  // Our own reader takes it back, an infinite amount (Infinity) included.
  const auto read = quorvant::platform::json::parse(json);
  FUZZ_CHECK(read && read->is_object() && read->as_object().size() == 12, json);
  const boost::json::value& v = *read;
  std::size_t i = 0;
  for (const auto& kv : v.as_object()) FUZZ_CHECK(kv.key() == KEYS[i++], json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 6);
  std::optional<std::string_view> html;
  std::string_view link = "https://shop.example.com/products/lamp";
  std::string_view title = "", merchant = "";  // as the defaults of the call
  std::optional<bool> stock;
  long long rank = 1;
  std::optional<quorvant::models::NormalizedPrice> price;
  if (f.size() == 1) {
    html = f[0];
  } else {
    if (!f[0].empty()) html = f[0];
    link = f[1];
    if (f.size() > 2) title = f[2];
    if (f.size() > 3) merchant = f[3];
    if (f.size() > 4 && !f[4].empty()) {
      if (f[4][0] == 't') stock = true;
      if (f[4][0] == 'f') stock = false;
      const std::string_view digits = f[4].substr(1);
      long long r = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), r).ec == std::errc{}) rank = r;
    }
    if (f.size() > 5) price = quorvant::commerce::PriceNormalizer::parse(f[5]);
  }
  const std::string context(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4000));

  using quorvant::commerce::ExtractionProfile;
  for (const auto profile : {ExtractionProfile::standard, ExtractionProfile::extended}) {
    quorvant::commerce::PageMetadata m;
    try {
      m = DestinationMetadataParser::parse_metadata(html, link, title, merchant, price, stock, rank, profile);
    } catch (const quorvant::TypeError&) {
      return 0;
    } catch (const quorvant::ValueError&) {
      return 0;
    }
    check_result(m, rank, html, context);
  }
  return 0;
}

