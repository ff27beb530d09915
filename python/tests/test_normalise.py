"""Link unwrapping, price parsing and merchant classification from Python:
results as the host reads them, and the kind checks at the boundary."""

import pytest

import quorvant.models as models
from quorvant.commerce import MerchantClassifier, PriceNormalizer, URLUnwrapper


@pytest.mark.parametrize(
    "url, direct",
    [
        ("https://www.google.com/url?q=https://shop.example/p%3Fid%3D1%26utm_source%3Dx%26source%3Dy&sa=U",
         "https://shop.example/p?id=1"),
        ("https://www.google.com/url?url=https://a.example/x&ved=1", "https://a.example/x"),
        ("https://a.example/p?a=1&b=2&a=3#:~:text=foo", "https://a.example/p?a=1&a=3&b=2"),
        ("HTTPS://Shop.Example/p?v=a/b", "https://Shop.Example/p?v=a%2Fb"),
        ("", ""),
        ("https://café.example/ü?q=ß", "https://café.example/ü?q=%C3%9F"),
    ],
)
def test_unwrap(url, direct):
    assert URLUnwrapper.unwrap(url) == direct


def test_extract_domain_and_bracket_error():
    assert URLUnwrapper.extract_domain("https://WWW.Shop.Example:8080/x") == "shop.example:8080"
    assert URLUnwrapper.extract_domain("shop.example/x") == ""
    with pytest.raises(ValueError):
        URLUnwrapper.unwrap("https://[::1/x")


@pytest.mark.parametrize(
    "raw, hint, amount, currency, stripped",
    [
        ("$1,299.00", None, 1299.0, "USD", "$1,299.00"),
        ("1.299,00 €", None, 1299.0, "EUR", "1.299,00 €"),
        ("12,5", None, 125.0, "USD", "12,5"),
        ("19.99", "eur", 19.99, "EUR", "19.99"),
        ("£5", "USD", 5.0, "GBP", "£5"),
        ("2.675", None, 2.67, "USD", "2.675"),
        ("  $5  ", None, 5.0, "USD", "$5"),
        ("12 chf", None, 12.0, "CHF", "12 chf"),
    ],
)
def test_price_builds_the_hosts_record(raw, hint, amount, currency, stripped):
    p = PriceNormalizer.parse(raw, hint)
    assert type(p) is models.NormalizedPrice
    assert (p.raw, p.amount, p.currency) == (stripped, amount, currency)
    assert type(p.amount) is float


@pytest.mark.parametrize("raw", [None, "", "   ", "N/A", "1.234.567", "1\u00a0234,56"])
def test_price_nothing(raw):
    assert PriceNormalizer.parse(raw) is None


def test_price_pattern_is_a_compiled_pattern_of_the_same_text():
    pattern = PriceNormalizer.PRICE_PATTERN
    assert pattern.groups == 3 and pattern.flags & 2  # re.IGNORECASE
    assert pattern.search("from 1,234.56 eur").group(2) == "1,234.56"
    assert pattern.search("1,,234").group(2) == "1"


@pytest.mark.parametrize(
    "args, member",
    [
        (("www.amazon.co.uk",), "MAJOR_MARKETPLACE"),
        (("stockx.com", "x"), "RESELLER_SPECIALIST"),
        (("shop.acme-tools.com", "", "Acme"), "OFFICIAL_BRAND"),
        (("harborloom.com", "Weekender", None, "Harbor Loom"), "OFFICIAL_BRAND"),
        (("", "anything"), "UNVERIFIED"),
        (("ab.com", "ab"), "UNVERIFIED"),
    ],
)
def test_classify_gives_the_hosts_member(args, member):
    assert MerchantClassifier.classify(*args) is getattr(models.MerchantCategory, member)


def test_sld_and_match():
    assert MerchantClassifier._extract_sld("www.shop.example.co.uk") == "example"
    assert MerchantClassifier._is_match("harborloom", "Harbor & Loom") is True
    assert MerchantClassifier._is_match("harborloom", "") is False


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda: URLUnwrapper.unwrap(None), "str"),
        (lambda: URLUnwrapper.unwrap(b"https://a"), "str"),
        (lambda: URLUnwrapper.extract_domain(3), "str"),
        (lambda: PriceNormalizer.parse(12.5), "str or None"),
        (lambda: PriceNormalizer.parse("12", 1), "str or None"),
        (lambda: MerchantClassifier.classify(None), "str"),
        (lambda: MerchantClassifier.classify("a.com", None), "str"),
        (lambda: MerchantClassifier.classify("a.com", "", 1), "str or None"),
        (lambda: MerchantClassifier.classify("a.com", "", None, 1), "str or None"),
        (lambda: MerchantClassifier._extract_sld(1), "str"),
        (lambda: MerchantClassifier._is_match("a", None), "str"),
    ],
)
def test_kind_words(call, kind):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == kind


def test_keywords_and_missing_argument():
    assert PriceNormalizer.parse(raw_price="5", currency_hint="€").currency == "EUR"
    assert MerchantClassifier.classify(domain="ebay.de", title="t").name == "MAJOR_MARKETPLACE"
    with pytest.raises(TypeError):
        URLUnwrapper.unwrap()
