// The vocabulary tables and the module-level patterns. The patterns are built
// on first use (function-local statics), so code in other files may use them
// during its own static initialisation.
#include "quorvant/commerce/vocabulary/vocabulary.hpp"

#include "quorvant/commerce/vocabulary/detail/page_regexes.hpp"

namespace quorvant::commerce {

const TextSet MARKETPLACE_DOMAINS{
    "amazon.com", "amazon.co.uk", "amazon.de", "amazon.fr", "amazon.ca", "amazon.co.jp", "ebay.com",
    "ebay.co.uk", "ebay.de", "walmart.com", "target.com", "aliexpress.com", "alibaba.com", "temu.com",
    "etsy.com", "bestbuy.com", "rakuten.com", "mercadolivre.com.br", "mercadolibre.com",
};

const TextSet RESELLER_DOMAINS{
    "stockx.com", "goat.com", "grailed.com", "poshmark.com", "mercari.com",
    "therealreal.com", "rebag.com", "chrono24.com", "depop.com", "vinted.com",
};

const TextSet SOCIAL_DOMAINS{
    "instagram.com", "facebook.com", "twitter.com", "x.com",     "linkedin.com",
    "pinterest.com", "tiktok.com",   "youtube.com", "reddit.com",
};

const TextSet EDITORIAL_DOMAINS{
    "medium.com", "substack.com", "wordpress.com", "blogger.com", "lifestyleasia.com", "augustman.com",
};

// "github.io" is a parent domain: an exact lookup misses "user.github.io", which only a suffix
// comparison finds.
const TextSet PORTFOLIO_DOMAINS{
    "behance.net", "dribbble.com", "artstation.com", "figma.com", "github.io", "unsplash.com", "allmacwallpaper.com",
};

// Lookup is case-sensitive and covers the whole text: "shop now" is a member, "Shop Now" is not.
const TextSet GENERIC_TITLES{
    "read more", "click here", "learn more", "view product", "shop now", "see details",
    "buy now",   "untitled",   "shoe",       "shoes",        "clothing", "home",
};

const TextSet TRACKING_PARAMS{
    "utm_source", "utm_medium", "utm_campaign", "utm_term", "utm_content", "gclid",
    "fbclid",     "msclkid",    "ved",          "usg",      "sa",          "source",
};

// Compares whole tokens in stored order, so "US$" gives "USD", while "usd" or "$5" gives nullopt;
// callers must upper-case and isolate the token first.
std::optional<std::string_view> currency_for(std::string_view token) noexcept {
  for (const auto& [key, code] : CURRENCY_MAP) {
    if (key == token) return code;
  }
  return std::nullopt;
}

namespace detail {
namespace {

using platform::Regex;
using platform::RegexFlags;

// The lazy group stops at the first closing tag, so two blocks on one page stay separate matches,
// and dotall lets a block span lines.
const Regex& ld_json_script_pattern() {
  static const Regex re(R"re(<script[^>]+type=["\']application/ld\+json["\'][^>]*>(.*?)</script>)re",
                        RegexFlags::dotall | RegexFlags::ignore_case);
  return re;
}

const Regex& meta_tag_pattern() {
  static const Regex re(R"re(<meta\s+([^>]+)>)re", RegexFlags::ignore_case);
  return re;
}

const Regex& meta_prop_pattern() {
  static const Regex re(R"re((?:property|name)=["\']([^"\']+)["\'])re", RegexFlags::ignore_case);
  return re;
}

// The `*` lets content="" match with an empty group 1, whereas the property pattern needs at least
// one character.
const Regex& meta_content_pattern() {
  static const Regex re(R"re(content=["\']([^"\']*)["\'])re", RegexFlags::ignore_case);
  return re;
}

}  // namespace

// Binding calls the function, so the regex is compiled during load, not at the first search.
const platform::Regex& LD_JSON_SCRIPT_PATTERN = ld_json_script_pattern();
const platform::Regex& META_TAG_PATTERN = meta_tag_pattern();
const platform::Regex& META_PROP_PATTERN = meta_prop_pattern();
const platform::Regex& META_CONTENT_PATTERN = meta_content_pattern();

}  // namespace detail

}  // namespace quorvant::commerce
