"""Side-by-side timing shared by the benchmark scripts.

This machine's speed changes every second or so, so statements are never
timed one after the other.  ``Bench.measure`` runs a group of loops round
after round, in a rotating order: the empty loop and one loop per statement.
A loop runs its statement UNROLL times per iteration, and the time per
statement is the loop's time less the empty loop's of the same round, divided
by the statement count.  A ratio between two statements is the median of
their per-round ratios, so a slow second hits both sides of a ratio alike.

    from _timing import Bench, build_path
    bench = Bench(rounds=41, ms=8.0)
    t = bench.measure({"mine": "m[k]", "floor": "d[k]"}, env)
    bench.ratio("m[k] / d[k]", t, "mine", "floor", at_most=1.2)
    bench.speedup("interp / mine", t, "interp", "mine", at_least=3.0)
    bench.summary()

A statement that does `per` operations (a loop over 100 values, written on
one line: ``for v in values: f(v)``) is timed per operation with ``per=``,
and ``empty=`` names what the empty loop runs, so that its own overhead is
taken off (``empty="for v in values: pass"``).  ``Bench.measure_calls`` times
whole calls instead: each round calls every function once, and one call's
time is the sample (for work of many milliseconds, such as fetching 100,000
rows).  ``Bench.verdict`` records a target checked on a figure the script
computed itself (a table cell), for the summary.

Setup statements that must run before each timing (state that the measured
statement consumes) are not supported: measure statements that leave their
operands as they found them.
"""

import argparse
import gc
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

UNROLL = 10  # statements per loop iteration


def build_path():
    """Put the host stand-in and the built modules on the import path."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
    os.environ.setdefault("VELMORA_BUILD", os.path.join(ROOT, "build", "release"))


def make_loop(stmt, env, unroll=UNROLL):
    """A function running `stmt` `unroll` times per iteration, n iterations;
    the names of `env` are its locals."""
    names = [k for k in env if k.isidentifier() and not k.startswith("__")]
    body = "\n".join(f"        {stmt}" for _ in range(unroll)) if stmt else "        pass"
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
    n = 1
    while True:
        took = loop(n, clock, env)
        if took >= 2_000_000:  # 2 ms: scale up from here
            return max(1, int(n * ms * 1e6 / took))
        n *= 4


class Timings:
    """Per-round ns per statement of each named statement."""

    def __init__(self, samples):
        self.samples = samples  # name -> [ns per statement, one per round]

    def __getitem__(self, name):
        """Median ns per statement."""
        return statistics.median(self.samples[name])

    def ratio(self, a, b):
        """Median over the rounds of a's time / b's time."""
        return statistics.median(x / y for x, y in zip(self.samples[a], self.samples[b]))


class Bench:
    def __init__(self, rounds=41, ms=8.0, unroll=UNROLL):
        self.rounds, self.ms, self.unroll = rounds, ms, unroll
        self.rows = []

    @classmethod
    def from_args(cls, description, argv=None, rounds=41, options=None):
        """A Bench from the command line (--rounds, --ms).  `options`, if
        given, adds the script's own options to the parser; the parsed
        arguments are kept as `bench.args`."""
        parser = argparse.ArgumentParser(description=description)
        parser.add_argument("--rounds", type=int, default=rounds)
        parser.add_argument("--ms", type=float, default=8.0, help="milliseconds per timing")
        if options:
            options(parser)
        args = parser.parse_args(argv)
        bench = cls(args.rounds, args.ms)
        bench.args = args
        return bench

    def measure(self, stmts, env, rounds=None, unroll=None, empty="", per=1, show=True):
        """Time the statements of `stmts` (name -> statement) side by side.
        Each statement does `per` operations and times are per operation;
        the empty loop runs `empty`.  `show=False` prints nothing."""
        rounds = rounds or self.rounds
        unroll = unroll or self.unroll
        names = list(stmts)
        loops = [make_loop(empty, env, unroll)] + [make_loop(stmts[n], env, unroll) for n in names]
        clock = time.perf_counter_ns
        for loop in loops:  # warm up: let the interpreter specialise
            loop(200, clock, env)
        counts = [calibrate(loop, env, self.ms) for loop in loops]
        raw = [[] for _ in loops]
        order = list(range(len(loops)))
        for r in range(rounds):
            k = r % len(order)
            for i in order[k:] + order[:k]:
                raw[i].append(loops[i](counts[i], clock, env) / counts[i])
        samples = {}
        for j, name in enumerate(names, 1):
            samples[name] = [max((t - e) / (unroll * per), 1e-3) for t, e in zip(raw[j], raw[0])]
        timings = Timings(samples)
        if show:
            self._show(timings, names)
        return timings

    def measure_calls(self, fns, rounds=None, per=1, show=True):
        """Time the callables of `fns` (name -> function of no arguments)
        side by side: every round calls each once, in a rotating order, with
        the garbage collector run before and off during the call, and drops
        the result before the next call.  A call's time / `per` is the
        sample, in ns."""
        rounds = rounds or self.rounds
        names = list(fns)
        clock = time.perf_counter_ns
        for name in names:  # warm up
            fns[name]()
        raw = {name: [] for name in names}
        for r in range(rounds):
            k = r % len(names)
            for name in names[k:] + names[:k]:
                gc.collect()
                gc.disable()
                try:
                    t0 = clock()
                    result = fns[name]()
                    t1 = clock()
                    del result
                finally:
                    gc.enable()
                raw[name].append((t1 - t0) / per)
        timings = Timings(raw)
        if show:
            self._show(timings, names)
        return timings

    @staticmethod
    def _show(timings, names):
        print("    " + "   ".join(f"{n} {timings[n]:.1f} ns" for n in names))

    def verdict(self, label, r, at_most=None, at_least=None, show=False):
        """Record figure `r` against its target for the summary and return
        "PASS", "MISS" or "" (no target); `show` prints it as a row."""
        if at_most is not None:
            target, ok = f"<= {at_most:.2f}", r <= at_most
        elif at_least is not None:
            target, ok = f">= {at_least:.2f}", r >= at_least
        else:
            target, ok = None, True
        verdict = "" if target is None else ("PASS" if ok else "MISS")
        if show:
            print(f"  {label:<64} {r:6.2f}x  {target or '':>9}  {verdict}")
        self.rows.append((label, r, target, verdict))
        return verdict

    def ratio(self, label, t, a, b, at_most=None):
        """a's time / b's time (lower is better), at most `at_most`."""
        r = t.ratio(a, b)
        self.verdict(label, r, at_most=at_most, show=True)
        return r

    def speedup(self, label, t, slow, fast, at_least=None):
        """How many times faster `fast` is than `slow`, at least `at_least`."""
        r = t.ratio(slow, fast)
        self.verdict(label, r, at_least=at_least, show=True)
        return r

    def summary(self):
        missed = [r for r in self.rows if r[3] == "MISS"]
        met = [r for r in self.rows if r[3] == "PASS"]
        print(f"\n{len(met)} targets met, {len(missed)} missed")
        for label, r, target, _ in missed:
            print(f"  MISS {label.strip()}: {r:.2f}x (target {target}x)")
