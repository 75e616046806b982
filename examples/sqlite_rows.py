"""Rows fetched from an sqlite3 database through BaseResultInternal.

A small host result class gives the native fetching core its raw-fetching
hooks, which call a real DB-API cursor; the metadata converts three columns
with the converters of _convfuncs (a date stored as text, a decimal stored as
a float, a boolean stored as an integer).
"""

import os
import sqlite3
import sys
import time
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "..", "build", "release"))

from velmora.engine._convfuncs import int_to_boolean, str_to_date, to_decimal_processor_factory  # noqa: E402
from velmora.engine._fetchcore import BaseResultInternal  # noqa: E402

ROWS = 5000


class Metadata:
    """What the fetching core reads of a result's column metadata."""

    def __init__(self, cursor, processors):
        names = [d[0] for d in cursor.description]
        self._key_to_index = {name: i for i, name in enumerate(names)}
        self._effective_processors = [processors.get(name) for name in names]
        self._tuplefilter = None
        self._create_unique_filters = None

    def _key_not_found(self, key, attribute):
        raise (AttributeError if attribute else KeyError)(key)


class CursorResult(BaseResultInternal):
    """A result over an open DB-API cursor."""

    _source_supports_scalars = False
    _row_logging_fn = None
    _yield_per = None

    def __init__(self, cursor, processors):
        self.cursor = cursor
        self._metadata = Metadata(cursor, processors)

    def _fetchiter_impl(self):
        return self.cursor

    def _fetchone_impl(self, hard_close=False):
        return self.cursor.fetchone()

    def _fetchmany_impl(self, size=None):
        return self.cursor.fetchmany() if size is None else self.cursor.fetchmany(size)

    def _fetchall_impl(self):
        return self.cursor.fetchall()

    def _soft_close(self, hard=False):
        self.cursor.close()


PROCESSORS = {
    "joined": str_to_date,
    "balance": to_decimal_processor_factory(Decimal, 2),
    "active": int_to_boolean,
}


def make_db():
    db = sqlite3.connect(":memory:")
    db.execute("create table account (id integer primary key, name text, joined text,"
               " balance real, active integer)")
    db.executemany("insert into account values (?, ?, ?, ?, ?)",
                   [(i, f"user{i:04d}", f"20{10 + i % 15:02d}-{1 + i % 12:02d}-{1 + i % 28:02d}",
                     i * 1.25, i % 3 == 0) for i in range(ROWS)])
    return db


def query(db):
    return CursorResult(db.execute("select * from account order by id"), PROCESSORS)


def timed(label, fn):
    best = None
    for _ in range(3):
        t0 = time.perf_counter()
        n = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    print(f"  {label:10} {n:5d} rows  {best * 1e3:6.2f} ms  ({best / n * 1e9:5.0f} ns per row,"
          " the cursor included)")


def main():
    db = make_db()
    rows = query(db)._allrows()
    for row in rows[:3]:
        print(f"row[0]={row[0]}  name={row.name}  joined={row.joined!r}  balance={row.balance!r}"
              f"  active={row.active}")
    first = query(db)._only_one_row(False, True, False)
    print("first row by _only_one_row:", tuple(first))

    print(f"fetching {ROWS} rows (best of 3):")
    timed("all rows", lambda: len(query(db)._allrows()))

    def batches():
        result, n = query(db), 0
        while batch := result._manyrow_getter(result, 500):
            n += len(batch)
        return n

    def one_by_one():
        result, n = query(db), 0
        while True:
            try:
                result._next_impl()
            except StopIteration:
                return n
            n += 1

    timed("batches", batches)
    timed("one row", one_by_one)
    timed("iterator", lambda: sum(1 for _ in query(db)._iter_impl()))


if __name__ == "__main__":
    main()
