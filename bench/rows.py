"""Timing of BaseRow (velmora.engine._recordbase) against its neighbours.

    tools/dev python3.14 bench/rows.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

Every comparison is a group of loops run side by side, round after round, in
a rotating order: the empty loop and one loop per candidate.  A loop runs its
statement UNROLL times per iteration; the time per statement is the loop's
time less the empty loop's, divided by the statement count.  A ratio is the
quotient of the medians over the rounds, so loop overhead is not part of it.

Targets (this machine):
  construction           <= 0.8x sqlite3.Row, >= 5x faster than interpreter code
  row[0]                 <= 1.4x t[0]
  row.name               <= 1.3x namedtuple attribute, >= 5x faster than interpreter code
  key access (mapping)   <= 1.2x sqlite3.Row['name']
  hash(row)              <= 1.3x hash(t)
Rows without a target are informational.  The exit status is always 0.
"""

import argparse
import collections
import os
import pickle
import sqlite3
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(ROOT, "build", "release"))

UNROLL = 10  # statements per loop iteration

NAMES = ("id", "name", "email", "age", "city", "score", "active", "note")
VALUES = (17, "alice", "alice@example.org", 31, "Lyon", 4.25, 1, None)


class Meta:
    """A picklable parent: key-to-index dict and the missing-key report."""

    def __init__(self, names):
        self._key_to_index = {n: i for i, n in enumerate(names)}

    def _key_not_found(self, key, attribute):
        if attribute:
            raise AttributeError(key)
        raise KeyError(key)


NT = collections.namedtuple("NT", NAMES)


class PyRow:
    """The same job as BaseRow, written as interpreter code."""

    __slots__ = ("_parent", "_key_to_index", "_data")

    def __init__(self, parent, processors, key_to_index, data):
        if type(key_to_index) is not dict:
            raise TypeError("key_to_index must be a dict")
        self._parent = parent
        self._key_to_index = key_to_index
        if processors is not None:
            self._data = tuple([value if proc is None else proc(value)
                                for proc, value in zip(processors, data)])
        elif type(data) is tuple:
            self._data = data
        else:
            self._data = tuple(data)

    def __getattr__(self, name):
        index = self._key_to_index.get(name)
        if index is None:
            return self._parent._key_not_found(name, True)
        return self._data[index]


def fixtures(BaseRow):
    meta = Meta(NAMES)
    k2i = meta._key_to_index
    t = VALUES
    con = sqlite3.connect(":memory:")
    cur = con.execute("select " + ", ".join(f"? as {n}" for n in NAMES), VALUES)
    cur.fetchall()
    procs = [None] * len(NAMES)
    procs[0], procs[1] = int, str  # two non-None processors
    row = BaseRow(meta, None, k2i, t)
    return {
        "BaseRow": BaseRow, "PyRow": PyRow, "Row": sqlite3.Row, "tuple": tuple, "hash": hash,
        "dumps": pickle.dumps, "loads": pickle.loads, "P": pickle.HIGHEST_PROTOCOL,
        "p": meta, "k2i": k2i, "t": t, "lst": list(t), "cur": cur, "procs": procs,
        "row": row, "srow": sqlite3.Row(cur, t), "nt": NT(*t),
        "pyrow": PyRow(meta, None, k2i, t), "pair": (meta, t),
        "get": row._get_by_key_impl_mapping, "_con": con,
    }


def make_loop(stmt, env):
    """A function running `stmt` UNROLL times per iteration, n iterations."""
    names = [k for k in env if not k.startswith("_")]
    body = "\n".join(f"        {stmt}" for _ in range(UNROLL)) if stmt else "        pass"
    src = (
        "def loop(n, clock, env):\n"
        + "".join(f"    {k} = env[{k!r}]\n" for k in names)
        + "    t0 = clock()\n"
        "    for _ in range(n):\n"
        f"{body}\n"
        "    return clock() - t0\n"
    )
    ns = {}
    exec(src, ns)
    return ns["loop"]


def calibrate(loop, env, ms):
    """Iterations for one timing of about `ms` milliseconds."""
    clock = time.perf_counter_ns
    n = 100
    while True:
        took = loop(n, clock, env)
        if took >= 2_000_000:  # 2 ms: scale up from here
            return max(1, int(n * ms * 1e6 / took))
        n *= 4


def measure(stmts, env, rounds, ms):
    """Median ns per statement of each of `stmts`, empty loop taken off."""
    loops = [make_loop("", env)] + [make_loop(s, env) for s in stmts]
    clock = time.perf_counter_ns
    for loop in loops:  # warm up: let the interpreter specialise
        loop(2000, clock, env)
    counts = [calibrate(loop, env, ms) for loop in loops]
    samples = [[] for _ in loops]
    order = list(range(len(loops)))
    for r in range(rounds):
        k = r % len(order)
        for i in order[k:] + order[:k]:
            samples[i].append(loops[i](counts[i], clock, env) / counts[i])
    empty = statistics.median(samples[0])
    per = [(statistics.median(s) - empty) / UNROLL for s in samples[1:]]
    return [max(v, 1e-3) for v in per]


class Report:
    def __init__(self):
        self.rows = []

    def ratio(self, label, a, b, target=None):
        """a / b, at most `target`."""
        r = a / b
        verdict = "" if target is None else ("PASS" if r <= target else "MISS")
        tgt = "" if target is None else f"<= {target:.2f}x"
        print(f"  {label:<62} {r:6.2f}x  {tgt:>9}  {verdict}")
        self.rows.append((label, r, target, verdict))

    def speedup(self, label, slow, fast, target=None):
        """slow / fast, at least `target`."""
        r = slow / fast
        verdict = "" if target is None else ("PASS" if r >= target else "MISS")
        tgt = "" if target is None else f">= {target:.2f}x"
        print(f"  {label:<62} {r:6.2f}x  {tgt:>9}  {verdict}")
        self.rows.append((label, r, target, verdict))


def show(names, values):
    print("    " + "   ".join(f"{n} {v:.1f} ns" for n, v in zip(names, values)))


def run(rounds, ms):
    from velmora.engine._recordbase import BaseRow  # noqa: E402

    env = fixtures(BaseRow)
    rep = Report()
    print(f"{sys.version.split()[0]}  {sys.modules[BaseRow.__module__].__file__}")
    print(f"rounds {rounds}, about {ms} ms per timing, {UNROLL} statements per iteration; "
          f"{len(NAMES)} columns\n")

    print("construction (no processors; with two processors, int and str)")
    base, srow, tup, py, base_p, py_p = measure(
        ["BaseRow(p, None, k2i, t)", "Row(cur, t)", "tuple(lst)", "PyRow(p, None, k2i, t)",
         "BaseRow(p, procs, k2i, t)", "PyRow(p, procs, k2i, t)"],
        env, rounds, ms)
    show(["BaseRow", "sqlite3.Row", "tuple(list)", "interp"], [base, srow, tup, py])
    show(["BaseRow+procs", "interp+procs"], [base_p, py_p])
    rep.ratio("BaseRow(...) / sqlite3.Row(cursor, t)", base, srow, 0.8)
    rep.ratio("BaseRow(...) / tuple(list)", base, tup)
    rep.speedup("interp class / BaseRow(...)  (times faster)", py, base, 5.0)
    rep.speedup("with processors: interp class / BaseRow  (times faster)", py_p, base_p, 5.0)
    rep.ratio("BaseRow with processors / without", base_p, base)

    print("index access")
    ri, ti = measure(["row[0]", "t[0]"], env, rounds, ms)
    show(["row[0]", "t[0]"], [ri, ti])
    rep.ratio("row[0] / t[0]", ri, ti, 1.4)

    print("attribute access")
    ra, na, pa = measure(["row.name", "nt.name", "pyrow.name"], env, rounds, ms)
    show(["row.name", "namedtuple", "interp"], [ra, na, pa])
    rep.ratio("row.name / namedtuple attribute", ra, na, 1.3)
    rep.speedup("interp class / row.name  (times faster)", pa, ra, 5.0)

    print("key access (mapping style)")
    rk, sk, bk = measure(["row._get_by_key_impl_mapping('name')", "srow['name']", "get('name')"],
                         env, rounds, ms)
    show(["row._get_by_key_impl_mapping", "sqlite3.Row[]", "method looked up"], [rk, sk, bk])
    rep.ratio("row._get_by_key_impl_mapping('name') / sqlite3.Row['name']", rk, sk, 1.2)
    rep.ratio("  same, bound method looked up beforehand", bk, sk)

    print("hash")
    rh, th = measure(["hash(row)", "hash(t)"], env, rounds, ms)
    show(["hash(row)", "hash(t)"], [rh, th])
    rep.ratio("hash(row) / hash(t)", rh, th, 1.3)

    print("pickling round trip (loads(dumps(x, HIGHEST_PROTOCOL)))")
    rp, np_, pp = measure(["loads(dumps(row, P))", "loads(dumps(nt, P))", "loads(dumps(pair, P))"],
                          env, max(5, rounds // 3), ms)
    show(["row", "namedtuple", "(parent, t)"], [rp, np_, pp])
    rep.ratio("row / namedtuple", rp, np_)
    rep.ratio("row / tuple (parent, values)", rp, pp)

    missed = [r for r in rep.rows if r[3] == "MISS"]
    met = [r for r in rep.rows if r[3] == "PASS"]
    print(f"\n{len(met)} targets met, {len(missed)} missed")
    for label, r, target, _ in missed:
        print(f"  MISS {label.strip()}: {r:.2f}x (target {target:.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--ms", type=float, default=8.0, help="milliseconds per timing")
    args = parser.parse_args()
    start = time.perf_counter()
    try:
        run(args.rounds, args.ms)
    except Exception as exc:  # informational: report and exit 0
        print(f"rows.py: {type(exc).__name__}: {exc}", file=sys.stderr)
    print(f"({time.perf_counter() - start:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
