"""The HTML report and the loader of saved results, from the host's records."""

import subprocess

import pytest

from quorvant.commerce import export_commerce_to_html, export_commerce_to_json, load_commerce_from_json
from quorvant.models import (
    CommerceIntelligence, CommerceSummary, EnrichedCommerceMatch, ItemCondition, MerchantCategory, NormalizedPrice,
    PageType, StockStatus,
)  # fmt: skip
from quorvant.relevance import RelevanceLabel


def sample():
    full = EnrichedCommerceMatch(
        title='Lamp "Ö" <b>', direct_url="https://shop.example/p", original_url="javascript:alert(1)",
        price=NormalizedPrice(raw="€1.299,50", amount=1299.5, currency="EUR"), merchant_name="Shop",
        merchant_category=MerchantCategory.OFFICIAL_BRAND, thumbnail="https://img.example/t.jpg", match_score=87,
        page_type=PageType.PRODUCT, brand="Acme", sku="A-1", condition=ItemCondition.NEW,
        stock_status=StockStatus.IN_STOCK, primary_image_url="https://img.example/p.jpg",
    )  # fmt: skip
    full.relevance = RelevanceLabel.HIGH
    bare = EnrichedCommerceMatch(title="Plain", direct_url="https://b.example/", original_url="https://b.example/",
                                 merchant_name="", match_score=0, page_type=PageType.SOCIAL)  # fmt: skip
    summary = CommerceSummary(total_matches=2, currency="EUR", priced_matches=1, min_price=1299.5,
                              max_price=1299.5, median_price=1299.5, average_price=1299.5, in_stock_matches=1,
                              product_pages=1)  # fmt: skip
    return CommerceIntelligence(summary=summary, items=[full, bare])


def test_saved_result_reads_back_as_host_records(tmp_path):
    result = sample()
    loaded = load_commerce_from_json(export_commerce_to_json(result, tmp_path / "r.json"))
    assert loaded == result
    assert loaded.items[0].relevance is RelevanceLabel.HIGH and loaded.items[1].relevance is None


@pytest.mark.parametrize("offline", [False, True])
def test_report_is_the_tools_report_of_the_same_result(tmp_path, tool, offline):
    result = sample()
    written = export_commerce_to_html(result, tmp_path / "new" / "report.html", offline=offline)
    assert written == (tmp_path / "new" / "report.html").resolve()
    export_commerce_to_json(result, tmp_path / "r.json")
    args = [tool, "report", str(tmp_path / "r.json"), "--html", str(tmp_path / "tool.html")]
    subprocess.run(args + (["--offline"] if offline else []), check=True, stdout=subprocess.DEVNULL)
    page = written.read_text(encoding="utf-8")
    assert page == (tmp_path / "tool.html").read_text(encoding="utf-8")
    assert page.count('<article class="card"') == 2
    assert ("<img " in page) != offline
    assert 'href="javascript:' not in page and "&lt;b&gt;" in page


def test_errors(tmp_path):
    bad = tmp_path / "bad.json"
    head = '{"summary": {"total_matches": 0, "currency": "USD", "priced_matches": 0, "in_stock_matches": 0, '
    head += '"product_pages": 0}, "items": '
    cases = [
        (b'{"summary": ', ValueError, "invalid JSON"),
        (b'"\xff"', ValueError, "invalid JSON"),
        ((head + "[{}]}").encode(), ValueError, "items[0].title: missing"),
        ((head + '[{"title": 1}]}').encode(), TypeError, "str"),
        ((head + "{}}").encode(), TypeError, "list"),
    ]
    for text, kind, message in cases:
        bad.write_bytes(text)
        with pytest.raises(kind) as e:
            load_commerce_from_json(bad)
        assert str(e.value) == message, text
    with pytest.raises(FileNotFoundError):
        load_commerce_from_json(tmp_path / "missing.json")
    with pytest.raises(TypeError, match="^bool$"):
        export_commerce_to_html(sample(), tmp_path / "x.html", offline="yes")
