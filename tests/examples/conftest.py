"""Fixtures of the example tests: a copy of examples/ and a loopback broker."""
import pytest

from example_run import Copy
from tavexrun import Broker


@pytest.fixture
def examples():
    c = Copy()
    yield c
    c.remove()


@pytest.fixture
def broker():
    b = Broker()
    yield b
    b.stop()
