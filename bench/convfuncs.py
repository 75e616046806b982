"""Timing of the value converters of velmora.engine._convfuncs.

    VELMORA_BUILD=build/release python3.14 bench/convfuncs.py [--rounds N]

For each converter and input, three loops over the same values run side by
side, round after round: the converter, the same logic written as
interpreter code (a lambda), and the bare builtin call that the converter
ends in (the floor).  Values that pass through unchanged are timed against
two no-op native calls: `callable(v)`, a builtin the interpreter calls through
its specialised one-argument path, and `_is_compiled()`, a no-op of the
modules' own function type (the dispatch every converter call pays).  Times
are per call, with the cost of the empty loop taken off; every ratio is of the
medians over the rounds.

Targets: converter at least 2x faster than the interpreter code, within 1.3x
of the bare builtin, pass-through within 1.2x of the no-op native call.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(ROOT, "build", "release"))

from datetime import date, datetime, time as time_cls  # noqa: E402
from decimal import Decimal  # noqa: E402

from velmora.engine import _convfuncs as m  # noqa: E402

REPEAT = 200  # passes over the values per timing


def make_loop(expr, env):
    """A function timing `expr` for each v of the values, REPEAT times."""
    src = (
        "def loop(values, clock):\n"
        "    t0 = clock()\n"
        f"    for _ in range({REPEAT}):\n"
        "        for v in values:\n"
        f"            {expr}\n"
        "    return clock() - t0\n"
    )
    ns = dict(env)
    exec(src, ns)
    return ns["loop"]


ENV = {
    "m": m, "date": date, "datetime": datetime, "time_cls": time_cls, "Decimal": Decimal,
    "date_cls": date, "datetime_cls": datetime,
}

FMT = "%.2f"
PROC = m.to_decimal_processor_factory(Decimal, 2)
ENV.update(
    int_to_boolean=m.int_to_boolean, to_str=m.to_str, to_float=m.to_float,
    str_to_datetime=m.str_to_datetime, str_to_time=m.str_to_time, str_to_date=m.str_to_date,
    proc=PROC, FMT=FMT, _is_compiled=m._is_compiled,
    py_int_to_boolean=lambda v: None if v is None else bool(v),
    py_to_str=lambda v: None if v is None else str(v),
    py_to_float=lambda v: None if v is None else float(v),
    py_str_to_datetime=lambda v: None if v is None else datetime_cls.fromisoformat(v),
    py_str_to_time=lambda v: None if v is None else time_cls.fromisoformat(v),
    py_str_to_date=lambda v: None if v is None else date_cls.fromisoformat(v),
    py_proc=lambda v: None if v is None else Decimal(FMT % v),
)
for name in ("py_str_to_datetime", "py_str_to_time", "py_str_to_date"):
    ENV[name].__globals__.update(datetime_cls=datetime, time_cls=time_cls, date_cls=date)

# (label, values, converter expr, interpreter expr, builtin expr)
CONVERSIONS = [
    ("int_to_boolean", "ints", [0, 1, 2, 7] * 25, "int_to_boolean(v)", "py_int_to_boolean(v)", "bool(v)"),
    ("to_str", "ints", list(range(100)), "to_str(v)", "py_to_str(v)", "str(v)"),
    ("to_float", "ints", list(range(100)), "to_float(v)", "py_to_float(v)", "float(v)"),
    ("to_float", "str", ["1.5", "2.25", "-3e5", "7"] * 25, "to_float(v)", "py_to_float(v)", "float(v)"),
    ("to_float", "bytes", [b"1.5", b"2.25", b"-3e5", b"7"] * 25, "to_float(v)", "py_to_float(v)", "float(v)"),
    ("str_to_datetime", "str", ["2020-01-02T03:04:05", "2021-12-31T23:59:59.5"] * 50,
     "str_to_datetime(v)", "py_str_to_datetime(v)", "datetime.fromisoformat(v)"),
    ("str_to_time", "str", ["03:04:05", "23:59:59.5"] * 50,
     "str_to_time(v)", "py_str_to_time(v)", "time_cls.fromisoformat(v)"),
    ("str_to_date", "str", ["2020-01-02", "2021-12-31"] * 50,
     "str_to_date(v)", "py_str_to_date(v)", "date.fromisoformat(v)"),
    ("decimal processor", "float", [1.5, 2.25, 3.125, 100.0] * 25, "proc(v)", "py_proc(v)", "Decimal(FMT % v)"),
]

# (label, values, converter expr, interpreter expr)
PASS_THROUGH = [
    ("int_to_boolean", "None/bool", [None, True, False, True] * 25, "int_to_boolean(v)", "py_int_to_boolean(v)"),
    ("to_str", "None/str", [None, "a", "bb", "ccc"] * 25, "to_str(v)", "py_to_str(v)"),
    ("to_float", "None/float", [None, 1.5, 2.5, 3.5] * 25, "to_float(v)", "py_to_float(v)"),
    ("str_to_datetime", "None", [None] * 100, "str_to_datetime(v)", "py_str_to_datetime(v)"),
    ("str_to_time", "None", [None] * 100, "str_to_time(v)", "py_str_to_time(v)"),
    ("str_to_date", "None", [None] * 100, "str_to_date(v)", "py_str_to_date(v)"),
    ("decimal processor", "None", [None] * 100, "proc(v)", "py_proc(v)"),
]
NOOPS = ("callable(v)", "_is_compiled()")


# As row processors: called from native code (map here, as rows and result
# fetching call them), (label, values, converter, interpreter, builtin).
AS_PROCESSORS = [
    ("int_to_boolean", "ints", [0, 1, 2, 7] * 25, "int_to_boolean", "py_int_to_boolean", "bool"),
    ("to_str", "ints", list(range(100)), "to_str", "py_to_str", "str"),
    ("to_float", "ints", list(range(100)), "to_float", "py_to_float", "float"),
    ("to_float", "str", ["1.5", "2.25", "-3e5", "7"] * 25, "to_float", "py_to_float", "float"),
    ("str_to_datetime", "str", ["2020-01-02T03:04:05", "2021-12-31T23:59:59.5"] * 50,
     "str_to_datetime", "py_str_to_datetime", "datetime.fromisoformat"),
    ("str_to_date", "str", ["2020-01-02", "2021-12-31"] * 50,
     "str_to_date", "py_str_to_date", "date.fromisoformat"),
    ("decimal processor", "float", [1.5, 2.25, 3.125, 100.0] * 25, "proc", "py_proc", None),
    ("to_str", "None/str", [None, "a", "bb", "ccc"] * 25, "to_str", "py_to_str", None),
]


def make_map_loop(fn_expr):
    src = (
        "def loop(values, clock):\n"
        "    t0 = clock()\n"
        f"    for _ in range({REPEAT}):\n"
        f"        list(map({fn_expr}, values))\n"
        "    return clock() - t0\n"
    )
    ns = dict(ENV)
    exec(src, ns)
    return ns["loop"]


def measure_map(values, fns, rounds):
    loops = [make_map_loop(f) for f in ("id",) + tuple(fns)]
    clock = time.perf_counter_ns
    samples = [[] for _ in loops]
    calls = REPEAT * len(values)
    for loop in loops:
        loop(values, clock)
    for _ in range(rounds):
        for i, loop in enumerate(loops):
            samples[i].append(loop(values, clock) / calls)
    # `id` is the floor of a native one-argument call that does nothing.
    return [statistics.median(s) for s in samples]


def measure(values, exprs, rounds):
    """Median per-call time (ns) of each expression, empty loop taken off."""
    loops = [make_loop(e, ENV) for e in ("pass",) + tuple(exprs)]
    clock = time.perf_counter_ns
    samples = [[] for _ in loops]
    calls = REPEAT * len(values)
    for loop in loops:  # warm up (and let the interpreter specialise)
        loop(values, clock)
    for _ in range(rounds):
        for i, loop in enumerate(loops):
            samples[i].append(loop(values, clock) / calls)
    empty = statistics.median(samples[0])
    return [max(statistics.median(s) - empty, 1e-3) for s in samples[1:]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=31)
    args = parser.parse_args()
    print(f"{sys.version.split()[0]}  {m.__file__}")
    print(f"rounds: {args.rounds}, calls per round and loop: {REPEAT} x values\n")

    head = (f"{'converter':<18} {'input':<10} {'native':>8} {'interp':>8} {'builtin':>8}"
            f"  {'interp/native':>13} {'native/builtin':>14}")
    print("conversions (ns per call)  targets: interp/native >= 2.0, native/builtin <= 1.3")
    print(head)
    for label, kind, values, conv, interp, builtin in CONVERSIONS:
        c, i, b = measure(values, (conv, interp, builtin), args.rounds)
        print(f"{label:<18} {kind:<10} {c:8.1f} {i:8.1f} {b:8.1f}  {i / c:13.2f} {c / b:14.2f}")

    print("\npass-through (ns per call)  targets: native/no-op <= 1.2, interp/native >= 2.0")
    print(f"{'converter':<18} {'input':<10} {'native':>8} {'callable':>8} {'own no-op':>9} {'interp':>8}"
          f"  {'/callable':>9} {'/own no-op':>10} {'interp/native':>13}")
    for label, kind, values, conv, interp in PASS_THROUGH:
        c, n, o, i = measure(values, (conv,) + NOOPS + (interp,), args.rounds)
        print(f"{label:<18} {kind:<10} {c:8.1f} {n:8.1f} {o:9.1f} {i:8.1f}"
              f"  {c / n:9.2f} {c / o:10.2f} {i / c:13.2f}")

    print("\nas row processors, called from native code: list(map(f, values)) (ns per value)")
    print("targets: interp/native >= 2.0, native/builtin <= 1.3, pass-through native/no-op <= 1.2")
    print(f"{'converter':<18} {'input':<10} {'native':>8} {'interp':>8} {'builtin':>8} {'no-op id':>8}"
          f"  {'interp/native':>13} {'native/builtin':>14} {'native/no-op':>12}")
    for label, kind, values, conv, interp, builtin in AS_PROCESSORS:
        fns = (conv, interp) + ((builtin,) if builtin else ())
        noop, c, i, *b = measure_map(values, fns, args.rounds)
        btext = f"{b[0]:8.1f}" if b else f"{'-':>8}"
        rtext = f"{c / b[0]:14.2f}" if b else f"{'-':>14}"
        print(f"{label:<18} {kind:<10} {c:8.1f} {i:8.1f} {btext} {noop:8.1f}"
              f"  {i / c:13.2f} {rtext} {c / noop:12.2f}")


if __name__ == "__main__":
    main()
