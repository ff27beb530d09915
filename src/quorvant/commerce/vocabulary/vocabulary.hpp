// The module's fixed vocabulary: site tables, path and keyword tables, word
// tables and the currency table (the module-level patterns that page parsing
// searches with are in detail/page_regexes.hpp). Built once at load time and
// read-only afterwards, so safe to read from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>


namespace quorvant::commerce {

/// An unordered set of lower-case texts; users only test membership or scan.
using TextSet = std::unordered_set<std::string_view>;

extern const TextSet MARKETPLACE_DOMAINS;  // 19 entries
extern const TextSet RESELLER_DOMAINS;     // 10
extern const TextSet SOCIAL_DOMAINS;       // 9
extern const TextSet EDITORIAL_DOMAINS;    // 6
extern const TextSet PORTFOLIO_DOMAINS;    // 7

inline constexpr std::array<std::string_view, 18> ARTICLE_PATH_PATTERNS{
    "/blog", "/article", "/news", "/journal", "/post", "/posts/", "/advice/", "/insights/", "/story/",
    "/fashion/", "/style/", "/author/", "/editorial/", "/guide/", "/review/", "/reviews/", "/trends/", "/hub/"};
inline constexpr std::array<std::string_view, 12> PORTFOLIO_PATH_PATTERNS{
    "/works", "/portfolio", "/projects", "/project", "/design", "/showcase",
    "/template", "/templates", "/themes", "/redesign", "/case-study", "/photos/"};
inline constexpr std::array<std::string_view, 8> PORTFOLIO_KEYWORDS{
    "portfolio", "template", "redesign", "showcase", "mockup", "theme", "wallpaper", "pictures"};
inline constexpr std::array<std::string_view, 10> CATALOG_PATH_PATTERNS{
    "/categories", "/category", "/collections", "/collection", "/catalog",
    "/shop", "/store", "/offers", "/sale", "/w/"};

extern const TextSet GENERIC_TITLES;   // 12
extern const TextSet TRACKING_PARAMS;  // 12

/// Currency token (upper-cased) to ISO 4217 code, in stored order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> CURRENCY_MAP{{
    {"$", "USD"}, {"US$", "USD"}, {"USD", "USD"},
    {"\u20ac", "EUR"}, {"EUR", "EUR"},
    {"\u00a3", "GBP"}, {"GBP", "GBP"},
    {"\u00a5", "JPY"}, {"JPY", "JPY"},
    {"CN\u00a5", "CNY"}, {"CNY", "CNY"},
    {"CA$", "CAD"}, {"CAD", "CAD"},
    {"A$", "AUD"}, {"AUD", "AUD"},
    {"\u20b9", "INR"}, {"INR", "INR"},
}};

/// The code that CURRENCY_MAP gives `token`, or nullopt when it is no key.
[[nodiscard]] std::optional<std::string_view> currency_for(std::string_view token) noexcept;

}  // namespace quorvant::commerce
