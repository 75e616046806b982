"""Value converters, the decimal processor and field-checksum pickling."""

import builtins
import copy
import datetime
import decimal
import fractions
import gc
import hashlib
import math
import pickle
import textwrap
import traceback
import typing
import warnings
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora.engine import _convfuncs as m
from velmora.engine._convfuncs import (
    int_to_boolean,
    str_to_date,
    str_to_datetime,
    str_to_time,
    to_decimal_processor_factory as DP,
    to_float,
    to_str,
)

SOURCE = "velmora/engine/_convfuncs"
PREFIX = "velmora.engine._convfuncs."
RECONSTRUCTOR = "__rt_unpickle_to_decimal_processor_factory"
reconstruct = getattr(m, RECONSTRUCTOR)
CHECKSUM = 0x3AA22F9

CONVERTERS = [int_to_boolean, to_str, to_float, str_to_datetime, str_to_time, str_to_date]


def entries(excinfo):
    """(function name, line) of the traceback entries this module added."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__)
            if f.filename == SOURCE]


def outcome(fn, value):
    """What a call gives, comparable across two callables."""
    try:
        result = fn(value)
    except Exception as e:
        return ("raises", type(e), str(e))
    if isinstance(result, float) and math.isnan(result):
        return ("nan", type(result))
    return ("value", type(result), result, math.copysign(1, result) if isinstance(result, float) else 0)


class StrSub(str):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


class BoolFails:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class StrFails:
    def __str__(self):
        raise ZeroDivisionError("no text")


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class Recorder:
    """A target class that remembers the texts it was made from."""

    made = []

    def __init__(self, text):
        Recorder.made.append(text)
        self.text = text


def fields(p):
    """(format_, type_) of a processor, read through its reduction."""
    reduced = p.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


# ---------------------------------------------------------------------------
# Module surface


def test_module_globals():
    assert m._is_compiled() is True
    assert m.__test__ == {}
    assert (m.date_cls, m.datetime_cls, m.time_cls) == (datetime.date, datetime.datetime, datetime.time)
    assert (m.Any, m.Optional) == (typing.Any, typing.Optional)
    assert m.to_decimal_processor_factory.__module__ == "velmora.engine._convfuncs"
    assert DP.__dict__["__slots__"] == ("type_", "format_")
    assert [k for k in vars(m) if not k.startswith("__") or k.startswith("__rt_")] == [
        "to_decimal_processor_factory", "date_cls", "datetime_cls", "time_cls", "Any", "Optional",
        "_is_compiled", "int_to_boolean", "to_str", "to_float", "str_to_datetime", "str_to_time",
        "str_to_date", RECONSTRUCTOR,
    ]


def test_failed_initialisation_can_be_retried():
    out = run_child(textwrap.dedent("""
        import datetime, pickle, sys, traceback, types
        fake = types.ModuleType("datetime")
        fake.date, fake.datetime = datetime.date, datetime.datetime
        sys.modules["datetime"] = fake
        try:
            import velmora.engine._convfuncs
        except ImportError as e:
            print([(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                   if f.filename == "velmora/engine/_convfuncs"])
        sys.modules["datetime"] = datetime
        from velmora.engine import _convfuncs as m
        p = pickle.loads(pickle.dumps(m.to_decimal_processor_factory(str, 2)))
        print(type(p) is m.to_decimal_processor_factory, p(1), m.time_cls is datetime.time)
    """))
    assert out.splitlines() == ["[('init velmora.engine._convfuncs', 12)]", "True 1.00 True"]


@pytest.mark.parametrize("fn, annotations, line", [
    (m._is_compiled, {"return": "bool"}, 27),
    (int_to_boolean, {"value": "Any", "return": "Optional[bool]"}, 35),
    (to_str, {"value": "Any", "return": "Optional[str]"}, 42),
    (to_float, {"value": "Any", "return": "Optional[float]"}, 49),
    (str_to_datetime, {"value": "Optional[str]", "return": "Optional[datetime_cls]"}, 56),
    (str_to_time, {"value": "Optional[str]", "return": "Optional[time_cls]"}, 63),
    (str_to_date, {"value": "Optional[str]", "return": "Optional[date_cls]"}, 70),
])
def test_function_objects(fn, annotations, line):
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__module__ == "velmora.engine._convfuncs"
    assert fn.__qualname__ == fn.__name__
    assert fn.__code__.co_firstlineno == line
    assert fn.__doc__ is None


def test_is_compiled_takes_no_arguments():
    with pytest.raises(TypeError, match=r"^_is_compiled\(\) takes no arguments \(1 given\)$"):
        m._is_compiled(1)
    with pytest.raises(TypeError, match=r"^_is_compiled\(\) takes no keyword arguments$"):
        m._is_compiled(x=1)


@pytest.mark.parametrize("fn", CONVERTERS, ids=lambda f: f.__name__)
def test_converter_argument_binding(fn):
    name = fn.__name__
    assert fn(value=None) is None
    cases = [
        ((), {}, rf"^{name}\(\) takes exactly 1 positional argument \(0 given\)$"),
        ((1, 2), {}, rf"^{name}\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((), {"v": 1}, rf"^{name}\(\) got an unexpected keyword argument 'v'$"),
        ((1,), {"value": 1}, rf"^{name}\(\) got multiple values for keyword argument 'value'$"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError, match=message) as info:
            fn(*args, **kwargs)
        assert entries(info) == [(PREFIX + name, fn.__code__.co_firstlineno)]


# ---------------------------------------------------------------------------
# int_to_boolean, to_str


@pytest.mark.parametrize("value, expected", [
    (None, None), (0, False), ("", False), (2, True), ([0], True), (0.0, False), ("0", True),
    (True, True), (False, False),
])
def test_int_to_boolean(value, expected):
    assert int_to_boolean(value) is expected


def test_int_to_boolean_truth_error():
    with pytest.raises(ZeroDivisionError, match="no truth") as info:
        int_to_boolean(BoolFails())
    assert entries(info) == [(PREFIX + "int_to_boolean", 39)]


@pytest.mark.parametrize("value", ["", "text", "é✓"])
def test_to_str_passes_exact_str_through(value):
    assert to_str(value) is value


class StrSubWithStr(str):
    def __str__(self):
        return "own"


@pytest.mark.parametrize("value, expected", [
    (None, None), (5, "5"), (1.5, "1.5"), (b"x", "b'x'"), (StrSub("sub"), "sub"),
    (StrSubWithStr("x"), "own"),
])
def test_to_str_converts(value, expected):
    result = to_str(value)
    assert result == expected
    assert type(result) is type(expected)


def test_to_str_error():
    with pytest.raises(ZeroDivisionError, match="no text") as info:
        to_str(StrFails())
    assert entries(info) == [(PREFIX + "to_str", 46)]


# ---------------------------------------------------------------------------
# to_float: float()'s results and errors


class HasFloat:
    def __float__(self):
        return 2.5


class HasIndex:
    def __index__(self):
        return 7


class FloatReturnsSub:
    def __float__(self):
        return FloatSub(1.25)


class StrSubWithFloat(str):
    def __float__(self):
        return 9.0


FLOAT_CASES = [
    2, -3, 0, 2**53 + 1, -(2**63), 10**400, -(10**400), True,
    "1.5", "  1_000.5  ", "-0.0", "1e3", " nan ", "-inf", "Infinity", "1_", "_1", "abc", "", "1.5\x00",
    "\u0661\u0662", "1e500", "0x10", StrSub("2.5"), StrSubWithFloat("x"),
    b"1e3", b" 2.5 ", b"abc", b"", bytearray(b"3.25"), bytearray(b"x"), memoryview(b"4.5"),
    FloatSub(1.5), IntSub(4), decimal.Decimal("1.1"), fractions.Fraction(1, 3), HasFloat(), HasIndex(),
    FloatReturnsSub(), 1j, object(), [1.0], None,
]


@pytest.mark.parametrize("value", FLOAT_CASES, ids=repr)
def test_to_float_equals_float(value):
    if value is None:
        assert to_float(None) is None
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert outcome(to_float, value) == outcome(float, value)


@given(st.one_of(st.text(), st.binary(), st.integers(), st.floats().map(repr),
                 st.from_regex(r"\s*[-+]?[0-9_]*\.?[0-9_]*([eE][-+]?[0-9]+)?\s*", fullmatch=True)))
def test_to_float_equals_float_generated(value):
    assert outcome(to_float, value) == outcome(float, value)


@pytest.mark.parametrize("value", [1.5, float("nan"), -0.0])
def test_to_float_passes_exact_float_through(value):
    assert to_float(value) is value


def test_to_float_error_traceback():
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'") as info:
        to_float("abc")
    assert entries(info) == [(PREFIX + "to_float", 53)]


def test_builtins_are_not_looked_up_by_name():
    out = run_child(textwrap.dedent("""
        import builtins
        from velmora.engine import _convfuncs as m
        results = []
        for name in ("float", "str", "bool"):
            setattr(m, name, lambda v: "rebound")
            setattr(builtins, name, lambda v: "rebound")
        results = (m.to_float("2"), m.to_str(3), m.int_to_boolean(1))
        print(repr(results))
    """))
    assert out.strip() == "(2.0, '3', True)"


# ---------------------------------------------------------------------------
# str_to_date, str_to_time, str_to_datetime

ISO = [
    (str_to_date, "date_cls", datetime.date, "2020-01-02", 74),
    (str_to_time, "time_cls", datetime.time, "12:30:01.5", 67),
    (str_to_datetime, "datetime_cls", datetime.datetime, "2020-01-02T03:04:05+01:00", 60),
]
iso_ids = [c[0].__name__ for c in ISO]


@pytest.mark.parametrize("fn, name, cls, text, line", ISO, ids=iso_ids)
def test_iso_conversion(fn, name, cls, text, line):
    assert fn(None) is None
    result = fn(text)
    assert type(result) is cls and result == cls.fromisoformat(text)
    for bad in (5, "not a date", b"2020-01-02", StrSub("x")):
        expected = outcome(cls.fromisoformat, bad)
        assert expected[0] == "raises"
        assert outcome(fn, bad) == expected
    with pytest.raises(ValueError) as info:
        fn("garbage")
    assert entries(info) == [(PREFIX + fn.__name__, line)]


@pytest.mark.parametrize("fn, name, cls, text, line", ISO, ids=iso_ids)
def test_iso_class_read_at_each_call(monkeypatch, fn, name, cls, text, line):
    sub = type("Sub", (cls,), {})
    monkeypatch.setattr(m, name, sub)
    assert type(fn(text)) is sub

    class Fake:
        @staticmethod
        def fromisoformat(*args):
            return args

    monkeypatch.setattr(m, name, Fake)
    value = ["any", "object"]
    assert fn(value)[0] is value and len(fn(value)) == 1

    monkeypatch.delattr(m, name)
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$") as info:
        fn(text)
    assert entries(info) == [(PREFIX + fn.__name__, line)]
    assert fn(None) is None  # None never reads the global

    monkeypatch.setattr(builtins, name, sub, raising=False)
    assert type(fn(text)) is sub


def test_iso_attribute_error_propagates(monkeypatch):
    monkeypatch.setattr(m, "date_cls", object())
    with pytest.raises(AttributeError, match="fromisoformat"):
        str_to_date("2020-01-02")


# ---------------------------------------------------------------------------
# to_decimal_processor_factory: construction


def test_decimal_processor_formats_and_calls():
    p = DP(decimal.Decimal, 2)
    result = p(1.005)
    assert type(result) is decimal.Decimal and str(result) == "1.00"
    assert p(None) is None
    assert fields(p) == ("%.2f", decimal.Decimal)


def test_none_does_not_touch_type():
    Recorder.made.clear()
    p = DP(Recorder, 1)
    assert p(None) is None and Recorder.made == []
    assert p(2).text == "2.0" and Recorder.made == ["2.0"]


@pytest.mark.parametrize("scale, fmt, value, text", [
    (2, "%.2f", 1.005, "1.00"),
    (2.9, "%.2f", 3.14159, "3.14"),
    (True, "%.1f", 2.25, "2.2"),
    (0, "%.0f", 2.6, "3"),
    (IntSub(3), "%.3f", 1, "1.000"),
    (HasIndex(), "%.7f", 0.5, "0.5000000"),
    (fractions.Fraction(7, 2), "%.3f", 1, "1.000"),
    (10**20, "%.100000000000000000000f", None, None),
    (-1, "%.-1f", None, None),
])
def test_scale_conversion(scale, fmt, value, text):
    p = DP(str, scale)
    assert fields(p) == (fmt, str)
    assert type(fields(p)[0]) is str
    if value is not None:
        assert p(value) == text


@pytest.mark.parametrize("args, exc, message", [
    ((decimal.Decimal, "2"), TypeError, r"^Argument 'scale' has incorrect type \(expected int, got str\)$"),
    ((decimal.Decimal, None), TypeError, r"^Argument 'scale' has incorrect type \(expected int, got NoneType\)$"),
    ((decimal.Decimal, 1j), TypeError, r"^int\(\) argument must be"),
    ((decimal.Decimal, float("inf")), OverflowError, "infinity"),
    ((None, 2), TypeError, r"^Argument 'type_' has incorrect type \(expected type, got NoneType\)$"),
    ((Recorder(""), 2), TypeError, r"^Argument 'type_' has incorrect type \(expected type, got Recorder\)$"),
    ((WithMeta, 2), TypeError, r"^Argument 'type_' has incorrect type \(expected type, got Meta\)\n"),
    ((None, "2"), TypeError, r"^Argument 'scale' "),  # the scale error wins
])
def test_construction_errors(args, exc, message):
    with pytest.raises(exc, match=message) as info:
        DP(*args)
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__init__", 84)]
    notes = getattr(info.value, "__notes__", [])
    assert bool(notes) == (args[0] is WithMeta)


@pytest.mark.parametrize("args, kwargs, message", [
    ((str,), {}, r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"),
    ((), {}, r"^__init__\(\) takes exactly 2 positional arguments \(0 given\)$"),
    ((str, 1, 2), {}, r"^__init__\(\) takes exactly 2 positional arguments \(3 given\)$"),
    ((str, 1), {"type_": str}, r"^__init__\(\) got multiple values for keyword argument 'type_'$"),
    ((str, 1), {"x": 1}, r"^__init__\(\) got an unexpected keyword argument 'x'$"),
    ((), {"scale": 1}, r"^__init__\(\) takes exactly 2 positional arguments \(0 given\)$"),
])
def test_construction_argument_errors(args, kwargs, message):
    for make in (DP, lambda *a, **k: DP.__new__(DP).__init__(*a, **k)):
        with pytest.raises(TypeError, match=message) as info:
            make(*args, **kwargs)
        assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__init__", 84)]


def test_keywords_construct_like_positions():
    assert fields(DP(scale=2, type_=str)) == fields(DP(str, 2)) == fields(DP(str, scale=2))


def test_failed_init_keeps_fields_before_the_failing_step():
    p = DP(str, 2)
    with pytest.raises(TypeError):
        p.__init__(float, "x")
    with pytest.raises(TypeError):
        p.__init__(None, 3)
    assert fields(p) == ("%.2f", str)
    # str(scale) fails after type_ has been replaced.
    with pytest.raises(ValueError, match="integer string conversion") as info:
        p.__init__(float, 10**5000)
    assert fields(p) == ("%.2f", float)
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__init__", 86)]


def test_reinit_replaces_fields():
    p = DP(str, 2)
    assert p.__init__(float, 4) is None
    assert fields(p) == ("%.4f", float)


def test_new_ignores_arguments_and_leaves_fields_none():
    p = DP.__new__(DP, 1, 2, x=3)
    assert fields(p) == (None, None)
    assert p(None) is None
    with pytest.raises(TypeError, match="unsupported operand"):
        p(1.0)


def test_subclass_construction_goes_through_its_init():
    class Sub(DP):
        def __init__(self, scale):
            super().__init__(decimal.Decimal, scale)

    s = Sub(3)
    assert type(s) is Sub and s(1) == decimal.Decimal("1.000")
    with pytest.raises(TypeError, match=r"__init__\(\) missing 1 required positional argument"):
        Sub()


def test_replaced_init_on_exact_class_is_honoured():
    out = run_child(textwrap.dedent("""
        from velmora.engine._convfuncs import to_decimal_processor_factory as DP
        def init(self, *args, **kwargs):
            print("init", args, kwargs)
        DP.__init__ = init
        p = DP(1, 2, x=3)
        print(p(None))
    """))
    assert out.splitlines() == ["init (1, 2) {'x': 3}", "None"]


def test_instances_have_no_attributes():
    p = DP(str, 2)
    for name in ("type_", "format_", "x"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)
        with pytest.raises(AttributeError):
            getattr(p, name)
    assert not hasattr(p, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(p)


# ---------------------------------------------------------------------------
# to_decimal_processor_factory: calls


class RMod(str):
    def __rmod__(self, other):
        return "7.5"


@pytest.mark.parametrize("value", [1.5, 3, -0.0, 1e300, (1.5,), decimal.Decimal("2.345"), RMod("x"), True],
                         ids=repr)
def test_call_formats_like_percent(value):
    assert DP(str, 2)(value) == "%.2f" % value
    assert DP(str, 2)(RMod("x")) == "7.5"  # a str subclass gets its __rmod__


@pytest.mark.parametrize("value", [(1.5, 2.5), "text", [1.5], {"a": 1}, StrSub("2")])
def test_call_errors_are_percents(value):
    try:
        "%.2f" % value
    except TypeError as e:
        expected = str(e)
    with pytest.raises(TypeError) as info:
        DP(str, 2)(value)
    assert str(info.value) == expected
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__call__", 92)]


def test_value_that_reinitialises_the_processor():
    p = DP(str, 2)

    class Sneaky:
        def __float__(self):
            p.__init__(float, 5)
            return 1.0

    assert p(Sneaky()) == "1.00"  # type_ and format_ as they were when the call began
    assert fields(p) == ("%.5f", float)


def test_negative_scale_fails_at_call():
    p = DP(str, -1)
    with pytest.raises(ValueError, match="unsupported format character '-'"):
        p(1.5)
    assert p(None) is None


def test_target_error_propagates():
    with pytest.raises(ValueError, match="invalid literal") as info:
        DP(int, 2)(1.5)
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__call__", 92)]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"^__call__\(\) takes exactly 1 positional argument \(0 given\)$"),
    ((1, 2), {}, r"^__call__\(\) takes exactly 1 positional argument \(2 given\)$"),
    ((), {"v": 1}, r"^__call__\(\) got an unexpected keyword argument 'v'$"),
])
def test_call_argument_errors(args, kwargs, message):
    p = DP(str, 2)
    for call in (p, p.__call__):
        with pytest.raises(TypeError, match=message) as info:
            call(*args, **kwargs)
        assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__call__", 88)]
    assert p(value=1) == "1.00" and p.__call__(value=None) is None


def test_subclass_call_and_own_call():
    class Sub(DP):
        pass

    class OwnCall(DP):
        def __call__(self, value):
            return ("own", super().__call__(value))

    assert Sub(str, 1)(2) == "2.0"
    assert OwnCall(str, 1)(2) == ("own", "2.0")


def test_cycle_through_type_is_collected():
    class Target:
        pass

    Target.processor = DP(Target, 2)
    ref = weakref.ref(Target)
    del Target
    gc.collect()
    assert ref() is None


def test_subclass_finalizer_runs_once():
    calls = []

    class Fin(DP):
        def __del__(self):
            calls.append(1)

    p = Fin(str, 2)
    del p
    gc.collect()
    assert calls == [1]


# ---------------------------------------------------------------------------
# Pickling


class Sub(DP):
    pass


class SubWithInit(DP):
    def __init__(self, scale):
        super().__init__(decimal.Decimal, scale)


def processors():
    with_attrs = Sub(decimal.Decimal, 3)
    with_attrs.label = "price"
    return {
        "initialised": DP(decimal.Decimal, 2),
        "new only": DP.__new__(DP),
        "subclass": Sub(float, 1),
        "subclass with attributes": with_attrs,
        "subclass new only": Sub.__new__(Sub),
        "subclass own init": SubWithInit(4),
    }


def test_reduce_forms():
    p = DP(decimal.Decimal, 2)
    assert p.__reduce__() == (reconstruct, (DP, CHECKSUM, None), ("%.2f", decimal.Decimal))
    assert p.__reduce_ext__() == p.__reduce__()
    assert DP.__new__(DP).__reduce__() == (reconstruct, (DP, CHECKSUM, (None, None)))
    s = Sub.__new__(Sub)
    assert s.__reduce__() == (reconstruct, (Sub, CHECKSUM, (None, None)))
    s.label = 1
    assert s.__reduce__() == (reconstruct, (Sub, CHECKSUM, None), (None, None, {"label": 1}))


def test_generated_pair_answers_under_both_names():
    d = DP.__dict__
    assert d["__reduce__"].__name__ == "__reduce_ext__"
    assert d["__setstate__"].__name__ == "__setstate_ext__"
    assert d["__reduce_ext__"] is not d["__reduce__"]
    assert d["__reduce_ext__"].__qualname__ == "to_decimal_processor_factory.__reduce_ext__"
    assert d["__setstate_ext__"].__qualname__ == "to_decimal_processor_factory.__setstate_ext__"
    assert reconstruct.__qualname__ == RECONSTRUCTOR
    assert d["__reduce_ext__"].__annotations__ == d["__setstate_ext__"].__annotations__ == {}
    assert reconstruct.__annotations__ == {}
    assert pickle.loads(pickle.dumps(reconstruct)) is reconstruct


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", list(processors()))
def test_pickle_round_trip(protocol, name):
    p = processors()[name]
    q = pickle.loads(pickle.dumps(p, protocol))
    assert type(q) is type(p)
    assert fields(q) == fields(p)
    assert getattr(q, "__dict__", None) == getattr(p, "__dict__", None)
    if fields(p)[0] is not None:
        assert q(1.25) == p(1.25)


@pytest.mark.parametrize("name", list(processors()))
def test_copies(name):
    p = processors()[name]
    for q in (copy.copy(p), copy.deepcopy(p)):
        assert q is not p and type(q) is type(p) and fields(q) == fields(p)


@pytest.mark.parametrize("algorithm", [hashlib.sha256, hashlib.sha1, hashlib.md5])
def test_reconstructor_accepts_each_checksum(algorithm):
    checksum = int(algorithm(b"format_ type_").hexdigest()[:7], 16)
    p = reconstruct(DP, checksum, ("%.1f", float))
    assert type(p) is DP and fields(p) == ("%.1f", float) and p(2) == 2.0
    assert fields(reconstruct(Sub, checksum, None)) == (None, None)


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("checksum, exc, message", [
    (1, pickle.PickleError,
     r"^Incompatible checksums \(0x1 vs \(0x3aa22f9, 0xecd53f0, 0xb619922\) = \(format_, type_\)\)$"),
    (-1, pickle.PickleError, r"^Incompatible checksums \(0x-1 vs "),
    (2**31, OverflowError, "value too large to convert to int"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int"),
    (2**100, OverflowError, None),
    (HasIndex(), TypeError, r"^an integer is required$"),
    ("61481721", TypeError, r"^an integer is required$"),
    (IntOnly("x"), TypeError, r"^__int__ returned non-int \(type str\)$"),
    (IntOnly(2**40), OverflowError, None),
])
def test_reconstructor_checksum_errors(checksum, exc, message):
    with pytest.raises(exc, match=message) as info:
        reconstruct(DP, checksum, None)
    assert entries(info) == [(PREFIX + RECONSTRUCTOR, 77)]


def test_reconstructor_checksum_conversions():
    assert type(reconstruct(DP, float(CHECKSUM) + 0.9, None)) is DP  # __int__ truncates
    assert type(reconstruct(DP, IntOnly(CHECKSUM), None)) is DP
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSub\)\.  The ability"):
        assert type(reconstruct(DP, IntOnly(IntSub(CHECKSUM)), None)) is DP
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            reconstruct(DP, IntOnly(IntSub(CHECKSUM)), None)


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("state, name", [([], "list"), (TupleSub(), "TupleSub"), ({}, "dict")])
def test_reconstructor_state_type_checked_before_checksum(state, name):
    message = rf"^Argument '__rt_state' has incorrect type \(expected tuple, got {name}\)$"
    for checksum in (CHECKSUM, 1):
        with pytest.raises(TypeError, match=message) as info:
            reconstruct(DP, checksum, state)
        assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("state, exc, message, after", [
    (("%.1f",), IndexError, r"^tuple index out of range$", ("%.1f", None)),
    ((), IndexError, r"^tuple index out of range$", (None, None)),
    ((1, float), TypeError, r"^Expected str, got int$", (None, None)),
    ((StrSub("%.1f"), float), TypeError, r"^Expected str, got StrSub$", (None, None)),
    (("%.1f", 1), TypeError, r"^Expected type, got int$", ("%.1f", None)),
    (("%.1f", WithMeta), TypeError, r"^Expected type, got Meta$", ("%.1f", None)),
    (("%.1f", float, {"a": 1}), AttributeError, "__dict__", ("%.1f", float)),
])
def test_state_applier_errors(state, exc, message, after):
    p = DP.__new__(DP)
    with pytest.raises(exc, match=message) as info:
        p.__setstate__(state)
    assert fields(p) == after
    assert entries(info) == [
        (PREFIX + "to_decimal_processor_factory.__setstate_ext__", 77),
        (PREFIX + RECONSTRUCTOR + "__set_state", 77),
    ]
    with pytest.raises(exc, match=message) as info:
        reconstruct(DP, CHECKSUM, state)
    assert entries(info) == [(PREFIX + RECONSTRUCTOR, 77), (PREFIX + RECONSTRUCTOR + "__set_state", 77)]


def test_state_applier_accepts_none_and_ignores_extra_items():
    p = DP(str, 2)
    assert p.__setstate__((None, None)) is None
    assert fields(p) == (None, None)
    p.__setstate__(("%.3f", float, {}, "ignored", "too"))
    assert fields(p) == ("%.3f", float)


def test_state_applier_updates_instance_dict():
    s = Sub.__new__(Sub)
    s.kept = 1
    s.__setstate__(("%.1f", float, {"label": "x"}))
    assert s.__dict__ == {"kept": 1, "label": "x"}
    s.__setstate__(("%.1f", float, [("pair", 2)]))  # anything dict.update takes
    assert s.pair == 2
    with pytest.raises(TypeError):
        s.__setstate__(("%.1f", float, 5))


@pytest.mark.parametrize("state, message", [
    (None, "None"),
    ([None, None], r"^Expected tuple, got list$"),
    (TupleSub((None, None)), r"^Expected tuple, got TupleSub$"),
])
def test_setstate_requires_exact_tuple(state, message):
    with pytest.raises(TypeError, match=message) as info:
        DP(str, 1).__setstate__(state)
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__setstate_ext__", 77)]


def test_generated_method_argument_errors():
    p = DP(str, 1)
    with pytest.raises(TypeError, match=r"^__reduce_ext__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        p.__reduce__(1)
    with pytest.raises(TypeError, match=r"^__reduce_ext__\(\) got an unexpected keyword argument 'x'$"):
        p.__reduce_ext__(x=1)
    with pytest.raises(TypeError, match=r"^__setstate_ext__\(\) takes exactly 1 positional argument \(0 given\)$"):
        p.__setstate__()
    assert p.__setstate_ext__(__rt_state=("%.2f", str)) is None
    with pytest.raises(TypeError, match=rf"^{RECONSTRUCTOR}\(\) takes exactly 3 positional arguments \(2 given\)$") as info:
        reconstruct(DP, CHECKSUM)
    assert entries(info) == [(PREFIX + RECONSTRUCTOR, 77)]
    assert fields(reconstruct(__rt_state=None, __rt_checksum=CHECKSUM, __rt_type=DP)) == (None, None)
    with pytest.raises(TypeError):
        DP.__reduce_ext__(5)  # not an instance


def test_reconstructor_type_checked_by_new():
    with pytest.raises(TypeError, match="is not a subtype of"):
        reconstruct(float, CHECKSUM, None)
    with pytest.raises(TypeError, match="is not a type object"):
        reconstruct(5, CHECKSUM, None)


def test_reconstructor_is_read_at_each_reduction(monkeypatch):
    p = DP(str, 1)
    monkeypatch.setattr(m, RECONSTRUCTOR, len)
    assert p.__reduce__()[0] is len
    monkeypatch.delattr(m, RECONSTRUCTOR)
    with pytest.raises(NameError, match=rf"^name '{RECONSTRUCTOR}' is not defined$") as info:
        p.__reduce__()
    assert entries(info) == [(PREFIX + "to_decimal_processor_factory.__reduce_ext__", 77)]


def test_reduce_dict_errors_propagate():
    class BadDict(DP):
        @property
        def __dict__(self):
            raise ZeroDivisionError("dict")

    class FalseDict(DP):
        __dict__ = BoolFails()

    with pytest.raises(ZeroDivisionError):
        BadDict(str, 1).__reduce__()
    with pytest.raises(ZeroDivisionError):
        FalseDict(str, 1).__reduce__()


# ---------------------------------------------------------------------------
# Hostile input (properties)
#
# Values whose special methods raise or return the wrong type get the outcome
# (value or exception, type and text) of the interpreter's own conversion;
# a value that re-initialises the decimal processor from inside __float__
# is formatted with the fields as they were when the call began, and the
# processor stays whole.

HOSTILE = settings(max_examples=60, deadline=None)
DUNDERS = {"__bool__": True, "__str__": "text", "__float__": 1.25, "__index__": 3, "__repr__": "repr"}


class Boom(Exception):
    pass


def behave(kind, ok, hook=None):
    def method(self, *args):
        if hook is not None:
            hook()
        if kind == "raise":
            raise Boom(kind)
        if kind == "wrong":
            return b"wrong type"
        return ok

    return method


hostile_classes = st.builds(
    lambda base, kinds: type("Hostile", (base,), {
        name: behave(kind, DUNDERS[name]) for name, kind in zip(DUNDERS, kinds) if kind != "absent"}),
    st.sampled_from([object, int, float, str]),
    st.tuples(*[st.sampled_from(["absent", "ok", "raise", "wrong"])] * len(DUNDERS)))


def converter_model(conv):
    return {int_to_boolean: bool, to_str: str, to_float: float}[conv]


@HOSTILE
@given(cls=hostile_classes, conv=st.sampled_from([int_to_boolean, to_str, to_float]))
def test_converters_of_hostile_values(cls, conv):
    value = cls.__new__(cls) if cls.__mro__[1] is object else cls.__mro__[1].__new__(cls, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert outcome(conv, value) == outcome(converter_model(conv), value)


REINIT_ARGS = st.tuples(st.sampled_from([str, decimal.Decimal, float, None, complex]),
                        st.sampled_from([0, 2, 2.5, "x", -1]))


@HOSTILE
@given(start=REINIT_ARGS.filter(lambda a: a[0] is not None and a[1] != "x"),
       again=REINIT_ARGS, kind=st.sampled_from(["ok", "raise", "wrong"]))
def test_decimal_processor_reinitialised_from_float(start, again, kind):
    p, twin = DP(*start), DP(*start)

    def reinit():
        try:
            p.__init__(*again)
        except TypeError:
            pass  # a refused argument: fields stored up to the failing step stay

    def value(hook):
        return type("Value", (), {"__float__": behave(kind, 1.25, hook)})()

    got, expected = outcome(p, value(reinit)), outcome(twin, value(None))
    assert got == expected
    fmt, target = fields(p)
    assert fmt is None or (type(fmt) is str and fmt.startswith("%."))
    assert target is None or type(target) is type
    assert p(None) is None
    outcome(p, 1.5)  # whatever the fields now say, a clear outcome


@HOSTILE
@given(iso=st.sampled_from(ISO), kind=st.sampled_from(["ok", "raise", "wrong", "rebind"]))
def test_iso_converters_with_hostile_classes(iso, kind):
    fn, name, cls, text, line = iso

    class Hostile:
        @staticmethod
        def fromisoformat(value):
            if kind == "raise":
                raise Boom(value)
            if kind == "wrong":
                return b"wrong type"
            if kind == "rebind":  # the global changes while it is in use
                setattr(m, name, None)
            return cls.fromisoformat(value)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(m, name, Hostile)
        got = outcome(fn, text)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(m, name, Hostile)
        assert got == outcome(Hostile.fromisoformat, text)
    assert fn(text) == cls.fromisoformat(text)


def test_converters_calling_themselves_natively_raise_recursion_error():
    # A class whose fromisoformat is the converter itself: the converter
    # calls itself with no interpreter frame in between.
    out = run_child(textwrap.dedent("""
        from velmora.engine import _convfuncs as m

        class Loop:
            fromisoformat = staticmethod(m.str_to_date)

        m.date_cls = Loop
        try:
            m.str_to_date("2020-01-02")
        except RecursionError:
            print("RecursionError")
    """), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["RecursionError"]


# ---------------------------------------------------------------------------
# Hostile finalisers


def test_finaliser_moving_the_processor_to_another_class():
    # The class released at the end is the one the instance has after its
    # finaliser ran.
    out = run_child(textwrap.dedent("""
        import hostile
        from velmora.engine._convfuncs import to_decimal_processor_factory as DP
        before, after = hostile.moved_when_finalised(DP, lambda: DP(float, 2))
        print(before == after)
    """))
    assert out.split() == ["True"]


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


class Weird:
    pass


class Raising:
    @staticmethod
    def fromisoformat(value):
        raise Boom(value)


def iso_with(cls):
    """str_to_date with date_cls bound to `cls` for the call."""

    def convert(value):
        saved, m.date_cls = m.date_cls, cls
        try:
            return str_to_date(value)
        finally:
            m.date_cls = saved

    return convert


FloatRaises = type("FloatRaises", (), {"__float__": behave("raise", 1.0)})
FloatWrong = type("FloatWrong", (), {"__float__": behave("wrong", 1.0)})
BoolRaises = type("BoolRaises", (), {"__bool__": behave("raise", True)})
StrWrong = type("StrWrong", (), {"__str__": behave("wrong", "")})


def reinit_from_float():
    p = DP(str, 2)
    value = type("Value", (), {"__float__": behave("ok", 1.5, lambda: p.__init__(float, 3))})()
    return p(value)


LEAK_CALLS = {
    "int_to_boolean": lambda: (int_to_boolean(None), int_to_boolean(True), int_to_boolean([0]), int_to_boolean(0)),
    "int_to_boolean error": raises(ZeroDivisionError, int_to_boolean, BoolFails()),
    "to_str": lambda: (to_str("x"), to_str(5), to_str(StrSub("y")), to_str(None)),
    "to_str error": raises(ZeroDivisionError, to_str, StrFails()),
    "to_float": lambda: (to_float(1.5), to_float(2), to_float(" 1.5 "), to_float(b"2"), to_float(bytearray(b"3")),
                         to_float(decimal.Decimal(1)), to_float(None)),
    "to_float errors": lambda: (raises(ValueError, to_float, "abc")(), raises(OverflowError, to_float, 10**400)(),
                                raises(TypeError, to_float, Weird())()),
    "iso": lambda: (str_to_date("2020-01-02"), str_to_time("01:02"), str_to_datetime("2020-01-02T01:02"),
                    str_to_date(None)),
    "iso errors": lambda: (raises(ValueError, str_to_date, "x")(), raises(TypeError, str_to_time, 5)()),
    "binding errors": lambda: (raises(TypeError, to_str)(), raises(TypeError, to_float, 1, 2)(),
                               raises(TypeError, int_to_boolean, x=1)(), to_str(value=1)),
    "decimal": lambda: (DP(decimal.Decimal, 2)(1.5), DP(str, 2.5)(None), DP(type_=str, scale=1)((1,)),
                        Sub(str, 3)(2)),
    "decimal errors": lambda: (raises(TypeError, DP, None, 2)(), raises(TypeError, DP, str, "x")(),
                               raises(TypeError, DP(str, 2), 1, 2)(), raises(TypeError, DP(str, 2), (1, 2))(),
                               raises(ValueError, DP(str, 2).__init__, str, 10**5000)(),
                               raises(TypeError, DP, str)()),
    "pickling": lambda: [pickle.loads(pickle.dumps(p, 2)) for p in processors().values()],
    "pickling errors": lambda: (raises(pickle.PickleError, reconstruct, DP, 1, None)(),
                                raises(TypeError, reconstruct, DP, CHECKSUM, [])(),
                                raises(IndexError, reconstruct, DP, CHECKSUM, ("%.1f",))(),
                                raises(TypeError, DP(str, 1).__setstate__, (1, 2))(),
                                raises(OverflowError, reconstruct, DP, 2**31, None)()),
    "is_compiled": lambda: (m._is_compiled(), raises(TypeError, m._is_compiled, 1)()),
    "iso errors of the class": lambda: (raises(Boom, iso_with(Raising), "x")(), iso_with(Raising)(None)),
    "decimal reinit from __float__": lambda: reinit_from_float(),
    "decimal hostile values": lambda: (raises(Boom, DP(str, 2), FloatRaises())(),
                                       raises(TypeError, DP(str, 2), FloatWrong())()),
    "decimal new and init": lambda: (DP.__new__(DP), DP(str, 1).__init__(float, 2),
                                     Sub(str, 2)(1.5), raises(TypeError, DP(str, 1).__init__, 5, 1)()),
    "decimal pickling methods": lambda: (DP(str, 2).__reduce__(), DP(str, 2).__reduce_ext__(),
                                         DP(str, 2).__setstate_ext__(("%.1f", float)),
                                         raises(TypeError, DP(str, 2).__setstate_ext__, [])()),
    "converters of hostile values": lambda: (raises(Boom, int_to_boolean, BoolRaises())(),
                                             raises(TypeError, to_str, StrWrong())(),
                                             raises(Boom, to_float, FloatRaises())()),
}


@pytest.mark.parametrize("name", list(LEAK_CALLS))
def test_no_reference_leaks(name):
    check_leaks(LEAK_CALLS[name])
