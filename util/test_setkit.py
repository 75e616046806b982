"""Ordered sets, identity sets, unique_list and the native export of _get_id."""

import copy
import ctypes
import gc
import pickle
import traceback
import typing
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from leakcheck import check_leaks, raises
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
    import typing
    from velmora.util import typing as host_typing
    assert m.Self is host_typing.Self and m.Iterable is typing.Iterable
    assert m.__test__ == {}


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
