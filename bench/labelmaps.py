"""Timing of anon_map (velmora.sql._labelmaps) against its neighbours.

    tools/dev python3.14 bench/labelmaps.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

Every group of statements runs side by side, round after round (bench/_timing):
  - a known key, am[key], against the same lookup in a trivial interpreter-code
    dict subclass (the peer: the interpreter's generic subscription of a dict
    subclass), in a host subclass of anon_map, and in a plain dict (for
    information);
  - a new key, am[key] followed by del am[key] (the deletion leaves the map as
    it was), against a dict subclass whose interpreter-code __missing__
    numbers keys the same way;
  - am.get_anon(obj) for a known and for a new object, against the same
    method written as interpreter code.
Keys are identity numbers, as the cache-key walker stores them, in maps of
300 entries.

Targets: a known key within 1.2x of the trivial subclass's lookup; a new key
at least 2.5x and get_anon at least 1.9x faster than the interpreter code.
The exit status is always 0.

What bounds them, measured: a known key costs one lookup of the dict
(1.07-1.08x).  A new key costs that lookup and then the numbering step's own
store, a second probe (2.25-2.4x): the number is taken after the lookup, so
that keys numbered by comparisons during it come first, and a store that
fails leaves the key out.  Searching and storing in one probe
(PyDict_SetDefaultRef with the number made beforehand) gave 2.8x for a new
key but 1.2x for a known one, and could leave a key holding another key's
number.  get_anon costs what `(d[id(o)], True)` costs in interpreter code
(0.95-1.04x): the call of the modules' function type, the int made for the
identity, one lookup and the pair; the interpreter version adds its frame.
"""

from _timing import Bench, build_path

build_path()

from velmora.sql._labelmaps import anon_map  # noqa: E402


class Trivial(dict):
    pass


class HostMap(anon_map):
    """A host subclass, as user code may hold one."""


class PyAnonMap(dict):
    """anon_map's logic written as interpreter code."""

    __slots__ = ("_index",)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._index = 0

    def get_anon(self, obj):
        idself = id(obj)
        if idself in self:
            return self[idself], True
        return self.__missing__(idself), False

    def __missing__(self, key):
        self[key] = value = self._index
        self._index = (value + 1) & 0xFFFFFFFF
        return value


def filled(cls, objs):
    """A map holding the identity numbers of `objs`; the numbering maps
    number them, so their counters are past the interpreter's small ints."""
    m = cls()
    for o in objs:
        if isinstance(m, (anon_map, PyAnonMap)):
            m[id(o)]
        else:
            m[id(o)] = len(m)
    return m


def main():
    bench = Bench.from_args(__doc__.splitlines()[0])
    objs = [object() for _ in range(300)]
    known, new = objs[17], object()
    env = {
        "am": filled(anon_map, objs), "hm": filled(HostMap, objs), "td": filled(Trivial, objs),
        "pm": filled(PyAnonMap, objs), "d": filled(dict, objs),
        # (n, clock and env are the timing loop's own names)
        "k": id(known), "new": id(new), "o": known, "fresh": new,
    }
    for m in ("am", "hm", "pm"):
        env[m].get_anon(known)

    print("known key")
    t = bench.measure({"anon_map": "am[k]", "host subclass": "hm[k]", "trivial subclass": "td[k]",
                       "interpreter numbering": "pm[k]", "dict": "d[k]"}, env)
    bench.ratio("am[k] / trivial dict subclass td[k]", t, "anon_map", "trivial subclass", at_most=1.2)
    bench.ratio("host subclass of anon_map hm[k] / td[k]", t, "host subclass", "trivial subclass", at_most=1.2)
    bench.ratio("am[k] / dict d[k]  (information)", t, "anon_map", "dict")

    print("new key (then deleted)")
    t = bench.measure({"anon_map": "am[new]; del am[new]", "host subclass": "hm[new]; del hm[new]",
                       "interpreter numbering": "pm[new]; del pm[new]",
                       "trivial store": "td[new] = 0; del td[new]"}, env)
    bench.speedup("interpreter __missing__ / am[new]  (times faster)", t, "interpreter numbering", "anon_map",
                  at_least=2.5)
    bench.speedup("interpreter __missing__ / host subclass hm[new]", t, "interpreter numbering",
                  "host subclass", at_least=2.5)
    bench.ratio("am[new] / plain store td[new] = 0  (information)", t, "anon_map", "trivial store")

    print("get_anon, known object")
    t = bench.measure({"anon_map": "am.get_anon(o)", "host subclass": "hm.get_anon(o)",
                       "interpreter": "pm.get_anon(o)", "id and lookup": "(d[id(o)], True)"}, env)
    bench.speedup("interpreter get_anon / am.get_anon(known)", t, "interpreter", "anon_map", at_least=1.9)
    bench.speedup("interpreter get_anon / hm.get_anon(known)", t, "interpreter", "host subclass", at_least=1.9)
    bench.ratio("am.get_anon(known) / (d[id(o)], True)  (information)", t, "anon_map", "id and lookup")

    print("get_anon, new object (then deleted)")
    t = bench.measure({"anon_map": "am.get_anon(fresh); del am[new]", "interpreter": "pm.get_anon(fresh); del pm[new]"},
                      env)
    bench.speedup("interpreter get_anon / am.get_anon(new)", t, "interpreter", "anon_map", at_least=1.9)
    bench.summary()


if __name__ == "__main__":
    main()
