"""A host with its own quorvant package gets the module by placing the built
commerce folder inside it; the module then builds and reads the host's own
records, enumerations, currency pattern and relevance labels."""

import pathlib
import shutil
import subprocess
import sys
import textwrap

import quorvant.commerce

HOST_MODELS = '''
import dataclasses, enum, json
from typing import Any, Optional

class MerchantCategory(enum.Enum):
    MAJOR_MARKETPLACE = "MARKETPLACE"
    RESELLER_SPECIALIST = "RESELLER"
    OFFICIAL_BRAND = "BRAND"
    UNVERIFIED = "OTHER"
    DIRECT = "direct"          # a member of the host's own

class PageType(enum.Enum):
    PRODUCT = 1
    MARKETPLACE = 2
    SOCIAL = 3
    ARTICLE = 4
    PORTFOLIO = 5
    UNCATEGORIZED = 6

class StockStatus(enum.Enum):
    IN_STOCK = "yes"
    OUT_OF_STOCK = "no"
    PREORDER = "later"

class ItemCondition(enum.Enum):
    NEW = "n"
    USED = "u"
    REFURBISHED = "r"

@dataclasses.dataclass
class HostMatch:           # the module reads only attributes
    title: str
    link: str
    source: Optional[str] = None
    price: Optional[str] = None
    currency: Optional[str] = None
    thumbnail: Optional[str] = None
    in_stock: Optional[bool] = None

@dataclasses.dataclass
class NormalizedPrice:
    raw: str
    amount: float
    currency: str

@dataclasses.dataclass
class EnrichedCommerceMatch:
    title: str
    direct_url: str
    original_url: str
    merchant_name: str
    match_score: int
    page_type: PageType
    price: Any = None
    merchant_category: Any = None
    thumbnail: Any = None
    brand: Any = None
    sku: Any = None
    condition: Any = None
    stock_status: Any = None
    primary_image_url: Any = None
    shipping_info: Any = None
    relevance: Any = None

@dataclasses.dataclass
class CommerceSummary:
    total_matches: int = 0
    currency: str = "USD"
    note: str = "host summary"

@dataclasses.dataclass
class CommerceIntelligence:
    summary: Any = None
    items: list = dataclasses.field(default_factory=list)
'''

HOST_RELEVANCE = '''
import enum
from quorvant.models import CommerceSummary

class Label(enum.Enum):
    TOP = "top"

def classify_match_relevance(item, context):
    return Label.TOP

def recompute_market_summary(items, seed):
    return CommerceSummary(total_matches=seed.total_matches, currency=seed.currency, note=f"{len(items)} items")
'''

HOST_PARSER = 'CURRENCY_TOKEN_PATTERN = ' + repr(__import__("quorvant.parser").parser.CURRENCY_TOKEN_PATTERN) + "\n"

SCRIPT = '''
import quorvant, quorvant.commerce as qc, quorvant.models as m
from quorvant.models import HostMatch
assert quorvant.__file__.startswith(HOST), quorvant.__file__
p = qc.PriceNormalizer.parse("12,99 €")
assert type(p) is m.NormalizedPrice and (p.amount, p.currency) == (12.99, "EUR"), p
assert qc.MerchantClassifier.classify("www.ebay.de") is m.MerchantCategory.MAJOR_MARKETPLACE
r = qc.CommerceEnricher.process([HostMatch(title="Lamp", link="https://lamps.example/products/lamp", price="$30")],
                                fetcher=None)
assert type(r) is m.CommerceIntelligence and r.summary.note == "1 items", r
item = r.items[0]
assert type(item) is m.EnrichedCommerceMatch and item.page_type is m.PageType.PRODUCT, item
assert item.stock_status is m.StockStatus.IN_STOCK and type(item.price) is m.NormalizedPrice, item
assert item.relevance.value == "top"
out = qc.export_commerce_to_csv(r, OUT)
print(out.read_text().splitlines()[1])
'''


def _host(root, **modules):
    """A host package `quorvant` under `root` with the given modules (name to
    text) and the built commerce folder inside it; returns `root`."""
    package = root / "quorvant"
    package.mkdir(parents=True)
    for name, text in modules.items():
        (package / f"{name}.py").write_text(text)
    shutil.copytree(pathlib.Path(quorvant.commerce.__file__).parent, package / "commerce",
                    ignore=shutil.ignore_patterns("__pycache__"))  # fmt: skip
    return root


def _run(host, script):
    return subprocess.run([sys.executable, "-P", "-c", script], env={"PYTHONPATH": str(host)},
                          capture_output=True, text=True)  # fmt: skip


def test_the_commerce_folder_inside_a_host_package(tmp_path):
    host = _host(tmp_path / "host", __init__='"""The host\'s own package."""\n', models=HOST_MODELS,
                 relevance=HOST_RELEVANCE, parser=HOST_PARSER)  # fmt: skip
    script = f"HOST = {str(host)!r}\nOUT = {str(tmp_path / 'out.csv')!r}\n" + textwrap.dedent(SCRIPT)
    out = _run(host, script)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "98%,top,1,,,,Lamp,30.0,USD,yes,lamps.example,BRAND,https://lamps.example/products/lamp,https://lamps.example/products/lamp,\n"


def test_the_hosts_own_currency_token_pattern_is_used(tmp_path):
    host = _host(tmp_path / "host", __init__="", models=HOST_MODELS, relevance=HOST_RELEVANCE,
                 parser='CURRENCY_TOKEN_PATTERN = r"zł|kr|(?<![A-Za-z])(?:PLN|SEK)(?![A-Za-z])"\n')  # fmt: skip
    script = textwrap.dedent('''
        import quorvant.commerce as qc
        show = lambda p: None if p is None else (p.raw, p.amount, p.currency)
        print(show(qc.PriceNormalizer.parse("1 299,50 zł")), show(qc.PriceNormalizer.parse("€12")),
              show(qc.PriceNormalizer.parse("12 kr", "EUR")), qc.PriceNormalizer.PRICE_PATTERN.pattern[:8])
    ''')  # fmt: skip
    out = _run(host, script)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "('1 299,50 zł', 1299.5, 'ZŁ') ('€12', 12.0, 'USD') ('12 kr', 12.0, 'KR') (?:(zł|k\n"


def test_a_currency_pattern_that_is_not_str_fails_the_import(tmp_path):
    host = _host(tmp_path, models=HOST_MODELS, parser="CURRENCY_TOKEN_PATTERN = 42\n")
    out = _run(host, "import quorvant.commerce")
    assert out.returncode == 1 and out.stderr.endswith("TypeError: str\n")
