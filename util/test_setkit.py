"""Ordered sets, identity sets, unique_list and the native export of _get_id."""

import ctypes
import sys

import pytest

from leakcheck import check_leaks, raises
from velmora.util import _setkit as m
from velmora.util._setkit import unique_list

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


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)

LEAK_CALLS = {
    "unique_list": lambda: (unique_list([1, 2, 1]), unique_list((1,)), unique_list(gen("aba")),
                            unique_list([frozenset(), set()])),
    "unique_list errors": lambda: (raises(TypeError, unique_list, [[1]])(), raises(TypeError, unique_list, 5)(),
                                   raises(TypeError, unique_list, [{1}])(), raises(TypeError, unique_list)()),
}


@pytest.mark.parametrize("name", sorted(LEAK_CALLS))
def test_no_reference_leaks(name):
    check_leaks(LEAK_CALLS[name])
