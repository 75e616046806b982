"""Reference-leak check for the debug interpreter.

``check_leaks(fn)`` runs ``fn`` for a warm-up, then several rounds of many
calls, and fails when the interpreter's total reference count keeps growing
from round to round.  Under a release interpreter (no
``sys.gettotalrefcount``) it runs ``fn`` once and checks nothing, so tests can
call it unconditionally.
"""

import gc
import sys

import pytest

HAVE_REFCOUNT = hasattr(sys, "gettotalrefcount")


def check_leaks(fn, *, calls=200, rounds=5, warmup=50):
    if not HAVE_REFCOUNT:
        fn()
        return
    for _ in range(warmup):
        fn()
    gc.collect()
    counts = []
    for _ in range(rounds):
        for _ in range(calls):
            fn()
        gc.collect()
        counts.append(sys.gettotalrefcount())
    growth = [b - a for a, b in zip(counts, counts[1:])]
    # A leak of one reference per call grows every round by `calls`; allow a
    # little noise from caches that settle.
    if all(g > calls // 4 for g in growth):
        pytest.fail(f"reference count grows by {growth} per {calls} calls")


def raises(exc, fn, *args, **kwargs):
    """A callable for check_leaks that runs an error path."""

    def run():
        try:
            fn(*args, **kwargs)
        except exc:
            pass
        else:
            raise AssertionError(f"{fn!r} did not raise {exc!r}")

    return run
