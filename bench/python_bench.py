#!/usr/bin/python3
"""Speed of the Python module against the C++ core and the command line, as
ratios taken in one run.

Usage (after a Release build, `make bench` or `cmake --preset release &&
cmake --build build/release`):

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py \\
        [--build build/release] [--corpus /work/shared/corpus] [--rounds 5]

Figures:
- parse_metadata over the corpus pages, a fresh str per page, against the C++
  benchmark BM_ParseMetadata of the same build on the same pages: on ASCII
  pages the throughput ratio; on all pages the ratio of (C++ parse time + the
  interpreter's own UTF-8 conversion of the same strings) to the Python time.
- PriceNormalizer.parse (building the host's record) and URLUnwrapper.unwrap:
  calls per second.
- CommerceEnricher.process over 10,000 matches replayed from the corpus
  archive against `quorvant-commerce enrich --pages` on the same input.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import quorvant.commerce as qc
from quorvant.models import VisualMatch

REPO = pathlib.Path(__file__).resolve().parents[1]


def load_corpus(corpus):
    index = json.loads((corpus / "index.json").read_text(encoding="utf-8"))
    return [(url, (corpus / name).read_bytes()) for url, name in index.items() if isinstance(name, str)]


def cpp_pages_per_second(build, pages, corpus, rounds):
    # The C++ benchmark reads an archive folder; a temporary index of absolute
    # paths selects the pages.
    with tempfile.TemporaryDirectory() as tmp:
        index = {url: str(corpus / name) for url, name in pages}
        pathlib.Path(tmp, "index.json").write_text(json.dumps(index), encoding="utf-8")
        out = subprocess.run(
            [str(build / "bench" / "metadata_bench"), "--benchmark_filter=^BM_ParseMetadata$",
             f"--benchmark_repetitions={rounds}", "--benchmark_format=json", tmp],
            capture_output=True, text=True, check=True,
        )  # fmt: skip
    runs = [b for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
    return max(b["items_per_second"] for b in runs)


def python_parse(pages, rounds):
    """Best seconds per round of parse_metadata over all pages, and of the
    interpreter's own UTF-8 conversion of the same strings. Every call gets a
    fresh string (never converted to UTF-8 before), decoded just before its
    clock starts and dropped after it, as a host handles the pages it fetches."""
    parse = qc.DestinationMetadataParser.parse_metadata
    parse_times, convert_times = [], []
    for _ in range(rounds):
        spent = 0.0
        for url, raw in pages:
            html = raw.decode("utf-8", "replace")
            t0 = time.perf_counter()
            parse(html, url, "View product", "", None, None, 1)
            spent += time.perf_counter() - t0
            del html
        parse_times.append(spent)
    for _ in range(rounds):
        spent = 0.0
        for _, raw in pages:
            html = raw.decode("utf-8", "replace")
            t0 = time.perf_counter()
            html.encode("utf-8")
            spent += time.perf_counter() - t0
            del html
        convert_times.append(spent)
    return min(parse_times), min(convert_times)


def interleaved(build, named, pages, corpus, rounds):
    """C++ and Python parse rounds taken alternately, so that both see the same
    machine load; the best of each."""
    cpp, py, conv = 0.0, float("inf"), float("inf")
    for _ in range(rounds):
        cpp = max(cpp, cpp_pages_per_second(build, named, corpus, 3))
        p, c = python_parse(pages, 20)
        py, conv = min(py, p), min(conv, c)
    return cpp, py, conv


def calls_per_second(fn, inputs, rounds):
    best = 0.0
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(20):
            for x in inputs:
                fn(x)
        best = max(best, 20 * len(inputs) / (time.perf_counter() - t0))
    return best


PRICES = ["$1,299.00", "1.299,00 €", "£12.5", "12,99", "¥1,500", "USD 45", "From 20 to 30 EUR", "  $5  ", "N/A",
          "CA$ 19.99"]  # fmt: skip
LINKS = [
    "https://www.google.com/url?q=https://www.harborloom.com/products/waxed-canvas-weekender%3Fvariant%3D4412"
    "%26utm_source%3Dgoogle&sa=U&ved=2ahUKEwjK9&usg=AOvVaw2m",
    "https://www.amazon.com/Gorilla-6012110-Black-2-Pack-Piece/dp/B00N150YS4?ref=lens&utm_medium=organic",
    "https://shop.example/p/lamp#:~:text=brass",
    "https://www.etsy.com/listing/550571276/original?ga_order=most_relevant&gclid=abc",
]


def enrich_batch(pages, n):
    return [{"title": f"View product {i}", "link": pages[i % len(pages)][0], "source": None,
             "price": "$%d.99" % (10 + i % 90), "in_stock": True} for i in range(n)]  # fmt: skip


def run_cli(build, matches_file, corpus, rounds):
    tool = build / "quorvant-commerce"
    help_text = subprocess.run([str(tool), "enrich", "--help"], capture_output=True, text=True).stdout
    jobs = ["--jobs", "1"] if "--jobs" in help_text else []
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        subprocess.run([str(tool), "enrich", str(matches_file), "--pages", str(corpus), *jobs],
                       stdout=subprocess.DEVNULL, check=True)  # fmt: skip
        times.append(time.perf_counter() - t0)
    return min(times)


def run_python(batch, corpus, rounds):
    archive = qc.PageArchive(corpus)
    process_times, total_times = [], []
    for _ in range(rounds):
        matches = [VisualMatch(**m) for m in batch]
        t0 = time.perf_counter()
        result = qc.CommerceEnricher.process(matches, fetcher=archive)
        t1 = time.perf_counter()
        result.model_dump_json(indent=2, exclude_none=True)
        t2 = time.perf_counter()
        process_times.append(t1 - t0)
        total_times.append(t2 - t0)
    return min(process_times), min(total_times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", type=pathlib.Path, default=REPO / "build" / "release")
    ap.add_argument("--corpus", type=pathlib.Path, default=pathlib.Path("/work/shared/corpus"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--matches", type=int, default=10_000)
    args = ap.parse_args()
    corpus = args.corpus if (args.corpus / "index.json").exists() else REPO / "examples" / "pages"
    index = json.loads((corpus / "index.json").read_text(encoding="utf-8"))
    named = [(url, name) for url, name in index.items() if isinstance(name, str)]
    pages = load_corpus(corpus)
    ascii_pages = [p for p in pages if p[1].isascii()]
    ascii_named = [n for n, p in zip(named, pages) if p[1].isascii()]

    print(f"python_bench: {len(pages)} pages ({sum(len(p[1]) for p in pages):,} bytes), "
          f"{len(ascii_pages)} ASCII; cores {os.cpu_count()}, load {os.getloadavg()[0]:.2f}")  # fmt: skip

    rows = []
    if ascii_pages:
        cpp, py_time, _ = interleaved(args.build, ascii_named, ascii_pages, corpus, args.rounds)
        py = len(ascii_pages) / py_time
        rows.append(("parse_metadata, ASCII pages", f"C++ {cpp:,.0f} pages/s, Python {py:,.0f} pages/s",
                     py / cpp, 0.80))  # fmt: skip
    cpp, py_time, convert_time = interleaved(args.build, named, pages, corpus, args.rounds)
    cpp_time = len(pages) / cpp
    rows.append(("parse_metadata, all pages",
                 f"C++ {cpp_time * 1e3:.2f} ms + conversion {convert_time * 1e3:.2f} ms, Python {py_time * 1e3:.2f} ms",
                 (cpp_time + convert_time) / py_time, 0.90))  # fmt: skip

    price = calls_per_second(qc.PriceNormalizer.parse, PRICES, args.rounds)
    unwrap = calls_per_second(qc.URLUnwrapper.unwrap, LINKS, args.rounds)
    rows.append(("PriceNormalizer.parse", f"{price / 1e6:.2f} M calls/s", price / 1e6, 1.0))
    rows.append(("URLUnwrapper.unwrap", f"{unwrap / 1e6:.2f} M calls/s", unwrap / 1e6, 1.0))

    batch = enrich_batch(named, args.matches)
    cli, process, with_json = float("inf"), float("inf"), float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        matches_file = pathlib.Path(tmp, "matches.json")
        matches_file.write_text(json.dumps(batch), encoding="utf-8")
        for _ in range(max(1, args.rounds // 2)):  # alternately
            cli = min(cli, run_cli(args.build, matches_file, corpus, 1))
            p, j = run_python(batch, corpus, 1)
            process, with_json = min(process, p), min(with_json, j)
    rows.append((f"process, {args.matches:,} matches from the archive",
                 f"tool {cli:.2f} s (JSON on stdout), Python {process:.2f} s", cli / process, 0.80))
    rows.append(("  the same, Python with model_dump_json", f"Python {with_json:.2f} s", cli / with_json, 0.80))

    print(f"{'figure':<42} {'measured':<72} {'ratio':>6}  target")
    for name, measured, ratio, target in rows:
        print(f"{name:<42} {measured:<72} {ratio:6.2f}  >= {target:.2f} {'met' if ratio >= target else 'NOT MET'}")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
