// What the files of velmora.util._setkit share: the source lines of the
// module's statements, the interned names used by more than one file, the
// walk over an argument's items, and the entry points each set type offers
// to the module's start-up.
#pragma once

#include "vrt/function.hpp"

#include <cstddef>

namespace setkit {

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportAbstractSet = 9,  // the thirteen typing imports follow, one line each
    kImportSelf = 23,
    kIsCompiled = 26,
    kTypeVarT = 30,
    kTypeVarS = 31,
    kUniqueList = 34,
    kUniqueListLoop = 38,

    // class OrderedSet
    kOrderedSetClass = 52,
    kOrderedSetSlots = 53,
    kOrderedSetClassGetitem = 55,
    kOrderedSetNew = 58,
    kOrderedSetInit = 62,
    kOrderedSetInitBody = 66,
    kOrderedSetFromList = 74,
    kOrderedSetCopy = 81,
    kOrderedSetCopyBody = 82,
    kOrderedSetAdd = 84,
    kOrderedSetAddBody = 86,
    kOrderedSetRemove = 90,
    kOrderedSetRemoveBody = 91,
    kOrderedSetPop = 94,
    kOrderedSetPopBody = 96,
    kOrderedSetInsert = 102,
    kOrderedSetInsertBody = 104,
    kOrderedSetDiscard = 108,
    kOrderedSetDiscardBody = 110,
    kOrderedSetClear = 113,
    kOrderedSetClearBody = 114,
    kOrderedSetGetitem = 117,
    kOrderedSetIter = 120,
    kOrderedSetRepr = 123,
    kOrderedSetStr = 126,
    kOrderedSetUpdate = 128,
    kOrderedSetUpdateBody = 130,
    kOrderedSetUnion = 136,
    kOrderedSetUnionBody = 138,
    kOrderedSetAdd_ = 141,
    kOrderedSetOr = 144,
    kOrderedSetIntersection = 147,
    kOrderedSetIntersectionBody = 149,
    kOrderedSetAnd = 153,
    kOrderedSetSymmetricDifference = 156,
    kOrderedSetSymmetricDifferenceBody = 158,
    kOrderedSetXor = 170,
    kOrderedSetDifference = 173,
    kOrderedSetDifferenceBody = 175,
    kOrderedSetSub = 179,
    kOrderedSetIor = 182,
    kOrderedSetIntersectionUpdate = 186,
    kOrderedSetIntersectionUpdateBody = 188,
    kOrderedSetIand = 192,
    kOrderedSetSymmetricDifferenceUpdate = 196,
    kOrderedSetSymmetricDifferenceUpdateBody = 198,
    kOrderedSetIxor = 207,
    kOrderedSetDifferenceUpdate = 211,
    kOrderedSetDifferenceUpdateBody = 213,
    kOrderedSetIsub = 217,
    kOrderedSetPickling = 221,

    // class IdentitySet
    kIdentitySetClass = 226,
    kIdentitySetSlots = 227,
    kIdentitySetInit = 229,
    kIdentitySetInitBody = 231,
    kIdentitySetAdd = 236,
    kIdentitySetAddBody = 237,
    kIdentitySetRemove = 239,
    kIdentitySetRemoveBody = 240,
    kIdentitySetDiscard = 242,
    kIdentitySetDiscardBody = 243,
    kIdentitySetPop = 248,
    kIdentitySetPopBody = 249,
    kIdentitySetClear = 255,
    kIdentitySetClearBody = 256,
    kIdentitySetLen = 258,
    kIdentitySetContains = 261,
    kIdentitySetIter = 264,
    kIdentitySetHash = 267,
    kIdentitySetRepr = 270,
    kIdentitySetCompare = 273,
    kIdentitySetIssubset = 300,
    kIdentitySetIssubsetBody = 302,
    kIdentitySetIssuperset = 308,
    kIdentitySetIssupersetBody = 310,
    kIdentitySetUnion = 316,
    kIdentitySetUnionBody = 318,
    kIdentitySetUpdate = 323,
    kIdentitySetUpdateBody = 325,
    kIdentitySetDifference = 333,
    kIdentitySetDifferenceBody = 335,
    kIdentitySetDifferenceUpdate = 345,
    kIdentitySetIntersection = 350,
    kIdentitySetIntersectionBody = 352,
    kIdentitySetIntersectionUpdate = 362,
    kIdentitySetSymmetricDifference = 367,
    kIdentitySetSymmetricDifferenceBody = 369,
    kIdentitySetSymmetricDifferenceUpdate = 384,
    kIdentitySetCopy = 389,
    kIdentitySetCopyBody = 391,
    kIdentitySetDunderCopy = 397,
    kIdentitySetOperators = 400,
    kIdentitySetPickling = 430,

    kReconstructors = 434,
};

#define SETKIT_TB(name) "velmora.util._setkit." name

extern vrt::Str s___slots__, s___class__, s___name__, s___new__, s_update, s_remove;

// The errors of an operation on a field that holds None, worded as the
// interpreter words them: AttributeError "'NoneType' object has no attribute
// '<name>'", or TypeError with one of the texts below.  Both return null.
std::nullptr_t none_has_no(const char* name) noexcept;
std::nullptr_t none_type_error(const char* text) noexcept;
inline constexpr const char* kNoneNotIterable = "'NoneType' object is not iterable";
inline constexpr const char* kNoneNotSubscriptable = "'NoneType' object is not subscriptable";

// str(self.__class__.__name__), with which the text forms begin.  Null with
// an exception set.
[[nodiscard]] vrt::Ref class_name_text(PyObject* self) noexcept;

// The native body of unique_list: a new list of the first occurrence of each
// distinct item of `seq`, in order.  Null with an exception set.
[[nodiscard]] PyObject* unique_list_of(PyObject* seq) noexcept;

// Record `item` in `set` unless an equal item is there: 1 when it was added,
// 0 when an equal one was there, -1 with an exception set.  One probe of the
// set does both; a mutable set, which cannot be stored, is looked up as an
// equal frozenset before its refusal is reported.
[[nodiscard]] int first_sighting(PyObject* set, PyObject* item) noexcept;

// Call `step(item)` (returning false on failure) for each item of `seq`: an
// exact list or tuple read by index to its current end, anything else through
// its iterator.  False with an exception set.
template <class Step>
[[nodiscard]] bool for_each_item(PyObject* seq, Step&& step) noexcept {
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        vrt::Ref hold = vrt::ref(seq);
        const bool list = PyList_CheckExact(seq);
        // The length is read again at every step: a step may grow or shrink
        // the list.
        for (Py_ssize_t i = 0; i < Py_SIZE(seq); ++i) {
            vrt::Ref item = vrt::ref(list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            if (!step(item.get())) return false;
        }
        return true;
    }
    vrt::Ref it = vrt::own(PyObject_GetIter(seq));
    if (!it) return false;
    iternextfunc next = Py_TYPE(it.get())->tp_iternext;
    while (vrt::Ref item = vrt::own(next(it.get()))) {
        if (!step(item.get())) return false;
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
        PyErr_Clear();
    }
    return true;
}

// The two set types: readied at exec step 10, their class bodies and
// reconstructors run by the module-level code.
[[nodiscard]] bool ready_ordered_set() noexcept;
[[nodiscard]] bool ordered_set_class_body() noexcept;
[[nodiscard]] bool ordered_set_reconstructor() noexcept;

[[nodiscard]] bool ready_identity_set() noexcept;
[[nodiscard]] bool identity_set_class_body() noexcept;
[[nodiscard]] bool identity_set_reconstructor() noexcept;

}  // namespace setkit
