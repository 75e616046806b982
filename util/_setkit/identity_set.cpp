// IdentitySet: a set of objects compared by identity, in the order they were
// first added.
//
// The members live in one exact dict, `_members`, from identity number (the
// object's address as an int, what id() gives) to the object; the dict's
// order is the member order and its strong references keep every number
// valid while its object is a member.
//
//   identity          an object's number, computed inline
//   Table / dispatch  the native method table (twelve entries) and its
//                     override look-up: an instance of an interpreter-made,
//                     abstract or dict-carrying class has an overriding
//                     method called instead, its result checked per entry
//   is_new / is_init  the class call: IdentitySet itself is allocated and
//                     initialised straight from the call's arguments
//   make_result       self.__new__(self.__class__), for copy and the algebra
//   identity_set_of   an argument as a lookup of numbers: an IdentitySet's
//                     own dict, else a set (or dict) built in one pass
//   each_entry        a walk over a member dict that holds the dict and the
//                     entry across each step: the reduction hands the live
//                     dict out, so a key's hash or comparison may be any
//                     interpreter code (the single lookups hold their dict
//                     for the same reason)
//   adopt_members     the pickled state's dict, re-keyed by the current
//                     numbers of its members
#include "setkit.hpp"

#include "vrt/override.hpp"
#include "vrt/pickle.hpp"
#include "vrt/subtype.hpp"

#include <cstddef>
#include <cstdint>

namespace setkit {

using vrt::own;
using vrt::Ref;

namespace {

// The names that dispatch looks overriding methods up by, and that the by-name dict calls use.
// Each method name has to match the one in its FuncDef below, or a subclass's method would be
// searched for under a name it does not have.
vrt::Str s__members{"_members"}, s_popitem{"popitem"}, s_values{"values"}, s_issubset{"issubset"},
    s_issuperset{"issuperset"}, s_union{"union"}, s_difference{"difference"},
    s_difference_update{"difference_update"}, s_intersection{"intersection"},
    s_intersection_update{"intersection_update"}, s_symmetric_difference{"symmetric_difference"},
    s_symmetric_difference_update{"symmetric_difference_update"}, s_copy{"copy"};
vrt::Str s_tb_init{SETKIT_TB("IdentitySet.__init__")};

struct IdentitySet;

// Native method table: each entry takes the instance, its argument (null for
// copy) and whether the override look-up is allowed.
using Entry = PyObject* (*)(IdentitySet* self, PyObject* arg, bool may_override);

// Positional table: ready_identity_set fills it with a brace list in this order. The entries share
// one function type, so two swapped lines would still compile and quietly exchange two methods.
struct IdentitySetVtable {
    Entry remove, issubset, issuperset, union_, update, difference, difference_update, intersection,
        intersection_update, symmetric_difference, symmetric_difference_update, copy;
};

// The object header has to come first, because as_is and obj merely reinterpret the pointer. The
// instance owns its reference to members but not the table, which is a global shared by the
// instances.
struct IdentitySet {
    PyObject_HEAD
    const IdentitySetVtable* vtab;
    // None from allocation until init stores a dict, so an instance made by __new__ alone, or
    // unpickled with None, still holds None. Code that uses the dict directly tests
    // PyDict_CheckExact first and turns None into a Python exception.
    PyObject* members;  // exact dict, or None
};

PyTypeObject* g_type = nullptr;  // owned
// Filled at start-up before the type is made ready; alloc stores its address in new instances,
// subclass instances included. Subclass behaviour therefore comes from dispatch at call time, not
// from a different table.
IdentitySetVtable g_vtable;

// An unchecked cast: the caller must already know that the object is an IdentitySet or an instance
// of a subclass.
IdentitySet* as_is(PyObject* o) { return reinterpret_cast<IdentitySet*>(o); }
PyObject* obj(IdentitySet* s) { return reinterpret_cast<PyObject*>(s); }
// Subclass instances count too, so an argument accepted here may still have overriding methods.
[[nodiscard]] bool is_identity_set(PyObject* o) { return PyObject_TypeCheck(o, g_type); }

// The identity number of an object.
[[nodiscard]] Ref identity(PyObject* o) {
    // The address is converted as unsigned, so the number is never negative. It holds no
    // reference: it identifies the object only while something else keeps that object alive, since
    // a freed address can be given to a new object.
    return own(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(o))));
}

// len() of a member dict that is None.
constexpr const char* kNoLen = "object of type 'NoneType' has no len()";

// TypeError "Cannot convert %.200s to %.200s": what an override, __new__ or
// a class call gave is not an IdentitySet.
std::nullptr_t cannot_convert(PyObject* o) {
    // Returns a null constant so that callers can raise and return in one statement, whether they
    // return a Ref or a raw pointer.
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, g_type->tp_name);
    return nullptr;
}

// An IdentitySet, or None (`none_ok`); anything else refused.
[[nodiscard]] bool checked_result(PyObject* r, bool none_ok) {
    // None is decided by none_ok alone and is not put to the type test. With none_ok false it is
    // reported as a failed conversion from NoneType.
    if (r == Py_None ? none_ok : is_identity_set(r)) return true;
    cannot_convert(r);
    return false;
}

// ---------------------------------------------------------------------------
// The method table's override rule

enum class Check { None, Truth, Instance };

// Null with no exception: run the native body.  Otherwise the override's
// result, checked, or null with an exception.
[[nodiscard]] Ref dispatch(IdentitySet* self, PyObject* name, const vrt::FuncDef& native, PyObject* arg,
                           Check check, bool& done) {
    Ref found;
    // Set before the look-up so that a failed look-up also counts as finished. The Native case
    // alone resets it, which lets OVERRIDE tell "run the native body" from "an exception is set",
    // as both return null.
    done = true;
    switch (vrt::find_override(obj(self), g_type, name, native, found)) {
        case vrt::Override::Error: return nullptr;
        case vrt::Override::Native: done = false; return nullptr;
        case vrt::Override::Found: break;
    }
    // The found method is called without self, so it has to be bound already. A null arg means a
    // method without parameters, which here is copy.
    Ref r = own(arg ? PyObject_CallOneArg(found.get(), arg) : PyObject_CallNoArgs(found.get()));
    if (!r) return nullptr;
    switch (check) {
        case Check::None: return r;
        // None is let through as a result, so table callers that go on to use the object's fields
        // must rule it out first, as adopt_result does through instance.
        case Check::Instance: return checked_result(r.get(), true) ? r : nullptr;
        case Check::Truth: {
            // True, False and None are settled by identity; other results are asked for their
            // truth value, which can run Python code and fail. An override that returns [0] gives
            // True, one that returns None or [] gives False.
            int truth = r.is(Py_True) ? 1 : r.is(Py_False) || r.is_none() ? 0 : PyObject_IsTrue(r.get());
            if (truth < 0) return nullptr;
            return vrt::ref(truth ? Py_True : Py_False);
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Making results

// self.__class__
[[nodiscard]] Ref class_of(IdentitySet* self) { return own(PyObject_GetAttr(obj(self), s___class__)); }

// self.__new__(self.__class__), which must give an IdentitySet (None passes
// the check but leaves nothing to fill: refused too).
[[nodiscard]] Ref make_result(IdentitySet* self) {
    // __new__ does not bind its first argument, so the class is passed explicitly. __init__ is not
    // run: with the native __new__ the result's members is still None, and the caller must store a
    // dict before handing the object out.
    Ref cls = class_of(self);
    Ref make = cls ? own(PyObject_GetAttr(obj(self), s___new__)) : nullptr;
    Ref r = make ? own(PyObject_CallOneArg(make.get(), cls.get())) : nullptr;
    return r && checked_result(r.get(), false) ? r : nullptr;
}

// An object that passed the table check but is None, where an instance is
// needed to go on.
[[nodiscard]] IdentitySet* instance(PyObject* r) {
    // Needed after Check::Instance, which accepts None: without this test the cast would read
    // members from the None object.
    if (r == Py_None) return cannot_convert(r), nullptr;
    return as_is(r);
}

// ---------------------------------------------------------------------------
// Arguments as lookups of identity numbers

// `step(number, item)` for each item of a plain iterable.
template <class Step>
[[nodiscard]] bool each_identity(PyObject* iterable, Step&& step) {
    // The number is a temporary released after the step, so a step that wants to keep it must
    // store it in a container that takes its own reference. A false return means that an exception
    // is set.
    return for_each_item(iterable, [&](PyObject* item) {
        Ref number = identity(item);
        return number && step(number.get(), item);
    });
}

// The numbers of a plain iterable, as a set.
[[nodiscard]] Ref identity_set_of(PyObject* iterable) {
    // Holds numbers without references to the items, which is enough to ask whether a live member
    // was among them. Where the items may become members themselves, as in symmetric_difference, a
    // dict has to be built instead.
    Ref numbers = own(PySet_New(nullptr));
    bool ok = numbers && each_identity(iterable, [&](PyObject* number, PyObject*) {
        return PySet_Add(numbers.get(), number) == 0;
    });
    return ok ? numbers : nullptr;
}

// `step(key, value)` for each entry of the exact dict `d` in order, until a
// step gives 0 (stop) or -1 (failure).  A step may run interpreter code (the
// reduction hands the live member dict out, so any key can be in it) that
// empties or frees `d`: the dict and the entry are held across it, and a
// change of size ends the walk with the RuntimeError of dict iteration.
// True when the walk ended without an error.
template <class Step>
[[nodiscard]] bool each_entry(PyObject* d, Step&& step) {
    Ref hold = vrt::ref(d);
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        Ref key = vrt::ref(k), value = vrt::ref(v);
        const int r = step(key.get(), value.get());
        if (r < 0) return false;
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        if (r == 0) return true;
    }
    return true;
}

// A new dict of the entries of `members` whose number is (`keep`) or is not
// in `other`, in order.  `missing_other` is the error for an `other` of None.
[[nodiscard]] Ref filter_members(PyObject* members, PyObject* other, bool keep, const char* missing_other) {
    if (!PyDict_CheckExact(members)) return none_has_no("items");
    Ref result = own(PyDict_New());
    if (!result) return nullptr;
    bool ok = each_entry(members, [&](PyObject* key, PyObject* value) {
        int in;
        if (other == Py_None) {
            if (missing_other) return none_type_error(missing_other), -1;
            in = PySequence_Contains(other, key);  // the interpreter's own refusal
        } else {
            in = PyAnySet_Check(other) ? PySet_Contains(other, key) : PyDict_Contains(other, key);
        }
        if (in < 0) return -1;
        return (in != 0) == keep && PyDict_SetItem(result.get(), key, value) < 0 ? -1 : 1;
    });
    return ok ? result : nullptr;
}

// ---------------------------------------------------------------------------
// Table entries

#define IS_METHOD(var, name, params, impl, conv, line, ret) \
    vrt::FuncDef var{{name, params, -1, true}, "IdentitySet." name, impl, vrt::Conv::conv, line, ret}

// Declared ahead because the two sides need each other: the FuncDefs below take these entries as
// template arguments, and the entry bodies pass those FuncDefs to dispatch as the native method to
// compare with.
PyObject* remove_entry(IdentitySet* self, PyObject* value, bool may_override);
PyObject* issubset_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* issuperset_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* union_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* update_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* difference_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* difference_update_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* intersection_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* intersection_update_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* symmetric_difference_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* symmetric_difference_update_entry(IdentitySet* self, PyObject* iterable, bool may_override);
PyObject* copy_entry(IdentitySet* self, PyObject*, bool may_override);

// The function objects of the class: their own native body, no look-up.
template <Entry E, int Line>
PyObject* method_of(vrt::Function* fn, PyObject* const* args) {
    // The look-up is switched off because this is what super().update(x) or IdentitySet.update(s,
    // x) reaches. With it on, an overriding method that calls its base would be found again and
    // recurse without end.
    PyObject* r = E(as_is(args[0]), fn->def->sig.params.empty() ? nullptr : args[1], false);
    return r ? r : vrt::fail(fn, Line);
}

constexpr vrt::Param kValueAny[] = {{"value", "Any"}};
constexpr vrt::Param kValue[] = {{"value"}};
constexpr vrt::Param kIterable[] = {{"iterable", "Iterable[Any]"}};

// Each definition has two uses: it describes the function object placed on the class, and dispatch
// gives it to find_override as the native version. identity_set_class_body must add the same
// object that the entry names.
IS_METHOD(d_remove, "remove", kValueAny, (method_of<remove_entry, kIdentitySetRemoveBody>), OneArg,
          kIdentitySetRemove, nullptr);
IS_METHOD(d_issubset, "issubset", kIterable, (method_of<issubset_entry, kIdentitySetIssubsetBody>), OneArg,
          kIdentitySetIssubset, nullptr);
IS_METHOD(d_issuperset, "issuperset", kIterable, (method_of<issuperset_entry, kIdentitySetIssupersetBody>),
          OneArg, kIdentitySetIssuperset, nullptr);
IS_METHOD(d_union, "union", kIterable, (method_of<union_entry, kIdentitySetUnionBody>), OneArg,
          kIdentitySetUnion, nullptr);
IS_METHOD(d_update, "update", kIterable, (method_of<update_entry, kIdentitySetUpdateBody>), OneArg,
          kIdentitySetUpdate, nullptr);
IS_METHOD(d_difference, "difference", kIterable, (method_of<difference_entry, kIdentitySetDifferenceBody>),
          OneArg, kIdentitySetDifference, nullptr);
IS_METHOD(d_difference_update, "difference_update", kIterable,
          (method_of<difference_update_entry, kIdentitySetDifferenceUpdate>), OneArg,
          kIdentitySetDifferenceUpdate, nullptr);
IS_METHOD(d_intersection, "intersection", kIterable,
          (method_of<intersection_entry, kIdentitySetIntersectionBody>), OneArg, kIdentitySetIntersection,
          nullptr);
IS_METHOD(d_intersection_update, "intersection_update", kIterable,
          (method_of<intersection_update_entry, kIdentitySetIntersectionUpdate>), OneArg,
          kIdentitySetIntersectionUpdate, nullptr);
IS_METHOD(d_symmetric_difference, "symmetric_difference", kIterable,
          (method_of<symmetric_difference_entry, kIdentitySetSymmetricDifferenceBody>), OneArg,
          kIdentitySetSymmetricDifference, nullptr);
IS_METHOD(d_symmetric_difference_update, "symmetric_difference_update", kIterable,
          (method_of<symmetric_difference_update_entry, kIdentitySetSymmetricDifferenceUpdate>), OneArg,
          kIdentitySetSymmetricDifferenceUpdate, nullptr);
// The empty parameter list is what makes method_of pass a null argument; args[1] does not exist
// for this method.
IS_METHOD(d_copy, "copy", {}, (method_of<copy_entry, kIdentitySetCopyBody>), FastKw, kIdentitySetCopy,
          nullptr);

// The override rule at the top of every entry.
#define OVERRIDE(name, def, arg, check)                                       \
    if (may_override) {                                                       \
        bool done;                                                            \
        Ref r = dispatch(self, name, def, arg, check, done);                  \
        if (done) return r.release();                                         \
    }

PyObject* remove_entry(IdentitySet* self, PyObject* value, bool may_override) {
    OVERRIDE(s_remove, d_remove, value, Check::None)
    Ref members = vrt::ref(self->members);  // a key's comparison may replace it
    if (!PyDict_CheckExact(members.get())) return none_type_error(kNoneNotSubscriptable);
    Ref number = identity(value);
    if (!number || PyDict_DelItem(members.get(), number.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// issubset / issuperset: the other set's dict compared with this one's by
// their keys.
PyObject* compare_keys(IdentitySet* self, PyObject* iterable, bool subset) {
    Ref other = vrt::ref(iterable);
    if (!is_identity_set(iterable)) {
        Ref cls = class_of(self);
        other = cls ? own(PyObject_CallOneArg(cls.get(), iterable)) : nullptr;
        if (!other || !checked_result(other.get(), false)) return nullptr;
    }
    // Both dicts held: a key's comparison may replace either set's dict.
    Ref mine = vrt::ref(self->members);
    Ref theirs = vrt::ref(as_is(other.get())->members);
    if (!PyDict_CheckExact(mine.get()) || !PyDict_CheckExact(theirs.get())) return none_has_no("keys");
    PyObject* small = subset ? mine.get() : theirs.get();
    PyObject* large = subset ? theirs.get() : mine.get();
    if (PyDict_GET_SIZE(small) > PyDict_GET_SIZE(large)) Py_RETURN_FALSE;
    bool contained = true;
    bool ok = each_entry(small, [&](PyObject* key, PyObject*) {
        const int in = PyDict_Contains(large, key);
        if (in == 0) contained = false;
        return in;
    });
    if (!ok) return nullptr;
    return Py_NewRef(contained ? Py_True : Py_False);
}

PyObject* issubset_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_issubset, d_issubset, iterable, Check::Truth)
    return compare_keys(self, iterable, true);
}

PyObject* issuperset_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_issuperset, d_issuperset, iterable, Check::Truth)
    return compare_keys(self, iterable, false);
}

PyObject* union_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_union, d_union, iterable, Check::Instance)
    Ref cls = class_of(self);
    Ref result = cls ? own(PyObject_CallNoArgs(cls.get())) : nullptr;
    if (!result || !checked_result(result.get(), false)) return nullptr;
    IdentitySet* r = as_is(result.get());
    // result._members.update(self._members), by name; both dicts held, as
    // the merge compares keys.
    Ref target = vrt::ref(r->members), mine = vrt::ref(self->members);
    if (!own(PyObject_CallMethodOneArg(target.get(), s_update, mine.get()))) return nullptr;
    if (!own(r->vtab->update(r, iterable, true))) return nullptr;
    return result.release();
}

PyObject* update_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_update, d_update, iterable, Check::None)
    Ref members = vrt::ref(self->members);  // every store goes to this dict
    if (is_identity_set(iterable)) {
        // The merge compares keys, which may replace the argument's dict.
        Ref theirs = vrt::ref(as_is(iterable)->members);
        if (PyDict_Update(members.get(), theirs.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    bool ok = each_identity(iterable, [&](PyObject* number, PyObject* item) {
        if (!PyDict_CheckExact(members.get())) return none_type_error(kNoneNotSubscriptable), false;
        return PyDict_SetItem(members.get(), number, item) == 0;
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* difference_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_difference, d_difference, iterable, Check::Instance)
    Ref result = make_result(self);
    if (!result) return nullptr;
    Ref other;
    if (is_identity_set(iterable)) {
        // The other set's dict serves directly as the look-up and is held by reference, not
        // copied.
        other = vrt::ref(as_is(iterable)->members);
        if (!PyDict_CheckExact(other.get())) return none_has_no("keys");
    } else {
        other = identity_set_of(iterable);
        if (!other) return nullptr;
    }
    // self->members is read after the iterable has been consumed, so changes its Python code made
    // to this set are taken into account.
    Ref kept = filter_members(self->members, other.get(), false, nullptr);
    if (!kept) return nullptr;
    // set_field takes over the released reference. The result has a dict of its own, so later
    // changes to self do not reach it.
    vrt::set_field(as_is(result.get())->members, kept.release());
    return result.release();
}

PyObject* intersection_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_intersection, d_intersection, iterable, Check::Instance)
    Ref result = make_result(self);
    if (!result) return nullptr;
    // The argument serves for look-ups alone: the objects and their order come from self. For {a,
    // b, c} and [c, a, c] the result is a, c.
    Ref other = is_identity_set(iterable) ? vrt::ref(as_is(iterable)->members) : identity_set_of(iterable);
    if (!other) return nullptr;
    Ref kept = filter_members(self->members, other.get(), true, nullptr);
    if (!kept) return nullptr;
    vrt::set_field(as_is(result.get())->members, kept.release());
    return result.release();
}

PyObject* symmetric_difference_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_symmetric_difference, d_symmetric_difference, iterable, Check::Instance)
    Ref result = make_result(self);
    if (!result) return nullptr;
    Ref other;
    if (is_identity_set(iterable)) {
        other = vrt::ref(as_is(iterable)->members);
    } else {
        // A dict rather than a set of numbers, because these objects may end up in the result.
        // Holding them also stops a short-lived item's address from being reused by a later item
        // of the same iterable.
        other = own(PyDict_New());
        bool ok = other && each_identity(iterable, [&](PyObject* number, PyObject* item) {
            PyObject* stored = nullptr;
            // The first entry for a number is kept. The call hands back a new reference through
            // stored, which must be released or each item would leak one.
            if (PyDict_SetDefaultRef(other.get(), number, item, &stored) < 0) return false;
            Py_DECREF(stored);
            return true;
        });
        if (!ok) return nullptr;
    }
    Ref mine = vrt::ref(self->members);
    Ref kept = filter_members(mine.get(), other.get(), false, kNoneNotIterable);
    if (!kept) return nullptr;
    // The result and kept now share one dict, so the PyDict_Update below also fills the result.
    vrt::set_field(as_is(result.get())->members, kept.newref());
    // Then the argument's members that are not in this set, in its order.
    Ref theirs = filter_members(other.get(), mine.get(), false, kNoneNotIterable);
    // For {a, b} and [b, c, c], kept starts as {a}, theirs is {c}, and the result is a, c. Both
    // filters finish before anything is merged; testing the argument against a dict already being
    // changed would be wrong, and a set combined with itself comes out empty.
    if (!theirs || PyDict_Update(kept.get(), theirs.get()) < 0) return nullptr;
    return result.release();
}

// The three update forms: the instance takes the member dict of what the
// non-updating method (through the table) gives.
PyObject* adopt_result(IdentitySet* self, Entry entry, PyObject* iterable) {
    // The look-up is allowed, so a subclass that overrides just the non-updating method also
    // changes the updating form and the in-place operator.
    Ref r = own(entry(self, iterable, true));
    if (!r) return nullptr;
    IdentitySet* result = instance(r.get());
    if (!result) return nullptr;
    // The dict is shared with the result rather than copied. The new reference is taken before the
    // old field is dropped, which matters when an override returns self and both are the same
    // dict. If the call failed, this point is not reached and self keeps its members.
    vrt::set_field(self->members, Py_NewRef(result->members));
    Py_RETURN_NONE;
}

PyObject* difference_update_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_difference_update, d_difference_update, iterable, Check::None)
    return adopt_result(self, self->vtab->difference, iterable);
}

PyObject* intersection_update_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_intersection_update, d_intersection_update, iterable, Check::None)
    return adopt_result(self, self->vtab->intersection, iterable);
}

PyObject* symmetric_difference_update_entry(IdentitySet* self, PyObject* iterable, bool may_override) {
    OVERRIDE(s_symmetric_difference_update, d_symmetric_difference_update, iterable, Check::None)
    return adopt_result(self, self->vtab->symmetric_difference, iterable);
}

PyObject* copy_entry(IdentitySet* self, PyObject*, bool may_override) {
    OVERRIDE(s_copy, d_copy, nullptr, Check::Instance)
    Ref result = make_result(self);
    if (!result) return nullptr;
    // Copying a dict with removed entries compares keys, which may replace it.
    Ref mine = vrt::ref(self->members);
    if (!PyDict_CheckExact(mine.get())) return none_has_no("copy");
    PyObject* members = PyDict_Copy(mine.get());
    if (!members) return nullptr;
    vrt::set_field(as_is(result.get())->members, members);
    return result.release();
}

#undef OVERRIDE

// ---------------------------------------------------------------------------
// The other methods of the class

PyObject* is_add(vrt::Function* fn, PyObject* const* args) {
    Ref members = vrt::ref(as_is(args[0])->members);  // a key's comparison may replace it
    if (!PyDict_CheckExact(members.get()))
        return none_type_error(kNoneNotSubscriptable), vrt::fail(fn, kIdentitySetAddBody);
    Ref number = identity(args[1]);
    if (!number || PyDict_SetItem(members.get(), number.get(), args[1]) < 0) return vrt::fail(fn, kIdentitySetAddBody);
    Py_RETURN_NONE;
}

PyObject* is_discard(vrt::Function* fn, PyObject* const* args) {
    IdentitySet* self = as_is(args[0]);
    // Goes through the table, so an overriding remove decides what discard does. Its result is
    // ignored apart from failure.
    Ref r = own(self->vtab->remove(self, args[1], true));
    if (!r) {
        // KeyError means that the object was not a member and is swallowed, also when an
        // overriding remove raised it. Other exceptions are passed on.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return vrt::fail(fn, kIdentitySetDiscardBody);
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyObject* is_pop(vrt::Function* fn, PyObject* const* args) {
    IdentitySet* self = as_is(args[0]);
    Ref members = vrt::ref(self->members);
    // popitem takes the entry added last, so members come out in reverse order of insertion.
    // Calling it by name makes a None dict raise AttributeError, which the KeyError branch leaves
    // alone.
    Ref pair = own(PyObject_CallMethodNoArgs(members.get(), s_popitem));
    if (!pair) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            // raised while the dict's KeyError is handled: that is its context
            PyObject* context = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_KeyError, "pop from an empty set");
            PyObject* exc = PyErr_GetRaisedException();
            // Takes over the reference to context, and PyErr_SetRaisedException takes over exc, so
            // neither is released here.
            PyException_SetContext(exc, context);
            PyErr_SetRaisedException(exc);
        }
        return vrt::fail(fn, kIdentitySetPopBody);
    }
    // An exact dict's popitem gives a (number, member) pair.
    return Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1));
}

PyObject* is_clear(vrt::Function* fn, PyObject* const* args) {
    IdentitySet* self = as_is(args[0]);
    if (!PyDict_CheckExact(self->members)) return none_has_no("clear"), vrt::fail(fn, kIdentitySetClearBody);
    // Clearing drops the members' references, which can run finalizers that touch this set. The
    // extra reference keeps the dict alive until PyDict_Clear returns, even if the field is
    // replaced.
    Ref members = vrt::ref(self->members);
    PyDict_Clear(members.get());
    Py_RETURN_NONE;
}

PyObject* is_dunder_copy(vrt::Function* fn, PyObject* const* args) {
    IdentitySet* self = as_is(args[0]);
    // Runs copy with the look-up allowed, so a subclass that overrides copy need not override
    // __copy__ as well.
    PyObject* r = self->vtab->copy(self, nullptr, true);
    return r ? r : vrt::fail(fn, kIdentitySetDunderCopy);
}

IS_METHOD(d_add, "add", kValueAny, is_add, OneArg, kIdentitySetAdd, "None");
IS_METHOD(d_discard, "discard", kValue, is_discard, OneArg, kIdentitySetDiscard, "None");
IS_METHOD(d_pop, "pop", {}, is_pop, FastKw, kIdentitySetPop, "Any");
IS_METHOD(d_clear, "clear", {}, is_clear, FastKw, kIdentitySetClear, "None");
IS_METHOD(d_dunder_copy, "__copy__", {}, is_dunder_copy, FastKw, kIdentitySetDunderCopy, "IdentitySet");

// ---------------------------------------------------------------------------
// Construction

// __init__'s body.
[[nodiscard]] bool init(IdentitySet* self, PyObject* iterable) {
    PyObject* fresh = PyDict_New();
    if (!fresh) return false;
    // The old dict is replaced before the argument is examined, so a repeated __init__ starts from
    // empty. For a plain set, s.__init__(s) leaves it empty: s already has length 0 when its truth
    // is tested, so update is not called.
    vrt::set_field(self->members, fresh);
    // A false argument means no members and is not iterated: None, [] and even 0 give an empty
    // set. Objects without __bool__ or __len__, such as generators, count as true and go to
    // update.
    int truth = iterable == Py_True ? 1 : iterable == Py_False || iterable == Py_None ? 0 : PyObject_IsTrue(iterable);
    if (truth <= 0) return truth == 0;
    // Through the table, so a subclass's update also receives the constructor's items, possibly
    // before the rest of its own __init__ has run.
    return bool(own(self->vtab->update(self, iterable, true)));
}

constexpr vrt::Param kInitParams[] = {{"iterable"}};
constexpr vrt::Signature kInitSig{"__init__", kInitParams, 0};

PyObject* alloc(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Both fields are set before the object can reach other code. Since members starts as None and
    // not null, methods called on an uninitialised instance can still test its type.
    as_is(self)->vtab = &g_vtable;
    as_is(self)->members = Py_NewRef(Py_None);
    return self;
}

PyObject* is_new(PyTypeObject* type, PyObject*, PyObject*) {
    // The empty tuple keeps object's __new__ from complaining about the constructor arguments
    // first. On the ordinary path the arguments are ignored here and left to __init__.
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object's own refusal, naming the abstract methods
        return PyBaseObject_Type.tp_new(type, vrt::empty_tuple(), nullptr);
    }
    return alloc(type);
}

int is_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    vrt::Bound b;
    PyObject* iterable = Py_None;
    // The usual calls, with no argument or one positional, skip the binder. Keywords and surplus
    // arguments go through bind_tuple, which either finds the value or raises.
    if (!kwargs && PyTuple_GET_SIZE(args) <= 1) {
        if (PyTuple_GET_SIZE(args) == 1) iterable = PyTuple_GET_ITEM(args, 0);
    } else {
        Ref defaults = own(PyTuple_Pack(1, Py_None));
        if (!defaults || !vrt::bind_tuple(kInitSig, args, kwargs, defaults.get(), b)) {
            vrt::add_traceback(s_tb_init, kIdentitySetInit);
            return -1;
        }
        iterable = b.v[0];
    }
    if (init(as_is(self), iterable)) return 0;
    vrt::add_traceback(s_tb_init, kIdentitySetInitBody);
    return -1;
}

// IdentitySet(...): allocated and initialised straight from the arguments.
PyObject* is_type_call(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    // The shortcut holds just while the class is IdentitySet itself and its slots are still the
    // native ones. A subclass, or a class whose __new__ or __init__ was replaced, needs the
    // generic call so that those methods run.
    if (t != g_type || t->tp_new != is_new || t->tp_init != is_init)
        return vrt::call_type_generic(type, args, nargsf, kwnames);
    // The raw value can carry a flag bit beside the count, so it must not be compared with 1
    // directly.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* iterable = Py_None;
    vrt::Bound b;
    if (!kwnames && nargs <= 1) {
        if (nargs == 1) iterable = args[0];
    } else {
        Ref defaults = own(PyTuple_Pack(1, Py_None));
        if (!defaults || !vrt::bind(kInitSig, args, nargs, kwnames, defaults.get(), b)) {
            vrt::add_traceback(s_tb_init, kIdentitySetInit);
            return nullptr;
        }
        iterable = b.v[0];
    }
    // Owned until the end, so a failing init releases the half-built object instead of leaking it.
    Ref self = own(alloc(t));
    if (!self) return nullptr;
    if (!init(as_is(self.get()), iterable)) {
        vrt::add_traceback(s_tb_init, kIdentitySetInitBody);
        return nullptr;
    }
    return self.release();
}

// ---------------------------------------------------------------------------
// Length, membership, iteration, hashing, text, comparisons

Py_ssize_t is_len(PyObject* self) {
    PyObject* members = as_is(self)->members;
    if (!PyDict_CheckExact(members)) return none_type_error(kNoLen), -1;
    return PyDict_GET_SIZE(members);
}

int is_contains(PyObject* self, PyObject* value) {
    Ref members = vrt::ref(as_is(self)->members);  // a key's comparison may replace it
    if (!PyDict_CheckExact(members.get())) return none_type_error(kNoneNotIterable), -1;
    Ref number = identity(value);
    return number ? PyDict_Contains(members.get(), number.get()) : -1;
}

PyObject* is_iter(PyObject* self) {
    PyObject* members = as_is(self)->members;
    if (!PyDict_CheckExact(members)) return none_has_no("values");
    // The iterator runs over a live view of the dict, in member order. Adding or removing members
    // while iterating makes it raise RuntimeError rather than work on a snapshot.
    Ref values = own(PyObject_CallMethodNoArgs(members, s_values));
    return values ? PyObject_GetIter(values.get()) : nullptr;
}

Py_hash_t is_hash(PyObject*) {
    // Equality goes by contents, which can change, so a hash could not stay consistent with it.
    // Minus one is the slot's error value.
    PyErr_SetString(PyExc_TypeError, "set objects are unhashable");
    return -1;
}

PyObject* is_repr(PyObject* self) {
    Ref text = class_name_text(self);
    if (!text) return nullptr;
    PyObject* members = as_is(self)->members;
    if (!PyDict_CheckExact(members)) return none_has_no("values");
    // A list of the members is formatted, so the numbers do not appear: members 1 and 2 put ([1,
    // 2]) after the class text.
    Ref values = own(PyDict_Values(members));
    Ref items = values ? own(PyObject_Repr(values.get())) : nullptr;
    return items ? PyUnicode_FromFormat("%U(%U)", text.get(), items.get()) : nullptr;
}

// len(self) < len(other) (`strict_smaller` for <), or the reverse for >.
[[nodiscard]] int shorter(PyObject* a, PyObject* b) {
    // Goes through len(), so a subclass's __len__ is respected. The result is 1, 0, or -1 with an
    // exception set.
    Py_ssize_t la = PyObject_Size(a);
    if (la < 0) return -1;
    Py_ssize_t lb = PyObject_Size(b);
    if (lb < 0) return -1;
    return la < lb;
}

PyObject* is_richcompare(PyObject* self, PyObject* other, int op) {
    IdentitySet* s = as_is(self);
    const bool both = is_identity_set(other);
    if (op == Py_EQ || op == Py_NE) {
        if (!both) return Py_NewRef(op == Py_EQ ? Py_False : Py_True);
        Ref mine = vrt::ref(s->members), theirs = vrt::ref(as_is(other)->members);
        // The dicts are compared regardless of order. Equal numbers mean the same object, and dict
        // comparison accepts identical values at once, so the members' own __eq__ is not called.
        // Two sets whose members are both None compare equal.
        return PyObject_RichCompare(mine.get(), theirs.get(), op);
    }
    if (!both) Py_RETURN_NOTIMPLEMENTED;
    if (op == Py_LT || op == Py_GT) {
        // A strict comparison is a smaller size plus a subset. For {a} < {a, b}, 1 is below 2 and
        // issubset then gives True; {a} < {a} stops here with False. For > the operands swap, and
        // issuperset finishes the test.
        int smaller = op == Py_LT ? shorter(self, other) : shorter(other, self);
        if (smaller <= 0) return smaller < 0 ? nullptr : Py_NewRef(Py_False);
    }
    const bool subset = op == Py_LT || op == Py_LE;
    // The look-up is allowed, so overriding issubset or issuperset also changes the ordering
    // operators.
    return (subset ? s->vtab->issubset : s->vtab->issuperset)(s, other, true);
}

// ---------------------------------------------------------------------------
// Operators

std::nullptr_t other_type_error(PyObject* other) { return vrt::arg_type_error("other", g_type, other); }

// __or__ / __and__ decline a non-IdentitySet; __sub__ / __xor__ refuse it.
PyObject* m_or(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) Py_RETURN_NOTIMPLEMENTED;
    return as_is(self)->vtab->union_(as_is(self), other, true);
}
PyObject* m_and(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) Py_RETURN_NOTIMPLEMENTED;
    return as_is(self)->vtab->intersection(as_is(self), other, true);
}
PyObject* m_sub(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) return other_type_error(other);
    return as_is(self)->vtab->difference(as_is(self), other, true);
}
PyObject* m_xor(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) return other_type_error(other);
    return as_is(self)->vtab->symmetric_difference(as_is(self), other, true);
}

// The two-operand slots: only a left IdentitySet answers; there are no
// reflected operations.
template <binaryfunc M>
PyObject* binary(PyObject* a, PyObject* b) {
    // The interpreter also calls this slot for the right operand's type with the operands in their
    // written order, so a may be a foreign object: [1] | s arrives with the list first. Casting it
    // unchecked would read the wrong memory.
    if (is_identity_set(a)) {
        PyObject* r = M(a, b);
        // Null is returned here too, with its exception still set, because it differs from
        // NotImplemented.
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* nb_ior(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) Py_RETURN_NOTIMPLEMENTED;
    // The update's own return value is dropped. An in-place operator must return the object to
    // bind to the left-hand name, so a new reference to self is given instead.
    Ref r = own(as_is(self)->vtab->update(as_is(self), other, true));
    return r ? Py_NewRef(self) : nullptr;
}

template <Entry IdentitySetVtable::*E>
PyObject* inplace(PyObject* self, PyObject* other) {
    if (!is_identity_set(other)) return other_type_error(other);
    // The template argument picks the table entry. For s -= s the difference is built in a
    // separate dict while the old one is read, then swapped in, leaving s empty.
    Ref r = own((as_is(self)->vtab->*E)(as_is(self), other, true));
    return r ? Py_NewRef(self) : nullptr;
}

// METH_COEXIST lets these replace the wrappers that the interpreter would otherwise create from
// the number slots, so a.__or__(b) calls m_or directly.
PyMethodDef g_methods[] = {
    {"__or__", m_or, METH_O | METH_COEXIST, nullptr},
    {"__and__", m_and, METH_O | METH_COEXIST, nullptr},
    {"__sub__", m_sub, METH_O | METH_COEXIST, nullptr},
    {"__xor__", m_xor, METH_O | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Collector hooks

int is_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told of
    // it, or a cycle through the class could not be accounted for.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_is(self)->members);
    return 0;
}

int is_clear_hook(PyObject* self) {
    // Breaks cycles that run through the members, such as a set added to itself: set, dict, set.
    Py_CLEAR(as_is(self)->members);
    return 0;
}

void is_dealloc(PyObject* self) {
    PyTypeObject* type = vrt::finalized_type(self);
    if (!type) return;  // resurrected
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_is(self)->members);
    type->tp_free(self);
    Py_DECREF(type);
}

// The in-place slots for &, - and ^ share one template that raises on a foreign operand, while |=
// has its own function that declines it.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(is_new)},
    {Py_tp_init, reinterpret_cast<void*>(is_init)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(is_type_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(is_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(is_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(is_clear_hook)},
    {Py_tp_iter, reinterpret_cast<void*>(is_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(is_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(is_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(is_richcompare)},
    {Py_tp_methods, g_methods},
    {Py_sq_length, reinterpret_cast<void*>(is_len)},
    {Py_sq_contains, reinterpret_cast<void*>(is_contains)},
    {Py_nb_or, reinterpret_cast<void*>(binary<m_or>)},
    {Py_nb_and, reinterpret_cast<void*>(binary<m_and>)},
    {Py_nb_subtract, reinterpret_cast<void*>(binary<m_sub>)},
    {Py_nb_xor, reinterpret_cast<void*>(binary<m_xor>)},
    {Py_nb_inplace_or, reinterpret_cast<void*>(nb_ior)},
    {Py_nb_inplace_and, reinterpret_cast<void*>(inplace<&IdentitySetVtable::intersection_update>)},
    {Py_nb_inplace_subtract, reinterpret_cast<void*>(inplace<&IdentitySetVtable::difference_update>)},
    {Py_nb_inplace_xor, reinterpret_cast<void*>(inplace<&IdentitySetVtable::symmetric_difference_update>)},
    {0, nullptr},
};

// BASETYPE permits subclasses, which is why the table entries need the override look-up. HAVE_GC
// requires the traverse hook above and matches the untracking in is_dealloc.
PyType_Spec g_spec = {
    "velmora.util._setkit.IdentitySet",
    sizeof(IdentitySet),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

// ---------------------------------------------------------------------------
// Pickling

// The state's dict, its members keyed by their numbers in this process (a
// pickle carries those of the process that wrote it), in its order.
bool adopt_members(PyObject* self, PyObject* item) noexcept {
    if (item == Py_None) {
        vrt::set_field(as_is(self)->members, Py_NewRef(Py_None));
        return true;
    }
    // A separate dict is filled and stored at the end, so a failure leaves the previous members in
    // place.
    Ref fresh = own(PyDict_New());
    if (!fresh) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(item, &pos, &key, &value)) {
        // The old key is ignored. If a was pickled under 1000 and now lives at 2000, the entry
        // becomes {2000: a}; kept under 1000, it would be missed by membership tests, which look
        // for 2000.
        Ref number = identity(value);
        if (!number || PyDict_SetItem(fresh.get(), number.get(), value) < 0) return false;
    }
    vrt::set_field(as_is(self)->members, fresh.release());
    return true;
}

constexpr auto kLayout = vrt::pickle::layout("IdentitySet", kIdentitySetPickling, {
    {"_members", offsetof(IdentitySet, members), vrt::pickle::Kind::Dict, nullptr, adopt_members},
});
// Stops the build when the layout's checksums no longer equal these constants, so a change to the
// pickled layout cannot slip in unnoticed.
static_assert(kLayout.sha256 == 0xaf5eb3d && kLayout.sha1 == 0x88a83ae && kLayout.md5 == 0x3ac67e8);
using Pickling = vrt::pickle::Scheme<kLayout>;

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

bool ready_identity_set() noexcept {
    // Must list the entries in the order of the struct's fields. It is filled before ready_type
    // receives its address.
    g_vtable = {remove_entry,
                issubset_entry,
                issuperset_entry,
                union_entry,
                update_entry,
                difference_entry,
                difference_update_entry,
                intersection_entry,
                intersection_update_entry,
                symmetric_difference_entry,
                symmetric_difference_update_entry,
                copy_entry};
    Ref type = vrt::ready_type(&g_spec, nullptr, &g_vtable);
    if (!type) return false;
    // g_type has to be set before pickling is set up and before instances are made or tested,
    // because is_identity_set and the error messages read it.
    vrt::set_field(reinterpret_cast<PyObject*&>(g_type), type.release());
    return Pickling::setup(g_type);
}

// Needs ready_identity_set to have succeeded, as it adds to g_type. It stops at the first failure
// and leaves what was already added.
bool identity_set_class_body() noexcept {
    vrt::line(kIdentitySetSlots);
    Ref slots = own(PyTuple_Pack(1, s__members.get()));
    if (!slots || !vrt::set_type_attr(g_type, s___slots__, slots.get())) return false;
    // The definitions passed to dispatch must be the ones added here, so that an inherited method
    // is recognised as native. The binary operator methods are absent because the type's slots
    // supply them.
    for (vrt::FuncDef* def : {&d_add, &d_remove, &d_discard, &d_pop, &d_clear, &d_issubset, &d_issuperset,
                              &d_union, &d_update, &d_difference, &d_difference_update, &d_intersection,
                              &d_intersection_update, &d_symmetric_difference, &d_symmetric_difference_update,
                              &d_copy, &d_dunder_copy}) {
        vrt::line(def->line);
        if (!vrt::add_method(g_type, *def)) return false;
    }
    vrt::line(kIdentitySetPickling);
    return Pickling::add_methods();
}

bool identity_set_reconstructor() noexcept { return Pickling::add_reconstructor(); }

}  // namespace setkit
