"""Timing of BaseRow (velmora.engine._recordbase) and the host's Row class
against their neighbours.

    tools/dev python3.14 bench/rows.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.  The statements of one comparison run
side by side in rotating rounds (bench/_timing.py); every ratio is the median
of the per-round ratios.

Rows are what result fetching hands out, and they are always instances of the
host's `Row` (a subclass of BaseRow made by a class statement), so Row is
timed beside BaseRow on the same data and key map.

Targets (this machine):
  construction           <= 0.8x sqlite3.Row, >= 5x faster than interpreter code
  Row(...)               <= 1.1x BaseRow(...)
  row[0]                 <= 1.4x t[0]
  row.name               <= 1.3x namedtuple attribute, >= 5x faster than interpreter code
  Row's row.name         <= 1.1x BaseRow's
  key access (mapping)   <= 1.2x sqlite3.Row['name']
  hash(row)              <= 1.3x hash(t)
Rows without a target are informational.  The exit status is always 0.
"""

import collections
import pickle
import sqlite3
import sys
import time

from _timing import Bench, build_path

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


def fixtures(BaseRow, Row):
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
        "BaseRow": BaseRow, "Row": Row, "PyRow": PyRow, "SqliteRow": sqlite3.Row,
        "tuple": tuple, "hash": hash,
        "dumps": pickle.dumps, "loads": pickle.loads, "P": pickle.HIGHEST_PROTOCOL,
        "p": meta, "k2i": k2i, "t": t, "lst": list(t), "cur": cur, "procs": procs,
        "row": row, "hrow": Row(meta, None, k2i, t), "srow": sqlite3.Row(cur, t), "nt": NT(*t),
        "pyrow": PyRow(meta, None, k2i, t), "pair": (meta, t),
        "get": row._get_by_key_impl_mapping, "_con": con,
    }


def run(bench):
    build_path()
    from velmora.engine._recordbase import BaseRow
    from velmora.engine.row import Row

    env = fixtures(BaseRow, Row)
    print(f"{sys.version.split()[0]}  {sys.modules[BaseRow.__module__].__file__}")
    print(f"rounds {bench.rounds}, about {bench.ms} ms per timing, {bench.unroll} statements per "
          f"iteration; {len(NAMES)} columns\n")

    print("construction (no processors; with two processors, int and str)")
    t = bench.measure({
        "BaseRow": "BaseRow(p, None, k2i, t)", "Row": "Row(p, None, k2i, t)",
        "sqlite3.Row": "SqliteRow(cur, t)", "tuple(list)": "tuple(lst)",
        "interp": "PyRow(p, None, k2i, t)",
        "BaseRow+procs": "BaseRow(p, procs, k2i, t)", "Row+procs": "Row(p, procs, k2i, t)",
        "interp+procs": "PyRow(p, procs, k2i, t)",
    }, env)
    bench.ratio("BaseRow(...) / sqlite3.Row(cursor, t)", t, "BaseRow", "sqlite3.Row", at_most=0.8)
    bench.ratio("host Row(...) / BaseRow(...)", t, "Row", "BaseRow", at_most=1.1)
    bench.ratio("host Row(...) with processors / BaseRow with processors", t, "Row+procs",
                "BaseRow+procs", at_most=1.1)
    bench.ratio("BaseRow(...) / tuple(list)", t, "BaseRow", "tuple(list)")
    bench.speedup("interp class / BaseRow(...)  (times faster)", t, "interp", "BaseRow", at_least=5.0)
    bench.speedup("with processors: interp class / BaseRow  (times faster)", t, "interp+procs",
                  "BaseRow+procs", at_least=5.0)
    bench.ratio("BaseRow with processors / without", t, "BaseRow+procs", "BaseRow")

    print("index access")
    t = bench.measure({"row[0]": "row[0]", "Row row[0]": "hrow[0]", "t[0]": "t[0]"}, env)
    bench.ratio("row[0] / t[0]", t, "row[0]", "t[0]", at_most=1.4)
    bench.ratio("host Row row[0] / BaseRow row[0]", t, "Row row[0]", "row[0]")

    print("attribute access")
    t = bench.measure({"row.name": "row.name", "Row row.name": "hrow.name", "namedtuple": "nt.name",
                       "interp": "pyrow.name"}, env)
    bench.ratio("row.name / namedtuple attribute", t, "row.name", "namedtuple", at_most=1.3)
    bench.ratio("host Row row.name / BaseRow row.name", t, "Row row.name", "row.name", at_most=1.1)
    bench.speedup("interp class / row.name  (times faster)", t, "interp", "row.name", at_least=5.0)

    print("key access (mapping style)")
    t = bench.measure({"row._get_by_key_impl_mapping": "row._get_by_key_impl_mapping('name')",
                       "sqlite3.Row[]": "srow['name']", "method looked up": "get('name')"}, env)
    bench.ratio("row._get_by_key_impl_mapping('name') / sqlite3.Row['name']", t,
                "row._get_by_key_impl_mapping", "sqlite3.Row[]", at_most=1.2)
    bench.ratio("  same, bound method looked up beforehand", t, "method looked up", "sqlite3.Row[]")

    print("hash")
    t = bench.measure({"hash(row)": "hash(row)", "hash(t)": "hash(t)"}, env)
    bench.ratio("hash(row) / hash(t)", t, "hash(row)", "hash(t)", at_most=1.3)

    print("pickling round trip (loads(dumps(x, HIGHEST_PROTOCOL)))")
    t = bench.measure({"row": "loads(dumps(row, P))", "namedtuple": "loads(dumps(nt, P))",
                       "(parent, t)": "loads(dumps(pair, P))"}, env, rounds=max(5, bench.rounds // 3))
    bench.ratio("row / namedtuple", t, "row", "namedtuple")
    bench.ratio("row / tuple (parent, values)", t, "row", "(parent, t)")
    bench.summary()


def main():
    bench = Bench.from_args(__doc__.splitlines()[0])
    start = time.perf_counter()
    try:
        run(bench)
    except Exception as exc:  # informational: report and exit 0
        print(f"rows.py: {type(exc).__name__}: {exc}", file=sys.stderr)
    print(f"({time.perf_counter() - start:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
