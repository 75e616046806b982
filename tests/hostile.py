"""Hostile objects: values whose special methods attack the containers and
objects that hold them, for the tests of every module.

A native function that keeps a borrowed pointer to an item, a dict or a field
across a call into interpreter code is only safe while something else holds
that object.  The objects here break that: from a special method they

- ``orphan`` themselves (or any object): empty every list, dict and set (and
  instances of their subclasses) that refers to the object, as found by
  ``gc.get_referrers``, so that only references the native caller owns are
  left; a borrowed one is then dangling;
- ``replace_dicts`` of the objects that hold a dict referring to them
  (``owner.__dict__ = {}``), freeing a dict a native caller may still walk;
- ``collect``, which runs every pending finaliser;

or run any callable given.  Each special method named in ``on`` runs the
action, at most ``times`` times in all (``None``: every time), and then
answers as an ordinary object would, or as configured.
``moved_when_finalised`` attacks from the other side: the finaliser of the
object being released moves it to another class.

Build them once here and use them everywhere; a test that shows a memory
fault runs its case in a child process (``support.run_child``) so that a
crash fails that test alone.
"""

import gc
import sys
import types

__all__ = ["Hostile", "hostile_str", "orphan", "replace_dicts", "collect", "referrers",
           "moved_when_finalised", "HOOKS"]

# The special methods a Hostile can attack from.
HOOKS = ("hash", "eq", "bool", "len", "index", "int", "iter", "next", "del", "call")


def _is_namespace(d):
    """Module globals and other dicts that must never be emptied."""
    if d is sys.modules or d is vars(sys) or "__builtins__" in d:
        return True
    for r in gc.get_referrers(d):
        if isinstance(r, (types.ModuleType, type, types.FrameType)):
            return True
    return False


def referrers(obj, *, through_tuples=True, _seen=None):
    """The lists, dicts and sets (subclasses included) that hold `obj`,
    directly or through tuples that hold it."""
    seen = set() if _seen is None else _seen
    found = []
    for r in gc.get_referrers(obj):
        if id(r) in seen:
            continue
        seen.add(id(r))
        if isinstance(r, (list, set)):
            found.append(r)
        elif isinstance(r, dict) and not _is_namespace(r):
            found.append(r)
        elif through_tuples and type(r) is tuple:
            found.extend(referrers(r, through_tuples=True, _seen=seen))
    return found


def _empty(container):
    # The base types' own methods, so that a subclass that refuses changes
    # (a read-only dict) or adds checks is emptied all the same.
    if isinstance(container, list):
        list.clear(container)
    elif isinstance(container, dict):
        dict.clear(container)
    elif isinstance(container, set):
        set.clear(container)


def orphan(obj):
    """Empty every container that holds `obj` (see `referrers`)."""
    for c in referrers(obj):
        _empty(c)


def replace_dicts(obj):
    """For every dict that holds `obj` and is some object's ``__dict__``, give
    that object a new empty ``__dict__``."""
    for d in [r for r in gc.get_referrers(obj) if isinstance(r, dict)]:
        for owner in gc.get_referrers(d):
            try:
                if object.__getattribute__(owner, "__dict__") is d:
                    owner.__dict__ = {}
            except (AttributeError, TypeError):
                pass


def collect(obj=None):
    gc.collect()


class Hostile:
    """An object that runs ``action(self)`` from the special methods named in
    `on`, at most `times` times in all, then answers as configured:

    hash      `hash_value` (default: the identity hash)
    eq        `equal` (default: identity)
    bool      `truth`;  len: `length`;  index/int: `number`
    iter      an iterator over `items`; "next" attacks from each step of it
    del       the finaliser
    call      returns `result`
    """

    def __init__(self, action=orphan, *, on=("hash",), times=1, hash_value=None, equal=None,
                 truth=True, length=0, number=0, items=(), result=None, name="Hostile"):
        unknown = set(on) - set(HOOKS)
        if unknown:
            raise ValueError(f"unknown hooks {sorted(unknown)}")
        self.action = action
        self.on = frozenset(on)
        self.left = times
        self.hash_value = hash_value
        self.equal = equal
        self.truth = truth
        self.length = length
        self.number = number
        self.items = tuple(items)
        self.result = result
        self.name = name
        self.fired = 0

    def _attack(self, hook):
        if hook not in self.on or self.left == 0:
            return
        if self.left is not None:
            self.left -= 1
        self.fired += 1
        self.action(self)

    def __repr__(self):
        return f"<{self.name}>"

    def __hash__(self):
        self._attack("hash")
        return object.__hash__(self) if self.hash_value is None else self.hash_value

    def __eq__(self, other):
        self._attack("eq")
        return self is other if self.equal is None else self.equal

    def __ne__(self, other):
        return not self.__eq__(other)

    def __bool__(self):
        self._attack("bool")
        return self.truth

    def __len__(self):
        self._attack("len")
        return self.length

    def __index__(self):
        self._attack("index")
        return self.number

    def __int__(self):
        self._attack("int")
        return self.number

    def __iter__(self):
        self._attack("iter")
        for item in self.items:
            self._attack("next")
            yield item

    def __call__(self, *args, **kwargs):
        self._attack("call")
        return self.result

    def __del__(self):
        # Never raise from a finaliser: the error would only be printed.
        try:
            self._attack("del")
        except BaseException:
            pass


class HostileStr(str):
    """A str that hashes as `text` does and attacks from its comparison."""

    __slots__ = ("action", "left", "equal")

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if self.left:
            self.left -= 1
            self.action(self)
        return self.equal if self.equal is not None else str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def hostile_str(text, action, *, times=1, equal=False):
    """A str subclass instance equal in hash to `text` whose ``__eq__`` runs
    `action` (`times` times) and answers `equal` (None: compares as str)."""
    s = HostileStr(text)
    s.action = action
    s.left = times
    s.equal = equal
    return s


def moved_when_finalised(cls, make, *, rounds=100):
    """Give `cls` a finaliser that moves each dying instance to a subclass of
    the same layout (``__class__`` assignment), release `rounds` instances
    made by `make()`, take the finaliser away again, and return the reference
    counts of `cls` and of the subclass, before and after.  A deallocator
    that reads the instance's class before the finaliser runs releases `cls`
    in place of the subclass: the counts drift, and `cls` is soon freed while
    still in use."""
    moved = type("Moved", (cls,), {"__slots__": ()})

    def finalise(self):
        object.__setattr__(self, "__class__", moved)

    cls.__del__ = finalise
    try:
        gc.collect()
        before = sys.getrefcount(cls), sys.getrefcount(moved)
        for _ in range(rounds):
            make()
        gc.collect()
        after = sys.getrefcount(cls), sys.getrefcount(moved)
    finally:
        del cls.__del__
    return before, after
