"""Cache-key plans, the plan builder and the cache-key walker."""

import copy
import gc
import hashlib
import pickle
import sys
import textwrap
import traceback
import typing
import warnings
from collections.abc import Sequence
from enum import Enum

import pytest
from hypothesis import given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora import util
from velmora.sql import _digestwalk as m
from velmora.sql._digestwalk import (
    AttrInfo,
    AttrInfoMethod,
    BaseHasCacheKey,
    CacheConst,
    CacheTraverseTarget as T,
    ClassAttrs,
    _BaseCacheKeyTraversal,
)
from velmora.sql._labelmaps import anon_map
from velmora.sql.elements import _anonymous_label
from velmora.sql.visitors import InternalTraversal as IT

SOURCE = "velmora/sql/_digestwalk"
PREFIX = "velmora.sql._digestwalk."
NO_CACHE = CacheConst.NO_CACHE
PLAN = "_generated_cache_key_traversal"
WALKER = PREFIX + "BaseHasCacheKey._gen_cache_key"
BUILDER = PREFIX + "_BaseCacheKeyTraversal._generate_class_attrs"


def entries(excinfo):
    """(function name, line) of the traceback entries this module added."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.value.__traceback__)
            if f.filename == SOURCE]


def state(obj):
    """The state tuple of a plan type's instance, read through its reduction."""
    reduced = obj.__reduce__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def step_fields(step):
    """(kind, name, meth) of a step; meth is None for an AttrInfo."""
    s = state(step)
    return (s[0], s[2], s[1]) if isinstance(step, AttrInfoMethod) else (s[0], s[1], None)


def plan_fields(plan):
    """(elements, anon_label) of a plan."""
    label, elements = state(plan)[:2]
    return elements, label


# ---------------------------------------------------------------------------
# Host stand-ins: a traversal object and element classes with traversal lists

DISPATCH = {
    IT.dp_plain_obj: T.CACHE_IN_PLACE,
    IT.dp_string: T.CACHE_IN_PLACE,
    IT.dp_boolean: T.CACHE_IN_PLACE,
    IT.dp_clauseelement: T.CALL_GEN_CACHE_KEY,
    IT.dp_has_cache_key: T.CALL_GEN_CACHE_KEY,
    IT.dp_anon_name: T.ANON_NAME,
    IT.dp_propagate_attrs: T.PROPAGATE_ATTRS,
}


class Traversal(_BaseCacheKeyTraversal):
    """Maps visit symbols to traversal targets; anything else (callables,
    None, unknown symbols) passes through unchanged."""

    def dispatch(self, visit_symbol):
        if isinstance(visit_symbol, (T, IT)):
            return DISPATCH.get(visit_symbol, visit_symbol)
        return visit_symbol


TRAVERSAL = Traversal()


class Element(BaseHasCacheKey):
    """A host element: its plan is built from _traverse_internals on first use."""

    _traverse_internals = []

    @classmethod
    def _generate_cache_attrs(cls):
        return TRAVERSAL.generate_class_attrs(cls, cls._traverse_internals, PLAN)

    def __init__(self, **attrs):
        for name, _ in type(self)._traverse_internals:
            setattr(self, name, None)
        for name, value in attrs.items():
            setattr(self, name, value)


def element_class(*internals, base=Element, name="E", **namespace):
    return type(name, (base,), {"_traverse_internals": list(internals), **namespace})


def gen(obj, am=None, bindparams=None):
    return obj._gen_cache_key(anon_map() if am is None else am, [] if bindparams is None else bindparams)


class Static:
    def __init__(self, key):
        self._static_cache_key = key


class Label(_anonymous_label):
    pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class StrSub(str):
    pass


class IntSub(int):
    pass


class ListSub(list):
    pass


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Falsy:
    """A false value that still has a key."""

    def __bool__(self):
        return False

    def _gen_cache_key(self, am, bindparams):
        return ("falsy",)

    _static_cache_key = ("static",)


class BoolFails:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


# ---------------------------------------------------------------------------
# An interpreter-code walker doing the same job by the same plan: the
# reference the native walker is compared with.


def reference_key(self, am, bindparams):
    cls = self.__class__
    idself = id(self)
    if dict.__contains__(am, idself):
        return dict.__getitem__(am, idself), cls
    id_ = am.__missing__(idself)
    try:
        plan = cls.__dict__[PLAN]
    except KeyError:
        plan = cls._generate_cache_attrs()
    if plan is NO_CACHE:
        am[NO_CACHE] = True
        return None
    elements, label = plan_fields(plan)
    result = [id_, cls]

    def nested(obj):
        if getattr(type(obj), "_gen_cache_key", None) is BaseHasCacheKey._gen_cache_key:
            return reference_key(obj, am, bindparams)
        return obj._gen_cache_key(am, bindparams)

    for step in elements:
        name = step_fields(step)[1]
        obj = getattr(self, name)
        if obj is None:
            continue
        kind, _, meth = step_fields(step)
        if kind == 2:
            sck = obj._static_cache_key
            if sck is NO_CACHE:
                am[NO_CACHE] = True
                return None
            result += [name, sck]
        elif kind == 4:
            if label is not None and label in type(obj).__mro__:
                obj = obj.apply_map(am)
            result += [name, obj]
        elif kind == 1:
            result += [name, nested(obj)]
        elif not obj:
            continue
        elif kind == 0:
            result += [name, obj]
        elif kind == 3:
            result += [name, obj["compile_state_plugin"]]
            ps = obj["plugin_subject"]
            result.append(nested(ps) if ps else None)
        elif kind == 5:
            if self._gen_static_annotations_cache_key:
                result.extend(self._annotations_cache_key)
            else:
                result.extend(self._gen_annotations_cache_key(am))
        elif kind == 6:
            result += [name, tuple([nested(item) for item in obj])]
        elif kind == 7:
            result.extend(meth(name, obj, self, am, bindparams))
        else:
            raise NotImplementedError(f"Unknown kind {kind}")
    return tuple(result)


# ---------------------------------------------------------------------------
# Module surface


def test_module_globals():
    assert m._is_compiled() is True
    assert m.__test__ == {}
    names = [k for k in vars(m) if not k.startswith("__") or k.startswith("__rt_")]
    assert names == [
        "AttrInfo", "AttrInfoMethod", "ClassAttrs", "Sequence", "Enum", "Any", "Callable", "Dict", "List",
        "Optional", "Tuple", "TYPE_CHECKING", "InternalTraversal", "util", "_is_compiled", "BaseHasCacheKey",
        "CacheConst", "CacheTraverseTarget", "_attr_info_kind", "_BaseCacheKeyTraversal",
        "__rt_unpickle_AttrInfo", "__rt_unpickle_AttrInfoMethod", "__rt_unpickle_ClassAttrs",
    ]
    assert (m.Sequence, m.Enum, m.Any, m.TYPE_CHECKING) == (Sequence, Enum, typing.Any, False)
    assert m.InternalTraversal is IT and m.util is util
    assert not hasattr(m, "NO_CACHE") and not hasattr(m, "anon_map") and not hasattr(m, "_labelmaps")


def test_enums():
    assert [(e.name, e.value) for e in CacheConst] == [("NO_CACHE", 0), ("PARAMS", 1)]
    assert [(e.name, e.value) for e in T] == [
        ("CACHE_IN_PLACE", 0), ("CALL_GEN_CACHE_KEY", 1), ("STATIC_CACHE_KEY", 2), ("PROPAGATE_ATTRS", 3),
        ("ANON_NAME", 4),
    ]
    for e in (CacheConst, T):
        assert issubclass(e, Enum) and e.__module__ == "velmora.sql._digestwalk"
        assert e.__qualname__ == e.__name__
    assert pickle.loads(pickle.dumps(NO_CACHE)) is NO_CACHE


def test_attr_info_kind():
    assert list(m._attr_info_kind.items()) == [
        (T.CACHE_IN_PLACE, 0), (T.CALL_GEN_CACHE_KEY, 1), (T.STATIC_CACHE_KEY, 2), (T.PROPAGATE_ATTRS, 3),
        (T.ANON_NAME, 4), (IT.dp_annotations_key, 5), (IT.dp_clauseelement_list, 6),
        (IT.dp_clauseelement_tuple, 6), (IT.dp_memoized_select_entities, 6),
    ]
    assert type(m._attr_info_kind) is dict


def test_plain_classes():
    for cls, functions in [(BaseHasCacheKey, ["_gen_cache_key"]),
                           (_BaseCacheKeyTraversal, ["generate_class_attrs", "_generate_class_attrs"])]:
        assert type(cls) is type and cls.__bases__ == (object,)
        assert cls.__module__ == "velmora.sql._digestwalk" and cls.__qualname__ == cls.__name__
        assert cls.__dict__["__slots__"] == ()
        assert [k for k in vars(cls) if not k.startswith("__")] == functions
        with pytest.raises(AttributeError):
            cls().x = 1
    assert not hasattr(_BaseCacheKeyTraversal, "dispatch")


@pytest.mark.parametrize("fn, qualname, annotations, line", [
    (m._is_compiled, "_is_compiled", {"return": "bool"}, 27),
    (BaseHasCacheKey._gen_cache_key, "BaseHasCacheKey._gen_cache_key",
     {"am": "anon_map", "bindparams": "List[BindParameter[Any]]", "return": "Optional[Tuple[Any, ...]]"}, 34),
    (_BaseCacheKeyTraversal.generate_class_attrs, "_BaseCacheKeyTraversal.generate_class_attrs",
     {"target_cls": "Any", "internal_dispatch": "_TraverseInternalsType", "attrname": "str",
      "return": "ClassAttrs"}, 166),
    (_BaseCacheKeyTraversal._generate_class_attrs, "_BaseCacheKeyTraversal._generate_class_attrs",
     {"internal_dispatch": "_TraverseInternalsType", "return": "ClassAttrs"}, 175),
])
def test_function_objects(fn, qualname, annotations, line):
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__qualname__ == qualname and fn.__module__ == "velmora.sql._digestwalk"
    assert fn.__code__.co_firstlineno == line
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_type_names():
    for cls in (AttrInfo, AttrInfoMethod, ClassAttrs):
        assert repr(cls) == f"<class 'velmora.sql._digestwalk.{cls.__name__}'>"
    assert AttrInfoMethod.__bases__ == (AttrInfo,)


@pytest.mark.parametrize("checking", [False, True])
def test_type_checking_imports(checking):
    out = run_child(textwrap.dedent(f"""
        import typing
        import velmora.sql._labelmaps  # its own TYPE_CHECKING imports are not ours
        typing.TYPE_CHECKING = {checking}
        import velmora.sql.elements as elements, velmora.sql.visitors as visitors
        elements.BindParameter = "bind"
        visitors._TraverseInternalsType = "traverse"
        from velmora.sql import _digestwalk as m
        print(getattr(m, "BindParameter", "-"), getattr(m, "_TraverseInternalsType", "-"))
        d = m._BaseCacheKeyTraversal.__dict__.get("dispatch")
        print([k for k in m._BaseCacheKeyTraversal.__dict__ if not k.startswith("__")])
        if d is not None:
            print(d.__qualname__, d.__annotations__, d(m._BaseCacheKeyTraversal(), 1))
    """))
    if checking:
        assert out.splitlines() == [
            "bind traverse", "['dispatch', 'generate_class_attrs', '_generate_class_attrs']",
            "_BaseCacheKeyTraversal.dispatch {'visit_symbol': 'InternalTraversal', 'return': "
            "'Callable[..., Any]'} None",
        ]
    else:
        assert out.splitlines() == ["- -", "['generate_class_attrs', '_generate_class_attrs']"]


# ---------------------------------------------------------------------------
# Start-up failures and the native import of anon_map (child interpreters)

FAKE_ANON_MAP = """
import sys, traceback, warnings
import velmora.sql._labelmaps as lm
real = lm.anon_map
capsule = real.__dict__["__rt_vtable__"]
def report(fn):
    try:
        fn()
    except BaseException as e:
        tb = [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
              if f.filename == "velmora/sql/_digestwalk"]
        print(type(e).__name__, "|", e, "|", tb)
    else:
        print("imported")
def load():
    import velmora.sql._digestwalk
"""


@pytest.mark.parametrize("setup, expected", [
    ("lm.anon_map = 5",
     "TypeError | velmora.sql._labelmaps.anon_map is not a type object | [('init velmora.sql._digestwalk', 1)]"),
    ("del lm.anon_map", "AttributeError"),
    ("class Small(dict):\n    __slots__ = ('a',)\n    __rt_vtable__ = capsule\nlm.anon_map = Small",
     "ValueError | velmora.sql._labelmaps.anon_map size changed, may indicate binary incompatibility: "
     "expected 64 bytes, found 56 | [('init velmora.sql._digestwalk', 1)]"),
    ("class Bare(dict):\n    __slots__ = ('a', 'b')\nlm.anon_map = Bare",
     "KeyError | '__rt_vtable__' | [('init velmora.sql._digestwalk', 1)]"),
    # inherited from anon_map: still not in the type's own dictionary
    ("class Sub(real):\n    pass\nlm.anon_map = Sub", "KeyError | '__rt_vtable__'"),
    ("class NotCapsule(dict):\n    __slots__ = ('a', 'b')\n    __rt_vtable__ = 7\nlm.anon_map = NotCapsule",
     "ValueError | PyCapsule_GetPointer called with invalid PyCapsule object"),
    ("import datetime\nclass Named(dict):\n    __slots__ = ('a', 'b')\n"
     "    __rt_vtable__ = datetime.datetime_CAPI\nlm.anon_map = Named",
     "ValueError | PyCapsule_GetPointer called with incorrect name"),
    ("class Large(dict):\n    __slots__ = ('a', 'b', 'c')\n    __rt_vtable__ = capsule\nlm.anon_map = Large\n"
     "warnings.simplefilter('error', RuntimeWarning)",
     "RuntimeWarning | velmora.sql._labelmaps.anon_map size changed, may indicate binary incompatibility: "
     "expected 64 bytes, found 72"),
])
def test_anon_map_import_failures(setup, expected):
    out = run_child(FAKE_ANON_MAP + setup + "\nreport(load)\n")
    assert out.startswith(expected)


def test_larger_anon_map_only_warns():
    out = run_child(FAKE_ANON_MAP + textwrap.dedent("""
        class Large(dict):
            __slots__ = ('a', 'b', 'c')
            __rt_vtable__ = capsule
        lm.anon_map = Large
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            report(load)
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
    """))
    assert out.splitlines() == [
        "imported",
        "['velmora.sql._labelmaps.anon_map size changed, may indicate binary incompatibility: "
        "expected 64 bytes, found 72']",
    ]


RETRY_CASES = {
    "symbol missing": (
        "import enum\nsaved = visitors.InternalTraversal\n"
        "visitors.InternalTraversal = enum.Enum('Fewer', 'dp_annotations_key dp_clauseelement_list "
        "dp_clauseelement_tuple')",
        "visitors.InternalTraversal = saved", "AttributeError", 114),
    "preload_module missing": (
        "saved = util.preload_module\ndel util.preload_module", "util.preload_module = saved", "AttributeError", 174),
    "host name missing": (
        "saved = visitors.InternalTraversal\ndel visitors.InternalTraversal",
        "visitors.InternalTraversal = saved", "ImportError", 19),
}


@pytest.mark.parametrize("case", list(RETRY_CASES))
def test_failed_initialisation_can_be_retried(case):
    break_it, restore, error, line = RETRY_CASES[case]
    out = run_child("import traceback\nimport velmora.sql.visitors as visitors\nfrom velmora import util\n"
                    + break_it + textwrap.dedent("""
        try:
            import velmora.sql._digestwalk
        except Exception as e:
            print(type(e).__name__, [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                                     if f.filename == "velmora/sql/_digestwalk"])
    """) + restore + textwrap.dedent("""
        from velmora.sql import _digestwalk as m
        print(len(m._attr_info_kind), m.InternalTraversal is visitors.InternalTraversal)
    """))
    assert out.splitlines() == [f"{error} [('init velmora.sql._digestwalk', {line})]", "9 True"]


def test_reimport_gives_the_same_module():
    out = run_child(textwrap.dedent("""
        import importlib, sys
        from velmora.sql import _digestwalk as m
        m.marker = 1
        del sys.modules["velmora.sql._digestwalk"]
        again = importlib.import_module("velmora.sql._digestwalk")
        print(again is m, again.marker)
    """))
    assert out.split() == ["True", "1"]


# ---------------------------------------------------------------------------
# Plan types: construction


def test_new_sets_empty_fields():
    assert step_fields(AttrInfo.__new__(AttrInfo, 1, 2)) == (0, None, None)
    assert step_fields(AttrInfoMethod.__new__(AttrInfoMethod)) == (0, None, None)
    assert plan_fields(ClassAttrs.__new__(ClassAttrs, 1)) == (None, None)


@pytest.mark.parametrize("kind, stored", [
    (True, 1), (False, 0), (3.9, 3), (-3.9, -3), (IntSub(5), 5), (IntOnly(6), 6), (2**31 - 1, 2**31 - 1),
    (-(2**31), -(2**31)),
])
def test_attr_info_kind_conversion(kind, stored):
    assert step_fields(AttrInfo(kind, "x")) == (stored, "x", None)


@pytest.mark.parametrize("kind, exc, message", [
    (2**31, OverflowError, None),
    (-(2**31) - 1, OverflowError, None),
    (2**100, OverflowError, None),
    (IntOnly(2**40), OverflowError, None),
    ("1", TypeError, r"^an integer is required$"),
    (None, TypeError, r"^an integer is required$"),
    (IntOnly("x"), TypeError, r"^__int__ returned non-int \(type str\)$"),
])
def test_attr_info_kind_errors(kind, exc, message):
    step = AttrInfo(2, "kept")
    with pytest.raises(exc, match=message) as info:
        AttrInfo(kind, "x")
    assert entries(info) == [(PREFIX + "AttrInfo.__init__", 131)]
    with pytest.raises(exc, match=message):
        step.__init__(kind, "x")
    assert step_fields(step) == (2, "kept", None)


def test_attr_info_kind_overflow_is_the_interpreters():
    for kind in (2**31, -(2**31) - 1, 2**100):
        with pytest.raises(OverflowError, match=r"^Python int too large to convert to C int$"):
            AttrInfo(kind, "x")


def test_attr_info_kind_int_subclass_result_warns():
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSub\)\.  The ability"):
        assert step_fields(AttrInfo(IntOnly(IntSub(4)), "x"))[0] == 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            AttrInfo(IntOnly(IntSub(4)), "x")


@pytest.mark.parametrize("cls, args", [(AttrInfo, (1,)), (AttrInfoMethod, ())])
@pytest.mark.parametrize("name, note", [(None, False), (5, False), (b"x", False), (StrSub("x"), True)])
def test_name_must_be_exactly_str(cls, args, name, note):
    step = cls(*args, "kept") if cls is AttrInfo else cls("kept", len)
    before = step_fields(step)
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got "
                                        rf"{type(name).__name__}\)") as info:
        cls(*args, name) if cls is AttrInfo else cls(name, len)
    assert bool(getattr(info.value, "__notes__", None)) is note
    assert entries(info) == [(PREFIX + cls.__name__ + ".__init__", 131 if cls is AttrInfo else 141)]
    with pytest.raises(TypeError):
        step.__init__(*args, name) if cls is AttrInfo else step.__init__(name, len)
    assert step_fields(step) == before


def test_attr_info_method():
    assert step_fields(AttrInfoMethod("x", None)) == (7, "x", None)
    step = AttrInfoMethod(name="x", arg=len)
    assert step_fields(step) == (7, "x", len)
    step.__setstate__((3, None, "y"))
    step.__init__("z", 5)  # not AttrInfo.__init__: the kind is 7 again
    assert step_fields(step) == (7, "z", 5)


def test_class_attrs():
    a, b = AttrInfo(0, "a"), AttrInfo(1, "b")
    steps = [a, b]
    plan = ClassAttrs(steps, Label)
    elements, label = plan_fields(plan)
    assert type(elements) is tuple and elements == (a, b) and label is Label
    same = (a,)
    assert plan_fields(ClassAttrs(same, object))[0] is same
    assert plan_fields(ClassAttrs(iter([b, a]), int))[0] == (b, a)
    assert plan_fields(ClassAttrs("xy", int))[0] == ("x", "y")  # items are checked by the walker
    plan.__init__((), int)
    assert plan_fields(plan) == ((), int)
    assert plan_fields(ClassAttrs(anon_label=int, elements=[]))[1] is int


@pytest.mark.parametrize("label, type_name, note", [
    (WithMeta, "Meta", True), (None, "NoneType", False), (Label("x"), "Label", False), (5, "int", False),
])
def test_class_attrs_label_checked_first(label, type_name, note):
    plan = ClassAttrs([AttrInfo(0, "a")], int)
    before = plan_fields(plan)
    steps = iter([AttrInfo(0, "b")])
    with pytest.raises(TypeError, match=rf"^Argument 'anon_label' has incorrect type \(expected type, got "
                                        rf"{type_name}\)") as info:
        plan.__init__(steps, label)
    assert bool(getattr(info.value, "__notes__", None)) is note
    assert next(steps) is not None  # not consumed
    assert plan_fields(plan) == before
    assert entries(info) == [(PREFIX + "ClassAttrs.__init__", 151)]


def test_class_attrs_elements_not_iterable():
    with pytest.raises(TypeError, match="'int' object is not iterable") as info:
        ClassAttrs(5, int)
    assert entries(info) == [(PREFIX + "ClassAttrs.__init__", 154)]


@pytest.mark.parametrize("cls", [AttrInfo, AttrInfoMethod, ClassAttrs])
def test_constructor_binding(cls):
    p1, p2 = {AttrInfo: ("kind", "name"), AttrInfoMethod: ("name", "arg"), ClassAttrs: ("elements", "anon_label")}[cls]
    good = {AttrInfo: (1, "x"), AttrInfoMethod: ("x", 1), ClassAttrs: ((), int)}[cls]
    line = {AttrInfo: 131, AttrInfoMethod: 141, ClassAttrs: 151}[cls]
    Sub = type("Sub", (cls,), {})
    for make in (cls, Sub):
        for args, kwargs, message in [
            ((), {}, r"^__init__\(\) takes exactly 2 positional arguments \(0 given\)$"),
            (good[:1], {}, r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"),
            (good + (1,), {}, r"^__init__\(\) takes exactly 2 positional arguments \(3 given\)$"),
            (good, {"x": 1}, r"^__init__\(\) got an unexpected keyword argument 'x'$"),
            (good, {p1: 1}, rf"^__init__\(\) got multiple values for keyword argument '{p1}'$"),
        ]:
            with pytest.raises(TypeError, match=message) as info:
                make(*args, **kwargs)
            assert entries(info) == [(PREFIX + cls.__name__ + ".__init__", line)]
        assert type(make(**{p1: good[0], p2: good[1]})) is make


def test_subclasses():
    class Step(AttrInfo):
        def __init__(self, name):
            super().__init__(0, name)

    class Made(ClassAttrs):
        def __new__(cls, *args):
            self = super().__new__(cls)
            self.extra = args
            return self

    s = Step("a")
    s.note = 1
    assert step_fields(s) == (0, "a", None) and s.note == 1
    p = Made([s], int)
    assert p.extra == ([s], int) and plan_fields(p) == ((s,), int)


def test_fields_are_not_exposed():
    for obj in (AttrInfo(1, "x"), AttrInfoMethod("x", 1), ClassAttrs((), int)):
        for attr in ("kind", "name", "meth", "elements", "anon_label", "__dict__"):
            assert not hasattr(obj, attr)
        with pytest.raises(AttributeError):
            obj.name = "y"


def test_garbage_collector_tracking():
    assert not gc.is_tracked(AttrInfo(0, "a"))
    assert gc.is_tracked(AttrInfoMethod("a", None))
    assert gc.is_tracked(ClassAttrs((), int))
    assert not gc.is_tracked(AttrInfo.__new__(AttrInfo))


def test_cycles_are_collected():
    import weakref

    class Method(AttrInfoMethod):
        pass

    class Plan(ClassAttrs):
        pass

    step = Method("m", None)
    step.__init__("m", step)  # meth refers to its own step
    plan = Plan.__new__(Plan)
    plan.__setstate__((int, (plan,)))  # state order: anon_label, elements
    refs = [weakref.ref(step), weakref.ref(plan)]
    del step, plan
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_finaliser_of_a_subclass_runs_first():
    seen = []

    class Step(AttrInfoMethod):
        def __del__(self):
            seen.append(step_fields(self))

    class Plain(AttrInfo):
        def __del__(self):
            seen.append(step_fields(self))

    Step("a", len)
    Plain(2, "b")
    gc.collect()
    assert seen == [(7, "a", len), (2, "b", None)]


# ---------------------------------------------------------------------------
# Plan types: pickling

RECONSTRUCTORS = {
    AttrInfo: (m.__rt_unpickle_AttrInfo, (0xB56B874, 0xFBE8F1F, 0xEB15916), "kind name", "kind, name"),
    AttrInfoMethod: (m.__rt_unpickle_AttrInfoMethod, (0x45E6524, 0xB31E792, 0xAE242C9), "kind meth name",
                     "kind, meth, name"),
    ClassAttrs: (m.__rt_unpickle_ClassAttrs, (0x1CC6938, 0x36DC9D6, 0xC3A6D84), "anon_label elements",
                 "anon_label, elements"),
}


def test_checksums_are_the_field_digests():
    for cls, (_, checksums, text, _) in RECONSTRUCTORS.items():
        digests = [int(h(text.encode()).hexdigest()[:7], 16) for h in (hashlib.sha256, hashlib.sha1, hashlib.md5)]
        assert tuple(digests) == checksums


def test_reduce_forms():
    r = m.__rt_unpickle_AttrInfo
    assert AttrInfo(2, "n").__reduce__() == (r, (AttrInfo, 0xB56B874, None), (2, "n"))
    assert AttrInfo.__new__(AttrInfo).__reduce__() == (r, (AttrInfo, 0xB56B874, (0, None)))
    rm = m.__rt_unpickle_AttrInfoMethod
    assert AttrInfoMethod("n", len).__reduce__() == (rm, (AttrInfoMethod, 0x45E6524, None), (7, len, "n"))
    assert AttrInfoMethod.__new__(AttrInfoMethod).__reduce__() == (rm, (AttrInfoMethod, 0x45E6524, (0, None, None)))
    rc = m.__rt_unpickle_ClassAttrs
    assert ClassAttrs((), int).__reduce__() == (rc, (ClassAttrs, 0x1CC6938, None), (int, ()))
    assert ClassAttrs.__new__(ClassAttrs).__reduce__() == (rc, (ClassAttrs, 0x1CC6938, (None, None)))
    assert plan_fields(rc(ClassAttrs, 0x36DC9D6, None)) == (None, None)


def test_generated_pair_answers_under_both_names():
    for cls in (AttrInfo, AttrInfoMethod, ClassAttrs):
        d = cls.__dict__
        assert d["__reduce__"].__name__ == "__reduce_ext__" and d["__setstate__"].__name__ == "__setstate_ext__"
        assert d["__reduce_ext__"].__qualname__ == cls.__name__ + ".__reduce_ext__"
        assert d["__setstate_ext__"].__qualname__ == cls.__name__ + ".__setstate_ext__"
    # AttrInfoMethod has a pair of its own, not AttrInfo's
    assert AttrInfoMethod.__dict__["__reduce__"] is not AttrInfo.__dict__["__reduce__"]
    assert AttrInfoMethod("x", 1).__reduce_ext__()[0] is m.__rt_unpickle_AttrInfoMethod


class SubStep(AttrInfo):
    pass


def plan_objects():
    sub = SubStep(3, "s")
    sub.extra = [1]
    return {
        "step": AttrInfo(2, "n"),
        "empty step": AttrInfo.__new__(AttrInfo),
        "method step": AttrInfoMethod("m", len),
        "subclass step with attributes": sub,
        "plan": ClassAttrs([AttrInfo(0, "a"), AttrInfoMethod("b", max)], _anonymous_label),
        "empty plan": ClassAttrs.__new__(ClassAttrs),
    }


def deep_fields(obj):
    if isinstance(obj, ClassAttrs):
        elements, label = plan_fields(obj)
        return label, elements if elements is None else [deep_fields(e) for e in elements]
    return step_fields(obj), getattr(obj, "__dict__", None)


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", list(plan_objects()))
def test_pickle_round_trip(protocol, name):
    obj = plan_objects()[name]
    back = pickle.loads(pickle.dumps(obj, protocol))
    assert type(back) is type(obj) and deep_fields(back) == deep_fields(obj)


@pytest.mark.parametrize("name", list(plan_objects()))
def test_copies(name):
    obj = plan_objects()[name]
    for c in (copy.copy(obj), copy.deepcopy(obj)):
        assert c is not obj and type(c) is type(obj) and deep_fields(c) == deep_fields(obj)


def test_restored_method_step_keeps_its_state_kind():
    step = m.__rt_unpickle_AttrInfoMethod(AttrInfoMethod, 0x45E6524, (1, len, "x"))
    assert step_fields(step) == (1, "x", len)


@pytest.mark.parametrize("cls", list(RECONSTRUCTORS))
def test_reconstructor_checksums(cls):
    reconstruct, checksums, _, names = RECONSTRUCTORS[cls]
    for checksum in checksums:
        assert type(reconstruct(cls, checksum, None)) is cls
    with pytest.raises(pickle.PickleError, match=rf"^Incompatible checksums \(0x1 vs \(0x{checksums[0]:x}, "
                                                 rf"0x{checksums[1]:x}, 0x{checksums[2]:x}\) = \({names}\)\)$"):
        reconstruct(cls, 1, None)
    with pytest.raises(OverflowError):
        reconstruct(cls, 2**31, None)


@pytest.mark.parametrize("cls, state, exc, message, after", [
    (AttrInfo, (1, 5), TypeError, r"^Expected str, got int$", (1, None, None)),
    (AttrInfo, (1, StrSub("x")), TypeError, r"^Expected str, got StrSub$", (1, None, None)),
    (AttrInfo, ("1", "x"), TypeError, r"^an integer is required$", (0, None, None)),
    (AttrInfo, (2**31, "x"), OverflowError, None, (0, None, None)),
    (AttrInfo, (1.5, None), None, None, (1, None, None)),
    (AttrInfo, (1,), IndexError, r"^tuple index out of range$", (1, None, None)),
    (AttrInfoMethod, (1, object, 2), TypeError, r"^Expected str, got int$", (1, None, object)),
    (ClassAttrs, (5, ()), TypeError, r"^Expected type, got int$", (None, None)),
    (ClassAttrs, (WithMeta, ()), TypeError, r"^Expected type, got Meta$", (None, None)),
    (ClassAttrs, (int, [1]), TypeError, r"^Expected tuple, got list$", (None, int)),
    (ClassAttrs, (None, None, {"a": 1}), AttributeError, None, (None, None)),
])
def test_state_applier(cls, state, exc, message, after):
    obj = cls.__new__(cls)
    if exc is None:
        obj.__setstate__(state)
    else:
        with pytest.raises(exc, match=message):
            obj.__setstate__(state)
    assert (plan_fields(obj) if cls is ClassAttrs else step_fields(obj)) == after


# ---------------------------------------------------------------------------
# The plan builder


def build(internals, traversal=TRAVERSAL):
    return traversal._generate_class_attrs(internals)


def steps(plan):
    elements, label = plan_fields(plan)
    return [step_fields(s) for s in elements], label


def handle(name, obj, parent, am, bindparams):
    return (name,)


def test_builder_kinds():
    plan = build([
        ("a", IT.dp_plain_obj), ("skipped", None), ("b", IT.dp_clauseelement), ("c", T.STATIC_CACHE_KEY),
        ("d", IT.dp_propagate_attrs), ("e", IT.dp_anon_name), ("f", IT.dp_annotations_key),
        ("g", IT.dp_clauseelement_list), ("h", IT.dp_clauseelement_tuple), ("i", IT.dp_memoized_select_entities),
        ("j", handle),
    ])
    assert type(plan) is ClassAttrs
    assert steps(plan) == ([(0, "a", None), (1, "b", None), (2, "c", None), (3, "d", None), (4, "e", None),
                            (5, "f", None), (6, "g", None), (6, "h", None), (6, "i", None), (7, "j", handle)],
                           _anonymous_label)
    assert [type(s) for s in plan_fields(plan)[0]] == [AttrInfo] * 9 + [AttrInfoMethod]


def test_builder_empty_and_iterables():
    assert steps(build([])) == ([], _anonymous_label)
    assert steps(build(())) == ([], _anonymous_label)
    pairs = [("a", IT.dp_plain_obj), ["b", IT.dp_string], iter(["c", IT.dp_boolean])]
    assert steps(build(iter(pairs)))[0] == [(0, "a", None), (0, "b", None), (0, "c", None)]
    assert steps(build({("k", IT.dp_plain_obj): 1}))[0] == [(0, "k", None)]
    with pytest.raises(TypeError, match="not iterable") as info:
        build(5)
    assert entries(info) == [(BUILDER, 178)]


@pytest.mark.parametrize("item, message", [
    (("a", IT.dp_plain_obj, 1), r"^too many values to unpack \(expected 2\)$"),
    (("a",), r"^need more than 1 value to unpack$"),
    ([], r"^need more than 0 values to unpack$"),
    (iter(["a"]), r"^need more than 1 value to unpack$"),
    (iter([]), r"^need more than 0 values to unpack$"),
    (iter(["a", IT.dp_plain_obj, 3]), r"^too many values to unpack \(expected 2\)$"),
    ("abc", r"^too many values to unpack \(expected 2\)$"),
])
def test_builder_unpacking(item, message):
    with pytest.raises(ValueError, match=message) as info:
        build([("ok", IT.dp_plain_obj), item])
    assert entries(info) == [(BUILDER, 178)]


def test_builder_unknown_symbol():
    with pytest.raises(NotImplementedError) as info:
        build([("col", IT.dp_named_ddl_element)])
    assert str(info.value) == ("No cache key traversal generation rule for symbol "
                               "<InternalTraversal.dp_named_ddl_element: 'DD'>, used by attribute 'col'")
    assert entries(info) == [(BUILDER, 183)]


def test_builder_name_checked_by_the_step():
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$") as info:
        build([(5, IT.dp_plain_obj)])
    assert entries(info) == [(BUILDER, 182), (PREFIX + "AttrInfo.__init__", 131)]
    with pytest.raises(TypeError, match="got StrSub"):
        build([(StrSub("x"), handle)])


def test_builder_reads_module_globals_at_each_use(monkeypatch):
    monkeypatch.setitem(m._attr_info_kind, IT.dp_string, 3)
    assert steps(build([("s", IT.dp_string)]))[0] == [(0, "s", None)]  # dispatch maps it first

    class Raw(Traversal):
        def dispatch(self, visit_symbol):
            return visit_symbol

    assert steps(build([("s", IT.dp_string)], Raw()))[0] == [(3, "s", None)]
    monkeypatch.setattr(m, "_attr_info_kind", {IT.dp_string: 2.5, T.ANON_NAME: "x"})
    assert steps(build([("s", IT.dp_string)], Raw()))[0] == [(2, "s", None)]
    with pytest.raises(TypeError, match="an integer is required"):
        build([("s", T.ANON_NAME)], Raw())
    with pytest.raises(NotImplementedError):
        build([("s", T.CACHE_IN_PLACE)], Raw())  # a member the table does not list
    monkeypatch.delattr(m, "_attr_info_kind")
    with pytest.raises(NameError, match="^name '_attr_info_kind' is not defined$"):
        build([("s", IT.dp_string)])


def test_builder_label_read_at_each_build(monkeypatch):
    import velmora.sql.elements as elements

    monkeypatch.setattr(elements, "_anonymous_label", Label)
    assert plan_fields(build([]))[1] is Label
    monkeypatch.setattr(elements, "_anonymous_label", WithMeta)
    with pytest.raises(TypeError, match="anon_label") as info:
        build([])
    assert entries(info) == [(BUILDER, 190), (PREFIX + "ClassAttrs.__init__", 151)]
    monkeypatch.setattr(m, "util", None)
    with pytest.raises(AttributeError, match="preloaded"):
        build([])


def test_builder_is_decorated_by_preload_module():
    assert "velmora.sql.elements" in util.preloaded._modules.values()
    assert _BaseCacheKeyTraversal._generate_class_attrs is _BaseCacheKeyTraversal.__dict__["_generate_class_attrs"]


def test_generate_class_attrs():
    class Target:
        pass

    plan = TRAVERSAL.generate_class_attrs(Target, [("a", IT.dp_plain_obj)], "plan")
    assert Target.__dict__["plan"] is plan and steps(plan)[0] == [(0, "a", None)]
    assert TRAVERSAL.generate_class_attrs(target_cls=Target, internal_dispatch=[], attrname="p2") is Target.p2


def test_generate_class_attrs_checks():
    class Target:
        pass

    class Listing(Traversal):
        def _generate_class_attrs(self, internal_dispatch):
            return [1]

    class Nothing(Traversal):
        def _generate_class_attrs(self, internal_dispatch):
            return None

    name = "generate_class_attrs"
    with pytest.raises(TypeError, match=r"^Cannot convert list to velmora.sql._digestwalk.ClassAttrs$") as info:
        Listing().generate_class_attrs(Target, [], "p")
    assert Target.p == [1] and entries(info) == [(PREFIX + "_BaseCacheKeyTraversal." + name, 170)]
    assert Nothing().generate_class_attrs(Target, [], "q") is None and Target.q is None

    calls = []

    class Counting(Traversal):
        def _generate_class_attrs(self, internal_dispatch):
            calls.append(1)

    with pytest.raises(TypeError, match=r"^Argument 'attrname' has incorrect type \(expected str, got "
                                        r"StrSub\)") as info:
        Counting().generate_class_attrs(Target, [], StrSub("p"))
    assert info.value.__notes__ and not calls
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 4 positional arguments \(3 given\)$"):
        TRAVERSAL.generate_class_attrs(Target, [])
    with pytest.raises(TypeError, match=r"^_generate_class_attrs\(\) takes exactly 2 positional arguments "
                                        r"\(1 given\)$"):
        TRAVERSAL._generate_class_attrs()
    with pytest.raises(AttributeError):
        TRAVERSAL.generate_class_attrs(5, [], "p")  # setattr on an int
    with pytest.raises(ValueError):
        TRAVERSAL.generate_class_attrs(Target, [("a",)], "never")
    assert not hasattr(Target, "never")


def test_builder_survives_a_traversal_list_changed_by_dispatch():
    internals = [("a", IT.dp_plain_obj), ("b", IT.dp_plain_obj), ("c", IT.dp_plain_obj)]

    class Shrinking(Traversal):
        def dispatch(self, visit_symbol):
            if internals:
                internals.pop()
            return super().dispatch(visit_symbol)

    assert steps(build(internals, Shrinking()))[0] == [(0, "a", None), (0, "b", None)]
    grow = [("a", IT.dp_plain_obj)]

    class Growing(Traversal):
        def dispatch(self, visit_symbol):
            if len(grow) < 4:
                grow.append((f"x{len(grow)}", IT.dp_plain_obj))
            return super().dispatch(visit_symbol)

    assert [s[1] for s in steps(build(grow, Growing()))[0]] == ["a", "x1", "x2", "x3"]


class BadHash:
    def __hash__(self):
        raise ZeroDivisionError("no hash")


class EqualsAnonName:
    """Hashes like ANON_NAME; its comparison raises or changes the table."""

    def __init__(self, mutate):
        self.mutate = mutate

    def __hash__(self):
        return hash(T.ANON_NAME)

    def __eq__(self, other):
        if self.mutate:
            m._attr_info_kind.clear()
            return False
        raise KeyError("eq")


def test_builder_hostile_symbols(monkeypatch):
    with pytest.raises(ZeroDivisionError, match="no hash"):
        build([("a", BadHash())])
    with pytest.raises(TypeError, match="unhashable"):
        build([("a", [1])])
    with pytest.raises(KeyError, match="eq") as info:
        build([("a", EqualsAnonName(False))])
    assert entries(info) == [(BUILDER, 181)]
    monkeypatch.setattr(m, "_attr_info_kind", dict(m._attr_info_kind))
    sym = EqualsAnonName(True)
    assert steps(build([("a", sym)]))[0] == [(7, "a", sym)] and m._attr_info_kind == {}


class RaisingCheck(type):
    def __instancecheck__(cls, obj):
        raise ZeroDivisionError("instancecheck")


class AllInstances(type):
    def __instancecheck__(cls, obj):
        return True


class BadRepr:
    def __repr__(self):
        raise ZeroDivisionError("no repr")


def test_builder_symbol_tests_honour_instancecheck(monkeypatch):
    sym = BadRepr()
    monkeypatch.setattr(m, "InternalTraversal", RaisingCheck("X", (), {}))
    with pytest.raises(ZeroDivisionError, match="instancecheck") as info:
        build([("a", sym)])
    assert entries(info) == [(BUILDER, 183)]
    monkeypatch.setattr(m, "InternalTraversal", AllInstances("Y", (), {}))
    with pytest.raises(ZeroDivisionError, match="no repr"):
        build([("a", sym)])
    monkeypatch.setattr(m, "InternalTraversal", IT)
    monkeypatch.setattr(m, "CacheTraverseTarget", AllInstances("Z", (), {}))
    with pytest.raises(NotImplementedError, match="^No cache key traversal generation rule for symbol 5, "
                                                  "used by attribute 'a'$"):
        build([("a", 5)])
    monkeypatch.delattr(m, "CacheTraverseTarget")
    with pytest.raises(NameError, match="CacheTraverseTarget"):
        build([("a", 5)])


def reference_build(traversal, internal_dispatch):
    """The builder's job as interpreter code, giving the steps as tuples."""
    elems = []
    for item in internal_dispatch:
        if type(item) in (tuple, list):
            if len(item) > 2:
                raise ValueError("too many values to unpack (expected 2)")
            if len(item) < 2:
                raise ValueError(f"need more than {len(item)} value{'' if len(item) == 1 else 's'} to unpack")
            attrname, visit_sym = item
        else:
            values = []
            for v in item:
                values.append(v)
                if len(values) == 3:
                    raise ValueError("too many values to unpack (expected 2)")
            if len(values) < 2:
                raise ValueError(f"need more than {len(values)} value{'' if len(values) == 1 else 's'} to unpack")
            attrname, visit_sym = values
        meth = traversal.dispatch(visit_sym)
        if meth is None:
            continue
        if meth in m._attr_info_kind:
            elems.append(step_fields(AttrInfo(m._attr_info_kind[meth], attrname)))
        elif isinstance(meth, T) or isinstance(meth, IT):
            raise NotImplementedError(f"No cache key traversal generation rule for symbol {meth!r}, "
                                      f"used by attribute {attrname!r}")
        else:
            elems.append(step_fields(AttrInfoMethod(attrname, meth)))
    return elems


SYMBOLS = st.sampled_from(list(IT) + list(T) + [None, handle, len, 5, "x", [1]])
NAMES = st.one_of(st.text(max_size=3), st.just(StrSub("s")), st.integers(0, 2), st.none())
PAIRS = st.one_of(
    st.tuples(NAMES, SYMBOLS),
    st.lists(st.one_of(NAMES, SYMBOLS), max_size=3),
    st.lists(st.one_of(NAMES, SYMBOLS), max_size=3).map(tuple),
    st.lists(st.one_of(NAMES, SYMBOLS), max_size=3).map(iter),
)


def build_outcome(fn):
    try:
        return ("steps", fn())
    except Exception as e:
        return ("raises", type(e), str(e))


@settings(max_examples=150, deadline=None)
@given(st.lists(PAIRS, max_size=5), st.booleans())
def test_random_traversal_lists_match_the_interpreter_builder(pairs, as_list):
    materialised = [list(p) if not isinstance(p, (tuple, list)) else p for p in pairs]
    native_input = [iter(p) if not isinstance(q, (tuple, list)) else p
                    for p, q in zip(materialised, pairs)]
    reference_input = [iter(p) if not isinstance(q, (tuple, list)) else p
                       for p, q in zip(materialised, pairs)]
    native = build_outcome(lambda: steps(build(native_input if as_list else iter(native_input)))[0])
    reference = build_outcome(lambda: reference_build(TRAVERSAL, reference_input))
    assert native == reference


# ---------------------------------------------------------------------------
# The walker: every step kind


class Leaf(Element):
    _traverse_internals = [("v", IT.dp_plain_obj)]


def leaf_key(number, v):
    return (number, Leaf, "v", v)


def pair_entries(name, obj, parent, am, bindparams):
    return (name, obj * 2, type(parent).__name__)


PLAIN_PROPS = {"compile_state_plugin": "orm", "plugin_subject": None}

# (label, traversal list, attributes (made anew for each walk), entries after (number, class))
WALKER_CASES = [
    ("in place", [("a", IT.dp_plain_obj)], lambda: {"a": 5}, ("a", 5)),
    ("in place false", [("a", IT.dp_plain_obj)], lambda: {"a": 0}, ()),
    ("in place empty str", [("a", IT.dp_string)], lambda: {"a": ""}, ()),
    ("in place empty tuple", [("a", IT.dp_plain_obj)], lambda: {"a": ()}, ()),
    ("None skipped", [("a", IT.dp_plain_obj), ("b", IT.dp_clauseelement)], lambda: {"a": None}, ()),
    ("nested", [("c", IT.dp_clauseelement)], lambda: {"c": Leaf(v=1)}, ("c", leaf_key(1, 1))),
    ("nested false value", [("c", IT.dp_clauseelement)], lambda: {"c": Falsy()}, ("c", ("falsy",))),
    ("static", [("s", T.STATIC_CACHE_KEY)], lambda: {"s": Static(("k", 1))}, ("s", ("k", 1))),
    ("static false value", [("s", T.STATIC_CACHE_KEY)], lambda: {"s": Falsy()}, ("s", ("static",))),
    ("static None key", [("s", T.STATIC_CACHE_KEY)], lambda: {"s": Static(None)}, ("s", None)),
    ("propagate", [("p", IT.dp_propagate_attrs)],
     lambda: {"p": {"compile_state_plugin": "orm", "plugin_subject": Leaf(v=2)}}, ("p", "orm", leaf_key(1, 2))),
    ("propagate no subject", [("p", IT.dp_propagate_attrs)], lambda: {"p": PLAIN_PROPS}, ("p", "orm", None)),
    ("propagate empty", [("p", IT.dp_propagate_attrs)], lambda: {"p": {}}, ()),
    ("anon label", [("n", IT.dp_anon_name)], lambda: {"n": _anonymous_label("%(4 x)s_1")}, ("n", "1_1")),
    ("anon label subclass", [("n", IT.dp_anon_name)], lambda: {"n": Label("%(a)s")}, ("n", "1")),
    ("anon plain str", [("n", IT.dp_anon_name)], lambda: {"n": "%(a)s"}, ("n", "%(a)s")),
    ("anon false label", [("n", IT.dp_anon_name)], lambda: {"n": _anonymous_label("")}, ("n", "")),
    ("list", [("l", IT.dp_clauseelement_list)], lambda: {"l": [Leaf(v=1), Leaf(v=2)]},
     ("l", (leaf_key(1, 1), leaf_key(2, 2)))),
    ("tuple", [("l", IT.dp_clauseelement_tuple)], lambda: {"l": (Leaf(v=3),)}, ("l", (leaf_key(1, 3),))),
    ("empty list", [("l", IT.dp_clauseelement_list)], lambda: {"l": []}, ()),
    ("other iterable", [("l", IT.dp_memoized_select_entities)], lambda: {"l": {Leaf(v=4): 1}},
     ("l", (leaf_key(1, 4),))),
    ("method", [("x", pair_entries)], lambda: {"x": 3}, ("x", 6, "E")),
    ("method empty", [("x", lambda *a: ())], lambda: {"x": 3}, ()),
    ("method false value", [("x", pair_entries)], lambda: {"x": 0}, ()),
    ("annotations made", [("ann", IT.dp_annotations_key)], lambda: {"ann": 1}, ("made", 1)),
    ("annotations static", [("ann", IT.dp_annotations_key)], lambda: {"ann": 1}, ("s1", "s2")),
    ("annotations false", [("ann", IT.dp_annotations_key)], lambda: {"ann": 0}, ()),
]

ANNOTATIONS = {
    "annotations made": {"_gen_static_annotations_cache_key": 0,
                         "_gen_annotations_cache_key": lambda self, am: ("made", len(am))},
    "annotations static": {"_gen_static_annotations_cache_key": "yes", "_annotations_cache_key": ["s1", "s2"]},
}


@pytest.mark.parametrize("label, internals, attrs, expected", WALKER_CASES, ids=[c[0] for c in WALKER_CASES])
def test_step_kinds(label, internals, attrs, expected):
    cls = element_class(*internals, **ANNOTATIONS.get(label, {}))
    am = anon_map()
    assert gen(cls(**attrs()), am) == (0, cls) + expected
    assert reference_key(cls(**attrs()), anon_map(), []) == (0, cls) + expected


def test_first_and_second_call():
    E = element_class()
    e = E()
    am = anon_map()
    assert gen(e, am) == (0, E)
    assert dict(am) == {id(e): 0}
    assert gen(e, am) == (0, E) and dict(am) == {id(e): 0}
    assert gen(E(), am)[0] == 1


def test_cycles_and_shared_children():
    E = element_class(("a", IT.dp_clauseelement), ("b", IT.dp_clauseelement_list))
    e = E()
    e.a = e
    e.b = [e, e]
    assert gen(e) == (0, E, "a", (0, E), "b", ((0, E), (0, E)))
    child = E()
    parent = E(a=child, b=[child])
    assert gen(parent) == (0, E, "a", (1, E), "b", ((1, E),))


def test_plan_is_built_once_and_found_in_the_class_namespace():
    calls = []

    class E(Element):
        _traverse_internals = [("a", IT.dp_plain_obj)]

        @classmethod
        def _generate_cache_attrs(cls):
            calls.append(cls)
            return super()._generate_cache_attrs()

    assert gen(E(a=1)) == (0, E, "a", 1) and gen(E(a=2)) == (0, E, "a", 2)
    assert calls == [E] and isinstance(E.__dict__[PLAN], ClassAttrs)

    class Sub(E):
        pass

    assert gen(Sub(a=3)) == (0, Sub, "a", 3)
    assert calls == [E, Sub]  # the base's plan is not used
    assert Sub.__dict__[PLAN] is not E.__dict__[PLAN]


def test_plan_of_a_class_with_another_metaclass():
    import abc

    class E(Element, metaclass=abc.ABCMeta):
        _traverse_internals = [("a", IT.dp_plain_obj)]

    assert gen(E(a=1)) == (0, E, "a", 1)
    assert isinstance(E.__dict__[PLAN], ClassAttrs)

    class OwnDict(type):
        @property
        def __dict__(cls):
            return {"_generated_cache_key_traversal": ClassAttrs([AttrInfo(0, "b")], int)}

    F = OwnDict("F", (Element,), {})
    assert gen(F(b=2)) == (0, F, "b", 2)

    class BadDict(type):
        @property
        def __dict__(cls):
            raise ZeroDivisionError("dict")

    G = BadDict("G", (Element,), {})
    with pytest.raises(ZeroDivisionError) as info:
        gen(G())
    assert entries(info) == [(WALKER, 48)]

    class KeyErrorSub(type):
        @property
        def __dict__(cls):
            class D:
                def __getitem__(self, key):
                    raise LookupErrorSub(key)
            return D()

    class LookupErrorSub(KeyError):
        pass

    H = KeyErrorSub("H", (Element,), {"_traverse_internals": [("c", IT.dp_plain_obj)]})
    assert gen(H(c=3)) == (0, H, "c", 3)


def test_no_cache_plan():
    class E(Element):
        _generated_cache_key_traversal = NO_CACHE

    am = anon_map()
    e = E()
    assert gen(e, am) is None
    assert dict(am) == {id(e): 0, NO_CACHE: True}
    assert gen(e, am) == (0, E)  # numbered: the short form

    class F(Element):
        @classmethod
        def _generate_cache_attrs(cls):
            return NO_CACHE

    assert gen(F()) is None


def test_static_no_cache_drops_the_key():
    E = element_class(("a", IT.dp_plain_obj), ("s", T.STATIC_CACHE_KEY), ("b", IT.dp_plain_obj))
    am = anon_map()
    assert gen(E(a=1, s=Static(NO_CACHE), b=2), am) is None
    assert am[NO_CACHE] is True and len(am) == 2
    Outer = element_class(("c", IT.dp_clauseelement), ("d", IT.dp_plain_obj))
    am = anon_map()
    assert gen(Outer(c=E(s=Static(NO_CACHE)), d=4), am) == (0, Outer, "c", None, "d", 4)
    assert am[NO_CACHE] is True


@pytest.mark.parametrize("plan, message", [
    ([AttrInfo(0, "a")], r"^Cannot convert list to velmora.sql._digestwalk.ClassAttrs$"),
    (None, r"^Cannot convert NoneType to velmora.sql._digestwalk.ClassAttrs$"),
    (ClassAttrs.__new__(ClassAttrs), r"^'NoneType' object is not iterable$"),
    (ClassAttrs([None], int), r"^Cannot convert NoneType to velmora.sql._digestwalk.AttrInfo$"),
    (ClassAttrs(["a"], int), r"^Cannot convert str to velmora.sql._digestwalk.AttrInfo$"),
    (ClassAttrs([AttrInfo(7, "a")], int),
     r"^Cannot convert velmora.sql._digestwalk.AttrInfo to velmora.sql._digestwalk.AttrInfoMethod$"),
    (ClassAttrs([AttrInfoMethod("a", None)], int), r"'NoneType' object is not callable"),
    (ClassAttrs([AttrInfoMethod("a", lambda *a: 5)], int), r"'int' object is not iterable"),
    (ClassAttrs([AttrInfo.__new__(AttrInfo)], int), r"attribute name must be string"),
])
def test_malformed_plans(plan, message):
    class E(Element):
        pass

    E._generated_cache_key_traversal = plan
    am = anon_map()
    e = E()
    e.a = 1
    with pytest.raises(TypeError, match=message) as info:
        gen(e, am)
    assert len(entries(info)) == 1 and entries(info)[0][0] == WALKER
    assert dict(am) == {id(e): 0}  # numbered before the walk


@pytest.mark.parametrize("kind", [8, 9, -3, 2**31 - 1])
def test_unknown_kind(kind):
    class E(Element):
        _generated_cache_key_traversal = ClassAttrs([AttrInfo(kind, "a")], int)

    with pytest.raises(NotImplementedError, match=rf"^Unknown kind {kind}$") as info:
        gen(E(a=1))
    assert entries(info) == [(WALKER, 94)]
    assert gen(E(a=None)) == (0, E)
    assert gen(E(a=0)) == (0, E)  # false values stop before the kind is looked at


def test_nested_none_result_and_errors():
    class NoKey:
        def _gen_cache_key(self, am, bindparams):
            return None

    E = element_class(("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list))
    assert gen(E(c=NoKey(), l=[NoKey()])) == (0, E, "c", None, "l", (None,))
    with pytest.raises(AttributeError, match="_gen_cache_key") as info:
        gen(E(c=5))
    assert entries(info) == [(WALKER, 72)]
    Inner = element_class(("x", IT.dp_clauseelement))
    with pytest.raises(AttributeError) as info:
        gen(E(c=Inner(x=object())))
    assert entries(info) == [(WALKER, 72), (WALKER, 72)]


def test_missing_attribute():
    class E(Element):
        _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "missing")], int)

    with pytest.raises(AttributeError, match="missing") as info:
        gen(E())
    assert entries(info) == [(WALKER, 59)]


def test_propagate_attrs_errors():
    E = element_class(("p", IT.dp_propagate_attrs))
    with pytest.raises(KeyError, match="compile_state_plugin"):
        gen(E(p={"plugin_subject": None}))
    with pytest.raises(KeyError, match="plugin_subject"):
        gen(E(p={"compile_state_plugin": 1}))

    class Missing(dict):
        def __missing__(self, key):
            return key.upper() if key == "compile_state_plugin" else ""

    # a mapping's own item access; a false plugin_subject gives None
    assert gen(E(p=Missing(x=1))) == (0, E, "p", "COMPILE_STATE_PLUGIN", None)


def test_anon_name_without_label():
    class E(Element):
        _generated_cache_key_traversal = ClassAttrs.__new__(ClassAttrs)

    E._generated_cache_key_traversal.__setstate__((None, (AttrInfo(4, "n"),)))
    label = _anonymous_label("%(x)s")
    assert gen(E(n=label)) == (0, E, "n", label)

    class Pretender:
        __class__ = _anonymous_label  # the class of the value is what counts

        def apply_map(self, am):
            raise AssertionError

    F = element_class(("n", IT.dp_anon_name))
    p = Pretender()
    assert gen(F(n=p)) == (0, F, "n", p)


def test_method_step_arguments():
    seen = []

    class Handler:
        def method(self, *args):
            seen.append(args)
            return iter([len(args)])

    h = Handler()
    E = element_class(("x", h.method))
    am, bp = anon_map(), []
    e = E(x="v")
    assert e._gen_cache_key(am, bp) == (0, E, 5)
    assert seen == [("x", "v", e, am, bp)]


@pytest.mark.parametrize("am, bindparams, message, note", [
    ({}, [], r"^Argument 'am' has incorrect type \(expected velmora.sql._labelmaps.anon_map, got dict\)$", False),
    (None, [], r"got NoneType\)$", False),
    (anon_map(), (), r"^Argument 'bindparams' has incorrect type \(expected list, got tuple\)$", False),
    (anon_map(), None, r"got NoneType\)$", False),
    (anon_map(), ListSub(), r"got ListSub\)", True),
    (5, None, r"^Argument 'am'", False),  # am is checked first
])
def test_walker_argument_checks(am, bindparams, message, note):
    with pytest.raises(TypeError, match=message) as info:
        Element()._gen_cache_key(am, bindparams)
    assert bool(getattr(info.value, "__notes__", None)) is note
    assert entries(info) == [(WALKER, 34)]


def test_walker_binding():
    e = element_class()()
    assert e._gen_cache_key(am=anon_map(), bindparams=[])[0] == 0
    with pytest.raises(TypeError, match=r"^_gen_cache_key\(\) takes exactly 3 positional arguments \(2 given\)$"):
        e._gen_cache_key(anon_map())
    with pytest.raises(TypeError, match=r"^_gen_cache_key\(\) got an unexpected keyword argument 'x'$"):
        e._gen_cache_key(anon_map(), [], x=1)


def test_bindparams_passed_on_and_untouched():
    seen = []

    class Child:
        def _gen_cache_key(self, am, bindparams):
            seen.append(bindparams)
            return ()

    E = element_class(("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list),
                      ("p", IT.dp_propagate_attrs), ("x", lambda n, o, s, am, bp: seen.append(bp) or ()))
    bp = [1]
    gen(E(c=Child(), l=[Child()], p={"compile_state_plugin": 0, "plugin_subject": Child()}, x=1), None, bp)
    assert len(seen) == 4 and all(s is bp for s in seen) and bp == [1]


def test_anon_map_subclass_overrides_are_not_called():
    class Spy(anon_map):
        calls = []

        def __contains__(self, key):
            Spy.calls.append("contains")
            return False

        def __getitem__(self, key):
            Spy.calls.append("getitem")
            return 99

        def __missing__(self, key):
            Spy.calls.append("missing")
            return 98

        def __setitem__(self, key, value):
            Spy.calls.append(("setitem", key, value))
            dict.__setitem__(self, key, value)

    E = element_class(("c", IT.dp_clauseelement))
    am = Spy()
    child = E()
    e = E(c=child)
    assert gen(e, am) == (0, E, "c", (1, E))
    assert gen(e, am) == (0, E)
    assert Spy.calls == []
    assert dict(am) == {id(e): 0, id(child): 1}

    class F(Element):
        _generated_cache_key_traversal = NO_CACHE

    assert gen(F(), am) is None
    assert Spy.calls == [("setitem", NO_CACHE, True)]


def test_numbers_stay_used_after_a_failure():
    E = element_class(("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement))
    am = anon_map()
    bad = E(a=BoolFails())
    with pytest.raises(ZeroDivisionError) as info:
        gen(E(c=bad), am)
    assert entries(info) == [(WALKER, 72), (WALKER, 74)]
    assert len(am) == 2 and am[id(bad)] == 1


def test_deep_nesting_raises_recursion_error():
    out = run_child(textwrap.dedent("""
        import sys
        sys.path[:0] = [p for p in %r if p not in sys.path]
        from test_digestwalk import element_class, gen, IT
        E = element_class(("c", IT.dp_clauseelement))
        L = element_class(("l", IT.dp_clauseelement_list))
        for cls, attr in ((E, "c"), (L, "l")):
            e = None
            for _ in range(200000):
                e = cls(**{attr: e if cls is E else [e]})
            try:
                gen(e)
            except RecursionError as exc:
                print("RecursionError")
            else:
                print("no error")
        e = None
        for _ in range(100):
            e = E(c=e)
        print(len(str(gen(e))) > 0)
    """) % ([p for p in sys.path if p] + [__file__.rsplit("/", 1)[0]],))
    assert out.split() == ["RecursionError", "RecursionError", "True"]


# ---------------------------------------------------------------------------
# Elements with __slots__ only: attributes read from their slots, nested
# walks of the same walker entered directly


class SlotElement(BaseHasCacheKey):
    __slots__ = ()
    _traverse_internals = []
    _generate_cache_attrs = Element.__dict__["_generate_cache_attrs"]
    __init__ = Element.__init__


def slot_class(*internals, base=SlotElement, name="S", **namespace):
    names = tuple(n for n, _ in internals if n not in namespace)
    return type(name, (base,), {"__slots__": names, "_traverse_internals": list(internals), **namespace})


def test_slots_elements():
    S = slot_class(("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list))
    leaf = S(a=1)
    e = S(a=2, c=leaf, l=[leaf, S(a=3)])
    assert gen(e) == (0, S, "a", 2, "c", (1, S, "a", 1), "l", ((1, S), (2, S, "a", 3)))
    assert gen(e) == reference_key(e, anon_map(), [])
    with pytest.raises(AttributeError) as info:  # an empty slot: the ordinary lookup's error
        gen(S.__new__(S))
    assert entries(info) == [(WALKER, 59)]
    with pytest.raises(ZeroDivisionError) as info:  # a nested walk entered directly
        gen(S(c=S(l=[S(a=BoolFails())])))
    assert entries(info) == [(WALKER, 72), (WALKER, 89), (WALKER, 74)]


def test_slots_element_overrides_are_honoured():
    class Other(SlotElement):
        __slots__ = ()
        _traverse_internals = [("a", IT.dp_string)]

    class Pretending(SlotElement):
        __slots__ = ("a",)
        _traverse_internals = [("a", IT.dp_plain_obj)]

        @property
        def __class__(self):
            return Other

    assert gen(Pretending(a=1)) == (0, Other, "a", 1)
    assert PLAN in Other.__dict__ and PLAN not in Pretending.__dict__

    class Computed(SlotElement):
        __slots__ = ("_a",)
        _traverse_internals = [("a", IT.dp_plain_obj)]
        a = property(lambda self: self._a * 10)

        def __init__(self, a):
            self._a = a

    assert gen(Computed(4)) == (0, Computed, "a", 40)

    class OwnKey(SlotElement):
        __slots__ = ()

        def _gen_cache_key(self, am, bindparams):
            return ("own", super()._gen_cache_key(am, bindparams))

    class Copied:
        __slots__ = ()
        _gen_cache_key = BaseHasCacheKey._gen_cache_key  # not a BaseHasCacheKey: walked all the same
        _generated_cache_key_traversal = ClassAttrs((), _anonymous_label)

    class WithDict(Element):
        pass

    shadowed = WithDict()
    shadowed._gen_cache_key = lambda am, bindparams: "instance"
    P = slot_class(("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list))
    assert gen(P(c=OwnKey(), l=[shadowed])) == (0, P, "c", ("own", (1, OwnKey)), "l", ("instance",))
    assert gen(P(c=Copied())) == (0, P, "c", (1, Copied))


def test_changes_after_a_first_key_are_seen():
    Base = slot_class(("a", IT.dp_plain_obj), ("b", IT.dp_plain_obj), ("c", IT.dp_clauseelement))
    Sub = type("Sub", (Base,), {"__slots__": (), "_traverse_internals": Base._traverse_internals})
    Child = slot_class(("a", IT.dp_plain_obj), name="Child")
    e = Sub(a=1, b=2, c=Child(a=3))
    assert gen(e) == (0, Sub, "a", 1, "b", 2, "c", (1, Child, "a", 3))
    # a step given another name reads that attribute
    step = plan_fields(Sub.__dict__[PLAN])[0][0]
    step.__init__(0, "b")
    assert gen(e)[2:4] == ("b", 2)
    step.__setstate__((0, "a"))
    assert gen(e)[2:4] == ("a", 1)
    # the base replaces a slot's member by a property
    member = Base.__dict__["a"]
    Base.a = property(lambda self: member.__get__(self) * 10)
    assert gen(e)[2:4] == ("a", 10)
    # the class gets a lookup of its own, then loses it
    Sub.__getattribute__ = lambda self, name: "got" if name == "b" else object.__getattribute__(self, name)
    assert gen(e)[2:6] == ("a", 10, "b", "got")
    del Sub.__getattribute__
    assert gen(e)[2:6] == ("a", 10, "b", 2)
    # a nested element's class gets a key of its own
    Child._gen_cache_key = lambda self, am, bindparams: ("own",)
    assert gen(e)[-2:] == ("c", ("own",))
    del Child._gen_cache_key
    assert gen(e)[-2:] == ("c", (1, Child, "a", 3))


# ---------------------------------------------------------------------------
# Any `self`: the walker and the builder's methods are plain functions, so a
# class that is no BaseHasCacheKey (or _BaseCacheKeyTraversal) can borrow
# them, and called through the class they take an object of any type.  The
# walker reads such an object's attributes by the ordinary lookup, or from a
# __slots__ member only of a class whose layout it has checked: a step that
# remembers where one class keeps its attribute never reads another class's
# object there, not even one whose __class__ names the first class.


def borrowing(storage, *internals, name="Foreign"):
    """An element class that is no BaseHasCacheKey: it borrows the walker,
    and keeps the attributes of its plan in its `storage` (an instance dict,
    __slots__ of the same names, or values answered by __getattr__)."""
    ns = {"_traverse_internals": list(internals), "_gen_cache_key": BaseHasCacheKey._gen_cache_key,
          "_generate_cache_attrs": Element.__dict__["_generate_cache_attrs"], "__init__": Element.__init__}
    if storage == "slots":
        ns["__slots__"] = tuple(n for n, _ in internals)
    elif storage == "getattr":
        def __init__(self, **attrs):
            object.__setattr__(self, "values", attrs)

        def __getattr__(self, attr):
            try:
                return self.values[attr]
            except KeyError:
                return None if attr in dict(internals) else object.__getattribute__(self, attr)

        ns.update(__init__=__init__, __getattr__=__getattr__)
    return type(name, (), ns)


@pytest.mark.parametrize("storage", ["dict", "slots", "getattr"])
def test_walker_borrowed_by_an_unrelated_class(storage):
    F = borrowing(storage, ("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list))
    assert not issubclass(F, BaseHasCacheKey)
    leaf = F(a=1)
    e = F(a=2, c=leaf, l=[leaf, F(a=3)])
    assert gen(e) == (0, F, "a", 2, "c", (1, F, "a", 1), "l", ((1, F), (2, F, "a", 3)))
    assert gen(e) == reference_key(e, anon_map(), [])
    # nested in an element, and holding one
    S = slot_class(("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement))
    assert gen(S(c=F(c=S(a=4)))) == (0, S, "c", (1, F, "c", (2, S, "a", 4)))


@pytest.mark.parametrize("storage", ["dict", "slots", "getattr"])
def test_walker_called_through_the_class_with_an_unrelated_object(storage):
    F = borrowing(storage, ("a", IT.dp_plain_obj))
    am, one, two = anon_map(), F(a=1), F(a=2)
    assert BaseHasCacheKey._gen_cache_key(one, am, []) == (0, F, "a", 1)
    assert BaseHasCacheKey._gen_cache_key(self=two, am=am, bindparams=[]) == (1, F, "a", 2)


def test_walker_called_through_the_class_with_a_foreign_object_without_a_plan():
    am = anon_map()
    with pytest.raises(AttributeError, match="type object 'int' has no attribute '_generate_cache_attrs'") as info:
        BaseHasCacheKey._gen_cache_key(5, am, [])
    assert entries(info) == [(WALKER, 50)]
    assert dict(am) == {id(5): 0}


# The walker first keys an element whose class keeps `a` deep in its
# __slots__, so that the step remembers where; then objects of other layouts
# read by the same steps.  A read at the remembered place would be past the
# end of the smaller objects (an ASan report, or garbage).
LAYOUT_CASE = """
    import sys
    sys.path[:0] = %r
    from test_digestwalk import *

    internals = [("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement)]
    Wide = slot_class(*internals, name="Wide", __slots__=tuple(f"x{i}" for i in range(16)) + ("c", "a"))
    gen(Wide(a="wide"))
    plan = Wide.__dict__[PLAN]

    class Narrow:  # the same names, another layout, the same plan object
        __slots__ = ("c", "a")
        _traverse_internals = internals
        _generated_cache_key_traversal = plan
        _gen_cache_key = BaseHasCacheKey._gen_cache_key
        __init__ = Element.__init__

    class Pretender(Narrow):  # says it is a Wide
        __slots__ = ()
        __class__ = property(lambda self: Wide)

    class Answering:  # the names found by __getattr__
        _generated_cache_key_traversal = plan
        def __getattr__(self, name):
            return {"a": "answered"}.get(name)

    class Keeping:  # the names in an instance dict
        _traverse_internals = internals
        _generated_cache_key_traversal = plan
        __init__ = Element.__init__

    def show(key):
        return tuple(show(k) for k in key) if type(key) is tuple else getattr(key, "__name__", key)

    objects = [Narrow(a="narrow", c=Narrow(a="inner")), Pretender(a="pretender"), Answering(),
               Keeping(a="kept", c=Pretender(a="nested"))]
    for obj in objects * 2:
        print(show(BaseHasCacheKey._gen_cache_key(obj, anon_map(), [])))
"""


def test_walker_reads_each_object_by_its_own_layout():
    out = run_child(textwrap.dedent(LAYOUT_CASE % ([p for p in sys.path if p] + [__file__.rsplit("/", 1)[0]],)))
    assert out.splitlines() == [
        "(0, 'Narrow', 'a', 'narrow', 'c', (1, 'Narrow', 'a', 'inner'))",
        "(0, 'Wide', 'a', 'pretender')",
        "(0, 'Answering', 'a', 'answered')",
        "(0, 'Keeping', 'a', 'kept', 'c', (1, 'Wide', 'a', 'nested'))",
    ] * 2


class Builder:
    """No _BaseCacheKeyTraversal: it borrows the builder's two methods."""

    dispatch = Traversal.dispatch
    generate_class_attrs = _BaseCacheKeyTraversal.generate_class_attrs
    _generate_class_attrs = _BaseCacheKeyTraversal._generate_class_attrs


class AnsweringBuilder:
    """Its dispatch found by __getattr__."""

    def __getattr__(self, name):
        if name == "dispatch":
            return lambda sym: DISPATCH.get(sym, sym)
        raise AttributeError(name)


def test_builder_borrowed_by_an_unrelated_class():
    class Target:
        pass

    internals = [("a", IT.dp_plain_obj), ("b", None), ("c", IT.dp_clauseelement)]
    plan = Builder().generate_class_attrs(Target, internals, "p")
    assert Target.p is plan and type(plan) is ClassAttrs
    assert [step_fields(st) for st in plan_fields(plan)[0]] == [(0, "a", None), (1, "c", None)]


@pytest.mark.parametrize("builder", [Builder(), AnsweringBuilder(), TRAVERSAL], ids=["borrowing", "getattr", "subclass"])
def test_builder_called_through_the_class_with_any_object(builder):
    plan = _BaseCacheKeyTraversal._generate_class_attrs(builder, [("a", IT.dp_anon_name)])
    assert [step_fields(st) for st in plan_fields(plan)[0]] == [(4, "a", None)]
    assert plan_fields(_BaseCacheKeyTraversal._generate_class_attrs(5, []))[0] == ()  # nothing to dispatch


@pytest.mark.parametrize("call, missing", [
    (lambda: _BaseCacheKeyTraversal._generate_class_attrs(5, [("a", IT.dp_plain_obj)]), "dispatch"),
    (lambda: _BaseCacheKeyTraversal.generate_class_attrs(5, int, [], "p"), "_generate_class_attrs"),
    (lambda: _BaseCacheKeyTraversal.generate_class_attrs(AnsweringBuilder(), int, [], "p"),
     "_generate_class_attrs"),
])
def test_builder_called_through_the_class_with_an_object_that_lacks_a_method(call, missing):
    with pytest.raises(AttributeError, match=missing):
        call()


# ---------------------------------------------------------------------------
# Hostile hosts: objects that change the plan, the step, the map or a list
# while a key is made


def test_attribute_that_replaces_the_plan_and_its_steps():
    class E(Element):
        _traverse_internals = [("a", IT.dp_plain_obj), ("b", IT.dp_plain_obj), ("c", IT.dp_plain_obj)]

        @property
        def a(self):
            plan = type(self).__dict__[PLAN]
            plan_fields(plan)[0][0].__init__(1, "zz")  # this very step: another kind and name
            plan.__init__((), int)
            del type(self)._generated_cache_key_traversal
            gc.collect()
            return Falsy()

        b = 2
        c = 3

    E.__init__ = lambda self: None
    # the kind is the step's when its value is tested (now 1: the value's own
    # key), the name the one the value was read by; the old plan's steps go on
    expected = (0, E, "a", ("falsy",), "b", 2, "c", 3)
    assert gen(E()) == expected
    assert gen(E()) == expected  # rebuilt from the traversal list; "a" changes the steps again


def test_traversal_list_changed_while_the_first_key_is_made():
    class Changing(Traversal):
        def dispatch(self, visit_symbol):
            internals = E._traverse_internals
            if len(internals) < 4:
                internals.append((f"x{len(internals)}", IT.dp_plain_obj))
            else:
                internals.clear()
            return super().dispatch(visit_symbol)

    changing = Changing()

    class E(Element):
        _traverse_internals = [("a", IT.dp_plain_obj)]

        @classmethod
        def _generate_cache_attrs(cls):
            return changing.generate_class_attrs(cls, cls._traverse_internals, PLAN)

    e = E(a=1, x1=2, x2=3, x3=4)
    assert gen(e) == (0, E, "a", 1, "x1", 2, "x2", 3, "x3", 4)
    assert E._traverse_internals == [] and gen(e)[2:] == ("a", 1, "x1", 2, "x2", 3, "x3", 4)


def test_method_step_that_reinitialises_itself():
    def meth(name, obj, parent, am, bindparams):
        step = plan_fields(type(parent).__dict__[PLAN])[0][0]
        step.__init__("other", None)
        gc.collect()
        return (name, obj)

    E = element_class(("x", meth))
    assert gen(E(x=1)) == (0, E, "x", 1)


def test_list_changed_while_its_items_make_keys():
    class Clearing:
        def __init__(self, target):
            self.target = target

        def _gen_cache_key(self, am, bindparams):
            self.target.clear()
            gc.collect()
            return ("cleared",)

    class Growing:
        def __init__(self, target):
            self.target = target

        def _gen_cache_key(self, am, bindparams):
            if len(self.target) < 5:
                self.target.append(Growing(self.target))
            return len(self.target)

    E = element_class(("l", IT.dp_clauseelement_list))
    items = []
    items += [Clearing(items), Clearing(items), Clearing(items)]
    assert gen(E(l=items)) == (0, E, "l", (("cleared",),))
    items = []
    items.append(Growing(items))
    assert gen(E(l=items)) == (0, E, "l", (2, 3, 4, 5, 5))


def test_map_changed_while_keys_are_made():
    class Clearing:
        def _gen_cache_key(self, am, bindparams):
            am.clear()
            return "c"

    E = element_class(("a", IT.dp_clauseelement), ("b", IT.dp_clauseelement))
    child = E()
    am = anon_map()
    assert gen(E(a=Clearing(), b=child), am) == (0, E, "a", "c", "b", (1, E))
    assert dict(am) == {id(child): 1}


class CollidingKey:
    """A key of the map that hashes like an object's identity number; its
    comparison raises, or empties the map."""

    def __init__(self, target, mode):
        self.target, self.mode = target, mode

    def __hash__(self):
        return hash(id(self.target))

    def __eq__(self, other):
        if self.mode == "raise":
            raise ZeroDivisionError("eq")
        self.mode = "done"
        self.am.clear()
        return False


@pytest.mark.parametrize("mode", ["raise", "clear"])
def test_map_key_whose_comparison_misbehaves(mode):
    E = element_class(("a", IT.dp_plain_obj))
    e = E(a=1)
    am = anon_map()
    key = CollidingKey(e, mode)
    key.am = am
    am[key] = "x"
    if mode == "raise":
        with pytest.raises(ZeroDivisionError) as info:
            gen(e, am)
        assert entries(info) == [(WALKER, 42)]
        assert dict.__len__(am) == 1
    else:
        assert gen(e, am)[2:] == ("a", 1)
        assert id(e) in am


@pytest.mark.parametrize("value, exc", [
    (BoolFails(), ZeroDivisionError),
    (type("BadBool", (), {"__bool__": lambda self: 2})(), TypeError),
    (type("BadLen", (), {"__len__": lambda self: -1})(), ValueError),
])
def test_truth_errors(value, exc):
    for internals in ([("a", IT.dp_plain_obj)], [("a", IT.dp_clauseelement_list)], [("a", handle)],
                      [("a", IT.dp_propagate_attrs)], [("a", IT.dp_annotations_key)]):
        with pytest.raises(exc) as info:
            gen(element_class(*internals)(a=value))
        assert entries(info) == [(WALKER, 74)]


# Random trees: the native walker against the interpreter-code walker, also
# with values that raise from their truth test or their key.

KINDS = [
    ("plain", IT.dp_plain_obj), ("child", IT.dp_clauseelement), ("static", T.STATIC_CACHE_KEY),
    ("props", IT.dp_propagate_attrs), ("anon", IT.dp_anon_name), ("ann", IT.dp_annotations_key),
    ("items", IT.dp_clauseelement_list), ("meth", handle),
]


class Node(Element):
    _traverse_internals = KINDS
    _gen_static_annotations_cache_key = False

    def _gen_annotations_cache_key(self, am):
        return ("ann", len(am))


class StaticNode(Node):
    _traverse_internals = KINDS[:3] + [("ann", IT.dp_annotations_key)]
    _gen_static_annotations_cache_key = True
    _annotations_cache_key = ("static-ann",)


class NoCacheNode(Element):
    _generated_cache_key_traversal = NO_CACHE


class SlotNode(SlotElement):
    __slots__ = tuple(n for n, _ in KINDS)
    _traverse_internals = KINDS
    _gen_static_annotations_cache_key = False
    _gen_annotations_cache_key = Node._gen_annotations_cache_key


class Raising:
    def __init__(self, where):
        self.where = where

    def __bool__(self):
        if self.where == "bool":
            raise ZeroDivisionError("bool")
        return True

    def __iter__(self):
        if self.where == "iter":
            raise ZeroDivisionError("iter")
        return iter(())

    def _gen_cache_key(self, am, bindparams):
        raise ZeroDivisionError("key")

    def __getitem__(self, key):
        raise KeyError(key)

    @property
    def _static_cache_key(self):
        raise ZeroDivisionError("static")

    def apply_map(self, am):
        raise ZeroDivisionError("apply")

    def __eq__(self, other):  # for comparing two keys made from two equal trees
        return isinstance(other, Raising) and other.where == self.where

    def __hash__(self):
        return hash(self.where)


PLAIN = st.one_of(st.none(), st.integers(-3, 3), st.text(max_size=2), st.just(()), st.tuples(st.integers()))


@st.composite
def trees(draw):
    """A list of node shapes; references between nodes are by index, so
    shared children and cycles occur."""
    n = draw(st.integers(1, 6))
    shapes = []
    for _ in range(n):
        shape = {"class": draw(st.sampled_from(["node", "slots", "slots", "static", "nocache"]))}
        ref = st.one_of(st.none(), st.integers(0, n - 1), st.sampled_from(["bool", "iter", "key", "static",
                                                                          "apply"]))
        shape["plain"] = draw(st.one_of(PLAIN, st.just("raise:bool")))
        shape["child"] = draw(ref)
        shape["static"] = draw(st.one_of(st.none(), st.just("nocache"), PLAIN, st.just("raise:static")))
        shape["props"] = draw(st.one_of(st.none(), st.just({}), st.tuples(PLAIN, ref)))
        shape["anon"] = draw(st.one_of(st.none(), st.just("label"), st.text(max_size=2), st.just("raise:apply")))
        shape["ann"] = draw(st.one_of(st.none(), st.integers(0, 1)))
        shape["items"] = draw(st.one_of(st.none(), st.lists(ref, max_size=3), st.just("raise:iter")))
        shape["meth"] = draw(st.one_of(st.none(), st.integers(0, 2)))
        shapes.append(shape)
    return shapes


def make_tree(shapes):
    classes = {"node": Node, "slots": SlotNode, "static": StaticNode, "nocache": NoCacheNode}
    nodes = [classes[s["class"]]() for s in shapes]

    def ref(v):
        if v is None:
            return None
        return nodes[v] if isinstance(v, int) else Raising(v)

    def value(v):
        if isinstance(v, str) and v.startswith("raise:"):
            return Raising(v[6:])
        return v

    for node, s in zip(nodes, shapes):
        node.plain = value(s["plain"])
        node.child = ref(s["child"])
        static = value(s["static"])
        node.static = None if s["static"] is None else Static(NO_CACHE) if static == "nocache" else (
            static if isinstance(static, Raising) else Static(static))
        props = s["props"]
        node.props = props if not isinstance(props, tuple) else {
            "compile_state_plugin": props[0], "plugin_subject": ref(props[1])}
        anon = value(s["anon"])
        node.anon = _anonymous_label("%(n)s!") if anon == "label" else anon
        node.ann = s["ann"]
        items = value(s["items"])
        node.items = items if not isinstance(items, list) else [ref(i) for i in items if i is not None]
        node.meth = s["meth"]
    return nodes[0]


def outcome(fn, root, am):
    try:
        result = fn(root, am, [])
    except Exception as e:
        return ("raises", type(e), str(e), dict(am))
    return ("key", result, dict(am))


@settings(max_examples=150, deadline=None)
@given(trees())
def test_random_trees_match_the_interpreter_walker(shapes):
    native = outcome(lambda r, am, bp: r._gen_cache_key(am, bp), make_tree(shapes), anon_map())
    reference = outcome(reference_key, make_tree(shapes), anon_map())
    # identity numbers differ between the two trees: compare the map's values
    strip = lambda o: o[:-1] + (sorted(map(repr, o[-1].values())),)  # noqa: E731
    assert strip(native) == strip(reference)


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)

LeakE = element_class(("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list),
                      ("n", IT.dp_anon_name), ("s", T.STATIC_CACHE_KEY), ("p", IT.dp_propagate_attrs),
                      ("x", handle), name="LeakE")


class LeakNoCache(Element):
    _generated_cache_key_traversal = NO_CACHE


def leak_tree():
    leaf = LeakE(a=1)
    return LeakE(a="x", c=leaf, l=[leaf, LeakE(a=2)], n=_anonymous_label("%(q)s"), s=Static(3),
                 p={"compile_state_plugin": 1, "plugin_subject": leaf}, x=2)


LeakS = slot_class(("a", IT.dp_plain_obj), ("c", IT.dp_clauseelement), ("l", IT.dp_clauseelement_list),
                   name="LeakS")


class LeakTarget:
    pass


class LeakListing(Traversal):
    def _generate_class_attrs(self, internal_dispatch):
        return [1]


class BadPlan(Element):
    _generated_cache_key_traversal = ClassAttrs([AttrInfo(9, "a")], int)


LEAK_CALLS = {
    "walk": lambda: (gen(leak_tree()), gen(LeakNoCache()), gen(LeakE(s=Static(NO_CACHE)))),
    "walk slots": lambda: (gen(LeakS(a=1, c=LeakS(a=2), l=[LeakS()])),
                           raises(AttributeError, gen, LeakS.__new__(LeakS))()),
    "walk short form": lambda: [gen(e, am) for am in [anon_map()] for e in [LeakE()] * 3],
    "walk errors": lambda: (raises(NotImplementedError, gen, BadPlan(a=1))(),
                            raises(ZeroDivisionError, gen, LeakE(a=BoolFails()))(),
                            raises(TypeError, LeakE()._gen_cache_key, None, [])(),
                            raises(TypeError, LeakE()._gen_cache_key, anon_map(), ())(),
                            raises(TypeError, LeakE()._gen_cache_key, anon_map())()),
    "build": lambda: (build(KINDS), TRAVERSAL.generate_class_attrs(type("X", (), {}), KINDS, "p")),
    "build errors": lambda: (raises(ValueError, build, [("a",)])(),
                             raises(NotImplementedError, build, [("a", IT.dp_named_ddl_element)])(),
                             raises(TypeError, build, [(1, IT.dp_plain_obj)])(),
                             raises(TypeError, build, 5)()),
    "generate errors": lambda: (raises(TypeError, TRAVERSAL.generate_class_attrs, LeakTarget, [], StrSub("p"))(),
                                raises(TypeError, LeakListing().generate_class_attrs, LeakTarget, [], "p")(),
                                raises(ValueError, TRAVERSAL.generate_class_attrs, LeakTarget, [("a",)], "p")()),
    "construct": lambda: (AttrInfo(1, "a"), AttrInfo(kind=2.5, name="b"), AttrInfoMethod("m", len),
                          ClassAttrs([AttrInfo(0, "a")], int), ClassAttrs((), int), type("S", (AttrInfo,), {})(1, "s")),
    "construct errors": lambda: (raises(OverflowError, AttrInfo, 2**31, "a")(),
                                 raises(TypeError, AttrInfo, 1, None)(),
                                 raises(TypeError, AttrInfo, IntOnly("x"), "a")(),
                                 raises(TypeError, ClassAttrs, (), None)(),
                                 raises(TypeError, ClassAttrs, 5, int)(),
                                 raises(TypeError, AttrInfoMethod)()),
    "pickling": lambda: [pickle.loads(pickle.dumps(o, 2)) for o in plan_objects().values()],
    "pickling errors": lambda: (raises(pickle.PickleError, m.__rt_unpickle_AttrInfo, AttrInfo, 1, None)(),
                                raises(TypeError, AttrInfo(1, "a").__setstate__, (1, 2))(),
                                raises(TypeError, ClassAttrs(() , int).__setstate__, (int, []))()),
}


@pytest.mark.parametrize("name", list(LEAK_CALLS))
def test_no_reference_leaks(name):
    check_leaks(LEAK_CALLS[name])


# ---------------------------------------------------------------------------
# Hostile class dictionaries: a class changed while the walker looks a name up
#
# Looking a name up on a class compares it with the keys of the dictionaries
# along the class's method resolution order; a key of a str subclass compares
# by interpreter code, which can change the class, or the object's class,
# while the lookup runs.  The key made then is what the interpreter's own
# attribute lookup would give, and nothing found by such a lookup is
# remembered under the tag the class has afterwards, so later keys follow the
# class as it is.  Each case runs in a fresh interpreter (whose caches hold
# nothing of other tests) and prints the walker's key and the one that
# attribute reads by interpreter code give.

CHANGED_WHILE_LOOKED_UP = {
    # the step's attribute is a __slots__ member of a base; the lookup of the
    # name shadows it with a property on the class itself
    "slot member shadowed": """
        def change(_):
            E.a = property(lambda self: "property")
            getattr(E, "tagged_again", None)
        S = type("S", (BaseHasCacheKey,), {hostile_str("a", hook, times=10**9): None, "__slots__": ("a",)})
        class E(S):
            __slots__ = ()
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "a")], int)
        e = E()
        e.a = "slot"
        first_key(e)
        show(e._gen_cache_key(anon_map(), []), (E, "a", e.a))
    """,
    # the class keeps object's __class__; the lookup of __class__ gives the
    # class a base whose __class__ is a property
    "class given a __class__ property": """
        def change(_):
            E.__bases__ = (Faking,)
            getattr(E, "tagged_again", None)
        S = type("S", (BaseHasCacheKey,), {hostile_str("__class__", hook, times=10**9): None})
        class F:
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "a")], int)
        class Faking(S):
            __class__ = property(lambda self: F)
        class E(S):
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "a")], int)
        e = E()
        e.a = 1
        first_key(e)
        show(e._gen_cache_key(anon_map(), []), (F, "a", 1))
    """,
    # the lookup of __class__ gives the object itself another class: its
    # __class__ is that one, whose plan is then walked
    "object given another class": """
        def change(_):
            e.__class__ = F
        S = type("S", (BaseHasCacheKey,), {hostile_str("__class__", hook, times=10**9): None})
        class E(S):
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "a")], int)
        class F(S):
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "b")], int)
        e = E()
        e.a, e.b = 1, 2
        show(first_key(e), (F, "b", 2))
    """,
    # a nested element's class holds the walker; the lookup of
    # _gen_cache_key gives the class a method of its own, which later walks
    # call as the interpreter would
    "nested walker replaced": """
        def change(_):
            N._gen_cache_key = lambda self, am, bindparams: ("replaced",)
            getattr(N, "tagged_again", None)
        S = type("S", (BaseHasCacheKey,), {hostile_str("_gen_cache_key", hook, times=10**9): None,
                                           "__slots__": ()})
        class N(S):  # no instance dict: the walker may walk it natively
            __slots__ = ("a",)
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(0, "a")], int)
        class E(BaseHasCacheKey):
            __slots__ = ("child",)
            _generated_cache_key_traversal = ClassAttrs([AttrInfo(1, "child")], int)
        e = E()
        e.child = N()
        e.child.a = 1
        first_key(e)
        show(e._gen_cache_key(anon_map(), []), (E, "child", ("replaced",)))
    """,
}

CHANGED_PRELUDE = """
from hostile import hostile_str
from velmora.sql._digestwalk import AttrInfo, BaseHasCacheKey, ClassAttrs
from velmora.sql._labelmaps import anon_map

armed = []
def hook(s):
    if armed:  # the change runs once, inside the walk of first_key
        armed.pop()
        change(s)

def first_key(e):
    type(e).untag = 1  # the next lookup is not answered from the interpreter's type cache
    armed.append(True)
    key = e._gen_cache_key(anon_map(), [])
    assert not armed, "the class did not change during the walk"
    return key

def show(key, expected):
    print(repr((key[1].__name__,) + key[2:]))
    print(repr((expected[0].__name__,) + expected[1:]))
"""


@pytest.mark.parametrize("case", list(CHANGED_WHILE_LOOKED_UP))
def test_class_changed_while_the_walker_looks_a_name_up(case):
    out = run_child(CHANGED_PRELUDE + textwrap.dedent(CHANGED_WHILE_LOOKED_UP[case]))
    got, expected = out.splitlines()
    assert got == expected
