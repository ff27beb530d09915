"""Page metadata from Python: discovery results as dicts, the metadata dict
with the host's records and members, and the kind checks."""

import pytest

import quorvant.models as models
from quorvant.commerce import DestinationMetadataParser as P

PAGE = (
    "<html><head><title>  Waxed   Weekender </title>"
    '<meta property="og:image" content="https://cdn.example/w.jpg">'
    '<meta name="Author" content="">'
    '<script type="application/ld+json">{"@context": "https://schema.org", "@graph": ['
    '{"@type": "Product", "name": "Weekender", "sku": 42, "brand": {"name": "Harbor"},'
    ' "offers": {"price": "189.00", "priceCurrency": "USD", "availability": "https://schema.org/InStock"},'
    ' "weight": 1.5, "tags": [true, null]}]}</script>'
    "</head><body>" + "x" * 200 + "</body></html>"
)


def test_discovery_results_are_plain_python_values():
    products = P._find_ld_json_products(PAGE)
    assert len(products) == 2 and products[0] == products[1]  # a @graph is walked twice
    assert list(products[0]) == ["@type", "name", "sku", "brand", "offers", "weight", "tags"]
    assert products[0]["sku"] == 42 and products[0]["weight"] == 1.5 and products[0]["tags"] == [True, None]
    assert P._extract_meta_tags(PAGE) == {"og:image": "https://cdn.example/w.jpg"}  # empty content dropped
    assert P._extract_html_title(PAGE) == "Waxed Weekender"
    assert P._extract_html_title("<p>none</p>") is None
    assert P._find_next_data_product(PAGE) is None


def test_parse_metadata_gives_the_twelve_keys_with_host_values():
    meta = P.parse_metadata(PAGE, "https://www.harbor.example/products/weekender", "Bag", "Harbor", None, None, 2)
    assert list(meta) == [
        "title", "merchant_name", "brand", "sku", "price", "stock_status", "condition",
        "primary_image_url", "shipping_info", "page_type", "match_score", "fetch_source",
    ]  # fmt: skip
    assert meta["page_type"] is models.PageType.PRODUCT
    assert meta["stock_status"] is models.StockStatus.IN_STOCK
    assert type(meta["price"]) is models.NormalizedPrice
    assert (meta["price"].raw, meta["price"].amount) == ("189.00 USD", 189.0)
    assert (meta["sku"], meta["brand"], meta["fetch_source"]) == ("42", "Harbor", "ld_json")
    assert meta["match_score"] == 95 and meta["shipping_info"] is None


def test_initial_price_is_read_by_attribute():
    class Price:  # any object with amount and currency
        amount = 20
        currency = "EUR"

    meta = P.parse_metadata(None, "https://shop.example/x", initial_price=Price(), rank=17)
    assert (meta["price"].raw, meta["price"].amount, meta["match_score"]) == ("20.00 EUR", 20.0, 50)
    assert P.parse_metadata(None, "https://shop.example/x", initial_price=0)["price"] is None  # false: no price


@pytest.mark.parametrize(
    "kwargs, kind",
    [
        (dict(html=1), "str or None"),
        (dict(direct_url=None), "str"),
        (dict(initial_title=None), "str"),
        (dict(initial_merchant=3), "str"),
        (dict(initial_stock=1), "bool or None"),
        (dict(rank="1"), "int"),
        (dict(rank=None), "int"),
    ],
)
def test_parse_metadata_kind_words(kwargs, kind):
    args = dict(html=None, direct_url="https://a.example/")
    args.update(kwargs)
    with pytest.raises(TypeError) as e:
        P.parse_metadata(**args)
    assert str(e.value) == kind


@pytest.mark.parametrize("op", ["_find_ld_json_products", "_find_next_data_product", "_extract_meta_tags", "_extract_html_title"])
def test_discovery_needs_str(op):
    with pytest.raises(TypeError) as e:
        getattr(P, op)(None)
    assert str(e.value) == "str"


def test_page_data_of_the_wrong_kind_raises_type_error():
    page = ('<script type="application/ld+json">{"@type": "Product", "offers": ["text"]}</script>' + " " * 200)
    with pytest.raises(TypeError):
        P.parse_metadata(page, "https://a.example/p")


def test_extended_profile_is_a_keyword_and_reads_more_sources():
    page = (
        "<html><head><title>Lamp</title>"
        '<meta property="og:price:amount" content="30.00"><meta property="og:price:currency" content="PLN">'
        "</head><body>" + "x" * 200 + "</body></html>"
    )
    link = "https://shop.example/p/lamp"
    assert P.parse_metadata(page, link)["price"] is None
    assert P.parse_metadata(page, link, profile="standard") == P.parse_metadata(page, link)
    meta = P.parse_metadata(page, link, profile="extended")
    assert (meta["price"].amount, meta["price"].currency) == (30.0, "PLN")
    with pytest.raises(ValueError):
        P.parse_metadata(page, link, profile="fast")
    with pytest.raises(TypeError):
        P.parse_metadata(page, link, None, None, None, None, 1, "extended")  # keyword only
