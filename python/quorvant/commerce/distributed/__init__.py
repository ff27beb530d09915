"""Enrichment of large batches on a Dask cluster.

The matches are split into partitions (by count, or by direct link or domain
so that every link lives in one partition and is fetched once); each partition
is enriched on a worker by the module itself, with the global position of its
matches, so that ranks and match scores are those of the whole batch. Each
worker writes its records as one part file into an output folder; the client
gathers only what the market summary needs and merges the parts, in input
order, into the single CSV and JSON files of the exports.

    from distributed import Client
    from quorvant.commerce.distributed import enrich_on_cluster, merge_parts
    with Client("tcp://scheduler:8786") as client:
        run = enrich_on_cluster(client, matches, "out/parts", pages="/shared/archive")
    merge_parts("out/parts", json_path="out/commerce.json", csv_path="out/commerce.csv")

The module (and the host's own ``quorvant`` modules, where it brings them) must
be installed on every worker; a page archive must be readable by every worker
at the same path.
"""

from __future__ import annotations

import contextlib
import csv
import gc
import hashlib
import heapq
import io
import json
import operator
import os
import pathlib
import pickle
import secrets
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

__all__ = [
    "EnrichOptions",
    "PartitionRun",
    "partition_matches",
    "enrich_on_cluster",
    "merge_parts",
    "read_summary",
]

#: Matches per partition when partitioning by count: large enough that Dask's
#: own cost per task (a few milliseconds) is small against the partition's work
#: (about 0.2 ms per match replayed), small enough to spread over the workers.
DEFAULT_PARTITION_SIZE = 5000

_PART_PREFIX = "part-"
_PART_SUFFIX = ".jsonl"
SUMMARY_FILE = "summary.json"


@dataclass(frozen=True)
class EnrichOptions:
    """What each worker needs to enrich a partition, as ``enrich`` takes it."""

    pages: Optional[str] = None  #: a page archive every worker can read; None fetches live
    max_workers: Optional[int] = None  #: fetches at once on each worker
    timeout: int = 5  #: seconds per page
    jobs: int = 1  #: parse threads per partition
    per_host: int = 0  #: transfers to one host at once on each worker (0: no cap)
    profile: str = "standard"  #: the extraction profile ("standard" or "extended")
    allow_private_network: bool = False

    def digest(self) -> str:
        text = json.dumps(
            [self.pages, self.max_workers, self.timeout, self.allow_private_network, self.profile],
            sort_keys=True,
            default=str,
        )
        return hashlib.sha256(text.encode()).hexdigest()[:16]


@dataclass
class PartitionRun:
    """The outcome of one run on the cluster."""

    folder: pathlib.Path
    parts: List[pathlib.Path]
    summary: Any  #: the result's summary (a CommerceSummary of the host's models)
    skipped: int = 0  #: parts already complete in the folder, not enriched again
    partition_sizes: List[int] = field(default_factory=list)


# ---------------------------------------------------------------------------
# Partitioning


def _direct_link(match) -> str:
    from quorvant.commerce import URLUnwrapper

    return URLUnwrapper.unwrap(match.link)


def _domain(match) -> str:
    from quorvant.commerce import URLUnwrapper

    return URLUnwrapper.extract_domain(URLUnwrapper.unwrap(match.link))


def partition_matches(matches: Sequence, by: str = "count", size: int = DEFAULT_PARTITION_SIZE) -> List[List[int]]:
    """Splits ``matches`` into lists of positions (0-based, ascending).

    ``by="count"``: consecutive runs of ``size`` matches. ``by="link"`` or
    ``by="domain"``: every match with the same direct link (or domain) lands
    in the same partition, and groups are packed in order of first appearance
    into partitions of about ``size`` matches (a group larger than ``size``
    stays whole). Raises ValueError for another ``by`` or a size below 1."""
    if size < 1:
        raise ValueError("partition size must be at least 1")
    n = len(matches)
    if by == "count":
        return [list(range(start, min(start + size, n))) for start in range(0, n, size)]
    if by not in ("link", "domain"):
        raise ValueError(f'unknown partitioning "{by}" (count, link, domain)')
    key = _direct_link if by == "link" else _domain
    groups: Dict[str, List[int]] = {}
    for position, match in enumerate(matches):
        groups.setdefault(key(match), []).append(position)
    partitions: List[List[int]] = []
    current: List[int] = []
    for positions in groups.values():
        if current and len(current) + len(positions) > size:
            partitions.append(sorted(current))
            current = []
        current.extend(positions)
    if current:
        partitions.append(sorted(current))
    return partitions


def _runs(positions: Sequence[int]) -> Iterator[Tuple[int, int]]:
    """Consecutive runs of ascending positions, as (first index in the list, length)."""
    start = 0
    for i in range(1, len(positions) + 1):
        if i == len(positions) or positions[i] != positions[i - 1] + 1:
            yield start, i - start
            start = i


# ---------------------------------------------------------------------------
# Part files: one JSON line per record, in position order:
#   {"position": P, "item": {...}, "csv": [15 cells], "summary": [currency, amount, stock, page_type]}


def _part_name(index: int, digest: str) -> str:
    return f"{_PART_PREFIX}{index:06d}-{digest}{_PART_SUFFIX}"


#: The fields of a match that the enrichment reads. A partition travels to its
#: worker as one pickled blob of its positions and one tuple of these per
#: match: Dask sends bytes as they are, where a list of records would be
#: walked and pickled object by object.
_MATCH_FIELDS = ("title", "link", "source", "price", "currency", "thumbnail", "in_stock")


def _match_rows(matches: Sequence) -> List[tuple]:
    return list(map(operator.attrgetter(*_MATCH_FIELDS), matches))


def _matches_of(rows: Sequence[tuple]) -> List:
    from quorvant import models

    return [models.VisualMatch(**dict(zip(_MATCH_FIELDS, row))) for row in rows]


def _partition_digest(positions: Sequence[int], rows: Sequence[tuple], options: EnrichOptions) -> str:
    text = json.dumps([options.digest(), list(positions), rows], default=str)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _write_atomically(path: pathlib.Path, data: bytes) -> None:
    # Written beside the target, synced, renamed into place and the folder
    # synced: a part exists whole or not at all, also after a crash.
    folder = path.parent
    temp = folder / f".{path.name}.{secrets.token_hex(6)}.tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def _summary_fields(item) -> list:
    price = item.price
    return [
        None if price is None else price.currency,
        None if price is None else price.amount,
        None if item.stock_status is None else item.stock_status.value,
        item.page_type.value,
    ]


def _read_part(path: pathlib.Path) -> Iterator[dict]:
    with open(path, "rb") as f:
        for line in f:
            yield json.loads(line)


# ---------------------------------------------------------------------------
# The work of one partition, on a worker


def _fetcher(options: EnrichOptions):
    from quorvant import commerce

    if options.pages is not None:
        return commerce.PageArchive(options.pages)
    if options.allow_private_network:
        return commerce.CurlFetcher(allow_private_network=True)
    return commerce.AsyncFetcher


def _enrich_runs(matches: List, positions: List[int], options: EnrichOptions, native: bool) -> List:
    """Enriches the matches of one partition, each run of consecutive
    positions with its global start position; a link shared by several runs is
    fetched once. Gives, per run, its records, or with ``native`` the
    (part text, summary fields) that the core renders from them."""
    from quorvant import commerce

    fetcher = _fetcher(options)
    runs = list(_runs(positions))
    pages = None
    if len(runs) > 1 and options.pages is None and fetcher is not None:
        # Several runs fetching live: the partition's pages are fetched once
        # and each run is parsed from that page map.
        links = [_direct_link(m) for m in matches]
        fetch = commerce.ScraplingDestinationFetcher.fetch_many(
            links, options.max_workers, int(options.timeout), fetcher=fetcher
        )
        pages = commerce._run_coroutine(fetch)

    results: List = []
    for first, length in runs:
        run = matches[first : first + length]
        part_positions = positions[first : first + length] if native else None
        start = positions[first] + 1
        if pages is None:
            args = commerce._options(
                options.jobs, options.per_host, options.max_workers or 0, start, options.profile, options.timeout
            )
            coro = commerce.CommerceEnricher._enrich(run, None, fetcher, args, part_positions)
        else:
            args = commerce._options(options.jobs, 0, 0, start, options.profile, options.timeout)
            task = commerce._core.enrich_task(
                run, commerce._core.direct_urls(run), None, pages, *args, part_positions=part_positions
            )
            coro = commerce._await_native(task)
        try:
            results.append(commerce._run_coroutine(coro))
        except Exception as error:  # the data of a page: no retry, reported with where it happened
            raise _RunFailed(positions[first], error) from error
    return results


class _RunFailed(Exception):
    """A run of a partition raised; ``position`` is where the run starts."""

    def __init__(self, position: int, error: Exception):
        super().__init__(position, error)
        self.position, self.error = position, error


def _label(items: List) -> None:
    from quorvant import relevance

    for item in items:
        if item.relevance is None:
            item.relevance = relevance.classify_match_relevance(item, None)


def _part_line(position: int, item) -> Tuple[str, list]:
    from quorvant.commerce import _csv_row

    fields = _summary_fields(item)
    cells = json.dumps(list(_csv_row(item)), ensure_ascii=False)
    line = (
        f'{{"position":{position},"item":{item.model_dump_json(exclude_none=True)},'
        f'"csv":{cells},"summary":{json.dumps(fields, ensure_ascii=False)}}}\n'
    )
    return line, fields


def _enrich_partition(folder: str, index: int, payload: bytes, options: EnrichOptions, gather: str):
    """Dask task: enriches partition ``index`` (``payload``: its positions
    and ``_match_rows``, pickled) into its part in ``folder`` unless that part
    is already complete; returns the part's name and what the client's
    summary needs (``gather``, see ``_gathering``). The part's name is worked
    out here, off the client's way to submitting the run."""
    positions, rows = pickle.loads(payload)
    name = _part_name(index, _partition_digest(positions, rows, options))
    path = pathlib.Path(folder) / name
    if path.exists():
        records = list(_read_part(path))
        fields = [[r["position"], *r["summary"]] for r in records]
        full = [r["item"] for r in records] if gather == "records" else None
        return {"name": name, "fields": fields, "records": full, "skipped": True}
    native = gather == "native"
    try:
        runs = _enrich_runs(_matches_of(rows), positions, options, native)
    except _RunFailed as failed:
        return {"name": name, "failed_at": failed.position, "error": failed.error}
    full = None
    if native:
        text = "".join(t for t, _ in runs)
        fields = [f for _, run_fields in runs for f in run_fields]
    else:
        items = [item for run in runs for item in run]
        _label(items)
        lines, fields = [], []
        for position, item in zip(positions, items):
            line, summary = _part_line(position, item)
            lines.append(line)
            fields.append([position, *summary])
        text = "".join(lines)
        if gather == "records":
            full = [json.loads(item.model_dump_json(exclude_none=True)) for item in items]
    _write_atomically(path, text.encode("utf-8"))
    return {"name": name, "fields": fields, "records": full, "skipped": False}


# ---------------------------------------------------------------------------
# The client side


def _gathering() -> str:
    """What the workers send back and how they render the parts: "native"
    when the records and relevance are the project's stand-ins (the core
    renders the part lines as those records would, and labels by the same
    rule), "fields" when only the records are the host's, "records" when the
    relevance module is the host's (its summary needs whole records)."""
    from quorvant import models, relevance

    if not getattr(relevance, "STAND_IN", False):
        return "records"
    return "native" if getattr(models, "STAND_IN", False) else "fields"


class _MinimalRecords:
    """The records the market summary reads, built from (position, currency,
    amount, stock, page type) as each partition reports, so that building
    them overlaps the partitions still running; the summary is then computed
    in input order by the relevance module."""

    def __init__(self):
        from quorvant import models

        self._models = models
        self._enums: Dict[Tuple[type, str], Any] = {}
        self._records: List[Tuple[int, Any]] = []

    def _enum(self, kind, value):
        key = (kind, value)
        member = self._enums.get(key)
        if member is None:
            member = self._enums[key] = kind(value)
        return member

    def add(self, fields: Iterable[Sequence]) -> None:
        m = self._models
        for position, currency, amount, stock, page_type in fields:
            price = None if currency is None else m.NormalizedPrice(raw="", amount=amount, currency=currency)
            record = m.EnrichedCommerceMatch(
                price=price,
                stock_status=None if stock is None else self._enum(m.StockStatus, stock),
                page_type=self._enum(m.PageType, page_type),
                match_score=0,
            )
            self._records.append((position, record))

    def summary(self, total: int):
        from quorvant import relevance

        self._records.sort(key=lambda r: r[0])
        seed = self._models.CommerceSummary(total_matches=total, currency="USD")
        return relevance.recompute_market_summary([r for _, r in self._records], seed)


def _records_from_dicts(dicts: Iterable[dict]) -> List:
    from quorvant.commerce import _load_item

    return [_load_item(d) for d in dicts]


def enrich_on_cluster(
    client,
    matches: Sequence,
    folder,
    *,
    max_items: Optional[int] = None,
    by: str = "count",
    partition_size: int = DEFAULT_PARTITION_SIZE,
    options: EnrichOptions = EnrichOptions(),
    total_matches: Optional[int] = None,
    progress: bool = False,
) -> PartitionRun:
    """Enriches ``matches`` on the cluster behind ``client`` (a
    ``distributed.Client``), writing one part per partition into ``folder``
    and the summary as ``folder/summary.json``.

    ``max_items`` is applied first, by the same slice rules as one machine.
    Parts already complete in ``folder`` (same matches, positions and options)
    are not enriched again, so a rerun after an interruption finishes the
    rest. A failed partition is retried by Dask; an exception from the data of
    a page propagates after the cluster gave up on its partition."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for temp in folder.glob(f".{_PART_PREFIX}*.tmp"):
        temp.unlink()  # left by a worker killed while writing in an earlier run
    total = len(matches) if total_matches is None else total_matches
    target = list(matches) if max_items is None else list(matches)[:max_items]
    partitions = partition_matches(target, by=by, size=partition_size)
    gather = _gathering()
    with _full_collections_deferred():
        names, summary, skipped = _run_partitions(client, target, partitions, folder, options, gather, total, progress)
    expected = set(names)
    for stale in folder.glob(f"{_PART_PREFIX}*{_PART_SUFFIX}"):
        if stale.name not in expected:
            stale.unlink()  # a part of an earlier, different run
    manifest = {"parts": names, "summary": json.loads(summary.model_dump_json(exclude_none=True))}
    _write_atomically(folder / SUMMARY_FILE, json.dumps(manifest, ensure_ascii=False, indent=2).encode("utf-8"))
    return PartitionRun(
        folder=folder,
        parts=[folder / n for n in names],
        summary=summary,
        skipped=skipped,
        partition_sizes=[len(p) for p in partitions],
    )


@contextlib.contextmanager
def _full_collections_deferred():
    # The client makes many small objects and no cycles while it submits and
    # takes in results; a full pass of the cyclic collector over a process
    # that also holds a local scheduler's state takes tens of milliseconds.
    # The collector's automatic passes wait until the run is over, and the
    # young generations (where Dask's own short-lived cycles are) are
    # collected as each result is taken in.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _run_partitions(client, target, partitions, folder, options, gather, total, progress):
    """Submits every partition, gathers their results; gives the part names
    in partition order, the summary and the count of parts already complete."""
    from distributed import as_completed, progress as dask_progress

    # A partition travels as one blob, and the tasks go in two calls: first
    # one partition per worker thread, so that the workers start while the
    # client prepares the rest, then all the others. (A call per partition
    # would keep the client's thread busy and Dask's own thread, which sends
    # them, waiting.)
    run_id = secrets.token_hex(4)
    n = len(partitions)

    def submit(indices: range) -> list:
        if not indices:
            return []
        payloads = [
            pickle.dumps((partitions[i], _match_rows([target[p] for p in partitions[i]])), pickle.HIGHEST_PROTOCOL)
            for i in indices
        ]
        return client.map(
            _enrich_partition, [str(folder)] * len(indices), list(indices), payloads, [options] * len(indices),
            [gather] * len(indices), key=[f"quorvant-partition-{i:06d}-{run_id}" for i in indices], pure=False,
        )  # fmt: skip

    first = min(n, max(1, sum(client.nthreads().values()))) if n else 0
    futures = submit(range(first))
    futures += submit(range(first, n))
    if progress and futures:
        dask_progress(futures)

    names: List[str] = [""] * n
    index_of = {future.key: index for index, future in enumerate(futures)}
    minimal = _MinimalRecords()
    records: List[Tuple[int, dict]] = []
    failures: List[Tuple[int, Exception]] = []
    skipped = 0
    try:
        # Each result is fetched by Dask's own thread as soon as its task
        # ends, not one round trip per future after the last one.
        for future, result in as_completed(futures, with_results=True):
            if "error" in result:
                failures.append((result["failed_at"], result["error"]))
                continue
            names[index_of[future.key]] = result["name"]
            if gather != "records":
                minimal.add(result["fields"])
            skipped += result["skipped"]
            if result["records"] is not None:
                records.extend(zip((f[0] for f in result["fields"]), result["records"]))
            gc.collect(1)
    except BaseException:
        for f in futures:
            f.cancel()
        raise

    if failures:
        # As on one machine: the error of the first failing match in input order.
        raise min(failures, key=lambda f: f[0])[1]
    if gather != "records":
        return names, minimal.summary(total), skipped
    from quorvant import models, relevance

    records.sort(key=lambda r: r[0])
    summary = relevance.recompute_market_summary(
        _records_from_dicts(d for _, d in records), models.CommerceSummary(total_matches=total, currency="USD")
    )
    return names, summary, skipped


def read_summary(folder) -> dict:
    """The summary written by a run into ``folder``, as a JSON dict."""
    with open(pathlib.Path(folder) / SUMMARY_FILE, "rb") as f:
        return json.load(f)["summary"]


def _merged(folder: pathlib.Path) -> Iterator[dict]:
    with open(folder / SUMMARY_FILE, "rb") as f:
        names = json.load(f)["parts"]
    streams = [_read_part(folder / n) for n in names]
    return heapq.merge(*streams, key=lambda r: r["position"])


def _indented(value: Any, depth: int) -> str:
    text = json.dumps(value, indent=2, ensure_ascii=False)
    pad = "  " * depth
    return text.replace("\n", "\n" + pad)


def _write_stream(output_path, chunks: Iterable[str]) -> pathlib.Path:
    # Through the core's one writer, by what the path names (a regular file
    # replaced by a synced rename, a FIFO or device written in place, "-" or
    # /dev/stdout the descriptor itself); abandoned on an error, so that a
    # failed merge leaves the old file.
    from quorvant.commerce import _core

    out = _core.OutputFile(os.fspath(output_path))
    try:
        for chunk in chunks:
            out.write(chunk)
        return pathlib.Path(out.commit())
    finally:
        out.close()


def merge_parts(folder, *, json_path=None, csv_path=None) -> None:
    """Merges the parts in ``folder`` by input position (a k-way merge that
    holds one record per part) into the CSV and JSON files of the exports,
    byte for byte what one machine writes for the same batch."""
    from quorvant.commerce import CSV_COLUMNS

    folder = pathlib.Path(folder)
    summary = read_summary(folder)
    if json_path is not None:

        def json_chunks() -> Iterator[str]:
            yield '{\n  "summary": ' + _indented(summary, 1) + ',\n  "items": ['
            first = True
            for record in _merged(folder):
                yield ("\n    " if first else ",\n    ") + _indented(record["item"], 2)
                first = False
            yield "]\n}" if first else "\n  ]\n}"

        _write_stream(json_path, json_chunks())
    if csv_path is not None:

        def csv_chunks() -> Iterator[str]:
            buffer = io.StringIO(newline="")
            writer = csv.writer(buffer)
            writer.writerow(CSV_COLUMNS)
            for record in _merged(folder):
                writer.writerow(record["csv"])
                if buffer.tell() > 1 << 16:
                    yield buffer.getvalue()
                    buffer.seek(0)
                    buffer.truncate()
            yield buffer.getvalue()

        _write_stream(csv_path, csv_chunks())
