"""Shared fixtures. The tests import quorvant.commerce from PYTHONPATH (the
build tree's python/ folder, or an installed package)."""

import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"


@pytest.fixture
def tool():
    """Path of the command-line tool of the same build (QUORVANT_TOOL)."""
    path = os.environ.get("QUORVANT_TOOL")
    if not path:
        pytest.skip("QUORVANT_TOOL is not set")
    return path


@pytest.fixture
def commerce():
    import quorvant.commerce

    return quorvant.commerce
