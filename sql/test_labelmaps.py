"""anon_map and prefix_anon_map: numbering, labels, the native interface,
pickling, and the start-up binding of _get_id."""

import copy
import ctypes
import gc
import hashlib
import pickle
import sys
import textwrap
import traceback
import typing
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora.sql import _labelmaps as m
from velmora.sql._labelmaps import anon_map, prefix_anon_map

SOURCE = "velmora/sql/_labelmaps"
PREFIX = "velmora.sql._labelmaps."
RECONSTRUCTOR = "__rt_unpickle_prefix_anon_map"
reconstruct = getattr(m, RECONSTRUCTOR)
CHECKSUMS = (0xE3B0C44, 0xDA39A3E, 0xD41D8CD)
MAX = 2**32 - 1


def entries(excinfo):
    """(function name, line) of the traceback entries this module added."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__)
            if f.filename == SOURCE]


# The native interface, read through ctypes at its published offsets.
VTABLE_OFFSET, COUNTER_OFFSET = 48, 56
ADD_MISSING = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_sequence_item = ctypes.pythonapi.PySequence_GetItem
_sequence_item.restype = ctypes.py_object
_sequence_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]


def counter(am):
    return ctypes.c_uint32.from_address(id(am) + COUNTER_OFFSET).value


def set_counter(am, value):
    ctypes.c_uint32.from_address(id(am) + COUNTER_OFFSET).value = value


def table_of(am):
    return ctypes.c_void_p.from_address(id(am) + VTABLE_OFFSET).value


def add_missing(am, key):
    """The first entry of the method table the instance carries."""
    slot = ctypes.c_void_p.from_address(table_of(am)).value
    return ADD_MISSING(slot)(am, key)


class AM(anon_map):
    pass


class BadHash:
    def __hash__(self):
        raise ZeroDivisionError("no hash")


class HashAs:
    """A key with a chosen hash whose equality test can act on a map.  A
    stored key's test runs first; by default it defers to the other key's."""

    def __init__(self, h, action=None, raise_eq=False, equal=NotImplemented, fail_from=None):
        self.h, self.action, self.raise_eq, self.equal = h, action, raise_eq, equal
        self.fail_from, self.calls = fail_from, 0

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        self.calls += 1
        if self.fail_from is not None and self.calls >= self.fail_from:
            raise ZeroDivisionError("eq")
        if self.action:
            action, self.action = self.action, None
            action()
        if self.raise_eq:
            raise ZeroDivisionError("eq")
        return self.equal

    def __repr__(self):
        return f"HashAs({self.h})"


def fail_after_one_lookup(mapping, key, hostile):
    """Arm `hostile` to fail at the first comparison after one more lookup
    of `key` (a probe may compare with the same entry more than once)."""
    hostile.calls = 0
    assert not dict.__contains__(mapping, key)
    hostile.calls, hostile.fail_from = 0, hostile.calls + 1


# ---------------------------------------------------------------------------
# Module surface


def test_module_globals():
    assert m._is_compiled() is True
    assert m.__test__ == {}
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__",
                "__test__"}
    assert [k for k in vars(m) if k not in standard] == [
        "anon_map", "prefix_anon_map", "Dict", "Literal", "Tuple", "TYPE_CHECKING", "Union",
        "_is_compiled", "_AM_KEY", "_AM_VALUE", "__reduce_ext__", "__setstate_ext__", RECONSTRUCTOR,
    ]
    assert (m.Dict, m.Literal, m.Tuple, m.TYPE_CHECKING, m.Union) == (
        typing.Dict, typing.Literal, typing.Tuple, False, typing.Union)
    assert m._AM_KEY == typing.Union[int, str, "CacheConst"]
    assert m._AM_VALUE == typing.Union[int, typing.Literal[1], "_CoreSingleExecuteParams"]
    assert typing.get_args(typing.get_args(m._AM_VALUE)[1]) == (1,)
    assert type(typing.get_args(typing.get_args(m._AM_VALUE)[1])[0]) is int
    assert not hasattr(m, "_get_id") and "velmora.util._setkit" in sys.modules


@pytest.mark.parametrize("fn, qualname, annotations, line", [
    (m._is_compiled, "_is_compiled", {"return": "bool"}, 32),
    (prefix_anon_map.__missing__, "prefix_anon_map.__missing__", {"key": "str", "return": "str"}, 58),
    (anon_map.get_anon, "anon_map.get_anon", {"self": "anon_map", "obj": "object", "return": "Tuple[int, bool]"},
     107),
    (anon_map.__missing__, "anon_map.__missing__", {"self": "anon_map", "key": "_AM_KEY", "return": "int"}, 126),
    (m.__reduce_ext__, "anon_map.__reduce_ext__", {}, 76),
    (m.__setstate_ext__, "anon_map.__setstate_ext__", {}, 76),
    (anon_map.__reduce__, "anon_map.__reduce_ext__", {}, 76),
    (prefix_anon_map.__reduce_ext__, "prefix_anon_map.__reduce_ext__", {}, 44),
    (reconstruct, RECONSTRUCTOR, {}, 44),
], ids=lambda v: v if isinstance(v, str) else None)
def test_function_objects(fn, qualname, annotations, line):
    assert fn.__qualname__ == qualname
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__module__ == "velmora.sql._labelmaps"
    assert fn.__code__.co_firstlineno == line
    assert fn.__doc__ is None


@pytest.mark.parametrize("cls", [anon_map, prefix_anon_map])
def test_types_are_dict_subtypes(cls):
    assert cls.__bases__ == (dict,) and cls.__module__ == "velmora.sql._labelmaps"
    obj = cls()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.x = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert gc.is_tracked(obj)


def test_anon_map_layout():
    assert (anon_map.__basicsize__, anon_map.__itemsize__) == (64, 0)
    capsule = anon_map.__dict__["__rt_vtable__"]
    assert type(capsule).__name__ == "PyCapsule" and _capsule_name(capsule) is None
    table = _capsule_pointer(capsule, None)
    assert "__rt_vtable__" not in prefix_anon_map.__dict__ and "__rt_vtable__" not in AM.__dict__
    for am in (anon_map(), anon_map({1: 2}), AM(), anon_map.__new__(anon_map), AM.__new__(AM)):
        assert table_of(am) == table
        assert counter(am) == 0
        assert ctypes.c_uint32.from_address(id(am) + 60).value == 0


# ---------------------------------------------------------------------------
# anon_map: numbering


@pytest.fixture(params=[anon_map, AM], ids=["anon_map", "subclass"])
def am(request):
    return request.param()


def test_numbers_in_order_of_new_keys(am):
    a, b = object(), "b"
    assert am[a] == 0 and am[b] == 1 and am[a] == 0
    assert len(am) == 2 and list(am.items()) == [(a, 0), (b, 1)]


def test_get_anon_numbers_identities(am):
    o, other = object(), []
    n = am.get_anon(o)
    assert n == (0, False) and type(n[0]) is int
    assert am.get_anon(o) == (0, True)
    assert am.get_anon(other) == (1, False)
    assert dict(am) == {id(o): 0, id(other): 1}


def test_get_anon_and_subscription_share_one_counter(am):
    o = object()
    assert am["x"] == 0
    assert am.get_anon(o) == (1, False)
    assert am[id(o)] == 1
    assert am.__missing__("y") == 2 and am["y"] == 2
    assert add_missing(am, "z") == 3 and am["z"] == 3
    assert am.get_anon(o) == (1, True)
    assert counter(am) == 4


def test_get_anon_number_is_the_identity(am):
    kept = [object() for _ in range(5)]
    for i, o in enumerate(kept):
        assert am.get_anon(o) == (i, False)
    assert list(am) == [id(o) for o in kept]


def test_freed_object_identity_is_known_again():
    am = anon_map()
    o = object()
    number, _ = am.get_anon(o)
    key = id(o)
    del o
    # The number holds no reference: whatever object gets the address next
    # finds the entry.
    assert am[key] == number


def test_missing_and_dict_getitem_number(am):
    assert am.__missing__("z") == 0 and am["z"] == 0
    assert dict.__getitem__(am, "y") == 1 and am["y"] == 1
    assert dict.__getitem__(am, "y") == 1


def test_lookups_that_do_not_number(am):
    assert am.get("q") is None and "q" not in am and am.get("q", 5) == 5
    assert am.setdefault("s", "v") == "v"
    assert am["new"] == 0


def test_plain_store_keeps_the_counter(am):
    am["x"] = "v"
    assert am["x"] == "v"
    assert am["new"] == 0
    del am["new"]
    assert am["new"] == 1  # a key met again after deletion gets a new number


@pytest.mark.parametrize("args, kwargs, entries_", [
    (({"k": 9},), {}, {"k": 9}),
    (([("a", 1)],), {"b": 2}, {"a": 1, "b": 2}),
    ((), {"k": 9}, {"k": 9}),
])
@pytest.mark.parametrize("cls", [anon_map, AM])
def test_construction_as_dict(cls, args, kwargs, entries_):
    am = cls(*args, **kwargs)
    assert dict(am) == entries_ and type(am) is cls
    assert counter(am) == 0 and am["new"] == 0


def test_construction_errors_are_dicts():
    for args in ((1,), ({}, {}), ([1],)):
        with pytest.raises(TypeError) as got:
            anon_map(*args)
        with pytest.raises(TypeError) as want:
            dict(*args)
        assert str(got.value) == str(want.value)


def test_reinit_updates_without_counting():
    am = anon_map()
    am["a"]
    am.__init__({"b": 7})
    assert dict(am) == {"a": 0, "b": 7} and am["c"] == 1


def test_new_ignores_arguments():
    am = anon_map.__new__(anon_map, {"a": 1}, b=2)
    assert dict(am) == {} and am["x"] == 0


def test_replaced_init_is_honoured():
    out = run_child(textwrap.dedent("""
        from velmora.sql._labelmaps import anon_map
        calls = []
        anon_map.__init__ = lambda self, *a, **k: calls.append((a, k))
        am = anon_map()
        am2 = anon_map(1, x=2)
        print(calls, am["k"], dict(am2))
    """))
    assert out.strip() == "[((), {}), ((1,), {'x': 2})] 0 {}"


def test_unhashable_key_uses_no_number(am):
    with pytest.raises(TypeError, match="unhashable") as info:
        am[[1]]
    assert entries(info) == [(PREFIX + "anon_map.__getitem__", 121)]
    assert am["next"] == 0


def test_failed_store_uses_up_its_number(am):
    with pytest.raises(TypeError, match="unhashable") as info:
        am.__missing__([1])
    assert entries(info) == [(PREFIX + "anon_map.__missing__", 127), (PREFIX + "anon_map._add_missing", 104)]
    with pytest.raises(TypeError, match="unhashable"):
        add_missing(am, {})
    assert am["next"] == 2 and len(am) == 1


def test_key_error_propagates_with_traceback(am):
    with pytest.raises(ZeroDivisionError, match="no hash") as info:
        am[BadHash()]
    assert entries(info) == [(PREFIX + "anon_map.__getitem__", 121)]


def test_comparison_error_in_subscription_uses_no_number(am):
    am[2] = "two"
    with pytest.raises(ZeroDivisionError, match="eq") as info:
        am[HashAs(2, raise_eq=True)]
    assert entries(info) == [(PREFIX + "anon_map.__getitem__", 121)]
    assert counter(am) == 0 and dict(am) == {2: "two"}


@pytest.mark.parametrize("how", ["getitem", "get_anon"])
def test_numbering_during_the_search(how):
    """A stored key whose comparison numbers other keys of the same map."""
    am = anon_map()
    target = object()
    stored = HashAs(hash(id(target)) if how == "get_anon" else 7)
    dict.__setitem__(am, stored, "stored")
    stored.action = lambda: (am["inner 1"], am["inner 2"])
    number = am.get_anon(target)[0] if how == "get_anon" else am[HashAs(7, equal=False)]
    assert (am["inner 1"], am["inner 2"], number) == (0, 1, 2)
    assert counter(am) == 3 and am["next"] == 3


class StoreBreaker:
    """A stored key whose comparisons number "inner" in its map first, and
    fail once a further number has been taken: in the store of a key the
    search did not find (however often the search compares)."""

    def __init__(self, mapping, h):
        self.mapping, self.h = mapping, h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        if counter(self.mapping) == 0:
            self.mapping["inner"]
        elif counter(self.mapping) == 2:
            raise ZeroDivisionError("eq")
        return NotImplemented


@pytest.mark.parametrize("how", ["getitem", "get_anon"])
def test_failed_store_after_numbering_during_the_search(how):
    """The search numbers another key, then the store's comparison fails: the
    new key is not stored and its number stays used up."""
    am = anon_map()
    target = object()
    dict.__setitem__(am, StoreBreaker(am, hash(id(target)) if how == "get_anon" else 7), "stored")
    with pytest.raises(ZeroDivisionError) as info:
        am.get_anon(target) if how == "get_anon" else am[HashAs(7, equal=False)]
    line = 114 if how == "get_anon" else 124
    name = "get_anon" if how == "get_anon" else "__getitem__"
    assert entries(info) == [(PREFIX + "anon_map." + name, line), (PREFIX + "anon_map._add_missing", 104)]
    assert list(am.values()) == ["stored", 0] and counter(am) == 2


def test_wrap_around(am):
    set_counter(am, MAX)
    assert am["a"] == MAX and type(am["a"]) is int
    assert am["b"] == 0 and counter(am) == 1
    assert am.get_anon(am) == (1, False)
    set_counter(am, MAX)
    assert am.__missing__("c") == MAX and add_missing(am, "d") == 0


def test_wrap_around_repeats_numbers(am):
    set_counter(am, MAX - 1)
    assert [am[k] for k in "abcd"] == [MAX - 1, MAX, 0, 1]


def test_subclass_item_assignment_is_not_called():
    calls = []

    class Watch(anon_map):
        def __setitem__(self, key, value):
            calls.append(key)
            super().__setitem__(key, value)

    am = Watch()
    am["a"], am.__missing__("b"), am.get_anon(am), add_missing(am, "c")
    assert calls == [] and len(am) == 4
    am["d"] = 1
    assert calls == ["d"]


def test_subclass_own_missing_and_getitem():
    class Own(anon_map):
        def __missing__(self, key):
            return "own"

    am = Own()
    assert am["a"] == 0  # anon_map's subscription numbers natively
    assert dict.__getitem__(am, "b") == "own" and "b" not in am

    class Get(anon_map):
        def __getitem__(self, key):
            return ("get", key)

    # The sequence protocol answers through the instance type's subscription.
    assert _sequence_item(Get(), 3) == ("get", 3)

    class Lying(anon_map):
        def __contains__(self, key):
            return True

        def __getitem__(self, key):
            return "lie"

    am, o = Lying(), object()
    # get_anon tests and reads at the dict level.
    assert am.get_anon(o) == (0, False) and am.get_anon(o) == (0, True)
    plain = anon_map()
    assert _sequence_item(plain, -2) == 0 and plain[-2] == 0 and _sequence_item(plain, 7) == 1


def test_through_class_needs_an_instance():
    with pytest.raises(TypeError, match=r"^get_anon\(\) needs an argument$"):
        anon_map.get_anon()
    for fn in (anon_map.get_anon, anon_map.__missing__):
        with pytest.raises(TypeError, match="anon_map"):
            fn({}, 1)
    assert anon_map.get_anon(anon_map(), 1)[1] is False


@pytest.mark.parametrize("fn, name", [
    (lambda am, *a, **k: am.get_anon(*a, **k), "get_anon"),
    (lambda am, *a, **k: am.__missing__(*a, **k), "__missing__"),
    (lambda am, *a, **k: prefix_anon_map().__missing__(*a, **k), "__missing__"),
])
def test_one_argument_methods(fn, name):
    am = anon_map()
    for args, kwargs, message in [
        ((), {}, rf"^{name}\(\) takes exactly one argument \(0 given\)$"),
        ((1, 2), {}, rf"^{name}\(\) takes exactly one argument \(2 given\)$"),
        (("1 x",), {"key": 1}, rf"^{name}\(\) takes no keyword arguments$"),
        ((), {"obj": 1}, rf"^{name}\(\) takes no keyword arguments$"),
    ]:
        with pytest.raises(TypeError, match=message):
            fn(am, *args, **kwargs)
    assert counter(am) == 0


def test_other_dict_operations_leave_the_counter(am):
    am["a"], am["b"]
    copied = am.copy()
    assert type(copied) is dict and copied == {"a": 0, "b": 1}
    assert am == {"a": 0, "b": 1} and repr(am) == "{'a': 0, 'b': 1}"
    am.pop("a")
    am.update(c=5)
    am |= {"d": 6}
    assert dict(am) == {"b": 1, "c": 5, "d": 6}
    assert am["e"] == 2
    am.clear()
    assert am["f"] == 3
    assert type(am | {}) is dict


# ---------------------------------------------------------------------------
# anon_map: pickling refusal

REFUSAL = r"^cannot pickle '.*' object: no default __reduce__, as its native construction is not trivial$"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls", [anon_map, AM])
def test_pickling_is_refused(cls, protocol):
    am = cls({"a": 1})
    with pytest.raises(TypeError, match=REFUSAL):
        pickle.dumps(am, protocol)


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda am: am.__reduce__(),
                                  lambda am: am.__reduce_ex__(2), lambda am: am.__setstate__(()),
                                  lambda am: am.__setstate__(__rt_state=None), lambda am: m.__reduce_ext__(am),
                                  lambda am: m.__setstate_ext__(am, ())])
def test_copies_are_refused(make):
    with pytest.raises(TypeError, match=REFUSAL) as info:
        make(anon_map())
    assert (PREFIX + "anon_map.__reduce_ext__", 76) in entries(info) or \
        (PREFIX + "anon_map.__setstate_ext__", 76) in entries(info)


def test_refusing_pair():
    d = anon_map.__dict__
    assert d["__reduce__"].__name__ == "__reduce_ext__" and d["__setstate__"].__name__ == "__setstate_ext__"
    assert "__reduce_ext__" not in d and "__setstate_ext__" not in d
    assert not hasattr(anon_map(), "__reduce_ext__")
    am = anon_map()
    with pytest.raises(TypeError, match=r"^__reduce_ext__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        am.__reduce__(1)
    with pytest.raises(TypeError, match=r"^__reduce_ext__\(\) got an unexpected keyword argument 'x'$"):
        am.__reduce__(x=1)
    with pytest.raises(TypeError, match=r"^__setstate_ext__\(\) takes exactly 1 positional argument \(0 given\)$"):
        am.__setstate__()


# ---------------------------------------------------------------------------
# prefix_anon_map


def test_labels_per_name():
    p = prefix_anon_map()
    assert p["1 foo"] == "foo_1"
    assert dict(p) == {"foo": 2, "1 foo": "foo_1"}
    assert p["2 foo"] == "foo_2" and p["foo"] == 3
    assert p["1 foo"] == "foo_1" and p["foo"] == 3
    assert p["7 bar"] == "bar_1"
    assert type(p["foo"]) is int


@pytest.mark.parametrize("key, label, name", [
    (" x", "x_1", "x"),
    ("a b c", "b c_1", "b c"),
    ("a  b", " b_1", " b"),
    ("a ", "_1", ""),
    ("é ✓", "✓_1", "✓"),
    ("a\tb c", "c_1", "c"),
])
def test_name_is_text_after_first_blank(key, label, name):
    p = prefix_anon_map()
    assert p[key] == label and p[name] == 2
    assert p.__missing__(key) == label[:-1] + "2"


@pytest.mark.parametrize("key", ["foo", "", "a\tb", "a\u00a0b"])
def test_key_without_blank(key):
    p = prefix_anon_map()
    with pytest.raises(IndexError, match=r"^list index out of range$") as info:
        p[key]
    assert entries(info) == [(PREFIX + "prefix_anon_map.__missing__", 63)]
    assert p == {}


class StrSub(str):
    pass


@pytest.mark.parametrize("key, name", [(5, "int"), (None, "NoneType"), (b"1 x", "bytes"), (StrSub("1 x"), "StrSub")])
def test_key_must_be_exact_str(key, name):
    p = prefix_anon_map()
    with pytest.raises(TypeError, match=rf"^Argument 'key' has incorrect type \(expected str, got {name}\)") as info:
        p.__missing__(key)
    assert entries(info) == []
    assert bool(getattr(info.value, "__notes__", None)) == (type(key) is StrSub)
    assert p == {}


class IntSub(int):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("stored, label, after", [
    (10, "foo_10", 11),
    (2.7, "foo_2", 3),
    (True, "foo_1", 2),
    (IntSub(4), "foo_4", 5),
    (Index(6), "foo_6", 7),
    (-3, "foo_-3", -2),
    (10**30, f"foo_{10**30}", 10**30 + 1),
])
def test_counter_stored_from_outside(stored, label, after):
    p = prefix_anon_map(foo=stored)
    assert p["1 foo"] == label
    assert p["foo"] == after and type(p["foo"]) is int


@pytest.mark.parametrize("stored, exc, message, line", [
    ("x", TypeError, r"^Expected int, got str$", 65),
    ([], TypeError, r"^Expected int, got list$", 65),
    (None, TypeError, r"unsupported operand type\(s\) for \+: 'NoneType' and 'int'", 66),
    (1j, TypeError, r"int\(\) argument must be", 65),
    (float("inf"), OverflowError, "infinity", 65),
    (Index("x"), TypeError, "__index__ returned non-int", 65),
])
def test_counter_errors_store_nothing(stored, exc, message, line):
    p = prefix_anon_map(foo=stored)
    with pytest.raises(exc, match=message) as info:
        p["1 foo"]
    assert entries(info) == [(PREFIX + "prefix_anon_map.__missing__", line)]
    assert list(p) == ["foo"] and p["foo"] is stored


def test_label_failure_keeps_the_counter_entry():
    p = prefix_anon_map(foo=10**5000)
    with pytest.raises(ValueError, match="integer string conversion") as info:
        p["1 foo"]
    assert entries(info) == [(PREFIX + "prefix_anon_map.__missing__", 67)]
    assert p["foo"] == 10**5000 + 1 and "1 foo" not in p


def test_label_store_failure():
    p = prefix_anon_map()
    # Unequal at the subscription's own lookup; the label store's comparison fails.
    stored = HashAs(hash("1 foo"))
    p[stored] = 0
    fail_after_one_lookup(p, "1 foo", stored)
    with pytest.raises(ZeroDivisionError) as info:
        p["1 foo"]
    assert entries(info) == [(PREFIX + "prefix_anon_map.__missing__", 68)]
    assert p["foo"] == 2 and len(p) == 2


def test_counter_lookup_failure():
    p = prefix_anon_map()
    p[HashAs(hash("foo"), raise_eq=True)] = 0
    with pytest.raises(ZeroDivisionError) as info:
        p["1 foo"]
    assert entries(info) == [(PREFIX + "prefix_anon_map.__missing__", 65)]
    assert len(p) == 1


def test_prefix_map_is_a_dict():
    p = prefix_anon_map([("a", 1)], b=2)
    assert dict(p) == {"a": 1, "b": 2} and p.get("1 x") is None and "1 x" not in p
    with pytest.raises(TypeError):
        prefix_anon_map(1)
    assert type(p.copy()) is dict


def test_prefix_subclass_overrides():
    calls = []

    class Sub(prefix_anon_map):
        def __setitem__(self, key, value):
            calls.append(key)

        def get(self, key, default=None):
            return 100

    s = Sub()
    assert s["1 a"] == "a_1" and calls == [] and dict(s) == {"a": 2, "1 a": "a_1"}


# ---------------------------------------------------------------------------
# prefix_anon_map: pickling


class PSub(prefix_anon_map):
    pass


def maps():
    with_attrs = PSub({"1 x": "x_1"})
    with_attrs.label = "kept"
    return {"plain": prefix_anon_map({"1 x": "x_1", "x": 2}), "subclass": PSub(a=1),
            "subclass with attributes": with_attrs, "empty": prefix_anon_map()}


def test_reduce_forms():
    assert prefix_anon_map(a=1).__reduce__() == (reconstruct, (prefix_anon_map, CHECKSUMS[0], ()))
    s = PSub()
    s.label = 1
    assert s.__reduce__() == (reconstruct, (PSub, CHECKSUMS[0], None), ({"label": 1},))
    d = prefix_anon_map.__dict__
    assert d["__reduce__"].__name__ == "__reduce_ext__" and d["__setstate__"].__name__ == "__setstate_ext__"
    assert d["__reduce_ext__"] is not d["__reduce__"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", list(maps()))
def test_pickle_round_trip_is_empty(protocol, name):
    p = maps()[name]
    q = pickle.loads(pickle.dumps(p, protocol))
    assert type(q) is type(p) and q == {}
    assert getattr(q, "__dict__", None) == getattr(p, "__dict__", None)
    assert q["1 y"] == "y_1"


@pytest.mark.parametrize("name", list(maps()))
def test_copies_are_empty(name):
    p = maps()[name]
    for q in (copy.copy(p), copy.deepcopy(p)):
        assert q is not p and type(q) is type(p) and q == {}
        assert getattr(q, "__dict__", None) == getattr(p, "__dict__", None)


@pytest.mark.parametrize("algorithm", [hashlib.sha256, hashlib.sha1, hashlib.md5])
def test_reconstructor_accepts_each_checksum(algorithm):
    checksum = int(algorithm(b"").hexdigest()[:7], 16)
    assert checksum in CHECKSUMS
    q = reconstruct(PSub, checksum, ())
    assert type(q) is PSub and q == {}
    assert reconstruct(prefix_anon_map, checksum, None) == {}


def test_reconstructor_errors():
    with pytest.raises(pickle.PickleError,
                       match=r"^Incompatible checksums \(0x1 vs \(0xe3b0c44, 0xda39a3e, 0xd41d8cd\) = \(\)\)$") as info:
        reconstruct(prefix_anon_map, 1, ())
    assert entries(info) == [(PREFIX + RECONSTRUCTOR, 44)]
    with pytest.raises(TypeError, match=r"^Argument '__rt_state' has incorrect type \(expected tuple, got list\)$"):
        reconstruct(prefix_anon_map, 1, [])
    with pytest.raises(OverflowError):
        reconstruct(prefix_anon_map, 2**31, ())
    with pytest.raises(TypeError, match="Cannot convert dict to"):
        reconstruct(dict, CHECKSUMS[0], ())
    with pytest.raises(AttributeError):
        reconstruct(prefix_anon_map, CHECKSUMS[0], ({"a": 1},))  # no instance __dict__
    s = reconstruct(PSub, CHECKSUMS[0], ({"a": 1}, "ignored"))
    assert s.a == 1 and s == {}


def test_setstate():
    p = prefix_anon_map(a=1)
    assert p.__setstate__(()) is None and p == {"a": 1}
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        p.__setstate__([])
    with pytest.raises(TypeError, match="None"):
        p.__setstate__(None)


# ---------------------------------------------------------------------------
# Start-up: the binding of _get_id

TAMPERED = {
    "no entry": ("__rt_capi__ = {'other': 1}", "ImportError",
                 "velmora.util._setkit does not export the expected native function _get_id"),
    "no table": ("", "AttributeError", "__rt_capi__"),
    "not a capsule": ("__rt_capi__ = {'_get_id': len}", "TypeError",
                      "native function velmora.util._setkit._get_id has the wrong signature "
                      "(expected unsigned PY_LONG_LONG (PyObject *), got builtin_function_or_method)"),
    "other signature": ("__rt_capi__ = {'_get_id': capsule(b'int (PyObject *)')}", "TypeError",
                        "native function velmora.util._setkit._get_id has the wrong signature "
                        "(expected unsigned PY_LONG_LONG (PyObject *), got int (PyObject *))"),
    "unnamed capsule": ("__rt_capi__ = {'_get_id': capsule(None)}", "TypeError",
                        "(expected unsigned PY_LONG_LONG (PyObject *), got an unnamed capsule)"),
    "import fails": ("raise ZeroDivisionError('setkit')", "ZeroDivisionError", "setkit"),
}

CAPSULE_HELPER = """
import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_names = []  # a capsule keeps only the address of its name
def capsule(name):
    if name is not None:
        _names.append(ctypes.create_string_buffer(name))
        name = ctypes.addressof(_names[-1])
    return _new(1, name, None)
"""


@pytest.mark.parametrize("case", list(TAMPERED))
def test_binding_failures(tmp_path, case):
    source, exc, message = TAMPERED[case]
    (tmp_path / "_setkit.py").write_text(CAPSULE_HELPER + source + "\n")
    out = run_child(textwrap.dedent(f"""
        import sys, traceback
        import velmora.util
        velmora.util.__path__.insert(0, {str(tmp_path)!r})
        try:
            import velmora.sql._labelmaps
        except Exception as e:
            print(type(e).__name__)
            print(e)
            print([(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                   if f.filename == "velmora/sql/_labelmaps"])
        print("velmora.sql._labelmaps" in sys.modules)
        # Once _setkit is right, the import runs again in full.
        sys.modules.pop("velmora.util._setkit", None)
        velmora.util.__path__.pop(0)
        from velmora.sql import _labelmaps as m
        print(m.anon_map().get_anon(m)[1], m.prefix_anon_map()["1 a"])
    """))
    lines = out.splitlines()
    assert lines[0] == exc
    assert message in lines[1]
    assert lines[2] == "[('init velmora.sql._labelmaps', 1)]"
    assert lines[3:] == ["False", "False a_1"]


@pytest.mark.parametrize("provide", [False, True])
def test_type_checking_imports(provide):
    out = run_child(textwrap.dedent(f"""
        import sys, traceback, types, typing
        typing.TYPE_CHECKING = True
        if {provide}:
            for name, attr in [("velmora.sql.cache_key", "CacheConst"),
                               ("velmora.engine.interfaces", "_CoreSingleExecuteParams")]:
                fake = types.ModuleType(name)
                setattr(fake, attr, attr + " stand-in")
                sys.modules[name] = fake
        try:
            from velmora.sql import _labelmaps as m
        except ImportError as e:
            print([(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                   if f.filename == "velmora/sql/_labelmaps"])
        else:
            print(m.TYPE_CHECKING, m.CacheConst, m._CoreSingleExecuteParams)
    """))
    assert out.strip() == ("True CacheConst stand-in _CoreSingleExecuteParams stand-in" if provide
                           else "[('init velmora.sql._labelmaps', 18)]")


def test_setkit_initialised_by_the_import():
    out = run_child(textwrap.dedent("""
        import sys
        import velmora.sql._labelmaps
        print("velmora.util._setkit" in sys.modules)
    """))
    assert out.strip() == "True"


# ---------------------------------------------------------------------------
# Garbage collection and deallocation


@pytest.mark.parametrize("cls", [anon_map, AM, prefix_anon_map, PSub])
def test_cycles_are_collected(cls):
    class Key:
        pass

    obj = cls()
    k = Key()
    obj[k] = obj
    k.back = obj
    ref = weakref.ref(k)
    del obj, k
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("base", [anon_map, prefix_anon_map])
def test_subclass_finalizer_runs_once(base):
    calls = []

    class Fin(base):
        def __del__(self):
            calls.append(len(self))

    f = Fin(a=1)
    del f
    gc.collect()
    assert calls == [1]


@pytest.mark.parametrize("cls", [anon_map, prefix_anon_map])
def test_deep_nesting_deallocates(cls):
    top = cls()
    for _ in range(200_000):
        top = cls(x=top)
    del top


def test_type_lives_while_instances_do():
    out = run_child(textwrap.dedent("""
        import gc, sys
        from velmora.sql import _labelmaps as m
        kept = [m.anon_map(), m.prefix_anon_map()]
        class Sub(m.anon_map):
            pass
        s = Sub()
        before = sys.getrefcount(Sub)
        more = [Sub() for _ in range(10)]
        print(sys.getrefcount(Sub) - before)
        del more
        gc.collect()
        print(sys.getrefcount(Sub) - before)
    """))
    assert out.split() == ["10", "0"]


@pytest.mark.parametrize("cls", ["anon_map", "prefix_anon_map"])
def test_finaliser_moving_the_map_to_another_class(cls):
    # The class released at the end is the one the map has after its
    # finaliser ran.
    out = run_child(textwrap.dedent(f"""
        import hostile
        from velmora.sql._labelmaps import {cls} as cls
        before, after = hostile.moved_when_finalised(cls, cls)
        print(before == after)
    """))
    assert out.split() == ["True"]


# ---------------------------------------------------------------------------
# Hostile keys: hash and equality that raise, lie or change the map


def consistent(mapping):
    """The map's own views agree with each other (read without comparisons)."""
    keys, values, items = list(mapping), list(mapping.values()), list(mapping.items())
    assert len(keys) == len(values) == len(items) == len(mapping)
    assert [k for k, _ in items] == keys and [v for _, v in items] == values


ACTIONS = ["clear", "fill", "delete", "renumber", "none"]


def act(mapping, what):
    def run():
        if what == "clear":
            mapping.clear()
        elif what == "fill":
            for i in range(50):
                dict.__setitem__(mapping, ("fill", i), f"f{i}")
        elif what == "delete":
            for k in list(mapping)[:1]:
                del mapping[k]
        elif what == "renumber" and isinstance(mapping, anon_map):
            mapping[("renumber", len(mapping))]
    return run


# How a hostile comparison fails: (raise_eq, fail_from) of HashAs.  The last
# two act at their first comparison and fail at a later one, which a search
# followed by a store can meet.
FAILURES = [(False, None), (True, None), (False, 2), (False, 3)]

hostile_keys = st.builds(
    lambda h, what, fails, equal: (h, what, *fails, equal),
    st.integers(0, 3), st.sampled_from(ACTIONS), st.sampled_from(FAILURES), st.booleans())


def no_number_twice(am):
    numbers = [v for v in am.values() if isinstance(v, int)]
    assert len(numbers) == len(set(numbers))


@settings(max_examples=200, deadline=None)
@given(st.lists(hostile_keys, min_size=1, max_size=6), st.sampled_from(["getitem", "missing", "native"]))
def test_hostile_keys_anon_map(specs, how):
    am = anon_map()
    stored = {f"s{i}" for i in range(len(specs))}
    for i, (h, *_) in enumerate(specs):
        dict.__setitem__(am, HashAs(h), f"s{i}")
    for h, what, raise_eq, fail_from, equal in specs:
        key = HashAs(h, act(am, what), raise_eq, equal, fail_from)
        before = counter(am)
        try:
            if how == "getitem":
                result = am[key]
            elif how == "missing":
                result = am.__missing__(key)
            else:
                result = add_missing(am, key)
        except ZeroDivisionError:
            result = None
        consistent(am)
        if how != "getitem":
            assert counter(am) - before >= 1  # used up, stored or not
        elif result is not None:
            assert result in stored or 0 <= result < counter(am)
        no_number_twice(am)
    assert am["after"] == counter(am) - 1


@settings(max_examples=40, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(ACTIONS), st.sampled_from(FAILURES), st.booleans()), min_size=1,
                max_size=5))
def test_hostile_entries_for_get_anon(specs):
    am = anon_map()
    objs = [object() for _ in specs]
    keys = [HashAs(hash(id(o))) for o in objs]
    for key in keys:
        dict.__setitem__(am, key, "stored")
    for key, (what, (raise_eq, fail_from), equal) in zip(keys, specs):
        key.action, key.raise_eq, key.fail_from, key.equal = act(am, what), raise_eq, fail_from, equal
    for o in objs:
        try:
            number, known = am.get_anon(o)
        except ZeroDivisionError:
            continue
        finally:
            consistent(am)
            no_number_twice(am)
        assert (number == "stored") == known
    assert counter(am) <= len(objs) * 2


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(["foo", "1 foo", "bar"]), st.sampled_from(ACTIONS), st.booleans(),
                          st.booleans()), max_size=5),
       st.lists(st.sampled_from(["1 foo", "2 foo", "3 bar", " foo"]), min_size=1, max_size=4))
def test_hostile_entries_prefix_map(stored, keys):
    p = prefix_anon_map()
    keys_ = [HashAs(hash(text)) for text, *_ in stored]
    for key in keys_:
        dict.__setitem__(p, key, 5)
    for key, (_, what, raise_eq, equal) in zip(keys_, stored):
        key.action, key.raise_eq, key.equal = act(p, what), raise_eq, equal
    for key in keys:
        try:
            label = p[key]
        except ZeroDivisionError:
            continue
        assert isinstance(label, (str, int))
        consistent(p)


class MutatingNumber:
    """A counter value whose conversion to int changes the map."""

    def __init__(self, mapping, value):
        self.mapping, self.value = mapping, value

    def __index__(self):
        self.mapping.clear()
        for i in range(20):
            self.mapping[f"k{i}"] = i
        return self.value


def test_counter_conversion_that_changes_the_map():
    p = prefix_anon_map()
    p["foo"] = MutatingNumber(p, 4)
    assert p["1 foo"] == "foo_4"
    assert p["foo"] == 5 and p["1 foo"] == "foo_4" and len(p) == 22
    consistent(p)


@settings(max_examples=50, deadline=None)
@given(st.lists(st.one_of(st.integers(-3, 3), st.text(max_size=3), st.tuples(st.integers(0, 2)),
                          st.just([1]), st.just(1.0), st.just(True)), max_size=20))
def test_numbering_matches_interpreter_model(keys):
    am, model, n = anon_map(), {}, 0
    for key in keys:
        try:
            hash(key)
        except TypeError:
            with pytest.raises(TypeError):
                am[key]
            continue
        if key not in model:
            model[key] = n
            n += 1
        assert am[key] == model[key]
    assert am == model and counter(am) == n


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)

o1 = object()

LEAK_CALLS = {
    "subscription": lambda: (lambda am: (am["a"], am["a"], am[o1], am[(1, 2)]))(anon_map()),
    "subscription errors": lambda: (raises(TypeError, lambda: anon_map()[[1]])(),
                                    raises(ZeroDivisionError, lambda: anon_map()[BadHash()])()),
    "get_anon": lambda: (lambda am: (am.get_anon(o1), am.get_anon(o1), am.get_anon(am)))(AM()),
    "get_anon errors": lambda: (raises(TypeError, anon_map().get_anon)(),
                                raises(TypeError, anon_map().get_anon, 1, 2)(),
                                raises(TypeError, anon_map.get_anon, {}, 1)()),
    "missing": lambda: (lambda am: (am.__missing__("x"), dict.__getitem__(am, "y")))(anon_map()),
    "missing errors": lambda: raises(TypeError, anon_map().__missing__, [1])(),
    "native table": lambda: (lambda am: (add_missing(am, "x"), raises(TypeError, add_missing, am, [])()))(anon_map()),
    "sequence item": lambda: _sequence_item(anon_map(), 3),
    "construction": lambda: (anon_map(), anon_map({1: 2}, a=3), AM(), anon_map.__new__(anon_map),
                             raises(TypeError, anon_map, 1)()),
    "wrap": lambda: (lambda am: (set_counter(am, MAX), am["a"], am["b"]))(anon_map()),
    "refusal": lambda: (raises(TypeError, pickle.dumps, anon_map())(), raises(TypeError, copy.copy, AM())(),
                        raises(TypeError, anon_map().__setstate__, ())(), raises(TypeError, anon_map().__reduce__, 1)()),
    "labels": lambda: (lambda p: (p["1 a"], p["2 a"], p["1 a"], p["a"]))(prefix_anon_map(b=2.5)),
    "label errors": lambda: (raises(IndexError, lambda: prefix_anon_map()["x"])(),
                             raises(TypeError, prefix_anon_map().__missing__, 5)(),
                             raises(TypeError, prefix_anon_map().__missing__, StrSub("1 a"))(),
                             raises(TypeError, lambda: prefix_anon_map(a="x")["1 a"])(),
                             raises(TypeError, lambda: prefix_anon_map(a=None)["1 a"])()),
    "label pickling": lambda: [pickle.loads(pickle.dumps(p, 2)) for p in maps().values()],
    "label pickling errors": lambda: (raises(pickle.PickleError, reconstruct, prefix_anon_map, 1, ())(),
                                      raises(TypeError, reconstruct, prefix_anon_map, 1, [])(),
                                      raises(TypeError, prefix_anon_map().__setstate__, None)()),
    "numbering during the search": lambda: test_numbering_during_the_search("getitem"),
    "numbering during get_anon's search": lambda: test_numbering_during_the_search("get_anon"),
    "failed store after numbering": lambda: [test_failed_store_after_numbering_during_the_search(how)
                                             for how in ("getitem", "get_anon")],
    "hostile": lambda: (lambda am: (dict.__setitem__(am, HashAs(1), 0),
                                    raises(ZeroDivisionError, lambda: am[HashAs(1, act(am, "clear"), True)])(),
                                    am[HashAs(1, act(am, "fill"))]))(anon_map()),
}


@pytest.mark.parametrize("name", list(LEAK_CALLS))
def test_no_reference_leaks(name):
    check_leaks(LEAK_CALLS[name])
