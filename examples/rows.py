"""Rows made from a tuple, read by index, by name and by key, and pickled."""

import os
import pickle
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "..", "build", "release"))

from velmora.engine._recordbase import BaseRow  # noqa: E402


class Metadata:
    """What a row needs of its result metadata."""

    def __init__(self, names):
        self._key_to_index = {name: i for i, name in enumerate(names)}

    def _key_not_found(self, key, attribute):
        raise (AttributeError if attribute else KeyError)(key)

    def __reduce__(self):
        return Metadata, (list(self._key_to_index),)


md = Metadata(["id", "name", "score"])
rows = [BaseRow(md, [None, str.title, float], md._key_to_index, raw)
        for raw in [(1, "ada", "9.5"), (2, "grace", "8")]]
for row in rows:
    print(row[0], row.name, row._get_by_key_impl_mapping("score"), tuple(row))
back = pickle.loads(pickle.dumps(rows[0]))
print("pickled and back:", tuple(back), back.name)
