"""Timing of the cache-key walker of velmora.sql._digestwalk.

    tools/dev python3.14 bench/digestwalk.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

The key of a tree of 50 elements is made with a new anon_map each time.  Every
element has 5 traversed attributes: an int and a tuple kept in place, a name
(a string), a nested element and a list of elements (the tree's edges: each
element is met once).  The candidates, timed side by side (bench/_timing.py):

  native       BaseHasCacheKey._gen_cache_key over a host element class
               (derived from BaseHasCacheKey, with __slots__), its plan built
               by a _BaseCacheKeyTraversal subclass
  subclass     the same tree of a further host subclass (its own plan)
  interp       an interpreter-code walker doing the same job by the same plan
               (the plan's steps read once into tuples of (kind, name)), over
               an element class of the same shape
  reads        reading the 5 attributes of every element (interpreter code)
  numbering    numbering the 50 identities in a new anon_map
  identities   id() of the 50 elements

The last three are information.  Numbering and identities are work that
every walker of this job does in native code (here with one call from map
per element on top); their sum per element is printed as the shared floor.
The reads are not part of it: the native walker reads the attributes
without running interpreter code.  Target: native at least 6x faster than
interp.  Times are also given per element.  The exit status is always 0.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from _timing import Bench, build_path  # noqa: E402

build_path()

from velmora.sql._digestwalk import (  # noqa: E402
    BaseHasCacheKey,
    CacheConst,
    ClassAttrs,
    _BaseCacheKeyTraversal,
)
from velmora.sql._labelmaps import anon_map  # noqa: E402
from velmora.sql.visitors import InternalTraversal as IT  # noqa: E402

N = 50
PLAN = "_generated_cache_key_traversal"
NO_CACHE = CacheConst.NO_CACHE

INTERNALS = [
    ("value", IT.dp_plain_obj),
    ("tag", IT.dp_plain_obj),
    ("name", IT.dp_string),
    ("child", IT.dp_clauseelement),
    ("children", IT.dp_clauseelement_list),
]


class Traversal(_BaseCacheKeyTraversal):
    from velmora.sql._digestwalk import CacheTraverseTarget as _T

    _map = {IT.dp_plain_obj: _T.CACHE_IN_PLACE, IT.dp_string: _T.CACHE_IN_PLACE,
            IT.dp_clauseelement: _T.CALL_GEN_CACHE_KEY}

    def dispatch(self, visit_symbol):
        return self._map.get(visit_symbol, visit_symbol)


TRAVERSAL = Traversal()


class Node(BaseHasCacheKey):
    __slots__ = ("value", "tag", "name", "child", "children")
    _traverse_internals = INTERNALS

    @classmethod
    def _generate_cache_attrs(cls):
        return TRAVERSAL.generate_class_attrs(cls, cls._traverse_internals, PLAN)

    def __init__(self, value, tag, name, child, children):
        self.value, self.tag, self.name, self.child, self.children = value, tag, name, child, children


class SubNode(Node):
    __slots__ = ()


def steps_of(cls):
    """The plan's steps as (kind, name, callable) tuples, read once from the
    class's native plan through its reduction."""
    plan = cls.__dict__.get(PLAN) or cls._generate_cache_attrs()
    state = plan.__reduce__()[2]
    out = []
    for step in state[1]:
        s = step.__reduce__()
        s = s[2] if len(s) == 3 else s[1][2]
        out.append((s[0], s[-1], s[1] if len(s) == 3 else None))
    return tuple(out), state[0]


def py_gen_cache_key(self, am, bindparams):
    """The walker's job, written as interpreter code."""
    cls = self.__class__
    idself = id(self)
    if idself in am:
        return am[idself], cls
    id_ = am[idself]
    plan = cls._py_cache_key_traversal
    if plan is NO_CACHE:
        am[NO_CACHE] = True
        return None
    steps, anon_label = plan
    result = [id_, cls]
    for kind, name, meth in steps:
        obj = getattr(self, name)
        if obj is None:
            continue
        if kind == 2:
            sck = obj._static_cache_key
            if sck is NO_CACHE:
                am[NO_CACHE] = True
                return None
            result += (name, sck)
        elif kind == 4:
            if isinstance(obj, anon_label):
                obj = obj.apply_map(am)
            result += (name, obj)
        elif kind == 1:
            result += (name, obj._gen_cache_key(am, bindparams))
        elif not obj:
            continue
        elif kind == 0:
            result += (name, obj)
        elif kind == 6:
            result += (name, tuple([elem._gen_cache_key(am, bindparams) for elem in obj]))
        elif kind == 7:
            result.extend(meth(name, obj, self, am, bindparams))
        else:
            raise NotImplementedError(f"Unknown kind {kind}")
    return tuple(result)


class PyNode:
    __slots__ = ("value", "tag", "name", "child", "children")
    _py_cache_key_traversal = steps_of(Node)
    _gen_cache_key = py_gen_cache_key
    __init__ = Node.__init__


def tree(cls):
    """N elements; element i has children 3i+1 (nested) and 3i+2, 3i+3 (list)."""
    nodes = [None] * N
    for i in reversed(range(N)):
        child = nodes[3 * i + 1] if 3 * i + 1 < N else None
        children = [nodes[j] for j in (3 * i + 2, 3 * i + 3) if j < N]
        nodes[i] = cls(i, (i % 3, "x"), f"n{i}", child, children)
    return nodes


def shape(key):
    """A key with the element classes left out, to compare two walkers."""
    if isinstance(key, tuple):
        return tuple(shape(k) for k in key if not isinstance(k, type))
    return key


def main():
    bench = Bench.from_args(__doc__.split("\n\n")[0])
    native, sub, interp = tree(Node), tree(SubNode), tree(PyNode)
    keys = [shape(nodes[0]._gen_cache_key(anon_map(), [])) for nodes in (native, sub, interp)]
    assert keys[0] == keys[1] == keys[2], "the walkers disagree"
    env = {
        "root": native[0], "sub": sub[0], "py": interp[0], "anon_map": anon_map, "nodes": interp,
        "reads": lambda nodes: [(o.value, o.tag, o.name, o.child, o.children) for o in nodes],
        "ids": [id(o) for o in native],
    }
    print(f"cache key of a tree of {N} elements, 5 traversed attributes each")
    t = bench.measure({
        "native": "root._gen_cache_key(anon_map(), [])",
        "subclass": "sub._gen_cache_key(anon_map(), [])",
        "interp": "py._gen_cache_key(anon_map(), [])",
        "reads": "reads(nodes)",
        "numbering": "list(map(anon_map().__getitem__, ids))",
        "identities": "list(map(id, nodes))",
    }, env, unroll=2)
    bench.speedup("interp walker / native walker  (times faster)", t, "interp", "native", at_least=6.0)
    bench.speedup("interp walker / native walker, host subclass", t, "interp", "subclass")
    bench.ratio("native walker / attribute reads alone", t, "native", "reads")
    floor = t["numbering"] + t["identities"]
    for name in ("native", "subclass", "interp", "reads", "numbering", "identities"):
        print(f"  {name:<10} {t[name] / N:8.1f} ns per element")
    print(f"  floor (numbering + identities) {floor / N:.1f} ns per element: "
          f"interp / floor = {t['interp'] / floor:.2f}x, native / floor = {t['native'] / floor:.2f}x")
    bench.summary()


if __name__ == "__main__":
    main()
