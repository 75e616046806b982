// What the files of velmora.engine._fetchcore share: the source lines of the
// module's statements, the interned names and the values made at start-up,
// the small helpers, the closure scopes, and the functions and definitions
// one file makes and another calls or binds.  module.cpp holds the design
// comment of the whole module.
#pragma once

#include "vrt/classbuild.hpp"
#include "vrt/fill.hpp"
#include "vrt/freelist.hpp"
#include "vrt/function.hpp"
#include "vrt/generator.hpp"
#include "vrt/unpack.hpp"

#include <initializer_list>
#include <utility>

namespace fetchcore {

using vrt::Conv;
using vrt::FuncDef;
using vrt::Kind;
using vrt::own;
using vrt::Param;
using vrt::Ref;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportCallable = 10,  // the three collections.abc imports, one line each
    kImportEnum = 13,
    kImportOperator = 14,
    kImportAny = 15,  // the eight typing imports, one line each
    kImportRow = 24,
    kImportRowMapping = 25,
    kImportExc = 26,
    kImportMemoized = 27,
    kImportSelf = 28,  // Self, TupleAny, Unpack
    kIfTypeChecking = 32,
    kIsCompiled = 38,
    kRowData = 42,
    kTypeVarR = 44,
    kTypeVarT = 45,
    kInterimRowType = 47,
    kUniqueFilterType = 49,
    kUniqueFilterStateType = 50,
    kNoRowClass = 53,
    kNoRowMember = 54,
    kNoRowGlobal = 57,
    kListMap = 60,
    kListMapInner = 61,
    kListMapLen = 62,
    kListMapLoop = 65,
    kListMapReturn = 67,
    kClass = 70,
    kSlots = 71,
    kAnnotations = 73,
    kFetchiter = 82,
    kFetchone = 85,
    kFetchmany = 88,
    kFetchall = 91,
    kSoftClose = 94,
    kRowGetter = 98,
    kRGRealResult = 99,
    kRGMetadata = 100,
    kRGTupleFilter = 101,
    kRGScalars = 103,
    kRGGenerate = 104,
    kRGProcessors = 109,
    kRGProcTuple = 112,
    kRGLogRow = 114,
    kRGKeyToIndex = 116,
    kRGRow = 117,
    kSingleRow = 120,
    kSingleRowInput = 121,
    kSingleRowAssert = 126,
    kSingleRowApply = 127,
    kSingleRowMake = 128,
    kSingleRowLog = 130,
    kRGMakeRows = 133,
    kSingleInterimRow = 137,
    kSingleInterimFilter = 138,
    kSingleInterimApply = 140,
    kSingleInterimTuple = 141,
    kRGMakeInterim = 142,
    kRGReturnFull = 143,
    kSingleRowSimple = 145,
    kSingleRowSimpleBody = 146,
    kManyRowsSimple = 148,
    kManyRowsSimpleLen = 149,
    kManyRowsSimpleLoop = 151,
    kInterimRowsSimple = 154,
    kInterimRowsSimpleTest = 155,
    kInterimRowsSimpleList = 156,
    kRGReturnSimple = 159,
    kIteratorGetter = 162,
    kIGRowGetter = 163,
    kIGPostFilter = 164,
    kIGUniqueState = 165,
    kIGUniqueStrategy = 166,
    kIterrowsUnique = 167,
    kIterUFetch = 168,
    kIterUMake = 169,
    kIterUHash = 170,
    kIterUContains = 171,
    kIterUAdd = 173,
    kIterUFilter = 175,
    kIterUYield = 176,
    kIterrowsPlain = 178,
    kIterPFetch = 179,
    kIterPMake = 180,
    kIterPFilter = 182,
    kIterPYield = 183,
    kIGReturn = 184,
    kRawAllTuples = 186,
    kRawAssertState = 187,
    kRawAssertFilter = 188,
    kRawRowGetter = 189,
    kRawAssertMaker = 190,
    kRawFetch = 191,
    kRawMake = 192,
    kAllrows = 194,
    kAllPostFilter = 195,
    kAllRowGetter = 196,
    kAllFetch = 197,
    kAllMake = 198,
    kAllUniqueState = 199,
    kAllUniqueStrategy = 200,
    kAllApplyUnique = 201,
    kAllFilter = 205,
    kOnerowGetter = 209,
    kOGRowGetter = 210,
    kOGPostFilter = 211,
    kOGUniqueState = 212,
    kOGUniqueStrategy = 213,
    kOnerowUnique = 214,
    kOneUFetch = 216,
    kOneUNoRow = 218,
    kOneUMake = 219,
    kOneUHash = 220,
    kOneUContains = 221,
    kOneUAdd = 223,
    kOneUFilter = 225,
    kOnerowPlain = 228,
    kOnePFetch = 229,
    kOnePNoRow = 231,
    kOnePMake = 232,
    kOnePFilter = 233,
    kManyrowGetter = 238,
    kMGRowGetter = 239,
    kMGRealResult = 240,
    kMGYieldPer = 241,
    kMGPostFilter = 242,
    kMGUniqueState = 243,
    kMGUniqueStrategy = 244,
    kManyrowsUnique = 245,
    kManyUHook = 247,
    kManyUYieldPer = 249,
    kManyUFirstFetch = 251,
    kManyULen = 252,
    kManyUFirstMake = 253,
    kManyUFirstApply = 254,
    kManyUFirstCount = 255,
    kManyULoopTest = 258,
    kManyULoopFetch = 259,
    kManyULoopEmpty = 260,
    kManyULoopMake = 262,
    kManyULoopApply = 263,
    kManyULoopCount = 264,
    kManyUFilter = 266,
    kManyrowsPlain = 269,
    kManyPYieldPer = 271,
    kManyPFetch = 272,
    kManyPMake = 274,
    kManyPFilter = 276,
    kOverload1 = 281,
    kOverload2 = 285,
    kOverload3 = 289,
    kOnlyOneRow = 292,
    kOOHook = 293,
    kOOFetch = 294,
    kOONoResult = 297,
    kOOScalars = 300,
    kOOGenerateRows = 301,
    kOORowGetter = 304,
    kOOMake = 306,
    kOOCloseMake = 308,
    kOOUniqueState = 311,
    kOOUniqueStrategy = 312,
    kOOExistingHash = 313,
    kOOLoopFetch = 315,
    kOOLoopNoRow = 317,
    kOOLoopMake = 320,
    kOOLoopCompare = 322,
    kOOLoopEqual = 324,
    kOOLoopClose = 328,
    kOOSecondFetch = 331,
    kOOSecondNoRow = 333,
    kOOCheckSecond = 334,
    kOOCloseMultiple = 335,
    kOOMultiple = 336,
    kOOClose = 340,
    kOOPostFilter = 342,
    kOOFilterCall = 344,
    kOOScalarItem = 346,
    kIterImpl = 350,
    kIterImplBody = 351,
    kNextImpl = 353,
    kNextImplBody = 354,
    kNextImplNoRow = 355,
    kUniqueStrategy = 361,
    kUSAssert = 362,
    kUSUnpack = 363,
    kUSMetadata = 364,
    kUSRealResult = 366,
    kUSCast = 367,
    kUSCreate = 368,
    kUSScalars = 369,
    kUSFirstFilter = 370,
    kUSTupleFilter = 372,
    kUSMethodCaller = 374,
    kUSReturn = 375,
    kApplyProcessors = 383,
    kApplyProcessorsLoop = 386,
    kApplyUniqueStrategy = 392,
    kApplyUniqueLen = 393,
    kApplyUniqueLoop = 396,
    kApplyUniqueKey = 397,
    kApplyUniqueContains = 398,
    kApplyUniqueAdd = 400,
    kApplyUniqueAppend = 401,
};

#define DOTTED "velmora.engine._fetchcore."

#define ITERROWS_QUAL "BaseResultInternal._iterator_getter.<locals>.iterrows"

// ---------------------------------------------------------------------------
// Constants (module.cpp)

extern vrt::Str s_Callable, s_Iterator, s_Sequence, s_Enum, s_operator;
extern vrt::Str s_Any, s_cast, s_Generic, s_Literal, s_overload, s_TYPE_CHECKING, s_TypeVar, s_Union;
extern vrt::Str s_Row, s_RowMapping, s_exc, s_HasMemoized, s_Self, s_TupleAny, s_Unpack;
extern vrt::Str s__ProcessorsType, s_Result, s_ResultMetaData;
extern vrt::Str s__RowData, s__R, s__T, s_bound, s__InterimRowType, s__UniqueFilterType,
    s__UniqueFilterStateType;
extern vrt::Str s__NoRow, s__NO_ROW, s__list_map, s_BaseResultInternal;
extern vrt::Str s___annotations__, s___slots__;
extern vrt::Str s__real_result, s__generate_rows, s__row_logging_fn, s__unique_filter_state,
    s__post_creational_filter, s__metadata, s__source_supports_scalars, s__yield_per;
extern vrt::Str s__tuplefilter, s__effective_processors, s__key_to_index, s__create_unique_filters;
extern vrt::Str s__fetchiter_impl, s__fetchone_impl, s__fetchmany_impl, s__fetchall_impl, s__soft_close,
    s_hard_close, s_hard;
extern vrt::Str s__row_getter, s__iterator_getter, s__onerow_getter, s__manyrow_getter, s__unique_strategy,
    s__only_one_row;
extern vrt::Str s_NoResultFound, s_MultipleResultsFound, s_no_row_text, s_multiple_exactly_text,
    s_multiple_one_or_none_text;
extern vrt::Str s_result_any, s_methodcaller, s__filter_on_values;
extern vrt::Str s_annotation_real_result, s_annotation_bool, s_annotation_callable, s_annotation_unique_state,
    s_annotation_metadata, s_annotation_yield_per;

extern vrt::Builtin b_tuple, b_set;

// Made once at initialisation (module.cpp).
extern PyObject* g_none_triple;   // (None, None, None): the pass-through strategy
extern PyObject* g_kw_hard_close; // ("hard_close",)
extern PyObject* g_kw_hard;       // ("hard",)

// ---------------------------------------------------------------------------
// Small helpers

[[nodiscard]] inline Ref getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }

// f(a), the argument on the stack.
[[nodiscard]] inline Ref call1(PyObject* f, PyObject* a) {
    PyObject* args[2] = {nullptr, a};
    return own(PyObject_Vectorcall(f, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

[[nodiscard]] inline Ref call_method0(PyObject* self, PyObject* name) {
    return own(PyObject_CallMethodNoArgs(self, name));
}

// seq[i], ordinary integer indexing (exact lists and tuples read in place).
[[nodiscard]] inline Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq)) {
        if (i < PyList_GET_SIZE(seq)) return vrt::ref(PyList_GET_ITEM(seq, i));
    } else if (PyTuple_CheckExact(seq)) {
        if (i < PyTuple_GET_SIZE(seq)) return vrt::ref(PyTuple_GET_ITEM(seq, i));
    }
    Ref index = own(PyLong_FromSsize_t(i));
    if (!index) return nullptr;
    return own(PyObject_GetItem(seq, index.get()));
}

// The real result: self._real_result, read again when it is not None, or self.
[[nodiscard]] inline Ref real_result_of(PyObject* self) {
    Ref real = getattr(self, s__real_result);
    if (!real) return nullptr;
    if (real.is_none()) return vrt::ref(self);
    return getattr(self, s__real_result);
}

// The uniques of a strategy: exactly a set, or None.
[[nodiscard]] inline bool check_uniques(PyObject* uniques) {
    if (uniques == Py_None || PySet_CheckExact(uniques)) return true;
    vrt::expected_error("set", uniques);
    return false;
}

// `key in uniques` for an exact set (or None, which is refused as the
// interpreter refuses it); a set key is looked up as the equal frozenset.
[[nodiscard]] inline int uniques_contain(PyObject* uniques, PyObject* key) {
    if (uniques == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return -1;
    }
    int r = PySet_Contains(uniques, key);
    if (r >= 0 || !PySet_Check(key) || !PyErr_ExceptionMatches(PyExc_TypeError)) return r;
    PyErr_Clear();
    Ref frozen = own(PyFrozenSet_New(key));
    if (!frozen) return -1;
    return PySet_Contains(uniques, frozen.get());
}

// A yield_per used as the batch size: None, an exact int, or converted.
[[nodiscard]] inline Ref as_batch_size(PyObject* yield_per) {
    if (yield_per == Py_None || PyLong_CheckExact(yield_per)) return vrt::ref(yield_per);
    if (PyNumber_Check(yield_per)) return own(PyNumber_Long(yield_per));
    PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(yield_per)->tp_name);
    return nullptr;
}

// [f(row) for row in rows]: exact lists and tuples by index, else iteration.
[[nodiscard]] inline Ref map_list(PyObject* f, PyObject* rows) {
    if (PyTuple_CheckExact(rows)) {
        Py_ssize_t n = PyTuple_GET_SIZE(rows);
        vrt::Filling out = vrt::Filling::list(n);
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref v = call1(f, PyTuple_GET_ITEM(rows, i));
            if (!v) return nullptr;
            out.set(i, v.release());
        }
        return out.done();
    }
    if (PyList_CheckExact(rows)) {
        // The list may change while f runs: walk its current length, as its
        // iterator would.
        const Py_ssize_t sized = PyList_GET_SIZE(rows);
        vrt::Filling out = vrt::Filling::list(sized);
        if (!out) return nullptr;
        Py_ssize_t i = 0;
        for (; i < PyList_GET_SIZE(rows); ++i) {
            Ref row = vrt::ref(PyList_GET_ITEM(rows, i));
            Ref v = call1(f, row.get());
            if (!v) return nullptr;
            if (i < sized) {
                out.set(i, v.release());
            } else if (PyList_Append(out.get(), v.get()) < 0) {
                return nullptr;
            }
        }
        if (i < sized && PyList_SetSlice(out.get(), i, sized, nullptr) < 0) return nullptr;
        return out.done();
    }
    Ref it = own(PyObject_GetIter(rows));
    Ref out = own(PyList_New(0));
    if (!it || !out) return nullptr;
    while (Ref row = own(PyIter_Next(it.get()))) {
        Ref v = call1(f, row.get());
        if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out;
}

// ---------------------------------------------------------------------------
// Closure scopes: one internal type per function that makes closures, with a
// free list of 8 released objects each.

struct ListMapScope {
    PyObject_HEAD
    PyObject* fn;
    vrt::Impl fn_body;  // fn's body when it is a closure of this module
    template <class F> void each(F&& f) { f(fn); }
};

struct RowGetterScope {
    PyObject_HEAD
    PyObject* Row;
    PyObject* key_to_index;
    PyObject* log_row;
    PyObject* metadata;
    PyObject* processors;  // exact tuple
    PyObject* tuple_filters;
    Py_ssize_t proc_size;
    bool first_row;
    bool has_log_row;
    uint8_t flag;  // 0 none, 1 wrap scalars, 2 tuple filter
    template <class F> void each(F&& f) {
        f(Row);
        f(key_to_index);
        f(log_row);
        f(metadata);
        f(processors);
        f(tuple_filters);
    }
};

// _iterator_getter and _onerow_getter keep the same variables.
struct GetterScope {
    PyObject_HEAD
    PyObject* make_row;
    PyObject* post_creational_filter;
    PyObject* strategy;
    PyObject* uniques;
    vrt::Impl make_row_body;
    template <class F> void each(F&& f) {
        f(make_row);
        f(post_creational_filter);
        f(strategy);
        f(uniques);
    }
};
struct IteratorGetterScope : GetterScope {};
struct OnerowGetterScope : GetterScope {};

// The locals of a running iterrows.
struct IterrowsScope {
    PyObject_HEAD
    PyObject* outer;   // the _iterator_getter scope
    PyObject* self;
    PyObject* source;  // exact list or tuple walked by index, or an iterator
    Py_ssize_t index;
    bool by_index;
    template <class F> void each(F&& f) {
        f(outer);
        f(self);
        f(source);
    }
};
struct IterrowsPlainScope : IterrowsScope {};
struct IterrowsUniqueScope : IterrowsScope {};

struct ManyrowGetterScope {
    PyObject_HEAD
    PyObject* make_rows;
    PyObject* post_creational_filter;
    PyObject* strategy;
    PyObject* uniques;
    PyObject* yield_per;
    vrt::Impl make_rows_body;
    template <class F> void each(F&& f) {
        f(make_rows);
        f(post_creational_filter);
        f(strategy);
        f(uniques);
        f(yield_per);
    }
};

template <class S>
struct ScopeKind {
    static inline PyTypeObject* type = nullptr;
    static inline vrt::FreeList<S> free_list;

    static int traverse(PyObject* o, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(o));
        int r = 0;
        reinterpret_cast<S*>(o)->each([&](PyObject*& p) {
            if (!r && p) r = visit(p, arg);
        });
        return r;
    }
    static void clear_fields(S* s) {
        s->each([](PyObject*& p) { Py_CLEAR(p); });
    }
    static int clear(PyObject* o) {
        clear_fields(reinterpret_cast<S*>(o));
        return 0;
    }
    static void dealloc(PyObject* o) { free_list.release(o, clear_fields); }

    // A new scope (fields zero), as a new reference.
    [[nodiscard]] static Ref make() { return own(reinterpret_cast<PyObject*>(free_list.make(type))); }

    [[nodiscard]] static bool ready(const char* name) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(clear)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            name, static_cast<int>(sizeof(S)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            slots};
        PyObject* t = PyType_FromModuleAndSpec(vrt::state().module, &spec, nullptr);
        if (!t) return false;
        PyObject* old = reinterpret_cast<PyObject*>(type);
        type = reinterpret_cast<PyTypeObject*>(t);
        Py_XDECREF(old);
        return true;
    }
};

template <class S>
[[nodiscard]] inline S* scope_of(vrt::Function* fn) {
    return reinterpret_cast<S*>(fn->scope);
}
template <class S>
[[nodiscard]] inline S* as_scope(PyObject* o) {
    return reinterpret_cast<S*>(o);
}

// The body of a one-argument closure of this module (the row makers,
// list_map), or null for any other callable.  Calling the body with the one
// argument is what the function's dispatcher would do.
[[nodiscard]] inline vrt::Impl direct_body(PyObject* f) {
    if (!Py_IS_TYPE(f, vrt::function_type())) return nullptr;
    auto* fn = reinterpret_cast<vrt::Function*>(f);
    if (fn->def->conv != vrt::Conv::OneArg || fn->def->sig.method || fn->owner != &vrt::state())
        return nullptr;
    return fn->def->impl;
}

// f(arg), through its body when f has one (see direct_body).  The body runs
// under the recursion check: list_map closures over list_map closures call
// one another here without any other frame.
[[nodiscard]] inline Ref call_maker(PyObject* f, vrt::Impl body, PyObject* arg) {
    if (body) {
        PyObject* args[1] = {arg};
        return own(vrt::run_body(reinterpret_cast<vrt::Function*>(f), args));
    }
    return call1(f, arg);
}
[[nodiscard]] inline Ref call_maker(PyObject* f, PyObject* arg) { return call_maker(f, direct_body(f), arg); }

// ---------------------------------------------------------------------------
// Functions of more than one file, and the definitions binding them

// strategy.cpp
PyObject* list_map_factory(vrt::Function* fn, PyObject* const* args);
PyObject* list_map(vrt::Function* fn, PyObject* const* args);
PyObject* row_getter(vrt::Function* fn, PyObject* const* args);
PyObject* single_row(vrt::Function* fn, PyObject* const* args);
PyObject* single_interim_row(vrt::Function* fn, PyObject* const* args);
PyObject* single_row_simple(vrt::Function* fn, PyObject* const* args);
PyObject* many_rows_simple(vrt::Function* fn, PyObject* const* args);
PyObject* interim_rows_simple(vrt::Function* fn, PyObject* const* args);

// unique.cpp
PyObject* unique_strategy(vrt::Function* fn, PyObject* const* args);
// Used by the getters too; described where they are defined.
[[nodiscard]] Ref apply_unique_strategy(PyObject* rows, PyObject* out, PyObject* uniques, PyObject* strategy);
[[nodiscard]] bool read_unique_strategy(PyObject* self, Ref& uniques, Ref& strategy);

// getters.cpp
PyObject* iterator_getter(vrt::Function* fn, PyObject* const* args);
PyObject* iterrows_plain(vrt::Function* fn, PyObject* const* args);
PyObject* iterrows_unique(vrt::Function* fn, PyObject* const* args);
PyObject* raw_all_tuples(vrt::Function* fn, PyObject* const* args);
PyObject* allrows(vrt::Function* fn, PyObject* const* args);
PyObject* onerow_getter(vrt::Function* fn, PyObject* const* args);
PyObject* onerow_plain(vrt::Function* fn, PyObject* const* args);
PyObject* onerow_unique(vrt::Function* fn, PyObject* const* args);
PyObject* manyrow_getter(vrt::Function* fn, PyObject* const* args);
PyObject* manyrows_plain(vrt::Function* fn, PyObject* const* args);
PyObject* manyrows_unique(vrt::Function* fn, PyObject* const* args);
PyObject* iter_impl(vrt::Function* fn, PyObject* const* args);
PyObject* next_impl(vrt::Function* fn, PyObject* const* args);

// onlyone.cpp
PyObject* only_one_row(vrt::Function* fn, PyObject* const* args);

// module.cpp
extern vrt::FuncDef d_is_compiled, d_list_map_factory, d_list_map, d_fetchiter_impl, d_fetchone_impl,
    d_fetchmany_impl, d_fetchall_impl, d_soft_close, d_row_getter, d_single_row, d_single_interim_row,
    d_single_row_simple, d_many_rows_simple, d_interim_rows_simple, d_iterator_getter, d_iterrows_unique,
    d_iterrows_plain, d_raw_all_tuples, d_allrows, d_onerow_getter, d_onerow_unique, d_onerow_plain,
    d_manyrow_getter, d_manyrows_unique, d_manyrows_plain, d_overload1, d_overload2, d_overload3,
    d_only_one_row, d_iter_impl, d_next_impl, d_unique_strategy;

}  // namespace fetchcore
