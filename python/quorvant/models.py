"""Stand-in for the host's record module: the records and enumerations that
quorvant.commerce builds and reads.

Records are plain classes built with keyword arguments (every field optional),
with readable and assignable attributes and no validation of their own.
``model_dump_json(indent=None, exclude_none=False)`` renders a record as
``json.dumps(fields, indent=indent, ensure_ascii=False)`` would, enumeration
members as their value text and nested records as objects.

A host that brings its own ``quorvant.models`` does not install this module.
"""

from __future__ import annotations

import enum
import json
from typing import Any, List, Optional

__all__ = [
    "MerchantCategory",
    "PageType",
    "StockStatus",
    "ItemCondition",
    "VisualMatch",
    "NormalizedPrice",
    "EnrichedCommerceMatch",
    "CommerceSummary",
    "CommerceIntelligence",
]


class MerchantCategory(enum.Enum):
    """Kind of seller behind a destination page."""

    MAJOR_MARKETPLACE = "major_marketplace"
    RESELLER_SPECIALIST = "reseller_specialist"
    OFFICIAL_BRAND = "official_brand"
    UNVERIFIED = "unverified"


class PageType(enum.Enum):
    """Kind of destination page."""

    PRODUCT = "product"
    MARKETPLACE = "marketplace"
    SOCIAL = "social"
    ARTICLE = "article"
    PORTFOLIO = "portfolio"
    UNCATEGORIZED = "uncategorized"


class StockStatus(enum.Enum):
    """Availability of the product on a page."""

    IN_STOCK = "in_stock"
    OUT_OF_STOCK = "out_of_stock"
    PREORDER = "preorder"


class ItemCondition(enum.Enum):
    """Condition of the product on a page."""

    NEW = "new"
    USED = "used"
    REFURBISHED = "refurbished"


def _plain(value: Any, exclude_none: bool) -> Any:
    if isinstance(value, _Record):
        return value._fields_dict(exclude_none)
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, list):
        return [_plain(v, exclude_none) for v in value]
    return value


def _short_repr(value: Any) -> str:
    if isinstance(value, list) and len(value) > 6:
        return "[" + ", ".join(map(repr, value[:6])) + f", ... {len(value) - 6} more]"
    return repr(value)


class _Record:
    """Common behaviour of the records: JSON rendering, equality, repr."""

    __slots__ = ()
    _FIELDS: tuple = ()

    def _fields_dict(self, exclude_none: bool) -> dict:
        out = {}
        for name in self._FIELDS:
            value = getattr(self, name)
            if value is None and exclude_none:
                continue
            out[name] = _plain(value, exclude_none)
        return out

    def model_dump_json(self, indent: Optional[int] = None, exclude_none: bool = False) -> str:
        """The record as JSON text, fields in declaration order; absent fields
        left out when ``exclude_none`` is true (also in nested records)."""
        return json.dumps(self._fields_dict(exclude_none), indent=indent, ensure_ascii=False)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self._FIELDS)

    __hash__ = None  # records are mutable

    def __repr__(self) -> str:
        # Long lists are shortened, so that the repr of a large result stays cheap.
        fields = ", ".join(f"{n}={_short_repr(getattr(self, n))}" for n in self._FIELDS)
        return f"{type(self).__name__}({fields})"


class VisualMatch(_Record):
    """One match of the visual search service (input, only read)."""

    __slots__ = ("title", "link", "source", "price", "currency", "thumbnail", "in_stock")
    _FIELDS = __slots__

    def __init__(
        self,
        title: Optional[str] = None,
        link: Optional[str] = None,
        source: Optional[str] = None,
        price: Optional[str] = None,
        currency: Optional[str] = None,
        thumbnail: Optional[str] = None,
        in_stock: Optional[bool] = None,
    ) -> None:
        self.title = title
        self.link = link
        self.source = source
        self.price = price
        self.currency = currency
        self.thumbnail = thumbnail
        self.in_stock = in_stock


class NormalizedPrice(_Record):
    """A price read from text: the text, its amount and an ISO 4217 code."""

    __slots__ = ("raw", "amount", "currency")
    _FIELDS = __slots__

    def __init__(
        self, raw: Optional[str] = None, amount: Optional[float] = None, currency: Optional[str] = None
    ) -> None:
        self.raw = raw
        self.amount = amount
        self.currency = currency


class EnrichedCommerceMatch(_Record):
    """One enriched match. ``relevance`` is set after construction."""

    __slots__ = (
        "title",
        "direct_url",
        "original_url",
        "price",
        "merchant_name",
        "merchant_category",
        "thumbnail",
        "match_score",
        "page_type",
        "brand",
        "sku",
        "condition",
        "stock_status",
        "primary_image_url",
        "shipping_info",
        "relevance",
    )
    _FIELDS = __slots__

    def __init__(
        self,
        title: Optional[str] = None,
        direct_url: Optional[str] = None,
        original_url: Optional[str] = None,
        price: Optional[NormalizedPrice] = None,
        merchant_name: Optional[str] = None,
        merchant_category: Optional[MerchantCategory] = None,
        thumbnail: Optional[str] = None,
        match_score: Optional[int] = None,
        page_type: Optional[PageType] = None,
        brand: Optional[str] = None,
        sku: Optional[str] = None,
        condition: Optional[ItemCondition] = None,
        stock_status: Optional[StockStatus] = None,
        primary_image_url: Optional[str] = None,
        shipping_info: Optional[str] = None,
        relevance: Any = None,
    ) -> None:
        self.title = title
        self.direct_url = direct_url
        self.original_url = original_url
        self.price = price
        self.merchant_name = merchant_name
        self.merchant_category = merchant_category
        self.thumbnail = thumbnail
        self.match_score = match_score
        self.page_type = page_type
        self.brand = brand
        self.sku = sku
        self.condition = condition
        self.stock_status = stock_status
        self.primary_image_url = primary_image_url
        self.shipping_info = shipping_info
        self.relevance = relevance


class CommerceSummary(_Record):
    """The market summary over a result's items; built with no arguments, the
    summary of no matches (counts 0, currency "USD", no prices)."""

    __slots__ = (
        "total_matches",
        "currency",
        "priced_matches",
        "min_price",
        "max_price",
        "median_price",
        "average_price",
        "in_stock_matches",
        "product_pages",
    )
    _FIELDS = __slots__

    def __init__(
        self,
        total_matches: int = 0,
        currency: str = "USD",
        priced_matches: int = 0,
        min_price: Optional[float] = None,
        max_price: Optional[float] = None,
        median_price: Optional[float] = None,
        average_price: Optional[float] = None,
        in_stock_matches: int = 0,
        product_pages: int = 0,
    ) -> None:
        self.total_matches = total_matches
        self.currency = currency
        self.priced_matches = priced_matches
        self.min_price = min_price
        self.max_price = max_price
        self.median_price = median_price
        self.average_price = average_price
        self.in_stock_matches = in_stock_matches
        self.product_pages = product_pages


class CommerceIntelligence(_Record):
    """One commerce-intelligence result. Built with no arguments: no items and
    the summary of no matches."""

    __slots__ = ("summary", "items")
    _FIELDS = __slots__

    def __init__(
        self, summary: Optional[CommerceSummary] = None, items: Optional[List[EnrichedCommerceMatch]] = None
    ) -> None:
        self.summary = CommerceSummary() if summary is None else summary
        self.items = [] if items is None else items


#: Marks this module as the project's stand-in (a host's own module has no
#: such mark): the distributed runner then lets the core render the records
#: of its part files, which gives the texts these records render.
STAND_IN = True
