"""python3 -m quorvant.commerce.distributed enrich MATCHES [options]

The command line's ``enrich`` on a Dask cluster: the same input, options and
exit statuses, plus the scheduler's address (a local cluster is started when
none is given) and how to partition. Parts and the summary go into --parts;
--csv and --json are merged from them in input order.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import signal
import sys
import tempfile

from quorvant.commerce.distributed import (
    DEFAULT_PARTITION_SIZE,
    EnrichOptions,
    enrich_on_cluster,
    merge_parts,
)
from quorvant.commerce.distributed.matches import InputError, read_matches

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # usage errors exit 2, as the tool's do
        self.print_usage(sys.stderr)
        print(f"error: {message}", file=sys.stderr)
        raise SystemExit(EXIT_USAGE)


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python3 -m quorvant.commerce.distributed", description=__doc__.split("\n\n")[1])
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    e = sub.add_parser("enrich", help="enrich matches on a Dask cluster")
    e.add_argument("matches", nargs="?", default="-", help="matches: a JSON array, an object with "
                   '"visual_matches", or JSON lines (- or none: stdin)')  # fmt: skip
    e.add_argument("--pages", help="replay pages from this archive (readable by every worker at this path)")
    e.add_argument("--max-items", type=int, help="enrich only the first N matches")
    e.add_argument("--csv", help="write the merged CSV here")
    e.add_argument("--json", help="write the merged JSON here")
    e.add_argument("--parts", help="folder for the parts and summary (default: a temporary folder)")
    e.add_argument("--workers", type=_positive, help="fetches at once on each Dask worker")
    e.add_argument("--timeout", type=int, default=5, help="seconds per page (default 5)")
    e.add_argument("--jobs", type=_positive, default=1, help="parse threads per partition (default 1)")
    e.add_argument("--per-host", type=int, default=0, help="transfers to one host at once on each worker (0: no cap)")
    e.add_argument("--profile", choices=("standard", "extended"), default="standard", help="extraction profile")
    e.add_argument("--allow-private-network", action="store_true", help="let links reach private addresses")
    e.add_argument("--scheduler", help="address of a running Dask scheduler (default: start a local cluster)")
    e.add_argument("--local-workers", type=_positive, help="worker processes of the local cluster")
    e.add_argument("--partition", choices=("count", "link", "domain"), default="count",
                   help="by count (default), or so that every direct link / domain is in one partition")  # fmt: skip
    e.add_argument("--partition-size", type=_positive, default=DEFAULT_PARTITION_SIZE,
                   help=f"matches per partition (default {DEFAULT_PARTITION_SIZE})")  # fmt: skip
    return p


def _read_input(name: str) -> bytes:
    if name == "-":
        return sys.stdin.buffer.read()
    try:
        with open(name, "rb") as f:
            if not os.path.isfile(name):
                raise InputError(f"{name}: not a regular file")
            return f.read()
    except OSError as e:
        raise InputError(f"{name}: {e.strerror}") from None


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(
        n_workers=args.local_workers or min(4, os.cpu_count() or 1),
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=True,
    )
    return Client(cluster), cluster


def _enrich(args) -> int:
    try:
        matches = read_matches(_read_input(args.matches))
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return EXIT_USAGE
    parts = pathlib.Path(args.parts) if args.parts else pathlib.Path(tempfile.mkdtemp(prefix="quorvant-parts-"))
    options = EnrichOptions(
        pages=os.path.abspath(args.pages) if args.pages else None,
        max_workers=args.workers,
        timeout=args.timeout,
        jobs=args.jobs,
        per_host=args.per_host,
        profile=args.profile,
        allow_private_network=args.allow_private_network,
    )
    client, cluster = _client(args)
    try:
        run = enrich_on_cluster(
            client,
            matches,
            parts,
            max_items=args.max_items,
            by=args.partition,
            partition_size=args.partition_size,
            options=options,
            progress=sys.stderr.isatty(),
        )
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if args.json is None and args.csv is None:
        out = tempfile.NamedTemporaryFile(delete=False, suffix=".json")
        out.close()
        merge_parts(parts, json_path=out.name)
        with open(out.name, "rb") as f:
            sys.stdout.buffer.write(f.read() + b"\n")
        os.unlink(out.name)
    else:
        merge_parts(parts, json_path=args.json, csv_path=args.csv)
    s = run.summary
    print(f"{len(matches)} matches in {len(run.parts)} partitions ({run.skipped} already complete)", file=sys.stderr)
    for path in (args.csv, args.json):
        if path:
            print(f"wrote {os.path.abspath(path)}", file=sys.stderr)
    print(f"parts in {parts}", file=sys.stderr)
    del s
    return EXIT_OK


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    try:
        return _enrich(args)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return EXIT_OK
    except OSError as e:
        print(f"write error: {e.strerror}", file=sys.stderr)
        return EXIT_FAILED


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
