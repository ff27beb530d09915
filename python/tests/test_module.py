"""The module as the host imports it: the tables and patterns with their
Python kinds, the version, silence at import, and help texts."""

import logging
import re
import subprocess
import sys

import quorvant.commerce as qc


def test_tables_have_the_python_kinds_and_entries():
    sets = ["MARKETPLACE_DOMAINS", "RESELLER_DOMAINS", "SOCIAL_DOMAINS", "EDITORIAL_DOMAINS", "PORTFOLIO_DOMAINS",
            "GENERIC_TITLES", "TRACKING_PARAMS"]  # fmt: skip
    assert [len(getattr(qc, n)) for n in sets] == [19, 10, 9, 6, 7, 12, 12]
    assert all(type(getattr(qc, n)) is set for n in sets)
    assert "x.com" in qc.SOCIAL_DOMAINS and "shoe" in qc.GENERIC_TITLES and "source" in qc.TRACKING_PARAMS
    assert qc.ARTICLE_PATH_PATTERNS[:2] == ("/blog", "/article") and len(qc.ARTICLE_PATH_PATTERNS) == 18
    assert (len(qc.PORTFOLIO_PATH_PATTERNS), len(qc.PORTFOLIO_KEYWORDS), len(qc.CATALOG_PATH_PATTERNS)) == (12, 8, 10)
    assert list(qc.CURRENCY_MAP.items())[:3] == [("$", "USD"), ("US$", "USD"), ("USD", "USD")]
    assert (qc.CURRENCY_MAP["¥"], qc.CURRENCY_MAP["CN¥"], len(qc.CURRENCY_MAP)) == ("JPY", "CNY", 17)


def test_patterns_are_compiled_with_their_flags():
    assert qc._LD_JSON_SCRIPT_PATTERN.flags & (re.DOTALL | re.IGNORECASE) == re.DOTALL | re.IGNORECASE
    page = '<SCRIPT type="Application/LD+JSON">\n{"a":\n1}</script><script type="application/ld+json">2</script>'
    assert qc._LD_JSON_SCRIPT_PATTERN.findall(page) == ['\n{"a":\n1}', "2"]
    assert qc._META_PROP_PATTERN.search('name="og:x"').group(1) == "og:x"
    assert qc._META_CONTENT_PATTERN.search("content=''").group(1) == ""


def test_import_is_silent_and_disables_the_fetch_logger():
    out = subprocess.run(
        [sys.executable, "-P", "-c", "import logging, quorvant.commerce; print(logging.getLogger('scrapling').disabled)"],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    assert (out.stdout, out.stderr) == ("True\n", "")
    assert logging.getLogger("scrapling").disabled


def test_version_and_docstrings():
    assert re.fullmatch(r"\d+\.\d+\.\d+", qc.__version__)
    for name in qc.__all__:
        obj = getattr(qc, name)
        if callable(obj) and not isinstance(obj, type(qc.MARKETPLACE_DOMAINS)):
            assert obj.__doc__, name
    assert qc.PriceNormalizer.parse.__text_signature__ == "(raw_price, currency_hint=None)"
