"""Timing of result fetching in velmora.engine._fetchcore.

    VELMORA_BUILD=build/release python3.14 bench/fetch.py [--rounds N] [--rows N]

A list of raw rows (100,000 rows of 8 columns by default) is fetched through
a small host result class whose hooks hand out that list.  Each round runs
every candidate once, side by side; each ratio is taken within a round, and
the figures are the medians of those ratios over the rounds (the process is
pinned to one CPU, the garbage collector is off while a candidate runs, and
the made rows are dropped between candidates).  Times per row are medians too.

  all-rows       _allrows, simple strategy
    floor        list(itertools.starmap(Row, args)) over prebuilt argument tuples
    vc-floor     list(map(Row, mds, nones, k2is, raw)): Row called with its
                 arguments on the stack, as the row makers call it; for a
                 class without a vectorcall of its own (a Python subclass of
                 BaseRow) the interpreter builds an argument tuple per call
    interp       [Row(md, None, k2i, r) for r in raw]
  processors     _allrows with processors on 3 of the 8 columns (to_float,
                 int_to_boolean and to_str of _convfuncs on int columns)
    interp       the interpreter-code loop applying the same processors
  batches        _manyrow_getter(result, 100) until empty, per row
  iteration      list(result._iter_impl()), per row (rows kept, as all-rows keeps them)
  iteration-for  for row in result._iter_impl(): pass (reported)
  uniquing       _allrows with a uniques set (all rows distinct)

Targets: all-rows within 1.15x of the floor and at least 1.3x faster than
the interpreter loop; processors at least 2.5x faster than its interpreter
loop; batches and iteration within 1.3x of all-rows per row.
"""

import argparse
import gc
import itertools
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(ROOT, "build", "release"))

from velmora.engine._fetchcore import BaseResultInternal  # noqa: E402
from velmora.engine.row import Row  # noqa: E402

KEYS = [f"c{i}" for i in range(8)]


class Metadata:
    def __init__(self, processors=None):
        self._key_to_index = {k: i for i, k in enumerate(KEYS)}
        self._effective_processors = processors
        self._tuplefilter = None
        self._create_unique_filters = None

    def _key_not_found(self, key, attribute):
        raise KeyError(key)


class Result(BaseResultInternal):
    """Hands out prebuilt lists of raw rows, so that no candidate pays for a
    driver: the whole list for all-rows and iteration, and the same rows cut
    beforehand into lists of BATCH for the many-rows hook."""

    _source_supports_scalars = False
    _row_logging_fn = None
    _yield_per = None

    def __init__(self, raw, metadata, unique=False, batches=None):
        self.raw = raw
        self.batches = iter(batches or ())
        self._metadata = metadata
        if unique:
            self._unique_filter_state = (set(), None)

    def _fetchall_impl(self):
        return self.raw

    def _fetchiter_impl(self):
        return self.raw

    def _fetchmany_impl(self, size=None):
        assert size == BATCH
        return next(self.batches, [])


BATCH = 100


def make_raw(n):
    return [(i, f"name{i}", i * 0.5, i % 7, "x" * (i % 5), i * 3, None, i % 2 == 0) for i in range(n)]


def processors():
    """Converters on 3 of the 8 columns: the system's own when built."""
    try:
        from velmora.engine._convfuncs import int_to_boolean, to_float, to_str
    except ImportError:
        int_to_boolean, to_float, to_str = bool, float, str
    return [to_float, None, None, int_to_boolean, None, to_str, None, None]


PROCESSORS = processors()


def candidates(raw):
    md = Metadata()
    k2i = md._key_to_index
    md_procs = Metadata(PROCESSORS)
    args = [(md, None, k2i, r) for r in raw]
    procs = PROCESSORS

    def allrows():
        return Result(raw, md)._allrows()

    def floor():
        return list(itertools.starmap(Row, args))

    mds, nones, k2is = [md] * len(raw), [None] * len(raw), [k2i] * len(raw)

    def vc_floor():
        return list(map(Row, mds, nones, k2is, raw))

    def interp():
        return [Row(md, None, k2i, r) for r in raw]

    def processors():
        return Result(raw, md_procs)._allrows()

    def processors_interp():
        return [Row(md_procs, None, k2i, tuple([v if p is None else p(v) for p, v in zip(procs, r)]))
                for r in raw]

    cut = [raw[i:i + BATCH] for i in range(0, len(raw), BATCH)]

    def batches():
        result = Result(raw, md, batches=cut)
        manyrows = result._manyrow_getter
        out = []
        while batch := manyrows(result, BATCH):
            out.append(batch)
        return out

    def iteration():
        return list(Result(raw, md)._iter_impl())

    def iteration_for():
        for row in Result(raw, md)._iter_impl():
            pass

    def uniquing():
        return Result(raw, md, unique=True)._allrows()

    return {
        "all-rows": allrows,
        "floor": floor,
        "vc-floor": vc_floor,
        "interp": interp,
        "processors": processors,
        "processors-interp": processors_interp,
        "batches": batches,
        "iteration": iteration,
        "iteration-for": iteration_for,
        "uniquing": uniquing,
    }


def check(raw):
    """Every candidate makes the same rows."""
    c = candidates(raw[:300])
    expected = [tuple(r) for r in c["floor"]()]
    assert [tuple(r) for r in c["all-rows"]()] == expected == [tuple(r) for r in c["interp"]()]
    assert [tuple(r) for b in c["batches"]() for r in b] == expected
    assert [tuple(r) for r in c["iteration"]()] == expected == [tuple(r) for r in c["vc-floor"]()]
    assert [tuple(r) for r in c["uniquing"]()] == expected
    assert [tuple(r) for r in c["processors"]()] == [tuple(r) for r in c["processors-interp"]()]


def run(rounds, n):
    raw = make_raw(n)
    check(raw)
    fns = candidates(raw)
    times = {name: [] for name in fns}
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    for fn in fns.values():  # warm-up
        fn()
    for _ in range(rounds):
        for name, fn in fns.items():
            gc.collect()
            gc.disable()
            try:
                t0 = time.perf_counter()
                result = fn()
                t1 = time.perf_counter()
            finally:
                del result
                gc.enable()
            times[name].append((t1 - t0) / n)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--rows", type=int, default=100_000)
    opts = parser.parse_args()
    times = run(opts.rounds, opts.rows)

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(times[a], times[b]))

    print(f"{opts.rows} rows of 8 columns, {opts.rounds} rounds, ns per row (median):")
    for name, ts in times.items():
        print(f"  {name:18} {statistics.median(ts) * 1e9:8.1f}")
    print()
    lines = [
        ("all-rows vs floor", ratio("all-rows", "floor"), "<= 1.15", lambda r: r <= 1.15),
        ("all-rows vs vc-floor", ratio("all-rows", "vc-floor"), "(bound)", None),
        ("vc-floor vs floor", ratio("vc-floor", "floor"), "(bound)", None),
        ("interp / all-rows", ratio("interp", "all-rows"), ">= 1.3", lambda r: r >= 1.3),
        ("processors: interp / native", ratio("processors-interp", "processors"), ">= 2.5",
         lambda r: r >= 2.5),
        ("batches vs all-rows", ratio("batches", "all-rows"), "<= 1.3", lambda r: r <= 1.3),
        ("iteration vs all-rows", ratio("iteration", "all-rows"), "<= 1.3", lambda r: r <= 1.3),
        ("iteration-for vs all-rows", ratio("iteration-for", "all-rows"), "(reported)", None),
        ("uniquing vs all-rows", ratio("uniquing", "all-rows"), "(reported)", None),
    ]
    for label, r, target, ok in lines:
        verdict = "" if ok is None else ("ok" if ok(r) else "MISSED")
        print(f"  {label:30} {r:6.2f}x   target {target:10} {verdict}")


if __name__ == "__main__":
    main()
