"""Timing of the value converters of velmora.engine._convfuncs.

    tools/dev python3.14 bench/convfuncs.py [--rounds N] [--ms T]

VELMORA_BUILD (default: build/release under the repository) names the build
tree that holds the compiled modules.

For each converter and input, three loops over the same values
(`for v in values: f(v)`) run side by side, round after round, in a rotating
order (bench/_timing.py): the converter, the same logic written as
interpreter code (a lambda), and the bare builtin call that the converter
ends in (the floor).  Values that pass through unchanged are timed against
two no-op native calls: `callable(v)`, a builtin the interpreter calls through
its specialised one-argument path, and `_is_compiled()`, a no-op of the
modules' own function type (the dispatch every converter call pays).  Called
from native code, as row processors are, each is timed as
`list(map(f, values))` beside `list(map(id, values))`.  Times are per call,
with the cost of the empty loop (`for v in values: pass`) taken off; every
ratio is the median of the per-round ratios.

Targets: converter at least 2x faster than the interpreter code, within 1.3x
of the bare builtin, pass-through within 1.2x of the no-op native call (the
modules' own `_is_compiled()`; called from native code, `id`); the ratio to
`callable(v)` is printed for information.  A PASS/MISS mark follows each
ratio with a target, and the misses are listed at the end.
"""

import sys
from datetime import date, datetime, time as time_cls
from decimal import Decimal

from _timing import Bench, build_path

build_path()

from velmora.engine import _convfuncs as m  # noqa: E402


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


def measure_each(bench, values, exprs):
    """Per-call time (ns) of each expression over `values`, the empty loop
    taken off."""
    env = dict(ENV, values=values)
    stmts = {e: f"for v in values: {e}" for e in exprs}
    return bench.measure(stmts, env, unroll=1, empty="for v in values: pass", per=len(values),
                         show=False)


def measure_map(bench, values, fns):
    """Per-value time (ns) of list(map(f, values)) for `id` (the floor of a
    native one-argument call that does nothing) and each of `fns`."""
    env = dict(ENV, values=values)
    stmts = {f: f"list(map({f}, values))" for f in ("id",) + tuple(fns)}
    return bench.measure(stmts, env, unroll=1, per=len(values), show=False)


def cell(bench, label, r, width, **target):
    """A ratio with its PASS/MISS mark, recorded for the summary."""
    return f"{r:{width - 5}.2f} {bench.verdict(label, r, **target) or '':<4}"


def main():
    bench = Bench.from_args(__doc__.splitlines()[0], rounds=31)
    print(f"{sys.version.split()[0]}  {m.__file__}")
    print(f"rounds: {bench.rounds}, about {bench.ms} ms per timing; 100 values per statement\n")

    head = (f"{'converter':<18} {'input':<10} {'native':>8} {'interp':>8} {'builtin':>8}"
            f"  {'interp/native':>13} {'native/builtin':>14}")
    print("conversions (ns per call)  targets: interp/native >= 2.0, native/builtin <= 1.3")
    print(head)
    for label, kind, values, conv, interp, builtin in CONVERSIONS:
        t = measure_each(bench, values, (conv, interp, builtin))
        name = f"{label} ({kind})"
        print(f"{label:<18} {kind:<10} {t[conv]:8.1f} {t[interp]:8.1f} {t[builtin]:8.1f}"
              f"  {cell(bench, f'{name}: interp/native', t.ratio(interp, conv), 13, at_least=2.0)}"
              f" {cell(bench, f'{name}: native/builtin', t.ratio(conv, builtin), 14, at_most=1.3)}")

    print("\npass-through (ns per call)  targets: native/no-op <= 1.2, interp/native >= 2.0")
    print(f"{'converter':<18} {'input':<10} {'native':>8} {'callable':>8} {'own no-op':>9} {'interp':>8}"
          f"  {'/callable':>9} {'/own no-op':>10} {'interp/native':>13}")
    callable_, own = NOOPS
    for label, kind, values, conv, interp in PASS_THROUGH:
        t = measure_each(bench, values, (conv,) + NOOPS + (interp,))
        name = f"{label} ({kind}) pass-through"
        print(f"{label:<18} {kind:<10} {t[conv]:8.1f} {t[callable_]:8.1f} {t[own]:9.1f} {t[interp]:8.1f}"
              f"  {t.ratio(conv, callable_):9.2f}"
              f" {cell(bench, f'{name}: native/own no-op', t.ratio(conv, own), 10, at_most=1.2)}"
              f" {cell(bench, f'{name}: interp/native', t.ratio(interp, conv), 13, at_least=2.0)}")

    print("\nas row processors, called from native code: list(map(f, values)) (ns per value)")
    print("targets: interp/native >= 2.0, native/builtin <= 1.3, pass-through native/no-op <= 1.2")
    print(f"{'converter':<18} {'input':<10} {'native':>8} {'interp':>8} {'builtin':>8} {'no-op id':>8}"
          f"  {'interp/native':>13} {'native/builtin':>14} {'native/no-op':>12}")
    for label, kind, values, conv, interp, builtin in AS_PROCESSORS:
        fns = (conv, interp) + ((builtin,) if builtin else ())
        t = measure_map(bench, values, fns)
        name = f"{label} ({kind}) as processor"
        passes = kind.startswith("None")
        btext = f"{t[builtin]:8.1f}" if builtin else f"{'-':>8}"
        rtext = (cell(bench, f"{name}: native/builtin", t.ratio(conv, builtin), 14, at_most=1.3)
                 if builtin else f"{'-':>14}")
        noop = t.ratio(conv, "id")
        ntext = (cell(bench, f"{name}: native/no-op", noop, 12, at_most=1.2) if passes
                 else f"{noop:12.2f}")
        print(f"{label:<18} {kind:<10} {t[conv]:8.1f} {t[interp]:8.1f} {btext} {t['id']:8.1f}"
              f"  {cell(bench, f'{name}: interp/native', t.ratio(interp, conv), 13, at_least=2.0)}"
              f" {rtext} {ntext}")
    bench.summary()


if __name__ == "__main__":
    main()
