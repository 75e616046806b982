"""Typing names of the stand-in host package."""

from typing import Any, Self, Tuple, Unpack

TupleAny = Tuple[Any, ...]

__all__ = ["Self", "TupleAny", "Unpack"]
