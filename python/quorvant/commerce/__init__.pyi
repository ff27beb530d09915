# Type stubs of quorvant.commerce for editors and type checkers. Records are
# those of whichever quorvant.models is importable; they are typed here with
# the stand-ins' classes.
import os
import pathlib
import re
from typing import Any, Awaitable, Coroutine, Dict, List, Optional, Protocol, Tuple, TypeVar, Union

from quorvant.models import (
    CommerceIntelligence,
    EnrichedCommerceMatch,
    MerchantCategory,
    NormalizedPrice,
    VisualMatch,
)

__version__: str

MARKETPLACE_DOMAINS: set[str]
RESELLER_DOMAINS: set[str]
SOCIAL_DOMAINS: set[str]
EDITORIAL_DOMAINS: set[str]
PORTFOLIO_DOMAINS: set[str]
ARTICLE_PATH_PATTERNS: Tuple[str, ...]
PORTFOLIO_PATH_PATTERNS: Tuple[str, ...]
PORTFOLIO_KEYWORDS: Tuple[str, ...]
CATALOG_PATH_PATTERNS: Tuple[str, ...]
GENERIC_TITLES: set[str]
TRACKING_PARAMS: set[str]
CURRENCY_MAP: Dict[str, str]
_LD_JSON_SCRIPT_PATTERN: re.Pattern[str]
_META_TAG_PATTERN: re.Pattern[str]
_META_PROP_PATTERN: re.Pattern[str]
_META_CONTENT_PATTERN: re.Pattern[str]
CSV_COLUMNS: Tuple[str, ...]

class _Response(Protocol):
    body: bytes

class _Fetcher(Protocol):
    def get(self, url: str, timeout: int = ...) -> Awaitable[Optional[_Response]]: ...

class _AsyncContextManager(Protocol):
    async def __aenter__(self) -> Any: ...
    async def __aexit__(self, *exc: Any) -> Any: ...

class CurlFetcher:
    def __init__(self, allow_private_network: bool = False) -> None: ...
    async def get(self, url: str, timeout: int = 5) -> Optional[_Response]: ...

class PageArchive:
    def __init__(self, path: Union[str, os.PathLike[str]]) -> None: ...
    def __len__(self) -> int: ...
    async def get(self, url: str, timeout: int = 5) -> Optional[_Response]: ...

AsyncFetcher: Optional[_Fetcher]

class URLUnwrapper:
    @staticmethod
    def unwrap(url: str) -> str: ...
    @staticmethod
    def extract_domain(url: str) -> str: ...

class PriceNormalizer:
    PRICE_PATTERN: re.Pattern[str]
    @staticmethod
    def parse(raw_price: Optional[str], currency_hint: Optional[str] = None) -> Optional[NormalizedPrice]: ...

class MerchantClassifier:
    @staticmethod
    def classify(
        domain: str, title: str = "", brand: Optional[str] = None, merchant_name: Optional[str] = None
    ) -> MerchantCategory: ...
    @staticmethod
    def _extract_sld(domain: str) -> str: ...
    @staticmethod
    def _is_match(alpha_sld: str, text: str) -> bool: ...

class DestinationMetadataParser:
    @staticmethod
    def _find_ld_json_products(html: str) -> List[Dict[str, Any]]: ...
    @staticmethod
    def _find_next_data_product(html: str) -> Optional[Dict[str, Any]]: ...
    @staticmethod
    def _extract_meta_tags(html: str) -> Dict[str, str]: ...
    @staticmethod
    def _extract_html_title(html: str) -> Optional[str]: ...
    @staticmethod
    def parse_metadata(
        html: Optional[str],
        direct_url: str,
        initial_title: str = "",
        initial_merchant: str = "",
        initial_price: Optional[NormalizedPrice] = None,
        initial_stock: Optional[bool] = None,
        rank: int = 1,
        *,
        profile: str = "standard",
    ) -> Dict[str, Any]: ...

class ScraplingDestinationFetcher:
    @classmethod
    def fetch_one(
        cls, url: str, sem: _AsyncContextManager, timeout: int = 5
    ) -> Coroutine[Any, Any, Tuple[str, Optional[str]]]: ...
    @classmethod
    def fetch_many(
        cls, urls: List[str], max_workers: Optional[int] = None, timeout: int = 5, *, fetcher: Optional[_Fetcher] = ...
    ) -> Coroutine[Any, Any, Dict[str, Optional[str]]]: ...

class CommerceEnricher:
    @classmethod
    def enrich_matches_deep_async(
        cls,
        matches: List[VisualMatch],
        max_items: Optional[int] = None,
        *,
        fetcher: Optional[_Fetcher] = ...,
        jobs: int = 1,
        per_host: int = 0,
        concurrency: int = 0,
        first_rank: int = 1,
        profile: str = "standard",
        timeout: int = 5,
    ) -> Coroutine[Any, Any, List[EnrichedCommerceMatch]]: ...
    @classmethod
    def process_async(
        cls,
        matches: List[VisualMatch],
        *,
        fetcher: Optional[_Fetcher] = ...,
        jobs: int = 1,
        per_host: int = 0,
        concurrency: int = 0,
        first_rank: int = 1,
        profile: str = "standard",
        timeout: int = 5,
    ) -> Coroutine[Any, Any, CommerceIntelligence]: ...
    @classmethod
    def process(
        cls,
        matches: List[VisualMatch],
        *,
        fetcher: Optional[_Fetcher] = ...,
        jobs: int = 1,
        per_host: int = 0,
        concurrency: int = 0,
        first_rank: int = 1,
        profile: str = "standard",
        timeout: int = 5,
    ) -> CommerceIntelligence: ...

_T = TypeVar("_T")

def _run_coroutine(coro: Coroutine[Any, Any, _T]) -> _T: ...
def export_commerce_to_csv(commerce: CommerceIntelligence, output_path: Union[str, os.PathLike[str]]) -> pathlib.Path: ...
def export_commerce_to_json(commerce: CommerceIntelligence, output_path: Union[str, os.PathLike[str]]) -> pathlib.Path: ...
