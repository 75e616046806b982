"""Row classes as the native result-fetching module uses them."""

from typing import Generic, TypeVarTuple

from velmora.engine._recordbase import BaseRow
from velmora.util.typing import Unpack

_Ts = TypeVarTuple("_Ts")


class Row(BaseRow, Generic[Unpack[_Ts]]):
    """A result row: BaseRow, subscriptable as a generic (Row[int, str])."""

    __slots__ = ()

    def _filter_on_values(self, processor_filters):
        """The row's uniqueness key: each value passed through its filter
        (None keeps the value)."""
        return tuple(
            value if f is None else f(value) for f, value in zip(processor_filters, self._data)
        )

    def __eq__(self, other):
        return tuple(self) == (tuple(other) if isinstance(other, BaseRow) else other)

    def __ne__(self, other):
        return not self == other

    __hash__ = BaseRow.__hash__

    def __repr__(self):
        return f"Row{self._data!r}"


class RowMapping:
    """Mapping view of a row (only its name is needed here)."""

    __slots__ = ("_row",)

    def __init__(self, row):
        self._row = row
