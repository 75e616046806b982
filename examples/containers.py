"""Read-only dicts, ordered sets, identity sets and unique_list, and pickled.

(Not named collections.py: a script's folder comes first on sys.path, and that
name would hide the standard library's collections from everything imported.)
"""

import os
import pickle
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "host"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "..", "build", "release"))

from velmora.util._frozenmap import immutabledict  # noqa: E402
from velmora.util._setkit import IdentitySet, OrderedSet, unique_list  # noqa: E402

print("-- immutabledict")
d = immutabledict({"host": "db1", "port": 5432})
print(d, "| made like dict():", immutabledict([("a", 1)], b=2))
print("union, later operands win:", d.union({"port": 6432}, {"user": "ada"}))
print("merge_with, the same rules:", d.merge_with({"port": 6432}))
# union and merge_with make no new object when only one input holds anything.
print("d.union() is d:", d.union() is d, "| d.union({}) is d:", d.union({}) is d)
print("immutabledict().merge_with(d) is d:", immutabledict().merge_with(d) is d)
# | always makes a new immutabledict, with a dict on either side.
print("d | {'port': 1}:", d | {"port": 1}, "| {} | d is d:", ({} | d) is d)
for change in (lambda: d.__setitem__("port", 1), lambda: d.update(port=1), lambda: d.pop("host")):
    try:
        change()
    except TypeError as e:
        print("refused:", e)
print("copy() is d:", d.copy() is d)
back = pickle.loads(pickle.dumps(d))
print("pickled and back:", back, back == d, type(back).__name__)

print("-- OrderedSet")
s = OrderedSet(["b", "a", "c", "a"])
t = ["c", "d", "b"]
print(s, "| s[0] =", s[0])
print("s | t =", s | t)
print("s & t =", s & t)
print("s - t =", s - t)
print("s ^ t =", s ^ t)
s.add("e")
s.discard("a")
print("after add('e'), discard('a'):", s)
print("pickled and back:", pickle.loads(pickle.dumps(s)))

print("-- IdentitySet")
a, b = [1, 2], [1, 2]  # equal, but two objects
ids = IdentitySet([a, b, a])
print("a == b:", a == b, "| members:", len(ids), "| a in ids:", a in ids, "| [1, 2] in ids:", [1, 2] in ids)
ids.discard(b)
print("after discard(b):", len(ids), "member(s); b in ids:", b in ids, "| a in ids:", a in ids)
# Pickled together with a, the loaded set holds the loaded a (not the original).
loaded_set, loaded_a = pickle.loads(pickle.dumps((IdentitySet([a]), a)))
print("pickled and back:", len(loaded_set), "member(s); the loaded a in it:", loaded_a in loaded_set,
      "| the original a in it:", a in loaded_set)

print("-- unique_list")
print(unique_list([3, 1, 3, 2, 1, 3]), unique_list("abracadabra"))
