// Merchant classification of four arbitrary texts (fields: domain, title,
// brand, merchant name; a missing field is an absent value).
// Invariants: one of the four categories; letter case and surrounding spaces
// of an ASCII domain do not matter; the distinctive label is valid UTF-8 and
// a part of the lower-cased domain; a marketplace or reseller category needs a
// matching table entry, and an official brand a label of 3 or more characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/vocabulary/vocabulary.hpp"
#include "quorvant/platform/text.hpp"

namespace {

using quorvant::commerce::MerchantClassifier;
using quorvant::models::MerchantCategory;
namespace text = quorvant::platform::text;

constexpr std::size_t INPUT_CAP = 16 * 1024;

bool in_table(std::string_view d, const quorvant::commerce::TextSet& table) {
  for (std::string_view e : table) {
    if (d == e || (d.size() > e.size() && d.ends_with(e) && d[d.size() - e.size() - 1] == '.')) return true;
  }
  return false;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > INPUT_CAP) return 0;
  const auto f = quorvant::fuzz::fields(data, size, 4);
  const std::string_view domain = f[0];
  const std::string_view title = f.size() > 1 ? f[1] : std::string_view{};
  const std::optional<std::string_view> brand = f.size() > 2 ? std::optional<std::string_view>(f[2]) : std::nullopt;
  const std::optional<std::string_view> merchant =
      f.size() > 3 ? std::optional<std::string_view>(f[3]) : std::nullopt;
  const std::string context(reinterpret_cast<const char*>(data), size);

  const MerchantCategory c = MerchantClassifier::classify(domain, title, brand, merchant);
  FUZZ_CHECK(c == MerchantCategory::MAJOR_MARKETPLACE || c == MerchantCategory::RESELLER_SPECIALIST ||
                 c == MerchantCategory::OFFICIAL_BRAND || c == MerchantCategory::UNVERIFIED,
             context);

  std::string storage;
  const std::string d = text::lower(text::strip(text::ensure_utf8(domain, storage)));
  if (c == MerchantCategory::MAJOR_MARKETPLACE) FUZZ_CHECK(in_table(d, quorvant::commerce::MARKETPLACE_DOMAINS), context);
  if (c == MerchantCategory::RESELLER_SPECIALIST) FUZZ_CHECK(in_table(d, quorvant::commerce::RESELLER_DOMAINS), context);
  if (d.empty()) FUZZ_CHECK(c == MerchantCategory::UNVERIFIED, context);

  const std::string sld = MerchantClassifier::_extract_sld(domain);
  FUZZ_CHECK(quorvant::fuzz::valid_utf8(sld), context);
  FUZZ_CHECK(d.find(sld) != std::string::npos, context + "\n  sld: " + sld);
  if (c == MerchantCategory::OFFICIAL_BRAND) {
    std::size_t alnum = 0;
    for (char ch : text::lower(sld)) alnum += (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    FUZZ_CHECK(alnum >= 3, context);
  }

  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    const std::string shouted = "  " + ascii_upper(domain) + "\t";
    FUZZ_CHECK(MerchantClassifier::classify(shouted, title, brand, merchant) == c, context);
  }
  return 0;
}
