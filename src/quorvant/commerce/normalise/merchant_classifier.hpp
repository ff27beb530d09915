// Merchant classification: major marketplace, reseller specialist, official
// brand or unverified, from the domain and the page's brand, merchant, title.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvant/models.hpp"

namespace quorvant::commerce {

class MerchantClassifier {
 public:
  MerchantClassifier() = delete;

  /// The seller's category; UNVERIFIED for unusable input (empty domain, a
  /// distinctive label under three letters or digits). Invalid UTF-8 is read
  /// as U+FFFD. Pure, thread-safe.
  ///   classify("shop.acme-tools.com", "", "Acme")  // OFFICIAL_BRAND
  [[nodiscard]] static models::MerchantCategory classify(
      std::string_view domain, std::string_view title = "",
      std::optional<std::string_view> brand = std::nullopt,
      std::optional<std::string_view> merchant_name = std::nullopt);

  /// The domain's distinctive label (leading labels such as "www", "shop",
  /// country codes dropped; compound suffixes such as "co.uk" skipped), lower
  /// case; "" when only leading labels remain. Pure, thread-safe.
  [[nodiscard]] static std::string _extract_sld(std::string_view domain);

  /// Whether `text` names the label `alpha_sld` (an alphanumeric form): one
  /// form contains the other, or every word of three or more characters
  /// (but "the", "and", "official") occurs in it. Pure, thread-safe.
  [[nodiscard]] static bool _is_match(std::string_view alpha_sld, std::string_view text);
};

}  // namespace quorvant::commerce
