"""Stand-in for the host's parser module: the currency-token pattern that the
price pattern of quorvant.commerce is assembled from.

A host that brings its own ``quorvant.parser`` does not install this module.
"""

__all__ = ["CURRENCY_TOKEN_PATTERN"]

#: Regular-expression fragment matching one currency token (a symbol, a
#: prefixed symbol or a three-letter code); it has no capturing groups.
CURRENCY_TOKEN_PATTERN = (
    r"(?<![A-Za-z])(?:US\$|CA\$|A\$|CN¥)|[$€£¥₹]|(?<![A-Za-z])"
    r"(?:USD|EUR|GBP|JPY|CNY|CAD|AUD|INR|CHF|SEK|NOK|DKK|PLN|CZK|HUF|RON|BGN|TRY|ILS|AED|SAR|"
    r"QAR|KWD|ZAR|EGP|NGN|KES|BRL|MXN|ARS|CLP|COP|KRW|TWD|HKD|SGD|MYR|THB|IDR|PHP|VND|NZD|PKR|"
    r"BDT|UAH|RUB|ISK)(?![A-Za-z])"
)
