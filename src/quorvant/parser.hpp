// Stand-in for the host's parser module: the currency-token pattern that the
// price pattern is assembled from.
#pragma once

#include <string_view>

namespace quorvant::parser {

/// Regular-expression fragment matching one currency token (a symbol, a
/// prefixed symbol or a three-letter code). It has no capturing groups.
inline constexpr std::string_view CURRENCY_TOKEN_PATTERN =
    "(?<![A-Za-z])(?:US\\$|CA\\$|A\\$|CN\u00a5)|[$\u20ac\u00a3\u00a5\u20b9]|(?<![A-Za-z])"
    "(?:USD|EUR|GBP|JPY|CNY|CAD|AUD|INR|CHF|SEK|NOK|DKK|PLN|CZK|HUF|RON|BGN|TRY|ILS|AED|SAR|"
    "QAR|KWD|ZAR|EGP|NGN|KES|BRL|MXN|ARS|CLP|COP|KRW|TWD|HKD|SGD|MYR|THB|IDR|PHP|VND|NZD|PKR|"
    "BDT|UAH|RUB|ISK)(?![A-Za-z])";

}  // namespace quorvant::parser
