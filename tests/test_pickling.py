"""Crafted states for the types with field-checksum pickling.

Every case runs for every type in PICKLED: a stale or hostile pickle stream
(made by a stand-in whose reduction returns what the case needs) must end in
a clear exception or the right object, never a crash or a leak.  A module
whose type pickles this way adds a row to PICKLED."""

import copy
import dataclasses
import hashlib
import pickle
from typing import Callable

import pytest

from leakcheck import check_leaks, raises
from velmora.engine import _convfuncs


@dataclasses.dataclass
class Pickled:
    cls: type
    module: object
    kinds: dict  # field name -> "object", "str", "type", "tuple", "list", "dict" or "int32"
    good: Callable[[], tuple]  # a state that applies, fields in name order

    @property
    def names(self):
        return sorted(self.kinds)

    @property
    def reconstruct(self):
        return getattr(self.module, "__rt_unpickle_" + self.cls.__name__)

    @property
    def checksums(self):
        text = " ".join(self.names).encode()
        return [int(h(text).hexdigest()[:7], 16) for h in (hashlib.sha256, hashlib.sha1, hashlib.md5)]

    def subclass(self, name="Sub", namespace=None):
        """A subclass (with an instance dictionary), findable by pickle; the
        plain one is made once."""
        qualname = f"{name}_{self.cls.__name__}"
        if namespace is None and qualname in globals():
            return globals()[qualname]
        return findable(type(qualname, (self.cls,), dict(namespace or {})))


def findable(cls):
    """A class made at run time, bound in this module under its name."""
    cls.__module__ = __name__
    cls.__qualname__ = cls.__name__
    globals()[cls.__name__] = cls
    return cls


PICKLED = {
    "to_decimal_processor_factory": Pickled(
        _convfuncs.to_decimal_processor_factory, _convfuncs,
        {"type_": "type", "format_": "str"}, lambda: ("%.2f", float)),
}
TYPES = list(PICKLED)


@pytest.fixture(params=TYPES)
def kind(request):
    return PICKLED[request.param]


def fields(obj, n):
    """The pickled fields of an object, in name order, read through its reduction."""
    reduced = obj.__reduce__()
    return (reduced[2] if len(reduced) == 3 else reduced[1][2])[:n]


class Crafted:
    """Pickles as the given reduction: the stream a stale or hostile writer
    would produce."""

    def __init__(self, *reduction):
        self.reduction = reduction

    def __reduce__(self):
        return self.reduction


def loads(*reduction):
    return pickle.loads(pickle.dumps(Crafted(*reduction), 2))


# ---------------------------------------------------------------------------
# Wrong types and lengths


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# Per declared kind: (a wrong value, the exception, the message).
WRONG = {
    "str": [(1, TypeError, "Expected str, got int"), (StrSub("x"), TypeError, "Expected str, got StrSub"),
            (b"x", TypeError, "Expected str, got bytes")],
    "type": [(1, TypeError, "Expected type, got int"), (WithMeta, TypeError, "Expected type, got Meta")],
    "tuple": [([], TypeError, "Expected tuple, got list"), (TupleSub(), TypeError, "Expected tuple, got TupleSub")],
    "list": [((), TypeError, "Expected list, got tuple"), (ListSub(), TypeError, "Expected list, got ListSub")],
    "dict": [([], TypeError, "Expected dict, got list"), (DictSub(), TypeError, "Expected dict, got DictSub")],
    "int32": [("1", TypeError, "an integer is required"), (2**31, OverflowError, "too large"),
              (IntLike("x"), TypeError, "__int__ returned non-int")],
    "object": [],
}


def wrong_values():
    for name in TYPES:
        p = PICKLED[name]
        for i, field in enumerate(p.names):
            for value, exc, message in WRONG[p.kinds[field]]:
                yield pytest.param(p, i, value, exc, message, id=f"{name}-{field}-{type(value).__name__}")


@pytest.mark.parametrize("p, index, value, exc, message", list(wrong_values()))
def test_wrong_field_type_is_refused_and_earlier_fields_kept(p, index, value, exc, message):
    good = p.good()
    state = good[:index] + (value,) + good[index + 1:]
    with pytest.raises(exc, match=message):
        loads(p.reconstruct, (p.cls, p.checksums[0], None), state)
    with pytest.raises(exc, match=message):
        loads(p.reconstruct, (p.cls, p.checksums[0], state))
    obj = p.cls.__new__(p.cls)
    with pytest.raises(exc, match=message):
        obj.__setstate__(state)
    # the fields before the bad one are applied, the rest untouched
    assert fields(obj, index) == good[:index]
    assert fields(obj, len(good))[index:] == fields(p.cls.__new__(p.cls), len(good))[index:]


def test_none_is_taken_for_every_typed_field(kind):
    nones = tuple(None if kind.kinds[f] != "int32" else 0 for f in kind.names)
    obj = loads(kind.reconstruct, (kind.cls, kind.checksums[0], None), nones)
    assert type(obj) is kind.cls and fields(obj, len(nones)) == nones


@pytest.mark.parametrize("cut", [0, 1])
def test_short_state_is_refused(kind, cut):
    state = kind.good()[:cut]
    if len(state) == len(kind.names):
        pytest.skip("no shorter state")
    for reduction in [(kind.reconstruct, (kind.cls, kind.checksums[0], state)),
                      (kind.reconstruct, (kind.cls, kind.checksums[0], None), state)]:
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            loads(*reduction)


def test_extra_items_need_an_instance_dict(kind):
    state = kind.good() + ({"label": 1}, "ignored")
    with pytest.raises(AttributeError, match="__dict__"):
        loads(kind.reconstruct, (kind.cls, kind.checksums[0], state))
    # a false extra item means no dictionary at all
    obj = loads(kind.reconstruct, (kind.cls, kind.checksums[0], kind.good() + ({}, "ignored")))
    assert fields(obj, len(kind.names)) == kind.good()
    sub = kind.subclass()
    obj = loads(kind.reconstruct, (sub, kind.checksums[0], state))
    assert type(obj) is sub and obj.label == 1


@pytest.mark.parametrize("state", [TupleSub(), [], {}, "ab", b"ab"])
def test_state_must_be_an_exact_tuple(kind, state):
    real = kind.good()
    if isinstance(state, TupleSub):
        state = TupleSub(real)
    with pytest.raises(TypeError, match=rf"^Argument '__rt_state' has incorrect type \(expected tuple, "
                                        rf"got {type(state).__name__}\)$"):
        loads(kind.reconstruct, (kind.cls, kind.checksums[0], state))
    with pytest.raises(TypeError, match=rf"^Expected tuple, got {type(state).__name__}$"):
        loads(kind.reconstruct, (kind.cls, kind.checksums[0], None), state)


class HostileTuple(tuple):
    """A tuple subclass whose item access and length fail: refused before
    any of them is used."""

    def __getitem__(self, i):
        raise ZeroDivisionError("item")

    def __len__(self):
        raise ZeroDivisionError("len")

    def __iter__(self):
        raise ZeroDivisionError("iter")


def test_hostile_tuple_subclass_is_not_read(kind):
    state = HostileTuple(kind.good())
    with pytest.raises(TypeError, match="HostileTuple"):
        kind.reconstruct(kind.cls, kind.checksums[0], state)
    obj = kind.cls.__new__(kind.cls)
    with pytest.raises(TypeError, match="HostileTuple"):
        obj.__setstate__(state)


def test_every_checksum_is_accepted_and_others_refused(kind):
    for checksum in kind.checksums:
        obj = loads(kind.reconstruct, (kind.cls, checksum, kind.good()))
        assert fields(obj, len(kind.names)) == kind.good()
    with pytest.raises(pickle.PickleError, match=r"^Incompatible checksums \(0x1 vs \(0x%x, 0x%x, 0x%x\) = \(%s\)\)$"
                       % (*kind.checksums, ", ".join(kind.names))):
        loads(kind.reconstruct, (kind.cls, 1, kind.good()))


def test_reconstructor_refuses_foreign_classes(kind):
    with pytest.raises(TypeError):
        loads(kind.reconstruct, (int, kind.checksums[0], kind.good()))
    with pytest.raises(TypeError):
        loads(kind.reconstruct, ("not a class", kind.checksums[0], kind.good()))


# ---------------------------------------------------------------------------
# The instance-dictionary item


class KeysFail(dict):
    """A dict read through its keys(), which fails."""

    def keys(self):
        raise ZeroDivisionError("keys")

    def __iter__(self):
        return iter(self.keys())


class Mapping:
    """Not a dict; dict.update reads it through keys() and item access."""

    def __init__(self, **items):
        self.items = items

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        return self.items[key]


@pytest.mark.parametrize("extra, expected", [
    ({"a": 1}, {"a": 1}),
    (DictSub(a=1), {"a": 1}),
    (Mapping(a=1), {"a": 1}),
    ([("a", 1)], {"a": 1}),
    ((("a", 1),), {"a": 1}),
])
def test_dict_item_that_update_takes(kind, extra, expected):
    sub = kind.subclass()
    obj = loads(kind.reconstruct, (sub, kind.checksums[0], None), kind.good() + (extra,))
    assert vars(obj) == expected and fields(obj, len(kind.names)) == kind.good()
    assert dict(extra) == expected


@pytest.mark.parametrize("extra, exc", [
    (5, TypeError),
    ("ab", ValueError),
    ([1, 2], TypeError),
    (KeysFail(a=1), ZeroDivisionError),
    (Mapping(a=1, b=2).keys(), ValueError),
])
def test_dict_item_that_update_refuses(kind, extra, exc):
    with pytest.raises(exc):
        {}.update(extra)  # the same refusal as the dict's own update
    sub = kind.subclass()
    with pytest.raises(exc):
        loads(kind.reconstruct, (sub, kind.checksums[0], None), kind.good() + (extra,))
    obj = sub.__new__(sub)
    obj.kept = 1
    with pytest.raises(exc):
        obj.__setstate__(kind.good() + (extra,))
    assert fields(obj, len(kind.names)) == kind.good() and obj.kept == 1


def test_dict_item_reading_the_object_back(kind):
    """The dictionary's items are read while the object is half restored:
    its fields are there, its dictionary is being filled."""
    sub = kind.subclass()
    obj = sub.__new__(sub)
    seen = []

    class Peek(Mapping):
        def __getitem__(self, key):
            seen.append((fields(obj, len(kind.names)), dict(vars(obj))))
            return super().__getitem__(key)

    obj.__setstate__(kind.good() + (Peek(a=1),))
    assert seen == [(kind.good(), {})] and vars(obj) == {"a": 1}


def test_dict_item_reapplying_a_state_to_the_same_object(kind):
    """A mapping whose keys() restores the very object again, with another state."""
    sub = kind.subclass()
    obj = sub.__new__(sub)
    nones = (None,) * len(kind.names)

    class Again(Mapping):
        def keys(self):
            obj.__setstate__(nones + ({"inner": 1},))
            return super().keys()

    obj.__setstate__(kind.good() + (Again(outer=2),))
    assert fields(obj, len(kind.names)) == nones and vars(obj) == {"inner": 1, "outer": 2}


# ---------------------------------------------------------------------------
# Reductions that reach the object itself


def test_object_in_its_own_dict_round_trips(kind):
    sub = kind.subclass()
    obj = sub.__new__(sub)
    obj.__setstate__(kind.good())
    obj.me = obj
    obj.box = [obj, {"again": obj}]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(obj, protocol))
        assert back.me is back and back.box[0] is back and back.box[1]["again"] is back
        assert fields(back, len(kind.names)) == kind.good()
    back = copy.deepcopy(obj)
    assert back.me is back and back is not obj


def test_objects_holding_each_other_round_trip(kind):
    sub = kind.subclass()
    a, b = sub.__new__(sub), sub.__new__(sub)
    a.other, b.other = b, a
    back = pickle.loads(pickle.dumps([a, b]))
    assert back[0].other is back[1] and back[1].other is back[0]


def test_reduction_recursing_into_itself_raises(kind):
    """A __dict__ that reduces its own object: no end, so a RecursionError."""

    def reduce_again(self):
        self.__reduce__()
        return {}

    Loop = kind.subclass("Loop", {"__dict__": property(reduce_again)})
    obj = Loop.__new__(Loop)
    with pytest.raises(RecursionError):
        obj.__reduce__()
    with pytest.raises(RecursionError):
        pickle.dumps(obj)
    assert fields(kind.cls.__new__(kind.cls), 0) == ()  # the type still pickles


def test_dict_pickling_the_object_mid_reduction(kind):
    """A __dict__ whose reading pickles the object once more, differently."""
    depth = []

    def pickle_again(self):
        if not depth:
            depth.append(1)
            return {"inner": pickle.loads(pickle.dumps(self))}
        return {}

    Nested = kind.subclass("Nested", {"__dict__": property(pickle_again)})
    obj = Nested.__new__(Nested)
    reduced = obj.__reduce__()
    assert type(reduced[2][-1]["inner"]) is Nested


# ---------------------------------------------------------------------------
# Reference leaks (measured under the debug interpreter)


def leak_cases():
    for name in TYPES:
        p = PICKLED[name]
        sub = p.subclass()
        good, c = p.good(), p.checksums[0]
        cases = {
            "round trip": lambda p=p, sub=sub, good=good, c=c: [
                pickle.loads(pickle.dumps(loads(p.reconstruct, (k, c, good)), 2)) for k in (p.cls, sub)],
            "short state": raises(IndexError, p.reconstruct, p.cls, c, good[:-1]),
            "wrong checksum": raises(pickle.PickleError, p.reconstruct, p.cls, 1, good),
            "subclass state": raises(TypeError, p.reconstruct, p.cls, c, TupleSub(good)),
            "setstate subclass state": raises(TypeError, p.cls.__new__(p.cls).__setstate__, TupleSub(good)),
            "no instance dict": raises(AttributeError, p.reconstruct, p.cls, c, good + ({"a": 1},)),
            "bad dict item": raises(TypeError, p.reconstruct, sub, c, good + (5,)),
            "failing dict item": raises(ZeroDivisionError, p.reconstruct, sub, c, good + (KeysFail(a=1),)),
            "mapping dict item": lambda p=p, sub=sub, good=good, c=c: p.reconstruct(sub, c, good + (Mapping(a=1),)),
        }
        for field, i in zip(p.names, range(len(good))):
            for value, exc, _ in WRONG[p.kinds[field]]:
                cases[f"wrong {field} {type(value).__name__}"] = raises(
                    exc, p.reconstruct, p.cls, c, good[:i] + (value,) + good[i + 1:])
        for case, fn in cases.items():
            yield pytest.param(fn, id=f"{name}-{case}")


@pytest.mark.parametrize("fn", list(leak_cases()))
def test_no_reference_leaks(fn):
    check_leaks(fn)


def test_no_leak_of_self_referencing_objects(kind):
    sub = kind.subclass()

    def run():
        obj = sub.__new__(sub)
        obj.me = [obj]
        back = pickle.loads(pickle.dumps(obj))
        assert back.me[0] is back

    check_leaks(run)
