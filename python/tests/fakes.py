"""Small stand-ins for the tests: a Python fetcher that records its calls,
and the matches of the bundled example."""

import asyncio
import json

from conftest import EXAMPLES
from quorvant.models import VisualMatch


class Response:
    def __init__(self, body):
        self.body = body


class RecordingFetcher:
    """An AsyncFetcher in Python: ``pages`` maps link -> bytes, a Response, an
    exception to raise, or a number of seconds to sleep first (then a page)."""

    def __init__(self, pages=None, delay=0.0):
        self.pages = pages or {}
        self.delay = delay
        self.calls = []
        self.active = 0
        self.most_active = 0
        self.cancelled = []

    async def get(self, url, timeout=5):
        self.calls.append((url, timeout))
        self.active += 1
        self.most_active = max(self.most_active, self.active)
        try:
            page = self.pages.get(url, b"<html>" + url.encode() + b"</html>")
            if isinstance(page, tuple):  # (seconds, page)
                await asyncio.sleep(page[0])
                page = page[1]
            elif self.delay:
                await asyncio.sleep(self.delay)
            if isinstance(page, BaseException):
                raise page
            return page if isinstance(page, Response) or page is None else Response(page)
        except asyncio.CancelledError:
            self.cancelled.append(url)
            raise
        finally:
            self.active -= 1


def match_of(d):
    """A VisualMatch from the search service's JSON form, as the tool reads it."""
    price, currency = d.get("price"), d.get("currency")
    if isinstance(price, dict):
        price, currency = price.get("value"), currency or price.get("currency")
    return VisualMatch(title=d.get("title", ""), link=d["link"], source=d.get("source"), price=price,
                       currency=currency, thumbnail=d.get("thumbnail"), in_stock=d.get("in_stock"))  # fmt: skip


def example_matches():
    with open(EXAMPLES / "matches.json", encoding="utf-8") as f:
        return [match_of(d) for d in json.load(f)["visual_matches"]]


async def ticking(stop):
    """Counts how often the loop got to run it until ``stop`` is set."""
    ticks = 0
    while not stop.is_set():
        ticks += 1
        await asyncio.sleep(0.01)
    return ticks
