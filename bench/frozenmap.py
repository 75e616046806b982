"""Timing of immutabledict (velmora.util._frozenmap) against its neighbours.

    tools/dev python3.14 bench/frozenmap.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

Every group of statements is timed side by side in interleaved rounds
(bench/_timing.py); a ratio is the median of the per-round ratios.  Each
statement on an immutabledict is compared with the floor that takes the same
interpreter path, a trivial dict subclass written in interpreter code, and,
for information, with an exact dict; union is also compared with the same
logic written in interpreter code.  A host subclass of immutabledict is
measured beside the type itself.

Targets:
  immutabledict(d)          <= 1.3x dict(d) for 8 items, <= 1.1x for 1,000
  m[k]                      <= 1.05x the trivial subclass
  a.union(b), both non-empty  <= 1.3x {**a, **b}
  a | b                     <= 1.3x dict's |
  every union               >= 3x faster than the interpreter-code union
                            (a merge of two non-empty operands cannot be: the
                            two dict-level merges alone take about half of the
                            interpreter code's time; the script prints that
                            bound beside it)
The exit status is always 0.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import Bench, build_path  # noqa: E402

build_path()

from velmora.util._frozenmap import immutabledict  # noqa: E402


class Plain(dict):
    """The floor: a dict subclass that adds nothing."""


class Host(immutabledict):
    """A host subclass, as the host package derives its own."""


class PyImmutable(dict):
    """union / merge_with written as interpreter code, the same rules."""

    def union(self, *dicts):
        if not dicts:
            return self
        candidate = self if self else None
        for d in dicts:
            if not d:
                continue
            if candidate is not None or not isinstance(d, PyImmutable):
                new = PyImmutable()
                if self:
                    dict.update(new, self)
                for o in dicts:
                    if o:
                        dict.update(new, o)
                return new
            candidate = d
        return self if candidate is None else candidate

    merge_with = union


def items(n, offset=0):
    return {f"key{i + offset}": i for i in range(n)}


def main():
    bench = Bench.from_args(__doc__.splitlines()[0])
    print(f"{sys.version.split()[0]}  {sys.modules['velmora.util._frozenmap'].__file__}\n")

    for n, target in ((8, 1.3), (1000, 1.1)):
        d = items(n)
        env = {"d": d, "immutabledict": immutabledict, "Plain": Plain, "Host": Host}
        print(f"construction from a dict of {n} items")
        t = bench.measure({"mine": "immutabledict(d)", "host": "Host(d)", "floor": "Plain(d)",
                           "dict": "dict(d)"}, env)
        bench.ratio(f"  immutabledict(d) / dict(d), {n} items", t, "mine", "dict", at_most=target)
        bench.ratio(f"  immutabledict(d) / Plain(d), {n} items", t, "mine", "floor")
        bench.ratio(f"  Host(d) / Plain(d), {n} items", t, "host", "floor")

    d = items(8)
    env = {"m": immutabledict(d), "h": Host(d), "p": Plain(d), "d": d, "k": "key5"}
    print("lookup")
    t = bench.measure({"mine": "m[k]", "host": "h[k]", "floor": "p[k]", "dict": "d[k]"}, env)
    bench.ratio("  m[k] / trivial subclass", t, "mine", "floor", at_most=1.05)
    bench.ratio("  host subclass h[k] / trivial subclass", t, "host", "floor", at_most=1.05)
    bench.ratio("  m[k] / exact dict", t, "mine", "dict")

    a, b = items(8), items(8, 4)
    env = {
        "e": immutabledict(), "m": immutabledict(a), "m2": immutabledict(b), "h": Host(a),
        "pe": PyImmutable(), "pm": PyImmutable(a), "pm2": PyImmutable(b),
        "a": a, "b": b, "pa": Plain(a), "E": {},
    }
    print("union without a copy: empty instance, one non-empty immutabledict")
    t = bench.measure({"mine": "e.union(m)", "host": "e.union(h)", "interp": "pe.union(pm)",
                       "self": "m.union(E)", "interp_self": "pm.union(E)"}, env)
    bench.speedup("  interpreter code / e.union(m)", t, "interp", "mine", at_least=3.0)
    bench.speedup("  interpreter code / e.union(host)", t, "interp", "host", at_least=3.0)
    bench.speedup("  interpreter code / m.union(empty dict)", t, "interp_self", "self", at_least=3.0)

    print("union of two non-empty operands")
    t = bench.measure({"mine": "m.union(m2)", "dict_op": "m.union(b)", "host": "h.union(m2)",
                       "merge": "m.merge_with(m2)", "interp": "pm.union(pm2)", "floor": "{**a, **b}"}, env)
    bench.ratio("  m.union(m2) / {**a, **b}", t, "mine", "floor", at_most=1.3)
    bench.ratio("  m.union(dict) / {**a, **b}", t, "dict_op", "floor", at_most=1.3)
    bench.ratio("  host.union(m2) / {**a, **b}", t, "host", "floor", at_most=1.3)
    bench.ratio("  m.merge_with(m2) / {**a, **b}", t, "merge", "floor", at_most=1.3)
    bench.speedup("  interpreter code / m.union(m2)", t, "interp", "mine", at_least=3.0)
    # What bounds the line above: the interpreter code against the two
    # dict-level merges alone, which any merge has to make.
    bench.speedup("  interpreter code / {**a, **b}: the most any merge can gain", t, "interp", "floor")

    print("the | operator")
    t = bench.measure({"mine": "m | b", "ror": "a | m2", "both": "m | m2", "host": "h | b",
                       "floor": "pa | b", "dict": "a | b"}, env)
    bench.ratio("  m | dict / dict | dict", t, "mine", "dict", at_most=1.3)
    bench.ratio("  dict | m / dict | dict", t, "ror", "dict", at_most=1.3)
    bench.ratio("  m | m2 / dict | dict", t, "both", "dict", at_most=1.3)
    bench.ratio("  host | dict / dict | dict", t, "host", "dict", at_most=1.3)
    bench.ratio("  m | dict / trivial subclass | dict", t, "mine", "floor")

    bench.summary()


if __name__ == "__main__":
    main()
