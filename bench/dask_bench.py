#!/usr/bin/python3
"""Enrichment on a Dask LocalCluster: scaling with the number of workers
when replaying an archive of real pages, and a live batch against a loopback
server that answers after 20 ms.

    PYTHONPATH=build/default/python /usr/bin/python3 bench/dask_bench.py [--matches N] [--corpus DIR]

Everything it writes goes into a temporary folder. Prints one line per figure,
with the machine's processor count and load average, for bench/README.md.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

from distributed import Client, LocalCluster

from quorvant import models
from quorvant.commerce.distributed import EnrichOptions, enrich_on_cluster

HERE = pathlib.Path(__file__).resolve().parent
# The shared page corpus: QUORVANT_CORPUS_DIR, else ../shared/corpus beside the checkout.
DEFAULT_CORPUS = pathlib.Path(os.environ.get("QUORVANT_CORPUS_DIR", HERE.parent.parent / "shared" / "corpus"))


def replay_archive(corpus: pathlib.Path, folder: pathlib.Path, links: int):
    """An archive of ``links`` distinct links over copies of the corpus files."""
    index = json.loads((corpus / "index.json").read_text(encoding="utf-8"))
    files = sorted({v for v in index.values()})
    pages = folder / "pages"
    pages.mkdir(parents=True)
    copies = []
    for i, name in enumerate(files):
        target = pages / f"c{i}.html"
        shutil.copyfile(corpus / name, target)
        copies.append(f"pages/c{i}.html")
    archive = {f"https://shop{i % 97}.example/item/{i}": copies[i % len(copies)] for i in range(links)}
    (folder / "index.json").write_text(json.dumps(archive), encoding="utf-8")
    return list(archive)


def batch(links, n):
    return [
        models.VisualMatch(title=f"Match {i}", link=links[i % len(links)], source="Shop", price=f"${i % 500}.99")
        for i in range(n)
    ]


def _warm_up():
    import quorvant.commerce.distributed  # noqa: F401


def run(matches, workers, folder, options, size):
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        with Client(c) as client:
            client.wait_for_workers(workers)
            client.run(_warm_up)  # a running cluster: the module already imported on every worker
            start = time.perf_counter()
            result = enrich_on_cluster(client, matches, folder, partition_size=size, options=options)
            return time.perf_counter() - start, result


class SlowServer:
    """The loopback server of bench/slow_http_server.cpp (C++, so that the
    server is not what limits the clients): every request answered with
    ``page`` after ``delay_ms``."""

    def __init__(self, binary: pathlib.Path, delay_ms: int, page: pathlib.Path):
        self.proc = subprocess.Popen(
            [str(binary), str(delay_ms), str(page)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self.port = int(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def parse_time(matches, pages: dict, folder: pathlib.Path) -> float:
    """Seconds one process takes to enrich ``matches`` from saved pages."""
    from quorvant.commerce import CommerceEnricher, PageArchive

    folder.mkdir()
    index = {}
    for i, (link, body) in enumerate(pages.items()):
        (folder / f"p{i}.html").write_bytes(body)
        index[link] = f"p{i}.html"
    (folder / "index.json").write_text(json.dumps(index))
    start = time.perf_counter()
    CommerceEnricher.process(matches, fetcher=PageArchive(str(folder)))
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--matches", type=int, default=200_000)
    p.add_argument("--links", type=int, default=20_000)
    p.add_argument("--partition-size", type=int, default=5_000)
    p.add_argument("--workers", default="1,2,4")
    p.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    p.add_argument("--server", type=pathlib.Path, default=HERE.parent / "build" / "default" / "bench" / "slow_http_server",
                   help="the slow_http_server binary of a build")  # fmt: skip
    p.add_argument("--live-jobs", type=int, default=1, help="parse threads per worker in the live run")
    args = p.parse_args()
    print(f"processors {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}", flush=True)

    with tempfile.TemporaryDirectory(prefix="quorvant-dask-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        links = replay_archive(args.corpus, tmp / "archive", args.links)
        matches = batch(links, args.matches)
        options = EnrichOptions(pages=str(tmp / "archive"))
        base = None
        for k in [int(w) for w in args.workers.split(",")]:
            seconds, _ = run(matches, k, tmp / f"parts-{k}", options, args.partition_size)
            rate = len(matches) / seconds
            base = base or rate
            print(
                f"replay {len(matches)} matches, {k} workers, partitions of {args.partition_size}: "
                f"{seconds:.2f} s, {rate:,.0f} matches/s, {rate / base:.2f} x one worker "
                f"(target {0.8 * min(k, os.cpu_count()):.1f} x)",
                flush=True,
            )

        # Live: 4,000 matches over small pages, 4 workers with 32 fetches each.
        page = HERE.parent / "examples" / "pages" / "harborloom-weekender.html"
        body = page.read_bytes()
        server = SlowServer(args.server, 20, page)
        try:
            live = [
                models.VisualMatch(title=f"Live {i}", link=f"http://127.0.0.1:{server.port}/p/{i}", source="Shop")
                for i in range(4000)
            ]
            partition = parse_time(live[:1000], {m.link: body for m in live[:1000]}, tmp / "one-partition")
            options = EnrichOptions(max_workers=32, allow_private_network=True, jobs=args.live_jobs)
            seconds, _ = run(live, 4, tmp / "parts-live", options, 1000)
        finally:
            server.close()
        ideal = -(-4000 // 128) * 0.020
        print(
            f"live 4000 matches, 4 workers x 32 fetches, partitions of 1000, 20 ms server: {seconds * 1000:.0f} ms; "
            f"ideal {ideal * 1000:.0f} ms + one partition's parse {partition * 1000:.0f} ms = "
            f"{(ideal + partition) * 1000:.0f} ms; ratio {seconds / (ideal + partition):.2f} (target 1.2)",
            flush=True,
        )
    print(f"load average after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
