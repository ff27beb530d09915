"""The pipeline from Python: records of the host's classes, max_items,
process with and without a running loop, errors reaching the caller
unchanged, cancellation, and the same JSON as the command-line tool."""

import asyncio
import subprocess
import threading

import pytest

import quorvant.commerce as qc
import quorvant.relevance
from conftest import EXAMPLES
from fakes import RecordingFetcher, example_matches
from quorvant.models import CommerceIntelligence, EnrichedCommerceMatch, PageType, VisualMatch

E = qc.CommerceEnricher


def matches(n):
    return [VisualMatch(title=f"Lamp {i}", link=f"https://shop{i}.example/products/lamp", source=f"Shop {i}",
                        price="$10.50") for i in range(n)]  # fmt: skip


@pytest.fixture
def fetcher(monkeypatch):
    f = RecordingFetcher()
    monkeypatch.setattr(qc, "AsyncFetcher", f)
    return f


def test_process_gives_the_hosts_records_one_per_match_in_order(fetcher):
    result = E.process(matches(3))
    assert type(result) is CommerceIntelligence and all(type(i) is EnrichedCommerceMatch for i in result.items)
    assert [i.title for i in result.items] == ["Lamp 0", "Lamp 1", "Lamp 2"]
    assert [i.match_score for i in result.items] == [98, 95, 92]
    assert result.items[0].page_type is PageType.PRODUCT and result.items[0].price.amount == 10.5
    assert result.summary.total_matches == 3 and result.summary.priced_matches == 3
    assert {u for u, _ in fetcher.calls} == {f"https://shop{i}.example/products/lamp" for i in range(3)}


def test_empty_matches_fetch_nothing_and_need_no_relevance_module(fetcher, monkeypatch):
    monkeypatch.delattr(quorvant.relevance, "classify_match_relevance")
    result = E.process([])
    assert result.items == [] and result.summary.total_matches == 0 and fetcher.calls == []
    with pytest.raises(ImportError):
        E.process(matches(1))


@pytest.mark.asyncio
@pytest.mark.parametrize("max_items, count", [(None, 5), (2, 2), (0, 0), (-1, 4), (9, 5)])
async def test_max_items_follows_the_slice_rules(fetcher, max_items, count):
    items = await E.enrich_matches_deep_async(matches(5), max_items)
    assert [i.match_score for i in items] == [98, 95, 92, 89, 86][:count]


@pytest.mark.asyncio
async def test_a_shared_link_is_fetched_once_and_each_match_keeps_its_own_data(fetcher):
    link = "https://www.google.com/url?q=https://shop.example/p%3Futm_source%3Dx"
    pair = [VisualMatch(title="First", link=link, price="$5"), VisualMatch(title="Second", link=link, price="€7")]
    items = await E.enrich_matches_deep_async(pair)
    assert fetcher.calls == [("https://shop.example/p", 5)]
    assert [(i.title, i.price.currency, i.match_score) for i in items] == [("First", "USD", 98), ("Second", "EUR", 95)]
    assert {i.original_url for i in items} == {link} and {i.direct_url for i in items} == {"https://shop.example/p"}


def test_labels_already_set_are_kept(fetcher, monkeypatch):
    calls = []
    real = quorvant.relevance.classify_match_relevance
    monkeypatch.setattr(quorvant.relevance, "classify_match_relevance", lambda item, ctx: calls.append(ctx) or real(item, ctx))
    result = E.process(matches(2))
    assert calls == [None, None] and result.items[0].relevance is quorvant.relevance.RelevanceLabel.HIGH


class LabellerFailed(Exception):
    pass


@pytest.mark.parametrize("in_loop", [False, True])
def test_process_with_and_without_a_running_loop(fetcher, monkeypatch, in_loop):
    threads = []
    real = quorvant.relevance.classify_match_relevance
    monkeypatch.setattr(quorvant.relevance, "classify_match_relevance",
                        lambda item, ctx: threads.append(threading.get_ident()) or real(item, ctx))  # fmt: skip

    async def inside():
        return E.process(matches(2))

    result = asyncio.run(inside()) if in_loop else E.process(matches(2))
    assert [i.title for i in result.items] == ["Lamp 0", "Lamp 1"]
    assert (threads[0] != threading.get_ident()) is in_loop


@pytest.mark.parametrize("in_loop", [False, True])
def test_an_exception_of_the_labeller_reaches_the_caller_unchanged(fetcher, monkeypatch, in_loop):
    error = LabellerFailed("no")

    def fail(item, ctx):
        raise error

    monkeypatch.setattr(quorvant.relevance, "classify_match_relevance", fail)

    async def inside():
        return E.process(matches(1))

    with pytest.raises(LabellerFailed) as e:
        asyncio.run(inside()) if in_loop else E.process(matches(1))
    assert e.value is error


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda: E.process((1,)), "list"),
        (lambda: E.process_async("x"), "list"),
        (lambda: E.enrich_matches_deep_async({}), "list"),
        (lambda: E.enrich_matches_deep_async([], "2"), "int or None"),
        (lambda: E.process([VisualMatch(title="t", link=None)]), "str"),
        (lambda: E.process([VisualMatch(title=None, link="https://a/")], fetcher=None), "str"),
        (lambda: E.process([VisualMatch(title="t", link="https://a/", price=5)], fetcher=None), "str or None"),
        (lambda: E.process([VisualMatch(title="t", link="https://a/", in_stock=1)], fetcher=None), "bool or None"),
        (lambda: E.process([], jobs="4"), "int"),
        (lambda: E.enrich_matches_deep_async([], first_rank=None), "int"),
    ],
)
def test_kind_words(call, kind):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == kind


def test_options_parse_threads_and_first_rank():
    pages = qc.PageArchive(EXAMPLES / "pages")
    one = E.process(example_matches(), fetcher=pages)
    four = E.process(example_matches(), fetcher=pages, jobs=4, per_host=1)
    assert four.model_dump_json() == one.model_dump_json()
    part = E.process(example_matches()[4:7], fetcher=pages, first_rank=5)  # a partition keeps its ranks
    assert [i.model_dump_json() for i in part.items] == [i.model_dump_json() for i in one.items[4:7]]
    with pytest.raises(ValueError):
        E.process([], jobs=-1)


def test_concurrency_bounds_the_fetches_of_the_batch(fetcher):
    fetcher.delay = 0.01
    E.process(matches(4), concurrency=1, timeout=3)
    assert fetcher.most_active == 1 and len(fetcher.calls) == 4
    assert {t for _, t in fetcher.calls} == {3}
    with pytest.raises(ValueError):
        E.process([], concurrency=-2)


def test_fetching_disabled(monkeypatch):
    monkeypatch.setattr(qc, "AsyncFetcher", None)
    items = E.process(matches(1)).items
    assert items[0].page_type is PageType.PRODUCT and items[0].brand == "Shop 0"  # from the service's data alone


@pytest.mark.asyncio
async def test_cancelling_process_async_cancels_the_pending_fetches(fetcher):
    fetcher.delay = 30
    task = asyncio.create_task(E.process_async(matches(3)))
    await asyncio.sleep(0.05)
    assert fetcher.active == 3
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(fetcher.cancelled) == 3 and fetcher.active == 0


def test_the_same_batch_gives_the_same_files_as_the_command_line(tool, tmp_path):
    pages = EXAMPLES / "pages"
    result = E.process(example_matches(), fetcher=qc.PageArchive(pages))
    cli = subprocess.run([tool, "enrich", str(EXAMPLES / "matches.json"), "--pages", str(pages)],
                         capture_output=True, check=True).stdout  # fmt: skip
    assert result.model_dump_json(indent=2, exclude_none=True).encode() + b"\n" == cli
    subprocess.run([tool, "enrich", str(EXAMPLES / "matches.json"), "--pages", str(pages),
                    "--json", str(tmp_path / "cli.json"), "--csv", str(tmp_path / "cli.csv")],
                   capture_output=True, check=True)  # fmt: skip
    assert qc.export_commerce_to_json(result, tmp_path / "py.json").read_bytes() == (tmp_path / "cli.json").read_bytes()
    assert qc.export_commerce_to_csv(result, tmp_path / "py.csv").read_bytes() == (tmp_path / "cli.csv").read_bytes()


def test_the_extended_profile_gives_what_the_tool_gives(tool):
    pages = EXAMPLES / "pages"
    result = E.process(example_matches(), fetcher=qc.PageArchive(pages), profile="extended")
    cli = subprocess.run([tool, "enrich", str(EXAMPLES / "matches.json"), "--pages", str(pages), "--profile", "extended"],
                         capture_output=True, check=True).stdout  # fmt: skip
    assert result.model_dump_json(indent=2, exclude_none=True).encode() + b"\n" == cli
    with pytest.raises(TypeError) as e:
        E.process([], profile=None)
    assert str(e.value) == "str"
    with pytest.raises(ValueError):
        E.process_async([], profile="fast")


def test_the_readmes_python_example_prints_what_the_tool_prints(tool, tmp_path):
    import os
    import pathlib
    import re
    import sys

    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    code = re.search(r"The whole pipeline, replaying.*?```python\n(.*?)```", readme, re.S).group(1)
    (tmp_path / "examples").symlink_to(EXAMPLES)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(qc.__file__).parents[2]))  # where this package came from
    out = subprocess.run([sys.executable, "-P", "-c", code], cwd=tmp_path, env=env, capture_output=True,
                         check=True).stdout  # fmt: skip
    cli = subprocess.run([tool, "enrich", "examples/matches.json", "--pages", "examples/pages"], cwd=tmp_path,
                         capture_output=True, check=True).stdout  # fmt: skip
    assert out == cli and (tmp_path / "out" / "commerce.csv").exists()
