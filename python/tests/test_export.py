"""CSV and JSON export of a result built from the host's records."""

import pytest

from quorvant.commerce import export_commerce_to_csv, export_commerce_to_json
from quorvant.models import (
    CommerceIntelligence, CommerceSummary, EnrichedCommerceMatch, MerchantCategory, NormalizedPrice, PageType,
)  # fmt: skip
from quorvant.relevance import RelevanceLabel

HEADER = (
    "Match Score,Relevance,Page Type,Brand,SKU,Condition,Title,Price Amount,Currency,Stock Status,"
    "Merchant Name,Merchant Category,Direct URL,Original URL,Primary Image URL\r\n"
)


def item(**fields):
    base = dict(title="Bag", direct_url="https://a.example/p", original_url="https://g.example/u",
                merchant_name="A", match_score=98, page_type=PageType.PRODUCT)  # fmt: skip
    base.update(fields)
    return EnrichedCommerceMatch(**base)


def test_csv_rows(tmp_path):
    result = CommerceIntelligence(summary=CommerceSummary(total_matches=3), items=[
        item(title='Big "Bag", waxed\nnew', price=NormalizedPrice(raw="20", amount=20, currency="EUR"),
             merchant_category=MerchantCategory.OFFICIAL_BRAND, relevance=RelevanceLabel.HIGH, brand=""),
        item(match_score=0, page_type=PageType.ARTICLE, title="=cmd()", merchant_name=None),
    ])  # fmt: skip
    target = tmp_path / "new" / "dir" / "out.csv"
    written = export_commerce_to_csv(result, target)
    assert written == target.resolve() and written.is_absolute()
    assert target.read_bytes().decode("utf-8") == HEADER + (
        '98%,high,product,,,,"Big ""Bag"", waxed\nnew",20.0,EUR,,A,official_brand,'
        "https://a.example/p,https://g.example/u,\r\n"
        "0%,,article,,,,'=cmd(),,,,,,https://a.example/p,https://g.example/u,\r\n"
    )


def test_csv_of_no_items_and_relative_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    written = export_commerce_to_csv(CommerceIntelligence(), "x.csv")
    assert written == tmp_path.resolve() / "x.csv"
    assert (tmp_path / "x.csv").read_bytes() == HEADER.encode()


@pytest.mark.parametrize(
    "fields, kind",
    [
        (dict(title=None), "str"),
        (dict(match_score="98"), "int"),
        (dict(brand=5), "str or None"),
        (dict(price=NormalizedPrice(raw="1", amount=1.0, currency=None)), "str"),
        (dict(direct_url=b"x"), "str"),
    ],
)
def test_csv_kind_words_and_previous_file_kept(tmp_path, fields, kind):
    target = tmp_path / "out.csv"
    target.write_text("previous")
    with pytest.raises(TypeError) as e:
        export_commerce_to_csv(CommerceIntelligence(items=[item(**fields)]), target)
    assert str(e.value) == kind
    assert target.read_text() == "previous"


def test_csv_items_must_be_a_list(tmp_path):
    with pytest.raises(TypeError) as e:
        export_commerce_to_csv(CommerceIntelligence(items=(item(),)), tmp_path / "x.csv")
    assert str(e.value) == "list"


def test_json_is_the_records_own_rendering(tmp_path):
    result = CommerceIntelligence(items=[item(price=NormalizedPrice(raw="1e16", amount=1e16, currency="USD"))])
    written = export_commerce_to_json(result, tmp_path / "a" / "out.json")
    text = written.read_text(encoding="utf-8")
    assert text == result.model_dump_json(indent=2, exclude_none=True) and not text.endswith("\n")
    assert '\n  "summary": {\n    "total_matches": 0,' in text and "null" not in text and "1e+16" in text


def test_exports_write_what_the_path_names(tmp_path, capfd):
    import os
    import threading

    result = CommerceIntelligence(items=[item()])
    expected = result.model_dump_json(indent=2, exclude_none=True)
    with pytest.raises(IsADirectoryError):
        export_commerce_to_json(result, tmp_path)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    export_commerce_to_json(result, fifo)
    reader.join()
    assert got == [expected] and fifo.is_fifo()
    log = tmp_path / "app.log"
    log.write_text("earlier\n")
    fd = os.open(log, os.O_WRONLY | os.O_APPEND)
    try:
        export_commerce_to_csv(result, f"/dev/fd/{fd}")
    finally:
        os.close(fd)
    assert log.read_bytes().startswith(b"earlier\n" + HEADER.encode())
    export_commerce_to_json(result, "-")
    assert capfd.readouterr().out == expected
