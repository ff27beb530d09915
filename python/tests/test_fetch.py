"""Fetching from Python: the host-loop algorithm with a Python AsyncFetcher,
the native batch with the built-in fetchers, cancellation, and the kinds."""

import asyncio
import json
import socket
import threading
import time

import pytest

import quorvant.commerce as qc
from fakes import RecordingFetcher, Response, ticking

F = qc.ScraplingDestinationFetcher


@pytest.fixture
def fetcher(monkeypatch):
    f = RecordingFetcher()
    monkeypatch.setattr(qc, "AsyncFetcher", f)
    return f


@pytest.mark.asyncio
async def test_each_distinct_link_once_in_first_appearance_order(fetcher):
    urls = ["https://b.example/", "https://a.example/", "https://b.example/", "", "ftp://x/", "HTTPS://c.example/"]
    pages = await F.fetch_many(urls)
    assert list(pages) == ["https://b.example/", "https://a.example/", "", "ftp://x/", "HTTPS://c.example/"]
    assert pages["https://b.example/"] == "<html>https://b.example/</html>"
    assert [pages[u] for u in ("", "ftp://x/", "HTTPS://c.example/")] == [None, None, None]
    assert fetcher.calls == [("https://b.example/", 5), ("https://a.example/", 5)]


@pytest.mark.asyncio
async def test_bodies_are_decoded_as_bodies_without_headers(fetcher):
    fetcher.pages = {
        "https://bad.example/": b"caf\xe9 ok",
        "https://meta.example/": b'<meta charset="windows-1252">caf\xe9',
        "https://empty.example/": b"",
        "https://false.example/": None,
        "https://raises.example/": ConnectionError("refused"),
        "https://status.example/": Response(b"not found, but a body"),
    }
    pages = await F.fetch_many(list(fetcher.pages))
    assert pages == {
        "https://bad.example/": "caf\ufffd ok",
        "https://meta.example/": '<meta charset="windows-1252">café',
        "https://empty.example/": None,
        "https://false.example/": None,
        "https://raises.example/": None,
        "https://status.example/": "not found, but a body",
    }


@pytest.mark.asyncio
async def test_max_workers_one_fetches_strictly_one_at_a_time(fetcher):
    fetcher.delay = 0.01
    await F.fetch_many([f"https://{i}.example/" for i in range(5)], max_workers=1)
    assert fetcher.most_active == 1 and len(fetcher.calls) == 5


@pytest.mark.asyncio
@pytest.mark.parametrize("cpus, expected", [(None, 16), (0, 16), (3, 12), (16, 32)])
async def test_default_concurrency(fetcher, monkeypatch, cpus, expected):
    monkeypatch.setattr(qc.os, "cpu_count", lambda: cpus)
    fetcher.delay = 0.02
    await F.fetch_many([f"https://{i}.example/" for i in range(40)], max_workers=0)
    assert fetcher.most_active == expected


@pytest.mark.asyncio
async def test_a_slow_page_is_cut_by_its_bound_while_the_loop_runs_on(fetcher):
    fetcher.pages = {"https://slow.example/": (30, b"late"), "https://fast.example/": b"fast"}
    stop = asyncio.Event()
    ticker = asyncio.create_task(ticking(stop))
    start = time.monotonic()
    pages = await F.fetch_many(list(fetcher.pages), timeout=0)  # outer bound: 0 + 1 seconds
    stop.set()
    assert pages == {"https://slow.example/": None, "https://fast.example/": "fast"}
    assert 0.9 < time.monotonic() - start < 5
    assert await ticker > 20


@pytest.mark.asyncio
async def test_cancelling_cancels_the_fetches_and_frees_their_slots(fetcher):
    fetcher.delay = 30
    sem = asyncio.Semaphore(2)

    async def one(url):
        return await F.fetch_one(url, sem)

    tasks = [asyncio.create_task(one(f"https://{i}.example/")) for i in range(3)]
    await asyncio.sleep(0.05)
    assert fetcher.active == 2 and sem.locked()
    for t in tasks:
        t.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    assert sorted(fetcher.cancelled) == ["https://0.example/", "https://1.example/"]
    assert not sem.locked() and sem._value == 2


@pytest.mark.asyncio
async def test_without_a_fetcher_every_link_maps_to_none(monkeypatch):
    monkeypatch.setattr(qc, "AsyncFetcher", None)
    assert await F.fetch_many(["https://a.example/", "https://a.example/", "mailto:x"]) == {
        "https://a.example/": None, "mailto:x": None,
    }  # fmt: skip
    assert await F.fetch_one("https://a.example/", None) == ("https://a.example/", None)
    assert await F.fetch_many([]) == {}


@pytest.mark.asyncio
@pytest.mark.parametrize("python_fetcher", [True, False])
async def test_a_negative_max_workers_is_refused_before_fetching(monkeypatch, tmp_path, python_fetcher):
    f = RecordingFetcher()
    if not python_fetcher:
        (tmp_path / "a.json").write_text("{}")
        f = qc.PageArchive(tmp_path / "a.json")
    monkeypatch.setattr(qc, "AsyncFetcher", f)
    with pytest.raises(ValueError):
        await F.fetch_many(["https://a.example/"], max_workers=-1)
    assert python_fetcher is False or f.calls == []


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda: F.fetch_one(None, None), "str"),
        (lambda: F.fetch_one("https://a/", None, timeout=1.5), "int"),
        (lambda: F.fetch_many(("https://a/",)), "list"),
        (lambda: F.fetch_many([], max_workers="2"), "int or None"),
        (lambda: F.fetch_many([], timeout=None), "int"),
    ],
)
def test_kinds_are_checked_before_any_work(call, kind):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == kind


@pytest.mark.asyncio
@pytest.mark.parametrize("python_fetcher", [True, False])
async def test_an_element_that_is_not_str_fails_the_awaited_call(monkeypatch, tmp_path, python_fetcher):
    (tmp_path / "a.json").write_text("{}")
    monkeypatch.setattr(qc, "AsyncFetcher", RecordingFetcher() if python_fetcher else qc.PageArchive(tmp_path / "a.json"))
    with pytest.raises(TypeError) as e:
        await F.fetch_many(["https://a.example/", 3])
    assert str(e.value) == "str"


@pytest.mark.asyncio
async def test_page_archive_serves_its_pages_natively(tmp_path):
    (tmp_path / "a.json").write_text(json.dumps({"https://a.example/": "<p>é</p>", "https://b.example/": None}))
    archive = qc.PageArchive(str(tmp_path / "a.json"))
    assert len(archive) == 2
    pages = await F.fetch_many(["https://b.example/", "https://a.example/", "https://c.example/"], fetcher=archive)
    assert pages == {"https://b.example/": None, "https://a.example/": "<p>é</p>", "https://c.example/": None}
    resp = await archive.get("https://a.example/")
    assert resp.body == "<p>é</p>".encode() and await archive.get("https://c.example/") is None
    with pytest.raises(ValueError):
        qc.PageArchive(tmp_path / "missing.json")


class SilentServer:
    """A loopback TCP server that accepts and never answers; it notes when a
    client closes its connection."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        self.accepted.set()
        while conn.recv(4096):
            pass
        self.closed.set()


@pytest.mark.asyncio
async def test_the_builtin_fetcher_runs_off_the_loop_and_cancellation_closes_its_connection():
    server = SilentServer()
    fetcher = qc.CurlFetcher(allow_private_network=True)
    url = f"http://127.0.0.1:{server.port}/"
    stop = asyncio.Event()
    ticker = asyncio.create_task(ticking(stop))
    task = asyncio.create_task(F.fetch_many([url], timeout=30, fetcher=fetcher))
    assert await asyncio.get_running_loop().run_in_executor(None, server.accepted.wait, 5)
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await asyncio.get_running_loop().run_in_executor(None, server.closed.wait, 5)
    stop.set()
    assert await ticker > 10  # the loop kept running while the page was pending


@pytest.mark.asyncio
async def test_the_builtin_fetcher_refuses_loopback_by_default():
    server = SilentServer()
    url = f"http://127.0.0.1:{server.port}/"
    assert await F.fetch_many([url], timeout=2, fetcher=qc.CurlFetcher()) == {url: None}
    assert not server.accepted.is_set()
