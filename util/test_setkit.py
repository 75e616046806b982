"""Ordered sets, identity sets, unique_list and the native export of _get_id."""

import copy
import ctypes
import gc
import pickle
import textwrap
import traceback
import typing
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import hostile as attacks
from leakcheck import check_leaks, raises
from support import run_child
from velmora.util import _setkit as m
from velmora.util._setkit import IdentitySet, OrderedSet, unique_list

SOURCE = "velmora/util/_setkit"
SIGNATURE = b"unsigned PY_LONG_LONG (PyObject *)"


# ---------------------------------------------------------------------------
# The native export


def capsule_function(capsule):
    """The function a capsule holds, callable from here."""
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    name = api.PyCapsule_GetName(capsule)
    address = api.PyCapsule_GetPointer(capsule, name)
    return name, ctypes.CFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(address)


def test_rt_capi_holds_get_id_under_its_signature():
    table = m.__rt_capi__
    assert type(table) is dict and list(table) == ["_get_id"]
    capsule = table["_get_id"]
    assert type(capsule).__name__ == "PyCapsule"
    name, get_id = capsule_function(capsule)
    assert name == SIGNATURE
    for obj in (None, 1, "x", object(), [], m, get_id):
        assert get_id(obj) == id(obj)
    assert not hasattr(m, "_get_id")


def test_rt_capi_is_bound_first():
    names = list(vars(m))
    assert names.index("__rt_capi__") < names.index("_is_compiled")


# ---------------------------------------------------------------------------
# unique_list


def gen(items):
    yield from items


class ListSub(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class TupleSub(tuple):
    def __iter__(self):
        return iter([9])


@pytest.mark.parametrize(
    "seq, expected",
    [
        ([3, 1, 3, 2, 1], [3, 1, 2]),
        ("abca", ["a", "b", "c"]),
        ([], []),
        ((), []),
        (gen([2, 1, 2]), [2, 1]),
        ([1, True, 1.0], [1]),
        ((1.0, 1), [1.0]),
        (ListSub([1, 2, 1, 3]), [3, 1, 2]),
        (TupleSub((1, 2)), [9]),
        ({"b": 1, "a": 2}, ["b", "a"]),
        ([frozenset({1}), {1}, frozenset()], [frozenset({1}), frozenset()]),
    ],
    ids=["list", "str", "empty list", "empty tuple", "generator", "equal numbers", "tuple",
         "list subclass", "tuple subclass", "dict", "set found as frozenset"],
)
def test_unique_list(seq, expected):
    result = unique_list(seq)
    assert result == expected and type(result) is list
    assert [type(x) for x in result] == [type(x) for x in expected]


def test_unique_list_keeps_the_first_object():
    a, b = (1000,), (1000,)
    result = unique_list([a, b])
    assert result == [a] and result[0] is a


@pytest.mark.parametrize(
    "seq, message",
    [
        ([[1], [1]], "unhashable type: 'list'"),
        (5, "'int' object is not iterable"),
        ([{1}], "unhashable type: 'set'"),
    ],
)
def test_unique_list_errors(seq, message):
    with pytest.raises(TypeError, match=message):
        unique_list(seq)


def test_unique_list_arguments():
    assert unique_list(seq=[2, 2]) == [2]
    with pytest.raises(TypeError, match=r"^unique_list\(\) takes exactly 1 positional argument \(0 given\)$"):
        unique_list()
    with pytest.raises(TypeError, match=r"^unique_list\(\) takes exactly 1 positional argument \(2 given\)$"):
        unique_list([], [])
    with pytest.raises(TypeError, match=r"^unique_list\(\) got an unexpected keyword argument 'x'$"):
        unique_list(x=[])
    assert unique_list.__annotations__ == {"seq": "Iterable[_T]"}


def test_module_functions():
    assert m._is_compiled() is True
    assert m._is_compiled.__annotations__ == {"return": "bool"}
    assert m._T.__name__ == "_T" and m._S.__name__ == "_S"
    from velmora.util import typing as host_typing
    assert m.Self is host_typing.Self and m.Iterable is typing.Iterable
    assert m.__test__ == {}


def test_failed_import_can_be_retried():
    code = textwrap.dedent(
        """
        import sys, traceback
        import velmora.util.typing as host_typing
        kept = host_typing.Self
        del host_typing.Self
        try:
            import velmora.util._setkit
        except ImportError as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            print("error:", e, "|", last.name, last.filename, last.lineno)
        print("registered:", "velmora.util._setkit" in sys.modules)
        host_typing.Self = kept
        from velmora.util import _setkit as m
        print("second:", list(m.__rt_capi__), m.OrderedSet([2, 1, 2]), m.IdentitySet([1]))
        """
    )
    lines = run_child(code).splitlines()
    assert lines[0] == "error: cannot import name Self | init velmora.util._setkit velmora/util/_setkit 23"
    assert lines[1] == "registered: False"
    assert lines[2] == "second: ['_get_id'] OrderedSet([2, 1]) IdentitySet([1])"


def test_module_namespace_order():
    names = [n for n in vars(m) if not n.startswith("__") or n.startswith("__rt")]
    expected = ["__rt_capi__", "OrderedSet", "IdentitySet", "AbstractSet", "Any", "Dict", "Hashable",
                "Iterable", "Iterator", "List", "NoReturn", "Optional", "Set", "Tuple", "TypeVar", "Union",
                "Self", "_is_compiled", "_T", "_S", "unique_list", "__rt_unpickle_OrderedSet",
                "__rt_unpickle_IdentitySet"]
    assert names == expected
    assert list(vars(m))[-1] == "__test__"


# ---------------------------------------------------------------------------
# OrderedSet core


def members(s):
    """The set part of an OrderedSet, by the set type's own iteration."""
    return list(set.__iter__(s))


def check_ordered(s):
    """The invariant: the list holds each object of the set part once."""
    order = list(s)
    assert len(order) == len(s) == len(members(s))
    assert sorted(map(id, order)) == sorted(map(id, members(s)))
    return order


class OSub(OrderedSet):
    pass


@pytest.mark.parametrize(
    "arg, expected",
    [
        ([3, 1, 3, 2], [3, 1, 2]),
        ({"b": 1, "a": 2}, ["b", "a"]),
        (OrderedSet([5, 4, 6]), [5, 4, 6]),
        ((x for x in [2, 2, 1]), [2, 1]),
        ("abca", ["a", "b", "c"]),
        ([], []),
        (None, []),
        ([1, True, 1.0], [1]),
    ],
    ids=["list", "dict keys", "ordered set", "generator", "str", "empty", "None", "equal numbers"],
)
def test_construction(arg, expected):
    s = OrderedSet(arg)
    assert check_ordered(s) == expected
    assert [type(x) for x in s] == [type(x) for x in expected]


def test_construction_from_sets_takes_their_order():
    f = frozenset(range(20))
    assert list(OrderedSet(f)) == list(f)
    plain = {7, 3, 100}
    assert list(OrderedSet(plain)) == list(plain)
    assert list(OrderedSet()) == []


def test_construction_errors():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        OrderedSet(0)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 1 positional argument \(2 given\)$"):
        OrderedSet([1], [2])
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'x'$"):
        OrderedSet(x=[1])
    assert list(OrderedSet(d=[2, 1])) == [2, 1]
    with pytest.raises(TypeError, match="unhashable"):
        OrderedSet([[1]])


def test_init_again_resets():
    s = OrderedSet([1, 2, 3])
    s.__init__([9, 8])
    assert check_ordered(s) == [9, 8]
    s.__init__()
    assert check_ordered(s) == []
    s = OrderedSet([1, 2])
    s.__init__(x for x in [5] if x not in s)  # evaluated before the reset
    assert check_ordered(s) == [5]
    s = OrderedSet([1, 2])
    s.__init__(s)
    assert check_ordered(s) == [1, 2]


@pytest.mark.parametrize(
    "method, args, expected, result",
    [
        ("add", (4,), [1, 2, 3, 4], None),
        ("add", (2,), [1, 2, 3], None),
        ("add", (2.0,), [1, 2, 3], None),
        ("insert", (0, 9), [9, 1, 2, 3], None),
        ("insert", (0, 3), [1, 2, 3], None),
        ("insert", (100, 9), [1, 2, 3, 9], None),
        ("insert", (-1, 9), [1, 2, 9, 3], None),
        ("insert", (-100, 9), [9, 1, 2, 3], None),
        ("remove", (2,), [1, 3], None),
        ("remove", (2.0,), [1, 3], None),
        ("discard", (2,), [1, 3], None),
        ("discard", (7,), [1, 2, 3], None),
        ("pop", (), [1, 2], 3),
        ("clear", (), [], None),
    ],
)
def test_element_operations(method, args, expected, result):
    s = OrderedSet([1, 2, 3])
    assert getattr(s, method)(*args) == result
    assert check_ordered(s) == expected


def test_element_operation_errors():
    s = OrderedSet([1, 2, 3])
    with pytest.raises(KeyError) as info:
        s.remove(7)
    assert info.value.args == (7,)
    with pytest.raises(KeyError) as info:
        s.remove((7, 8))
    assert info.value.args == ((7, 8),)
    with pytest.raises(TypeError, match="unhashable"):
        s.add([1])
    with pytest.raises(TypeError, match="unhashable"):
        s.add({1})
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        s.insert("0", 5)
    with pytest.raises(OverflowError):
        s.insert(2**70, 1)  # converted even for a member
    with pytest.raises(TypeError, match=r"^insert\(\) takes exactly 2 positional arguments \(1 given\)$"):
        s.insert(1)
    with pytest.raises(TypeError, match=r"^insert\(\) got an unexpected keyword argument 'pos'$"):
        s.insert(pos=1, element=2)
    with pytest.raises(TypeError, match=r"^add\(\) takes exactly one argument \(2 given\)$"):
        s.add(1, 2)
    with pytest.raises(TypeError, match=r"^pop\(\) takes exactly 0 positional arguments \(1 given\)$"):
        s.pop(1)
    assert check_ordered(s) == [1, 2, 3]
    # a mutable set member test goes through an equal frozenset
    f = OrderedSet([frozenset({1})])
    f.discard({1})
    assert list(f) == []
    f.add(frozenset({2}))
    f.remove({2})
    assert list(f) == []


def test_pop_from_empty():
    with pytest.raises(KeyError) as info:
        OrderedSet().pop()
    assert info.value.args == ("pop from an empty set",)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_pop_returns_members_backwards():
    s = OrderedSet([5, 3, 9])
    assert [s.pop(), s.pop(), s.pop()] == [9, 3, 5]


@pytest.mark.parametrize(
    "key, outcome",
    [(0, 10), (-1, 30), (2, 30), (-3, 10), (3, IndexError), (-4, IndexError), (True, 20),
     (slice(0, 1), TypeError), ("0", TypeError), (2**80, OverflowError)],
)
def test_subscript(key, outcome):
    s = OrderedSet([10, 20, 30])
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            s[key]
    else:
        assert s[key] == outcome


def test_sequence_protocol_and_iteration():
    s = OrderedSet([1, 2, 3])
    assert list(reversed(s)) == [3, 2, 1]
    seen = []
    for x in s:
        seen.append(x)
        if x < 5:
            s.add(x + 10)
    assert seen == [1, 2, 3, 11, 12, 13]
    assert type(iter(s)).__name__ == "list_iterator"


def test_text_forms():
    s = OrderedSet([1, 2])
    assert repr(s) == str(s) == "OrderedSet([1, 2])"
    assert repr(OSub([3])) == "OSub([3])"

    class Shown(OrderedSet):
        def __repr__(self):
            return "shown"

    assert repr(Shown([1])) == "shown" and str(Shown([1])) == "Shown([1])"
    assert repr(OrderedSet.__new__(OrderedSet)) == "OrderedSet(None)"
    assert OrderedSet.__dict__["__str__"] is not None and type(OrderedSet.__str__).__name__ == "wrapper_descriptor"


def test_set_behaviour_is_kept():
    assert OrderedSet([1, 2]) == OrderedSet([2, 1]) == {1, 2} == frozenset({1, 2})
    assert OrderedSet([1]) < {1, 2} and OrderedSet([1, 2]) >= {1}
    with pytest.raises(TypeError, match="unhashable"):
        hash(OrderedSet())
    assert OrderedSet([1, 2]).isdisjoint([3]) and OrderedSet([1]).issubset([1, 2])
    s = OrderedSet([1])
    r = weakref.ref(s)
    assert r() is s
    assert isinstance(s, set) and not hasattr(s, "__dict__")
    assert OrderedSet.__slots__ == ("_list",) and not hasattr(s, "_list")


def test_class_level_behaviour():
    assert OrderedSet[int] is OrderedSet and OSub[int] is OSub
    assert OrderedSet.__class_getitem__(key=int) is OrderedSet
    assert type(OSub([1]).copy()) is OrderedSet
    assert OrderedSet.__class_getitem__.__func__.__annotations__ == {"key": "Any", "return": "type[Self]"}
    with pytest.raises(TypeError):
        OrderedSet.add(set(), 1)
    with pytest.raises(TypeError, match="needs an argument"):
        OrderedSet.copy()


ANNOTATIONS = {
    "copy": {"return": "OrderedSet[_T]"},
    "add": {"element": "_T", "return": "None"},
    "remove": {"element": "_T", "return": "None"},
    "pop": {"return": "_T"},
    "insert": {"pos": "Py_ssize_t", "element": "_T", "return": "None"},
    "discard": {"element": "_T", "return": "None"},
    "clear": {"return": "None"},
    "update": {"iterables": "Iterable[_T]", "return": "None"},
    "union": {"other": "Iterable[_S]", "return": "OrderedSet[Union[_T, _S]]"},
    "intersection": {"other": "Iterable[Hashable]", "return": "OrderedSet[_T]"},
    "symmetric_difference": {"other": "Iterable[_S]"},
    "difference": {"other": "Iterable[Hashable]", "return": "OrderedSet[_T]"},
    "intersection_update": {"other": "Iterable[Hashable]", "return": "None"},
    "symmetric_difference_update": {"other": "Iterable[_T]"},
    "difference_update": {"other": "Iterable[Hashable]", "return": "None"},
}


def test_ordered_set_class_body():
    body = [n for n in vars(OrderedSet) if n in ANNOTATIONS or n in ("__str__", "__slots__", "__class_getitem__")]
    assert body == ["__slots__", "__class_getitem__", "copy", "add", "remove", "pop", "insert", "discard",
                    "clear", "__str__", "update", "union", "intersection", "symmetric_difference", "difference",
                    "intersection_update", "symmetric_difference_update", "difference_update"]
    assert OrderedSet.__reduce_ext__.__qualname__ == "OrderedSet.__reduce_ext__"
    for name, annotations in ANNOTATIONS.items():
        assert getattr(OrderedSet, name).__annotations__ == annotations, name
        assert getattr(OrderedSet, name).__qualname__ == "OrderedSet." + name
    assert OrderedSet.__reduce__ is set.__reduce__


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.add(1), AttributeError, "'NoneType' object has no attribute 'append'"),
        (lambda s: s.insert(0, 1), AttributeError, "'NoneType' object has no attribute 'insert'"),
        (lambda s: s.pop(), AttributeError, "'NoneType' object has no attribute 'pop'"),
        (lambda s: s.copy(), TypeError, "'NoneType' object is not iterable"),
        (lambda s: list(s), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s[0], TypeError, "'NoneType' object is not subscriptable"),
        (lambda s: s.remove(1), KeyError, "1"),
        (lambda s: s.update([1]), AttributeError, "'NoneType' object has no attribute 'append'"),
        (lambda s: s.union([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.intersection([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.difference([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.symmetric_difference([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.intersection_update([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.difference_update([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.symmetric_difference_update([1]), TypeError, "'NoneType' object is not iterable"),
        (lambda s: pickle.dumps(s), TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_object_made_by_new_alone(call, exc, text):
    s = OrderedSet.__new__(OrderedSet)
    with pytest.raises(exc) as info:
        call(s)
    assert text in str(info.value)
    # nothing was half done: the set part is still empty
    assert len(s) == 0 and repr(s) == "OrderedSet(None)"
    s.discard(1)
    s.clear()
    assert repr(s) == "OrderedSet([])"
    s.add(1)
    assert check_ordered(s) == [1]


def test_traceback_entries():
    with pytest.raises(KeyError) as info:
        OrderedSet().remove(1)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__) if f.filename == SOURCE]
    assert names == ["velmora.util._setkit.OrderedSet.remove"]
    with pytest.raises(TypeError) as info:
        OrderedSet(5)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__) if f.filename == SOURCE]
    assert names == ["velmora.util._setkit.OrderedSet.__init__"]


def test_collector_reclaims_cycles():
    class Node:
        def __hash__(self):
            return 1

    s = OrderedSet()
    n = Node()
    n.owner = s
    s.add(n)
    r = weakref.ref(n)
    del s, n
    gc.collect()
    assert r() is None


# ---------------------------------------------------------------------------
# OrderedSet algebra


def os123():
    return OrderedSet([1, 2, 3])


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda s: s | [3, 4, 4, 5], [1, 2, 3, 4, 5]),
        (lambda s: s + [3, 4, 4, 5], [1, 2, 3, 4, 5]),
        (lambda s: s.union([5], (4, 5)), [1, 2, 3, 5, 4]),
        (lambda s: s.union(), [1, 2, 3]),
        (lambda s: OrderedSet([3, 1, 2]) & [2, 3], [3, 2]),
        (lambda s: OrderedSet([3, 1, 2]).intersection([2, 3], {3}), [3]),
        (lambda s: s - [2], [1, 3]),
        (lambda s: s.difference([1], (3,)), [2]),
        (lambda s: s.intersection(), [1, 2, 3]),
        (lambda s: s.difference(), [1, 2, 3]),
        (lambda s: s ^ [3, 4, 4], [1, 2, 4]),
        (lambda s: s.symmetric_difference(x for x in [4, 3, 5]), [1, 2, 4, 5]),
        (lambda s: s.symmetric_difference({2: 0, 7: 0}), [1, 3, 7]),
        (lambda s: s.symmetric_difference(s), []),
        (lambda s: s | OrderedSet([9, 1, 8]), [1, 2, 3, 9, 8]),
        (lambda s: s & OrderedSet([3, 1]), [1, 3]),
    ],
)
def test_algebra_results(expr, expected):
    s = os123()
    result = expr(s)
    assert type(result) is OrderedSet and check_ordered(result) == expected
    assert check_ordered(s) == [1, 2, 3]


@pytest.mark.parametrize(
    "expr, expected",
    [
        (lambda s: s.update([4, 1], (5,)), [1, 2, 3, 4, 5]),
        (lambda s: s.update(), [1, 2, 3]),
        (lambda s: s.update(s), [1, 2, 3]),
        (lambda s: s.intersection_update([2, 1]), [1, 2]),
        (lambda s: s.difference_update([1], [3]), [2]),
        (lambda s: s.symmetric_difference_update([3, 4, 4]), [1, 2, 4]),
        (lambda s: s.symmetric_difference_update(x for x in [5, 1, 5]), [2, 3, 5]),
        (lambda s: s.symmetric_difference_update(s), []),
        (lambda s: s.symmetric_difference_update([4, 4.0, 3]), [1, 2, 4]),
    ],
)
def test_update_forms(expr, expected):
    s = os123()
    assert expr(s) is None
    assert check_ordered(s) == expected


@pytest.mark.parametrize("op", ["|=", "&=", "-=", "^="])
def test_inplace_operators_keep_the_object(op):
    s = OSub([1, 2, 3])
    before = s
    ns = {"s": s}
    exec(f"s {op} [3, 9]", ns)
    assert ns["s"] is before and type(ns["s"]) is OSub
    check_ordered(before)


def test_operators_with_other_left_operands():
    s = os123()
    for expr in ("[3, 4] | s", "[2] + s", "{2} + s", "(1,) ^ s"):
        with pytest.raises(TypeError):
            eval(expr, {"s": s})
    r = {3, 4} | s
    assert type(r) is set and r == {1, 2, 3, 4}
    assert type(frozenset({1}) & s) is frozenset
    assert type(OSub([1]) | [2]) is OrderedSet
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        s | 5
    s += [7]
    assert type(s) is OrderedSet and list(s) == [1, 2, 3, 7]


def test_operator_methods_return_the_method_result():
    s = os123()
    assert list(s.__add__([4])) == [1, 2, 3, 4]
    assert list(s.__xor__([1])) == [2, 3]
    assert type(OrderedSet.__dict__["__or__"]).__name__ == "method_descriptor"


def test_overrides_reach_the_operators():
    calls = []

    class Over(OrderedSet):
        def union(self, *others):
            calls.append(("union", others))
            return "u"

        def symmetric_difference(self, other):
            calls.append(("sd", other))
            return "sd"

        def symmetric_difference_update(self, other):
            calls.append(("sdu", other))
            return "ignored"

    o = Over([1])
    assert o | [2] == "u" and o + [3] == "u" and o ^ [4] == "sd" and o.__xor__([5]) == "sd"
    before = o
    o ^= [6]
    assert o is before
    assert calls == [("union", ([2],)), ("union", ([3],)), ("sd", [4]), ("sd", [5]), ("sdu", [6])]
    # called by name, the native method runs without a look-up
    assert list(OrderedSet.symmetric_difference(o, [1, 2])) == [2]


def test_instance_dict_class_takes_the_override_path():
    class WithDict(OrderedSet):
        __slots__ = ("__dict__",)

    w = WithDict([1, 2])
    w.symmetric_difference = lambda other: "instance"
    assert w ^ [1] == "instance"


class Veto(OrderedSet):
    """`in` reports 7 as a member, which the set part never holds."""

    def __contains__(self, x):
        return x == 7 or set.__contains__(self, x)


@pytest.mark.parametrize(
    "call, expected, result",
    [
        (lambda s: s.add(7), [1, 2], None),
        (lambda s: s.insert(0, 7), [1, 2], None),
        (lambda s: s.update([7, 3]), [1, 2, 3], None),
        (lambda s: s.discard(7), [1, 2], KeyError),
        (lambda s: s.discard(1), [2], None),
        (lambda s: s.symmetric_difference([7, 8]), [1, 2], [1, 2, 8]),
        (lambda s: s ^ [7, 8], [1, 2], [1, 2, 8]),
        (lambda s: s.symmetric_difference_update([7, 8]), [1, 2, 7, 8], None),
    ],
    ids=["add", "insert", "update", "discard reported", "discard member", "symmetric_difference", "xor",
         "symmetric_difference_update"],
)
def test_subclass_membership_test_decides(call, expected, result):
    s = Veto([1, 2])
    if result is KeyError:
        with pytest.raises(KeyError) as info:
            call(s)
        assert info.value.args == (7,)
    else:
        r = call(s)
        assert (r if r is None else check_ordered(r)) == result
    assert check_ordered(s) == expected


def test_update_keywords_refused():
    with pytest.raises(TypeError, match=r"^update\(\) got an unexpected keyword argument 'x'$"):
        os123().update(x=[1])
    with pytest.raises(TypeError, match=r"^union\(\) got an unexpected keyword argument 'a'$"):
        os123().union([1], a=1, b=2)


def test_update_keeps_what_came_before_an_error():
    s = os123()
    with pytest.raises(TypeError, match="unhashable"):
        s.update([4, [5], 6])
    assert check_ordered(s) == [1, 2, 3, 4]
    with pytest.raises(TypeError, match="unhashable"):
        s.update([{7}])
    assert check_ordered(s) == [1, 2, 3, 4]
    for method in ("union", "intersection", "difference", "symmetric_difference"):
        with pytest.raises(TypeError):
            getattr(s, method)([[1]])
        assert check_ordered(s) == [1, 2, 3, 4]


# Model: a set for membership and a list for the order.
ops = st.lists(
    st.tuples(
        st.sampled_from(["add", "discard", "remove", "insert", "pop", "update", "union", "intersection",
                         "difference", "symmetric_difference", "intersection_update", "difference_update",
                         "symmetric_difference_update", "clear", "or", "and", "sub", "xor"]),
        st.lists(st.integers(0, 9), max_size=6),
        st.integers(-4, 4),
    ),
    max_size=20,
)


def model_apply(order, op, items, pos):
    """The expected (new order, result order or None) of one operation."""
    first = items[0] if items else 0
    if op == "add":
        return (order if first in order else order + [first]), None
    if op in ("discard", "remove"):
        return [x for x in order if x != first], None
    if op == "insert":
        if first in order:
            return order, None
        new = list(order)
        new.insert(pos, first)
        return new, None
    if op == "pop":
        return order[:-1], None
    if op == "clear":
        return [], None
    if op in ("union", "or", "update"):
        new = order + [x for x in dict.fromkeys(items) if x not in order]
        return (new, None) if op == "update" else (order, new)
    if op in ("intersection", "and", "intersection_update"):
        new = [x for x in order if x in items]
        return (new, None) if op.endswith("update") else (order, new)
    if op in ("difference", "sub", "difference_update"):
        new = [x for x in order if x not in items]
        return (new, None) if op.endswith("update") else (order, new)
    new = [x for x in order if x not in items] + [x for x in dict.fromkeys(items) if x not in order]
    return (new, None) if op.endswith("update") else (order, new)


OPERATORS = {"or": "__or__", "and": "__and__", "sub": "__sub__", "xor": "__xor__"}


@settings(max_examples=150, deadline=None)
@given(st.lists(st.integers(0, 9), max_size=8), ops)
def test_algebra_against_a_model(initial, operations):
    s = OrderedSet(initial)
    order = list(dict.fromkeys(initial))
    for op, items, pos in operations:
        expected, result_order = model_apply(order, op, items, pos)
        first = items[0] if items else 0
        if op == "remove" and first not in order:
            with pytest.raises(KeyError):
                s.remove(first)
            continue
        if op == "pop" and not order:
            with pytest.raises(KeyError):
                s.pop()
            continue
        if op in ("add", "discard", "remove"):
            getattr(s, op)(first)
        elif op == "insert":
            s.insert(pos, first)
        elif op == "pop":
            assert s.pop() == order[-1]
        elif op == "clear":
            s.clear()
        elif op in OPERATORS:
            result = getattr(s, OPERATORS[op])(items)
        else:
            result = getattr(s, op)(items)
        if result_order is not None:
            assert type(result) is OrderedSet and check_ordered(result) == result_order
        order = expected
        assert check_ordered(s) == order
        assert set(order) == s


# ---------------------------------------------------------------------------
# OrderedSet pickling

OS_CHECKSUMS = (0xE74C1D9, 0x484D571, 0xBC1B299)
os_reconstruct = m.__rt_unpickle_OrderedSet


class OSubDict(OrderedSet):
    pass


@pytest.mark.parametrize("copier", [lambda s: pickle.loads(pickle.dumps(s)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_ordered_set_round_trips(copier):
    s = OrderedSet([3, 1, 2])
    c = copier(s)
    assert type(c) is OrderedSet and check_ordered(c) == [3, 1, 2] and c == s
    sub = OSubDict([5, 4])
    sub.tag = "kept"
    c = copier(sub)
    assert type(c) is OSubDict and c.tag == "kept" and check_ordered(c) == [5, 4]


def test_ordered_set_reduction_forms():
    s = OrderedSet([3, 1, 2])
    assert s.__reduce__() == (OrderedSet, ([3, 1, 2],), None)
    fn, args, state = s.__reduce_ext__()
    assert fn is os_reconstruct and args == (OrderedSet, OS_CHECKSUMS[0], None)
    assert state == ([3, 1, 2],) and state[0] is not None
    assert OrderedSet.__new__(OrderedSet).__reduce_ext__() == (os_reconstruct, (OrderedSet, OS_CHECKSUMS[0], (None,)))


@pytest.mark.parametrize("checksum", OS_CHECKSUMS)
def test_ordered_set_reconstructor_checksums(checksum):
    r = os_reconstruct(OrderedSet, checksum, None)
    assert type(r) is OrderedSet and repr(r) == "OrderedSet(None)"
    r = os_reconstruct(OSub, checksum, ([2, 1],))
    assert type(r) is OSub and check_ordered(r) == [2, 1]


def test_ordered_set_reconstructor_errors():
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0x1 vs \(0xe74c1d9, 0x484d571, "
                                                 r"0xbc1b299\) = \(_list\)\)"):
        os_reconstruct(OrderedSet, 1, None)
    with pytest.raises(TypeError):
        os_reconstruct(set, OS_CHECKSUMS[0], None)
    s = OrderedSet([1])
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        s.__setstate_ext__([[2]])
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        s.__setstate_ext__(((2,),))
    assert check_ordered(s) == [1]


@pytest.mark.parametrize(
    "state, expected",
    [(([3, 1, 2],), [3, 1, 2]), (([],), []), (([1, 1, 2],), [1, 2])],
    ids=["list", "empty", "repeated member"],
)
def test_ordered_set_state_rebuilds_the_set_part(state, expected):
    # A restored set answers `in`, len and == for the members it iterates.
    for s in (OrderedSet([9, 8]), os_reconstruct(OrderedSet, OS_CHECKSUMS[0], None)):
        s.__setstate_ext__(state)
        assert check_ordered(s) == expected
        assert all(x in s for x in expected) and 9 not in s
        assert s == set(expected)
    r = os_reconstruct(OrderedSet, OS_CHECKSUMS[1], state)
    assert check_ordered(r) == expected


def test_ordered_set_state_of_none_empties():
    s = OrderedSet([1, 2])
    s.__setstate_ext__((None,))
    assert len(s) == 0 and 1 not in s and repr(s) == "OrderedSet(None)"


def test_ordered_set_state_with_an_unhashable_member():
    s = OrderedSet([1])
    with pytest.raises(TypeError, match="unhashable"):
        s.__setstate_ext__(([2, [3], 4],))
    check_ordered(s)


# ---------------------------------------------------------------------------
# IdentitySet core


class Obj:
    """Distinct objects that all compare equal and hash alike."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return isinstance(other, Obj)

    def __hash__(self):
        return 0

    def __repr__(self):
        return f"Obj({self.tag})"


def same(s, objs):
    """s holds exactly these objects, in this order."""
    assert len(s) == len(objs) and all(a is b for a, b in zip(list(s), objs))
    assert all(o in s for o in objs)


def test_identity_members():
    a, b = [1], [1]
    s = IdentitySet([a, b, a])
    same(s, [a, b])
    assert [1] not in s
    d = {}
    s.add(d)
    s.add(a)
    same(s, [a, b, d])


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((None,), {}), (([],), {}), ((), {"iterable": ()}), ((False,), {}), ((0,), {})],
)
def test_identity_empty_constructions(args, kwargs):
    assert list(IdentitySet(*args, **kwargs)) == []


def test_identity_construction():
    a, b = Obj(1), Obj(2)
    same(IdentitySet(iter([a, b])), [a, b])
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 1 positional argument \(2 given\)$"):
        IdentitySet([], [])
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'x'$"):
        IdentitySet(x=1)
    with pytest.raises(TypeError, match="not iterable"):
        IdentitySet(5)
    s = IdentitySet([a])
    s.__init__([b])
    same(s, [b])
    with pytest.raises(ZeroDivisionError):
        IdentitySet(BoolRaises())


class BoolRaises:
    def __bool__(self):
        raise ZeroDivisionError


def test_identity_remove_discard_pop_clear():
    a, b, c = Obj(1), Obj(2), Obj(3)
    s = IdentitySet([a, b, c])
    x = Obj(9)
    with pytest.raises(KeyError) as info:
        s.remove(x)
    assert info.value.args == (id(x),)
    assert s.discard(x) is None
    s.remove(b)
    same(s, [a, c])
    s.add(b)
    same(s, [a, c, b])
    assert [s.pop(), s.pop(), s.pop()] == [b, c, a]
    with pytest.raises(KeyError) as info:
        s.pop()
    assert info.value.args == ("pop from an empty set",)
    assert isinstance(info.value.__context__, KeyError) and not info.value.__suppress_context__
    s = IdentitySet([a])
    members_before = s.copy()
    s.clear()
    assert len(s) == 0 and len(members_before) == 1


def test_identity_text_hash_and_comparisons():
    a, b = Obj(1), Obj(2)
    s, t = IdentitySet([a]), IdentitySet([a, b])
    assert repr(IdentitySet()) == "IdentitySet([])" and str(s) == "IdentitySet([Obj(1)])"

    class Named(IdentitySet):
        pass

    assert repr(Named([a])) == "Named([Obj(1)])"
    with pytest.raises(TypeError, match="^set objects are unhashable$"):
        hash(s)
    assert (s == list(s)) is False and (s != list(s)) is True and (s == {1}) is False
    assert ([a] == s) is False
    assert s == IdentitySet([a]) and s != IdentitySet([b]) and s != IdentitySet([Obj(1)])
    assert s < t and s <= t and t > s and t >= s and not s > t
    assert not s < s and not s > s and s <= s and s >= s
    for expr in ("s < [1]", "s <= [1]", "s > [1]", "s >= [1]"):
        with pytest.raises(TypeError, match="not supported"):
            eval(expr, {"s": s})
    assert s.issubset([a, b]) and not t.issubset([a]) and t.issuperset((a,)) and s.issuperset(s)


def test_identity_strict_comparison_skips_issubset_on_length():
    calls = []

    class Counting(IdentitySet):
        def issubset(self, other):
            calls.append(other)
            return True

        def issuperset(self, other):
            calls.append(other)
            return 1

    a, b = Obj(1), Obj(2)
    big, small = Counting([a, b]), Counting([a])
    assert (big < small) is False and (small > big) is False and calls == []
    assert (small < big) is True and (big > small) is True and (small <= small) is True
    assert len(calls) == 3


def test_identity_copy():
    class Sub(IdentitySet):
        def __init__(self, needed):
            raise AssertionError("not called")

    a, b = Obj(1), Obj(2)
    s = Sub.__new__(Sub)
    IdentitySet.__init__(s, [a, b])
    c = s.copy()
    assert type(c) is Sub
    same(c, [a, b])
    c.add(Obj(3))
    assert len(s) == 2
    assert type(copy.copy(s)) is Sub


def test_identity_overrides_through_the_table():
    calls = []

    class Over(IdentitySet):
        def update(self, iterable):
            calls.append(("update", list(iterable)))
            IdentitySet.update(self, iterable)

        def remove(self, value):
            calls.append(("remove", value))

        def copy(self):
            calls.append(("copy",))
            return "not a set"

    a = Obj(1)
    o = Over([a])
    assert calls == [("update", [a])]
    o.discard(a)
    assert calls[-1] == ("remove", a) and len(o) == 1
    with pytest.raises(TypeError, match=r"^Cannot convert str to velmora\.util\._setkit\.IdentitySet$"):
        copy.copy(o)
    o.union([Obj(2)])
    assert calls[-1][0] == "update"
    calls.clear()
    o |= IdentitySet([Obj(3)])
    assert calls and calls[0][0] == "update"
    # called from interpreter code, the native method runs: no look-up
    assert type(IdentitySet.copy(o)) is Over


def test_identity_override_of_difference_is_adopted():
    other = IdentitySet([Obj(7)])

    class Diff(IdentitySet):
        def difference(self, iterable):
            return other

    d = Diff([Obj(1)])
    assert d - IdentitySet() is other
    before = d
    d -= IdentitySet()
    assert d is before and list(d) == list(other)
    d.difference_update([])
    d.add(Obj(8))
    assert len(other) == 2  # the very dict is shared, as adopted


def test_identity_override_returning_none():
    class NoneDiff(IdentitySet):
        def difference(self, iterable):
            return None

        def issubset(self, iterable):
            return None

    n = NoneDiff([1])
    assert n - IdentitySet() is None
    with pytest.raises(TypeError, match="Cannot convert NoneType"):
        n.difference_update([])
    assert (n <= IdentitySet()) is False
    assert list(n) == [1]


def test_identity_abstract_subclass():
    import abc

    class Abstract(IdentitySet, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def needed(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract()


ID_ANNOTATIONS = {
    "add": {"value": "Any", "return": "None"},
    "remove": {"value": "Any"},
    "discard": {"return": "None"},
    "pop": {"return": "Any"},
    "clear": {"return": "None"},
    "issubset": {"iterable": "Iterable[Any]"},
    "issuperset": {"iterable": "Iterable[Any]"},
    "union": {"iterable": "Iterable[Any]"},
    "update": {"iterable": "Iterable[Any]"},
    "difference": {"iterable": "Iterable[Any]"},
    "difference_update": {"iterable": "Iterable[Any]"},
    "intersection": {"iterable": "Iterable[Any]"},
    "intersection_update": {"iterable": "Iterable[Any]"},
    "symmetric_difference": {"iterable": "Iterable[Any]"},
    "symmetric_difference_update": {"iterable": "Iterable[Any]"},
    "copy": {},
    "__copy__": {"return": "IdentitySet"},
}


def test_identity_set_class_body():
    assert [n for n in vars(IdentitySet) if n in ID_ANNOTATIONS or n == "__slots__"] == \
        ["__slots__"] + list(ID_ANNOTATIONS)
    for name, annotations in ID_ANNOTATIONS.items():
        assert getattr(IdentitySet, name).__annotations__ == annotations, name
    assert IdentitySet.__slots__ == ("_members",) and not hasattr(IdentitySet(), "_members")
    assert IdentitySet.__reduce__.__name__ == "__reduce_ext__"
    for name in ("__or__", "__and__", "__sub__", "__xor__"):
        assert type(IdentitySet.__dict__[name]).__name__ == "method_descriptor"
    with pytest.raises(TypeError, match=r"^add\(\) takes exactly one argument \(0 given\)$"):
        IdentitySet().add()
    with pytest.raises(TypeError, match=r"^copy\(\) takes exactly 0 positional arguments \(1 given\)$"):
        IdentitySet().copy(1)
    with pytest.raises(TypeError, match=r"^pop\(\) got an unexpected keyword argument 'x'$"):
        IdentitySet().pop(x=1)
    with pytest.raises(TypeError):
        weakref.ref(IdentitySet())


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.add(1), TypeError, "'NoneType' object is not subscriptable"),
        (lambda s: s.remove(1), TypeError, "'NoneType' object is not subscriptable"),
        (lambda s: s.discard(1), TypeError, "'NoneType' object is not subscriptable"),
        (lambda s: 1 in s, TypeError, "'NoneType' object is not iterable"),
        (lambda s: len(s), TypeError, "object of type 'NoneType' has no len()"),
        (lambda s: bool(s), TypeError, "object of type 'NoneType' has no len()"),
        (lambda s: s < IdentitySet([1]), TypeError, "object of type 'NoneType' has no len()"),
        (lambda s: IdentitySet(s), TypeError, "object of type 'NoneType' has no len()"),
        (lambda s: iter(s), AttributeError, "'NoneType' object has no attribute 'values'"),
        (lambda s: repr(s), AttributeError, "'NoneType' object has no attribute 'values'"),
        (lambda s: s.clear(), AttributeError, "'NoneType' object has no attribute 'clear'"),
        (lambda s: s.copy(), AttributeError, "'NoneType' object has no attribute 'copy'"),
        (lambda s: s.issubset([]), AttributeError, "'NoneType' object has no attribute 'keys'"),
        (lambda s: IdentitySet().issuperset(s), AttributeError, "'NoneType' object has no attribute 'keys'"),
        (lambda s: s.pop(), AttributeError, "'NoneType' object has no attribute 'popitem'"),
        (lambda s: s.update([1]), TypeError, "'NoneType' object is not subscriptable"),
        (lambda s: s.difference([1]), AttributeError, "'NoneType' object has no attribute 'items'"),
        (lambda s: IdentitySet([1]).difference(s), AttributeError, "'NoneType' object has no attribute 'keys'"),
        (lambda s: s.intersection([1]), AttributeError, "'NoneType' object has no attribute 'items'"),
        (lambda s: IdentitySet([1]).intersection(s), TypeError, "NoneType"),
        (lambda s: s.symmetric_difference([1]), AttributeError, "'NoneType' object has no attribute 'items'"),
        (lambda s: IdentitySet([1]).symmetric_difference(s), TypeError, "'NoneType' object is not iterable"),
        (lambda s: s.union([1]), TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_identity_without_members_dict(call, exc, text):
    s = IdentitySet.__new__(IdentitySet)
    with pytest.raises(exc) as info:
        call(s)
    assert text in str(info.value)
    assert s == IdentitySet.__new__(IdentitySet) and s != IdentitySet()


def test_identity_update_of_empty_iterable_without_members_dict():
    s = IdentitySet.__new__(IdentitySet)
    assert s.update([]) is None


# ---------------------------------------------------------------------------
# IdentitySet algebra

A, B, C, D, E = (Obj(i) for i in "abcde")


@pytest.mark.parametrize("other", [lambda: IdentitySet([C, D]), lambda: [C, D], lambda: (C, D), lambda: iter([C, D, C])],
                         ids=["identity set", "list", "tuple", "iterator"])
@pytest.mark.parametrize(
    "method, expected",
    [("union", [A, B, C, D]), ("difference", [A, B]), ("intersection", [C]),
     ("symmetric_difference", [A, B, D])],
)
def test_identity_algebra(method, expected, other):
    s = IdentitySet([A, B, C])
    same(getattr(s, method)(other()), expected)
    same(s, [A, B, C])
    t = IdentitySet([A, B, C])
    assert getattr(t, method + "_update" if method != "union" else "update")(other()) is None
    same(t, expected)


def test_identity_algebra_edges():
    s = IdentitySet([A, B, C])
    t = IdentitySet([C, D])
    same(t.intersection(s), [C])
    same(s.union([B, E, E]), [A, B, C, E])
    lst = [1]
    same(IdentitySet([lst]).difference([[1]]), [lst])
    s.update(s)
    same(s, [A, B, C])
    same(s.union(s), [A, B, C])
    assert s.intersection(s) == s
    assert len(s.difference(s)) == 0 and len(s.symmetric_difference(s)) == 0
    same(s | t, [A, B, C, D])
    same(s & t, [C])
    same(s - t, [A, B])
    same(s ^ t, [A, B, D])
    with pytest.raises(TypeError, match="not iterable"):
        s.difference(5)
    with pytest.raises(TypeError, match="not iterable"):
        s.update(5)
    same(s, [A, B, C])


@pytest.mark.parametrize(
    "expr, message",
    [
        ("s - [C]", "Argument 'other' has incorrect type (expected velmora.util._setkit.IdentitySet, got list)"),
        ("s ^ [C]", "Argument 'other' has incorrect type (expected velmora.util._setkit.IdentitySet, got list)"),
        ("s - None", "Argument 'other' has incorrect type (expected velmora.util._setkit.IdentitySet, got NoneType)"),
        ("s.__sub__(1)", "Argument 'other' has incorrect type (expected velmora.util._setkit.IdentitySet, got int)"),
        ("s | [C]", "unsupported operand type(s) for |"),
        ("s & [C]", "unsupported operand type(s) for &"),
        ("[C] | s", "unsupported operand type(s) for |"),
        ("frozenset() & s", "unsupported operand type(s) for &"),
        ("None ^ s", "unsupported operand type(s) for ^"),
    ],
)
def test_identity_operator_refusals(expr, message):
    with pytest.raises(TypeError) as info:
        eval(expr, {"s": IdentitySet([A, B, C]), "C": C})
    assert message in str(info.value)


@pytest.mark.parametrize(
    "stmt, message",
    [
        ("s |= [C]", "unsupported operand type(s) for |="),
        ("s &= [C]", "Argument 'other' has incorrect type"),
        ("s -= [C]", "Argument 'other' has incorrect type"),
        ("s ^= None", "got NoneType"),
    ],
)
def test_identity_inplace_refusals(stmt, message):
    ns = {"s": IdentitySet([A, B, C]), "C": C}
    with pytest.raises(TypeError) as info:
        exec(stmt, ns)
    assert message in str(info.value)
    same(ns["s"], [A, B, C])


@pytest.mark.parametrize("op, expected", [("|=", [A, B, C, D]), ("&=", [C]), ("-=", [A, B]), ("^=", [A, B, D])])
def test_identity_inplace(op, expected):
    s = IdentitySet([A, B, C])
    ns = {"s": s, "t": IdentitySet([C, D])}
    exec(f"s {op} t", ns)
    assert ns["s"] is s
    same(s, expected)


def test_identity_or_method_declines():
    assert IdentitySet().__or__([C]) is NotImplemented
    assert IdentitySet().__and__([C]) is NotImplemented


def test_identity_subclass_results():
    inits = []

    class Sub(IdentitySet):
        def __init__(self, iterable=None):
            inits.append(iterable)
            super().__init__(iterable)

    x = Sub([A, B])
    inits.clear()
    t = IdentitySet([B, C])
    for r in (x | t, x.difference([A]), x.intersection([A]), x.symmetric_difference([A])):
        assert type(r) is Sub
    assert inits == [None]  # only union runs __init__, without arguments

    class Needy(IdentitySet):
        def __init__(self, needed):
            super().__init__()

    n = Needy.__new__(Needy)
    IdentitySet.__init__(n, [A])
    with pytest.raises(TypeError):
        n.union([B])
    assert type(n.difference([A])) is Needy


def test_identity_result_check_of_new():
    class BadNew(IdentitySet):
        def __new__(cls, *args):
            return 42

    s = IdentitySet.__new__(BadNew)
    IdentitySet.__init__(s, [A])
    for call in (s.copy, lambda: s.difference([]), lambda: s.intersection([]), lambda: s.symmetric_difference([])):
        with pytest.raises(TypeError, match="^Cannot convert int to velmora.util._setkit.IdentitySet$"):
            call()


# Equal but distinct objects: a model of identity sets as lists of objects.
def model_ids(objs):
    out = []
    for o in objs:
        if not any(o is x for x in out):
            out.append(o)
    return out


POOL = [Obj(i) for i in range(6)] + [[1], [1], 1000.5]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from(POOL), max_size=8), st.lists(st.sampled_from(POOL), max_size=8),
       st.booleans())
def test_identity_algebra_against_a_model(left, right, as_set):
    s = IdentitySet(left)
    other = IdentitySet(right) if as_set else list(right)
    lm, rm = model_ids(left), model_ids(right)
    is_in = lambda o, objs: any(o is x for x in objs)  # noqa: E731
    same(s.union(other), lm + [o for o in rm if not is_in(o, lm)])
    same(s.difference(other), [o for o in lm if not is_in(o, rm)])
    same(s.intersection(other), [o for o in lm if is_in(o, rm)])
    same(s.symmetric_difference(other), [o for o in lm if not is_in(o, rm)] + [o for o in rm if not is_in(o, lm)])
    assert s.issubset(other) == all(is_in(o, rm) for o in lm)
    assert s.issuperset(other) == all(is_in(o, lm) for o in rm)
    same(s, lm)


# ---------------------------------------------------------------------------
# IdentitySet pickling

ID_CHECKSUMS = (0xAF5EB3D, 0x88A83AE, 0x3AC67E8)
id_reconstruct = m.__rt_unpickle_IdentitySet


def test_identity_reduction_forms():
    a = [1]
    s = IdentitySet([a])
    fn, args, state = s.__reduce__()
    assert fn is id_reconstruct and args == (IdentitySet, ID_CHECKSUMS[0], None)
    assert state == ({id(a): a},)
    assert s.__reduce_ext__()[2][0] is state[0]  # the member dict itself
    assert IdentitySet.__new__(IdentitySet).__reduce__() == (id_reconstruct, (IdentitySet, ID_CHECKSUMS[0], (None,)))


@pytest.mark.parametrize("checksum", ID_CHECKSUMS)
def test_identity_reconstructor_checksums(checksum):
    r = id_reconstruct(IdentitySet, checksum, None)
    assert type(r) is IdentitySet and r == IdentitySet.__new__(IdentitySet)


def test_identity_reconstructor_errors():
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(0xaf5eb3e vs \(0xaf5eb3d, 0x88a83ae, "
                                                 r"0x3ac67e8\) = \(_members\)\)"):
        id_reconstruct(IdentitySet, ID_CHECKSUMS[0] + 1, None)
    with pytest.raises(TypeError):
        id_reconstruct(OrderedSet, ID_CHECKSUMS[0], None)
    s = IdentitySet([A])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        s.__setstate__(([A],))
    with pytest.raises(IndexError):
        s.__setstate__(())
    same(s, [A])


def test_identity_setstate_forms():
    s = IdentitySet([A])
    s.__setstate__(({},))
    assert len(s) == 0
    s.__setstate__((None,))
    with pytest.raises(TypeError, match="has no len"):
        len(s)


def test_loaded_identity_set_knows_its_members():
    # The pickled numbers belong to the writing process: the loaded set keys
    # its members by their own numbers, in the same order.
    lists = [[1], [2]]
    s = IdentitySet(lists)
    loaded = pickle.loads(pickle.dumps(s))
    assert len(loaded) == 2 and list(loaded) == lists
    assert all(x in loaded for x in loaded) and not any(x in loaded for x in lists)
    first = next(iter(loaded))
    loaded.add(first)
    assert len(loaded) == 2
    loaded.remove(first)
    assert list(loaded) == [[2]]
    deep = copy.deepcopy(s)
    assert all(x in deep for x in deep) and not any(x in deep for x in lists)
    shallow = copy.copy(s)
    assert all(x in shallow for x in lists)


def test_stale_numbers_match_no_live_object():
    victim = Obj("live")
    stale = {id(victim): Obj("stored")}
    s = IdentitySet.__new__(IdentitySet)
    s.__setstate__((stale,))
    assert victim not in s and len(s) == 1
    assert list(s)[0].tag == "stored" and list(s)[0] in s


def test_identity_subclass_pickles_with_its_dict():
    class WithDict(IdentitySet):
        pass

    globals()["WithDict"] = WithDict
    WithDict.__qualname__ = "WithDict"
    try:
        w = WithDict([A])
        w.tag = "kept"
        fn, args, state = w.__reduce__()
        assert args == (WithDict, ID_CHECKSUMS[0], None) and state[1] == {"tag": "kept"}
        back = pickle.loads(pickle.dumps(w))
        assert type(back) is WithDict and back.tag == "kept" and len(back) == 1
        assert list(back)[0] in back
    finally:
        del globals()["WithDict"]


# ---------------------------------------------------------------------------
# Hostile inputs: callbacks that raise, or change the very set being worked on


class Hostile:
    """A member whose __hash__ or __eq__ acts on `target` (a few times)."""

    def __init__(self, key, action, where):
        self.key, self.action, self.where = key, action, where
        self.target = None
        self.fired = 0

    def fire(self, where):
        if self.where != where or self.target is None or self.fired >= 3:
            return
        self.fired += 1
        act(self.target, self.action, self.fired)

    def __hash__(self):
        self.fire("hash")
        return self.key % 3

    def __eq__(self, other):
        self.fire("eq")
        return isinstance(other, Hostile) and other.key == self.key

    def __repr__(self):
        return f"H{self.key}"


def act(target, action, n):
    if action == "raise":
        raise ValueError("hostile")
    if isinstance(target, OrderedSet):
        if action == "add":
            target.add(1000 + n)
        elif action == "discard" and len(target):
            target.discard(target[0])
        elif action == "clear":
            target.clear()
        elif action == "reinit":
            target.__init__([7, 8])
        elif action == "pop" and len(target):
            target.pop()
        elif action == "update":
            target |= [50, 51]
        elif action == "restore":
            target.__setstate_ext__(([60, 61],))
    else:
        if action == "add":
            target.add(object())
        elif action == "discard" and len(target):
            target.discard(next(iter(target)))
        elif action == "clear":
            target.clear()
        elif action == "reinit":
            target.__init__([object()])
        elif action == "pop" and len(target):
            target.pop()
        elif action == "update":
            target -= IdentitySet(list(target)[:1])
        elif action == "restore":
            target.__setstate__(({1: object()},))


ACTIONS = ["none", "raise", "add", "discard", "clear", "reinit", "pop", "update", "restore"]


class MutatingIterable:
    """Yields its items, acting on `target` while it is iterated."""

    def __init__(self, items, action):
        self.items, self.action, self.target = items, action, None

    def __iter__(self):
        for i, x in enumerate(self.items):
            if i == 1 and self.target is not None and self.action != "none":
                act(self.target, self.action, i)
            yield x


hostiles = st.builds(Hostile, st.integers(0, 5), st.sampled_from(ACTIONS), st.sampled_from(["hash", "eq"]))
os_items = st.lists(st.one_of(st.integers(0, 5), hostiles), max_size=6)

OS_OPERATIONS = [
    lambda s, x: s.add(x[0] if x else 0),
    lambda s, x: s.discard(x[0] if x else 0),
    lambda s, x: s.remove(x[0] if x else 0),
    lambda s, x: s.insert(1, x[0] if x else 0),
    lambda s, x: s.update(x),
    lambda s, x: s.union(x),
    lambda s, x: s.intersection(x),
    lambda s, x: s.difference(x),
    lambda s, x: s.symmetric_difference(x),
    lambda s, x: s.intersection_update(x),
    lambda s, x: s.difference_update(x),
    lambda s, x: s.symmetric_difference_update(x),
    lambda s, x: s ^ x,
    lambda s, x: s.__init__(x),
    lambda s, x: s.pop(),
    lambda s, x: s.copy(),
    lambda s, x: s.__setstate_ext__((list(dict.fromkeys(x)),)),
    lambda s, x: OrderedSet(x),
]


@settings(max_examples=300, deadline=None)
@given(os_items, os_items, st.sampled_from(range(len(OS_OPERATIONS))), st.sampled_from(ACTIONS), st.booleans())
def test_ordered_set_survives_hostile_members(initial, items, which, iter_action, wrap):
    s = OrderedSet()
    try:
        s.update(initial)
    except ValueError:
        pass
    arg = MutatingIterable(items, iter_action) if wrap else items
    for h in initial + items + [arg]:
        if isinstance(h, (Hostile, MutatingIterable)):
            h.target = s
    try:
        result = OS_OPERATIONS[which](s, arg)
    except (ValueError, KeyError, TypeError, IndexError):
        # (a callback that runs mid-operation may see the set between its
        # two parts, as s[0] of a set whose last member is being popped)
        result = None
    check_ordered(s)
    if isinstance(result, OrderedSet):
        check_ordered(result)


def check_identity(s):
    """Every key of the member dict is its member's number."""
    members = s.__reduce__()[2][0]
    assert members is None or all(k == id(v) for k, v in members.items())


ID_OPERATIONS = [
    lambda s, x: s.update(x),
    lambda s, x: s.union(x),
    lambda s, x: s.intersection(x),
    lambda s, x: s.difference(x),
    lambda s, x: s.symmetric_difference(x),
    lambda s, x: s.intersection_update(x),
    lambda s, x: s.difference_update(x),
    lambda s, x: s.symmetric_difference_update(x),
    lambda s, x: s.issubset(x),
    lambda s, x: s.issuperset(x),
    lambda s, x: s.__init__(x),
    lambda s, x: IdentitySet(x),
]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.sampled_from(POOL), max_size=6), st.lists(st.sampled_from(POOL), max_size=6),
       st.sampled_from(range(len(ID_OPERATIONS))), st.sampled_from(ACTIONS))
def test_identity_set_survives_a_mutating_argument(initial, items, which, action):
    s = IdentitySet(initial)
    arg = MutatingIterable(items, action)
    arg.target = s
    try:
        result = ID_OPERATIONS[which](s, arg)
    except (ValueError, KeyError, TypeError):
        result = None
    check_identity(s)
    if isinstance(result, IdentitySet):
        check_identity(result)
        list(result)


class Shrinking:
    """An item whose __hash__ shrinks or grows the list being read."""

    def __init__(self, owner, grow):
        self.owner, self.grow = owner, grow

    def __hash__(self):
        if self.grow and len(self.owner) < 20:
            self.owner.append(len(self.owner))
        elif not self.grow and self.owner:
            self.owner.pop()
        return 1


@pytest.mark.parametrize("grow", [True, False])
def test_unique_list_follows_a_list_changed_while_read(grow):
    items = [0]
    items += [Shrinking(items, grow) for _ in range(3)]
    result = unique_list(items)
    assert type(result) is list and len(result) <= len(items) + 20


@pytest.mark.parametrize("grow", [True, False])
def test_ordered_set_reads_a_changing_list_as_unique_list_does(grow):
    shapes = []
    for make in (unique_list, OrderedSet):
        items = [0]
        items += [Shrinking(items, grow) for _ in range(3)]
        made = make(items)
        shapes.append([x if isinstance(x, int) else "item" for x in made])
    check_ordered(made)
    assert shapes[0] == shapes[1]


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: OrderedSet([1, BadHash()]), ZeroDivisionError),
        (lambda: OrderedSet([1]).add(BadHash()), ZeroDivisionError),
        (lambda: OrderedSet([1]) | [BadHash()], ZeroDivisionError),
        (lambda: OrderedSet([1]).insert(BadIndex(), 2), ZeroDivisionError),
        (lambda: OrderedSet([1])[BadIndex()], ZeroDivisionError),
        (lambda: repr(OrderedSet([BadRepr()])), ZeroDivisionError),
        (lambda: OrderedSet([1]).symmetric_difference(BadLen()), ZeroDivisionError),
        (lambda: OrderedSet([1]).update(BadIter()), ZeroDivisionError),
        (lambda: repr(IdentitySet([BadRepr()])), ZeroDivisionError),
        (lambda: IdentitySet(BadIter()), ZeroDivisionError),
        (lambda: unique_list(BadIter()), ZeroDivisionError),
    ],
)
def test_callback_errors_propagate(call, exc):
    with pytest.raises(exc):
        call()


class BadHash:
    def __hash__(self):
        raise ZeroDivisionError


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError


class BadRepr:
    def __repr__(self):
        raise ZeroDivisionError


class BadLen:
    @property
    def __len__(self):
        raise ZeroDivisionError


class BadIter:
    def __iter__(self):
        yield 1
        raise ZeroDivisionError


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


def os_calls():
    s = OrderedSet([3, 1, 2])
    s.add(4), s.add(1), s.insert(0, 9), s.remove(9), s.discard(4), s.discard(7), s.pop()
    s[0], s[-1], list(s), list(reversed(s)), repr(s), str(s), s.copy(), OSub(s), OrderedSet({"a": 1})
    s.clear()
    OrderedSet(x for x in range(3)).__init__([1, 2])


def os_algebra():
    s = OrderedSet([1, 2, 3])
    s | [3, 4], s + (5,), s & [1], s - [2], s ^ [3, 4], s.union([1], [2]), s.intersection(), s.difference([1])
    s.symmetric_difference(x for x in [1, 9]), {1} | s
    s.update([7], (8,)), s.intersection_update([1, 2, 7]), s.difference_update([7])
    s.symmetric_difference_update([2, 3]), s.symmetric_difference_update(iter([3]))
    s |= [10]
    s &= [10, 1]
    s -= [1]
    s ^= [4]


def os_errors():
    for call, exc in [
        (lambda: OrderedSet().remove(1), KeyError), (lambda: OrderedSet().pop(), KeyError),
        (lambda: OrderedSet([1])[5], IndexError), (lambda: OrderedSet(5), TypeError),
        (lambda: OrderedSet([1]).add([1]), TypeError), (lambda: OrderedSet([1]).update([2, [3]]), TypeError),
        (lambda: OrderedSet([1]).insert(1), TypeError), (lambda: OrderedSet([1]).update(x=1), TypeError),
        (lambda: OrderedSet([1], [2]), TypeError), (lambda: OrderedSet.__new__(OrderedSet).add(1), AttributeError),
        (lambda: OrderedSet.__new__(OrderedSet).union([1]), TypeError), (lambda: OrderedSet([1]) | 5, TypeError),
        (lambda: OrderedSet([1]).intersection(5), TypeError), (lambda: OrderedSet([1]).insert(2**70, 1), OverflowError),
    ]:
        raises(exc, call)()


def os_pickling():
    s = OrderedSet([3, 1, 2])
    pickle.loads(pickle.dumps(s)), copy.deepcopy(s), s.__reduce_ext__()
    os_reconstruct(OrderedSet, OS_CHECKSUMS[1], ([1, 1],))
    s.__setstate_ext__(([5, 6],)), s.__setstate_ext__((None,))
    raises(pickle.PickleError, os_reconstruct, OrderedSet, 1, None)()
    raises(TypeError, s.__setstate_ext__, ((1,),))()
    raises(TypeError, s.__setstate_ext__, ([1, [2]],))()


def id_calls():
    a, b = [1], [2]
    s = IdentitySet([a, b])
    s.add(a), s.remove(a), s.discard(a), s.pop(), s.add(b), s.clear(), s.add(a)
    repr(s), list(s), len(s), a in s, s == s, s != IdentitySet(), s < IdentitySet([a, b]), s >= s
    s.copy(), copy.copy(s), s.issubset([a]), s.issuperset(IdentitySet([a]))
    IdentitySet(iterable=[a]), IdentitySet.__new__(IdentitySet)


def id_algebra():
    a, b, c = [1], [2], [3]
    s, t = IdentitySet([a, b]), IdentitySet([b, c])
    s | t, s & t, s - t, s ^ t, s.union([c]), s.difference((c,)), s.intersection(iter([b])), s.symmetric_difference([c])
    s.update([c]), s.difference_update([c]), s.intersection_update(t), s.symmetric_difference_update([a])
    s |= t
    s &= t
    s -= t
    s ^= t


def id_errors():
    for call, exc in [
        (lambda: IdentitySet().remove(1), KeyError), (lambda: IdentitySet().pop(), KeyError),
        (lambda: hash(IdentitySet()), TypeError), (lambda: IdentitySet() - [1], TypeError),
        (lambda: IdentitySet() | [1], TypeError), (lambda: IdentitySet(5), TypeError),
        (lambda: IdentitySet([], []), TypeError), (lambda: IdentitySet().add(), TypeError),
        (lambda: IdentitySet.__new__(IdentitySet).add(1), TypeError),
        (lambda: IdentitySet.__new__(IdentitySet).copy(), AttributeError),
        (lambda: IdentitySet.__new__(IdentitySet).difference([1]), AttributeError),
        (lambda: IdentitySet([1]).symmetric_difference(IdentitySet.__new__(IdentitySet)), TypeError),
        (lambda: IdentitySet([1]).difference(5), TypeError),
    ]:
        raises(exc, call)()


def id_pickling():
    s = IdentitySet([[1], [2]])
    pickle.loads(pickle.dumps(s)), copy.deepcopy(s), s.__reduce__(), IdentitySet.__new__(IdentitySet).__reduce__()
    s.__setstate__(({1: [5]},)), s.__setstate__((None,))
    id_reconstruct(IdentitySet, ID_CHECKSUMS[2], ({},))
    raises(pickle.PickleError, id_reconstruct, IdentitySet, 1, None)()
    raises(TypeError, s.__setstate__, ([1],))()


def overrides():
    class Over(IdentitySet):
        def update(self, iterable):
            IdentitySet.update(self, iterable)

        def copy(self):
            return 5

    o = Over([1])
    o | IdentitySet([2]), o.union([3])
    raises(TypeError, copy.copy, o)()

    class OverOS(OrderedSet):
        def symmetric_difference(self, other):
            return other

    OverOS([1]) ^ [2]


def hostile():
    s = OrderedSet([1, 2])
    h = Hostile(1, "add", "eq")
    h.target = s
    s.add(Hostile(1, "none", "eq"))
    try:
        s.add(h)
    except ValueError:
        pass
    r = Hostile(4, "raise", "eq")
    r.target = s
    s.add(Hostile(4, "none", "eq"))
    raises(ValueError, s.discard, r)()
    i = IdentitySet([1])
    arg = MutatingIterable([1, 2, 3], "update")
    arg.target = i
    i.symmetric_difference(arg)


LEAK_CALLS = {
    "unique_list": lambda: (unique_list([1, 2, 1]), unique_list((1,)), unique_list(gen("aba")),
                            unique_list([frozenset(), set()])),
    "unique_list errors": lambda: (raises(TypeError, unique_list, [[1]])(), raises(TypeError, unique_list, 5)(),
                                   raises(TypeError, unique_list, [{1}])(), raises(TypeError, unique_list)()),
    "ordered set": os_calls,
    "ordered set algebra": os_algebra,
    "ordered set errors": os_errors,
    "ordered set pickling": os_pickling,
    "identity set": id_calls,
    "identity set algebra": id_algebra,
    "identity set errors": id_errors,
    "identity set pickling": id_pickling,
    "overrides": overrides,
    "hostile callbacks": hostile,
    "capsule": lambda: capsule_function(m.__rt_capi__["_get_id"])[1](object()),
}


@pytest.mark.parametrize("name", sorted(LEAK_CALLS))
def test_no_reference_leaks(name):
    check_leaks(LEAK_CALLS[name])


class Reentrant:
    """All hash alike; a stored one's __eq__, met by a look-up, runs `then` once."""

    def __init__(self, name, then=None):
        self.name, self.then = name, then

    def __hash__(self):
        return 42

    def __eq__(self, other):
        then, self.then = self.then, None
        if then:
            then()
        return self is other

    def __repr__(self):
        return self.name


def test_add_while_the_same_element_is_added_again():
    s = OrderedSet()
    x, y = Reentrant("x"), Reentrant("y")
    s.add(y)
    y.then = lambda: s.add(x)
    s.add(x)
    assert y.then is None  # it ran
    assert check_ordered(s) == [y, x]


@pytest.mark.parametrize(
    "change",
    [lambda s: s.clear(), lambda s: s.add(7), lambda s: s.discard(1), lambda s: s.__init__([5, 6]),
     lambda s: s.__setstate_ext__(([8],)), lambda s: s.pop()],
    ids=["clear", "add", "discard", "init", "setstate", "pop"],
)
@pytest.mark.parametrize(
    "operation",
    [lambda s, e: s.add(e), lambda s, e: s.insert(0, e), lambda s, e: s.discard(e), lambda s, e: s.remove(e),
     lambda s, e: s.update([e, 3]), lambda s, e: s.union([e]), lambda s, e: s.intersection([e]),
     lambda s, e: s.symmetric_difference_update([e]), lambda s, e: s.difference_update([e]),
     lambda s, e: s.intersection_update([e, 1])],
    ids=["add", "insert", "discard", "remove", "update", "union", "intersection", "symmetric_difference_update",
         "difference_update", "intersection_update"],
)
def test_members_changing_the_set_mid_operation(change, operation):
    y = Reentrant("y")
    s = OrderedSet([1, 2, y])
    y.then = lambda: change(s)
    e = Reentrant("e")
    try:
        result = operation(s, e)
    except (KeyError, IndexError):
        result = None
    check_ordered(s)
    if isinstance(result, OrderedSet):
        check_ordered(result)


class Rehashed:
    """A member whose hash differs at every call: the set part may store it twice."""

    calls = 0

    def __hash__(self):
        Rehashed.calls += 1
        return Rehashed.calls


def test_member_stored_twice_by_a_changing_hash():
    x = Rehashed()
    s = OrderedSet()
    s.add(x)
    s.add(x)
    assert len(s) == 2 and list(s) == [x, x]
    # pop takes x off the list, then cannot find it in the set part again:
    # the list is rebuilt from the set part, which still holds x twice
    with pytest.raises(KeyError):
        s.pop()
    assert list(s) == [x, x] and repr(s).count("Rehashed") == 2
    check_ordered(s)


def test_argument_iterator_changing_the_set():
    s = OrderedSet([1, 2])

    def items():
        yield 3
        s.clear()
        yield 4
        s.add(1)
        yield 1

    s.update(items())
    assert check_ordered(s) == [4, 1]
    s = OrderedSet([1, 2, 3])

    def more():
        yield 2
        s.discard(3)
        yield 5

    s.symmetric_difference_update(more())
    check_ordered(s)
    i = IdentitySet([A])

    def grow():
        yield B
        i.add(C)
        yield D

    i.update(grow())
    same(i, [A, B, C, D])


def test_capsule_has_no_context_or_destructor():
    api = ctypes.pythonapi
    api.PyCapsule_GetContext.restype = ctypes.c_void_p
    api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
    api.PyCapsule_GetDestructor.restype = ctypes.c_void_p
    api.PyCapsule_GetDestructor.argtypes = [ctypes.py_object]
    capsule = m.__rt_capi__["_get_id"]
    assert api.PyCapsule_GetContext(capsule) is None and api.PyCapsule_GetDestructor(capsule) is None


# ---------------------------------------------------------------------------
# Objects that interpreter code frees in the middle of an operation.  Each
# case runs in a child process, so that a use after free fails its own test.


# A member whose hash, once the result of the operation exists (an empty
# OrderedSet), acts on it: `orphan` empties every container that holds the
# member (the source set, the interim set, the lists), `drop_list` takes the
# new result's list away.
RESULT_ATTACKED = """
import gc
from hostile import Hostile, orphan, referrers
from velmora.util._setkit import OrderedSet

def orphaned(self):
    for r in referrers(self):
        if type(r) is list and any(isinstance(o, OrderedSet) and not o for o in gc.get_referrers(r)):
            self.left = 0
            orphan(self)
            return

def drop_list(self):
    for o in gc.get_objects():
        if type(o) is OrderedSet and not o:
            self.left = 0
            o.__setstate_ext__((None,))

def run():
    k = Hostile({act}, times=0, hash_value=1)
    s = OrderedSet([k])
    arg = [k]
    k.left = None  # armed
    del k
    r = {expr}
    assert len(r) == len(list(r)) and set(r) == set(list(r)), r
    return r

print(list(run()))
"""


@pytest.mark.parametrize(
    "act, expr, expected",
    [("orphaned", "s.intersection(arg)", "[<Hostile>]"), ("orphaned", "s & arg", "[<Hostile>]"),
     ("orphaned", "s.difference([0])", "[<Hostile>]"), ("orphaned", "s.symmetric_difference([0])", "[<Hostile>, 0]"),
     ("orphaned", "s ^ [0]", "[<Hostile>, 0]"), ("drop_list", "s.intersection(set(arg))", "[<Hostile>]")],
)
def test_ordered_set_result_attacked_while_it_is_made(act, expr, expected):
    out = run_child(RESULT_ATTACKED.replace("{act}", act).replace("{expr}", expr))
    assert out.strip() == expected


class Building(OrderedSet):
    """The class of the set that the member below takes the list from."""


@pytest.mark.parametrize("wrap", [list, tuple, iter], ids=["list", "tuple", "iterator"])
def test_construction_with_its_list_taken_meanwhile(wrap):
    def take_list(member):
        for o in gc.get_objects():
            if type(o) is Building and not o:
                o.__setstate_ext__((None,))

    k = attacks.Hostile(take_list, hash_value=1)
    built = Building(wrap([k, 2, k]))
    assert k.fired == 1 and check_ordered(built) == [k, 2]


# `freeing_key(owner, x)` puts into owner's live member dict (the reduction
# hands it out) a key that hashes like the number of `x` and frees that dict
# from its __eq__; `vanishing_key(owner)` puts in a key that empties the dict
# from its __hash__, so that nothing but the operation holds it.  Both are
# armed only once stored.
MEMBER_DICTS = """
from hostile import Hostile
from velmora.util._setkit import IdentitySet

def members(s):
    return s.__reduce__()[2][0]

def store(owner, key, value):
    members(owner)[key] = value
    key.left = 1

def freeing_key(owner, x):
    def free(_):
        owner.__setstate__(({},))
        spare.append({id(x): None})  # may take the freed dict's place
    store(owner, Hostile(free, on=("eq",), times=0, hash_value=hash(id(x))), None)

def vanishing_key(owner, **options):
    key = Hostile(lambda _: owner.clear(), times=0, **options)
    store(owner, key, key)

a, b, c, d, x = (object() for _ in range(5))
others = [object() for _ in range(5)]
spare = []
try:
{code}
except (KeyError, RuntimeError) as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize(
    "code, expected",
    [
        ("s = IdentitySet(); freeing_key(s, x); print(x in s)", "False"),
        ("s = IdentitySet(); freeing_key(s, x); s.add(x); print(len(s), x in s, [list(d.values()) for d in spare])",
         "0 False [[None]]"),
        ("s = IdentitySet(); freeing_key(s, x); s.remove(x)", "KeyError"),
        ("s, t = IdentitySet([a]), IdentitySet([b]); freeing_key(t, a); print(s.issubset(t))", "False"),
        ("s, t = IdentitySet([a]), IdentitySet([b]); freeing_key(t, a); print(s < t)", "False"),
        ("s, t = IdentitySet([a]), IdentitySet([b]); freeing_key(t, a); print(t.issuperset(s))", "False"),
        ("s, t = IdentitySet([a]), IdentitySet([b]); freeing_key(t, a); print(t >= s)", "False"),
        # (a member dict with removed entries is merged entry by entry)
        ("s, t = IdentitySet([a]), IdentitySet(); freeing_key(t, a); t.add(c); s.update(t); print(len(s))", "3"),
        ("s, t = IdentitySet([a]), IdentitySet(); freeing_key(t, a); t.add(c); s |= t; print(len(s))", "3"),
        ("s = IdentitySet([a, *others]); freeing_key(s, a); s.add(b); [s.remove(o) for o in others];"
         " print(len(s.copy()))", "3"),
        ("s = IdentitySet([a]); vanishing_key(s); s.difference([])", "RuntimeError"),
        ("s, t = IdentitySet([a]), IdentitySet([b]); vanishing_key(s, hash_value=hash(id(b)), equal=True);"
         " s.intersection(t)", "RuntimeError"),
        ("s = IdentitySet([a]); vanishing_key(s); s.symmetric_difference([])", "RuntimeError"),
        ("s, t = IdentitySet(), IdentitySet([a]); vanishing_key(t); s.symmetric_difference(t)", "RuntimeError"),
    ],
    ids=["in", "add", "remove", "issubset", "<", "issuperset", ">=", "update", "|=", "copy",
         "difference", "intersection", "symmetric_difference", "symmetric_difference of the argument"],
)
def test_identity_set_keeps_a_member_dict_freed_meanwhile(code, expected):
    out = run_child(MEMBER_DICTS.replace("{code}", textwrap.indent(code, "    ")))
    assert out.strip() == expected


# A finaliser given to the set type itself may move the dying set to another
# class of the same layout: deallocation releases the class the object holds
# then, or the first class is soon freed while still in use.
@pytest.mark.parametrize("cls", ["OrderedSet", "IdentitySet"])
def test_finaliser_moving_the_set_to_another_class(cls):
    out = run_child(textwrap.dedent(f"""
        import hostile
        from velmora.util._setkit import {cls} as cls
        before, after = hostile.moved_when_finalised(cls, lambda: cls([1, 2]))
        print(before == after)
    """))
    assert out.split() == ["True"]
