"""BaseRow: construction, fields, access, immutability and pickling."""

import copy
import gc
import pickle
import textwrap
import traceback

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from leakcheck import check_leaks, raises
from support import run_child
from velmora.engine import _recordbase
from velmora.engine._recordbase import BaseRow, rowproxy_reconstructor
from velmora.engine.row import Row


class Parent:
    """Result metadata as rows see it: a key-to-index dict and _key_not_found."""

    def __init__(self, key_to_index=None, returns=False, record=True):
        self._key_to_index = {"a": 0, "b": None} if key_to_index is None else key_to_index
        self.returns = returns
        self.calls = [] if record else None

    def _key_not_found(self, key, attribute):
        if self.calls is not None:
            self.calls.append((key, attribute))
        if not self.returns:
            raise AttributeError(f"no key {key!r}") if attribute else KeyError(key)

    def __reduce__(self):
        return (Parent, (self._key_to_index,))


@pytest.fixture
def parent():
    return Parent()


@pytest.fixture
def row(parent):
    return BaseRow(parent, None, parent._key_to_index, (10,))


def empty_row():
    return BaseRow.__new__(BaseRow)


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


# ---------------------------------------------------------------------------
# Construction


def test_exact_tuple_is_stored_as_is(parent):
    data = (1, 2)
    assert BaseRow(parent, None, {}, data)._data is data


@pytest.mark.parametrize("data", [[1, 2], TupleSub((1, 2)), iter([1, 2])])
def test_other_data_becomes_a_plain_tuple(parent, data):
    stored = BaseRow(parent, None, {}, data)._data
    assert type(stored) is tuple and stored == (1, 2)


def test_fields_are_the_given_objects(parent):
    k2i = {"a": 0}
    row = BaseRow(parent, None, k2i, (1,))
    assert row._parent is parent and row._key_to_index is k2i


def test_keywords_bind_like_positions(parent):
    row = BaseRow(data=(1,), key_to_index={}, processors=None, parent=parent)
    assert row._data == (1,) and row._parent is parent


@pytest.mark.parametrize(
    "processors, data, expected",
    [
        ([None, str], (1, 2), (1, "2")),
        ((int, None), ["7", "x"], (7, "x")),
        ([None, None], (1, 2), (1, 2)),
        ([], (), ()),
        # read by item access with an int, as processors[i] and data[i] read
        ({0: None, 1: str}, (1, 2), (1, "2")),
        ([None, str], {0: 1, 1: 2}, (1, "2")),
    ],
)
def test_processors_are_applied(parent, processors, data, expected):
    stored = BaseRow(parent, processors, {}, data)._data
    assert type(stored) is tuple and stored == expected


def test_processor_given_a_bound_method(parent):
    class Scale:
        def __init__(self, k):
            self.k = k

        def apply(self, v):
            return v * self.k

    assert BaseRow(parent, [Scale(3).apply], {}, (2,))._data == (6,)


def test_processors_copy_even_when_all_none(parent):
    data = (1, 2)
    stored = BaseRow(parent, [None, None], {}, data)._data
    assert stored == data and stored is not data


def test_processor_error_propagates_and_keeps_fields(parent):
    row = BaseRow(parent, None, {}, (1,))

    def boom(v):
        raise ValueError("bad value")

    with pytest.raises(ValueError, match="bad value"):
        row.__init__(parent, [boom], {}, (1,))
    assert row._data == (1,)


def test_processors_shrinking_while_running_raise_indexerror(parent):
    procs = []

    def shrink(v):
        procs.clear()
        return v

    procs.extend([shrink, None, None])
    with pytest.raises(IndexError):
        BaseRow(parent, procs, {}, (1, 2, 3))


def test_values_tuple_is_not_reachable_while_processors_run(parent):
    marker = object()
    seen = []

    def look(v):
        seen.extend(r for r in gc.get_referrers(marker) if type(r) is tuple)
        return v

    row = BaseRow(parent, [None, look, None], {}, [marker, 2, 3])
    assert seen == [] and row._data == (marker, 2, 3)


@pytest.mark.parametrize("debug", [True, False])
def test_processor_length_check(debug):
    """Two processors and one value: AssertionError with __debug__, else IndexError."""
    code = textwrap.dedent(
        """
        from velmora.engine._recordbase import BaseRow
        try:
            BaseRow(None, [None, str], {}, (1,))
        except AssertionError as e:
            print("AssertionError", repr(str(e)))
        except IndexError:
            print("IndexError")
        print(BaseRow(None, [None, str], {}, (1, 2, 3))._data if not __debug__ else "")
        """
    )
    out = run_child(code, optimize=not debug)
    if debug:
        assert out.splitlines()[0] == "AssertionError ''"
    else:
        assert out.splitlines() == ["IndexError", "(1, '2')"]


def test_assertion_traceback_names_both_functions(parent):
    with pytest.raises(AssertionError) as info:
        BaseRow(parent, [str, str], {}, (1,))
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == [
        "velmora.engine._recordbase.BaseRow.__init__",
        "velmora.engine._recordbase._apply_processors",
    ]


@pytest.mark.parametrize(
    "k2i, note",
    [(DictSub(), True), (None, False), ([], False)],
    ids=["dict-subclass", "none", "list"],
)
def test_key_to_index_must_be_exactly_dict(parent, k2i, note):
    with pytest.raises(TypeError) as info:
        BaseRow(parent, None, k2i, ())
    assert str(info.value) == (
        "Argument 'key_to_index' has incorrect type (expected dict, got %s)" % type(k2i).__name__
    )
    assert bool(getattr(info.value, "__notes__", None)) is note


def test_key_to_index_checked_before_processors_run(parent):
    ran = []
    with pytest.raises(TypeError):
        BaseRow(parent, [ran.append], None, (1,))
    assert ran == []


def test_data_not_iterable(parent):
    with pytest.raises(TypeError, match="not iterable"):
        BaseRow(parent, None, {}, 5)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
        ((1, 2, 3, 4, 5), {}, "__init__() takes exactly 4 positional arguments (5 given)"),
        ((1, 2, 3, {}), {"parent": 1}, "__init__() got multiple values for keyword argument 'parent'"),
        ((1, 2, {}, ()), {"x": 1}, "__init__() got an unexpected keyword argument 'x'"),
        ((), {"parent": 1, "data": ()}, "__init__() takes exactly 4 positional arguments (1 given)"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    class Sub(BaseRow):
        pass

    for cls in (BaseRow, Sub):
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == message


def test_constructor_keywords_mapping_must_have_str_keys():
    class Sub(BaseRow):
        pass

    with pytest.raises(TypeError, match="keywords must be strings"):
        Sub(1, 2, {}, (), **{1: 2})


def test_new_ignores_arguments_and_leaves_fields_none():
    row = BaseRow.__new__(BaseRow, 1, 2, x=3)
    assert (row._parent, row._key_to_index, row._data) == (None, None, None)


def test_reinit_replaces_fields(parent, row):
    other = Parent({"z": 0})
    row.__init__(other, None, other._key_to_index, (5,))
    assert row._parent is other and row.z == 5


def test_subclass_goes_through_init(parent):
    seen = []

    class Sub(BaseRow):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    row = Sub(parent, None, {"a": 0}, [1])
    assert type(row) is Sub and seen and row.a == 1


def test_abstract_subclass_refused_by_object_new():
    import abc

    class Abstract(BaseRow, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract.__new__(Abstract)


# ---------------------------------------------------------------------------
# Immutability and identity


@pytest.mark.parametrize("name", ["_parent", "_data", "_key_to_index", "a", "anything"])
def test_attributes_cannot_be_set_or_deleted(row, name):
    with pytest.raises(AttributeError, match="^can't set attribute$"):
        setattr(row, name, 1)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(row, name)


def test_setattr_with_str_subclass_name(row):
    class S(str):
        pass

    with pytest.raises(TypeError) as info:
        BaseRow.__setattr__(row, S("a"), 1)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got S)"
    assert info.value.__notes__


def test_setattr_traceback_entry(row):
    with pytest.raises(AttributeError) as info:
        row.x = 1
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == (
        "velmora.engine._recordbase.BaseRow.__setattr__"
    )


def test_subclass_may_define_setattr(parent):
    class Mutable(BaseRow):
        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)

        __slots__ = ("extra",)

    row = Mutable(parent, None, {}, ())
    row.extra = 3
    assert row.extra == 3


def test_no_item_assignment(row):
    with pytest.raises(TypeError):
        row[0] = 1
    with pytest.raises(TypeError):
        del row[0]


def test_rows_compare_by_identity(parent):
    a = BaseRow(parent, None, {}, (1,))
    b = BaseRow(parent, None, {}, (1,))
    assert a != b and a == a and hash(a) == hash(b)


def test_no_dict_no_weakref(row):
    import weakref

    assert not hasattr(row, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(row)


def test_cycle_through_parent_is_collected():
    import weakref

    class Meta:
        _key_to_index = {}

    meta = Meta()
    meta.row = BaseRow(meta, None, {}, ())
    ref = weakref.ref(meta)
    del meta
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# _as_row_class


def test_as_row_class_shares_fields(row):
    class Sub(BaseRow):
        pass

    new = row._as_row_class(Sub)
    assert type(new) is Sub
    assert new._data is row._data and new._parent is row._parent
    assert new._key_to_index is row._key_to_index
    assert row._as_row_class(cls=Sub)._data is row._data


def test_as_row_class_refuses_non_rows(row):
    class Nothing(BaseRow):
        def __new__(cls):
            return None

    with pytest.raises(TypeError) as info:
        row._as_row_class(Nothing)
    assert str(info.value) == "Cannot convert NoneType to velmora.engine._recordbase.BaseRow"
    with pytest.raises(TypeError, match="^Cannot convert int to "):
        row._as_row_class(int)


def test_as_row_class_on_empty_row_after_new():
    made = []

    class Sub(BaseRow):
        def __new__(cls):
            made.append(cls)
            return BaseRow.__new__(cls)

    with pytest.raises(TypeError, match="None"):
        empty_row()._as_row_class(Sub)
    assert made == [Sub]


# ---------------------------------------------------------------------------
# Access


def test_attribute_and_key_access(parent, row):
    assert row.a == 10
    with pytest.raises(AttributeError):
        row.b
    with pytest.raises(AttributeError):
        row.c
    with pytest.raises(KeyError):
        row._get_by_key_impl_mapping("c")
    assert parent.calls == [("b", True), ("c", True), ("c", False)]


def test_key_not_found_that_returns_yields_none():
    parent = Parent(returns=True)
    row = BaseRow(parent, None, parent._key_to_index, (10,))
    assert row.b is None and row.c is None
    assert row._get_by_key_impl_mapping("c") is None
    assert row.__getattr__("zz") is None
    assert parent.calls == [("b", True), ("c", True), ("c", False), ("zz", True)]


def test_class_attribute_wins_over_key(parent):
    class Host(BaseRow):
        def count(self):
            return "method"

    row = Host(parent, None, {"count": 0, "x": 1}, ("value", 2))
    assert row.count() == "method" and row.x == 2


def test_underscore_key_found_after_ordinary_lookup(parent):
    row = BaseRow(parent, None, {"_x": 0, "": 1}, ("u", "e"))
    assert row._x == "u"
    assert getattr(row, "") == "e"
    assert row._get_by_key_impl_mapping("_x") == "u"


def test_properties_and_methods_answer_before_keys(parent):
    row = BaseRow(parent, None, {"_data": 0, "_values_impl": 0}, ("v",))
    assert row._data == ("v",) and row._values_impl() == ["v"]


def test_non_string_keys_through_mapping_access(parent):
    row = BaseRow(parent, None, {1: 0, (1, 2): 1}, ("one", "pair"))
    assert row._get_by_key_impl_mapping(1) == "one"
    assert row._get_by_key_impl_mapping((1, 2)) == "pair"
    with pytest.raises(TypeError, match="unhashable"):
        row._get_by_key_impl_mapping([1])


@pytest.mark.parametrize(
    "key, expected",
    [(0, 1), (-1, 3), (slice(1, None), (2, 3)), (slice(None, None, -1), (3, 2, 1)), (True, 2)],
)
def test_index_access_like_tuple(parent, key, expected):
    row = BaseRow(parent, None, {"a": 0}, (1, 2, 3))
    assert row[key] == expected


def test_index_by_object_with_index(parent):
    class I:
        def __index__(self):
            return 1

    assert BaseRow(parent, None, {}, (1, 2))[I()] == 2


@pytest.mark.parametrize(
    "key, exc, message",
    [
        ("a", TypeError, "tuple indices must be integers or slices, not str"),
        (3, IndexError, "tuple index out of range"),
        (-4, IndexError, "tuple index out of range"),
        (2**70, IndexError, None),
    ],
)
def test_index_errors_are_the_tuples(parent, key, exc, message):
    row = BaseRow(parent, None, {"a": 0}, (1, 2, 3))
    with pytest.raises(exc) as info:
        row[key]
    if message:
        assert str(info.value) == message
    with pytest.raises(exc):
        (1, 2, 3)[key]


def test_sequence_item_honours_subclass_getitem(parent):
    class Host(BaseRow):
        def __getitem__(self, key):
            return ("sub", key)

    import operator

    row = Host(parent, None, {}, (1, 2))
    assert operator.getitem(row, 0) == ("sub", 0)
    # the sequence protocol path (used by e.g. iter fallbacks) goes through it
    assert BaseRow.__getitem__(row, 1) == 2


def test_whole_row_operations(parent):
    data = (5, "x", None)
    row = BaseRow(parent, None, {}, data)
    assert len(row) == 3 and list(row) == [5, "x", None] and tuple(row) == data
    assert 5 in row and "a" not in row and None in row
    assert hash(row) == hash(data)
    assert row._to_tuple_instance() is data
    values = row._values_impl()
    assert values == [5, "x", None] and values is not row._values_impl()


def test_containment_tests_values_not_keys(parent):
    row = BaseRow(parent, None, {"a": 0}, (5,))
    assert 5 in row and "a" not in row


@pytest.mark.parametrize(
    "op, exc, message",
    [
        (len, TypeError, "object of type 'NoneType' has no len()"),
        (lambda r: r[0], TypeError, "'NoneType' object is not subscriptable"),
        (lambda r: r.a, AttributeError, "'NoneType' object has no attribute 'get'"),
        (lambda r: r._get_by_key_impl_mapping("a"), AttributeError, "'NoneType' object has no attribute 'get'"),
        (iter, TypeError, "'NoneType' object is not iterable"),
        (lambda r: 1 in r, TypeError, None),
        (lambda r: r._values_impl(), TypeError, None),
    ],
)
def test_empty_row(op, exc, message):
    with pytest.raises(exc) as info:
        op(empty_row())
    if message:
        assert str(info.value) == message


def test_empty_row_hashes_as_none():
    row = empty_row()
    assert hash(row) == hash(None) and row._to_tuple_instance() is None


def test_empty_row_class_attributes_still_resolve():
    row = empty_row()
    assert row._as_row_class and row.__class__ is BaseRow
    with pytest.raises(AttributeError, match="get"):
        row.count


@pytest.mark.parametrize(
    "op, name",
    [
        (lambda r: r[9], "BaseRow.__getitem__"),
        (lambda r: r.zz, "BaseRow.__getattr__"),
        (lambda r: r._get_by_key_impl_mapping("zz"), "BaseRow._get_by_key_impl_mapping"),
    ],
)
def test_access_traceback_entries(row, op, name):
    with pytest.raises(Exception) as info:
        op(row)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "velmora.engine._recordbase." + name in names


def test_attribute_error_from_getattribute_falls_back_to_key(parent):
    class Host(BaseRow):
        @property
        def broken(self):
            raise AttributeError("inner")

    row = Host(parent, None, {"broken": 0}, ("key value",))
    assert row.broken == "key value"


def test_other_errors_from_class_lookup_propagate(parent):
    class Meta(type):
        def __getattr__(cls, name):
            raise RuntimeError("meta lookup")

    class Host(BaseRow, metaclass=Meta):
        pass

    row = Host(parent, None, {"x": 0}, (1,))
    with pytest.raises(RuntimeError, match="meta lookup"):
        row.x


def test_getattr_method_is_plain_descriptor(row):
    assert row.__getattr__("a") == 10
    assert not hasattr(BaseRow.__getattr__, "__annotations__")


# ---------------------------------------------------------------------------
# Row classes made by class statements: attribute slot and deallocation
#
# The interpreter gives a class made by a class statement a generic attribute
# hook of its own; a row class whose __getattribute__ and __getattr__ are
# still BaseRow's reads as BaseRow does, one that defines either keeps the
# interpreter's behaviour for what it defines.


class Sub(BaseRow):
    pass


class SubSub(Row):
    __slots__ = ()


class Restated(BaseRow):
    __getattribute__ = BaseRow.__getattribute__
    __getattr__ = BaseRow.__getattr__


@pytest.mark.parametrize("cls", [BaseRow, Row, Sub, SubSub, Restated],
                         ids=lambda c: c.__name__)
def test_row_classes_report_a_missing_key_once(cls):
    parent = Parent()
    row = cls(parent, None, parent._key_to_index, (10,))
    assert row.a == 10
    for name in ("b", "zz", "_zz"):
        with pytest.raises(AttributeError, match=f"no key '{name}'"):
            getattr(row, name)
    assert parent.calls == [("b", True), ("zz", True), ("_zz", True)]
    assert row._data == (10,) and row.__class__ is cls


def test_own_getattr_runs_after_the_parent_is_asked_once():
    class Own(Row):
        def __getattr__(self, name):
            return ("own", name)

    parent = Parent()
    row = Own(parent, None, parent._key_to_index, (10,))
    assert (row.a, row.zz) == (10, ("own", "zz"))
    assert parent.calls == [("zz", True)]


def test_own_getattribute_is_used():
    class Own(Row):
        def __getattribute__(self, name):
            return "own" if name == "a" else super().__getattribute__(name)

    parent = Parent()
    row = Own(parent, None, parent._key_to_index, (10,))
    assert row.a == "own" and row._data == (10,)


@pytest.mark.parametrize("where", ["class", "base", "mixin"])
@pytest.mark.parametrize("name", ["__getattr__", "__getattribute__"])
def test_assigning_and_deleting_attribute_methods_later(where, name):
    class Mid(Row):
        pass

    class Mixin:
        __slots__ = ()

    class Leaf(Mixin, Mid):  # Mixin comes before BaseRow in the lookup order
        pass

    target = {"class": Leaf, "base": Mid, "mixin": Mixin}[where]
    parent = Parent()
    row = Leaf(parent, None, parent._key_to_index, (10,))
    assert row.a == 10

    if name == "__getattr__":
        setattr(target, name, lambda self, key: ("late", key))
        assert row.zz == ("late", "zz") and row.a == 10
    else:
        setattr(target, name, lambda self, key: ("late", key))
        assert row.a == ("late", "a")
    delattr(target, name)
    # BaseRow's reading again, for the rows there are (no new row made)
    parent.calls.clear()
    with pytest.raises(AttributeError):
        row.zz
    assert row.a == 10 and parent.calls == [("zz", True)]
    assert Leaf(parent, None, parent._key_to_index, (11,)).a == 11


def test_assigning_baserows_own_methods_keeps_its_reading():
    class Host(Row):
        pass

    parent = Parent()
    row = Host(parent, None, parent._key_to_index, (10,))
    Host.__getattr__ = BaseRow.__getattr__
    Host.__getattribute__ = BaseRow.__getattribute__
    with pytest.raises(AttributeError):
        row.zz
    assert parent.calls == [("zz", True)]


def test_row_class_finaliser_runs_once(parent):
    ran = []

    class Final(Row):
        def __del__(self):
            ran.append(self._data)

    class Late(Row):
        pass

    Final(parent, None, {}, (1,))
    Late(parent, None, {}, (2,))
    Late.__del__ = lambda self: ran.append(self._data)
    Late(parent, None, {}, (3,))
    assert ran == [(1,), (3,)]


def test_row_class_finaliser_may_resurrect(parent):
    kept = []

    class Phoenix(Row):
        def __del__(self):
            kept.append(self)

    Phoenix(parent, None, {}, (1,))
    assert [r._data for r in kept] == [(1,)]
    kept.clear()  # finalised once: released without running it again
    gc.collect()


class Held:
    pass


@pytest.mark.parametrize("slots", [("__weakref__",), ("__dict__",), ("extra",)])
@pytest.mark.parametrize("level", ["class", "subclass"])
def test_row_classes_with_storage_of_their_own(parent, slots, level):
    # What a row keeps in its own storage is released with it (and its weak
    # references are cleared), however deep the class that adds the storage.
    import weakref

    class Stored(Row):
        __slots__ = slots

    class Below(Stored):
        __slots__ = ()

    cls = Stored if level == "class" else Below
    row = cls(parent, None, parent._key_to_index, (10,))
    held = Held()
    watch = weakref.ref(held)
    called = []
    if "__weakref__" in slots:
        ref = weakref.ref(row, called.append)
        assert ref() is row
        row_ref = ref
    elif "__dict__" in slots:
        row.__dict__["held"] = held
    else:
        Stored.extra.__set__(row, held)
    assert row.a == 10
    del row, held
    assert watch() is None
    if "__weakref__" in slots:
        assert row_ref() is None and called == [row_ref]


def set_class(row, cls):
    object.__dict__["__class__"].__set__(row, cls)


@pytest.mark.parametrize("made", [(), ("leaf",), ("other",), ("leaf", "other"), ("mid", "other")])
def test_class_assignment_between_row_classes(parent, made):
    # Whichever classes have made rows so far, rows of classes that add no
    # storage stay interchangeable, as the interpreter sees their layouts.
    class Mid(Row):
        __slots__ = ()

    class Leaf(Mid):
        __slots__ = ()

    class Other(Row):
        __slots__ = ()

    classes = {"mid": Mid, "leaf": Leaf, "other": Other}
    for name in made:
        classes[name](parent, None, parent._key_to_index, (1,))
    row = Other(parent, None, parent._key_to_index, (10,))
    for cls in (Leaf, Mid, Other, Row, Leaf):
        set_class(row, cls)
        assert type(row) is cls and row.a == 10
    with pytest.raises(AttributeError):
        row.zz
    assert parent.calls == [("zz", True)]

    # a class given a new base (with no rows of its own yet) after it made rows
    class Rebased(Mid):
        __slots__ = ()

    class Fresh(Row):
        __slots__ = ()

    Rebased(parent, None, parent._key_to_index, (1,))
    Rebased.__bases__ = (Fresh,)
    assert Rebased(parent, None, parent._key_to_index, (2,)).a == 2
    for cls in (Rebased, Fresh, Rebased):
        set_class(row, cls)
    del row
    gc.collect()


def test_row_class_cycles_are_collected():
    import weakref

    class Meta:
        _key_to_index = {}

    meta = Meta()
    meta.row = Row(meta, None, {}, ())
    meta.sub = SubSub(meta, None, {}, ())
    ref = weakref.ref(meta)
    del meta
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Native recursion


def test_processors_making_rows_natively_raise_recursion_error():
    # A processor that makes a row from each value, called natively (a
    # partial of BaseRow), over a value that contains itself.
    out = run_child(textwrap.dedent("""
        import functools
        from velmora.engine._recordbase import BaseRow
        from velmora.engine.row import Row
        for cls in (BaseRow, Row):
            data = []
            data.append(data)
            procs = [None]
            procs[0] = functools.partial(cls, None, procs, {})
            try:
                cls(None, procs, {}, data)
            except RecursionError as e:
                print("RecursionError")
        print(BaseRow(None, [str], {}, [1])._data)
    """), check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["RecursionError", "RecursionError", "('1',)"]


# ---------------------------------------------------------------------------
# Re-initialisation from code that a read runs


OLD = (object(), object(), object())


class Reinit:
    """Re-initialises `row` (once) with ("new",) from inside a hook, so that
    the fields a read is working on lose their last reference; the churn
    that follows makes their memory be reused at once."""

    def __init__(self):
        self.row = None

    def __call__(self):
        row, self.row = self.row, None
        if row is not None:
            row.__init__(Parent(), None, {}, ("new",))
            [((i,), (i, i, i), {i: i}) for i in range(200)]


def reinit_cases():
    def index(hook):
        class I:
            def __index__(self):
                hook()
                return 1

        return {}, list(OLD), lambda row: row[I()], OLD[1]

    def slice_(hook):
        class I:
            def __index__(self):
                hook()
                return 1

        return {}, list(OLD), lambda row: row[I():], OLD[1:]

    def position(hook):
        class I:
            def __index__(self):
                hook()
                return 2

        return {"a": I()}, list(OLD), lambda row: row.a, OLD[2]

    def contains(hook):
        seen = []

        class E:
            def __eq__(self, other):
                seen.append(other)
                hook()
                return False

        return {}, list(OLD), lambda row: (E() in row, seen == list(OLD)), (False, True)

    def hash_(hook):
        class H:
            def __init__(self, n):
                self.n = n

            def __hash__(self):
                hook()
                return self.n

        return {}, [H(1), H(2), H(3)], hash, hash((1, 2, 3))

    def str_subclass_name(hook):
        class S(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                hook()
                return str.__eq__(self, other)

        return {"a": 0}, list(OLD), lambda row: getattr(row, S("a")), "new"

    def mapping_key(hook):
        class K:
            def __hash__(self):
                return hash(1)

            def __eq__(self, other):
                hook()
                return True

        return {1: 0}, list(OLD), lambda row: row._get_by_key_impl_mapping(K()), "new"

    def key_not_found(hook):
        # a native _key_not_found whose hashing of the key runs the hook
        class K:
            hashes = 0

            def __hash__(self):
                K.hashes += 1
                if K.hashes == 2:
                    hook()
                return 7

        return {}, list(OLD), lambda row: row._get_by_key_impl_mapping(K()), None

    return {f.__name__.rstrip("_"): f for f in
            (index, slice_, position, contains, hash_, str_subclass_name, mapping_key, key_not_found)}


class DictParent(dict):
    _key_not_found = dict.get


@pytest.mark.parametrize("case", list(reinit_cases()))
def test_row_reinitialised_while_it_is_read(case):
    hook = Reinit()
    k2i, data, read, expected = reinit_cases()[case](hook)
    row = BaseRow(DictParent(), None, k2i, tuple(data))
    del k2i, data
    hook.row = row
    assert read(row) == expected
    assert hook.row is None and row._data == ("new",)


# ---------------------------------------------------------------------------
# Hostile input (properties)
#
# Objects whose special methods raise, return the wrong type, or re-initialise
# the very row being worked on.  Without re-initialisation the outcome (value
# or exception, type and text) is the one the same steps give on plain
# objects; with it, a clear exception or a result, and the row stays whole.

HOSTILE = settings(max_examples=60, deadline=None,
                   suppress_health_check=[HealthCheck.function_scoped_fixture])


class Boom(Exception):
    pass


def behave(kind, ok, target=None):
    """A special method: `ok` when kind is "ok", else it raises, returns an
    object of the wrong type, or re-initialises `target[0]` first."""

    def method(self, *args):
        if kind == "raise":
            raise Boom(kind)
        if kind == "wrong":
            return "wrong type"
        if kind == "reinit" and target and target[0] is not None:
            target[0].__init__(Parent(), None, {"z": 0}, ("reinit",))
        return ok(self, *args)

    return method


BEHAVIOURS = st.sampled_from(["ok", "raise", "wrong", "reinit"])


def outcome_of(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as e:  # noqa: BLE001 - any exception is an outcome here
        return ("raises", type(e), str(e))


def model_processors(processors, data):
    """_apply_processors as interpreter code (assertions on)."""
    n = len(processors)
    if len(data) != n:
        raise AssertionError
    out = []
    for i in range(n):
        proc = processors[i]
        out.append(data[i] if proc is None else proc(data[i]))
    return tuple(out)


def check_whole(row):
    """The invariants of a filled row."""
    assert type(row._data) is tuple and type(row._key_to_index) is dict
    assert len(row) == len(row._data) and list(row) == list(row._data)
    assert row._to_tuple_instance() is row._data


@HOSTILE
@given(procs_len=BEHAVIOURS, procs_item=BEHAVIOURS, data_len=BEHAVIOURS, data_item=BEHAVIOURS,
       data_iter=BEHAVIOURS, calls=st.lists(BEHAVIOURS | st.none(), min_size=0, max_size=3) | st.none(),
       extra=st.integers(-1, 1))
def test_construction_with_hostile_processors_and_data(procs_len, procs_item, data_len, data_item,
                                                       data_iter, calls, extra):
    """calls: the processors' behaviours, or None for no processors (the
    data is then made a tuple through its iterator)."""
    target = [None]

    size = len(calls or ())

    class Procs:
        __len__ = behave(procs_len, lambda self: size, target)
        __getitem__ = behave(procs_item, lambda self, i: self.items[i], target)

    class Data:
        __len__ = behave(data_len, lambda self: max(size + extra, 0), target)
        __getitem__ = behave(data_item, lambda self, i: ("v", i), target)
        __iter__ = behave(data_iter, lambda self: iter([("v", i) for i in range(size)]), target)

    if calls is None:
        procs, used = None, (data_len, data_iter)
    else:
        procs, used = Procs(), (procs_len, procs_item, data_len, data_item, *calls)
        procs.items = [None if c is None else behave(c, lambda *a: ("p", a[-1]), target) for c in calls]
    before = BaseRow(Parent(), None, {"a": 0}, ("before",))
    model = tuple if procs is None else lambda data: model_processors(procs, data)
    expected = None if "reinit" in used else outcome_of(model, Data())
    target[0] = before
    got = outcome_of(before.__init__, Parent(), procs, {"a": 0}, Data())
    target[0] = None
    if expected is not None:
        assert got[0] == expected[0] and got[1:] == (expected[1:] if got[0] == "raises" else (None,))
        if got[0] == "value":
            assert before._data == expected[1]
        else:
            assert before._data == ("before",)  # nothing stored on failure
    check_whole(before)
    # a fresh construction over the same objects gives the same kind of outcome
    made = outcome_of(BaseRow, Parent(), procs, {"a": 0}, Data())
    if made[0] == "value":
        check_whole(made[1])


@HOSTILE
@given(index=BEHAVIOURS, eq=BEHAVIOURS, hash_=BEHAVIOURS, not_found=BEHAVIOURS,
       op=st.sampled_from(["index", "slice", "attr", "mapping", "contains", "hash", "missing"]))
def test_access_with_hostile_keys_and_values(index, eq, hash_, not_found, op):
    target = [None]

    class Index:
        __index__ = behave(index, lambda self: 1, target)

    class Value:
        __eq__ = behave(eq, lambda self, other: self is other, target)
        __hash__ = behave(hash_, lambda self: 7, target)

    class Name(str):
        __eq__ = behave(eq, lambda self, other: str.__eq__(self, other), target)
        __hash__ = behave(hash_, lambda self: str.__hash__(self), target)

    class Key:
        __eq__ = behave(eq, lambda self, other: other == 1, target)
        __hash__ = behave(hash_, lambda self: hash(1), target)

    class Meta(Parent):
        _key_not_found = behave(not_found, lambda self, key, attr: None, target)

    values = (Value(), Value(), Value())
    parent = Meta({"a": 0, 1: 2, "b": None})
    ops = {
        "index": (lambda r: r[Index()], lambda d, k: d[Index()]),
        "slice": (lambda r: r[Index():], lambda d, k: d[Index():]),
        "attr": (lambda r: getattr(r, Name("a")), lambda d, k: d[k[Name("a")]]),
        "mapping": (lambda r: r._get_by_key_impl_mapping(Key()), lambda d, k: d[k[Key()]]),
        "contains": (lambda r: Value() in r, lambda d, k: Value() in d),
        "hash": (hash, lambda d, k: hash(d)),
        "missing": (lambda r: r._get_by_key_impl_mapping("b"),
                    lambda d, k: parent._key_not_found("b", False) and None),
    }
    read, model = ops[op]
    row = BaseRow(parent, None, parent._key_to_index, values)
    reinit = "reinit" in (index, eq, hash_, not_found)
    expected = None if reinit else outcome_of(model, values, parent._key_to_index)
    target[0] = row
    got = outcome_of(read, row)
    target[0] = None
    if expected is not None:
        if got[0] == "raises" or expected[0] == "raises":
            assert got[:2] == expected[:2]
        else:
            assert got == expected
    else:
        assert got[0] == "value" or issubclass(got[1], Exception)
    check_whole(row)
    assert row._data is values or row._data == ("reinit",)


# ---------------------------------------------------------------------------
# Pickling


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    parent = Parent({"a": 0, "b": 1})
    row = BaseRow(parent, None, parent._key_to_index, (1, "two"))
    back = pickle.loads(pickle.dumps(row, protocol))
    assert type(back) is BaseRow and back._data == (1, "two")
    assert isinstance(back._parent, Parent) and back._key_to_index is back._parent._key_to_index
    assert back.b == "two"


def test_copy_uses_reduction(parent, row):
    for dup in (copy.copy(row), copy.deepcopy(row)):
        assert dup._data == row._data and dup is not row


def test_reduce_form(parent, row):
    reconstructor, (cls, state) = row.__reduce__()
    assert reconstructor is rowproxy_reconstructor and cls is BaseRow
    assert list(state) == ["_parent", "_data"]
    assert state["_parent"] is parent and state["_data"] is row._data
    assert row.__getstate__() == state and row.__getstate__() is not state


def test_reduce_of_empty_row_and_its_restore():
    reconstructor, (cls, state) = empty_row().__reduce__()
    assert state == {"_parent": None, "_data": None}
    with pytest.raises(AttributeError, match="_key_to_index"):
        reconstructor(cls, state)


def test_subclass_overrides_are_used(parent):
    log = []

    class Host(BaseRow):
        def __getstate__(self):
            return {"_parent": self._parent, "_data": self._data, "extra": 1}

        def __setstate__(self, state):
            log.append(state["extra"])
            super().__setstate__(state)

    row = Host(parent, None, parent._key_to_index, (3,))
    reconstructor, (cls, state) = row.__reduce__()
    assert cls is Host and state["extra"] == 1
    back = reconstructor(cls, state)
    assert type(back) is Host and back.a == 3 and log == [1]


def test_reduce_looks_up_reconstructor_each_time(row, monkeypatch):
    monkeypatch.delattr(_recordbase, "rowproxy_reconstructor")
    with pytest.raises(NameError, match="^name 'rowproxy_reconstructor' is not defined$") as info:
        row.__reduce__()
    assert traceback.extract_tb(info.value.__traceback__)[-1].name.endswith("BaseRow.__reduce__")


def test_reduce_finds_reconstructor_in_builtins(row, monkeypatch):
    import builtins

    sentinel = object()
    monkeypatch.delattr(_recordbase, "rowproxy_reconstructor")
    monkeypatch.setattr(builtins, "rowproxy_reconstructor", sentinel, raising=False)
    assert row.__reduce__()[0] is sentinel


class _K2I:
    def __init__(self, value):
        self._key_to_index = value


@pytest.mark.parametrize(
    "state, exc, message",
    [
        ({"_data": (1,)}, KeyError, "'_parent'"),
        ({"_parent": object(), "_data": (1,)}, AttributeError, "_key_to_index"),
        ({"_parent": _K2I(None), "_data": (1,)}, TypeError, "None"),
        ({"_parent": _K2I(DictSub()), "_data": (1,)}, TypeError, "^Expected dict, got DictSub$"),
        ({"_parent": _K2I({})}, KeyError, "'_data'"),
        ({"_parent": _K2I({}), "_data": None}, TypeError, "None"),
        ({"_parent": _K2I({}), "_data": [1]}, TypeError, "^Expected tuple, got list$"),
        ({"_parent": _K2I({}), "_data": TupleSub()}, TypeError, "^Expected tuple, got TupleSub$"),
    ],
)
def test_setstate_errors_leave_row_unchanged(row, state, exc, message):
    before = (row._parent, row._key_to_index, row._data)
    with pytest.raises(exc, match=message):
        row.__setstate__(state)
    assert (row._parent, row._key_to_index, row._data) == before


@pytest.mark.parametrize("state, note", [(DictSub(), True), (None, False), ([], False)])
def test_setstate_state_must_be_exactly_dict(row, state, note):
    with pytest.raises(TypeError) as info:
        row.__setstate__(state)
    assert str(info.value) == (
        "Argument 'state' has incorrect type (expected dict, got %s)" % type(state).__name__
    )
    assert bool(getattr(info.value, "__notes__", None)) is note


def test_setstate_replaces_all_fields_and_ignores_extras(row):
    other = _K2I({"q": 0})
    state = {"_parent": other, "_data": ("new",), "other": 1}
    assert row.__setstate__(state) is None
    assert row._parent is other and row._key_to_index is other._key_to_index and row.q == "new"
    assert state == {"_parent": other, "_data": ("new",), "other": 1}


def test_missing_data_fails_after_key_to_index_read():
    reads = []

    class P:
        @property
        def _key_to_index(self):
            reads.append(1)
            return {}

    with pytest.raises(KeyError):
        empty_row().__setstate__({"_parent": P()})
    assert reads == [1]


def test_reconstructor_errors_carry_its_traceback_entry():
    with pytest.raises(KeyError) as info:
        rowproxy_reconstructor(BaseRow, {})
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "velmora.engine._recordbase.rowproxy_reconstructor" in names


def test_reconstructor_binding():
    row = rowproxy_reconstructor(state={"_parent": _K2I({"a": 0}), "_data": (1,)}, cls=BaseRow)
    assert row.a == 1
    with pytest.raises(TypeError, match=r"^rowproxy_reconstructor\(\) takes exactly 2 positional arguments \(1 given\)$"):
        rowproxy_reconstructor(BaseRow)


# ---------------------------------------------------------------------------
# Module contents


def test_module_attributes():
    names = {
        "BaseRow", "Any", "Dict", "Iterator", "List", "NoReturn", "Optional", "Sequence",
        "Tuple", "Type", "TYPE_CHECKING", "TypeVar", "_is_compiled", "_BR",
        "rowproxy_reconstructor", "__test__", "__builtins__",
    }
    assert names <= set(vars(_recordbase))
    assert not hasattr(_recordbase, "_apply_processors")
    assert _recordbase.__test__ == {}
    assert _recordbase._is_compiled() is True


def test_typevar_bound_is_a_string():
    br = _recordbase._BR
    assert br.__name__ == "_BR"
    assert br.__bound__.__forward_arg__ == "BaseRow"


def test_type_contents():
    assert BaseRow.__slots__ == ("_parent", "_data", "_key_to_index")
    assert BaseRow.__name__ == "BaseRow" and BaseRow.__module__ == "velmora.engine._recordbase"
    assert BaseRow.__doc__ is None
    listed = ["_as_row_class", "__reduce__", "__getstate__", "__setstate__", "_values_impl",
              "_get_by_key_impl_mapping", "_to_tuple_instance"]
    own = [k for k in vars(BaseRow) if k in listed]
    assert own == listed
    assert "__rt_vtable__" in vars(BaseRow)


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("_as_row_class", {"cls": "Type[_BR]", "return": "_BR"}),
        ("__reduce__", {"return": "Tuple[Any, Any]"}),
        ("__getstate__", {"return": "Dict[str, Any]"}),
        ("__setstate__", {"state": "Dict[str, Any]", "return": "None"}),
        ("_values_impl", {"return": "List[Any]"}),
        ("_get_by_key_impl_mapping", {"key": "_KeyType", "return": "Any"}),
        ("_to_tuple_instance", {"return": "Tuple[Any, ...]"}),
    ],
)
def test_method_annotations(name, annotations):
    fn = vars(BaseRow)[name]
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__qualname__ == "BaseRow." + name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r._values_impl(1), "_values_impl() takes exactly 0 positional arguments (1 given)"),
        (lambda r: r._values_impl(x=1), "_values_impl() got an unexpected keyword argument 'x'"),
        (lambda r: r.__getstate__(1, 2), "__getstate__() takes exactly 0 positional arguments (2 given)"),
        (lambda r: r._as_row_class(), "_as_row_class() takes exactly 1 positional argument (0 given)"),
        (lambda r: r._get_by_key_impl_mapping("a", "b"), "_get_by_key_impl_mapping() takes exactly 1 positional argument (2 given)"),
        (lambda r: BaseRow._values_impl(), "_values_impl() needs an argument"),
        (lambda r: BaseRow._to_tuple_instance(5), None),
    ],
)
def test_method_argument_errors(row, call, message):
    with pytest.raises(TypeError) as info:
        call(row)
    if message:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


def leak_cases():
    parent = Parent({"a": 0, "b": None, "c": 1}, record=False)
    k2i = parent._key_to_index
    row = BaseRow(parent, None, k2i, (1, 2))
    blob = pickle.dumps(row)

    class Host(BaseRow):
        pass

    class HostRow(Row):
        __slots__ = ()

    class Own(Row):
        def __getattr__(self, name):
            return name

    class Final(Row):
        def __del__(self):
            pass

    class Meta(type):
        def __getattr__(cls, name):
            raise RuntimeError(name)

    class MetaErr(BaseRow, metaclass=Meta):
        pass

    reused = BaseRow(parent, None, k2i, ())
    empty = empty_row()

    def hash_list(r):
        return hash([r])

    return {
        "construct": lambda: BaseRow(parent, None, k2i, (1, 2)),
        "construct-list": lambda: BaseRow(parent, None, k2i, [1, 2]),
        "construct-keywords": lambda: BaseRow(parent, None, key_to_index=k2i, data=(1, 2)),
        "construct-processors": lambda: BaseRow(parent, [str, None], k2i, (1, 2)),
        "construct-subclass": lambda: Host(parent, [None, str], k2i, (1, 2)),
        "access": lambda: (row[0], row[-1], row[0:1], row.a, row.c, len(row), list(row),
                           hash(row), 2 in row, row._values_impl(), row._to_tuple_instance(),
                           row._get_by_key_impl_mapping("a")),
        "as-row-class": lambda: row._as_row_class(Host),
        "pickle": lambda: pickle.loads(pickle.dumps(row)),
        "unpickle": lambda: pickle.loads(blob),
        "missing-key": raises(AttributeError, getattr, row, "zz"),
        "none-position": raises(AttributeError, getattr, row, "b"),
        "bad-index": raises(IndexError, row.__getitem__, 5),
        "bad-k2i": raises(TypeError, BaseRow, parent, None, None, ()),
        "bad-count": raises(TypeError, BaseRow, parent, None, k2i),
        "bad-keyword": raises(TypeError, BaseRow, parent, None, k2i, (), x=1),
        "processor-raises": raises(ZeroDivisionError, BaseRow, parent, [lambda v: 1 / 0], k2i, (1,)),
        "assert": raises(AssertionError, BaseRow, parent, [None, None], k2i, (1,)),
        "setattr": raises(AttributeError, setattr, row, "a", 1),
        "setstate-bad": raises(TypeError, row.__setstate__, {"_parent": parent, "_data": [1]}),
        "reduce-missing": raises(KeyError, rowproxy_reconstructor, BaseRow, {}),
        "is-compiled": _recordbase._is_compiled,
        "reinit": lambda: reused.__init__(parent, [None, str], k2i, [1, 2]),
        "row-class": lambda: (Row(parent, None, k2i, (1, 2)).a, HostRow(parent, None, k2i, [1])),
        "row-class-missing": raises(AttributeError, getattr, Row(parent, None, k2i, (1, 2)), "zz"),
        "own-getattr": lambda: Own(parent, None, k2i, (1, 2)).zz,
        "finaliser": lambda: Final(parent, None, k2i, (1, 2)),
        "getattr-method": lambda: (row.__getattr__("a"), raises(AttributeError, row.__getattr__, "zz")()),
        "reduce-getstate": lambda: (row.__reduce__(), row.__getstate__()),
        "setstate": lambda: reused.__setstate__({"_parent": parent, "_data": (1, 2)}),
        "reconstructor": lambda: rowproxy_reconstructor(BaseRow, {"_parent": parent, "_data": (1,)}),
        "setstate-not-dict": raises(TypeError, row.__setstate__, None),
        "setstate-no-k2i": raises(AttributeError, row.__setstate__, {"_parent": 1, "_data": ()}),
        "empty-row": lambda: [raises(TypeError, op, empty)() for op in (len, iter, hash_list)]
                             + [raises(TypeError, empty._values_impl)(), raises(AttributeError, getattr, empty, "a")()],
        "as-row-class-errors": lambda: (raises(TypeError, row._as_row_class, int)(),
                                        raises(TypeError, empty._as_row_class, Host)()),
        "delattr": raises(AttributeError, delattr, row, "a"),
        "hash-unhashable": raises(TypeError, hash, BaseRow(parent, None, k2i, ([],))),
        "str-index": raises(TypeError, row.__getitem__, "a"),
        "mapping-missing": raises(KeyError, row._get_by_key_impl_mapping, "zz"),
        "mapping-unhashable": raises(TypeError, row._get_by_key_impl_mapping, []),
        "class-lookup-error": raises(RuntimeError, getattr, MetaErr(parent, None, {"x": 0}, (1,)), "x"),
        "method-binding": raises(TypeError, BaseRow._values_impl),
    }


@pytest.mark.parametrize("case", list(leak_cases()))
def test_no_reference_leaks(case):
    check_leaks(leak_cases()[case])


def test_row_class_replacing_init_after_use_is_honoured(parent):
    class Host(BaseRow):
        pass

    first = Host(parent, None, {"a": 0}, (1,))
    second = Host(parent, None, key_to_index={"a": 0}, data=(2,))
    assert (first.a, second.a) == (1, 2)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 4 positional arguments \(2 given\)$"):
        Host(1, 2)
    seen = []

    def init(self, *args):
        seen.append(args)
        BaseRow.__init__(self, parent, None, {"a": 0}, (3,))

    Host.__init__ = init
    assert Host("x").a == 3 and seen == [("x",)]
    del Host.__init__
    assert Host(parent, None, {"a": 0}, (4,)).a == 4


def test_replacing_new_after_use_is_honoured(parent):
    class Host(BaseRow):
        pass

    Host(parent, None, {}, ())
    made = []

    def new(cls, *args):
        made.append(args)
        return BaseRow.__new__(cls)

    Host.__new__ = new
    try:
        assert Host(parent, None, {"a": 0}, (5,)).a == 5 and len(made) == 1
    finally:
        del Host.__new__


def test_abstract_row_class_refused_before_arguments():
    import abc

    class Abstract(BaseRow, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    for _ in range(2):
        with pytest.raises(TypeError, match="abstract"):
            Abstract(1)
