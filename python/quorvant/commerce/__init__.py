"""quorvant.commerce: commerce enrichment of visual-search matches.

Given the matches of a visual search service (title, link, source name, price
text, currency, stock flag, thumbnail), the module unwraps their links,
fetches every distinct destination page once, reads the product data the pages
embed, normalises prices, classifies pages and sellers, scores each match by
its rank, and returns one ``CommerceIntelligence`` result built from the
host's own record classes (``quorvant.models``).

    from quorvant.commerce import CommerceEnricher, export_commerce_to_json
    result = CommerceEnricher.process(matches)
    export_commerce_to_json(result, "out/commerce.json")

Every class can be used on its own: ``URLUnwrapper``, ``PriceNormalizer``,
``MerchantClassifier``, ``DestinationMetadataParser``,
``ScraplingDestinationFetcher``. All operations are called on the class.
The work runs in C++; ``AsyncFetcher`` (read at call time) chooses how pages
are fetched.
"""

import asyncio
import concurrent.futures
import csv
import io
import json
import logging
import os
import pathlib
import re
import socket
import sys

# The host's records and currency-token pattern, from whichever quorvant.models
# and quorvant.parser are importable (the stand-ins or the host's own).
from quorvant import models as _models
from quorvant.models import CommerceIntelligence, CommerceSummary
from quorvant.parser import CURRENCY_TOKEN_PATTERN as _CURRENCY_TOKEN_PATTERN

# The fetch library's logger stays silent.
logging.getLogger("scrapling").disabled = True

if not isinstance(_CURRENCY_TOKEN_PATTERN, str):
    raise TypeError("str")

from quorvant.commerce import _core  # noqa: E402  (after the host's modules, as start-up requires)

_core.bind_models(_models)
_core.use_token_pattern(_CURRENCY_TOKEN_PATTERN)

__all__ = [
    "AsyncFetcher",
    "CommerceEnricher",
    "CurlFetcher",
    "PageArchive",
    "DestinationMetadataParser",
    "MerchantClassifier",
    "PriceNormalizer",
    "ScraplingDestinationFetcher",
    "URLUnwrapper",
    "export_commerce_to_csv",
    "export_commerce_to_html",
    "export_commerce_to_json",
    "load_commerce_from_json",
    "MARKETPLACE_DOMAINS",
    "RESELLER_DOMAINS",
    "SOCIAL_DOMAINS",
    "EDITORIAL_DOMAINS",
    "PORTFOLIO_DOMAINS",
    "ARTICLE_PATH_PATTERNS",
    "PORTFOLIO_PATH_PATTERNS",
    "PORTFOLIO_KEYWORDS",
    "CATALOG_PATH_PATTERNS",
    "GENERIC_TITLES",
    "TRACKING_PARAMS",
    "CURRENCY_MAP",
]

__version__ = _core.__version__

# ---------------------------------------------------------------------------
# Vocabulary: the core's tables, as the Python kinds callers read. Matching
# runs in C++ on the core's own copies, so changing these changes nothing.

_tables = _core.tables()
MARKETPLACE_DOMAINS = set(_tables["MARKETPLACE_DOMAINS"])
RESELLER_DOMAINS = set(_tables["RESELLER_DOMAINS"])
SOCIAL_DOMAINS = set(_tables["SOCIAL_DOMAINS"])
EDITORIAL_DOMAINS = set(_tables["EDITORIAL_DOMAINS"])
PORTFOLIO_DOMAINS = set(_tables["PORTFOLIO_DOMAINS"])
ARTICLE_PATH_PATTERNS = _tables["ARTICLE_PATH_PATTERNS"]
PORTFOLIO_PATH_PATTERNS = _tables["PORTFOLIO_PATH_PATTERNS"]
PORTFOLIO_KEYWORDS = _tables["PORTFOLIO_KEYWORDS"]
CATALOG_PATH_PATTERNS = _tables["CATALOG_PATH_PATTERNS"]
GENERIC_TITLES = set(_tables["GENERIC_TITLES"])
TRACKING_PARAMS = set(_tables["TRACKING_PARAMS"])
CURRENCY_MAP = _tables["CURRENCY_MAP"]
_LD_JSON_SCRIPT_PATTERN = re.compile(_tables["_LD_JSON_SCRIPT_PATTERN"], re.DOTALL | re.IGNORECASE)
_META_TAG_PATTERN = re.compile(_tables["_META_TAG_PATTERN"], re.IGNORECASE)
_META_PROP_PATTERN = re.compile(_tables["_META_PROP_PATTERN"], re.IGNORECASE)
_META_CONTENT_PATTERN = re.compile(_tables["_META_CONTENT_PATTERN"], re.IGNORECASE)
del _tables


class URLUnwrapper:
    """Direct links from web-search redirect links, without tracking
    parameters or text fragments; and the domain of a link."""

    __slots__ = ()

    unwrap = staticmethod(_core.unwrap)
    extract_domain = staticmethod(_core.extract_domain)


class PriceNormalizer:
    """Prices written in many national formats as an amount rounded to two
    places and an ISO 4217 currency code."""

    __slots__ = ()

    #: The price pattern (IGNORECASE): group 1 a currency token before the
    #: number, group 2 the number, group 3 a token after it.
    PRICE_PATTERN = re.compile(_core.price_pattern_text(_CURRENCY_TOKEN_PATTERN), re.IGNORECASE)
    parse = staticmethod(_core.parse)


class MerchantClassifier:
    """The kind of seller behind a page: major marketplace, reseller
    specialist, official brand or unverified."""

    __slots__ = ()

    classify = staticmethod(_core.classify)
    _extract_sld = staticmethod(_core._extract_sld)
    _is_match = staticmethod(_core._is_match)


class DestinationMetadataParser:
    """The metadata of a destination page, from its embedded product data
    (JSON-LD, page-data script, meta tags, microdata, shop-plugin markup, the
    title element) with the match's own data as fall-backs."""

    __slots__ = ()

    _find_ld_json_products = staticmethod(_core._find_ld_json_products)
    _find_next_data_product = staticmethod(_core._find_next_data_product)
    _extract_meta_tags = staticmethod(_core._extract_meta_tags)
    _extract_html_title = staticmethod(_core._extract_html_title)
    parse_metadata = staticmethod(_core.parse_metadata)


# ---------------------------------------------------------------------------
# Fetching.


async def _await_native(task):
    # Runs a native task (C++ on its own thread, without the GIL) and waits for
    # it on the running loop, which stays free meanwhile: the task sends a byte
    # on a socket pair when it ends. Cancelling the waiting task cancels the
    # native work: fetches stop and free their slots.
    loop = asyncio.get_running_loop()
    finished = loop.create_future()
    reader, writer = socket.socketpair()
    loop.add_reader(reader.fileno(), _settle, finished)
    try:
        task.start(writer.fileno())
        writer.detach()  # the task closes it
        await finished
    except asyncio.CancelledError:
        task.cancel()
        raise
    finally:
        writer.close()
        loop.remove_reader(reader.fileno())
        reader.close()
    return task.result()


def _settle(future):
    if not future.done():
        future.set_result(None)


class CurlFetcher(_core.CurlFetcher):
    """CurlFetcher(allow_private_network=False)

    The built-in web fetcher (libcurl, on native threads): http and https
    only, at most 10 redirects, bodies cut at 8 MiB, silent. Loopback and
    private addresses are refused unless ``allow_private_network`` is true.
    The default ``AsyncFetcher``."""

    async def get(self, url, timeout=5):
        """The response for ``url`` (``.body`` bytes, ``.charset`` from the
        Content-Type header), or None when the fetch failed; within ``timeout``
        seconds."""
        return await _await_native(_core.get_task(self, url, timeout))


class PageArchive(_core.PageArchive):
    """PageArchive(path)

    Saved pages served as a fetcher (assign it to ``AsyncFetcher`` or pass it
    as ``fetcher=``): a JSON file mapping link -> page text or null, or a
    folder whose ``index.json`` maps link -> file name or null, as the
    command-line tool's ``fetch --out`` writes it. ValueError when the archive
    cannot be read."""

    async def get(self, url, timeout=5):
        """The saved page of ``url`` as a response, or None; ``timeout`` is
        ignored."""
        return await _await_native(_core.get_task(self, url, timeout))


#: The page fetcher, read at call time: any object with an awaitable
#: ``get(url, timeout=...)`` whose result has a ``body`` (bytes); None
#: disables fetching. Default: the built-in web fetcher.
AsyncFetcher = CurlFetcher()


class _Binding:
    """Marks "use the module's AsyncFetcher" in the keyword options."""

    __slots__ = ()

    def __repr__(self):
        return "AsyncFetcher"


_BINDING = _Binding()


def _page_text(resp):
    # A response's page text: None for a false response or an empty body. A
    # built-in fetcher's body is decoded by its declared charset; another
    # fetcher's as a body without headers.
    if not resp:
        return None
    body = resp.body
    if not body:
        return None
    if isinstance(resp, _core.Response):
        return _core.decode_body(body, resp.charset)
    if isinstance(body, (bytearray, memoryview)):
        body = bytes(body)
    return _core.decode_body(body)


def _check_int(value, kind):
    if not isinstance(value, int):
        raise TypeError(kind)


def _options(jobs, per_host, concurrency, first_rank, profile, timeout):
    # The pipeline's keyword options, checked, in the order the core takes them.
    for value in (jobs, per_host, concurrency, first_rank, timeout):
        _check_int(value, "int")
    if jobs < 0 or per_host < 0 or concurrency < 0:
        raise ValueError("jobs, per_host and concurrency must be >= 0")
    if not isinstance(profile, str):
        raise TypeError("str")
    if profile not in ("standard", "extended"):
        raise ValueError("profile must be 'standard' or 'extended'")
    return (jobs, per_host, concurrency, first_rank, profile, timeout)


class ScraplingDestinationFetcher:
    """Concurrent, time-bounded download of destination pages through
    ``AsyncFetcher``: each distinct link once, at most ``max_workers`` at a
    time, each within ``timeout`` + 1 seconds from taking its slot.

    With a built-in fetcher the batch runs on native threads; with any other
    fetcher, on the host's loop with ``asyncio.Semaphore``, ``wait_for`` and
    ``gather``."""

    __slots__ = ()

    @classmethod
    def fetch_one(cls, url, sem, timeout=5):
        """Awaitable giving (url, page text or None). ``sem`` is an
        asynchronous context manager giving a slot (an ``asyncio.Semaphore``);
        a link that is empty or does not start with "http" takes no slot and
        gets None, as does every failed fetch."""
        if not isinstance(url, str):
            raise TypeError("str")
        _check_int(timeout, "int")
        return cls._fetch_one(url, sem, timeout, AsyncFetcher)

    @classmethod
    async def _fetch_one(cls, url, sem, timeout, fetcher):
        if fetcher is None or not url.startswith("http"):
            return (url, None)
        async with sem:
            try:
                resp = await asyncio.wait_for(fetcher.get(url, timeout=timeout), timeout=timeout + 1)
                html = _page_text(resp)
            except Exception:
                html = None
        return (url, html)

    @classmethod
    def fetch_many(cls, urls, max_workers=None, timeout=5, *, fetcher=_BINDING):
        """Awaitable giving the page map: each distinct link of ``urls`` (in
        order of first appearance) -> page text or None. ``max_workers`` None
        or 0 means min(32, 4 x processor count). ``fetcher`` overrides
        ``AsyncFetcher`` for this call."""
        if not isinstance(urls, list):
            raise TypeError("list")
        if max_workers is not None:
            _check_int(max_workers, "int or None")
        _check_int(timeout, "int")
        return cls._fetch_many(urls, max_workers, timeout, AsyncFetcher if fetcher is _BINDING else fetcher)

    @classmethod
    async def _fetch_many(cls, urls, max_workers, timeout, fetcher):
        if fetcher is None or not urls:
            return dict.fromkeys(urls)
        if isinstance(fetcher, _core.NativeFetcher):
            return await _await_native(_core.fetch_many_task(urls, max_workers, timeout, fetcher))
        concurrency = max_workers if max_workers else min(32, 4 * (os.cpu_count() or 4))
        sem = asyncio.Semaphore(concurrency)
        fetches = []
        try:
            for link in dict.fromkeys(urls):
                if not isinstance(link, str):
                    raise TypeError("str")
                fetches.append(cls._fetch_one(link, sem, timeout, fetcher))
        except BaseException:
            for f in fetches:
                f.close()
            raise
        return dict(await asyncio.gather(*fetches))


# ---------------------------------------------------------------------------
# The pipeline.


class CommerceEnricher:
    """Visual matches in, one ``CommerceIntelligence`` out: links unwrapped,
    pages fetched in one batch, product data read, prices normalised, pages
    and sellers classified, matches scored by rank, records labelled by the
    host's relevance module.

    Keyword options, for one call:

    - ``fetcher`` overrides ``AsyncFetcher`` (a built-in fetcher such as
      ``PageArchive(path)``, a Python fetcher, or None for no fetching);
    - ``jobs``: threads that parse pages (1: the fetching thread parses,
      and a page archive's files are read ahead on a thread of their own);
      the records do not depend on it;
    - ``per_host``: built-in fetchers' transfers to one host at once (0: no
      cap);
    - ``concurrency``: fetches of the batch at once (0: the default,
      min(32, 4 x processor count));
    - ``first_rank``: the rank of the first match (1), for a part of a larger
      batch enriched on its own;
    - ``profile``: "standard" or "extended" (further extraction rules), as
      ``parse_metadata`` takes it;
    - ``timeout``: seconds per fetch once it has its slot (5), plus one
      second of grace."""

    __slots__ = ()

    @classmethod
    def enrich_matches_deep_async(
        cls,
        matches,
        max_items=None,
        *,
        fetcher=_BINDING,
        jobs=1,
        per_host=0,
        concurrency=0,
        first_rank=1,
        profile="standard",
        timeout=5,
    ):
        """Awaitable giving one ``EnrichedCommerceMatch`` per match of
        ``matches[:max_items]``, in order, ranks counted from ``first_rank``
        (1; a part of a larger batch passes where it starts in the whole)."""
        if not isinstance(matches, list):
            raise TypeError("list")
        if max_items is not None:
            _check_int(max_items, "int or None")
        options = _options(jobs, per_host, concurrency, first_rank, profile, timeout)
        return cls._enrich(matches, max_items, AsyncFetcher if fetcher is _BINDING else fetcher, options)

    @classmethod
    async def _enrich(cls, matches, max_items, fetcher, options, part_positions=None):
        # With part_positions (the distributed runner's), the records come back
        # as the lines of a part file and their summary fields.
        if not matches:
            return []
        target = matches if max_items is None else matches[:max_items]
        direct_urls = _core.direct_urls(target)  # every link unwrapped before any fetch
        if fetcher is None or isinstance(fetcher, _core.NativeFetcher):
            task = _core.enrich_task(target, direct_urls, fetcher, None, *options, part_positions=part_positions)
        else:
            concurrency = options[2] or None
            html_map = await ScraplingDestinationFetcher._fetch_many(direct_urls, concurrency, options[5], fetcher)
            task = _core.enrich_task(target, direct_urls, None, html_map, *options, part_positions=part_positions)
        return await _await_native(task)

    @classmethod
    def process_async(
        cls, matches, *, fetcher=_BINDING, jobs=1, per_host=0, concurrency=0, first_rank=1, profile="standard",
        timeout=5,
    ):
        """Awaitable giving the ``CommerceIntelligence`` of all ``matches``:
        every record labelled by ``quorvant.relevance`` unless already
        labelled, and its market summary. An empty list gives
        ``CommerceIntelligence()`` without fetching or labelling."""
        if not isinstance(matches, list):
            raise TypeError("list")
        _options(jobs, per_host, concurrency, first_rank, profile, timeout)
        options = dict(
            fetcher=fetcher, jobs=jobs, per_host=per_host, concurrency=concurrency, first_rank=first_rank, profile=profile,
            timeout=timeout,
        )  # fmt: skip
        return cls._process(matches, options)

    @classmethod
    async def _process(cls, matches, options):
        if not matches:
            return CommerceIntelligence()
        final_items = await cls.enrich_matches_deep_async(matches, max_items=None, **options)
        if not isinstance(final_items, list):
            raise TypeError("list")
        from quorvant.relevance import classify_match_relevance, recompute_market_summary

        for item in final_items:
            if item.relevance is None:
                item.relevance = classify_match_relevance(item, None)
        summary = recompute_market_summary(final_items, CommerceSummary(total_matches=len(matches), currency="USD"))
        return CommerceIntelligence(summary=summary, items=final_items)

    @classmethod
    def process(
        cls, matches, *, fetcher=_BINDING, jobs=1, per_host=0, concurrency=0, first_rank=1, profile="standard",
        timeout=5,
    ):
        """Blocking form of ``process_async``, through ``_run_coroutine``:
        works with or without a running event loop in the calling thread."""
        return _run_coroutine(
            cls.process_async(
                matches,
                fetcher=fetcher,
                jobs=jobs,
                per_host=per_host,
                concurrency=concurrency,
                first_rank=first_rank,
                profile=profile,
                timeout=timeout,
            )
        )


# ---------------------------------------------------------------------------
# Running an awaitable to completion from blocking code.


def _run_coroutine(coro):
    """Runs ``coro`` (not yet started) to completion and returns its result.

    Without a running event loop in the calling thread, on a fresh loop in
    this thread (``asyncio.run``); with one, on a fresh loop in exactly one
    worker thread, blocking the caller until it ends. The exception that
    ``coro`` raises reaches the caller unchanged."""
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        loop = None
    if loop is not None and loop.is_running():
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            return pool.submit(asyncio.run, coro).result()
    return asyncio.run(coro)


# ---------------------------------------------------------------------------
# Export.

#: The CSV header row, in column order.
CSV_COLUMNS = (
    "Match Score",
    "Relevance",
    "Page Type",
    "Brand",
    "SKU",
    "Condition",
    "Title",
    "Price Amount",
    "Currency",
    "Stock Status",
    "Merchant Name",
    "Merchant Category",
    "Direct URL",
    "Original URL",
    "Primary Image URL",
)

_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _text_cell(value, kind):
    # Text from outside: a leading formula character is neutralised with "'"
    # so that spreadsheets do not run it.
    if value is None and kind == "str or None":
        return ""
    if not isinstance(value, str):
        raise TypeError(kind)
    return "'" + value if value.startswith(_FORMULA_STARTS) else value


def _label_cell(label):
    return "" if label is None else label.value


def _csv_row(item):
    price = item.price
    amount = currency = ""
    if price is not None:
        if isinstance(price.amount, bool) or not isinstance(price.amount, (int, float)):
            raise TypeError("float")
        amount = repr(float(price.amount))
        currency = _text_cell(price.currency, "str")
    stock = _label_cell(item.stock_status)
    condition = _label_cell(item.condition)
    relevance = _label_cell(item.relevance)
    score = item.match_score
    if not isinstance(score, int):
        raise TypeError("int")
    page_type = item.page_type.value  # always present
    brand = _text_cell(item.brand, "str or None")
    sku = _text_cell(item.sku, "str or None")
    title = _text_cell(item.title, "str")
    merchant = _text_cell(item.merchant_name, "str or None")
    category = _label_cell(item.merchant_category)
    direct_url = _text_cell(item.direct_url, "str")
    original_url = _text_cell(item.original_url, "str")
    image = _text_cell(item.primary_image_url, "str or None")
    return (
        f"{score}%", relevance, page_type, brand, sku, condition, title, amount, currency, stock,
        merchant, category, direct_url, original_url, image,
    )  # fmt: skip


def _write_output(output_path, content):
    # Through the core's one writer: a regular or missing file is replaced by
    # a synced rename, a FIFO or device written in place, "-", /dev/stdout and
    # /dev/fd/N are the descriptor itself, a folder is refused.
    if sys.stdout is not None:
        sys.stdout.flush()  # what Python already printed comes first
    return pathlib.Path(_core.write_output(os.fspath(output_path), content.encode("utf-8")))


def export_commerce_to_csv(commerce, output_path):
    """Writes one CSV row per item of ``commerce.items`` under the 15-column
    header (UTF-8, RFC 4180 quoting, CR LF rows) and returns the absolute
    path written, symbolic links resolved. Missing directories are created;
    an existing regular file is replaced by a synced rename, a FIFO or device
    is written in place, "-", /dev/stdout and /dev/fd/N write to that
    descriptor, and a folder raises IsADirectoryError. TypeError names the
    kind of an item field that cannot be written."""
    items = commerce.items
    if not isinstance(items, list):
        raise TypeError("list")
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    writer.writerow(CSV_COLUMNS)
    for item in items:
        writer.writerow(_csv_row(item))
    return _write_output(output_path, out.getvalue())


def export_commerce_to_json(commerce, output_path):
    """Writes ``commerce.model_dump_json(indent=2, exclude_none=True)`` to the
    file (no newline added) and returns the absolute path written, as
    ``export_commerce_to_csv`` does."""
    return _write_output(output_path, commerce.model_dump_json(indent=2, exclude_none=True))


def export_commerce_to_html(commerce, output_path, offline=False):
    """Writes the HTML report of the result (one self-contained page: the
    summary, per-currency figures, charts, a card per match, a sortable table;
    ``offline`` leaves the matches' images out and links them instead) and
    returns the absolute path written, as ``export_commerce_to_csv`` does. The
    page is rendered by the C++ core from ``commerce.model_dump_json()``;
    TypeError names the kind of a field that cannot be read, ValueError names
    the field otherwise."""
    if not isinstance(offline, bool):
        raise TypeError("bool")
    html = _core.render_report(commerce.model_dump_json(exclude_none=True), offline)
    return _write_output(output_path, html)


_ENUMS = {
    "merchant_category": _models.MerchantCategory,
    "page_type": _models.PageType,
    "condition": _models.ItemCondition,
    "stock_status": _models.StockStatus,
}


# The keywords the records are built from (relevance is assigned afterwards).
_MATCH_KEYWORDS = (
    "title", "direct_url", "original_url", "price", "merchant_name", "merchant_category", "thumbnail",
    "match_score", "page_type", "brand", "sku", "condition", "stock_status", "primary_image_url", "shipping_info",
)  # fmt: skip
_SUMMARY_KEYWORDS = (
    "total_matches", "currency", "priced_matches", "min_price", "max_price", "median_price", "average_price",
    "in_stock_matches", "product_pages",
)  # fmt: skip


def load_commerce_from_json(path):
    """Reads back a result that ``export_commerce_to_json`` wrote (or any
    ``model_dump_json`` rendering) as the host's records: a
    ``CommerceIntelligence`` whose items are ``EnrichedCommerceMatch`` records
    with their enumeration members and relevance labels. The text is checked
    as the C++ loader checks it: ValueError names the field at fault (invalid
    JSON, a missing field, an unknown value), TypeError the kind expected.
    OSError when the file cannot be read."""
    data = pathlib.Path(path).read_bytes()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("invalid JSON") from None
    _core.check_result(text)
    document = json.loads(text)
    items = [_load_item(fields) for fields in document["items"]]
    summary = _models.CommerceSummary(**{k: document["summary"].get(k) for k in _SUMMARY_KEYWORDS})
    return CommerceIntelligence(summary=summary, items=items)


def _load_item(fields):
    # One item of a checked result, as a dict read from its JSON, back to the
    # host's record.
    from quorvant.relevance import RelevanceLabel

    fields = dict(fields)
    for key, enum in _ENUMS.items():
        if fields.get(key) is not None:
            fields[key] = enum(fields[key])
    if fields.get("price") is not None:
        price = fields["price"]
        fields["price"] = _models.NormalizedPrice(raw=price["raw"], amount=float(price["amount"]),
                                                  currency=price["currency"])  # fmt: skip
    fields["merchant_name"] = fields.get("merchant_name") or ""
    record = _models.EnrichedCommerceMatch(**{k: fields.get(k) for k in _MATCH_KEYWORDS})
    if fields.get("relevance") is not None:
        record.relevance = RelevanceLabel(fields["relevance"])
    return record
