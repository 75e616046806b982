"""Timing of result fetching in velmora.engine._fetchcore.

    tools/dev python3.14 bench/fetch.py [--rounds N] [--rows N]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

A list of raw rows (100,000 rows of 8 columns by default) is fetched through
a small host result class whose hooks hand out that list.  Each round runs
every candidate once, side by side, in a rotating order (Bench.measure_calls
of bench/_timing.py: one whole fetch is the sample); each ratio is taken
within a round, and the figures are the medians of those ratios over the
rounds (the process is pinned to one CPU, the garbage collector is off while
a candidate runs, and the made rows are dropped between candidates).  Times
per row are medians too.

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

import itertools
import os
import sys

from _timing import Bench, build_path

build_path()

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


def main():
    bench = Bench.from_args(__doc__.splitlines()[0], rounds=21, options=lambda p: p.add_argument(
        "--rows", type=int, default=100_000))
    n = bench.args.rows
    raw = make_raw(n)
    check(raw)
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    t = bench.measure_calls(candidates(raw), per=n, show=False)

    print(f"{sys.version.split()[0]}  {sys.modules[BaseResultInternal.__module__].__file__}")
    print(f"{n} rows of 8 columns, {bench.rounds} rounds, ns per row (median):")
    for name in t.samples:
        print(f"  {name:18} {t[name]:8.1f}")
    print()
    bench.ratio("all-rows vs floor", t, "all-rows", "floor", at_most=1.15)
    bench.ratio("all-rows vs vc-floor  (bound)", t, "all-rows", "vc-floor")
    bench.ratio("vc-floor vs floor  (bound)", t, "vc-floor", "floor")
    bench.speedup("interp / all-rows  (times faster)", t, "interp", "all-rows", at_least=1.3)
    bench.speedup("processors: interp / native  (times faster)", t, "processors-interp", "processors",
                  at_least=2.5)
    bench.ratio("batches vs all-rows", t, "batches", "all-rows", at_most=1.3)
    bench.ratio("iteration vs all-rows", t, "iteration", "all-rows", at_most=1.3)
    bench.ratio("iteration-for vs all-rows  (reported)", t, "iteration-for", "all-rows")
    bench.ratio("uniquing vs all-rows  (reported)", t, "uniquing", "all-rows")
    bench.summary()


if __name__ == "__main__":
    main()
