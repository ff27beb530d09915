"""Stand-in for the host's relevance module: labels an enriched match and
computes the market summary of a result.

A host that brings its own ``quorvant.relevance`` does not install this module.
"""

from __future__ import annotations

import enum
from typing import Any, List

from quorvant.models import CommerceSummary, EnrichedCommerceMatch, PageType, StockStatus

__all__ = ["RelevanceLabel", "classify_match_relevance", "recompute_market_summary"]

_HIGH_SCORE = 90


class RelevanceLabel(enum.Enum):
    """How relevant a match is to the query."""

    HIGH = "high"
    MEDIUM = "medium"
    LOW = "low"


def _is_product_page(item: EnrichedCommerceMatch) -> bool:
    return item.page_type in (PageType.PRODUCT, PageType.MARKETPLACE)


def classify_match_relevance(item: EnrichedCommerceMatch, context: Any = None) -> RelevanceLabel:
    """HIGH for a product or marketplace page scoring 90 or more; MEDIUM for a
    product or marketplace page, or a score of 90 or more; LOW otherwise. The
    context is unused."""
    product = _is_product_page(item)
    strong = item.match_score >= _HIGH_SCORE
    if product and strong:
        return RelevanceLabel.HIGH
    if product or strong:
        return RelevanceLabel.MEDIUM
    return RelevanceLabel.LOW


def recompute_market_summary(items: List[EnrichedCommerceMatch], seed: CommerceSummary) -> CommerceSummary:
    """The summary of ``items``, seeded with the seed's total and fall-back
    currency: the currency carried by the most priced items (ties to the first
    seen), its price statistics rounded to two places (halves to even), and the
    in-stock and product-page counts."""
    counts: dict = {}
    for item in items:
        if item.price is not None:
            counts[item.price.currency] = counts.get(item.price.currency, 0) + 1
    summary = CommerceSummary(total_matches=seed.total_matches, currency=seed.currency)
    if counts:
        best = max(counts.values())
        currency = next(c for c, n in counts.items() if n == best)
        prices = [float(i.price.amount) for i in items if i.price is not None and i.price.currency == currency]
        total = 0.0
        for p in prices:  # a running total, in item order
            total += p
        prices.sort()
        n = len(prices)
        median = prices[n // 2] if n % 2 == 1 else (prices[n // 2 - 1] + prices[n // 2]) / 2.0
        summary.currency = currency
        summary.priced_matches = n
        summary.min_price = round(prices[0], 2)
        summary.max_price = round(prices[-1], 2)
        summary.median_price = round(median, 2)
        summary.average_price = round(total / n, 2)
    summary.in_stock_matches = sum(1 for i in items if i.stock_status == StockStatus.IN_STOCK)
    summary.product_pages = sum(1 for i in items if _is_product_page(i))
    return summary

#: Marks this module as the project's stand-in (a host's own module has no
#: such mark): the distributed runner then gathers only the fields the
#: summary reads instead of whole records, and with the stand-in records
#: lets the core label them by the same rule.
STAND_IN = True
