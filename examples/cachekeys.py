"""Cache keys of a small statement tree, and the maps that number its names.

Each element class lists what it traverses (attribute name, visit symbol); a
traversal object turns the list into the class's plan on first use, and
BaseHasCacheKey._gen_cache_key walks a tree by those plans.  A key holds each
element's number in the anon_map, its class and the values its plan keeps.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "..", "build", "release"))

from velmora.sql._digestwalk import BaseHasCacheKey, CacheConst, _BaseCacheKeyTraversal  # noqa: E402
from velmora.sql._digestwalk import CacheTraverseTarget as T  # noqa: E402
from velmora.sql._labelmaps import anon_map, prefix_anon_map  # noqa: E402
from velmora.sql.elements import _anonymous_label  # noqa: E402
from velmora.sql.visitors import InternalTraversal as IT  # noqa: E402

TARGETS = {
    IT.dp_string: T.CACHE_IN_PLACE,
    IT.dp_plain_obj: T.CACHE_IN_PLACE,
    IT.dp_clauseelement: T.CALL_GEN_CACHE_KEY,
    IT.dp_anon_name: T.ANON_NAME,
}


class Traversal(_BaseCacheKeyTraversal):
    def dispatch(self, visit_symbol):
        # dp_clauseelement_list goes through as it is: the walker knows it.
        return TARGETS.get(visit_symbol, visit_symbol)


TRAVERSAL = Traversal()


class Element(BaseHasCacheKey):
    _traverse_internals = []

    @classmethod
    def _generate_cache_attrs(cls):
        return TRAVERSAL.generate_class_attrs(cls, cls._traverse_internals, "_generated_cache_key_traversal")


class Column(Element):
    _traverse_internals = [("name", IT.dp_string)]

    def __init__(self, name):
        self.name = name


class Literal(Element):
    # The label's anonymous part names this very object, as the host's
    # anonymous names do: the anon_map turns it into a number in the key.
    _traverse_internals = [("label", IT.dp_anon_name), ("value", IT.dp_plain_obj)]

    def __init__(self, value):
        self.label = _anonymous_label(f"%({id(self)} param)s")
        self.value = value


class Compare(Element):
    _traverse_internals = [("left", IT.dp_clauseelement), ("op", IT.dp_string),
                           ("right", IT.dp_clauseelement)]

    def __init__(self, left, op, right):
        self.left, self.op, self.right = left, op, right


class Select(Element):
    _traverse_internals = [("columns", IT.dp_clauseelement_list), ("where", IT.dp_clauseelement)]

    def __init__(self, columns, where=None):
        self.columns, self.where = columns, where


class Opaque(Element):
    _generated_cache_key_traversal = CacheConst.NO_CACHE  # this class opts out of caching


def select(value):
    return Select([Column("id"), Column("name")], Compare(Column("id"), "=", Literal(value)))


def key_of(element):
    return element._gen_cache_key(anon_map(), [])


def shown(key):  # each class written as its name
    return tuple(shown(k) if isinstance(k, tuple) else k.__name__ if isinstance(k, type) else k for k in key)


print("key:", shown(key_of(select(5))))
print("another tree, same shape and value: equal keys:", key_of(select(5)) == key_of(select(5)))
print("the value changed: equal keys:", key_of(select(5)) == key_of(select(6)))

am = anon_map()
print("a tree holding an opted-out element:", shown(Select([Opaque()])._gen_cache_key(am, [])),
      "| NO_CACHE noted in the map:", am.get(CacheConst.NO_CACHE))

print("-- anon_map numbers each new key in turn")
am = anon_map()
print([am[key] for key in ("x", "y", "x", "z", "y")])
column = Column("id")
print("get_anon: first", am.get_anon(column), "then", am.get_anon(column))
print("-- prefix_anon_map names each new key after its text past the first blank")
names = prefix_anon_map()
print([names[key] for key in ("17 param", "23 param", "17 param", "9 user", "40 param")])
print("a label applied to it:", _anonymous_label("%(17 param)s = %(9 user)s").apply_map(names))
