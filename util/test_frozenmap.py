"""Immutable dictionaries: immutabledict, ImmutableDictBase, ReadOnlyContainer."""

import copy
import ctypes
import gc
import inspect
import pickle
import textwrap
import traceback
import typing
import weakref

import pytest
from hypothesis import given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora.util import _frozenmap as m
from velmora.util import typing as host_typing
from velmora.util._frozenmap import ImmutableDictBase, ReadOnlyContainer, immutabledict

SOURCE = "velmora/util/_frozenmap"
PREFIX = "velmora.util._frozenmap."
RECONSTRUCTOR = "__rt_unpickle_ImmutableDictBase"
reconstruct = getattr(m, RECONSTRUCTOR)
CHECKSUMS = (0xE3B0C44, 0xDA39A3E, 0xD41D8CD)
HYPOTHESIS = settings(max_examples=60, deadline=None)


def entries(excinfo):
    """(function name, line) of the traceback entries this module added."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__)
            if f.filename == SOURCE]


def message(cls):
    return f"{cls.__name__} object is immutable"


class FrozenSub(immutabledict):
    pass


class BaseSub(ImmutableDictBase):
    pass


class FrozenWithDel(immutabledict):
    finalised = []

    def __del__(self):
        FrozenWithDel.finalised.append(dict(self))


@pytest.fixture
def restore_immutable_fn():
    saved = m._immutable_fn
    yield
    m._immutable_fn = saved


# Items of an instance read at dict level, with the order: what it holds
# whatever its own methods do.
def items(d):
    return list(dict.items(d))


# ---------------------------------------------------------------------------
# Module surface


def test_module_namespace():
    assert m._is_compiled() is True
    assert m.__test__ == {}
    assert [k for k in vars(m) if not k.startswith("__") or k.startswith("__rt_")] == [
        "ImmutableDictBase", "immutabledict", "Any", "Dict", "Hashable", "Literal", "Mapping",
        "NoReturn", "Optional", "TypeVar", "Self", "_is_compiled", "_immutable_fn",
        "ReadOnlyContainer", "_KT", "_VT", RECONSTRUCTOR,
    ]
    for name in ("Any", "Dict", "Hashable", "Literal", "Mapping", "NoReturn", "Optional", "TypeVar"):
        assert getattr(m, name) is getattr(typing, name)
    assert m.Self is host_typing.Self
    assert (m._KT.__name__, m._KT.__bound__) == ("_KT", typing.Hashable)
    assert (m._VT.__name__, m._VT.__bound__) == ("_VT", typing.Any)


def test_types():
    assert immutabledict.__name__ == "immutabledict"
    assert immutabledict.__module__ == "velmora.util._frozenmap"
    assert repr(immutabledict) == "<class 'velmora.util._frozenmap.immutabledict'>"
    assert immutabledict.__mro__ == (immutabledict, dict, object)
    assert ImmutableDictBase.__mro__ == (ImmutableDictBase, dict, object)
    assert ReadOnlyContainer.__mro__ == (ReadOnlyContainer, object)
    assert "__rt_vtable__" in immutabledict.__dict__
    assert "__rt_vtable__" not in ImmutableDictBase.__dict__
    # One pointer after the dict layout; the base has dict's layout.
    assert immutabledict.__basicsize__ == dict.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)
    assert ImmutableDictBase.__basicsize__ == dict.__basicsize__
    for cls in (immutabledict, ImmutableDictBase):
        assert not hasattr(cls(), "__dict__")
    # The operator methods are the type's own, in place of slot wrappers.
    for name in ("__or__", "__ror__"):
        assert type(immutabledict.__dict__[name]).__name__ == "method_descriptor"


def test_failed_initialisation_can_be_retried():
    out = run_child(textwrap.dedent("""
        import sys, traceback, types
        import velmora.util
        real = sys.modules.get("velmora.util.typing")
        sys.modules["velmora.util.typing"] = types.ModuleType("velmora.util.typing")
        try:
            import velmora.util._frozenmap
        except ImportError as e:
            print(e, [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                      if f.filename == "velmora/util/_frozenmap"])
        del sys.modules["velmora.util.typing"]
        from velmora.util import _frozenmap as m
        print(m.immutabledict(a=1).union({"b": 2}), m.Self)
    """))
    assert out.splitlines() == [
        "cannot import name Self [('init velmora.util._frozenmap', 19)]",
        "immutabledict({'a': 1, 'b': 2}) typing.Self",
    ]


def test_failing_module_statements_name_their_lines():
    # Each failure is followed by a retry in the same interpreter, which
    # starts again from the first statement.
    out = run_child(textwrap.dedent("""
        import traceback, typing
        real_type_var = typing.TypeVar

        def refusing(target):
            def type_var(name, *, bound):
                if name == target:
                    raise LookupError(name)
                return real_type_var(name, bound=bound)
            return type_var

        for name, replacement in [("Any", None), ("Literal", None), ("TypeVar", None),
                                  ("TypeVar", refusing("_KT")), ("TypeVar", refusing("_VT"))]:
            saved = getattr(typing, name)
            if replacement is None:
                delattr(typing, name)
            else:
                setattr(typing, name, replacement)
            try:
                import velmora.util._frozenmap
            except Exception as e:
                print(type(e).__name__, e, [f.lineno for f in traceback.extract_tb(e.__traceback__)
                                            if f.name == "init velmora.util._frozenmap"])
            setattr(typing, name, saved)
        from velmora.util import _frozenmap as m
        print(m._KT, m._VT)
    """))
    assert out.splitlines() == [
        "ImportError cannot import name Any [10]",
        "ImportError cannot import name Literal [13]",
        "ImportError cannot import name TypeVar [17]",
        "LookupError _KT [67]",
        "LookupError _VT [68]",
        "~_KT ~_VT",
    ]


FUNCTIONS = [
    # (function, qualname, annotations, line, defaults)
    (m._is_compiled, "_is_compiled", {"return": "bool"}, 32, None),
    (m._immutable_fn, "_immutable_fn", {"obj": "object", "return": "NoReturn"}, 45, None),
    (ReadOnlyContainer.__dict__["_readonly"], "ReadOnlyContainer._readonly", {"return": "NoReturn"}, 52, None),
    (ReadOnlyContainer.__dict__["__delitem__"], "ReadOnlyContainer.__delitem__",
     {"key": "Any", "return": "NoReturn"}, 57, None),
    (ReadOnlyContainer.__dict__["__setitem__"], "ReadOnlyContainer.__setitem__",
     {"key": "Any", "value": "Any", "return": "NoReturn"}, 60, None),
    (ReadOnlyContainer.__dict__["__setattr__"], "ReadOnlyContainer.__setattr__",
     {"key": "Any", "value": "Any", "return": "NoReturn"}, 63, None),
]
for cls, first in ((ImmutableDictBase, 75), (immutabledict, 114)):
    offsets = {"clear": 15, "pop": 18, "popitem": 21, "setdefault": 24, "update": 27}
    FUNCTIONS.append((cls.__dict__["__class_getitem__"].__func__, f"{cls.__name__}.__class_getitem__",
                      {"key": "Any", "return": "type[Self]"}, first, None))
    for name, offset in offsets.items():
        ann = {"clear": {"return": "NoReturn"}, "popitem": {"return": "NoReturn"},
               "update": {"arg": "Any", "kw": "Any", "return": "NoReturn"}}.get(
            name, {"key": "Any", "default": "Optional[Any]", "return": "NoReturn"})
        FUNCTIONS.append((cls.__dict__[name], f"{cls.__name__}.{name}", ann, first + offset,
                          (None,) if name in ("pop", "setdefault") else None))
UNION_ANN = {"dicts": "Optional[Mapping[_KT, _VT]]", "return": "immutabledict[_KT, _VT]"}
FUNCTIONS += [
    (immutabledict.union, "immutabledict.union", UNION_ANN, 149, None),
    (immutabledict.merge_with, "immutabledict.merge_with", UNION_ANN, 155, None),
    (immutabledict.copy, "immutabledict.copy", {"return": "Self"}, 218, None),
    (immutabledict.__reduce__, "immutabledict.__reduce__", {"return": "Any"}, 221, None),
    (reconstruct, RECONSTRUCTOR, {}, 71, None),
    (ImmutableDictBase.__reduce__, "ImmutableDictBase.__reduce_ext__", {}, 71, None),
    (ImmutableDictBase.__setstate__, "ImmutableDictBase.__setstate_ext__", {}, 71, None),
    (ImmutableDictBase.__reduce_ext__, "ImmutableDictBase.__reduce_ext__", {}, 71, None),
    (ImmutableDictBase.__setstate_ext__, "ImmutableDictBase.__setstate_ext__", {}, 71, None),
]


@pytest.mark.parametrize("fn, qualname, annotations, line, defaults", FUNCTIONS, ids=lambda v: str(v)[:40])
def test_function_objects(fn, qualname, annotations, line, defaults):
    assert type(fn) is type(m._is_compiled)
    assert fn.__qualname__ == qualname
    assert fn.__name__ == qualname.rpartition(".")[2]
    assert fn.__module__ == "velmora.util._frozenmap"
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__code__.co_firstlineno == line
    assert fn.__defaults__ == defaults
    assert fn.__doc__ is None


def test_signatures():
    assert str(inspect.signature(immutabledict.union)) == (
        "(self, *dicts: 'Optional[Mapping[_KT, _VT]]') -> 'immutabledict[_KT, _VT]'")
    assert str(inspect.signature(immutabledict.update)) == "(self, *arg: 'Any', **kw: 'Any') -> 'NoReturn'"
    assert str(inspect.signature(ImmutableDictBase.pop)) == (
        "(self, key: 'Any', default: 'Optional[Any]' = None) -> 'NoReturn'")


def test_class_getitem_is_a_class_method_giving_the_class():
    for cls in (immutabledict, ImmutableDictBase):
        assert type(cls.__dict__["__class_getitem__"]) is classmethod
    for cls in (immutabledict, ImmutableDictBase, FrozenSub, BaseSub):
        assert cls[str, int] is cls
        assert cls.__class_getitem__(key=int) is cls
    for cls, line in ((immutabledict, 114), (ImmutableDictBase, 75)):
        with pytest.raises(TypeError, match=r"^__class_getitem__\(\) takes exactly 1 positional argument "
                                            r"\(0 given\)$") as info:
            cls.__class_getitem__()
        assert entries(info) == [(f"{PREFIX}{cls.__name__}.__class_getitem__", line)]


# ---------------------------------------------------------------------------
# _immutable_fn


class Named:
    """An object whose class reads as `cls_obj` (through __class__)."""

    def __init__(self, cls_obj):
        self._cls = cls_obj

    @property
    def __class__(self):
        return self._cls


class NameHolder:
    def __init__(self, name):
        self.__name__ = name


class Formatted:
    def __format__(self, format_spec):
        return f"<formatted {format_spec!r}>"


class IntSub(int):
    def __str__(self):
        return "int-sub-str"

    def __format__(self, format_spec):
        return "int-sub-format"


class Raising:
    @property
    def __class__(self):
        raise LookupError("no class")


@pytest.mark.parametrize("obj, text", [
    (immutabledict(), "immutabledict object is immutable"),
    (FrozenSub(), "FrozenSub object is immutable"),
    (5, "int object is immutable"),
    (Named(NameHolder(7)), "7 object is immutable"),
    (Named(NameHolder(1.5)), "1.5 object is immutable"),
    (Named(NameHolder(Formatted())), "<formatted ''> object is immutable"),
    (Named(NameHolder(IntSub(3))), "int-sub-format object is immutable"),
])
def test_immutable_fn_message(obj, text):
    with pytest.raises(TypeError) as info:
        m._immutable_fn(obj)
    assert info.value.args == (text,)
    assert entries(info) == [(PREFIX + "_immutable_fn", 46)]
    with pytest.raises(TypeError, match="^" + text):
        m._immutable_fn(obj=obj)


@pytest.mark.parametrize("make, exc", [(Raising, LookupError), (lambda: Named(object()), AttributeError)])
def test_immutable_fn_attribute_errors_pass_through(make, exc):
    with pytest.raises(exc) as info:
        m._immutable_fn(make())
    assert entries(info) == [(PREFIX + "_immutable_fn", 46)]


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "_immutable_fn() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, "_immutable_fn() takes exactly 1 positional argument (2 given)"),
    ((), {"x": 1}, "_immutable_fn() got an unexpected keyword argument 'x'"),
    ((1,), {"obj": 1}, "_immutable_fn() got multiple values for keyword argument 'obj'"),
])
def test_immutable_fn_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        m._immutable_fn(*args, **kwargs)
    assert str(info.value) == text
    assert entries(info) == [(PREFIX + "_immutable_fn", 45)]


# ---------------------------------------------------------------------------
# Construction and reading


class Pairs:
    """An iterable of pairs that is not a mapping."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __iter__(self):
        return iter(self.pairs)


class KeysMapping:
    """A mapping by `keys` and item access only."""

    def __init__(self, d):
        self.d = d

    def keys(self):
        return list(self.d)

    def __getitem__(self, k):
        return self.d[k]


class BadHash:
    def __hash__(self):
        raise LookupError("no hash")


class BadKeys(KeysMapping):
    def keys(self):
        raise LookupError("no keys")


class BadLen:
    def __iter__(self):
        raise LookupError("no iteration")


CONSTRUCTION = [
    ((), {}),
    (({"a": 1},), {"b": 2}),
    (([("a", 1)],), {}),
    ((), {"x": 1, "y": 2}),
    ((Pairs([("a", 1), ("a", 2)]),), {}),
    ((KeysMapping({"k": "v"}),), {}),
    ((immutabledict(a=1),), {}),
    ((FrozenSub(z=0),), {"z": 1}),
    (([(1, 2)],), {"a": 3}),
    ((5,), {}),
    (([1],), {}),
    (([("a", 1, 2)],), {}),
    (({}, {}), {}),
    (([[1, 2], {3: 4}],), {}),
    (([[{}, 1]],), {}),
    (([(BadHash(), 1)],), {}),
    ((BadKeys({}),), {}),
    ((BadLen(),), {}),
    ((), {"a": BadHash()}),
]


@pytest.mark.parametrize("args, kwargs", CONSTRUCTION)
@pytest.mark.parametrize("cls", [immutabledict, FrozenSub, ImmutableDictBase, BaseSub])
def test_construction_as_dict(cls, args, kwargs):
    try:
        expected = dict(*args, **kwargs)
    except Exception as e:
        with pytest.raises(type(e)) as info:
            cls(*args, **kwargs)
        assert str(info.value) == str(e)
        return
    made = cls(*args, **kwargs)
    assert type(made) is cls
    assert items(made) == list(expected.items())
    assert made == expected


def test_reading_is_dicts():
    d = immutabledict({"a": 1, "b": 2})
    assert (d["a"], d.get("b"), d.get("z", 9), "a" in d, len(d), list(d)) == (1, 2, 9, True, 2, ["a", "b"])
    assert (list(d.keys()), list(d.values()), list(d.items())) == (["a", "b"], [1, 2], [("a", 1), ("b", 2)])
    assert d == {"a": 1, "b": 2} and d != {"a": 1}
    # dict's fromkeys stores into an instance of a subclass by item assignment.
    assert type(immutabledict.fromkeys([])) is immutabledict
    with pytest.raises(TypeError, match="^immutabledict object is immutable$"):
        immutabledict.fromkeys("ab")
    with pytest.raises(KeyError):
        d["z"]
    for cls in (immutabledict, ImmutableDictBase):
        with pytest.raises(TypeError, match="unhashable type"):
            hash(cls())


def test_subclass_missing_is_dicts():
    class WithMissing(immutabledict):
        def __missing__(self, key):
            return key * 2

    assert WithMissing()["ab"] == "abab"


def test_dict_level_changes_still_work():
    d = immutabledict(a=1)
    d.__init__({"b": 2})
    dict.__setitem__(d, "c", 3)
    dict.update(d, e=5)
    assert items(d) == [("a", 1), ("b", 2), ("c", 3), ("e", 5)]


# ---------------------------------------------------------------------------
# Refusals

REFUSALS = [
    # (label, operation, immutabledict line, ImmutableDictBase line)
    ("clear", lambda d: d.clear(), "clear", 130, 91),
    ("pop", lambda d: d.pop("a"), "pop", 133, 94),
    ("pop-missing-default", lambda d: d.pop("zz", 1), "pop", 133, 94),
    ("pop-keywords", lambda d: d.pop(key="a", default=2), "pop", 133, 94),
    ("popitem", lambda d: d.popitem(), "popitem", 136, 97),
    ("setdefault", lambda d: d.setdefault("a"), "setdefault", 139, 100),
    ("setdefault-new", lambda d: d.setdefault("n", 2), "setdefault", 139, 100),
    ("update", lambda d: d.update(), "update", 142, 103),
    ("update-args", lambda d: d.update({"b": 2}, [1], c=3), "update", 142, 103),
    ("setitem", lambda d: d.__setitem__("a", 2), "__setitem__", 124, 85),
    ("setitem-new", lambda d: d.__setitem__("n", 2), "__setitem__", 124, 85),
    ("setitem-unhashable", lambda d: d.__setitem__([], 2), "__setitem__", 124, 85),
    ("delitem", lambda d: d.__delitem__("a"), "__delitem__", 121, 82),
    ("delitem-missing", lambda d: d.__delitem__("zz"), "__delitem__", 121, 82),
    ("setattr", lambda d: setattr(d, "x", 1), "__setattr__", 127, 88),
    ("setattr-existing", lambda d: setattr(d, "keys", 1), "__setattr__", 127, 88),
]


def subscript_assign(d):
    d["a"] = 5


def subscript_delete(d):
    del d["a"]


REFUSALS += [
    ("subscript-assign", subscript_assign, "__setitem__", 124, 85),
    ("subscript-delete", subscript_delete, "__delitem__", 121, 82),
]


@pytest.mark.parametrize("cls", [immutabledict, FrozenSub, ImmutableDictBase, BaseSub])
@pytest.mark.parametrize("label, op, name, frozen_line, base_line", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(cls, label, op, name, frozen_line, base_line):
    d = cls(a=1)
    with pytest.raises(TypeError) as info:
        op(d)
    assert info.value.args == (message(cls),)
    owner, line = (immutabledict, frozen_line) if issubclass(cls, immutabledict) else (ImmutableDictBase, base_line)
    assert entries(info) == [(f"{PREFIX}{owner.__name__}.{name}", line), (PREFIX + "_immutable_fn", 46)]
    assert items(d) == [("a", 1)]


@pytest.mark.parametrize("cls", [immutabledict, FrozenSub])
def test_inplace_or_is_refused(cls):
    d = cls(a=1)
    before = d
    with pytest.raises(TypeError) as info:
        d |= {"b": 2}
    assert info.value.args == (message(cls),)
    assert entries(info) == [(PREFIX + "immutabledict.__ior__", 226), (PREFIX + "_immutable_fn", 46)]
    assert d is before and items(d) == [("a", 1)]
    with pytest.raises(TypeError, match=message(cls)):
        d |= 5  # the operand is never looked at
    with pytest.raises(TypeError, match=message(cls)):
        d.__ior__({})


@pytest.mark.parametrize("cls", [immutabledict, ImmutableDictBase])
@pytest.mark.parametrize("value", [5, None], ids=["set", "delete"])
def test_sequence_form_of_item_assignment(cls, value):
    set_item = ctypes.pythonapi.PySequence_SetItem
    set_item.argtypes = (ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object)
    del_item = ctypes.pythonapi.PySequence_DelItem
    del_item.argtypes = (ctypes.py_object, ctypes.c_ssize_t)
    d = cls({0: "zero"})
    with pytest.raises(TypeError, match=f"^{message(cls)}$") as info:
        set_item(d, 0, value) if value is not None else del_item(d, 0)
    name = "__setitem__" if value is not None else "__delitem__"
    assert entries(info)[0][0] == f"{PREFIX}{cls.__name__}.{name}"
    assert items(d) == [(0, "zero")]


@pytest.mark.parametrize("cls", [immutabledict, ImmutableDictBase])
def test_attribute_deletion_goes_to_dict(cls):
    with pytest.raises(AttributeError):
        del cls().x
    with pytest.raises(AttributeError):
        del cls().keys

    class WithDict(cls):
        pass

    w = WithDict()
    w.__dict__["tag"] = 1
    del w.tag
    assert w.__dict__ == {}


METHOD_ARGUMENT_ERRORS = [
    (lambda d: d.pop(), "pop() takes at least 1 positional argument (0 given)", "pop"),
    (lambda d: d.pop(1, 2, 3), "pop() takes at most 2 positional arguments (3 given)", "pop"),
    (lambda d: d.pop(1, key=2), "pop() got multiple values for keyword argument 'key'", "pop"),
    (lambda d: d.setdefault(x=1), "setdefault() got an unexpected keyword argument 'x'", "setdefault"),
    (lambda d: d.clear(1), "clear() takes exactly 0 positional arguments (1 given)", None),
    (lambda d: d.popitem(x=1), "popitem() got an unexpected keyword argument 'x'", None),
]


@pytest.mark.parametrize("cls", [immutabledict, ImmutableDictBase])
@pytest.mark.parametrize("call, text, named", METHOD_ARGUMENT_ERRORS)
def test_method_argument_errors(cls, call, text, named):
    with pytest.raises(TypeError) as info:
        call(cls(a=1))
    assert str(info.value) == text
    # Methods without parameters add no traceback entry for their argument errors.
    if named:
        fn = cls.__dict__[named]
        assert entries(info) == [(PREFIX + fn.__qualname__, fn.__code__.co_firstlineno)]
    else:
        assert entries(info) == []


@pytest.mark.parametrize("call, text", [
    (lambda: immutabledict(a=1).copy(1), "copy() takes exactly 0 positional arguments (1 given)"),
    (lambda: immutabledict().__reduce__(x=1), "__reduce__() got an unexpected keyword argument 'x'"),
    (lambda: immutabledict.clear(), "clear() needs an argument"),
    (lambda: immutabledict.union(), "union() needs an argument"),
    (lambda: immutabledict().union(a=1), "union() got an unexpected keyword argument 'a'"),
    (lambda: immutabledict().merge_with({}, b={}), "merge_with() got an unexpected keyword argument 'b'"),
    (lambda: immutabledict().__or__(), None),
    (lambda: immutabledict().__or__(1, 2), None),
])
def test_other_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("cls, other", [(immutabledict, ImmutableDictBase), (ImmutableDictBase, immutabledict)])
@pytest.mark.parametrize("name", ["clear", "pop", "popitem", "setdefault", "update"])
def test_methods_need_an_instance_of_their_class(cls, other, name):
    with pytest.raises(TypeError, match="instance"):
        getattr(cls, name)(other(a=1), "a")
    with pytest.raises(TypeError, match="instance"):
        getattr(cls, name)({"a": 1}, "a")


def test_union_keyword_error_names_the_method_line():
    with pytest.raises(TypeError) as info:
        immutabledict().union(a=1)
    assert entries(info) == [(PREFIX + "immutabledict.union", 149)]
    assert immutabledict().union(**{}) == {}


# A rebound module global changes every refusal.

RETURNING_OPS = [
    lambda d: d.clear(),
    lambda d: d.pop("a"),
    lambda d: d.popitem(),
    lambda d: d.setdefault("a", 1),
    lambda d: d.update(b=2),
    lambda d: d.__setitem__("a", 2),
    lambda d: d.__delitem__("a"),
    lambda d: setattr(d, "x", 1),
]


@pytest.mark.parametrize("cls", [immutabledict, FrozenSub, ImmutableDictBase, BaseSub])
def test_returning_immutable_fn_makes_refusals_silent(cls, restore_immutable_fn):
    seen = []
    m._immutable_fn = lambda obj: seen.append(obj) or "ignored"
    d = cls(a=1)
    for op in RETURNING_OPS:
        assert op(d) is None
    assert seen == [d] * len(RETURNING_OPS)
    assert items(d) == [("a", 1)]
    if issubclass(cls, immutabledict):
        d |= {"b": 2}
        assert d is None


@pytest.mark.parametrize("cls", [immutabledict, ImmutableDictBase])
def test_removed_immutable_fn_gives_name_error(cls, restore_immutable_fn):
    del m._immutable_fn
    d = cls(a=1)
    for op in RETURNING_OPS:
        with pytest.raises(NameError, match="^name '_immutable_fn' is not defined$"):
            op(d)
    assert items(d) == [("a", 1)]


def test_immutable_fn_found_in_builtins(restore_immutable_fn, monkeypatch):
    import builtins

    del m._immutable_fn
    monkeypatch.setattr(builtins, "_immutable_fn", lambda obj: None, raising=False)
    assert immutabledict(a=1).pop("a") is None


def test_refusal_reads_the_module_global_not_the_class():
    class OwnFn(immutabledict):
        def _immutable_fn(self, obj=None):
            return None

    OwnFn._immutable_fn = staticmethod(lambda obj: None)
    with pytest.raises(TypeError, match="^OwnFn object is immutable$"):
        OwnFn(a=1).pop("a")


def test_immutable_fn_raising_other_errors(restore_immutable_fn):
    def fail(obj):
        raise KeyError("own")

    m._immutable_fn = fail
    with pytest.raises(KeyError) as info:
        immutabledict().pop(1)
    assert entries(info) == [(PREFIX + "immutabledict.pop", 133)]


@given(st.lists(st.sampled_from(range(len(RETURNING_OPS))), min_size=1, max_size=6),
       st.sampled_from(["clear", "insert", "self", "raise"]))
@HYPOTHESIS
def test_hostile_immutable_fn_changes_the_instance(ops, action):
    """A rebound _immutable_fn that changes the instance at dict level: the
    refusal neither crashes nor leaves a broken dict."""
    saved = m._immutable_fn

    def hostile(obj):
        if action == "clear":
            dict.clear(obj)
        elif action == "insert":
            dict.__setitem__(obj, object(), obj)
        elif action == "self":
            dict.__setitem__(obj, "me", obj)
        else:
            dict.__setitem__(obj, "x", 1)
            raise ValueError("after a change")

    m._immutable_fn = hostile
    try:
        d = immutabledict(a=1)
        for i in ops:
            try:
                RETURNING_OPS[i](d)
            except ValueError:
                assert action == "raise"
        assert len(items(d)) == len(d)
        repr(d)
    finally:
        m._immutable_fn = saved


def test_native_callables_calling_straight_back_are_a_recursion_error():
    """A rebound _immutable_fn, a replaced _readonly or an operand's keys that
    is itself a native callable re-entering the same method: no interpreter
    frame lies between the calls, so only the native paths' own depth guard
    stops the recursion.  Run in a child: without it the stack overflows."""
    out = run_child(textwrap.dedent("""
        import operator
        from velmora.util import _frozenmap as m
        from velmora.util._frozenmap import ImmutableDictBase, ReadOnlyContainer, immutabledict

        class RO(ReadOnlyContainer):
            _readonly = property(operator.methodcaller("__delitem__", 0))

        def delete(o):
            del o[0]

        def setitem(o):
            o["k"] = 1

        saved = m._immutable_fn
        for fn, call, obj in [
            (immutabledict.clear, immutabledict.clear, immutabledict()),
            (ImmutableDictBase.popitem, ImmutableDictBase.popitem, ImmutableDictBase(a=1)),
            (operator.methodcaller("__setitem__", "k", 1), setitem, immutabledict()),
            (saved, delete, RO()),
        ]:
            m._immutable_fn = fn
            try:
                call(obj)
            except RecursionError:
                print("RecursionError", dict.items(obj) if isinstance(obj, dict) else "")
        m._immutable_fn = saved

        # union's merge reads the keys of an operand whose iteration is its
        # own; here keys is a property that calls union again.
        class Keyed(immutabledict):
            def __iter__(self):
                return dict.__iter__(self)

        k = Keyed(a=1)
        Keyed.keys = property(operator.methodcaller("union", k))
        try:
            k.union(k)
        except RecursionError:
            print("RecursionError", dict.items(k))
    """))
    assert out.splitlines() == [
        "RecursionError dict_items([])",
        "RecursionError dict_items([('a', 1)])",
        "RecursionError dict_items([])",
        "RecursionError ",
        "RecursionError dict_items([('a', 1)])",
    ]


# ---------------------------------------------------------------------------
# copy, pickling, repr


@pytest.mark.parametrize("cls", [immutabledict, FrozenSub])
def test_copy_reduce_and_pickle(cls):
    d = cls({"a": 1, "b": [2]})
    assert d.copy() is d
    reduced = d.__reduce__()
    assert reduced == (immutabledict, ({"a": 1, "b": [2]},))
    assert type(reduced[1][0]) is dict and reduced[1][0]["b"] is d["b"]
    for made in (copy.copy(d), copy.deepcopy(d), pickle.loads(pickle.dumps(d)),
                 pickle.loads(pickle.dumps(d, protocol=0))):
        assert type(made) is immutabledict and made is not d
        assert items(made) == [("a", 1), ("b", [2])]
    assert copy.deepcopy(d)["b"] is not d["b"]


def test_reduce_reads_a_subclass_as_the_dict_call_does():
    class Odd(immutabledict):
        def keys(self):
            return ["zz"]

        def __iter__(self):
            return iter(["zz"])

        def __getitem__(self, key):
            return "odd"

    d = Odd(a=1)
    # dict(d) of a subclass that changes keys/__getitem__ goes through them,
    # not through the stored entries.
    assert d.__reduce__() == (immutabledict, ({"zz": "odd"},))


@pytest.mark.parametrize("d, text", [
    (immutabledict(), "immutabledict({})"),
    (immutabledict(a=1, b="x"), "immutabledict({'a': 1, 'b': 'x'})"),
    (FrozenSub(a=1), "immutabledict({'a': 1})"),
    (immutabledict(n=immutabledict(a=())), "immutabledict({'n': immutabledict({'a': ()})})"),
])
def test_repr(d, text):
    assert repr(d) == text == str(d)


def test_repr_of_an_instance_that_holds_itself():
    d = immutabledict()
    dict.__setitem__(d, "me", d)
    assert repr(d) == "immutabledict({'me': immutabledict({...})})"


def test_repr_errors_pass_through():
    class BadRepr:
        def __repr__(self):
            raise LookupError("no repr")

    with pytest.raises(LookupError) as info:
        repr(immutabledict(a=BadRepr()))
    assert entries(info) == [(PREFIX + "immutabledict.__repr__", 147)]


def test_repr_deeply_nested_is_a_recursion_error():
    d = immutabledict()
    for _ in range(100_000):
        d = immutabledict(a=d)
    with pytest.raises(RecursionError):
        repr(d)


# ---------------------------------------------------------------------------
# union and merge_with


@pytest.fixture(params=["union", "merge_with"])
def merge(request):
    name = request.param
    return lambda d, *args: getattr(d, name)(*args)


def test_no_operands_give_the_instance(merge):
    for d in (immutabledict(), immutabledict(a=1), FrozenSub(a=1)):
        assert merge(d) is d


class FalseDict(dict):
    """A dict whose own truth test says false whatever it holds."""

    def __bool__(self):
        return False


class TrueDict(dict):
    def __bool__(self):
        return True


class Unsized(immutabledict):
    """An instance whose length says 0 whatever it holds."""

    def __len__(self):
        return 0


E = immutabledict()
D = immutabledict(a=1, k=1)
D2 = immutabledict(b=2, k=2)
S = FrozenSub(s=1)

SAME = [
    # (instance, operands, index of the operand returned, -1 for the instance)
    (D, ({},), -1),
    (D, (None,), -1),
    (D, (immutabledict(), {}), -1),
    (D, (False, None, 0, "", [], ()), -1),
    (E, (D,), 0),
    (E, ({}, None, D), 2),
    (E, ({}, None), -1),
    (E, (S,), 0),
    (E, (E,), -1),
    (S, ({},), -1),
    (D, (FalseDict(x=1),), -1),
    (E, (FalseDict(x=1), FrozenSub(x=2)), 1),
    (Unsized(a=1), (D,), 0),
    (D, (Unsized(a=2),), -1),
]


@pytest.mark.parametrize("instance, operands, which", SAME)
def test_union_without_a_copy(merge, instance, operands, which):
    result = merge(instance, *operands)
    assert result is (instance if which < 0 else operands[which])


MERGED = [
    # (instance, operands, expected items)
    (E, ({"a": 1},), [("a", 1)]),
    (D, (D,), [("a", 1), ("k", 1)]),
    (D, ({"k": 2},), [("a", 1), ("k", 2)]),
    (E, (D, D2), [("a", 1), ("k", 2), ("b", 2)]),
    (D, (None, D2, {}, {"a": 3}), [("a", 3), ("k", 2), ("b", 2)]),
    (E, ([("x", 1), ("y", 2)],), [("x", 1), ("y", 2)]),
    (D, (KeysMapping({"m": 1}),), [("a", 1), ("k", 1), ("m", 1)]),
    (E, (Pairs([("p", 1)]), S), [("p", 1), ("s", 1)]),
    (E, (S, {"t": 1}), [("s", 1), ("t", 1)]),
    (S, (D,), [("s", 1), ("a", 1), ("k", 1)]),
    (E, (ImmutableDictBase(q=1),), [("q", 1)]),
    (E, ({1: 1}, {True: 2}), [(1, 2)]),
    (E, (TrueDict(),), []),
    (D, (TrueDict(), FalseDict(x=1), {"y": 1}), [("a", 1), ("k", 1), ("y", 1)]),
    (Unsized(a=1), ({"b": 1},), [("b", 1)]),
]


@pytest.mark.parametrize("instance, operands, expected", MERGED)
def test_union_makes_a_new_instance(merge, instance, operands, expected):
    before = [items(o) if isinstance(o, dict) else None for o in operands]
    result = merge(instance, *operands)
    assert type(result) is immutabledict
    assert result is not instance and all(result is not o for o in operands)
    assert items(result) == expected
    assert [items(o) if isinstance(o, dict) else None for o in operands] == before


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, type):
            raise self.value("no truth")
        return self.value


class Mapping1(dict):
    """A dict subclass whose length test says what it is told."""

    def __init__(self, *args, length=None):
        super().__init__(*args)
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length


@pytest.mark.parametrize("instance, operands, exc, line", [
    (E, (Truthy(ZeroDivisionError),), ZeroDivisionError, 188),
    (D, ({}, Truthy(ZeroDivisionError)), ZeroDivisionError, 188),
    (E, (Truthy(2),), TypeError, 188),  # __bool__ returning an int
    (E, (Mapping1(length="x"),), TypeError, 188),  # __len__ returning a str
    (E, (Mapping1(length=-1),), ValueError, 188),
    (E, (True,), TypeError, 214),  # merged through dict.update: not iterable
    (D, (5,), TypeError, 214),
    (D, ([1],), TypeError, 214),
    (D, ([([], 1)],), TypeError, 214),  # unhashable key
    (D, (Truthy(True),), TypeError, 214),
])
def test_union_errors(merge, instance, operands, exc, line):
    with pytest.raises(exc) as info:
        merge(instance, *operands)
    got = entries(info)
    assert got[1] == (PREFIX + "immutabledict._union_other", line)
    assert got[0][0] in (PREFIX + "immutabledict.union", PREFIX + "immutabledict.merge_with")
    assert got[0][1] == {PREFIX + "immutabledict.union": 153, PREFIX + "immutabledict.merge_with": 160}[got[0][0]]


def test_union_truth_errors_of_the_instance():
    class Lying(immutabledict):
        def __len__(self):
            raise LookupError("no length")

    with pytest.raises(LookupError) as info:
        Lying().union({})
    assert entries(info)[1] == (PREFIX + "immutabledict._union_other", 179)


def test_union_truth_is_tested_again_while_merging():
    class Flip:
        calls = 0

        def __bool__(self):
            Flip.calls += 1
            return Flip.calls == 1

        def keys(self):
            return ["never"]

    # True in the scan (a second non-empty input makes a merge), false when
    # merged: skipped.
    result = D.union(Flip())
    assert items(result) == [("a", 1), ("k", 1)] and result is not D


def test_union_with_a_subclass_instance_as_self():
    class Own(immutabledict):
        pass

    o = Own(a=1)
    assert o.union({}) is o
    result = o.union({"b": 2})
    assert type(result) is immutabledict and items(result) == [("a", 1), ("b", 2)]


def test_replaced_constructor_is_honoured():
    # In a child: a class whose __new__ was replaced and deleted again keeps
    # dict's __new__ for good.
    out = run_child(textwrap.dedent("""
        import traceback
        from velmora.util._frozenmap import immutabledict as I
        D, D2 = I(a=1, k=1), I(b=2, k=2)
        made = []
        def init(self, *args, **kwargs):
            made.append((args, kwargs))
            dict.__init__(self, *args, **kwargs)
        I.__init__ = init
        print(list(D.union(D2).items()), list((D | {"x": 1}).items()), made)
        del I.__init__
        I.__new__ = lambda cls, *a, **k: 5
        try:
            D.union(D2)
        except TypeError as e:
            print(e, [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)][-1])
        calls = []
        def new(cls, *args, **kwargs):
            calls.append(args)
            return dict.__new__(cls)
        I.__new__ = staticmethod(new)
        print(list((D | {"b": 2}).items()), type(I(a=1)).__name__, calls)
        del I.__new__
        made = I(D)
        print(list(made.union({"z": 0}).items()), made.union() is made, I().union(made) is made)
    """))
    assert out.splitlines() == [
        "[('a', 1), ('k', 2), ('b', 2)] [('a', 1), ('k', 1), ('x', 1)] [((), {}), (({'a': 1, 'k': 1, 'x': 1},), {})]",
        "Cannot convert int to velmora.util._frozenmap.immutabledict "
        "('velmora.util._frozenmap.immutabledict._union_other', 202)",
        "[('a', 1), ('k', 1), ('b', 2)] immutabledict [({'a': 1, 'k': 1, 'b': 2},), ()]",
        "[('a', 1), ('k', 1), ('z', 0)] True True",
    ]


def union_model(instance, operands):
    """The merge rules written out: (result is an input, its items)."""
    if not operands:
        return instance, None
    candidate = instance if instance else None
    for d in operands:
        if not d:
            continue
        if candidate is not None or not isinstance(d, immutabledict):
            merged = dict(instance) if instance else {}
            for o in operands:
                if o:
                    merged.update(o)
            return None, list(merged.items())
        candidate = d
    return (candidate if candidate is not None else instance), None


keys = st.sampled_from(["a", "b", "c", 1, 2])
plain_dicts = st.dictionaries(keys, st.integers(0, 3), max_size=4)
operands = st.one_of(
    plain_dicts,
    plain_dicts.map(immutabledict),
    plain_dicts.map(FrozenSub),
    plain_dicts.map(lambda d: list(d.items())),
    plain_dicts.map(KeysMapping),
    st.sampled_from([None, False, 0, (), ""]),
)


@given(plain_dicts.map(immutabledict), st.lists(operands, max_size=5))
@HYPOTHESIS
def test_union_follows_the_rules(instance, ops):
    same, expected = union_model(instance, ops)
    for result in (instance.union(*ops), instance.merge_with(*ops)):
        if same is not None:
            assert result is same
        else:
            assert type(result) is immutabledict
            assert items(result) == expected


class EvilKey:
    """A key whose hash or equality test changes a dict it is told about."""

    def __init__(self, value, target=None, action="clear", when="eq"):
        self.value, self.target, self.action, self.when = value, target, action, when

    def strike(self):
        t, self.target = self.target, None  # once
        if t is None:
            return
        if self.action == "clear":
            dict.clear(t)
        elif self.action == "grow":
            for i in range(20):
                dict.__setitem__(t, ("grown", i, id(self)), i)
        elif self.action == "drop":
            for k in list(dict.keys(t))[:1]:
                dict.__delitem__(t, k)
        elif self.action == "raise":
            raise LookupError("evil key")

    def __hash__(self):
        if self.when == "hash":
            self.strike()
        return hash(self.value)

    def __eq__(self, other):
        if self.when == "eq":
            self.strike()
        return isinstance(other, EvilKey) and other.value == self.value


def check_consistent(d):
    """A dict that is still whole: every entry readable, its length right."""
    entries_ = list(dict.items(d))
    assert len(entries_) == len(d)
    for k, _ in entries_:
        dict.get(d, k)


@given(st.lists(st.tuples(st.integers(0, 2), st.sampled_from(["clear", "grow", "drop", "raise"]),
                          st.sampled_from(["eq", "hash"]), st.integers(0, 3)), min_size=1, max_size=6),
       st.sampled_from(["union", "merge_with", "or", "ror", "construct"]))
@HYPOTHESIS
def test_hostile_keys_mutating_the_operands(specs, how):
    """Keys whose __hash__/__eq__ change the operands while they are merged:
    an exception or a whole result, never a crash or a broken dict."""
    left = immutabledict()
    right = {}
    third = {}
    targets = [left, right, third]
    for value, action, when, where in specs:
        key = EvilKey(value % 3, targets[value % 3], action, when)
        try:
            dict.__setitem__([left, right, third, right][where], key, value)
        except LookupError:
            pass
    try:
        if how == "union":
            result = left.union(right, third, [(EvilKey(0), 1)])
        elif how == "merge_with":
            result = left.merge_with(third, right)
        elif how == "or":
            result = left | right
        elif how == "ror":
            result = dict(right) | left
        else:
            result = immutabledict(right)
    except (RuntimeError, LookupError):
        pass
    else:
        assert type(result) is immutabledict
        check_consistent(result)
    for t in targets:
        check_consistent(t)


@given(st.sampled_from(["union", "or", "ror"]), st.sampled_from(["clear", "insert", "raise"]))
@HYPOTHESIS
def test_hostile_mapping_operands(how, action):
    """A mapping whose keys() or __getitem__ changes the operands."""
    base = immutabledict(a=1, b=2)

    class Hostile(dict):
        def keys(self):
            if action == "clear":
                dict.clear(base)
            elif action == "insert":
                dict.__setitem__(base, "new", 0)
            else:
                raise LookupError("keys")
            return dict.keys(self)

        def __iter__(self):
            return iter(self.keys())

    h = Hostile(z=1)
    try:
        if how == "union":
            result = base.union(h, KeysMapping(h))
        elif how == "or":
            result = base | h
        else:
            result = immutabledict.__ror__(base, h)  # h | base would be h's own
    except LookupError:
        assert action == "raise"
    else:
        assert type(result) is immutabledict
        check_consistent(result)
    check_consistent(base)


# ---------------------------------------------------------------------------
# The | operator


class OtherDict(dict):
    pass


class Declines:
    def __or__(self, other):
        return NotImplemented

    def __ror__(self, other):
        raise AssertionError("not offered")


OR_CASES = [
    # (left, right, expected items); the result is an exact immutabledict
    (immutabledict(a=1), {"a": 2, "b": 3}, [("a", 2), ("b", 3)]),
    ({"a": 1}, immutabledict(a=2, b=3), [("a", 2), ("b", 3)]),
    (immutabledict(a=1), immutabledict(b=1), [("a", 1), ("b", 1)]),
    (FrozenSub(a=1), {"b": 2}, [("a", 1), ("b", 2)]),
    ({"b": 2}, FrozenSub(a=1), [("b", 2), ("a", 1)]),
    (FrozenSub(a=1), FrozenSub(a=2), [("a", 2)]),
    (immutabledict(a=1), OtherDict(c=1), [("a", 1), ("c", 1)]),
    (immutabledict(a=1), ImmutableDictBase(c=1), [("a", 1), ("c", 1)]),
    (immutabledict(), {}, []),
    ({1: "x"}, immutabledict({True: "y"}), [(1, "y")]),
]


@pytest.mark.parametrize("left, right, expected", OR_CASES)
def test_or(left, right, expected):
    before = (items(left), items(right))
    result = left | right
    assert type(result) is immutabledict
    assert result is not left and result is not right
    assert items(result) == expected
    assert (items(left), items(right)) == before


@pytest.mark.parametrize("left, right, expected_type", [
    (ImmutableDictBase(a=1), immutabledict(b=2), dict),
    (OtherDict(a=1), immutabledict(b=2), dict),
])
def test_or_with_another_dict_subclass_on_the_left(left, right, expected_type):
    result = left | right
    assert type(result) is expected_type and items(result) == [("a", 1), ("b", 2)]


@pytest.mark.parametrize("left, right", [
    (immutabledict(), 5),
    (immutabledict(), None),
    (immutabledict(), {1, 2}),
    (immutabledict(), [("a", 1)]),
    (5, immutabledict()),
    (immutabledict(), Declines()),
    (Declines(), immutabledict()),
    (FrozenSub(), 5),
    (5, FrozenSub()),
])
def test_or_with_a_non_dict_fails_in_the_construction(left, right):
    with pytest.raises(TypeError, match="^'NotImplementedType' object is not iterable$") as info:
        left | right
    reflected = not isinstance(left, immutabledict)
    name, line = ("__ror__", 238) if reflected else ("__or__", 231)
    if type(left) is not FrozenSub and type(right) is not FrozenSub:
        assert entries(info) == [(f"{PREFIX}immutabledict.{name}", line)]


@pytest.mark.parametrize("reflected", [False, True], ids=["or", "ror"])
def test_or_out_of_memory_names_the_construction(reflected):
    testcapi = pytest.importorskip("_testcapi")
    d, other = immutabledict(a=1), {"b": 2}
    with pytest.raises(MemoryError) as info:
        testcapi.set_nomemory(0, 1)  # the new instance is the first allocation
        try:
            (other | d) if reflected else (d | other)
        finally:
            testcapi.remove_mem_hooks()
    name, line = ("__ror__", 238) if reflected else ("__or__", 231)
    assert entries(info) == [(f"{PREFIX}immutabledict.{name}", line)]


@pytest.mark.parametrize("name, args, expected", [
    ("__or__", ({"b": 2},), [("a", 1), ("b", 2)]),
    ("__ror__", ({"b": 2},), [("b", 2), ("a", 1)]),
])
def test_or_methods_by_name(name, args, expected):
    d = immutabledict(a=1)
    for fn in (getattr(d, name), lambda *a: getattr(immutabledict, name)(d, *a)):
        result = fn(*args)
        assert type(result) is immutabledict and items(result) == expected
    with pytest.raises(TypeError, match="not iterable"):
        getattr(d, name)(5)


def test_or_answers_for_the_right_operand_when_the_left_declines():
    class Declining(dict):
        def __or__(self, other):
            return NotImplemented

    result = Declining(a=1, k=1) | immutabledict(k=2, b=2)
    assert type(result) is immutabledict and items(result) == [("a", 1), ("k", 2), ("b", 2)]


def test_or_of_subclasses_with_their_own_iteration():
    class OwnIter(immutabledict):
        def __iter__(self):
            return iter(sorted(dict.keys(self), reverse=True))

        def keys(self):
            return sorted(dict.keys(self), reverse=True)

    o = OwnIter(a=1, b=2)
    for result, expected in ((o | {"c": 3}, dict.__or__(o, {"c": 3})),
                             ({"c": 3} | o, dict.__ror__(o, {"c": 3}))):
        assert type(result) is immutabledict and items(result) == list(expected.items())


# ---------------------------------------------------------------------------
# ImmutableDictBase


def test_base_keeps_dicts_operators_and_copy():
    x = ImmutableDictBase(a=1)
    before = x
    x |= {"b": 2}
    assert x is before and items(x) == [("a", 1), ("b", 2)]
    result = x | {"c": 3}
    assert type(result) is dict and items(result) == [("a", 1), ("b", 2), ("c", 3)]
    assert type(x.copy()) is dict and x.copy() == {"a": 1, "b": 2}
    assert repr(x) == "{'a': 1, 'b': 2}"
    assert ImmutableDictBase[int] is ImmutableDictBase


@pytest.mark.parametrize("cls", [ImmutableDictBase, BaseSub])
def test_base_pickling_keeps_no_entries(cls):
    x = cls(a=1)
    assert x.__reduce__() == (reconstruct, (cls, 0xE3B0C44, ()))
    assert x.__reduce_ext__() == x.__reduce__()
    for made in (pickle.loads(pickle.dumps(x)), copy.copy(x), copy.deepcopy(x)):
        assert type(made) is cls and items(made) == []


def test_base_subclass_attributes_are_pickled():
    x = BaseSub(a=1)
    x.__dict__["tag"] = "t"
    assert x.__reduce__() == (reconstruct, (BaseSub, 0xE3B0C44, None), ({"tag": "t"},))
    made = pickle.loads(pickle.dumps(x))
    assert type(made) is BaseSub and made.__dict__ == {"tag": "t"} and items(made) == []


@pytest.mark.parametrize("checksum", CHECKSUMS)
def test_base_reconstructor_accepts_the_three_checksums(checksum):
    made = reconstruct(ImmutableDictBase, checksum, ())
    assert type(made) is ImmutableDictBase and made == {}
    made = reconstruct(BaseSub, checksum, None)
    assert type(made) is BaseSub


@pytest.mark.parametrize("args, exc, text", [
    ((ImmutableDictBase, 0, ()), pickle.PickleError,
     "Incompatible checksums (0x0 vs (0xe3b0c44, 0xda39a3e, 0xd41d8cd) = ())"),
    ((ImmutableDictBase, 2**31, ()), OverflowError, None),
    ((ImmutableDictBase, 0xE3B0C44, []), TypeError,
     "Argument '__rt_state' has incorrect type (expected tuple, got list)"),
    ((immutabledict, 0xE3B0C44, ()), TypeError, None),
    ((ImmutableDictBase, 0xE3B0C44, ({"x": 1},)), AttributeError, None),
])
def test_base_reconstructor_errors(args, exc, text):
    with pytest.raises(exc) as info:
        reconstruct(*args)
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize("state, exc, text", [
    (None, TypeError, None),
    ([], TypeError, "Expected tuple, got list"),
    (({"x": 1},), AttributeError, None),
])
def test_base_setstate_errors(state, exc, text):
    with pytest.raises(exc) as info:
        ImmutableDictBase().__setstate__(state)
    if text:
        assert str(info.value) == text


def test_base_setstate_applies_the_attribute_dictionary():
    x = BaseSub(a=1)
    assert x.__setstate__(({"t": 1},)) is None and x.__dict__ == {"t": 1}
    assert x.__setstate_ext__(({},)) is None and x.__dict__ == {"t": 1}
    assert items(x) == [("a", 1)]


def test_base_reduction_needs_its_reconstructor(restore_reconstructor):
    del m.__dict__[RECONSTRUCTOR]
    with pytest.raises(NameError, match=f"name '{RECONSTRUCTOR}' is not defined"):
        ImmutableDictBase().__reduce__()


@pytest.fixture
def restore_reconstructor():
    yield
    m.__dict__[RECONSTRUCTOR] = reconstruct


# ---------------------------------------------------------------------------
# ReadOnlyContainer


class RO(ReadOnlyContainer):
    pass


class Quiet(ReadOnlyContainer):
    def _readonly(self):
        return "dropped"


def test_read_only_container_class():
    assert ReadOnlyContainer.__module__ == "velmora.util._frozenmap"
    assert ReadOnlyContainer.__qualname__ == "ReadOnlyContainer"
    assert ReadOnlyContainer.__dict__["__slots__"] == ()
    assert type(ReadOnlyContainer) is type
    assert [k for k in ReadOnlyContainer.__dict__ if k in ("_readonly", "__delitem__", "__setitem__",
                                                          "__setattr__")] == [
        "_readonly", "__delitem__", "__setitem__", "__setattr__"]
    assert "__init__" not in ReadOnlyContainer.__dict__ and "__delattr__" not in ReadOnlyContainer.__dict__
    assert not hasattr(ReadOnlyContainer(), "__dict__")
    for cls in (immutabledict, ImmutableDictBase):
        assert not issubclass(cls, ReadOnlyContainer)
    assert not issubclass(immutabledict, ImmutableDictBase)


def ro_setattr(o):
    o.x = 1


def ro_setitem(o):
    o["k"] = 1


def ro_delitem(o):
    del o["k"]


refusals = pytest.mark.parametrize("op, name, line", [
    (ro_setattr, "__setattr__", 64), (ro_setitem, "__setitem__", 61), (ro_delitem, "__delitem__", 58),
])


def assert_refused(obj, op, name, line):
    with pytest.raises(TypeError) as info:
        op(obj)
    assert info.value.args == (f"{type(obj).__name__} object is immutable and/or readonly",)
    assert entries(info) == [(f"{PREFIX}ReadOnlyContainer.{name}", line),
                             (PREFIX + "ReadOnlyContainer._readonly", 53)]


@refusals
@pytest.mark.parametrize("cls", [ReadOnlyContainer, RO])
def test_read_only_container_refusals(cls, op, name, line):
    assert_refused(cls(), op, name, line)


def test_read_only_container_deletion_is_not_refused():
    obj = RO()
    obj.__dict__["x"] = 1
    del obj.x
    assert obj.__dict__ == {}
    with pytest.raises(AttributeError):
        del obj.y


def test_read_only_container_with_a_returning_readonly():
    q = Quiet()
    q.x = 1
    q["k"] = 1
    del q["k"]
    assert q.__dict__ == {}
    assert Quiet.__setitem__(q, 1, 2) is None and Quiet.__delitem__(q, 1) is None


def test_read_only_container_readonly_errors_pass_through():
    class Broken(ReadOnlyContainer):
        @property
        def _readonly(self):
            raise LookupError("no readonly")

    with pytest.raises(LookupError) as info:
        Broken()["k"] = 1
    assert entries(info) == [(PREFIX + "ReadOnlyContainer.__setitem__", 61)]

    class NameFails(ReadOnlyContainer):
        pass

    class Meta(type):
        @property
        def __name__(cls):
            raise LookupError("no name")

    weird = Meta("Weird", (ReadOnlyContainer,), {})
    with pytest.raises(LookupError) as info:
        weird()["k"] = 1
    assert entries(info)[-1] == (PREFIX + "ReadOnlyContainer._readonly", 54)


@pytest.mark.parametrize("call, text", [
    (lambda: ReadOnlyContainer.__setitem__(RO(), 1), "__setitem__() takes exactly 3 positional arguments (2 given)"),
    (lambda: ReadOnlyContainer.__delitem__(RO()), "__delitem__() takes exactly 2 positional arguments (1 given)"),
    (lambda: ReadOnlyContainer._readonly(RO(), 1), "_readonly() takes exactly 1 positional argument (2 given)"),
    (lambda: ReadOnlyContainer.__setattr__(RO(), "x", 1, z=2),
     "__setattr__() got an unexpected keyword argument 'z'"),
])
def test_read_only_container_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


# ---------------------------------------------------------------------------
# Collection and finalisation


@pytest.mark.parametrize("cls", [immutabledict, FrozenSub, ImmutableDictBase])
def test_cycles_through_the_entries_are_collected(cls):
    class Holder:
        pass

    h = Holder()
    d = cls(h=h)
    h.d = d
    dict.__setitem__(d, "self", d)
    ref = weakref.ref(h)
    del h, d
    gc.collect()
    assert ref() is None


def test_subclass_finaliser_runs_first():
    FrozenWithDel.finalised.clear()
    d = FrozenWithDel(a=1)
    del d
    gc.collect()
    assert FrozenWithDel.finalised == [{"a": 1}]


def test_instances_are_tracked():
    for cls in (immutabledict, ImmutableDictBase):
        assert gc.is_tracked(cls(a=[]))


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


def leak_cases():
    d = immutabledict(a=1, b=[2])
    e = immutabledict()
    s = FrozenSub(s=1)
    x = ImmutableDictBase(a=1)
    sub = BaseSub(a=1)
    sub.__dict__["t"] = 1
    blob = pickle.dumps(d)
    xblob = pickle.dumps(sub)
    ro = RO()

    def ior():
        y = immutabledict()
        y |= {}

    def subscript():
        d["z"] = 1

    def seq_set():
        set_item = ctypes.pythonapi.PySequence_SetItem
        set_item.argtypes = (ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object)
        set_item(d, 0, 1)

    def evil_union():
        target = {}
        dict.__setitem__(target, EvilKey(0, target, "grow"), 1)
        dict.__setitem__(target, EvilKey(0), 1)
        try:
            d.union(target, target)
        except RuntimeError:
            pass

    return {
        "construct": lambda: immutabledict({"a": 1}),
        "construct-empty": lambda: immutabledict(),
        "construct-keywords": lambda: immutabledict([("a", 1)], b=2),
        "construct-subclass": lambda: FrozenSub(a=1),
        "construct-base": lambda: ImmutableDictBase(a=1),
        "construct-error": raises(TypeError, immutabledict, 5),
        "read": lambda: (d["a"], d.get("z"), list(d.items()), len(d), "a" in d),
        "repr": lambda: repr(d),
        "copy": lambda: (d.copy(), copy.copy(d), copy.deepcopy(s)),
        "pickle": lambda: pickle.loads(pickle.dumps(d)),
        "unpickle": lambda: pickle.loads(blob),
        "class-getitem": lambda: (immutabledict[int, str], ImmutableDictBase[int]),
        "union-same": lambda: (d.union(), d.union({}), e.union(d), e.merge_with(None, s)),
        "union-merge": lambda: (d.union({"c": 1}), e.merge_with(d, s), d.union([("q", 1)], KeysMapping({"m": 1}))),
        "union-bool-error": raises(ZeroDivisionError, d.union, Truthy(ZeroDivisionError)),
        "union-update-error": raises(TypeError, d.union, 5),
        "union-keyword": raises(TypeError, d.union, a=1),
        "union-evil": evil_union,
        "or": lambda: (d | {"c": 1}, {"c": 1} | d, s | s, d | x),
        "or-error": raises(TypeError, lambda: d | 5),
        "ror-error": raises(TypeError, lambda: 5 | d),
        "ior": raises(TypeError, ior),
        "refuse-methods": raises(TypeError, d.pop, "a"),
        "refuse-update": raises(TypeError, d.update, {"a": 1}, b=2),
        "refuse-setdefault": raises(TypeError, d.setdefault, "a"),
        "refuse-subscript": raises(TypeError, subscript),
        "refuse-sequence": raises(TypeError, seq_set),
        "refuse-setattr": raises(TypeError, setattr, d, "x", 1),
        "refuse-base": raises(TypeError, x.clear),
        "refuse-base-setitem": raises(TypeError, x.__setitem__, 1, 2),
        "delattr": raises(AttributeError, delattr, d, "x"),
        "argument-error": raises(TypeError, d.pop),
        "argument-error-noparams": raises(TypeError, d.clear, 1),
        "immutable-fn": raises(TypeError, m._immutable_fn, d),
        "base-pickle": lambda: (pickle.loads(xblob), copy.copy(x), x.__reduce__()),
        "base-reconstruct-error": raises(pickle.PickleError, reconstruct, ImmutableDictBase, 0, ()),
        "base-ops": lambda: (x | {"c": 1}, x.copy(), repr(x)),
        "readonly": raises(TypeError, ro.__setitem__, 1, 2),
        "readonly-setattr": raises(TypeError, setattr, ro, "x", 1),
        "readonly-quiet": lambda: Quiet().__setitem__(1, 2),
    }


@pytest.mark.parametrize("case", list(leak_cases()))
def test_no_reference_leaks(case):
    check_leaks(leak_cases()[case])


def test_no_leaks_with_a_returning_immutable_fn(restore_immutable_fn):
    m._immutable_fn = lambda obj: obj
    d = immutabledict(a=1)

    def run():
        d.pop("a")
        d["x"] = 1
        del d["x"]
        y = immutabledict()
        y |= {}
        return y

    check_leaks(run)


# ---------------------------------------------------------------------------
# ReadOnlyContainer's functions take any `self`: borrowed into a class that
# is no ReadOnlyContainer, or called through the class with an object of any
# type, they do what they do on a ReadOnlyContainer, reading that object
# only by attribute access.


class Borrower:
    """No ReadOnlyContainer: it borrows the four functions."""

    _readonly = ReadOnlyContainer._readonly
    __delitem__ = ReadOnlyContainer.__delitem__
    __setitem__ = ReadOnlyContainer.__setitem__
    __setattr__ = ReadOnlyContainer.__setattr__


class SlotBorrower(Borrower):
    __slots__ = ("x", "k")


class Logging:
    """Borrows the three refusals; its own _readonly records the calls."""

    __slots__ = ("log",)
    __delitem__ = ReadOnlyContainer.__delitem__
    __setitem__ = ReadOnlyContainer.__setitem__
    __setattr__ = ReadOnlyContainer.__setattr__

    def __init__(self):
        object.__setattr__(self, "log", [])

    def _readonly(self):
        self.log.append(type(self).__name__)
        return "dropped"


class Pretender:
    """Claims to be an int: `__class__` is an attribute like any other."""

    __slots__ = ()
    __class__ = property(lambda self: int)


class Answering:
    """Its _readonly found by __getattr__."""

    def __getattr__(self, name):
        if name == "_readonly":
            return lambda: None
        raise AttributeError(name)


@refusals
@pytest.mark.parametrize("cls", [Borrower, SlotBorrower])
def test_read_only_functions_borrowed_by_an_unrelated_class(cls, op, name, line):
    obj = cls()
    assert_refused(obj, op, name, line)
    with pytest.raises(TypeError, match=f"^{cls.__name__} object is immutable and/or readonly$"):
        obj._readonly()
    assert not hasattr(obj, "x")


def test_read_only_functions_borrowed_call_the_borrowers_readonly():
    obj = Logging()
    obj.x = 1
    obj["k"] = 1
    del obj["k"]
    assert obj.log == ["Logging"] * 3 and not hasattr(obj, "x")


@pytest.mark.parametrize("self, text", [
    (5, "int"),
    (None, "NoneType"),
    (immutabledict(), "immutabledict"),
    (Pretender(), "int"),
])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_readonly_called_through_the_class_with_any_object(self, text, by_keyword):
    with pytest.raises(TypeError) as info:
        ReadOnlyContainer._readonly(self=self) if by_keyword else ReadOnlyContainer._readonly(self)
    assert info.value.args == (f"{text} object is immutable and/or readonly",)
    assert entries(info) == [(PREFIX + "ReadOnlyContainer._readonly", 53)]


@pytest.mark.parametrize("call", [
    lambda obj: ReadOnlyContainer.__setitem__(obj, "k", 1),
    lambda obj: ReadOnlyContainer.__delitem__(obj, key="k"),
    lambda obj: ReadOnlyContainer.__setattr__(obj, "x", 1),
], ids=["setitem", "delitem", "setattr"])
def test_refusals_called_through_the_class_with_any_object(call):
    # They call the object's own _readonly, whatever the object is.
    obj = Logging()
    assert call(obj) is None and obj.log == ["Logging"]
    assert call(Answering()) is None
    with pytest.raises(AttributeError, match="'int' object has no attribute '_readonly'") as info:
        call(5)
    assert entries(info)[0][0].startswith(PREFIX + "ReadOnlyContainer.__")
