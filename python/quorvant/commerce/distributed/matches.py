"""Reading the matches that ``enrich`` takes: a JSON array of match objects,
an object holding that array under "visual_matches", or JSON lines."""

from __future__ import annotations

import json
from typing import Any, List

from quorvant import models


class InputError(ValueError):
    """Malformed input, found before any work starts."""


def _where(position: int, name: str = "") -> str:
    return f"match {position}" + (f', "{name}"' if name else "")


def _text(obj: dict, key: str, position: int, name: str, required: bool = False) -> Any:
    value = obj.get(key)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise InputError(f"{_where(position, name)}: {'str' if required else 'str or None'}")
    return value


def _match(value: Any, position: int):
    if not isinstance(value, dict):
        raise InputError(f"{_where(position)}: dict")
    title = _text(value, "title", position, "title", required=True)
    link = _text(value, "link", position, "link", required=True)
    source = _text(value, "source", position, "source")
    currency = _text(value, "currency", position, "currency")
    thumbnail = _text(value, "thumbnail", position, "thumbnail")
    in_stock = value.get("in_stock")
    if in_stock is not None and not isinstance(in_stock, bool):
        raise InputError(f"{_where(position, 'in_stock')}: bool or None")
    price = value.get("price")
    if isinstance(price, dict):
        # The service's structured form: {"value": "$189.00", "currency": "$"}.
        price_text = _text(price, "value", position, "price.value")
        price_currency = _text(price, "currency", position, "price.currency")
        if currency is None:
            currency = price_currency
    else:
        price_text = _text(value, "price", position, "price")
    return models.VisualMatch(
        title=title, link=link, source=source, price=price_text, currency=currency,
        thumbnail=thumbnail, in_stock=in_stock,
    )  # fmt: skip


def _loads_line(text: str, number: int) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise InputError(f"line {number}, column {e.colno}: {e.msg}") from None


def read_matches(data: bytes) -> List:
    """The matches of ``data`` as the host's ``VisualMatch`` records, in
    order. Raises InputError naming the match and field at fault."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError(f"invalid UTF-8 at byte {e.start}") from None
    try:
        doc = json.loads(text)
        whole = True
    except json.JSONDecodeError:
        whole = False
    if whole:
        if isinstance(doc, list):
            return [_match(v, i + 1) for i, v in enumerate(doc)]
        if isinstance(doc, dict) and "visual_matches" in doc:
            if not isinstance(doc["visual_matches"], list):
                raise InputError('"visual_matches": expected list')
            return [_match(v, i + 1) for i, v in enumerate(doc["visual_matches"])]
        if isinstance(doc, dict):
            return [_match(doc, 1)]
        raise InputError('expected a list of matches, an object with "visual_matches", or JSON lines')
    matches = []
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip(" \t\r"):
            continue
        matches.append(_match(_loads_line(line, number), len(matches) + 1))
    return matches
