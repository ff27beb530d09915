#!/usr/bin/python3
"""Enrichment on a Dask LocalCluster: scaling with the number of workers
when replaying an archive of real pages, and a live batch against a loopback
server that answers after 20 ms.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/dask_bench.py [--matches N] [--corpus DIR]
        [--server build/release/bench/slow_http_server] [--workers 1,2,4] [--live-runs 5]

Everything it writes goes into a temporary folder. Prints one line per figure,
with the machine's processor count and load average, for bench/README.md.

The live batch runs on a running cluster: its workers have imported the
module and enriched a small batch before the clock starts. Each timed run is
measured from the call of enrich_on_cluster to the last part renamed into
place (the part files' change times), and to the call's return (the summary
computed and written as well).
"""

import argparse
import gc
import json
import os
import pathlib
import shutil
import statistics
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


def live_runs(port, folder: pathlib.Path, options, size, runs):
    """Seconds to the last part written and to the call's return, per run of
    4,000 live matches on one running cluster of 4 workers."""
    def batch_of(name, n):
        return [
            models.VisualMatch(title=f"Live {i}", link=f"http://127.0.0.1:{port}/{name}/{i}", source="Shop")
            for i in range(n)
        ]

    out = []
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        with Client(c) as client:
            client.wait_for_workers(4)
            client.run(_warm_up)
            enrich_on_cluster(client, batch_of("warm-up", 256), folder / "warm-up", partition_size=64, options=options)
            for r in range(runs):
                matches = batch_of(f"run{r}", 4000)
                gc.collect()
                start = time.time_ns()
                result = enrich_on_cluster(client, matches, folder / f"run{r}", partition_size=size, options=options)
                returned = time.time_ns()
                written = max(p.stat().st_ctime_ns for p in result.parts)
                out.append(((written - start) / 1e9, (returned - start) / 1e9))
    return out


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
    """Seconds one process takes to enrich ``matches`` from saved pages: the
    best of three, so that a first call's start-up does not count."""
    from quorvant.commerce import CommerceEnricher, PageArchive

    folder.mkdir()
    index = {}
    for i, (link, body) in enumerate(pages.items()):
        (folder / f"p{i}.html").write_bytes(body)
        index[link] = f"p{i}.html"
    (folder / "index.json").write_text(json.dumps(index))
    best = None
    for _ in range(3):
        start = time.perf_counter()
        CommerceEnricher.process(matches, fetcher=PageArchive(str(folder)))
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--matches", type=int, default=200_000)
    p.add_argument("--links", type=int, default=20_000)
    p.add_argument("--partition-size", type=int, default=5_000)
    p.add_argument("--workers", default="1,2,4", help="replay with these worker counts (\"\": no replay)")
    p.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    p.add_argument("--server", type=pathlib.Path, default=HERE.parent / "build" / "release" / "bench" / "slow_http_server",
                   help="the slow_http_server binary of a build")  # fmt: skip
    p.add_argument("--live-jobs", type=int, default=2, help="parse threads per worker in the live run")
    p.add_argument("--live-runs", type=int, default=5, help="timed live runs on the running cluster (0: no live run)")
    args = p.parse_args()
    print(f"processors {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}", flush=True)

    with tempfile.TemporaryDirectory(prefix="quorvant-dask-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        counts = [int(w) for w in args.workers.split(",") if w]  # "" skips the replay
        matches = batch(replay_archive(args.corpus, tmp / "archive", args.links), args.matches) if counts else []
        options = EnrichOptions(pages=str(tmp / "archive"))
        base = None
        for k in counts:
            seconds, _ = run(matches, k, tmp / f"parts-{k}", options, args.partition_size)
            rate = len(matches) / seconds
            base = base or rate
            print(
                f"replay {len(matches)} matches, {k} workers, partitions of {args.partition_size}: "
                f"{seconds:.2f} s, {rate:,.0f} matches/s, {rate / base:.2f} x one worker "
                f"(target {0.8 * min(k, os.cpu_count()):.1f} x)",
                flush=True,
            )

        del matches
        if args.live_runs <= 0:
            print(f"load average after {os.getloadavg()[0]:.2f}")
            return 0
        # Live: 4,000 matches over small pages, 4 workers with 32 fetches each.
        page = HERE.parent / "examples" / "pages" / "harborloom-weekender.html"
        body = page.read_bytes()
        server = SlowServer(args.server, 20, page)
        try:
            links = [f"http://127.0.0.1:{server.port}/p/{i}" for i in range(1000)]
            one = [models.VisualMatch(title=f"Live {i}", link=link, source="Shop") for i, link in enumerate(links)]
            partition = parse_time(one, {link: body for link in links}, tmp / "one-partition")
            options = EnrichOptions(max_workers=32, allow_private_network=True, jobs=args.live_jobs)
            times = live_runs(server.port, tmp / "live", options, 1000, args.live_runs)
        finally:
            server.close()
        ideal = -(-4000 // 128) * 0.020 + partition
        written = [w for w, _ in times]
        returned = [r for _, r in times]
        print(
            f"live 4000 matches, 4 workers x 32 fetches, {args.live_jobs} parse threads each, partitions of 1000, "
            f"20 ms server; ideal {-(-4000 // 128) * 20} ms + one partition's parse {partition * 1000:.0f} ms = "
            f"{ideal * 1000:.0f} ms (target 1.2 x)",
            flush=True,
        )
        for name, values in (("to the last part written", written), ("to the call's return", returned)):
            median = statistics.median(values)
            each = ", ".join(f"{v * 1000:.0f}" for v in values)
            print(f"  {name}: median {median * 1000:.0f} ms = {median / ideal:.2f} x ideal (runs: {each} ms)")
    print(f"load average after {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
