"""Timing of OrderedSet, IdentitySet and unique_list (velmora.util._setkit).

    tools/dev python3.14 bench/setkit.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

Each group of statements runs side by side, round after round (bench/_timing):
the native type, the built-in `set` (the floor), a trivial interpreter-code
`set` subclass where the interpreter takes the same path, and an
interpreter-code ordered set (a set plus a list) or identity set.  Two sets of
1,000 members overlap by half for the algebra.

Targets:
  membership             <= 1.1x a trivial set subclass (the exact set shown too)
  add of a member        <= 1.3x set.add, >= 1.5x faster than interpreter code
  construction           <= 0.9x dict.fromkeys(range(1000)), <= 1.5x set(range(1000)),
                         >= 1.8x faster than interpreter code (the bare floor shown too:
                         the items put into a list and into a set)
  iteration              <= 1.2x list(s) of a set
  add + discard (small)  >= 2.5x faster than interpreter code
  union                  <= 2.2x set's own, >= 2.2x faster than interpreter code
  intersection, difference <= 1.8x set's own, >= 1.9x faster than interpreter code
  unique_list            <= 1.3x list(dict.fromkeys(xs))
  IdentitySet            `in` <= 1.2x `id(o) in d`, add <= 1.3x `d[id(o)] = o`;
                         >= 2.3x and 1.6x faster than interpreter code
Rows without a target are informational.  The exit status is always 0.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import Bench, build_path  # noqa: E402

build_path()
from velmora.util._setkit import IdentitySet, OrderedSet, unique_list  # noqa: E402


def py_unique_list(seq):
    seen = set()
    seen_add = seen.add
    return [x for x in seq if not (x in seen or seen_add(x))]


class PyOrderedSet(set):
    """The ordered set written as interpreter code."""

    __slots__ = ("_list",)

    @classmethod
    def _from_list(cls, items):
        new = set.__new__(cls)
        new._list = items
        set.update(new, items)
        return new

    def __init__(self, d=None):
        self._list = [] if d is None else py_unique_list(d)
        set.__init__(self, self._list)

    def add(self, element):
        if element not in self:
            set.add(self, element)
            self._list.append(element)

    def discard(self, element):
        if element in self:
            set.remove(self, element)
            self._list.remove(element)

    def __iter__(self):
        return iter(self._list)

    def update(self, *iterables):
        for iterable in iterables:
            for e in iterable:
                if e not in self:
                    set.add(self, e)
                    self._list.append(e)

    def union(self, *other):
        result = self._from_list(list(self._list))
        result.update(*other)
        return result

    def intersection(self, *other):
        inter = set.intersection(self, *other)
        return self._from_list([a for a in self._list if a in inter])

    def difference(self, *other):
        diff = set.difference(self, *other)
        return self._from_list([a for a in self._list if a in diff])


class PyIdentitySet:
    """The identity set written as interpreter code."""

    def __init__(self, iterable=None):
        self._members = {}
        if iterable:
            self.update(iterable)

    def update(self, iterable):
        for o in iterable:
            self._members[id(o)] = o

    def add(self, value):
        self._members[id(value)] = value

    def __contains__(self, value):
        return id(value) in self._members


class SetSub(set):
    pass


class HostOrderedSet(OrderedSet):
    pass


def main():
    bench = Bench.from_args(__doc__.splitlines()[0])
    r = range(1000)
    left, right = list(range(1000)), list(range(500, 1500))
    env = {
        "O": OrderedSet, "P": PyOrderedSet, "r": r,
        "s": OrderedSet(left), "t": OrderedSet(right),
        "p": PyOrderedSet(left), "q": PyOrderedSet(right),
        "b": set(left), "c": set(right), "sub": SetSub(left), "h": HostOrderedSet(left),
        "small": OrderedSet(range(8)), "psmall": PyOrderedSet(range(8)), "bsmall": set(range(8)),
        "xs": [i % 700 for i in range(1000)], "unique_list": unique_list,
    }

    print("construction from range(1000)")
    t = bench.measure({"os": "O(r)", "set": "set(r)", "fromkeys": "dict.fromkeys(r)", "floor": "set(list(r))",
                       "py": "P(r)"}, env)
    bench.ratio("OrderedSet(range(1000)) / dict.fromkeys(range(1000))", t, "os", "fromkeys", at_most=0.9)
    bench.ratio("OrderedSet(range(1000)) / set(range(1000))", t, "os", "set", at_most=1.5)
    bench.ratio("  floor: set(list(range(1000))) / set(range(1000))", t, "floor", "set")
    bench.ratio("  floor / dict.fromkeys(range(1000))", t, "floor", "fromkeys")
    bench.speedup("interpreter-code ordered set / OrderedSet", t, "py", "os", at_least=1.8)

    print("add of a present member")
    t = bench.measure({"os": "s.add(5)", "set": "b.add(5)", "py": "p.add(5)", "host": "h.add(5)"}, env)
    bench.ratio("s.add(member) / set.add(member)", t, "os", "set", at_most=1.3)
    bench.speedup("interpreter code / OrderedSet", t, "py", "os", at_least=1.5)
    bench.ratio("host subclass s.add(member) / set.add(member)", t, "host", "set")

    print("what bounds add: the call (discard of a non-member is the call and one lookup)")
    t = bench.measure({"os": "s.discard(-1)", "set": "b.discard(-1)", "os_in": "-1 in s", "set_in": "-1 in b"}, env)
    call_os = max(t["os"] - t["os_in"], 1e-3)
    call_set = max(t["set"] - t["set_in"], 1e-3)
    print(f"  call of the method, lookup taken off: OrderedSet {call_os:.1f} ns, set {call_set:.1f} ns "
          f"({call_os / call_set:.2f}x)")

    print("add of a new member, then its discard (8 members)")
    t = bench.measure({"os": "small.add(-1); small.discard(-1)",
                       "set": "bsmall.add(-1); bsmall.discard(-1)",
                       "py": "psmall.add(-1); psmall.discard(-1)"}, env)
    bench.ratio("add+discard / set's add+discard", t, "os", "set")
    bench.speedup("interpreter code / OrderedSet", t, "py", "os", at_least=2.5)

    for label, key in (("hit", "5"), ("miss", "-1")):
        print(f"membership, {label}")
        t = bench.measure({"os": f"{key} in s", "sub": f"{key} in sub", "set": f"{key} in b",
                           "host": f"{key} in h"}, env)
        bench.ratio(f"{key} in OrderedSet / in a set subclass", t, "os", "sub", at_most=1.1)
        bench.ratio(f"{key} in OrderedSet / in the exact set", t, "os", "set")
        bench.ratio(f"{key} in host subclass / in a set subclass", t, "host", "sub")

    print("iteration")
    t = bench.measure({"os": "list(s)", "set": "list(b)", "py": "list(p)"}, env, unroll=2)
    bench.ratio("list(OrderedSet) / list(set)", t, "os", "set", at_most=1.2)

    for name, own_max, py_min in (("union", 2.2, 2.2), ("intersection", 1.8, 1.9),
                                  ("difference", 1.8, 1.9)):
        print(f"{name} of two 1,000-member sets overlapping by half")
        t = bench.measure({"os": f"s.{name}(t)", "set": f"b.{name}(c)", "py": f"p.{name}(q)"}, env, unroll=2)
        bench.ratio(f"OrderedSet.{name} / set.{name}", t, "os", "set", at_most=own_max)
        bench.speedup("interpreter code / OrderedSet", t, "py", "os", at_least=py_min)

    print("what bounds the algebra: storing members by computing their hashes again")
    env["L"] = left
    t = bench.measure({"hashing": "set(L)", "stored": "set(b)"}, env, unroll=2)
    bench.ratio("set of 1,000 ints from a list / from a set (stored hashes)", t, "hashing", "stored")

    print("unique_list of 1,000 items (700 distinct)")
    t = bench.measure({"native": "unique_list(xs)", "dict": "list(dict.fromkeys(xs))"}, env, unroll=2)
    bench.ratio("unique_list(xs) / list(dict.fromkeys(xs))", t, "native", "dict", at_most=1.3)

    objs = [object() for _ in range(100)]
    o = objs[50]
    ienv = {"i": IdentitySet(objs), "pi": PyIdentitySet(objs), "d": {id(x): x for x in objs}, "o": o,
            "miss": object()}
    print("IdentitySet membership")
    t = bench.measure({"native": "o in i", "dict": "id(o) in d", "py": "o in pi"}, ienv)
    bench.ratio("o in IdentitySet / id(o) in d", t, "native", "dict", at_most=1.2)
    bench.speedup("interpreter code / IdentitySet", t, "py", "native", at_least=2.3)
    print("IdentitySet add of a member")
    t = bench.measure({"native": "i.add(o)", "dict": "d[id(o)] = o", "py": "pi.add(o)"}, ienv)
    bench.ratio("IdentitySet.add / d[id(o)] = o", t, "native", "dict", at_most=1.3)
    bench.speedup("interpreter code / IdentitySet", t, "py", "native", at_least=1.6)

    bench.summary()


if __name__ == "__main__":
    main()
