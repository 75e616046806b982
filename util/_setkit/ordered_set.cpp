// OrderedSet: a set subtype that also keeps its members, in the order they
// were first added, in its member list `_list`.
//
// The set part answers membership, length, comparison and hashing; the list
// gives the order to iteration, indexing, the text form and the results of
// the set algebra.  Every operation keeps the invariant that the list holds
// each object stored in the set part exactly once.
//
//   add_member         add / insert / update: one probe of the set part,
//                      then the list (a class without a __contains__ of its
//                      own skips the separate `in` test, which for it is
//                      that same probe)
//   fill_new           __init__ of a new object: the set part serves as the
//                      seen set, the list (sized ahead when the length is
//                      known) is filled away from the collector and taken
//                      at the end
//   remove_member      remove / discard: the set part, then the list
//                      (list_remove: the member found by address first)
//   Mutation, resync   a member's __hash__ / __eq__ (or a finaliser) may call
//                      back into the same set while an operation is between
//                      its set step and its list step; every mutation counts
//                      itself, and an operation that sees the count move
//                      rebuilds the list from the set part by object identity
//                      (no interpreter code runs there), keeping its order
//   from_list          table slot 0: a new exact OrderedSet around a list
//   clone              copy / union: the list copied, the set part merged
//                      with its stored hashes
//   update ... _update the algebra: the set type's arithmetic, then the order
//                      (filtered_by_set: intersection / difference with one
//                      set argument, arithmetic and order in one pass)
//   sym_diff(_update)  table slots 1 and 2, reached by ^ and ^= through the
//                      override look-up
//   binary, inplace    the operator slots
//   adopt_list         the pickled state's list, with the set part rebuilt
//                      to hold exactly its members
#include "setkit.hpp"

#include "vrt/fill.hpp"
#include "vrt/override.hpp"
#include "vrt/pickle.hpp"
#include "vrt/subtype.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace setkit {

using vrt::own;
using vrt::Ref;

namespace {

vrt::Str s__list{"_list"}, s___class_getitem__{"__class_getitem__"}, s___str__{"__str__"},
    s___repr__{"__repr__"}, s_symmetric_difference{"symmetric_difference"},
    s_symmetric_difference_update{"symmetric_difference_update"}, s_union{"union"},
    s_intersection{"intersection"}, s_difference{"difference"},
    s_intersection_update{"intersection_update"}, s_difference_update{"difference_update"},
    s___len__{"__len__"};

struct OrderedSet;

// Native method table.
struct OrderedSetVtable {
    PyObject* (*from_list)(PyObject* list);
    PyObject* (*symmetric_difference)(OrderedSet* self, PyObject* other, bool may_override);
    PyObject* (*symmetric_difference_update)(OrderedSet* self, PyObject* other, bool may_override);
};

struct OrderedSet {
    PySetObject set;  // the set part
    const OrderedSetVtable* vtab;
    PyObject* list;   // exact list, or None
    uint64_t mods;    // mutations begun, for re-entrant changes
};

PyTypeObject* g_type = nullptr;  // owned
OrderedSetVtable g_vtable;

OrderedSet* as_os(PyObject* o) { return reinterpret_cast<OrderedSet*>(o); }
PyObject* obj(OrderedSet* s) { return reinterpret_cast<PyObject*>(s); }

[[nodiscard]] bool is_ordered_set(PyObject* o) { return PyObject_TypeCheck(o, g_type); }

// ---------------------------------------------------------------------------
// Keeping the list in step with the set part

// The objects stored in the set part, read through the set type's own
// iterator (no interpreter code runs).
[[nodiscard]] bool set_part_members(OrderedSet* self, std::vector<PyObject*>& out) {
    Ref it = own(PySet_Type.tp_iter(obj(self)));
    if (!it) return false;
    try {
        out.reserve(static_cast<size_t>(PySet_GET_SIZE(self)));
        while (PyObject* item = PyIter_Next(it.get())) {
            out.push_back(item);
            Py_DECREF(item);  // the set part holds it
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return !PyErr_Occurred();
}

// Make the list hold exactly the objects of the set part: those already in
// the list keep their order, the others follow in the set part's order.
// Objects are matched by identity only, so no interpreter code runs until the
// old list is released.  Keeps an exception in flight.
[[nodiscard]] bool resync(OrderedSet* self) {
    PyObject* pending = PyErr_GetRaisedException();
    auto done = [&](bool ok) {
        if (pending) {
            if (ok) PyErr_SetRaisedException(pending);
            else Py_DECREF(pending);
        }
        return ok;
    };
    std::vector<PyObject*> members;
    if (!set_part_members(self, members)) return done(false);
    Ref fresh = own(PyList_New(static_cast<Py_ssize_t>(members.size())));
    if (!fresh) return done(false);
    std::vector<PyObject*> sorted;
    std::vector<bool> taken;
    try {
        sorted = members;
        taken.assign(members.size(), false);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return done(false);
    }
    std::sort(sorted.begin(), sorted.end());
    Py_ssize_t n = 0;
    // An object whose hash changes from call to call can be stored in the
    // set part more than once: each stored copy is matched once.
    auto take = [&](PyObject* item) {
        size_t k = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), item) - sorted.begin());
        while (k < sorted.size() && sorted[k] == item && taken[k]) ++k;
        if (k == sorted.size() || sorted[k] != item) return;
        taken[k] = true;
        PyList_SET_ITEM(fresh.get(), n++, Py_NewRef(item));
    };
    if (PyList_CheckExact(self->list)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self->list); ++i) take(PyList_GET_ITEM(self->list, i));
    }
    for (PyObject* item : members) take(item);
    vrt::set_field(self->list, fresh.release());
    return done(true);
}

// resync on a way out that already fails (its own failure replaces the error).
void repair(OrderedSet* self) { (void)resync(self); }

// One mutation of the set: counts itself, and tells whether interpreter code
// that it called changed the same set meanwhile.
struct Mutation {
    OrderedSet* self;
    uint64_t mark;
    explicit Mutation(OrderedSet* s) : self(s), mark(++s->mods) {}
    [[nodiscard]] bool interfered() const { return self->mods != mark; }
    // The list made to match the set part again when it may not.
    [[nodiscard]] bool settle() const {
        // (An object made by __new__ alone has no list and no members.)
        const Py_ssize_t listed = PyList_CheckExact(self->list) ? PyList_GET_SIZE(self->list) : 0;
        const bool in_step = !interfered() && listed == PySet_GET_SIZE(self);
        return in_step || resync(self);
    }
};

// ---------------------------------------------------------------------------
// Members

// Whether `in` on `o` is the set type's own test (no __contains__ of a
// subclass in the way).
[[nodiscard]] bool set_contains(PyObject* o) {
    PySequenceMethods* seq = Py_TYPE(o)->tp_as_sequence;
    return seq && seq->sq_contains == PySet_Type.tp_as_sequence->sq_contains;
}

// `item in container` for a set or frozenset known to use the set type's own
// test: that test called directly.
[[nodiscard]] int set_in(PyObject* container, PyObject* item) {
    return PySet_Type.tp_as_sequence->sq_contains(container, item);
}

// `element in self`: the set part's own test, or a subclass's __contains__.
[[nodiscard]] int contains(OrderedSet* self, PyObject* element) {
    return PySequence_Contains(obj(self), element);
}

enum class Place { Append, Insert };

// Add `element` unless it is a member: to the set part, then to the list (at
// its end, or at `pos`).  1 added, 0 a member already, -1 error.
[[nodiscard]] int add_member(OrderedSet* self, PyObject* element, Place place = Place::Append,
                             Py_ssize_t pos = 0) {
    const bool exact = set_contains(obj(self));
    if (!exact) {
        int found = contains(self, element);
        if (found) return found < 0 ? -1 : 0;
    }
    if (!PyList_CheckExact(self->list)) {
        // Only None gets here; a member is reported first.
        if (exact) {
            int found = contains(self, element);
            if (found) return found < 0 ? -1 : 0;
        }
        none_has_no(place == Place::Append ? "append" : "insert");
        return -1;
    }
    Mutation m(self);
    const Py_ssize_t before = PySet_GET_SIZE(self);
    // With the set's own `in`, the test and the store are one probe.
    int added = exact ? first_sighting(obj(self), element) : PySet_Add(obj(self), element);
    if (m.interfered()) return resync(self) ? added : -1;
    if (added < 0) return -1;
    if (PySet_GET_SIZE(self) == before) return 0;
    PyObject* list = self->list;
    int r = place == Place::Append ? PyList_Append(list, element) : PyList_Insert(list, pos, element);
    if (r < 0) return repair(self), -1;
    return 1;
}

// The set type's own removal (KeyError with the element when it is absent,
// a mutable set looked up as an equal frozenset): 1 removed, 0 absent, -1.
[[nodiscard]] int discard_from_set_part(OrderedSet* self, PyObject* element) {
    int r = PySet_Discard(obj(self), element);
    if (r >= 0 || !PySet_Check(element) || !PyErr_ExceptionMatches(PyExc_TypeError)) return r;
    PyErr_Clear();
    Ref frozen = own(PyFrozenSet_New(element));
    return frozen ? PySet_Discard(obj(self), frozen.get()) : -1;
}

std::nullptr_t key_error(PyObject* key) {
    Ref args = own(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return nullptr;
}

// list.remove(element): the first item equal to `element` leaves the list
// (ValueError when there is none).  The list holds every member once, so at
// most one item equals a member: the item that is the element itself is
// looked for first, by address, before any comparison runs.
[[nodiscard]] bool list_remove(PyObject* list, PyObject* element) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (PyList_GET_ITEM(list, i) == element) return PyList_SetSlice(list, i, i + 1, nullptr) == 0;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref item = vrt::ref(PyList_GET_ITEM(list, i));
        int eq = PyObject_RichCompareBool(item.get(), element, Py_EQ);
        if (eq < 0) return false;
        // The comparison may have changed the list: remove the item only
        // where it still is.
        if (eq > 0 && i < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, i) == item.get())
            return PyList_SetSlice(list, i, i + 1, nullptr) == 0;
    }
    PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
    return false;
}

// Remove a member from the set part, then its first equal item from the list.
// `absent_is_error` gives remove's KeyError.
[[nodiscard]] bool remove_member(OrderedSet* self, PyObject* element, bool absent_is_error) {
    Mutation m(self);
    int removed = discard_from_set_part(self, element);
    if (removed <= 0) {
        if (removed == 0 && absent_is_error) key_error(element);
        const bool settled = m.settle();
        return settled && removed == 0 && !absent_is_error;
    }
    if (!PyList_CheckExact(self->list)) return none_has_no("remove"), repair(self), false;
    Ref list = vrt::ref(self->list);
    if (!list_remove(list.get(), element)) return repair(self), false;
    return m.settle();
}

// ---------------------------------------------------------------------------
// Construction

// A new object of exactly OrderedSet around `list`, which holds each member
// once (the set type's own __new__: neither __new__ nor __init__ of
// OrderedSet runs).  Steals nothing; the list itself becomes `_list`.
PyObject* from_list(PyObject* list) {
    Ref self = own(PySet_Type.tp_new(g_type, vrt::empty_tuple(), nullptr));
    if (!self) return nullptr;
    OrderedSet* s = as_os(self.get());
    s->vtab = &g_vtable;
    s->list = Py_NewRef(list);
    s->mods = 0;
    Mutation m(s);
    // A member's hash may reach the list and the new set (gc.get_referrers)
    // and empty them: for_each_item holds each item while it is stored.
    if (!for_each_item(list, [&](PyObject* item) { return PySet_Add(self.get(), item) == 0; })) return nullptr;
    // (A list walked while interpreter code changed it may name a member
    // twice.)
    return m.settle() ? self.release() : nullptr;
}

// A new exact OrderedSet holding the members of `self` in order: the list
// copied, the set part merged from self's (the very objects the list holds,
// with their stored hashes: no interpreter code runs).
PyObject* clone(OrderedSet* self);

// A new list of the members, in order.
[[nodiscard]] Ref list_copy(OrderedSet* self) {
    if (!PyList_CheckExact(self->list)) return none_type_error(kNoneNotIterable);
    return own(PyList_GetSlice(self->list, 0, PyList_GET_SIZE(self->list)));
}

// set.__init__(self, items): the set part emptied, then filled from items.
[[nodiscard]] bool set_init(OrderedSet* self, PyObject* items) {
    Ref args = own(items ? PyTuple_Pack(1, items) : Py_NewRef(vrt::empty_tuple()));
    return args && PySet_Type.tp_init(obj(self), args.get(), nullptr) == 0;
}

PyObject* clone(OrderedSet* self) {
    Ref items = list_copy(self);
    Ref r = items ? own(PySet_Type.tp_new(g_type, vrt::empty_tuple(), nullptr)) : nullptr;
    if (!r) return nullptr;
    OrderedSet* c = as_os(r.get());
    c->vtab = &g_vtable;
    c->list = items.release();
    c->mods = 0;
    if (!set_init(c, obj(self))) return nullptr;
    if (PySet_GET_SIZE(c) != PyList_GET_SIZE(c->list) && !resync(c)) return nullptr;
    return r.release();
}

PyObject* os_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Ref self = own(PySet_Type.tp_new(type, args, kwargs));
    if (!self) return nullptr;
    OrderedSet* s = as_os(self.get());
    s->vtab = &g_vtable;
    s->list = Py_NewRef(Py_None);
    s->mods = 0;
    return self.release();
}

// The number of items `d` gives when that is known without running
// interpreter code (an exact list, tuple or range), else 0.
[[nodiscard]] Py_ssize_t known_length(PyObject* d) {
    if (PyList_CheckExact(d) || PyTuple_CheckExact(d)) return Py_SIZE(d);
    if (PyRange_Check(d)) {
        Py_ssize_t n = PyObject_Size(d);
        if (n >= 0) return n;
        PyErr_Clear();  // too long for an index: its iteration says so
    }
    return 0;
}

// __init__ of a new object (empty set part, no list) from an iterable other
// than a set or dict: the set part serves as unique_list's seen set, each
// item stored there as it comes, and a new item goes to the list, which the
// object takes at the end.  The list is kept away from the collector until
// it is filled.
[[nodiscard]] bool fill_new(OrderedSet* self, PyObject* d) {
    Mutation m(self);
    vrt::Filling out = vrt::Filling::list(known_length(d));
    if (!out) return false;
    PyObject* list = out.get();
    Py_ssize_t n = 0;  // slots filled
    bool ok = for_each_item(d, [&](PyObject* item) {
        int fresh = first_sighting(obj(self), item);
        if (fresh <= 0) return fresh == 0;
        if (n < PyList_GET_SIZE(list)) {
            out.set(n, Py_NewRef(item));
        } else if (PyList_Append(list, item) < 0) {  // no length known, or a list that grew
            return false;
        }
        ++n;
        return true;
    });
    // (The slots beyond the last item, left empty by duplicates or by a list
    // that shrank while it was read, are cut off.)
    if (n < PyList_GET_SIZE(list)) Py_SET_SIZE(list, n);
    // A walk that failed before storing anything leaves the list None.
    if (ok || n > 0 || m.interfered()) vrt::set_field(self->list, out.done().release());
    return m.settle() && ok;
}

// __init__'s body.
[[nodiscard]] bool init(OrderedSet* self, PyObject* d) {
    Mutation m(self);
    if (d == Py_None) {
        Ref fresh = own(PyList_New(0));
        if (!fresh) return false;
        vrt::set_field(self->list, fresh.release());
        return set_init(self, nullptr) && m.settle();
    }
    if (PySet_Check(d) || PyDict_Check(d)) {
        Ref items = own(PySequence_List(d));
        if (!items) return false;
        vrt::set_field(self->list, items.newref());
        if (!set_init(self, items.get())) return repair(self), false;
        return m.settle();
    }
    if (PySet_GET_SIZE(self) == 0 && self->list == Py_None) return fill_new(self, d);
    Ref items = own(unique_list_of(d));
    if (!items) return false;
    vrt::set_field(self->list, items.newref());
    if (!set_init(self, items.get())) return repair(self), false;
    return m.settle();
}

constexpr vrt::Param kInitParams[] = {{"d"}};
constexpr vrt::Signature kInitSig{"__init__", kInitParams, 0};
vrt::Str s_tb_init{SETKIT_TB("OrderedSet.__init__")};

int os_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* d = Py_None;
    vrt::Bound b;
    if (!kwargs && PyTuple_GET_SIZE(args) <= 1) {
        if (PyTuple_GET_SIZE(args) == 1) d = PyTuple_GET_ITEM(args, 0);
    } else {
        Ref defaults = own(PyTuple_Pack(1, Py_None));
        if (!defaults || !vrt::bind_tuple(kInitSig, args, kwargs, defaults.get(), b)) {
            vrt::add_traceback(s_tb_init, kOrderedSetInit);
            return -1;
        }
        d = b.v[0];
    }
    if (init(as_os(self), d)) return 0;
    vrt::add_traceback(s_tb_init, kOrderedSetInitBody);
    return -1;
}

// ---------------------------------------------------------------------------
// Methods listed on the class

PyObject* os_class_getitem(vrt::Function*, PyObject* const* args) { return Py_NewRef(args[0]); }

PyObject* os_copy(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = clone(as_os(args[0]));
    return r ? r : vrt::fail(fn, kOrderedSetCopyBody);
}

PyObject* os_add(vrt::Function* fn, PyObject* const* args) {
    if (add_member(as_os(args[0]), args[1]) < 0) return vrt::fail(fn, kOrderedSetAddBody);
    Py_RETURN_NONE;
}

PyObject* os_remove(vrt::Function* fn, PyObject* const* args) {
    if (!remove_member(as_os(args[0]), args[1], true)) return vrt::fail(fn, kOrderedSetRemoveBody);
    Py_RETURN_NONE;
}

PyObject* os_discard(vrt::Function* fn, PyObject* const* args) {
    OrderedSet* self = as_os(args[0]);
    // With the set's own `in`, the removal itself tells whether it was there;
    // a subclass's `in` decides, and a member it reports that the set part
    // lacks gets the set type's KeyError.
    const bool own_test = set_contains(obj(self));
    int found = own_test ? 1 : contains(self, args[1]);
    if (found < 0 || (found && !remove_member(self, args[1], !own_test)))
        return vrt::fail(fn, kOrderedSetDiscardBody);
    Py_RETURN_NONE;
}

PyObject* os_pop(vrt::Function* fn, PyObject* const* args) {
    OrderedSet* self = as_os(args[0]);
    if (!PyList_CheckExact(self->list)) return none_has_no("pop"), vrt::fail(fn, kOrderedSetPopBody);
    const Py_ssize_t n = PyList_GET_SIZE(self->list);
    if (n == 0) {
        // raise KeyError("pop from an empty set") from None
        PyErr_SetString(PyExc_KeyError, "pop from an empty set");
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetCause(exc, nullptr);
        PyErr_SetRaisedException(exc);
        return vrt::fail(fn, kOrderedSetPopBody);
    }
    Mutation m(self);
    Ref item = vrt::ref(PyList_GET_ITEM(self->list, n - 1));
    if (PyList_SetSlice(self->list, n - 1, n, nullptr) < 0) return vrt::fail(fn, kOrderedSetPopBody);
    int removed = discard_from_set_part(self, item.get());
    if (removed == 0) key_error(item.get());
    if (removed <= 0) return repair(self), vrt::fail(fn, kOrderedSetPopBody);
    if (!m.settle()) return vrt::fail(fn, kOrderedSetPopBody);
    return item.release();
}

PyObject* os_insert(vrt::Function* fn, PyObject* const* args) {
    OrderedSet* self = as_os(args[0]);
    Py_ssize_t pos = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
    if ((pos == -1 && PyErr_Occurred()) || add_member(self, args[2], Place::Insert, pos) < 0)
        return vrt::fail(fn, kOrderedSetInsertBody);
    Py_RETURN_NONE;
}

PyObject* os_clear(vrt::Function* fn, PyObject* const* args) {
    OrderedSet* self = as_os(args[0]);
    Mutation m(self);
    if (PySet_Clear(obj(self)) < 0) return vrt::fail(fn, kOrderedSetClearBody);
    PyObject* fresh = PyList_New(0);
    if (!fresh) return vrt::fail(fn, kOrderedSetClearBody);
    vrt::set_field(self->list, fresh);
    if (!m.settle()) return vrt::fail(fn, kOrderedSetClearBody);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Algebra

// update's body for one argument.  An argument that is an OrderedSet
// iterating its own list is read from that list by index, as its iterator
// would read it.
[[nodiscard]] bool update_one(OrderedSet* self, PyObject* items) {
    PyObject* seq = items;
    if (is_ordered_set(items) && Py_TYPE(items)->tp_iter == g_type->tp_iter) {
        seq = as_os(items)->list;
        if (!PyList_CheckExact(seq)) return none_type_error(kNoneNotIterable), false;
    }
    return for_each_item(seq, [&](PyObject* item) { return add_member(self, item) >= 0; });
}

[[nodiscard]] bool update(OrderedSet* self, PyObject* iterables) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iterables); ++i) {
        if (!update_one(self, PyTuple_GET_ITEM(iterables, i))) return false;
    }
    return true;
}

PyObject* os_update(vrt::Function* fn, PyObject* const* args) {
    if (!update(as_os(args[0]), args[1])) return vrt::fail(fn, kOrderedSetUpdateBody);
    Py_RETURN_NONE;
}

// `name(*args)` called on `target` by name.
[[nodiscard]] Ref call_by_name(PyObject* target, PyObject* name, PyObject* args) {
    Ref method = own(PyObject_GetAttr(target, name));
    return method ? own(PyObject_Call(method.get(), args, nullptr)) : nullptr;
}

[[nodiscard]] Ref one_tuple(PyObject* o) { return own(PyTuple_Pack(1, o)); }

[[nodiscard]] PyObject* union_(OrderedSet* self, PyObject* others) {
    Ref result = own(clone(self));
    if (!result || !call_by_name(result.get(), s_update, others)) return nullptr;
    return result.release();
}

PyObject* os_union(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = union_(as_os(args[0]), args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetUnionBody);
}

// The set type's own method `name` (read from the set type now) called with
// self and the arguments.
[[nodiscard]] Ref set_method(OrderedSet* self, PyObject* name, PyObject* others) {
    Ref method = own(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PySet_Type), name));
    if (!method) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(others);
    Ref args = own(PyTuple_New(n + 1));
    if (!args) return nullptr;
    PyTuple_SET_ITEM(args.get(), 0, Py_NewRef(obj(self)));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(others, i)));
    return own(PyObject_Call(method.get(), args.get(), nullptr));
}

// The members of the list, in order, for which `in container` is `keep`.
[[nodiscard]] Ref filter_list(PyObject* list, PyObject* container, bool keep) {
    if (!PyList_CheckExact(list)) return none_type_error(kNoneNotIterable);
    Ref kept = own(PyList_New(0));
    if (!kept) return nullptr;
    const bool plain = PyFrozenSet_CheckExact(container) || (PySet_Check(container) && set_contains(container));
    bool ok = for_each_item(list, [&](PyObject* item) {
        int in = plain ? set_in(container, item) : PySequence_Contains(container, item);
        if (in < 0) return false;
        return (in != 0) != keep || PyList_Append(kept.get(), item) == 0;
    });
    return ok ? kept : nullptr;
}

// A new exact OrderedSet of the members of `self`, in order, that are
// (`keep`) or are not in the set `other`, stored as they are found.
[[nodiscard]] PyObject* filtered_by_set(OrderedSet* self, PyObject* other, bool keep) {
    if (!PyList_CheckExact(self->list)) return none_type_error(kNoneNotIterable);
    Ref fresh = own(PyList_New(0));
    Ref result = fresh ? own(from_list(fresh.get())) : nullptr;
    if (!result) return nullptr;
    OrderedSet* r = as_os(result.get());
    // Hashing may reach the new set and change it (gc.get_referrers): the
    // members go to the list it was made with, which the end puts right.
    Mutation m(r);
    bool ok = for_each_item(self->list, [&](PyObject* item) {
        int in = set_in(other, item);
        if (in < 0) return false;
        if ((in != 0) != keep) return true;
        return PySet_Add(result.get(), item) == 0 && PyList_Append(fresh.get(), item) == 0;
    });
    // (Members equal to one another, from a list changed while it was read,
    // are stored once.)
    if (!ok || !m.settle()) return nullptr;
    return result.release();
}

// intersection / difference: the set type's arithmetic, then the members of
// self in their order that are in its result.
[[nodiscard]] PyObject* filtered(OrderedSet* self, PyObject* name, PyObject* others) {
    if (PyTuple_GET_SIZE(others) == 1) {
        // One set argument that answers `in` itself: testing the members
        // against it is the arithmetic and the ordering in one pass.
        PyObject* other = PyTuple_GET_ITEM(others, 0);
        if (PyFrozenSet_CheckExact(other) || (PySet_Check(other) && set_contains(other)))
            return filtered_by_set(self, other, name == s_intersection.get());
    }
    Ref plain = set_method(self, name, others);
    Ref kept = plain ? filter_list(self->list, plain.get(), true) : nullptr;
    return kept ? from_list(kept.get()) : nullptr;
}

PyObject* os_intersection(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = filtered(as_os(args[0]), s_intersection, args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetIntersectionBody);
}

PyObject* os_difference(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = filtered(as_os(args[0]), s_difference, args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetDifferenceBody);
}

// hasattr(o, "__len__")
[[nodiscard]] int has_len(PyObject* o) { return PyObject_HasAttrWithError(o, s___len__); }

// symmetric_difference's native body.
PyObject* sym_diff_body(OrderedSet* self, PyObject* other_arg) {
    Ref other = vrt::ref(other_arg);
    Ref collection;
    if (PySet_Check(other.get())) {
        collection = other;
    } else {
        int sized = has_len(other.get());
        if (sized < 0) return nullptr;
        if (!sized) {
            // Iterated once only.
            other = own(PySequence_List(other.get()));
            if (!other) return nullptr;
        }
        collection = own(PySet_New(other.get()));
        if (!collection) return nullptr;
    }
    Ref kept = filter_list(self->list, collection.get(), false);
    Ref result = kept ? own(from_list(kept.get())) : nullptr;
    if (!result) return nullptr;
    Ref extra = own(PyList_New(0));
    if (!extra) return nullptr;
    bool ok = for_each_item(other.get(), [&](PyObject* item) {
        int in = contains(self, item);
        return in == 0 ? PyList_Append(extra.get(), item) == 0 : in > 0;
    });
    if (!ok || !update_one(as_os(result.get()), extra.get())) return nullptr;
    return result.release();
}

// symmetric_difference_update's native body.
PyObject* sym_diff_update_body(OrderedSet* self, PyObject* other) {
    if (!PyList_CheckExact(self->list)) return none_type_error(kNoneNotIterable);
    int sized = has_len(other);
    if (sized < 0) return nullptr;
    Ref collection = sized ? vrt::ref(other) : own(PySequence_List(other));
    if (!collection) return nullptr;
    Mutation m(self);
    Ref args = one_tuple(collection.get());
    if (!args || !set_method(self, s_symmetric_difference_update, args.get())) {
        (void)m.settle();
        return nullptr;
    }
    // The former members still in the set part, in their order ...
    Ref kept = filter_list(self->list, obj(self), true);
    if (!kept) return repair(self), nullptr;
    vrt::set_field(self->list, kept.newref());
    // ... then the ones the set type added, in the collection's order, once.
    Ref seen = own(PySet_New(nullptr));
    bool ok = seen && for_each_item(collection.get(), [&](PyObject* item) {
        int in = contains(self, item);
        if (in <= 0) return in == 0;
        int fresh = first_sighting(seen.get(), item);
        if (fresh <= 0) return fresh == 0;
        return PyList_Append(kept.get(), item) == 0;
    });
    if (!ok) return repair(self), nullptr;
    if (!m.settle()) return nullptr;
    Py_RETURN_NONE;
}

// intersection_update / difference_update: the set type's method on the set
// part, then the list cut to the members still in the set.
PyObject* filtered_update(OrderedSet* self, PyObject* name, PyObject* others) {
    if (!PyList_CheckExact(self->list)) return none_type_error(kNoneNotIterable);
    Mutation m(self);
    if (!set_method(self, name, others)) return (void)m.settle(), nullptr;
    Ref kept = filter_list(self->list, obj(self), true);
    if (!kept) return repair(self), nullptr;
    vrt::set_field(self->list, kept.release());
    if (!m.settle()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* os_intersection_update(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = filtered_update(as_os(args[0]), s_intersection_update, args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetIntersectionUpdateBody);
}

PyObject* os_difference_update(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = filtered_update(as_os(args[0]), s_difference_update, args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetDifferenceUpdateBody);
}

PyObject* os_symmetric_difference(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = sym_diff_body(as_os(args[0]), args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetSymmetricDifferenceBody);
}

PyObject* os_symmetric_difference_update(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = sym_diff_update_body(as_os(args[0]), args[1]);
    return r ? r : vrt::fail(fn, kOrderedSetSymmetricDifferenceUpdateBody);
}

// ---------------------------------------------------------------------------
// Function objects of the class body

constexpr vrt::Param kKey[] = {{"key", "Any"}};
constexpr vrt::Param kElement[] = {{"element", "_T"}};
constexpr vrt::Param kInsert[] = {{"pos", "Py_ssize_t"}, {"element", "_T"}};
constexpr vrt::Param kIterables[] = {{"iterables", "Iterable[_T]"}};
constexpr vrt::Param kOtherS[] = {{"other", "Iterable[_S]"}};
constexpr vrt::Param kOtherT[] = {{"other", "Iterable[_T]"}};
constexpr vrt::Param kOtherHashable[] = {{"other", "Iterable[Hashable]"}};

#define OS_METHOD(var, name, params, impl, conv, line, ret) \
    vrt::FuncDef var{{name, params, -1, true}, "OrderedSet." name, impl, vrt::Conv::conv, line, ret}

OS_METHOD(d_class_getitem, "__class_getitem__", kKey, os_class_getitem, FastKw, kOrderedSetClassGetitem,
          "type[Self]");
OS_METHOD(d_copy, "copy", {}, os_copy, FastKw, kOrderedSetCopy, "OrderedSet[_T]");
OS_METHOD(d_add, "add", kElement, os_add, OneArg, kOrderedSetAdd, "None");
OS_METHOD(d_remove, "remove", kElement, os_remove, OneArg, kOrderedSetRemove, "None");
OS_METHOD(d_pop, "pop", {}, os_pop, FastKw, kOrderedSetPop, "_T");
OS_METHOD(d_insert, "insert", kInsert, os_insert, PosOnly, kOrderedSetInsert, "None");
OS_METHOD(d_discard, "discard", kElement, os_discard, OneArg, kOrderedSetDiscard, "None");
OS_METHOD(d_clear, "clear", {}, os_clear, FastKw, kOrderedSetClear, "None");
OS_METHOD(d_update, "update", kIterables, os_update, Star, kOrderedSetUpdate, "None");
OS_METHOD(d_union, "union", kOtherS, os_union, Star, kOrderedSetUnion, "OrderedSet[Union[_T, _S]]");
OS_METHOD(d_intersection, "intersection", kOtherHashable, os_intersection, Star, kOrderedSetIntersection,
          "OrderedSet[_T]");
OS_METHOD(d_symmetric_difference, "symmetric_difference", kOtherS, os_symmetric_difference, OneArg,
          kOrderedSetSymmetricDifference, nullptr);
OS_METHOD(d_difference, "difference", kOtherHashable, os_difference, Star, kOrderedSetDifference,
          "OrderedSet[_T]");
OS_METHOD(d_intersection_update, "intersection_update", kOtherHashable, os_intersection_update, Star,
          kOrderedSetIntersectionUpdate, "None");
OS_METHOD(d_symmetric_difference_update, "symmetric_difference_update", kOtherT, os_symmetric_difference_update,
          OneArg, kOrderedSetSymmetricDifferenceUpdate, nullptr);
OS_METHOD(d_difference_update, "difference_update", kOtherHashable, os_difference_update, Star,
          kOrderedSetDifferenceUpdate, "None");

// ---------------------------------------------------------------------------
// Table slots 1 and 2, with the override look-up

// The method `name` of an instance of a class that may override it, when it
// is not the native `def`: called with `other`, its result used as it is.
// Null with no exception when the native body is to run.
[[nodiscard]] Ref override_call(OrderedSet* self, PyObject* name, const vrt::FuncDef& def, PyObject* other,
                                bool& failed) {
    Ref found;
    failed = false;
    switch (vrt::find_override(obj(self), g_type, name, def, found)) {
        case vrt::Override::Native: return nullptr;
        case vrt::Override::Error: failed = true; return nullptr;
        case vrt::Override::Found: break;
    }
    Ref r = own(PyObject_CallOneArg(found.get(), other));
    failed = !r;
    return r;
}

PyObject* sym_diff(OrderedSet* self, PyObject* other, bool may_override) {
    if (may_override) {
        bool failed;
        Ref r = override_call(self, s_symmetric_difference, d_symmetric_difference, other, failed);
        if (r || failed) return r.release();
    }
    return sym_diff_body(self, other);
}

PyObject* sym_diff_update(OrderedSet* self, PyObject* other, bool may_override) {
    if (may_override) {
        bool failed;
        Ref r = override_call(self, s_symmetric_difference_update, d_symmetric_difference_update, other, failed);
        if (r || failed) return r.release();
    }
    return sym_diff_update_body(self, other);
}

// ---------------------------------------------------------------------------
// Operators

enum class Op { Add, Or, And, Sub, Xor };

// What the operator's method gives for (self, other).
PyObject* op_method(PyObject* self, Op op, PyObject* other) {
    if (op == Op::Xor) return as_os(self)->vtab->symmetric_difference(as_os(self), other, true);
    PyObject* name = op == Op::And ? s_intersection.get() : op == Op::Sub ? s_difference.get() : s_union.get();
    PyObject* args[2] = {self, other};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The two-operand slots: an OrderedSet on the left takes any right operand;
// one only on the right gets what the set type's operator gives.
PyObject* binary(PyObject* a, PyObject* b, Op op, binaryfunc set_slot) {
    if (is_ordered_set(a)) {
        PyObject* r = op_method(a, op, b);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    if (is_ordered_set(b) && set_slot) return set_slot(a, b);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* nb_add(PyObject* a, PyObject* b) { return binary(a, b, Op::Add, nullptr); }
PyObject* nb_or(PyObject* a, PyObject* b) { return binary(a, b, Op::Or, PySet_Type.tp_as_number->nb_or); }
PyObject* nb_and(PyObject* a, PyObject* b) { return binary(a, b, Op::And, PySet_Type.tp_as_number->nb_and); }
PyObject* nb_sub(PyObject* a, PyObject* b) {
    return binary(a, b, Op::Sub, PySet_Type.tp_as_number->nb_subtract);
}
PyObject* nb_xor(PyObject* a, PyObject* b) { return binary(a, b, Op::Xor, PySet_Type.tp_as_number->nb_xor); }

// The in-place slots: the method's result dropped, self returned.
PyObject* inplace(PyObject* self, PyObject* other, PyObject* name) {
    Ref r;
    if (name) {
        PyObject* args[2] = {self, other};
        r = own(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } else {
        r = own(as_os(self)->vtab->symmetric_difference_update(as_os(self), other, true));
    }
    return r ? Py_NewRef(self) : nullptr;
}

PyObject* nb_ior(PyObject* a, PyObject* b) { return inplace(a, b, s_update); }
PyObject* nb_iand(PyObject* a, PyObject* b) { return inplace(a, b, s_intersection_update); }
PyObject* nb_isub(PyObject* a, PyObject* b) { return inplace(a, b, s_difference_update); }
PyObject* nb_ixor(PyObject* a, PyObject* b) { return inplace(a, b, nullptr); }

PyObject* m_add(PyObject* self, PyObject* other) { return op_method(self, Op::Add, other); }
PyObject* m_or(PyObject* self, PyObject* other) { return op_method(self, Op::Or, other); }
PyObject* m_and(PyObject* self, PyObject* other) { return op_method(self, Op::And, other); }
PyObject* m_sub(PyObject* self, PyObject* other) { return op_method(self, Op::Sub, other); }
PyObject* m_xor(PyObject* self, PyObject* other) { return op_method(self, Op::Xor, other); }

PyMethodDef g_methods[] = {
    {"__add__", m_add, METH_O | METH_COEXIST, nullptr},
    {"__or__", m_or, METH_O | METH_COEXIST, nullptr},
    {"__and__", m_and, METH_O | METH_COEXIST, nullptr},
    {"__sub__", m_sub, METH_O | METH_COEXIST, nullptr},
    {"__xor__", m_xor, METH_O | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Sequence-like access, text form, collector hooks

PyObject* item_at(OrderedSet* self, Py_ssize_t i) {
    PyObject* list = self->list;
    if (!PyList_CheckExact(list)) {
        return none_type_error(kNoneNotSubscriptable);
    }
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const Py_ssize_t j = i < 0 ? i + n : i;
    if (j >= 0 && j < n) return Py_NewRef(PyList_GET_ITEM(list, j));
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
}

PyObject* os_subscript(PyObject* self, PyObject* key) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    return item_at(as_os(self), i);
}

PyObject* os_item(PyObject* self, Py_ssize_t i) { return item_at(as_os(self), i); }

PyObject* os_iter(PyObject* self) {
    PyObject* list = as_os(self)->list;
    return PyList_CheckExact(list) ? PyObject_GetIter(list) : none_type_error(kNoneNotIterable);
}

PyObject* os_repr(PyObject* self) {
    Ref text = class_name_text(self);
    Ref list = vrt::ref(as_os(self)->list);
    Ref items = text ? own(PyObject_Repr(list.get())) : nullptr;
    return items ? PyUnicode_FromFormat("%U(%U)", text.get(), items.get()) : nullptr;
}

int os_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (int r = PySet_Type.tp_traverse(self, visit, arg)) return r;
    Py_VISIT(as_os(self)->list);
    return 0;
}

int os_clear_hook(PyObject* self) {
    PySet_Type.tp_clear(self);
    vrt::set_field(as_os(self)->list, Py_NewRef(Py_None));
    return 0;
}

void os_dealloc(PyObject* self) {
    PyTypeObject* type = vrt::finalized_type(self);
    if (!type) return;  // resurrected
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_os(self)->list);
    PyObject_GC_Track(self);
    PySet_Type.tp_dealloc(self);
    Py_DECREF(type);
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(os_new)},
    {Py_tp_init, reinterpret_cast<void*>(os_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(os_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(os_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(os_clear_hook)},
    {Py_tp_iter, reinterpret_cast<void*>(os_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(os_repr)},
    {Py_tp_methods, g_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(os_subscript)},
    {Py_sq_item, reinterpret_cast<void*>(os_item)},
    {Py_nb_add, reinterpret_cast<void*>(nb_add)},
    {Py_nb_or, reinterpret_cast<void*>(nb_or)},
    {Py_nb_and, reinterpret_cast<void*>(nb_and)},
    {Py_nb_subtract, reinterpret_cast<void*>(nb_sub)},
    {Py_nb_xor, reinterpret_cast<void*>(nb_xor)},
    {Py_nb_inplace_or, reinterpret_cast<void*>(nb_ior)},
    {Py_nb_inplace_and, reinterpret_cast<void*>(nb_iand)},
    {Py_nb_inplace_subtract, reinterpret_cast<void*>(nb_isub)},
    {Py_nb_inplace_xor, reinterpret_cast<void*>(nb_ixor)},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "velmora.util._setkit.OrderedSet",
    sizeof(OrderedSet),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

// ---------------------------------------------------------------------------
// Pickling

// The state's list becomes `_list`, and the set part is made to hold exactly
// its members (emptied for None).
bool adopt_list(PyObject* o, PyObject* item) noexcept {
    OrderedSet* self = as_os(o);
    Mutation m(self);
    vrt::set_field(self->list, Py_NewRef(item));
    if (!set_init(self, item == Py_None ? nullptr : item)) return repair(self), false;
    // None stays None: a list of no members is made only by use.
    if (item == Py_None) return !m.interfered() || resync(self);
    return m.settle();
}

constexpr auto kLayout = vrt::pickle::layout("OrderedSet", kOrderedSetPickling, {
    {"_list", offsetof(OrderedSet, list), vrt::pickle::Kind::List, nullptr, adopt_list},
});
static_assert(kLayout.sha256 == 0xe74c1d9 && kLayout.sha1 == 0x484d571 && kLayout.md5 == 0xbc1b299);
using Pickling = vrt::pickle::Scheme<kLayout>;

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

bool ready_ordered_set() noexcept {
    g_vtable = {from_list, sym_diff, sym_diff_update};
    Ref base = own(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PySet_Type)));
    Ref type = base ? vrt::ready_type(&g_spec, base.get(), &g_vtable) : nullptr;
    if (!type) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_type), type.release());
    return Pickling::setup(g_type);
}

bool ordered_set_class_body() noexcept {
    vrt::line(kOrderedSetSlots);
    Ref slots = own(PyTuple_Pack(1, s__list.get()));
    if (!slots || !vrt::set_type_attr(g_type, s___slots__, slots.get())) return false;

    // __class_getitem__: the function object, then a class method around it.
    vrt::line(kOrderedSetClassGetitem);
    Ref getitem = vrt::make_function(d_class_getitem);
    if (!getitem || !vrt::set_type_attr(g_type, s___class_getitem__, getitem.get())) return false;
    Ref dict = own(PyType_GetDict(g_type));
    PyObject* stored = nullptr;
    if (!dict || PyDict_GetItemRef(dict.get(), s___class_getitem__, &stored) < 0) return false;
    Ref wrapped = own(PyClassMethod_New(Ref::steal(stored).get()));
    if (!wrapped || !vrt::set_type_attr(g_type, s___class_getitem__, wrapped.get())) return false;

    for (vrt::FuncDef* def : {&d_copy, &d_add, &d_remove, &d_pop, &d_insert, &d_discard, &d_clear}) {
        vrt::line(def->line);
        if (!vrt::add_method(g_type, *def)) return false;
    }
    // __str__ is the type's own __repr__, as the class body finds it now.
    vrt::line(kOrderedSetStr);
    PyObject* repr = nullptr;
    if (PyDict_GetItemRef(dict.get(), s___repr__, &repr) <= 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "OrderedSet has no __repr__");
        return false;
    }
    if (!vrt::set_type_attr(g_type, s___str__, Ref::steal(repr).get())) return false;

    for (vrt::FuncDef* def : {&d_update, &d_union, &d_intersection, &d_symmetric_difference, &d_difference,
                              &d_intersection_update, &d_symmetric_difference_update, &d_difference_update}) {
        vrt::line(def->line);
        if (!vrt::add_method(g_type, *def)) return false;
    }
    vrt::line(kOrderedSetPickling);
    return Pickling::add_methods();
}

bool ordered_set_reconstructor() noexcept { return Pickling::add_reconstructor(); }

}  // namespace setkit
