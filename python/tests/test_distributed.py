"""Enrichment on a Dask LocalCluster, replaying a page archive: the merged
output is byte for byte what one machine writes, also when a worker dies."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

from quorvant import models  # noqa: E402
from quorvant.commerce import CommerceEnricher, PageArchive, export_commerce_to_csv, export_commerce_to_json  # noqa: E402
from quorvant.commerce.distributed import (  # noqa: E402
    EnrichOptions,
    enrich_on_cluster,
    merge_parts,
    partition_matches,
)

BAD_PAGE = '<script type="application/ld+json">{"@type": "Product", "offers": ["text"]}</script>'


def _page(title, price):
    product = {
        "@type": "Product",
        "name": title,
        "offers": {"price": price, "priceCurrency": "EUR", "availability": "https://schema.org/InStock"},
    }
    return (
        f'<html><head><title>x</title><script type="application/ld+json">{json.dumps(product)}</script>'
        f'</head><body>{" " * 200}</body></html>'
    )


#: Titles that the part files, CSV and JSON must carry exactly: formula
#: starts, quoting, line breaks, control and non-ASCII characters.
TRICKY_TITLES = ['=SUM(A1)', 'a,"b"\nc', '+x\t\u0001y', 'Ünï “q” \u2028 €', '@h', '\rCR']


def _archive(folder, pages):
    folder.mkdir()
    index = {}
    for i, (link, html) in enumerate(pages.items()):
        name = f"p{i}.html"
        (folder / name).write_text(html, encoding="utf-8")
        index[link] = name
    (folder / "index.json").write_text(json.dumps(index), encoding="utf-8")
    return folder


def _batch(n, bad=False):
    """Matches over 6 shops, links shared by several matches, one shop without
    pages; with ``bad``, one page whose data the parser refuses (its matches
    fall back to their own data)."""
    pages, matches = {}, []
    for i in range(n):
        shop = f"shop{i % 6}.example"
        link = f"https://{shop}/p/{i % 9}"
        if i % 6 != 5:  # shop5 has no pages: its matches are parsed without one
            pages[link] = _page(f"{TRICKY_TITLES[i % 9 % 6]} {i % 9} of {shop}", 10 + i % 9)
        price = "$1" + "9" * 400 if i == 5 else f"${i}.50"  # an amount too large for a float: infinite
        matches.append(
            models.VisualMatch(title=f"Match {i}", link=link, source=shop.title(), price=price, in_stock=i % 2 == 0)
        )
    if bad:
        pages[matches[n // 2].link] = BAD_PAGE
    return matches, pages


@pytest.fixture(scope="module")
def cluster():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        with Client(c) as client:
            yield client


def _one_machine(matches, archive, tmp_path):
    result = CommerceEnricher.process(matches, fetcher=PageArchive(str(archive)))
    j, c = tmp_path / "one.json", tmp_path / "one.csv"
    export_commerce_to_json(result, j)
    export_commerce_to_csv(result, c)
    return j.read_bytes(), c.read_bytes()


@pytest.mark.parametrize(
    "by,size,gather",
    [
        ("count", 7, "native"),  # the stand-in records: the core renders the parts
        ("count", 7, "fields"),  # a host's own records: rendered by them
        ("count", 7, "records"),  # a host's own relevance module: whole records gathered
        ("link", 10, "native"),
        ("domain", 10, "native"),
    ],
)
def test_cluster_output_is_byte_identical(cluster, tmp_path, monkeypatch, by, size, gather):
    import quorvant.commerce.distributed as runner

    monkeypatch.setattr(runner, "_gathering", lambda: gather)
    matches, pages = _batch(40, bad=True)
    archive = _archive(tmp_path / "archive", pages)
    want_json, want_csv = _one_machine(matches, archive, tmp_path)
    run = enrich_on_cluster(
        cluster, matches, tmp_path / "parts", by=by, partition_size=size, options=EnrichOptions(pages=str(archive))
    )
    merge_parts(run.folder, json_path=tmp_path / "d.json", csv_path=tmp_path / "d.csv")
    assert (tmp_path / "d.json").read_bytes() == want_json
    assert (tmp_path / "d.csv").read_bytes() == want_csv
    if by == "domain":
        owner = {}
        for part in run.parts:
            for line in part.read_text(encoding="utf-8").splitlines():
                record = json.loads(line)
                domain = record["item"]["direct_url"].split("/")[2]
                assert owner.setdefault(domain, part) == part


def test_max_items_applies_before_partitioning_and_total_counts_all(cluster, tmp_path):
    matches, pages = _batch(20)
    archive = _archive(tmp_path / "archive", pages)
    one = CommerceEnricher.process(matches[:5], fetcher=PageArchive(str(archive)))
    run = enrich_on_cluster(
        cluster, matches, tmp_path / "parts", max_items=5, partition_size=2, options=EnrichOptions(pages=str(archive))
    )
    assert sum(run.partition_sizes) == 5
    assert run.summary.total_matches == 20
    assert [i.match_score for i in one.items] == [
        json.loads(line)["item"]["match_score"] for p in run.parts for line in p.read_text().splitlines()
    ]


def test_an_error_fails_the_run_as_on_one_machine(cluster, tmp_path):
    matches, pages = _batch(30)
    for i in (21, 9):  # links the unwrapper refuses; the first in input order is reported
        matches[i] = models.VisualMatch(title="Broken", link=f"http://[::{i}/x")
    archive = _archive(tmp_path / "archive", pages)
    with pytest.raises(ValueError) as one:
        CommerceEnricher.process(matches, fetcher=PageArchive(str(archive)))
    with pytest.raises(ValueError) as many:
        enrich_on_cluster(cluster, matches, tmp_path / "parts", partition_size=4, options=EnrichOptions(pages=str(archive)))
    assert str(many.value) == str(one.value)
    assert not (tmp_path / "parts" / "summary.json").exists()


def test_rerun_skips_complete_parts(cluster, tmp_path):
    matches, pages = _batch(24)
    archive = _archive(tmp_path / "archive", pages)
    options = EnrichOptions(pages=str(archive))
    first = enrich_on_cluster(cluster, matches, tmp_path / "parts", partition_size=6, options=options)
    first.parts[1].unlink()  # as if the client had been interrupted before this part was written
    again = enrich_on_cluster(cluster, matches, tmp_path / "parts", partition_size=6, options=options)
    assert again.skipped == len(first.parts) - 1
    merge_parts(again.folder, json_path=tmp_path / "d.json")
    assert (tmp_path / "d.json").read_bytes() == _one_machine(matches, archive, tmp_path)[0]


def test_a_killed_worker_still_gives_the_identical_result(tmp_path):
    from distributed import Client, LocalCluster

    matches, pages = _batch(2400)
    pages = {link: html.replace("<body>", "<body>" + "<p>filler text</p>" * 4000) for link, html in pages.items()}
    archive = _archive(tmp_path / "archive", pages)
    want_json, _ = _one_machine(matches, archive, tmp_path)
    parts = tmp_path / "parts"
    killed = {}

    def kill_when_the_first_part_lands(pid):
        deadline = time.monotonic() + 60
        while not list(parts.glob("part-*.jsonl")) and time.monotonic() < deadline:
            time.sleep(0.005)
        killed["parts_before"] = len(list(parts.glob("part-*.jsonl")))
        os.kill(pid, signal.SIGKILL)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c:
        with Client(c) as client:
            victim = next(iter(client.scheduler_info()["workers"]))
            pid = client.run(os.getpid, workers=[victim])[victim]
            killer = threading.Thread(target=kill_when_the_first_part_lands, args=(pid,), daemon=True)
            killer.start()
            try:
                run = enrich_on_cluster(
                    client, matches, parts, partition_size=100, options=EnrichOptions(pages=str(archive))
                )
            finally:
                killer.join()
    assert killed["parts_before"] < len(run.parts)  # the kill landed mid-run
    merge_parts(run.folder, json_path=tmp_path / "d.json")
    assert (tmp_path / "d.json").read_bytes() == want_json


def test_partitions_keep_every_link_in_one_place():
    matches, _ = _batch(50)
    for by in ("link", "domain"):
        parts = partition_matches(matches, by=by, size=8)
        assert sorted(p for part in parts for p in part) == list(range(50))
        seen = {}
        for i, part in enumerate(parts):
            for p in part:
                key = matches[p].link if by == "link" else matches[p].link.split("/")[2]
                assert seen.setdefault(key, i) == i
    with pytest.raises(ValueError):
        partition_matches(matches, by="shop")


def test_command_line_matches_the_tool(tool, tmp_path):
    matches, pages = _batch(30)
    archive = _archive(tmp_path / "archive", pages)
    doc = [
        {"title": m.title, "link": m.link, "source": m.source, "price": m.price, "in_stock": m.in_stock}
        for m in matches
    ]
    (tmp_path / "m.json").write_text(json.dumps(doc))
    subprocess.run(
        [tool, "enrich", str(tmp_path / "m.json"), "--pages", str(archive), "--json", str(tmp_path / "one.json"),
         "--profile", "extended"],  # fmt: skip
        check=True,
        capture_output=True,
    )
    env = dict(os.environ)
    done = subprocess.run(
        [sys.executable, "-m", "quorvant.commerce.distributed", "enrich", str(tmp_path / "m.json"),
         "--pages", str(archive), "--json", str(tmp_path / "d.json"), "--parts", str(tmp_path / "parts"),
         "--local-workers", "2", "--partition", "domain", "--partition-size", "8", "--profile", "extended"],
        capture_output=True, env=env, cwd=tmp_path,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr.decode()
    assert (tmp_path / "d.json").read_bytes() == (tmp_path / "one.json").read_bytes()
    bad = subprocess.run(
        [sys.executable, "-m", "quorvant.commerce.distributed", "enrich", "--partition", "shop"],
        capture_output=True,
        cwd=tmp_path,
    )
    assert bad.returncode == 2
