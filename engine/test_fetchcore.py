"""Result fetching: the module, the row-making strategies, the getters, de-duplication
and exactly-one-row fetching, through a small host result class."""

import collections.abc
import enum
import gc
import operator
import sys
import textwrap
import traceback
import typing
import weakref
from typing import Any, Union

import pytest
from hypothesis import example, given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora import exc
from velmora.engine import _fetchcore
from velmora.engine._fetchcore import _NO_ROW, BaseResultInternal, _list_map, _NoRow
from velmora.engine.row import Row, RowMapping
from velmora.util import HasMemoized_ro_memoized_attribute
from velmora.util.typing import TupleAny, Unpack

NAME = "velmora.engine._fetchcore"
PREFIX = NAME + "."


# ---------------------------------------------------------------------------
# The host side: metadata and a result class over a list of raw rows


class Metadata:
    """Result metadata as the strategies read it."""

    def __init__(self, keys=("a", "b"), processors=None, tuplefilter=None, unique_filters=None):
        self._key_to_index = {k: i for i, k in enumerate(keys)}
        self._effective_processors = processors
        self._tuplefilter = tuplefilter
        self.unique_filters = unique_filters
        self.created_for = []
        if unique_filters is None:
            self._create_unique_filters = None

    def _create_unique_filters(self, result):
        self.created_for.append(result)
        return self.unique_filters

    def _key_not_found(self, key, attribute):
        raise (AttributeError if attribute else KeyError)(key)


class Result(BaseResultInternal):
    """A result over `raw`, recording every hook call in `calls`."""

    _source_supports_scalars = False
    _row_logging_fn = None
    _yield_per = None
    default_batch = 2  # what _fetchmany_impl() returns without a size
    iter_kind = iter  # what _fetchiter_impl() wraps the rows in

    def __init__(self, raw=(), metadata=None, **attrs):
        self.raw = list(raw)
        self.calls = []
        self._metadata = Metadata() if metadata is None else metadata
        for name, value in attrs.items():
            setattr(self, name, value)

    def _take(self, n):
        if n >= len(self.raw):
            rows, self.raw = self.raw, []  # the hook's own list, as drivers return it
        else:
            rows, self.raw = self.raw[:n], self.raw[n:]
        return rows

    def _fetchiter_impl(self):
        self.calls.append("iter")
        return self.iter_kind(self._take(len(self.raw)))

    def _fetchone_impl(self, hard_close=False):
        self.calls.append(("one", hard_close))
        return self.raw.pop(0) if self.raw else None

    def _fetchmany_impl(self, size=None):
        self.calls.append(("many", size))
        return self._take(self.default_batch if size is None else max(size, 0))

    def _fetchall_impl(self):
        self.calls.append("all")
        return self._take(len(self.raw))

    def _soft_close(self, hard=False):
        self.calls.append(("close", hard))


def data(rows):
    """The values of made rows (raw values stay as they are)."""
    return [r._data if isinstance(r, Row) else r for r in rows]


def entries(excinfo):
    return [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)]


# Every way of fetching, each returning the list of rows it gave until the
# source was empty.
def fetch_onerow(r):
    out = []
    while (row := r._onerow_getter(r)) is not _NO_ROW:
        out.append(row)
    return out


def fetch_next(r):
    out = []
    while True:
        try:
            out.append(r._next_impl())
        except StopIteration:
            return out


def fetch_iter(r):
    return list(r._iter_impl())


def fetch_many(r):
    out = []
    while batch := r._manyrow_getter(r, 2):
        out.extend(batch)
    return out


def fetch_all(r):
    return list(r._allrows())


FETCHERS = {
    "onerow": fetch_onerow,
    "next": fetch_next,
    "iter": fetch_iter,
    "many": fetch_many,
    "all": fetch_all,
}
fetchers = pytest.mark.parametrize("fetch", list(FETCHERS.values()), ids=list(FETCHERS))


# ---------------------------------------------------------------------------
# The module


def test_module_globals():
    m = _fetchcore
    assert m._is_compiled() is True
    assert m.__test__ == {}
    assert m.Callable is collections.abc.Callable and m.Iterator is collections.abc.Iterator
    assert m.Sequence is collections.abc.Sequence and m.Enum is enum.Enum and m.operator is operator
    for name in ["Any", "cast", "Generic", "Literal", "overload", "TYPE_CHECKING", "TypeVar", "Union"]:
        assert getattr(m, name) is getattr(typing, name)
    assert m.Row is Row and m.RowMapping is RowMapping and m.exc is exc
    assert m.HasMemoized_ro_memoized_attribute is HasMemoized_ro_memoized_attribute
    assert m.Self is typing.Self and m.TupleAny is TupleAny and m.Unpack is Unpack
    # names only for type checking, and the internal functions, are not bound
    for name in ["_ProcessorsType", "Result", "ResultMetaData", "_apply_processors",
                 "_apply_unique_strategy"]:
        assert not hasattr(m, name)


def test_type_aliases():
    m = _fetchcore
    assert m._RowData == Row[Unpack[TupleAny]] | RowMapping | Any
    assert (m._R.__name__, m._R.__bound__) == ("_R", m._RowData)
    assert (m._T.__name__, m._T.__bound__) == ("_T", Any)
    assert m._InterimRowType == Union[m._R, TupleAny]
    assert m._UniqueFilterType == collections.abc.Callable[[Any], Any]
    assert m._UniqueFilterStateType == tuple[set[Any], m._UniqueFilterType | None]


def test_failed_host_import_can_be_retried():
    code = textwrap.dedent("""
        import sys, traceback
        import velmora.engine.row as row
        mapping = row.RowMapping
        del row.RowMapping
        try:
            import velmora.engine._fetchcore
        except ImportError as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            print(e, "|", last.name, last.lineno, last.filename)
        assert "velmora.engine._fetchcore" not in sys.modules
        row.RowMapping = mapping
        from velmora.engine._fetchcore import BaseResultInternal, _NO_ROW
        print(BaseResultInternal.__qualname__, _NO_ROW)
    """)
    out = run_child(code).splitlines()
    assert out == [
        "cannot import name RowMapping | init velmora.engine._fetchcore 25 velmora/engine/_fetchcore",
        "BaseResultInternal _NoRow._NO_ROW",
    ]


def test_no_row_sentinel():
    assert issubclass(_NoRow, enum.Enum) and list(_NoRow) == [_NoRow._NO_ROW]
    assert _NO_ROW is _NoRow._NO_ROW and _NO_ROW.value == 0
    assert (_NoRow.__module__, _NoRow.__qualname__) == (NAME, "_NoRow")


def test_class_shape():
    B = BaseResultInternal
    assert B.__orig_bases__ == (typing.Generic[_fetchcore._R],)
    assert B.__bases__ == (typing.Generic,) and B.__parameters__ == (_fetchcore._R,)
    assert (B.__module__, B.__qualname__, B.__slots__) == (NAME, "BaseResultInternal", ())
    assert list(B.__annotations__.items()) == [
        ("_real_result", "Result[Unpack[TupleAny]] | None"),
        ("_generate_rows", "bool"),
        ("_row_logging_fn", "Callable[[Any], Any] | None"),
        ("_unique_filter_state", "_UniqueFilterStateType | None"),
        ("_post_creational_filter", "Callable[[Any], Any] | None"),
        ("_metadata", "ResultMetaData"),
        ("_source_supports_scalars", "bool"),
        ("_yield_per", "int | None"),
    ]
    defaults = {"_real_result": None, "_generate_rows": True, "_unique_filter_state": None,
                "_post_creational_filter": None}
    assert {k: vars(B)[k] for k in defaults} == defaults
    for name in ["_metadata", "_source_supports_scalars", "_row_logging_fn", "_yield_per"]:
        assert name not in vars(B)
    members = [k for k in vars(B) if k.startswith("_") and not k.startswith("__")]
    assert members == [
        "_real_result", "_generate_rows", "_unique_filter_state", "_post_creational_filter",
        "_fetchiter_impl", "_fetchone_impl", "_fetchmany_impl", "_fetchall_impl", "_soft_close",
        "_row_getter", "_iterator_getter", "_raw_all_tuples", "_allrows", "_onerow_getter",
        "_manyrow_getter", "_only_one_row", "_iter_impl", "_next_impl", "_unique_strategy",
    ]
    # the class adds no instance storage
    with pytest.raises(AttributeError):
        B().x = 1


MEMOISED = ["_row_getter", "_iterator_getter", "_onerow_getter", "_manyrow_getter", "_unique_strategy"]


def test_memoised_members_are_host_descriptors():
    for name in MEMOISED:
        descriptor = vars(BaseResultInternal)[name]
        assert type(descriptor) is HasMemoized_ro_memoized_attribute
        assert descriptor.fget.__qualname__ == "BaseResultInternal." + name


METHODS = [
    # name, annotations (in order), first line
    ("_fetchiter_impl", {"return": "Iterator[_InterimRowType[Row[Unpack[TupleAny]]]]"}),
    ("_fetchone_impl", {"hard_close": "bool", "return": "_InterimRowType[Row[Unpack[TupleAny]]] | None"}),
    ("_fetchmany_impl", {"size": "int | None", "return": "list[_InterimRowType[Row[Unpack[TupleAny]]]]"}),
    ("_fetchall_impl", {"return": "list[_InterimRowType[Row[Unpack[TupleAny]]]]"}),
    ("_soft_close", {"hard": "bool", "return": "None"}),
    ("_row_getter", {"return": "tuple[Callable[..., _R] | None, Callable[..., Sequence[_R]] | None, "
                               "Callable[..., Sequence[Any]] | None]"}),
    ("_iterator_getter", {"return": "Callable[[Self], Iterator[_R]]"}),
    ("_raw_all_tuples", {"return": "Sequence[tuple[Any, ...]]"}),
    ("_allrows", {"return": "Sequence[_R]"}),
    ("_onerow_getter", {"return": "Callable[[Self], Literal[_NoRow._NO_ROW] | _R]"}),
    ("_manyrow_getter", {"return": "Callable[[Self, int | None], Sequence[_R]]"}),
    ("_only_one_row", {"raise_for_second_row": "bool", "raise_for_none": "bool", "scalar": "bool",
                       "return": "_R | None"}),
    ("_iter_impl", {"return": "Iterator[_R]"}),
    ("_next_impl", {"return": "_R"}),
    ("_unique_strategy", {"return": "_UniqueFilterStateType"}),
]


@pytest.mark.parametrize("name, annotations", METHODS, ids=[m[0] for m in METHODS])
def test_method_function_objects(name, annotations):
    fn = vars(BaseResultInternal)[name]
    fn = getattr(fn, "fget", fn)
    assert type(fn) is type(_fetchcore._is_compiled)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, "BaseResultInternal." + name, NAME)
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__code__.co_varnames[0] == "self"


def test_module_function_objects():
    assert _fetchcore._is_compiled.__annotations__ == {"return": "bool"}
    assert list(_list_map.__annotations__.items()) == [
        ("fn", "Callable[[Any], _T]"), ("return", "Callable[[Sequence[Any]], list[_T]]")]
    assert (_list_map.__qualname__, _list_map.__module__) == ("_list_map", NAME)


def test_only_one_row_overloads():
    method = vars(BaseResultInternal)["_only_one_row"]
    assert method.__code__.co_argcount == 4
    overloads = typing.get_overloads(method)
    assert [o.__qualname__ for o in overloads] == ["BaseResultInternal._only_one_row"] * 3
    assert method not in overloads
    assert [o.__annotations__ for o in overloads] == [
        {"self": "BaseResultInternal[Row[_T, Unpack[TupleAny]]]", "raise_for_second_row": "bool",
         "raise_for_none": "bool", "scalar": "Literal[True]", "return": "_T"},
        {"raise_for_second_row": "bool", "raise_for_none": "Literal[True]", "scalar": "bool",
         "return": "_R"},
        {"raise_for_second_row": "bool", "raise_for_none": "bool", "scalar": "bool",
         "return": "_R | None"},
    ]
    assert all(o(Result(), 1, 2, 3) is None for o in overloads)


@pytest.mark.parametrize("call, kwargs", [
    (lambda r, **kw: r._fetchiter_impl(**kw), {}),
    (lambda r, **kw: r._fetchone_impl(**kw), {}),
    (lambda r, **kw: r._fetchone_impl(**kw), {"hard_close": "yes"}),
    (lambda r, **kw: r._fetchmany_impl(**kw), {"size": "not an int"}),
    (lambda r, **kw: r._fetchall_impl(**kw), {}),
    (lambda r, **kw: r._soft_close(**kw), {"hard": 1}),
])
def test_hooks_of_the_base_class(call, kwargs):
    class Bare(BaseResultInternal):
        pass

    with pytest.raises(NotImplementedError) as info:
        call(Bare(), **kwargs)
    assert info.value.args == ()


def test_hook_flag_truth_error_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        BaseResultInternal._soft_close(BaseResultInternal(), hard=Bad())


@pytest.mark.parametrize("call, message", [
    (lambda: BaseResultInternal._allrows(), "_allrows() takes exactly 1 positional argument (0 given)"),
    (lambda: Result()._allrows(1), "_allrows() takes exactly 1 positional argument (2 given)"),
    (lambda: BaseResultInternal()._fetchone_impl(1, 2), "_fetchone_impl() takes at most 2 positional arguments (3 given)"),
    (lambda: Result()._only_one_row(True, True),
     "_only_one_row() takes exactly 4 positional arguments (3 given)"),
    (lambda: Result()._only_one_row(True, True, True, x=1),
     "_only_one_row() got an unexpected keyword argument 'x'"),
])
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# _list_map


@pytest.mark.parametrize("rows, expected", [
    ([1, 2], ["1", "2"]),
    ((), []),
    ({0: 7, 1: 8}, ["7", "8"]),  # ordinary integer indexing, not iteration
])
def test_list_map(rows, expected):
    out = _list_map(str)(rows)
    assert type(out) is list and out == expected and out is not rows


def test_list_map_closures():
    a, b = _list_map(str), _list_map(str)
    assert a is not b
    assert (a.__name__, a.__qualname__, a.__module__) == ("list_map", "_list_map.<locals>.list_map", NAME)
    assert list(a.__annotations__.items()) == [("rows", "Sequence[Any]"), ("return", "list[_T]")]
    assert a.__closure__ is None


@pytest.mark.parametrize("call, error, message", [
    (lambda: _list_map(str)(iter([1])), TypeError, None),
    (lambda: _list_map(str)(), TypeError, "list_map() takes exactly one argument (0 given)"),
    (lambda: _list_map(str)(rows=[]), TypeError, "list_map() takes no keyword arguments"),
    (lambda: _list_map(), TypeError, "_list_map() takes exactly one argument (0 given)"),
    (lambda: _list_map(fn=str), TypeError, "_list_map() takes no keyword arguments"),
    (lambda: _list_map(lambda v: 1 / v)([1, 0]), ZeroDivisionError, None),
])
def test_list_map_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert str(info.value) == message


def test_list_map_error_traceback():
    with pytest.raises(ZeroDivisionError) as info:
        _list_map(lambda v: 1 / v)([0])
    assert PREFIX + "_list_map.list_map" in entries(info)


# ---------------------------------------------------------------------------
# Row-making strategy


def triple_names(triple):
    return tuple(None if f is None else f.__name__ for f in triple)


SIMPLE = ("single_row_simple", "many_rows_simple", "interim_rows_simple")
FULL = ("single_row", "list_map", "list_map")


@pytest.mark.parametrize("make, names, shared", [
    (lambda: Result(), SIMPLE, False),
    (lambda: Result(metadata=Metadata(processors=[str, None])), FULL, False),
    (lambda: Result(metadata=Metadata(processors=[None, None])), FULL, False),
    (lambda: Result(metadata=Metadata(tuplefilter=lambda r: r)), FULL, False),
    (lambda: Result(_row_logging_fn=lambda r: r), FULL, True),
    (lambda: Result(_source_supports_scalars=True), FULL, True),
    (lambda: Result(_source_supports_scalars=True, _generate_rows=0), (None, None, None), None),
], ids=["simple", "processors", "none-processors", "tuplefilter", "logging", "scalars", "pass-through"])
def test_strategy_choice(make, names, shared):
    triple = make()._row_getter
    assert type(triple) is tuple and triple_names(triple) == names
    if shared is not None:
        assert (triple[1] is triple[2]) is shared
        prefix = "BaseResultInternal._row_getter.<locals>."
        assert triple[0].__qualname__ == prefix + names[0]
        assert triple[0].__module__ == NAME


def test_pass_through_triple_is_one_object():
    a = Result(_source_supports_scalars=True, _generate_rows=False)
    b = Result(_source_supports_scalars=True, _generate_rows=False)
    assert a._row_getter is b._row_getter == (None, None, None)


def test_scalar_source_reads_the_real_result():
    real = Result(_source_supports_scalars=True, _row_logging_fn=lambda row: ("logged", row))
    r = Result(_real_result=real)
    make_row = r._row_getter[0]
    logged, row = make_row(5)
    assert logged == "logged" and row._data == (5,)


class RecordingRow:
    """Stands in for the host's Row to show how rows are made."""

    def __init__(self, *args):
        self.args = args


def test_rows_are_made_with_the_row_constructor_arguments(monkeypatch):
    monkeypatch.setattr(_fetchcore, "Row", RecordingRow)
    md = Metadata()
    raw = [1, 2]
    simple = Result(metadata=md)._row_getter
    assert simple[0](raw).args == (md, None, md._key_to_index, raw)
    assert [m.args[3] for m in simple[1]([raw, (3, 4)])][0] is raw
    scalar = Result(metadata=md, _source_supports_scalars=True)._row_getter
    assert scalar[0](5).args == (md, None, md._key_to_index, (5,))
    full = Result(metadata=Metadata(processors=(str, None)))._row_getter
    assert full[0]([1, 2]).args[1:] == (None, {"a": 0, "b": 1}, ("1", 2))


def test_row_class_is_bound_when_the_strategy_is_chosen(monkeypatch):
    early = Result(metadata=Metadata(processors=[None, str]))
    early_triple, simple = early._row_getter, Result()._row_getter
    monkeypatch.setattr(_fetchcore, "Row", RecordingRow)
    late = Result()._row_getter
    assert type(early_triple[0]((1, 2))) is Row and type(simple[1]([(1, 2)])[0]) is Row
    assert type(late[0]((1, 2))) is RecordingRow


def test_list_map_global_is_called_when_the_strategy_is_chosen(monkeypatch):
    seen = []

    def recording_list_map(fn):
        seen.append(fn.__name__)
        return _list_map(fn)

    monkeypatch.setattr(_fetchcore, "_list_map", recording_list_map)
    Result(metadata=Metadata(processors=[None, None]))._row_getter
    assert seen == ["single_row", "single_interim_row"]
    seen.clear()
    Result(_row_logging_fn=id)._row_getter
    assert seen == ["single_row"]


def test_strategy_is_chosen_once():
    md = Metadata()
    r = Result([(1, 2)], metadata=md)
    triple = r._row_getter
    md._effective_processors = [str, str]
    r._row_logging_fn = lambda row: None
    assert r._row_getter is triple and triple_names(triple) == SIMPLE
    assert data(r._allrows()) == [(1, 2)]


def test_processors_and_first_row_check():
    r = Result(metadata=Metadata(processors=(str, None)))
    make_row, make_rows, _ = r._row_getter
    with pytest.raises(AssertionError) as info:
        make_row([1, 2, 3])
    assert str(info.value) == ""
    # checked once per result, whichever maker sees the first row
    assert make_row([1, 2, 3])._data == ("1", 2)
    assert data(make_rows([[4, 5, 6]])) == [("4", 5)]
    with pytest.raises(IndexError):
        make_row([1])


def test_first_row_check_is_shared_by_the_makers():
    make_row, make_rows, make_interim = Result(metadata=Metadata(processors=[str, str]))._row_getter
    assert make_interim([[1, 2, 3]]) == [("1", "2")]  # the interim maker checks nothing
    with pytest.raises(AssertionError):
        make_rows([[1, 2, 3]])
    assert make_row([1, 2, 3])._data == ("1", "2")


def test_tuple_filter_is_applied_to_processors_once_and_to_each_row():
    seen = []

    def tuplefilter(seq):
        seen.append(list(seq))
        return [seq[0], seq[2]]

    r = Result(metadata=Metadata(processors=[str, int, float], tuplefilter=tuplefilter))
    make_row, make_rows, make_interim = r._row_getter
    assert seen == [[str, int, float]]
    assert make_row([1, 2, 3])._data == ("1", 3.0)
    assert make_interim([[4, 5, 6]]) == [("4", 6.0)]
    assert seen[1:] == [[1, 2, 3], [4, 5, 6]]


def test_tuple_filter_is_not_used_for_a_scalar_source():
    r = Result(_source_supports_scalars=True, metadata=Metadata(processors=[str], tuplefilter=len))
    assert r._row_getter[0](5)._data == ("5",)


def test_logging_function_result_is_the_row():
    logged = []

    def log(row):
        logged.append(row)
        return ("logged", row._data)

    make_row, make_rows, make_interim = Result(_row_logging_fn=log)._row_getter
    assert make_row((1, 2)) == ("logged", (1, 2))
    assert make_rows([(3, 4)]) == [("logged", (3, 4))] == make_interim([(3, 4)])
    assert len(logged) == 3
    assert Result(_row_logging_fn=lambda row: None)._row_getter[0]((1,)) is None


@pytest.mark.parametrize("rows, same", [
    ([], True),
    ((), True),
    ([(1,), (2,)], True),
    ([(1,), [2]], True),  # only the first item decides
    ([[1], [2]], False),
    (([1], (2,)), False),
])
def test_interim_rows_simple(rows, same):
    out = Result()._row_getter[2](rows)
    if same:
        assert out is rows
    else:
        assert type(out) is list and out == [tuple(r) for r in rows]
        assert out[1] is rows[1] or type(rows[1]) is not tuple


@pytest.mark.parametrize("metadata, raw, expected", [
    (Metadata(processors=[None, None]), [[1, 2]], [(1, 2)]),
    (Metadata(tuplefilter=lambda r: r[::-1]), [[1, 2]], [(2, 1)]),
    (Metadata(processors=[str, None], tuplefilter=lambda r: r[:2]), [[1, 2, 3]], [("1", 2)]),
])
def test_interim_rows_full(metadata, raw, expected):
    out = Result(metadata=metadata)._row_getter[2](raw)
    assert out == expected and all(type(t) is tuple for t in out)


def test_many_rows_index_the_sequence():
    class Rows:
        def __init__(self):
            self.read = []

        def __len__(self):
            return 3

        def __getitem__(self, i):
            self.read.append(i)
            return (i, i)

    for maker in (Result()._row_getter[1],
                  Result(metadata=Metadata(processors=[None, str]))._row_getter[1]):
        rows = Rows()
        assert len(maker(rows)) == 3 and rows.read == [0, 1, 2]


@pytest.mark.parametrize("attrs, error", [
    ({"_metadata": object()}, AttributeError),
    ({"_metadata": Metadata(processors=5)}, TypeError),
    ({"_source_supports_scalars": True, "_generate_rows": type("B", (), {"__bool__": None})()}, TypeError),
])
def test_strategy_errors(attrs, error):
    with pytest.raises(error) as info:
        Result(**attrs)._row_getter
    assert PREFIX + "BaseResultInternal._row_getter" in entries(info)


def test_missing_row_global(monkeypatch):
    monkeypatch.delattr(_fetchcore, "Row")
    with pytest.raises(NameError, match="^name 'Row' is not defined$"):
        Result()._row_getter


def test_maker_errors_carry_their_names():
    make_row = Result(metadata=Metadata(processors=[lambda v: 1 / v]))._row_getter[0]
    with pytest.raises(ZeroDivisionError) as info:
        make_row([0])
    names = entries(info)
    assert PREFIX + "BaseResultInternal._row_getter.single_row" in names
    assert PREFIX + "_apply_processors" in names


# ---------------------------------------------------------------------------
# The same results through every way of fetching


@fetchers
@pytest.mark.parametrize("attrs, raw, expected", [
    ({}, [(1, 2), (3, 4)], [(1, 2), (3, 4)]),
    ({"_metadata": Metadata(processors=[str, None])}, [(1, 2), [3, 4]], [("1", 2), ("3", 4)]),
    ({"_source_supports_scalars": True}, [1, 2], [(1,), (2,)]),
    ({"_source_supports_scalars": True, "_generate_rows": False}, [1, None, 2], [1, None, 2]),
    ({"_post_creational_filter": lambda row: row[1]}, [(1, 2), (3, 4)], [2, 4]),
    ({"_unique_filter_state": (set(), None)}, [(1, 2), (3, 4), (1, 2), (5, 6)], [(1, 2), (3, 4), (5, 6)]),
    ({"_unique_filter_state": (set(), lambda row: row[0] % 2),
      "_post_creational_filter": lambda row: row[1]},
     [(1, 2), (3, 4), (2, 5), (5, 6)], [2, 5]),
], ids=["simple", "processors", "scalars", "pass-through", "post-filter", "unique", "unique-key-filter"])
def test_fetching(fetch, attrs, raw, expected):
    if "_unique_filter_state" in attrs:  # a new set for each way of fetching
        uniques, key = attrs["_unique_filter_state"]
        attrs = dict(attrs, _unique_filter_state=(set(uniques), key))
    r = Result(raw, **attrs)
    if fetch in (fetch_onerow, fetch_next) and None in raw:
        expected = expected[: raw.index(None)]  # None ends one-row fetching
    assert data(fetch(r)) == expected


@fetchers
def test_uniques_are_shared_with_every_other_fetch(fetch):
    uniques = set()
    r = Result([(1, 2), (3, 4), (1, 2), (5, 6), (3, 4), (7, 8)], _unique_filter_state=(uniques, None))
    first = r._onerow_getter(r)
    rest = fetch(r)
    assert first._data == (1, 2) and data(rest) == [(3, 4), (5, 6), (7, 8)]
    assert uniques == {Row(None, None, {}, t) for t in [(1, 2), (3, 4), (5, 6), (7, 8)]}


GETTERS = ["_iterator_getter", "_onerow_getter", "_manyrow_getter"]


@pytest.mark.parametrize("name", GETTERS)
def test_getters_are_built_once(name):
    r = Result([(1, 2), (1, 2)])
    fn = getattr(r, name)
    r._post_creational_filter = str
    r._unique_filter_state = (set(), None)
    assert getattr(r, name) is fn
    assert data(FETCHERS[{"_iterator_getter": "iter", "_onerow_getter": "onerow",
                          "_manyrow_getter": "many"}[name]](r)) == [(1, 2), (1, 2)]


@pytest.mark.parametrize("name", GETTERS)
@pytest.mark.parametrize("uniques", [frozenset(), type("SetSub", (set,), {})(), [], 5])
def test_getters_refuse_uniques_of_another_type(name, uniques):
    r = Result(_unique_filter_state=(uniques, None))
    with pytest.raises(TypeError, match=f"^Expected set, got {type(uniques).__name__}$"):
        getattr(r, name)


@pytest.mark.parametrize("name", ["_iterator_getter", "_onerow_getter"])
def test_empty_unique_state_takes_the_uniquing_branch(name):
    with pytest.raises(ValueError, match=r"^need more than 0 values to unpack$"):
        getattr(Result(_unique_filter_state=()), name)
    # the many-rows getter tests the state by its truth value instead
    r = Result([(1, 2), (1, 2)], _unique_filter_state=())
    assert data(r._manyrow_getter(r, 5)) == [(1, 2), (1, 2)]


@pytest.mark.parametrize("fetch", [fetch_onerow, fetch_iter, fetch_many, fetch_all],
                         ids=["onerow", "iter", "many", "all"])
def test_uniques_none_fails_at_the_first_row(fetch):
    r = Result([(1, 2)], _unique_filter_state=(None, None))
    with pytest.raises(TypeError) as info:
        fetch(r)
    if fetch in (fetch_onerow, fetch_iter):
        assert str(info.value) == "'NoneType' object is not iterable"
    else:
        assert "None" in str(info.value)
    assert r.calls  # the rows were fetched first


@fetchers
def test_post_filter_sees_only_surviving_rows(fetch):
    seen = []

    def post(row):
        seen.append(row._data)
        return None

    r = Result([(1, 2), (1, 2), (3, 4)], _unique_filter_state=(set(), None), _post_creational_filter=post)
    # a filter returning None gives None rows, not the end of the rows
    assert fetch(r) == [None, None] and seen == [(1, 2), (3, 4)]


def test_set_key_matches_an_equal_frozenset():
    uniques = {frozenset({1})}
    r = Result([(1, 2), (3, 4)], _unique_filter_state=(uniques, lambda row: {row[0]}))
    with pytest.raises(TypeError, match="unhashable"):
        r._allrows()  # the second key is new and, being a set, cannot be added
    r = Result([(1, 2)], _unique_filter_state=(uniques, lambda row: {row[0]}))
    assert r._allrows() == []


def test_unhashable_key_keeps_what_was_added():
    uniques = set()
    r = Result([(1, 2), (3, 4)], _unique_filter_state=(uniques, lambda row: 1 if row[0] == 1 else []))
    with pytest.raises(TypeError) as info:
        r._allrows()
    assert uniques == {1}
    assert PREFIX + "_apply_unique_strategy" in entries(info)


# ---------------------------------------------------------------------------
# Uniqueness strategy


class Untouchable:
    def __getattribute__(self, name):
        raise AssertionError(f"read {name}")


def test_unique_strategy_with_its_own_key():
    uniques, key = set(), len
    r = Result(metadata=Untouchable(), _unique_filter_state=[uniques, key])
    strategy = r._unique_strategy
    assert type(strategy) is tuple and strategy[0] is uniques and strategy[1] is key
    r._unique_filter_state = (set(), None)
    assert r._unique_strategy is strategy


def test_unique_strategy_without_filters():
    uniques = set()
    assert Result(_unique_filter_state=(uniques, None))._unique_strategy == (uniques, None)


def test_unique_strategy_for_bare_scalars(monkeypatch):
    casts = []
    monkeypatch.setattr(_fetchcore, "cast", lambda t, v: casts.append((t, v)) or v)
    first = object()
    md = Metadata(unique_filters=[first, len])
    real = Result(_source_supports_scalars=True)
    r = Result(metadata=md, _real_result=real, _generate_rows=False,
               _unique_filter_state=(set(), None))
    assert r._unique_strategy[1] is first
    assert md.created_for == [real] and casts == [("Result[Any]", real)]


@pytest.mark.parametrize("tuplefilter, key", [
    (None, ("1", 20)),
    (lambda filters: filters[::-1], (10, "2")),
])
def test_unique_strategy_calls_filter_on_values(tuplefilter, key):
    md = Metadata(unique_filters=[str, lambda v: v * 10], tuplefilter=tuplefilter)
    r = Result(metadata=md, _unique_filter_state=(set(), None))
    strategy = r._unique_strategy[1]
    assert type(strategy) is operator.methodcaller
    assert strategy(Row(md, None, md._key_to_index, (1, 2))) == key
    # the tuple filter is applied to the filters, not here to the row
    assert md.created_for == [r]


@pytest.mark.parametrize("state, message", [
    ((), "need more than 0 values to unpack"),
    ([set()], "need more than 1 value to unpack"),
    (iter([set()]), "need more than 1 value to unpack"),
    ((set(), None, None), r"too many values to unpack \(expected 2\)"),
    (iter([set(), None, None]), r"too many values to unpack \(expected 2\)"),
])
def test_unique_state_that_does_not_unpack(state, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Result(_unique_filter_state=state)._unique_strategy


def test_unique_strategy_errors(monkeypatch):
    with pytest.raises(AssertionError):
        Result()._unique_strategy
    with pytest.raises(IndexError):
        Result(metadata=Metadata(unique_filters=[]), _source_supports_scalars=True,
               _generate_rows=False, _unique_filter_state=(set(), None))._unique_strategy
    monkeypatch.delattr(_fetchcore, "cast")
    with pytest.raises(NameError, match="^name 'cast' is not defined$"):
        Result(metadata=Metadata(unique_filters=[len]), _unique_filter_state=(set(), None))._unique_strategy


# ---------------------------------------------------------------------------
# Iterator and one-row getters


def test_getter_functions():
    r = Result()
    for name, fn_name, annotations in [
        ("_iterator_getter", "iterrows", {"self": "Self", "return": "Iterator[_R]"}),
        ("_onerow_getter", "onerow", {"self": "Self", "return": "Literal[_NoRow._NO_ROW] | _R"}),
        ("_manyrow_getter", "manyrows", {"self": "Self", "num": "int | None", "return": "Sequence[_R]"}),
    ]:
        fn = getattr(r, name)
        assert fn.__name__ == fn_name and fn.__module__ == NAME
        assert fn.__qualname__ == f"BaseResultInternal.{name}.<locals>.{fn_name}"
        assert list(fn.__annotations__.items()) == list(annotations.items())


@pytest.mark.parametrize("unique", [None, (set(), None)], ids=["plain", "unique"])
def test_iterrows_is_a_generator(unique):
    r = Result([(1, 2), (3, 4)], _unique_filter_state=unique)
    gen = r._iter_impl()
    assert r.calls == []  # nothing runs until it is advanced
    assert gen.__name__ == "iterrows"
    assert gen.__qualname__ == "BaseResultInternal._iterator_getter.<locals>.iterrows"
    assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
    assert next(gen)._data == (1, 2) and r.calls == ["iter"]
    assert gen.send(None)._data == (3, 4)
    with pytest.raises(StopIteration):
        next(gen)
    # each _iter_impl makes a new generator over a new _fetchiter_impl()
    assert list(r._iter_impl()) == [] and r.calls == ["iter", "iter"]


@pytest.mark.parametrize("kind", [list, tuple, iter])
def test_iterrows_walks_lists_by_their_current_length(kind):
    source = kind([(1, 2)])

    class Growing(Result):
        def _fetchiter_impl(self):
            return source

    def grow(row):
        if kind is list and len(source) < 2:
            source.append((3, 4))
        return row

    r = Growing(_post_creational_filter=grow)
    assert data(r._iterator_getter(r)) == ([(1, 2), (3, 4)] if kind is list else [(1, 2)])


def test_generator_protocol():
    r = Result([(1, 2), (3, 4), (5, 6)])
    gen = r._iter_impl()
    with pytest.raises(TypeError, match="just-started"):
        gen.send(1)
    assert next(gen)._data == (1, 2)
    assert gen.gi_suspended and not gen.gi_running
    with pytest.raises(KeyError) as info:
        gen.throw(KeyError("x"))
    assert entries(info)[-1] == "iterrows"
    assert list(gen) == [] and not gen.gi_suspended
    gen = r._iter_impl()
    assert gen.close() is None and list(gen) == []
    gen = Result([(1, 2), (3, 4)])._iter_impl()
    next(gen)
    gen.close()
    assert list(gen) == []

    def outer():
        return (yield from Result([(7, 8)])._iter_impl())

    assert data(list(outer())) == [(7, 8)]


def test_stop_iteration_inside_the_generator():
    def stop(row):
        raise StopIteration

    gen = Result([(1, 2)], _post_creational_filter=stop)._iter_impl()
    with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
        next(gen)
    assert type(info.value.__cause__) is StopIteration


def test_generator_errors_name_iterrows():
    r = Result([(1, 2)], _post_creational_filter=lambda row: 1 / 0)
    with pytest.raises(ZeroDivisionError) as info:
        list(r._iter_impl())
    assert entries(info)[-2:] == ["iterrows", "<lambda>"]
    with pytest.raises(TypeError) as info:
        r._iterator_getter()
    assert str(info.value) == "iterrows() takes exactly 1 positional argument (0 given)"
    assert entries(info)[-1] == PREFIX + "BaseResultInternal._iterator_getter.iterrows"


def test_generator_cycles_are_collected():
    r = Result([(1, 2), (3, 4)])
    gen = r._iter_impl()
    next(gen)
    r.gen = gen  # result -> generator -> scope -> result
    ref = weakref.ref(r)
    del r, gen
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_generator_name_cycles_are_collected(attr):
    class Name(str):
        pass

    r = Result([(1, 2)])
    gen = r._iter_impl()
    name = Name("renamed")
    setattr(gen, attr, name)
    name.gen = gen  # generator -> its name -> generator
    ref = weakref.ref(r)
    del r, gen, name
    gc.collect()
    assert ref() is None


def test_onerow_fetches_past_duplicates():
    r = Result(list("abac"), _source_supports_scalars=True, _unique_filter_state=(set(), None))
    onerow = r._onerow_getter
    got = []
    for _ in range(4):
        before = len(r.calls)
        got.append((onerow(self=r), len(r.calls) - before))
    assert got == [(Row(None, None, {}, ("a",)), 1), (Row(None, None, {}, ("b",)), 1),
                   (Row(None, None, {}, ("c",)), 2), (_NO_ROW, 1)]
    assert r.calls[0] == ("one", False)


def test_onerow_arguments():
    r = Result()
    with pytest.raises(TypeError, match=r"^onerow\(\) takes exactly 1 positional argument \(0 given\)$"):
        r._onerow_getter()
    with pytest.raises(TypeError) as info:
        r._onerow_getter(r, r)
    assert entries(info)[-1] == PREFIX + "BaseResultInternal._onerow_getter.onerow"


def test_next_impl_at_the_end(monkeypatch):
    r = Result()
    with pytest.raises(StopIteration) as info:
        r._next_impl()
    assert info.value.args == () and r.calls == [("one", False)]
    monkeypatch.delattr(_fetchcore, "_NO_ROW")
    with pytest.raises(NameError, match="^name '_NO_ROW' is not defined$"):
        Result()._onerow_getter(Result())


# ---------------------------------------------------------------------------
# Many-rows getter


def test_manyrows_plain_sizes():
    r = Result([(1, 2)] * 5)
    manyrows = r._manyrow_getter
    assert data(manyrows(r, None)) == [(1, 2)] * 2 and r.calls == [("many", None)]
    assert manyrows(r, 0) == [] and r.calls[-1] == ("many", 0)
    assert len(manyrows(r, 2.7)) == 2 and r.calls[-1] == ("many", 2)
    r = Result([(1, 2)] * 5, _yield_per=3)
    assert len(r._manyrow_getter(r, None)) == 3 and r.calls == [("many", 3)]
    r._yield_per = 1  # read when the getter was built
    assert len(r._manyrow_getter(r, None)) == 2


def test_manyrows_returns_the_makers_or_the_hooks_list():
    hook_list = [1, 2]

    class Own(Result):
        def _fetchmany_impl(self, size=None):
            return hook_list

    r = Own(_source_supports_scalars=True, _generate_rows=False)
    assert r._manyrow_getter(r, 2) is hook_list
    r = Own(_source_supports_scalars=True, _generate_rows=False, _post_creational_filter=str)
    assert r._manyrow_getter(r, 2) == ["1", "2"]


@pytest.mark.parametrize("yield_per, expected", [(3.0, 3), (True, 1)])
def test_manyrows_converts_yield_per(yield_per, expected):
    r = Result([(1, 2)] * 5, _yield_per=yield_per)
    r._manyrow_getter(r, None)
    assert r.calls == [("many", expected)]


@pytest.mark.parametrize("unique", [None, (set(), None)], ids=["plain", "unique"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"num": 1}, "manyrows() got an unexpected keyword argument 'num'"),
    (("r", 1), {"self": 1}, "manyrows() got an unexpected keyword argument 'self'"),
    (("r",), {}, "manyrows() takes exactly 2 positional arguments (1 given)"),
    (("r", 1, 2), {}, "manyrows() takes exactly 2 positional arguments (3 given)"),
    (("r", "x"), {}, "Argument 'num' has incorrect type (expected int, got str)"),
])
def test_manyrows_arguments(unique, args, kwargs, message):
    r = Result(_unique_filter_state=unique)
    args = tuple(r if a == "r" else a for a in args)
    with pytest.raises(TypeError) as info:
        r._manyrow_getter(*args, **kwargs)
    assert str(info.value) == message
    assert entries(info)[-1] == PREFIX + "BaseResultInternal._manyrow_getter.manyrows"
    assert r.calls == []


@pytest.mark.parametrize("unique", [None, (set(), None)], ids=["plain", "unique"])
def test_manyrows_bad_yield_per_fails_only_when_used(unique):
    r = Result([(1, 2)], _yield_per="many", _unique_filter_state=unique)
    assert len(r._manyrow_getter(r, 1)) == 1
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        r._manyrow_getter(r, None)


def test_manyrows_unique_refills_to_num():
    a, b, c, d = (1, 1), (2, 2), (3, 3), (4, 4)
    r = Result([a, b, a, c, d], _unique_filter_state=(set(), None))
    assert data(r._manyrow_getter(r, 3)) == [a, b, c]
    assert r.calls == [("many", 3), ("many", 1)] and r.raw == [d]


def test_manyrows_unique_first_batch_sets_the_target():
    a, b, c = (1, 1), (2, 2), (3, 3)
    r = Result([a, a, b, c, c], default_batch=3, _unique_filter_state=(set(), None))
    assert data(r._manyrow_getter(r, None)) == [a, b, c]
    assert r.calls == [("many", None), ("many", 1)]


def test_manyrows_unique_uses_yield_per():
    r = Result([(1, 1), (1, 1), (2, 2), (3, 3)], _yield_per=2, _unique_filter_state=(set(), None))
    assert data(r._manyrow_getter(r, None)) == [(1, 1), (2, 2)]
    assert r.calls == [("many", 2), ("many", 1)]


@pytest.mark.parametrize("num, calls", [
    (0, []),
    (5, [("many", 5), ("many", 3)]),  # a fetch that returns nothing ends it short
    (-1, [("many", -1), ("many", -2), ("many", -3)]),
])
def test_manyrows_unique_stops(num, calls):
    class Negative(Result):
        def _fetchmany_impl(self, size=None):
            self.calls.append(("many", size))
            return self._take(1 if size < 0 else size)

    r = Negative([(1, 1), (2, 2)], _unique_filter_state=(set(), None))
    out = r._manyrow_getter(r, num)
    assert r.calls == calls and len(out) == (0 if num == 0 else 2)


def test_manyrows_unique_failure_keeps_the_keys():
    uniques = set()

    def post(row):
        raise KeyError(row)

    r = Result([(1, 1), (2, 2)], _unique_filter_state=(uniques, None), _post_creational_filter=post)
    with pytest.raises(KeyError):
        r._manyrow_getter(r, 2)
    assert len(uniques) == 2


# ---------------------------------------------------------------------------
# All-rows fetching


def test_allrows_returns_the_hooks_list_when_nothing_applies():
    r = Result([1, 2], _source_supports_scalars=True, _generate_rows=False)
    raw = r.raw
    assert r._allrows() is raw


def test_allrows_unique_across_calls():
    a, b, c = (1, 1), (2, 2), (3, 3)
    uniques = set()
    r = Result([a, b, a], _unique_filter_state=(uniques, None))
    assert data(r._allrows()) == [a, b]
    r.raw = [a, c]
    assert data(r._allrows()) == [c]
    r.raw = []
    out = r._allrows()
    assert out == [] and type(out) is list and len(uniques) == 3


def test_allrows_reads_the_post_filter_before_fetching():
    class Late(Result):
        def _fetchall_impl(self):
            self._post_creational_filter = str
            return super()._fetchall_impl()

    r = Late([(1, 2)])
    assert data(r._allrows()) == [(1, 2)]
    assert r._allrows() == []  # now the filter is set, and applied to nothing


@pytest.mark.parametrize("state, error, message", [
    ((set(), None, None), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (([], None), TypeError, "^Expected set, got list$"),
    ((None, None), TypeError, "None"),
])
def test_allrows_unique_errors_after_the_fetch(state, error, message):
    r = Result([(1, 2)], _unique_filter_state=state)
    with pytest.raises(error, match=message) as info:
        r._allrows()
    assert r.calls == ["all"]
    assert PREFIX + "BaseResultInternal._allrows" in entries(info)


def test_raw_all_tuples():
    r = Result([[1, 2], (3, 4)])
    out = r._raw_all_tuples()
    assert out == [(1, 2), (3, 4)] and type(out) is list
    for rows in ([(1, 2), [3, 4]], []):
        r = Result(rows)
        raw = r.raw
        assert r._raw_all_tuples() is raw
    r = Result([[1, 2]], metadata=Metadata(processors=[str, None]))
    assert r._raw_all_tuples() == [("1", 2)]
    r = Result([5], _source_supports_scalars=True)
    assert data(r._raw_all_tuples()) == [(5,)]


@pytest.mark.parametrize("attrs", [
    {"_unique_filter_state": (set(), None)},
    {"_post_creational_filter": str},
    {"_source_supports_scalars": True, "_generate_rows": False},
])
def test_raw_all_tuples_refuses_before_fetching(attrs):
    r = Result([(1, 2)], **attrs)
    with pytest.raises(AssertionError):
        r._raw_all_tuples()
    assert r.calls == []


# ---------------------------------------------------------------------------
# Exactly-one-row fetching

A, B = (1, 2), (3, 4)


@pytest.mark.parametrize("raw, flags, attrs, outcome, calls", [
    ([], (False, False, False), {}, None, 1),
    ([], (True, False, False), {}, None, 1),
    ([A], (True, True, False), {}, A, 2),
    ([A, B], (False, False, False), {}, A, 1),
    ([A, A, A], (True, True, False), {"_unique_filter_state": (set(), None)}, A, 4),
    ([A, (1, 5)], (True, True, False), {"_unique_filter_state": (set(), lambda r: r[0])}, A, 3),
    ([A], (True, True, True), {}, 1, 2),
    ([7], (True, True, True), {"_source_supports_scalars": True}, 7, 2),
    ([A], (False, False, False), {"_post_creational_filter": lambda r: r[1]}, 2, 1),
    ([A], (False, False, True), {"_post_creational_filter": lambda r: r[1]}, 1, 1),
], ids=["none", "none-second", "one", "two-first", "unique-dupes", "unique-key", "scalar-row",
        "scalar-source", "post-filter", "scalar-no-filter"])
def test_only_one_row(raw, flags, attrs, outcome, calls):
    r = Result(raw, **attrs)
    got = r._only_one_row(*flags)
    assert (got._data if isinstance(got, Row) else got) == outcome
    fetches = [c for c in r.calls if c[0] == "one"]
    assert fetches == [("one", True)] * calls
    closes = [c for c in r.calls if c[0] == "close"]
    assert closes == ([] if flags[0] or not raw else [("close", True)])


def test_only_one_row_no_result():
    r = Result()
    with pytest.raises(exc.NoResultFound) as info:
        r._only_one_row(False, True, False)
    assert info.value.args == ("No row was found when one was required",)
    assert r.calls == [("one", True)]


@pytest.mark.parametrize("raise_for_none, text", [
    (True, "Multiple rows were found when exactly one was required"),
    (False, "Multiple rows were found when one or none was required"),
])
@pytest.mark.parametrize("unique", [None, (set(), None)], ids=["plain", "unique"])
def test_only_one_row_multiple(raise_for_none, text, unique):
    r = Result([A, B, A], _unique_filter_state=unique)
    with pytest.raises(exc.MultipleResultsFound) as info:
        r._only_one_row(True, raise_for_none, False)
    assert info.value.args == (text,)
    assert r.calls == [("one", True), ("one", True), ("close", True)]


@pytest.mark.parametrize("raw, flags, error", [
    ([], (False, True, False), exc.NoResultFound),
    ([A, B], (True, False, False), exc.MultipleResultsFound),
])
def test_only_one_row_errors_chain_to_the_handled_exception(raw, flags, error):
    outer = LookupError("being handled by the caller")
    try:
        raise outer
    except LookupError:
        with pytest.raises(error) as info:
            Result(raw)._only_one_row(*flags)
    assert info.value.__context__ is outer


def test_only_one_row_scalar_source_generates_no_rows():
    r = Result([7, 8], _source_supports_scalars=True, _post_creational_filter=str)
    assert r._only_one_row(False, False, True) == 7
    assert vars(r)["_generate_rows"] is False and "_row_getter" not in vars(r)
    assert r._row_getter == (None, None, None)


class CloseFails(Result):
    def _soft_close(self, hard=False):
        super()._soft_close(hard)
        raise KeyError("close")


def failing_maker(n):
    """Metadata whose first processor fails from the n-th row on."""
    count = 0

    def proc(v):
        nonlocal count
        count += 1
        if count >= n:
            raise ValueError("make")
        return v

    return Metadata(processors=[proc, None])


@pytest.mark.parametrize("cls, metadata, attrs, expected", [
    (Result, failing_maker(1), {}, ValueError),
    (CloseFails, failing_maker(1), {}, KeyError),
    (Result, failing_maker(2), {"_unique_filter_state": (set(), None)}, ValueError),
    (Result, Metadata(), {"_unique_filter_state": (set(), lambda r: 1 / (r[0] - 3))}, ZeroDivisionError),
])
def test_only_one_row_closes_on_guarded_failures(cls, metadata, attrs, expected):
    r = cls([A, B], metadata=metadata, **attrs)
    with pytest.raises(expected) as info:
        r._only_one_row(True, True, False)
    assert r.calls.count(("close", True)) == 1
    if expected is KeyError:
        assert type(info.value.__context__) is ValueError
    assert PREFIX + "BaseResultInternal._only_one_row" in entries(info)


def test_only_one_row_unguarded_failure_does_not_close():
    r = Result([A, B], _unique_filter_state=(set(), lambda r: 1 / 0))
    with pytest.raises(ZeroDivisionError):
        r._only_one_row(True, True, False)
    assert ("close", True) not in r.calls


class NeverEqual:
    """Equal to nothing, itself included (as a NaN is)."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return False


class EqualFails:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("eq")


@pytest.mark.parametrize("cls, error", [(NeverEqual, exc.MultipleResultsFound),
                                        (EqualFails, ZeroDivisionError)])
@pytest.mark.parametrize("by_key", [False, True], ids=["rows", "keys"])
def test_only_one_row_second_row_is_compared_with_eq(cls, error, by_key):
    # One object met twice: `==` decides, not identity.
    same = cls()
    if by_key:
        r = Result([A, B], _unique_filter_state=(set(), lambda row: same))
    else:  # the raw values themselves, as no row is made
        r = Result([same, same], _source_supports_scalars=True, _generate_rows=False,
                   _unique_filter_state=(set(), None))
    with pytest.raises(error):
        r._only_one_row(True, True, False)
    assert r.calls == [("one", True), ("one", True), ("close", True)]


def _close_raises_new(first):
    raise KeyError("close")


def _close_raises_the_first(first):
    raise first


def _close_wraps_its_own_error(first):
    try:
        raise OSError("inner")
    except OSError:
        raise KeyError("close")


@pytest.mark.parametrize("on_close, chain", [
    (_close_raises_new, [KeyError, ValueError]),
    (_close_raises_the_first, [ValueError]),  # not its own context
    (_close_wraps_its_own_error, [KeyError, OSError, ValueError]),
], ids=["new", "the-first", "wrapped"])
def test_only_one_row_failing_close_chains_as_an_except_clause(on_close, chain):
    first = ValueError("make")

    def proc(value):
        raise first

    class CloseRaises(Result):
        def _soft_close(self, hard=False):
            super()._soft_close(hard)
            on_close(first)

    r = CloseRaises([A], metadata=Metadata(processors=[proc, None]))
    try:
        raise LookupError("being handled by the caller")
    except LookupError as outer:
        with pytest.raises(chain[0]) as info:
            r._only_one_row(True, True, False)
        assert sys.exception() is outer  # the caller's state is back
    got, e = [], info.value
    while e is not None and len(got) < 6:
        got.append(type(e))
        e = e.__context__
    assert got == chain + [LookupError]


def test_only_one_row_flag_truth_values():
    r = Result([A, B])
    assert r._only_one_row(raise_for_second_row=[], raise_for_none="", scalar=0)._data == A
    assert r.calls == [("one", True), ("close", True)]


# ---------------------------------------------------------------------------
# Closure scopes


def scope_of(fn):
    (scope,) = [o for o in gc.get_referents(fn) if type(o).__name__.endswith("_scope")]
    return scope


def test_scopes_are_internal():
    fn = _list_map(str)
    scope = scope_of(fn)
    assert type(scope).__module__ == NAME and not hasattr(_fetchcore, type(scope).__name__)
    with pytest.raises(TypeError):
        type(scope)()
    # the full strategy's make_rows is _list_map of its make_row
    triple = Result(metadata=Metadata(processors=[str]))._row_getter
    assert triple[0] in gc.get_referents(scope_of(triple[1]))


def test_scope_free_list_keeps_eight():
    # A ninth released scope is freed, so the next scope made is the eighth.
    fns = [_list_map(str) for _ in range(9)]
    ids = [id(scope_of(f)) for f in fns]
    for i in range(9):
        fns[i] = None
    again = [_list_map(str) for _ in range(8)]
    assert [id(scope_of(f)) for f in again] == ids[7::-1]


# ---------------------------------------------------------------------------
# Containers filled while interpreter code runs
#
# Every list or tuple that the module fills slot by slot while interpreter
# code runs in between stays out of the collector's reach until it is full.
# The code below finds whatever refers to an object already stored, as
# gc.get_referrers() hands it out, and reads it all: a half-filled container
# would crash the interpreter here.  It runs directly from the hook, from a
# finaliser or a weakref callback set off by a release in the middle of the
# fill, and from a collection run there.


class Peek:
    def __init__(self, how):
        self.how = how
        self.marker = object()  # stored first, then looked for
        self.looks = 0

    def look(self):
        self.looks += 1
        for c in gc.get_referrers(self.marker):
            if type(c) in (list, tuple):
                list(c), repr(c)

    def __call__(self):
        """Run look() the way self.how says."""
        look = self.look
        if self.how == "direct":
            look()
        elif self.how == "finaliser":
            Finalised(look)
        elif self.how == "weakref":
            obj = Finalised(None)
            obj.ref = weakref.ref(obj, lambda ref: look())
        else:  # a cycle with a finaliser, collected now
            obj = Finalised(look)
            obj.cycle = obj
            del obj
            gc.collect()


class Finalised:
    def __init__(self, on_release):
        self.on_release = on_release

    def __del__(self):
        if self.on_release:
            self.on_release()


def first_then_peek(peek, second=None):
    """A callable that returns peek.marker first, then looks around and
    returns `second` (or its argument)."""
    calls = []

    def f(v):
        calls.append(None)
        if len(calls) == 1:
            return peek.marker
        peek()
        return v if second is None else second

    return f


def fill_cases():
    def processors(peek):
        # single_row's processor pass
        f = first_then_peek(peek)
        md = Metadata(keys="abc", processors=[None, f, f])
        return lambda: Result(metadata=md)._row_getter[0]([1, 2, 3])

    def interim_processors(peek):
        f = first_then_peek(peek)
        md = Metadata(keys="abc", processors=[None, f, f])
        return lambda: Result(metadata=md)._row_getter[2]([[1, 2, 3]])

    def list_map(peek):
        return lambda: _list_map(first_then_peek(peek))([1, 2, 3])

    def list_map_released_item(peek):
        # the loop itself releases each item it read once it is made into a
        # row: the item's finaliser runs between two stores
        class Items:
            def __len__(self):
                return 3

            def __getitem__(self, i):
                return Finalised(peek if i else None)

        made = []

        def f(item):
            made.append(None)
            return peek.marker if len(made) == 1 else 2

        return lambda: _list_map(f)(Items())

    def list_map_closure(peek):
        # list_map over single_row, called directly; the logging function
        # stands in for the row made
        log = first_then_peek(peek)
        return lambda: Result(_row_logging_fn=log)._row_getter[1]([[1, 1], [2, 2], [3, 3]])

    def many_rows_simple(peek):
        made = []

        class PeekRow(Row):
            def __init__(self, *args):
                super().__init__(*args)
                made.append(self)
                if len(made) > 1:
                    gc_look_through(peek, made[0])

        def run():
            _fetchcore.Row = PeekRow
            try:
                rows = Result()._row_getter[1]
            finally:
                _fetchcore.Row = Row
            return rows([[1, 2], [3, 4], [5, 6]])

        return run

    def filter_list(peek):
        return lambda: Result([1, 2, 3], _post_creational_filter=first_then_peek(peek),
                              **SCALARS)._allrows()

    def filter_tuple(peek):
        class TupleResult(Result):
            def _fetchall_impl(self):
                return tuple(self._take(len(self.raw)))

        return lambda: TupleResult([1, 2, 3], _post_creational_filter=first_then_peek(peek),
                                   **SCALARS)._allrows()

    def interim_rows_tuple(peek):
        class Seq:
            def __init__(self, first):
                self.first = first

            def __iter__(self):
                if not self.first:
                    for t in gc.get_referrers(peek.marker):
                        if type(t) is tuple:
                            gc_look_through(peek, t)
                return iter([peek.marker] if self.first else [2])

        return lambda: Result()._row_getter[2]((Seq(True), Seq(False), Seq(False)))

    def row_getter_triple(peek):
        # the global _list_map, called while the strategy is chosen
        def list_map(fn):
            peek_all_triples(peek)
            return _list_map(fn)

        def run():
            _fetchcore._list_map = list_map
            try:
                return Result(metadata=Metadata(processors=[str]))._row_getter
            finally:
                _fetchcore._list_map = _list_map

        return run

    return {f.__name__: f for f in (processors, interim_processors, list_map, list_map_released_item,
                                    list_map_closure,
                                    many_rows_simple, filter_list, filter_tuple, interim_rows_tuple,
                                    row_getter_triple)}


SCALARS = {"_source_supports_scalars": True, "_generate_rows": False}


def gc_look_through(peek, obj):
    """Read what refers to `obj` (peek.marker standing in for it)."""
    saved, peek.marker = peek.marker, obj
    try:
        peek()
    finally:
        peek.marker = saved


def peek_all_triples(peek):
    def look():
        peek.looks += 1
        for o in gc.get_objects():
            if type(o) is tuple and len(o) == 3:
                list(o)

    saved, peek.look = peek.look, look
    try:
        peek()
    finally:
        peek.look = saved


@pytest.mark.parametrize("how", ["direct", "finaliser", "weakref", "collection"])
@pytest.mark.parametrize("case", list(fill_cases()))
def test_no_half_filled_container_is_reachable(case, how):
    peek = Peek(how)
    assert fill_cases()[case](peek)() is not None
    assert peek.looks > 0


# ---------------------------------------------------------------------------
# Hostile input (properties)
#
# Objects whose special methods raise, return the wrong type, or change the
# very objects being worked on (the raw rows, the key dict, the uniques set).
# Without such changes the outcome is what the same steps give written as
# interpreter code; with them, a clear exception or a result, and every
# object involved stays whole.

HOSTILE = settings(max_examples=50, deadline=None)
BEHAVIOURS = st.sampled_from(["ok", "raise", "wrong", "mutate"])


class Boom(Exception):
    pass


def behave(kind, ok, mutate=None):
    """A special method or callable: `ok` for "ok", else it raises, returns
    an object of the wrong type, or calls `mutate` first."""

    def method(*args):
        if kind == "raise":
            raise Boom(kind)
        if kind == "wrong":
            return "wrong type"
        if kind == "mutate" and mutate is not None:
            mutate()
        return ok(*args)

    return method


def outcome_of(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as e:  # noqa: BLE001 - any exception is an outcome here
        return ("raises", type(e), str(e))


def hostile_rows(length, item, truth, iteration, items):
    """A sequence of `items` with hostile __len__, __getitem__, __bool__ and
    __iter__; "mutate" empties the list of items."""
    mutate = items.clear

    class Rows:
        __len__ = behave(length, lambda self: len(items), mutate)
        __getitem__ = behave(item, lambda self, i: items[i], mutate)
        __bool__ = behave(truth, lambda self: bool(items), mutate)
        __iter__ = behave(iteration, lambda self: iter(items), mutate)

    return Rows()


ROWS_ARGS = dict(length=BEHAVIOURS, item=BEHAVIOURS, truth=BEHAVIOURS, iteration=BEHAVIOURS,
                 fn=BEHAVIOURS, n=st.integers(0, 3))


def model_list_map(fn, rows):
    return [fn(rows[i]) for i in range(len(rows))]


def model_interim_simple(rows):
    if rows and type(rows[0]) is not tuple:
        return [r if type(r) is tuple else tuple(r) for r in rows]
    return rows


@HOSTILE
@given(maker=st.sampled_from(["list_map", "many_rows_simple", "interim_rows_simple"]), **ROWS_ARGS)
def test_row_makers_over_hostile_sequences(maker, length, item, truth, iteration, fn, n):
    md = Metadata()
    items = [[i, i] for i in range(n)]
    kinds = (length, item, truth, iteration, fn)
    f = behave(fn, lambda r: ("f", tuple(r)), items.clear)
    if maker == "list_map":
        made, model = _list_map(f), lambda rows: model_list_map(f, rows)
    elif maker == "many_rows_simple":
        made = Result(metadata=md)._row_getter[1]
        model = lambda rows: [Row(md, None, md._key_to_index, rows[i]) for i in range(len(rows))]
    else:
        made, model = Result(metadata=md)._row_getter[2], model_interim_simple
    expected = None if "mutate" in kinds else outcome_of(model, hostile_rows(length, item, truth, iteration,
                                                                              list(items)))
    got = outcome_of(made, hostile_rows(length, item, truth, iteration, items))
    if expected is None:
        assert got[0] == "value" or issubclass(got[1], Exception)
    elif got[0] == "raises" or expected[0] == "raises":
        assert got == expected
    else:
        value, want = got[1], expected[1]
        if maker == "interim_rows_simple" and type(want) is not list:
            assert type(value).__name__ == "Rows"  # the argument itself
        else:
            assert type(value) is list and data(value) == data(want)
            assert all(type(r) is not list or None not in r for r in value)


@HOSTILE
@given(fetch=st.sampled_from(list(FETCHERS)), procs=st.lists(BEHAVIOURS | st.none(), min_size=2, max_size=2),
       key=st.sampled_from(["none", "ok", "raise", "wrong", "mutate"]), post=BEHAVIOURS | st.none(),
       raw=st.lists(st.sampled_from([(1, 2), (3, 4), (1, 2, 3), (5,)]), max_size=5),
       shrinking=st.booleans())
@example(fetch="many", procs=["ok", None], key="ok", post="ok", raw=[(1, 2), (1, 2, 3), (1, 2)],
         shrinking=False)
@example(fetch="iter", procs=[None, "mutate"], key="mutate", post=None, raw=[(1, 2), (3, 4)],
         shrinking=True)
def test_fetching_with_hostile_callables(fetch, procs, key, post, raw, shrinking):
    uniques = set()
    md = Metadata()
    raw = [list(r) for r in raw]

    def mutate():
        # the key dict, the uniques set and the raw row being read change
        md._key_to_index.clear()
        uniques.add(("stray",))
        for r in raw:
            if r:
                r.pop()

    processors = [None if p is None else behave(p, lambda v: ("p", v), mutate) for p in procs]
    md._effective_processors = processors
    attrs = {}
    if key != "none":
        attrs["_unique_filter_state"] = (uniques, behave(key, lambda row: tuple(row._data), mutate))
        if key == "wrong":
            attrs["_unique_filter_state"] = (uniques, lambda row: [row])  # unhashable
    if post is not None:
        attrs["_post_creational_filter"] = behave(post, lambda row: ("post", tuple(row._data)), mutate)
    if shrinking and raw:
        processors[0] = lambda v, r=raw[0]: (r.clear(), v)[1]  # a driver row shrinking as it is read
    mutating = "mutate" in (key, post, *procs) or shrinking
    result = Result(raw, md, **attrs)
    got = outcome_of(FETCHERS[fetch], result)
    # what every object involved still is
    assert type(uniques) is set and type(md._key_to_index) is dict
    assert all(type(k) is tuple for k in uniques)
    if got[0] == "value":
        assert type(got[1]) is list
        if not mutating:
            assert got[1] == model_fetch(raw, processors, attrs)
    else:
        assert issubclass(got[1], (Boom, TypeError, IndexError, AssertionError)), got
    # the module is still sound: a plain result fetches as usual
    assert data(fetch_all(Result([(1, 2)]))) == [(1, 2)]


def model_fetch(raw, processors, attrs):
    """All rows made, de-duplicated and filtered, as interpreter code."""
    made = []
    for n, r in enumerate(raw):
        assert n or len(r) == len(processors)  # the first row's length is checked
        values = tuple(r[i] if p is None else p(r[i]) for i, p in enumerate(processors))
        made.append(Row(None, None, {}, values))
    state = attrs.get("_unique_filter_state")
    if state is not None:
        seen, kept = set(), []
        for row in made:
            k = state[1](row)
            if k not in seen:
                seen.add(k)
                kept.append(row)
        made = kept
    post = attrs.get("_post_creational_filter")
    return [post(r) for r in made] if post else made


# ---------------------------------------------------------------------------
# Native recursion


# Runs a function in a thread with a small stack (1 MiB), so that a nesting
# that overflows it stays small.
SMALL_STACK = textwrap.dedent("""
    import threading

    def in_small_stack(fn):
        threading.stack_size(1 << 20)
        t = threading.Thread(target=fn)
        t.start()
        t.join()
""")


@pytest.mark.parametrize("wrap", ["lambda f: f", "functools.partial"], ids=["direct", "partial"])
def test_nested_list_maps_raise_recursion_error(wrap):
    # list_map closures over list_map closures call one another natively:
    # directly, or through a callable that does not check the depth itself.
    out = run_child(SMALL_STACK + textwrap.dedent(f"""
        import functools
        from velmora.engine._fetchcore import _list_map
        wrap = {wrap}

        def main():
            f, x = str, "leaf"
            for _ in range(100_000):
                f, x = wrap(_list_map(f)), [x]
            try:
                f(x)
            except RecursionError:
                print("RecursionError")
            print(_list_map(_list_map(str))([[1, 2]]))

        in_small_stack(main)
    """), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["RecursionError", "[['1', '2']]"]


def test_nested_iterrows_raise_recursion_error():
    # Each result iterates the iterrows generator of the one below it, after
    # a first value of its own (so that every level is started while the
    # nesting is shallow); the next value then resumes them all natively.
    out = run_child(SMALL_STACK + textwrap.dedent("""
        import itertools
        from velmora.engine._fetchcore import BaseResultInternal

        class Metadata:
            _tuplefilter = None

        class Chain(BaseResultInternal):
            _source_supports_scalars = True
            _generate_rows = False  # rows pass through: no maker is called
            _row_logging_fn = None
            _yield_per = None

            def __init__(self, source):
                self._metadata = Metadata()
                self.source = source

            def _fetchiter_impl(self):
                return self.source

        def main():
            gen = itertools.repeat("leaf")
            for _ in range(100_000):
                gen = Chain(itertools.chain(["first"], gen))._iter_impl()
                next(gen)
            try:
                next(gen)
            except RecursionError:
                print("RecursionError")
            print(list(Chain(iter(["a", "b"]))._iter_impl()))

        in_small_stack(main)
    """), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["RecursionError", "['a', 'b']"]


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


class TupleSource(Result):
    """A result whose raw rows come as a tuple."""

    def _fetchall_impl(self):
        return tuple(super()._fetchall_impl())


class Bare(BaseResultInternal):
    """A result class without hooks of its own."""


def leak_cases():
    raw = [(1, 2), (3, 4), (1, 2)]

    def unique():
        return {"_unique_filter_state": (set(), None)}

    def procs():
        return {"_metadata": Metadata(processors=[str, None])}

    def none():
        return {}

    def allrows(attrs=none, **more):
        return lambda: Result(raw, **attrs(), **more)._allrows()

    def iterate(attrs=none):
        return lambda: list(Result(raw, **attrs())._iter_impl())

    def abandon():
        gen = Result(raw)._iter_impl()
        next(gen)

    def onerow(attrs=none):
        return lambda: fetch_onerow(Result(raw, **attrs()))

    def many():
        return fetch_many(Result(raw, **unique()))

    def one(rows, flags, attrs=none, **more):
        return lambda: Result(rows, **attrs(), **more)._only_one_row(*flags)

    def shorter_after_the_first(make_row):
        make_row([1, 2])
        raises(IndexError, make_row, [1])()

    return {
        "allrows": allrows(),
        "allrows-processors": allrows(procs),
        "allrows-unique-filter": allrows(unique, _post_creational_filter=tuple),
        "iterate": iterate(),
        "iterate-unique": iterate(unique),
        "iterate-abandoned": abandon,
        "onerow": onerow(),
        "onerow-unique": onerow(unique),
        "manyrows-unique": many,
        "only-one-row": one([A], (True, True, False)),
        "only-one-row-unique": one([A, A], (True, True, False), unique),
        "no-result": raises(exc.NoResultFound, one([], (True, True, False))),
        "multiple": raises(exc.MultipleResultsFound, one([A, B], (True, True, False))),
        "make-fails": raises(ValueError, one([A], (True, True, False), _metadata=failing_maker(1))),
        "close-fails": raises(KeyError, lambda: CloseFails([A], metadata=failing_maker(1))
                              ._only_one_row(True, True, False)),
        "strategy-error": raises(TypeError, lambda: Result(_unique_filter_state=([], None))._allrows()),
        "unpack-error": raises(ValueError, lambda: Result(_unique_filter_state=())._onerow_getter),
        "generator-error": raises(ZeroDivisionError, lambda: list(
            Result([A], _post_creational_filter=lambda r: 1 / 0)._iter_impl())),
        "is-compiled": _fetchcore._is_compiled,
        "list-map": lambda: (_list_map(str)([1, 2]), _list_map(str)(()),
                             _list_map(_list_map(str))([[1], [2]])),
        "list-map-errors": lambda: (raises(TypeError, _list_map(str), iter([1]))(),
                                    raises(ZeroDivisionError, _list_map(lambda v: 1 / 0), [1])(),
                                    raises(TypeError, _list_map)(), raises(TypeError, _list_map(str))()),
        "hooks": lambda: [raises(NotImplementedError, getattr(BaseResultInternal, name), Bare())()
                          for name in ("_fetchiter_impl", "_fetchone_impl", "_fetchmany_impl",
                                       "_fetchall_impl", "_soft_close")],
        "strategies": lambda: [make()._row_getter for make in (
            Result, lambda: Result(**procs()), lambda: Result(_row_logging_fn=lambda r: r),
            lambda: Result(metadata=Metadata(tuplefilter=lambda r: r)),
            lambda: Result(_source_supports_scalars=True),
            lambda: Result(_source_supports_scalars=True, _generate_rows=False))],
        "strategy-errors": lambda: (raises(AttributeError, lambda: Result(_metadata=object())._row_getter)(),
                                    raises(TypeError, lambda: Result(
                                        metadata=Metadata(processors=5))._row_getter)()),
        "makers": lambda: [(t[0](list(A)), t[1]([A, [1, 2]]), t[2]([[1, 2]]), t[2]([A]))
                           for t in (Result()._row_getter, Result(**procs())._row_getter)],
        "maker-errors": lambda: (shorter_after_the_first(Result(**procs())._row_getter[0]),
                                 raises(AssertionError, Result(**procs())._row_getter[1], [[1]])(),
                                 raises(TypeError, Result()._row_getter[1], 5)(),
                                 raises(TypeError, Result()._row_getter[2], [5])()),
        "raw-all-tuples": lambda: (Result(raw)._raw_all_tuples(), Result(raw, **procs())._raw_all_tuples()),
        "raw-all-tuples-assert": raises(AssertionError, lambda: Result(raw, **unique())._raw_all_tuples()),
        "next-impl": lambda: fetch_next(Result(raw)),
        "manyrows-plain": lambda: fetch_many(Result(raw, _post_creational_filter=tuple)),
        "manyrows-yield-per": lambda: Result(raw, **unique(), _yield_per=2)._manyrow_getter(
            Result(raw), None),
        "manyrows-errors": lambda: (raises(TypeError, lambda: Result(raw)._manyrow_getter(Result(), "x"))(),
                                    raises(TypeError, lambda: Result(raw)._manyrow_getter(Result()))(),
                                    raises(TypeError, lambda: Result(raw, _yield_per="x")._manyrow_getter(
                                        Result(), None))()),
        "unique-strategy": lambda: [Result(metadata=md, _unique_filter_state=(set(), None),
                                           **more)._unique_strategy for md, more in (
            (Metadata(unique_filters=[str, str]), {}),
            (Metadata(unique_filters=[str, str], tuplefilter=lambda f: f), {}),
            (Metadata(unique_filters=[str]), SCALARS))],
        "unique-strategy-errors": lambda: (raises(AssertionError, lambda: Result()._unique_strategy)(),
                                           raises(IndexError, lambda: Result(
                                               metadata=Metadata(unique_filters=[]), **SCALARS,
                                               _unique_filter_state=(set(), None))._unique_strategy)()),
        "only-one-row-scalar": lambda: (one([A], (True, True, True))(), one([7], (False, False, True),
                                        _source_supports_scalars=True)()),
        "only-one-row-unique-multiple": raises(exc.MultipleResultsFound, one([A, B], (True, False, False),
                                                                             unique)),
        "uniques-none": raises(TypeError, lambda: Result(raw, _unique_filter_state=(None, None))._allrows()),
        # failures half-way through a fill drop the container unfilled
        "fill-errors": lambda: (
            raises(ZeroDivisionError, _list_map(lambda v: 1 / v), [1, 0])(),
            raises(ZeroDivisionError, lambda: Result(
                [1, 0], _post_creational_filter=lambda v: 1 / v, **SCALARS)._allrows())(),
            raises(ZeroDivisionError, lambda: TupleSource(
                [1, 0], _post_creational_filter=lambda v: 1 / v, **SCALARS)._allrows())(),
            raises(TypeError, Result()._row_getter[2], ([1], 5))(),
            raises(ZeroDivisionError, Result(metadata=Metadata(
                processors=[None, lambda v: 1 / v]))._row_getter[0], [1, 0])()),
    }


LEAK_CASES = leak_cases()


@pytest.mark.parametrize("name", list(LEAK_CASES))
def test_no_leaks(name):
    check_leaks(LEAK_CASES[name])


# ---------------------------------------------------------------------------
# With __debug__ false


def test_without_assertions():
    code = textwrap.dedent("""
        from test_fetchcore import Metadata, Result
        make_row = Result(metadata=Metadata(processors=[str, None]))._row_getter[0]
        print(make_row([1, 2, 3])._data)
        try:
            make_row([1])
        except IndexError:
            print("IndexError")
        r = Result([5], _source_supports_scalars=True, _generate_rows=False)
        try:
            r._raw_all_tuples()
        except TypeError:
            print("TypeError", r.calls)
        print(Result([(1, 2)], _post_creational_filter=str)._raw_all_tuples())
        try:
            Result()._unique_strategy
        except TypeError as e:
            print("TypeError", e)
    """)
    out = run_child(code, optimize=True)
    assert out.splitlines() == [
        "('1', 2)",
        "IndexError",
        "TypeError ['all']",
        "[(1, 2)]",
        "TypeError 'NoneType' object is not iterable",
    ]


# ---------------------------------------------------------------------------
# Any `self`: the members are plain functions, so a class that is no
# BaseResultInternal can borrow them, and called through the class they take
# an object of any type.  What they read of `self` they read by attribute
# access, wherever the object keeps it.

MEMBERS = ["_fetchiter_impl", "_fetchone_impl", "_fetchmany_impl", "_fetchall_impl", "_soft_close",
           "_row_getter", "_iterator_getter", "_raw_all_tuples", "_allrows", "_onerow_getter",
           "_manyrow_getter", "_only_one_row", "_iter_impl", "_next_impl", "_unique_strategy"]
STATE = {"_real_result": None, "_generate_rows": True, "_unique_filter_state": None,
         "_post_creational_filter": None, "_source_supports_scalars": False, "_row_logging_fn": None,
         "_yield_per": None}


def borrowing(storage):
    """A result class that derives from neither BaseResultInternal nor
    Result: BaseResultInternal's members and Result's hooks are copied into
    it, and its state is kept in its `storage`: the instance dict, __slots__
    (a __dict__ slot beside them for the memoised members), or computed by
    __getattr__."""
    ns = {name: vars(BaseResultInternal)[name] for name in MEMBERS}
    ns.update({k: v for k, v in vars(Result).items() if not k.startswith("__") or k == "__init__"})
    for name in STATE:
        ns.pop(name, None)
    if storage == "dict":
        ns.update(STATE)
    elif storage == "slots":
        ns["__slots__"] = (*STATE, "__dict__")
        init = ns["__init__"]

        def __init__(self, raw=(), metadata=None, **attrs):
            for name, value in STATE.items():
                setattr(self, name, value)
            init(self, raw, metadata, **attrs)

        ns["__init__"] = __init__
    else:
        def __getattr__(self, name):
            if name in STATE:
                return STATE[name]
            raise AttributeError(name)

        ns["__getattr__"] = __getattr__
    return type(f"Foreign_{storage}", (), ns)


@pytest.fixture(params=["dict", "slots", "getattr"])
def foreign(request):
    cls = borrowing(request.param)
    assert not issubclass(cls, BaseResultInternal)
    return cls


@pytest.mark.parametrize("unique", [False, True], ids=["plain", "unique"])
@fetchers
def test_members_borrowed_by_an_unrelated_class(foreign, fetch, unique):
    raw = [(1, 2), (3, 4), (1, 2), (5, 6)]
    state = lambda: (set(), None) if unique else None  # noqa: E731
    got = fetch(foreign(raw, _unique_filter_state=state()))
    assert data(got) == data(fetch(Result(raw, _unique_filter_state=state())))
    assert len(got) == 4 - unique and all(type(row) is Row for row in got)


def test_members_borrowed_by_an_unrelated_class_fetch_one_row_and_tuples(foreign):
    assert foreign([(1, 2)])._only_one_row(True, True, False)._data == (1, 2)
    assert foreign([7], _source_supports_scalars=True)._only_one_row(True, True, True) == 7
    assert foreign([(1, 2)])._raw_all_tuples() == [(1, 2)]
    with pytest.raises(NotImplementedError):
        BaseResultInternal._fetchall_impl(foreign())


@pytest.mark.parametrize("name", ["_row_getter", "_iterator_getter", "_onerow_getter", "_manyrow_getter",
                                  "_unique_strategy"])
def test_memoised_members_computed_for_an_unrelated_object(foreign, name):
    r = foreign([(1, 2)], _unique_filter_state=(set(), None))
    value = vars(BaseResultInternal)[name].fget(r)
    assert value is not None and name not in vars(r)  # computed, not memoised by fget itself
    assert getattr(r, name) is not value and getattr(r, name) is getattr(r, name)


@pytest.mark.parametrize("call", [
    lambda r: BaseResultInternal._allrows(r),
    lambda r: BaseResultInternal._iter_impl(r),
    lambda r: BaseResultInternal._next_impl(r),
    lambda r: BaseResultInternal._only_one_row(r, False, False, False),
    lambda r: BaseResultInternal._raw_all_tuples(r),
    lambda r: vars(BaseResultInternal)["_row_getter"].fget(r),
    lambda r: vars(BaseResultInternal)["_unique_strategy"].fget(r),
], ids=["allrows", "iter", "next", "only_one", "raw_tuples", "row_getter", "unique_strategy"])
def test_members_called_through_the_class_with_an_unrelated_object(call):
    class Bare:
        __slots__ = ()

    with pytest.raises(AttributeError) as info:
        call(Bare())
    assert "'Bare' object has no attribute '_" in str(info.value)


@pytest.mark.parametrize("call", [
    lambda: BaseResultInternal._fetchiter_impl(5),
    lambda: BaseResultInternal._fetchone_impl(None, hard_close=1),
    lambda: BaseResultInternal._fetchmany_impl("x", "y"),
    lambda: BaseResultInternal._fetchall_impl(object()),
    lambda: BaseResultInternal._soft_close(self=object()),
])
def test_hooks_called_through_the_class_with_an_unrelated_object(call):
    with pytest.raises(NotImplementedError):
        call()
