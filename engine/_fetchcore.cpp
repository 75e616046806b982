// velmora.engine._fetchcore: the fetching core of query results.
//
// BaseResultInternal is an ordinary class (made by the metaclass of
// Generic[_R]) whose methods are native functions; host result classes derive
// from it and supply the five raw-fetching hooks (_fetch*_impl, _soft_close).
//
//   body()                 the module-level code in source order: imports,
//                          type aliases, _NoRow/_NO_ROW, _list_map, the class
//   vrt::build_class()     the steps of a class statement (bases through
//                          __mro_entries__, metaclass, __prepare__, call)
//   list_map               _list_map's closure: fn over rows, sized once
//   row_getter             chooses the row-making strategy once per result:
//                          pass-through (None, None, None), simple
//                          (single_row_simple, many_rows_simple,
//                          interim_rows_simple) or full (single_row and
//                          list_map of it / of single_interim_row); the Row
//                          class and everything else the makers need is
//                          captured in the scope when the strategy is chosen
//   new_row                Row(metadata, None, key_to_index, values) by
//                          vectorcall, the arguments on the stack
//   apply_processors       one pass of the processors into a new tuple
//   unique_strategy        completes _unique_filter_state into (uniques, key)
//   apply_unique_strategy  appends the rows not yet seen to a list and records
//                          their keys (called directly, never through a call)
//   iterator_getter        iterrows, plain or uniquing: a native generator
//                          over _fetchiter_impl() (resume functions below)
//   onerow_getter          onerow, plain or uniquing, over _fetchone_impl()
//   manyrow_getter         manyrows, plain or uniquing (refills to num), over
//                          _fetchmany_impl()
//   allrows, raw_all_tuples  everything left, through _fetchall_impl()
//   only_one_row           first row, the second-row check, closing rules and
//                          the host's NoResultFound / MultipleResultsFound
//
// Closure scopes are internal GC types, one per function that makes closures
// (or is a generator), recycled through per-type free lists of 8.  A closure
// of this module is called directly (skipping the function-object dispatch,
// not its recursion check) when another native path of the module calls it
// with one argument.  Every list or tuple filled while interpreter code runs
// between its slots is a vrt::Filling: out of the collector's reach until
// full.
#include "vrt/classbuild.hpp"
#include "vrt/fill.hpp"
#include "vrt/freelist.hpp"
#include "vrt/function.hpp"
#include "vrt/generator.hpp"
#include "vrt/unpack.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using vrt::own;
using vrt::Ref;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportCallable = 10,  // the three collections.abc imports, one line each
    kImportEnum = 13,
    kImportOperator = 14,
    // body() walks its list of eight names and adds one to this value after each, so the order of
    // that list and this numbering belong together: Any reports 15 and Union, the last, reports
    // 22. A name inserted into the list shifts the traceback position of those behind it.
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
    // The five hook constants name the def statement. not_implemented adds one to reach the raise
    // inside the body, so a call of the base _fetchiter_impl is reported at 83.
    kFetchiter = 82,
    kFetchone = 85,
    kFetchmany = 88,
    kFetchall = 91,
    kSoftClose = 94,
    // For a decorated method the constant is that of the def itself; memoised() and overloaded()
    // subtract one to report a failing lookup of the decorator, which gives 97 here.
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
    // build_getter reuses this value plus one when the closure itself cannot be made, so the
    // fourth entry of its lines array does two jobs and must stay directly before the def of the
    // uniquing variant.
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

// A macro and not a constant, because it is joined to neighbouring string literals at compile
// time; it can stand only next to another literal.
#define DOTTED "velmora.engine._fetchcore."

// ---------------------------------------------------------------------------
// Constants

vrt::Str s_Callable{"Callable"}, s_Iterator{"Iterator"},
    s_Sequence{"Sequence"}, s_Enum{"Enum"}, s_operator{"operator"};
vrt::Str s_Any{"Any"}, s_cast{"cast"}, s_Generic{"Generic"}, s_Literal{"Literal"}, s_overload{"overload"},
    s_TYPE_CHECKING{"TYPE_CHECKING"}, s_TypeVar{"TypeVar"}, s_Union{"Union"};
vrt::Str s_Row{"Row"}, s_RowMapping{"RowMapping"}, s_exc{"exc"},
    s_HasMemoized{"HasMemoized_ro_memoized_attribute"}, s_Self{"Self"}, s_TupleAny{"TupleAny"},
    s_Unpack{"Unpack"};
vrt::Str s__ProcessorsType{"_ProcessorsType"}, s_Result{"Result"}, s_ResultMetaData{"ResultMetaData"};
vrt::Str s__RowData{"_RowData"}, s__R{"_R"}, s__T{"_T"}, s_bound{"bound"},
    s__InterimRowType{"_InterimRowType"}, s__UniqueFilterType{"_UniqueFilterType"},
    s__UniqueFilterStateType{"_UniqueFilterStateType"};
vrt::Str s__NoRow{"_NoRow"}, s__NO_ROW{"_NO_ROW"}, s__list_map{"_list_map"},
    s_BaseResultInternal{"BaseResultInternal"};
vrt::Str s___annotations__{"__annotations__"}, s___slots__{"__slots__"};
vrt::Str s__real_result{"_real_result"}, s__generate_rows{"_generate_rows"},
    s__row_logging_fn{"_row_logging_fn"}, s__unique_filter_state{"_unique_filter_state"},
    s__post_creational_filter{"_post_creational_filter"}, s__metadata{"_metadata"},
    s__source_supports_scalars{"_source_supports_scalars"}, s__yield_per{"_yield_per"};
vrt::Str s__tuplefilter{"_tuplefilter"}, s__effective_processors{"_effective_processors"},
    s__key_to_index{"_key_to_index"}, s__create_unique_filters{"_create_unique_filters"};
vrt::Str s__fetchiter_impl{"_fetchiter_impl"}, s__fetchone_impl{"_fetchone_impl"},
    s__fetchmany_impl{"_fetchmany_impl"}, s__fetchall_impl{"_fetchall_impl"},
    s__soft_close{"_soft_close"}, s_hard_close{"hard_close"}, s_hard{"hard"};
vrt::Str s__row_getter{"_row_getter"}, s__iterator_getter{"_iterator_getter"},
    s__onerow_getter{"_onerow_getter"}, s__manyrow_getter{"_manyrow_getter"},
    s__unique_strategy{"_unique_strategy"}, s__only_one_row{"_only_one_row"};
vrt::Str s_NoResultFound{"NoResultFound"}, s_MultipleResultsFound{"MultipleResultsFound"},
    s_no_row_text{"No row was found when one was required"},
    s_multiple_exactly_text{"Multiple rows were found when exactly one was required"},
    s_multiple_one_or_none_text{"Multiple rows were found when one or none was required"};
vrt::Str s_result_any{"Result[Any]"}, s_methodcaller{"methodcaller"},
    s__filter_on_values{"_filter_on_values"};
vrt::Str s_annotation_real_result{"Result[Unpack[TupleAny]] | None"}, s_annotation_bool{"bool"},
    s_annotation_callable{"Callable[[Any], Any] | None"},
    s_annotation_unique_state{"_UniqueFilterStateType | None"},
    s_annotation_metadata{"ResultMetaData"}, s_annotation_yield_per{"int | None"};

vrt::Builtin b_tuple{"tuple"}, b_set{"set"};

// Made once at initialisation.
PyObject* g_none_triple = nullptr;   // (None, None, None): the pass-through strategy
// Keyword-name tuples for vectorcall: the argument array holds the positional arguments first and
// then one value per name here, in the same order. fetch_hard() and soft_close() therefore put
// Py_True right behind their positional arguments.
PyObject* g_kw_hard_close = nullptr; // ("hard_close",)
PyObject* g_kw_hard = nullptr;       // ("hard",)

// ---------------------------------------------------------------------------
// Small helpers

[[nodiscard]] Ref getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }

// f(a), the argument on the stack.
[[nodiscard]] Ref call1(PyObject* f, PyObject* a) {
    // The empty slot in front of the argument is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the
    // callee may overwrite args[0] for the length of the call, for instance to put a bound
    // method's self there without copying the arguments. Passing the flag without that slot would
    // let the callee write outside the array.
    PyObject* args[2] = {nullptr, a};
    return own(PyObject_Vectorcall(f, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

[[nodiscard]] Ref call_method0(PyObject* self, PyObject* name) {
    return own(PyObject_CallMethodNoArgs(self, name));
}

// seq[i], ordinary integer indexing (exact lists and tuples read in place).
[[nodiscard]] Ref item_at(PyObject* seq, Py_ssize_t i) {
    // Only exact types take the short way, since a subclass may define its own __getitem__. The
    // caller must pass an i that is not negative: just the upper bound is tested here. An index
    // past the end falls through to PyObject_GetItem, which raises the usual IndexError, so a list
    // that shrank under a caller's loop ends in an error and not in a stray read.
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
[[nodiscard]] Ref real_result_of(PyObject* self) {
    // The attribute is looked up through the ordinary protocol twice, and either lookup can fail
    // or run interpreter code. The first result decides between self and the other object, the
    // second is what the caller gets.
    Ref real = getattr(self, s__real_result);
    if (!real) return nullptr;
    if (real.is_none()) return vrt::ref(self);
    return getattr(self, s__real_result);
}

// The uniques of a strategy: exactly a set, or None.
[[nodiscard]] bool check_uniques(PyObject* uniques) {
    // A subclass of set is refused, because PySet_Contains and PySet_Add work on the table
    // directly and would pass over its overridden methods. None gets through here and is refused
    // at the place where the set is first needed.
    if (uniques == Py_None || PySet_CheckExact(uniques)) return true;
    vrt::expected_error("set", uniques);
    return false;
}

// `key in uniques` for an exact set (or None, which is refused as the
// interpreter refuses it); a set key is looked up as the equal frozenset.
[[nodiscard]] int uniques_contain(PyObject* uniques, PyObject* key) {
    if (uniques == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return -1;
    }
    // PySet_Contains hashes the key, so a plain set as key raises TypeError, unlike the `in`
    // operator. With frozenset({1}) in uniques, the key {1} first fails, is frozen and is then
    // found, giving 1. If no equal frozenset is present the answer is 0, and the caller's
    // PySet_Add then raises the TypeError for the unhashable key.
    int r = PySet_Contains(uniques, key);
    // The retry is limited to set keys with a TypeError pending; another failure, such as an
    // exception of a different class from the key's own __hash__, is handed on unchanged with r
    // still -1.
    if (r >= 0 || !PySet_Check(key) || !PyErr_ExceptionMatches(PyExc_TypeError)) return r;
    PyErr_Clear();
    Ref frozen = own(PyFrozenSet_New(key));
    if (!frozen) return -1;
    return PySet_Contains(uniques, frozen.get());
}

// A yield_per used as the batch size: None, an exact int, or converted.
[[nodiscard]] Ref as_batch_size(PyObject* yield_per) {
    // None stays None and means that no size was set. Values that are not an exact int go through
    // int conversion: True becomes 1 and 2.9 becomes 2, while a str is not a number for
    // PyNumber_Check and ends in the TypeError below.
    if (yield_per == Py_None || PyLong_CheckExact(yield_per)) return vrt::ref(yield_per);
    if (PyNumber_Check(yield_per)) return own(PyNumber_Long(yield_per));
    PyErr_Format(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(yield_per)->tp_name);
    return nullptr;
}

// [f(row) for row in rows]: exact lists and tuples by index, else iteration.
[[nodiscard]] Ref map_list(PyObject* f, PyObject* rows) {
    // A tuple cannot change its length while f runs and the caller keeps it alive, so the count is
    // taken once and the items are passed on as borrowed references.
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
        // The result starts with one slot per present item. If rows grows from 3 to 4 while f
        // runs, slots 0 to 2 are set and the fourth value is appended, which works because all
        // sized slots are full by then. If it shrinks to 2, the loop stops with slot 2 still empty
        // and the slice removal below cuts it off.
        vrt::Filling out = vrt::Filling::list(sized);
        if (!out) return nullptr;
        Py_ssize_t i = 0;
        for (; i < PyList_GET_SIZE(rows); ++i) {
            // Held for the length of the call, since f may remove this very item from the list and
            // drop what could be its last reference.
            Ref row = vrt::ref(PyList_GET_ITEM(rows, i));
            Ref v = call1(f, row.get());
            if (!v) return nullptr;
            if (i < sized) {
                out.set(i, v.release());
            } else if (PyList_Append(out.get(), v.get()) < 0) {
                return nullptr;
            }
        }
        // Deletes the slots that were never filled; a list handed out with null items in it would
        // crash the interpreter code that reads it.
        if (i < sized && PyList_SetSlice(out.get(), i, sized, nullptr) < 0) return nullptr;
        return out.done();
    }
    Ref it = own(PyObject_GetIter(rows));
    Ref out = own(PyList_New(0));
    if (!it || !out) return nullptr;
    // PyIter_Next gives null both at the end and on an error, and this loop stops for either. The
    // PyErr_Occurred test after it tells them apart, so a failing iterator is not mistaken for a
    // short one.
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
    // Worked out once when the closure is made, so that list_map does not repeat the checks of
    // direct_body for its rows. It belongs to the object in fn; code that replaced one would have
    // to replace the other.
    vrt::Impl fn_body;  // fn's body when it is a closure of this module
    // ScopeKind reaches the references a scope owns through each() alone, for traversal as well as
    // for clearing. A new owned field has to be passed here too, or its reference would leak and
    // cycles through it would stay invisible to the collector. Plain values such as fn_body are
    // not passed.
    template <class F> void each(F&& f) { f(fn); }
};

// What the row makers of one strategy share. row_getter fills it after its lookups have succeeded,
// single_row, single_interim_row, single_row_simple and many_rows_simple read it, and after that
// only first_row changes while rows are made. The closures hold the scope, so these references
// live as long as one of them does.
struct RowGetterScope {
    PyObject_HEAD
    PyObject* Row;
    PyObject* key_to_index;
    PyObject* log_row;
    PyObject* metadata;
    // apply_processors reads its items without a bounds or type check, which is why row_getter
    // converts whatever it got to an exact tuple and takes proc_size from that same tuple.
    PyObject* processors;  // exact tuple
    PyObject* tuple_filters;
    Py_ssize_t proc_size;
    // True until single_row has seen its first row with processors. It limits the debug check of
    // the row length to one row per strategy.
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
    // strategy and uniques stay null in the plain variant, whose code does not read them. In the
    // uniquing variant a strategy of None means that the row is its own key, so null and None must
    // not be confused.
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
// The two types add nothing to the layout, so both can be read through a GetterScope pointer. They
// exist because ScopeKind keeps its type object and free list per template argument: a distinct
// C++ type gives each function its own pair.
struct IteratorGetterScope : GetterScope {};
struct OnerowGetterScope : GetterScope {};

// The locals of a running iterrows.
struct IterrowsScope {
    PyObject_HEAD
    PyObject* outer;   // the _iterator_getter scope
    PyObject* self;
    // Null from the creation of the generator until its first resume, which calls _fetchiter_impl
    // and stores the result here.
    PyObject* source;  // exact list or tuple walked by index, or an iterator
    // Position of the next item in source, used when by_index is set. It lives in the scope
    // because a resume returns to its caller at each yield and loses its local variables.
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
    // Taken from the real result when the getter is built and not read again by the closures, so
    // it is fixed for as long as that closure is in use. It is kept unconverted; as_batch_size
    // turns it into a size at the call.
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

// Supplies the garbage-collected Python type for one scope struct. ready() has to run before the
// first make(), which takes its objects from the free list with the type stored here. S must start
// with PyObject_HEAD and offer each(), as the functions below cast to it and use nothing else of
// it.
template <class S>
struct ScopeKind {
    static inline PyTypeObject* type = nullptr;
    static inline vrt::FreeList<S> free_list;

    static int traverse(PyObject* o, visitproc visit, void* arg) {
        // These are heap types, so an instance owns a reference to its type and has to report it;
        // otherwise the collector could not account for a cycle that runs through the type.
        Py_VISIT(Py_TYPE(o));
        int r = 0;
        reinterpret_cast<S*>(o)->each([&](PyObject*& p) {
            // Py_VISIT would return from the lambda and not from traverse, so the first nonzero
            // result is kept in r instead and turns the remaining fields into no-ops.
            if (!r && p) r = visit(p, arg);
        });
        return r;
    }
    static void clear_fields(S* s) {
        // Py_CLEAR sets the field to null before it drops the reference. Dropping it can run
        // interpreter code, which then meets a null field and not a dangling one.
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
        // The arrays are static inside a template, so each S has its own with pointers to its own
        // functions, and they outlive the call as the type creation may keep pointing into them.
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
        // The new type is stored before the old reference is dropped, so type does not point at a
        // released object at any moment, even when ready() runs again.
        PyObject* old = reinterpret_cast<PyObject*>(type);
        type = reinterpret_cast<PyTypeObject*>(t);
        Py_XDECREF(old);
        return true;
    }
};

// An unchecked cast: S has to fit the scope that was given to make_function for this closure.
// Asking for GetterScope is right for both the iterator and the onerow closures, because their
// scope types only derive from it.
template <class S>
[[nodiscard]] S* scope_of(vrt::Function* fn) {
    return reinterpret_cast<S*>(fn->scope);
}
template <class S>
[[nodiscard]] S* as_scope(PyObject* o) {
    return reinterpret_cast<S*>(o);
}

// The body of a one-argument closure of this module (the row makers,
// list_map), or null for any other callable.  Calling the body with the one
// argument is what the function's dispatcher would do.
[[nodiscard]] vrt::Impl direct_body(PyObject* f) {
    // Four conditions must hold: the exact native function type, the one-argument convention, no
    // method binding, and this module as owner. If _list_map has been replaced in the module
    // namespace by interpreter code, its result fails the first test and is called like any other
    // object.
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
    // A body computed earlier must belong to f, as run_body is given f so that the body can find
    // its scope. With a null body the call goes through the ordinary protocol.
    if (body) {
        PyObject* args[1] = {arg};
        return own(vrt::run_body(reinterpret_cast<vrt::Function*>(f), args));
    }
    return call1(f, arg);
}
// Looks the body up at each call. It suits callers that make one call per fetch, such as allrows;
// the getters that call per row keep the body in their scope and use the three-argument form.
[[nodiscard]] Ref call_maker(PyObject* f, PyObject* arg) { return call_maker(f, direct_body(f), arg); }

// ---------------------------------------------------------------------------
// Module-internal functions

// A new tuple of proc_size items: proc[i](row[i]), or row[i] for a None.
[[nodiscard]] Ref apply_processors(PyObject* proc, Py_ssize_t proc_size, PyObject* row) {
    vrt::Filling out = vrt::Filling::tuple(proc_size);
    if (!out) return vrt::add_traceback(DOTTED "_apply_processors", kApplyProcessors), nullptr;
    // An exact tuple is read in place (it cannot change, and the caller holds
    // it); anything else, lists included, by ordinary indexing at each item.
    const Py_ssize_t in_place = PyTuple_CheckExact(row) ? PyTuple_GET_SIZE(row) : 0;
    // proc_size decides the length of the result, not the row. With three processors, a two-item
    // tuple has items 0 and 1 read in place and item 2 sent to item_at, which raises IndexError;
    // from a four-item tuple the last item is left out without an error.
    for (Py_ssize_t i = 0; i < proc_size; ++i) {
        PyObject* p = PyTuple_GET_ITEM(proc, i);
        PyObject* value;
        if (i < in_place) {
            // The reference to the value is borrowed from the row, so the None case has to take
            // its own before the result tuple is given it.
            PyObject* args[2] = {nullptr, PyTuple_GET_ITEM(row, i)};
            value = p == Py_None ? Py_NewRef(args[1])
                                 : PyObject_Vectorcall(p, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        } else {
            Ref item = item_at(row, i);
            // A null item falls into the second branch and release() hands on the null, so a
            // failed index and a failed processor meet in the one test below. With a None
            // processor the reference is moved across without touching the count.
            value = item && p != Py_None ? call1(p, item.get()).release() : item.release();
        }
        if (!value) return vrt::add_traceback(DOTTED "_apply_processors", kApplyProcessorsLoop), nullptr;
        out.set(i, value);
    }
    return out.done();
}

// Appends to `out` the rows whose keys are not in `uniques` yet, adding the
// keys; returns `out` (a new reference to it).  `uniques` is an exact set.
[[nodiscard]] Ref apply_unique_strategy(PyObject* rows, PyObject* out, PyObject* uniques,
                                        PyObject* strategy) {
    constexpr const char* where = DOTTED "_apply_unique_strategy";
    // The length is taken once. If the key function shortens rows, item_at raises IndexError; rows
    // added meanwhile are not looked at.
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::add_traceback(where, kApplyUniqueLen), nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = item_at(rows, i);
        if (!row) return vrt::add_traceback(where, kApplyUniqueLoop), nullptr;
        // Without a strategy the row itself is the key and therefore has to be hashable. For rows
        // a, b, a the loop appends a and b and skips the third, so the first of equal rows wins
        // and the order is kept.
        Ref key = strategy == Py_None ? row : call1(strategy, row.get());
        if (!key) return vrt::add_traceback(where, kApplyUniqueKey), nullptr;
        int seen = uniques_contain(uniques, key.get());
        if (seen < 0) return vrt::add_traceback(where, kApplyUniqueContains), nullptr;
        if (seen) continue;
        // The key goes in before the row is appended. uniques belongs to the caller and outlives
        // this call, so a key recorded here also suppresses equal rows in later batches.
        if (PySet_Add(uniques, key.get()) < 0) return vrt::add_traceback(where, kApplyUniqueAdd), nullptr;
        if (PyList_Append(out, row.get()) < 0) return vrt::add_traceback(where, kApplyUniqueAppend), nullptr;
    }
    // A second reference to the caller's list, which lets a caller assign the result over its own
    // variable without upsetting the count.
    return vrt::ref(out);
}

// Row(metadata, None, key_to_index, values): the Row bound when the strategy
// was chosen, called with its four arguments on the stack.
[[nodiscard]] inline PyObject* new_row(const RowGetterScope* s, PyObject* values) {
    PyObject* args[5] = {nullptr, s->metadata, Py_None, s->key_to_index, values};
    return PyObject_Vectorcall(s->Row, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// ---------------------------------------------------------------------------
// Function definitions (bodies below)

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }
// Declared ahead because the FuncDef tables below store their addresses.
PyObject* list_map_factory(vrt::Function* fn, PyObject* const* args);
PyObject* list_map(vrt::Function* fn, PyObject* const* args);
PyObject* not_implemented(vrt::Function* fn, PyObject* const* args);
PyObject* row_getter(vrt::Function* fn, PyObject* const* args);
PyObject* single_row(vrt::Function* fn, PyObject* const* args);
PyObject* single_interim_row(vrt::Function* fn, PyObject* const* args);
PyObject* single_row_simple(vrt::Function* fn, PyObject* const* args);
PyObject* many_rows_simple(vrt::Function* fn, PyObject* const* args);
PyObject* interim_rows_simple(vrt::Function* fn, PyObject* const* args);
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
// Gives the three typing overloads something callable. They are passed through the overload
// decorator and stored under the same name as the real _only_one_row, which is stored last and
// replaces them in the class.
PyObject* overload_stub(vrt::Function*, PyObject* const*) { Py_RETURN_NONE; }
PyObject* only_one_row(vrt::Function* fn, PyObject* const* args);
PyObject* iter_impl(vrt::Function* fn, PyObject* const* args);
PyObject* next_impl(vrt::Function* fn, PyObject* const* args);
PyObject* unique_strategy(vrt::Function* fn, PyObject* const* args);

using vrt::Conv;
using vrt::FuncDef;
using vrt::Kind;
using vrt::Param;

constexpr Param kFnParam[] = {{"fn", "Callable[[Any], _T]"}};
constexpr Param kRowsListMap[] = {{"rows", "Sequence[Any]"}};
// The methods of BaseResultInternal bind `self` as an ordinary first parameter.
constexpr Param kSelfOnly[] = {{"self"}};
constexpr Param kSelfHardClose[] = {{"self"}, {"hard_close", "bool", Kind::Bool}};
constexpr Param kSelfSize[] = {{"self"}, {"size", "int | None"}};
constexpr Param kSelfHard[] = {{"self"}, {"hard", "bool", Kind::Bool}};
constexpr Param kInputRow[] = {{"input_row", "Sequence[Any]"}};
constexpr Param kRows[] = {{"rows", "Sequence[Any]"}};
constexpr Param kSelfParam[] = {{"self", "Self"}};
constexpr Param kManyrowsParams[] = {{"self", "Self"}, {"num", "int | None", Kind::Int, true}};
constexpr Param kOnlyOneRowParams[] = {{"self"},
                                       {"raise_for_second_row", "bool", Kind::Bool},
                                       {"raise_for_none", "bool", Kind::Bool},
                                       {"scalar", "bool", Kind::Bool}};
constexpr Param kOverload1Params[] = {{"self", "BaseResultInternal[Row[_T, Unpack[TupleAny]]]"},
                                      {"raise_for_second_row", "bool", Kind::Bool},
                                      {"raise_for_none", "bool", Kind::Bool},
                                      {"scalar", "Literal[True]"}};
constexpr Param kOverload2Params[] = {{"self"},
                                      {"raise_for_second_row", "bool", Kind::Bool},
                                      {"raise_for_none", "Literal[True]"},
                                      {"scalar", "bool", Kind::Bool}};

#define METHOD(name) {name, kSelfOnly}
#define QUAL(name) "BaseResultInternal." name
#define ROW_GETTER_LOCAL(name) "BaseResultInternal._row_getter.<locals>." name
// Tracebacks use a dotted name without the <locals> part, while ROW_GETTER_LOCAL above yields the
// __qualname__ with it. Both are handed to the same FuncDef and must name the same closure.
#define ROW_GETTER_TB(name) DOTTED "BaseResultInternal._row_getter." name

FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, Conv::NoArgs, kIsCompiled, "bool"};
FuncDef d_list_map_factory{{"_list_map", kFnParam}, "_list_map", list_map_factory, Conv::OneArg, kListMap,
                           "Callable[[Sequence[Any]], list[_T]]"};
FuncDef d_list_map{{"list_map", kRowsListMap},  "_list_map.<locals>.list_map", list_map, Conv::OneArg,
                   kListMapInner, "list[_T]", nullptr, DOTTED "_list_map.list_map"};

FuncDef d_fetchiter_impl{METHOD("_fetchiter_impl"), QUAL("_fetchiter_impl"), not_implemented,
                         Conv::FastKw, kFetchiter, "Iterator[_InterimRowType[Row[Unpack[TupleAny]]]]"};
FuncDef d_fetchone_impl{{"_fetchone_impl", kSelfHardClose, 1}, QUAL("_fetchone_impl"),
                        not_implemented, Conv::FastKw, kFetchone,
                        "_InterimRowType[Row[Unpack[TupleAny]]] | None"};
FuncDef d_fetchmany_impl{{"_fetchmany_impl", kSelfSize, 1}, QUAL("_fetchmany_impl"),
                         not_implemented, Conv::FastKw, kFetchmany,
                         "list[_InterimRowType[Row[Unpack[TupleAny]]]]"};
FuncDef d_fetchall_impl{METHOD("_fetchall_impl"), QUAL("_fetchall_impl"), not_implemented, Conv::FastKw,
                        kFetchall, "list[_InterimRowType[Row[Unpack[TupleAny]]]]"};
FuncDef d_soft_close{{"_soft_close", kSelfHard, 1}, QUAL("_soft_close"), not_implemented,
                     Conv::FastKw, kSoftClose, "None"};

FuncDef d_row_getter{METHOD("_row_getter"), QUAL("_row_getter"), row_getter, Conv::FastKw, kRowGetter,
                     "tuple[Callable[..., _R] | None, Callable[..., Sequence[_R]] | None, "
                     "Callable[..., Sequence[Any]] | None]"};
FuncDef d_single_row{{"single_row", kInputRow}, ROW_GETTER_LOCAL("single_row"), single_row,
                     Conv::OneArg, kSingleRow, "Row", nullptr, ROW_GETTER_TB("single_row")};
FuncDef d_single_interim_row{{"single_interim_row", kInputRow}, ROW_GETTER_LOCAL("single_interim_row"),
                             single_interim_row, Conv::OneArg, kSingleInterimRow, "Any", nullptr,
                             ROW_GETTER_TB("single_interim_row")};
FuncDef d_single_row_simple{{"single_row_simple", kInputRow}, ROW_GETTER_LOCAL("single_row_simple"),
                            single_row_simple, Conv::OneArg, kSingleRowSimple, "Row", nullptr,
                            ROW_GETTER_TB("single_row_simple")};
FuncDef d_many_rows_simple{{"many_rows_simple", kRows}, ROW_GETTER_LOCAL("many_rows_simple"),
                           many_rows_simple, Conv::OneArg, kManyRowsSimple, "list[Any]", nullptr,
                           ROW_GETTER_TB("many_rows_simple")};
FuncDef d_interim_rows_simple{{"interim_rows_simple", kRows}, ROW_GETTER_LOCAL("interim_rows_simple"),
                              interim_rows_simple, Conv::OneArg, kInterimRowsSimple, "Sequence[Any]",
                              nullptr, ROW_GETTER_TB("interim_rows_simple")};

FuncDef d_iterator_getter{METHOD("_iterator_getter"), QUAL("_iterator_getter"), iterator_getter,
                          Conv::FastKw, kIteratorGetter, "Callable[[Self], Iterator[_R]]"};
#define ITERROWS_QUAL "BaseResultInternal._iterator_getter.<locals>.iterrows"
#define ITERROWS_TB DOTTED "BaseResultInternal._iterator_getter.iterrows"
// Both variants carry the name and qualified name of one function, so interpreter code sees an
// iterrows whichever was chosen. They differ in the implementation and in the position of their
// def.
FuncDef d_iterrows_unique{{"iterrows", kSelfParam}, ITERROWS_QUAL, iterrows_unique, Conv::FastKw,
                          kIterrowsUnique, "Iterator[_R]", nullptr, ITERROWS_TB};
FuncDef d_iterrows_plain{{"iterrows", kSelfParam}, ITERROWS_QUAL, iterrows_plain, Conv::FastKw,
                         kIterrowsPlain, "Iterator[_R]", nullptr, ITERROWS_TB};

FuncDef d_raw_all_tuples{METHOD("_raw_all_tuples"), QUAL("_raw_all_tuples"), raw_all_tuples,
                         Conv::FastKw, kRawAllTuples, "Sequence[tuple[Any, ...]]"};
FuncDef d_allrows{METHOD("_allrows"), QUAL("_allrows"), allrows, Conv::FastKw, kAllrows, "Sequence[_R]"};

FuncDef d_onerow_getter{METHOD("_onerow_getter"), QUAL("_onerow_getter"), onerow_getter, Conv::FastKw,
                        kOnerowGetter, "Callable[[Self], Literal[_NoRow._NO_ROW] | _R]"};
#define ONEROW_QUAL "BaseResultInternal._onerow_getter.<locals>.onerow"
#define ONEROW_TB DOTTED "BaseResultInternal._onerow_getter.onerow"
FuncDef d_onerow_unique{{"onerow", kSelfParam}, ONEROW_QUAL, onerow_unique, Conv::FastKw, kOnerowUnique,
                        "Literal[_NoRow._NO_ROW] | _R", nullptr, ONEROW_TB};
FuncDef d_onerow_plain{{"onerow", kSelfParam}, ONEROW_QUAL, onerow_plain, Conv::FastKw, kOnerowPlain,
                       "Literal[_NoRow._NO_ROW] | _R", nullptr, ONEROW_TB};

FuncDef d_manyrow_getter{METHOD("_manyrow_getter"), QUAL("_manyrow_getter"), manyrow_getter,
                         Conv::FastKw, kManyrowGetter, "Callable[[Self, int | None], Sequence[_R]]"};
#define MANYROWS_QUAL "BaseResultInternal._manyrow_getter.<locals>.manyrows"
#define MANYROWS_TB DOTTED "BaseResultInternal._manyrow_getter.manyrows"
FuncDef d_manyrows_unique{{"manyrows", kManyrowsParams}, MANYROWS_QUAL, manyrows_unique, Conv::PosOnly,
                          kManyrowsUnique, "Sequence[_R]", nullptr, MANYROWS_TB};
FuncDef d_manyrows_plain{{"manyrows", kManyrowsParams}, MANYROWS_QUAL, manyrows_plain, Conv::PosOnly,
                         kManyrowsPlain, "Sequence[_R]", nullptr, MANYROWS_TB};

FuncDef d_overload1{{"_only_one_row", kOverload1Params}, QUAL("_only_one_row"), overload_stub,
                    Conv::FastKw, kOverload1, "_T"};
FuncDef d_overload2{{"_only_one_row", kOverload2Params}, QUAL("_only_one_row"), overload_stub,
                    Conv::FastKw, kOverload2, "_R"};
FuncDef d_overload3{{"_only_one_row", kOnlyOneRowParams}, QUAL("_only_one_row"), overload_stub,
                    Conv::FastKw, kOverload3, "_R | None"};
FuncDef d_only_one_row{{"_only_one_row", kOnlyOneRowParams}, QUAL("_only_one_row"),
                       only_one_row, Conv::FastKw, kOnlyOneRow, "_R | None"};
FuncDef d_iter_impl{METHOD("_iter_impl"), QUAL("_iter_impl"), iter_impl, Conv::FastKw, kIterImpl,
                    "Iterator[_R]"};
FuncDef d_next_impl{METHOD("_next_impl"), QUAL("_next_impl"), next_impl, Conv::FastKw, kNextImpl, "_R"};
FuncDef d_unique_strategy{METHOD("_unique_strategy"), QUAL("_unique_strategy"), unique_strategy,
                          Conv::FastKw, kUniqueStrategy, "_UniqueFilterStateType"};

// ---------------------------------------------------------------------------
// _list_map

PyObject* list_map_factory(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<ListMapScope>::make();
    if (!scope) return vrt::fail(fn, kListMapInner);
    // The scope is reached again through the reference, since make() hands out an object and not a
    // typed pointer. Its fields start as null, so filling them needs no release of an earlier
    // value, and on a failure below the scope's own clearing drops fn again.
    as_scope<ListMapScope>(scope.get())->fn = Py_NewRef(args[0]);
    as_scope<ListMapScope>(scope.get())->fn_body = direct_body(args[0]);
    Ref made = vrt::make_function(d_list_map, nullptr, scope.get());
    return made ? made.release() : vrt::fail(fn, kListMapInner);
}

PyObject* list_map(vrt::Function* fn, PyObject* const* args) {
    PyObject* f = scope_of<ListMapScope>(fn)->fn;
    vrt::Impl body = scope_of<ListMapScope>(fn)->fn_body;
    PyObject* rows = args[0];
    // Fixes the length of the result. If fn shortens rows, the next item_at raises IndexError and
    // the partly filled list is dropped, so the caller gets a complete list or an error.
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::fail(fn, kListMapLen);
    vrt::Filling out = vrt::Filling::list(n);
    if (!out) return vrt::fail(fn, kListMapLen);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = item_at(rows, i);
        // The raw row stays referenced until the maker has returned, because the assignment
        // replaces it only after the call. A failed index leaves row null, skips the maker and
        // shares the error exit below.
        if (row) row = call_maker(f, body, row.get());
        if (!row) return vrt::fail(fn, kListMapLoop);
        out.set(i, row.release());
    }
    return out.done().release();
}

// ---------------------------------------------------------------------------
// The hooks of the base class

PyObject* not_implemented(vrt::Function* fn, PyObject* const*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    // The raise statement sits directly under the def, so one function can serve all five hooks
    // and still report the right place for each.
    return vrt::fail(fn, fn->def->line + 1);
}

// ---------------------------------------------------------------------------
// Row-making strategy

PyObject* row_getter(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // Made first but filled late: until the lookups below have succeeded its fields are null and
    // the references stay in local Refs, so an early return drops each exactly once.
    Ref scope = ScopeKind<RowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kRowGetter);
    auto* s = as_scope<RowGetterScope>(scope.get());

    Ref real = real_result_of(self);
    if (!real) return vrt::fail(fn, kRGRealResult);
    Ref metadata = getattr(self, s__metadata);
    if (!metadata) return vrt::fail(fn, kRGMetadata);
    Ref tuple_filters = getattr(metadata.get(), s__tuplefilter);
    if (!tuple_filters) return vrt::fail(fn, kRGTupleFilter);
    uint8_t flag = 0;
    Ref scalars = getattr(real.get(), s__source_supports_scalars);
    int is_scalar = scalars ? PyObject_IsTrue(scalars.get()) : -1;
    if (is_scalar < 0) return vrt::fail(fn, kRGScalars);
    if (is_scalar) {
        Ref generate = getattr(self, s__generate_rows);
        int gen = generate ? PyObject_IsTrue(generate.get()) : -1;
        if (gen < 0) return vrt::fail(fn, kRGGenerate);
        // The source delivers bare values and the caller wants them bare, so there is nothing to
        // make. The three None entries tell the getters to pass values through, and the still
        // empty scope is dropped.
        if (!gen) return Py_NewRef(g_none_triple);
        // Bare values that have to become rows: single_row wraps each into a one-item tuple. This
        // takes precedence over a tuple filter, which is not applied in this mode even when the
        // metadata has one.
        flag = 1;
    } else if (!tuple_filters.is_none()) {
        flag = 2;
    }

    Ref processors = getattr(metadata.get(), s__effective_processors);
    if (!processors) return vrt::fail(fn, kRGProcessors);
    // No processors is expressed as an empty tuple, so proc_size becomes 0 and the makers need
    // just that one test to skip the processing step.
    if (processors.is_none()) {
        processors = vrt::ref(vrt::empty_tuple());
    } else {
        processors = getattr(metadata.get(), s__effective_processors);
        // The filter that narrows the rows must narrow the processors as well, since
        // apply_processors pairs them by position. With processors p0, p1, p2 and a filter that
        // picks items 2 and 0, the tuple becomes (p2, p0), matching a row of (v2, v0).
        if (processors && flag == 2) processors = call1(tuple_filters.get(), processors.get());
        if (processors && !PyTuple_CheckExact(processors.get()))
            processors = own(PySequence_Tuple(processors.get()));
        if (!processors) return vrt::fail(fn, kRGProcTuple);
    }
    const Py_ssize_t proc_size = PyTuple_GET_SIZE(processors.get());

    Ref log_row = getattr(real.get(), s__row_logging_fn);
    if (!log_row) return vrt::fail(fn, kRGLogRow);
    const bool has_log_row = !log_row.is_none();
    Ref key_to_index = getattr(metadata.get(), s__key_to_index);
    if (!key_to_index) return vrt::fail(fn, kRGKeyToIndex);
    Ref row_class = vrt::global(s_Row);
    if (!row_class) return vrt::fail(fn, kRGRow);

    // From here on nothing fails before the scope is complete, so ownership moves over in one go.
    // proc_size was taken while processors still held the tuple; after release() the local Refs
    // are empty and must not be used.
    s->Row = row_class.release();
    s->key_to_index = key_to_index.release();
    s->log_row = log_row.release();
    s->metadata = metadata.release();
    s->processors = processors.release();
    s->tuple_filters = tuple_filters.release();
    s->proc_size = proc_size;
    s->has_log_row = has_log_row;
    s->flag = flag;

    // The triple is made once its three items exist: making them calls the
    // global _list_map, which may be interpreter code.
    if (flag != 0 || proc_size != 0 || has_log_row) {
        // Set before the closure is made, as a replaced _list_map could already call single_row
        // while the triple is being put together.
        s->first_row = true;
        Ref single = vrt::make_function(d_single_row, nullptr, scope.get());
        Ref list_map_fn = single ? vrt::global(s__list_map) : nullptr;
        Ref make_rows = list_map_fn ? call1(list_map_fn.get(), single.get()) : nullptr;
        if (!make_rows) return vrt::fail(fn, kRGMakeRows);
        Ref interim;
        // With wrapped scalars or a logging function the interim rows are the full Row objects, so
        // the same maker serves both places. Otherwise a second closure is made that stops at
        // plain tuples and spares the Row object.
        if (flag == 1 || has_log_row) {
            interim = make_rows;
        } else {
            Ref single_interim = vrt::make_function(d_single_interim_row, nullptr, scope.get());
            // The global is read a second time, as the statement for the interim maker names
            // _list_map itself; a rebinding during the first call takes effect here.
            if (single_interim) list_map_fn = vrt::global(s__list_map);
            if (single_interim && list_map_fn) interim = call1(list_map_fn.get(), single_interim.get());
            if (!interim) return vrt::fail(fn, kRGMakeInterim);
        }
        PyObject* triple = PyTuple_Pack(3, single.get(), make_rows.get(), interim.get());
        return triple ? triple : vrt::fail(fn, kRGReturnFull);
    }
    // No filter, no processors, no logging and no wrapping: raw rows can go to Row as they are.
    // The interim maker is made without a scope, because it uses nothing but its argument.
    Ref one = vrt::make_function(d_single_row_simple, nullptr, scope.get());
    Ref many = one ? vrt::make_function(d_many_rows_simple, nullptr, scope.get()) : nullptr;
    Ref interim = many ? vrt::make_function(d_interim_rows_simple) : nullptr;
    PyObject* triple = interim ? PyTuple_Pack(3, one.get(), many.get(), interim.get()) : nullptr;
    return triple ? triple : vrt::fail(fn, kRGReturnSimple);
}

PyObject* single_row(vrt::Function* fn, PyObject* const* args) {
    auto* s = scope_of<RowGetterScope>(fn);
    PyObject* input_row = args[0];
    Ref row;
    // A bare value of 5 becomes (5,), so the processors and Row find the sequence they expect.
    // PyTuple_SET_ITEM takes over a reference, hence the new one made for the borrowed input.
    if (s->flag == 1) {
        row = own(PyTuple_New(1));
        if (!row) return vrt::fail(fn, kSingleRowInput);
        PyTuple_SET_ITEM(row.get(), 0, Py_NewRef(input_row));
    } else if (s->flag == 2) {
        row = call1(s->tuple_filters, input_row);
        if (!row) return vrt::fail(fn, kSingleRowInput);
    } else {
        row = vrt::ref(input_row);
    }
    if (s->proc_size != 0) {
        // The flag is dropped before the check and also outside debug mode. A first row of the
        // wrong length raises AssertionError once; later rows are not measured and depend on the
        // indexing in apply_processors.
        if (s->first_row) {
            s->first_row = false;
            if (vrt::debug()) {
                Py_ssize_t n = PyObject_Length(row.get());
                if (n < 0) return vrt::fail(fn, kSingleRowAssert);
                if (n != s->proc_size) {
                    PyErr_SetNone(PyExc_AssertionError);
                    return vrt::fail(fn, kSingleRowAssert);
                }
            }
        }
        // Runs on the filtered row, in line with the processors, which row_getter passed through
        // the same filter.
        row = apply_processors(s->processors, s->proc_size, row.get());
        if (!row) return vrt::fail(fn, kSingleRowApply);
    }
    Ref made = own(new_row(s, row.get()));
    if (!made) return vrt::fail(fn, kSingleRowMake);
    if (s->has_log_row) {
        // What the logging function returns takes the place of the row, so it has to return a row
        // and not merely look at one.
        made = call1(s->log_row, made.get());
        if (!made) return vrt::fail(fn, kSingleRowLog);
    }
    return made.release();
}

PyObject* single_interim_row(vrt::Function* fn, PyObject* const* args) {
    auto* s = scope_of<RowGetterScope>(fn);
    Ref row = vrt::ref(args[0]);
    // Wrapped scalars do not need a case here: for flag 1 row_getter uses the full maker for
    // interim rows as well and does not create this closure.
    if (s->flag == 2) {
        row = call1(s->tuple_filters, row.get());
        if (!row) return vrt::fail(fn, kSingleInterimFilter);
    }
    if (s->proc_size != 0) {
        // The result is already a fresh exact tuple, so the conversion further down is needed only
        // for rows without processors.
        row = apply_processors(s->processors, s->proc_size, row.get());
        return row ? row.release() : vrt::fail(fn, kSingleInterimApply);
    }
    // An exact tuple is returned as the same object; a list or a tuple subclass is copied into a
    // new tuple.
    if (PyTuple_CheckExact(row.get())) return row.release();
    PyObject* t = PySequence_Tuple(row.get());
    return t ? t : vrt::fail(fn, kSingleInterimTuple);
}

PyObject* single_row_simple(vrt::Function* fn, PyObject* const* args) {
    // The raw row is passed on as the values argument without a copy or a conversion, whatever
    // sequence type the hook delivered.
    PyObject* made = new_row(scope_of<RowGetterScope>(fn), args[0]);
    return made ? made : vrt::fail(fn, kSingleRowSimpleBody);
}

PyObject* many_rows_simple(vrt::Function* fn, PyObject* const* args) {
    const RowGetterScope* s = scope_of<RowGetterScope>(fn);
    PyObject* rows = args[0];
    // The same work as _list_map over single_row_simple, but Row is called straight from the loop,
    // which saves a function call per row.
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::fail(fn, kManyRowsSimpleLen);
    vrt::Filling out = vrt::Filling::list(n);
    if (!out) return vrt::fail(fn, kManyRowsSimpleLen);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref raw = item_at(rows, i);
        PyObject* made = raw ? new_row(s, raw.get()) : nullptr;
        if (!made) return vrt::fail(fn, kManyRowsSimpleLoop);
        out.set(i, made);
    }
    return out.done().release();
}

PyObject* interim_rows_simple(vrt::Function* fn, PyObject* const* args) {
    PyObject* rows = args[0];
    // An empty result is returned as the same object, which also keeps the look at item 0 below
    // from failing.
    int nonempty = PyObject_IsTrue(rows);
    if (nonempty < 0) return vrt::fail(fn, kInterimRowsSimpleTest);
    if (!nonempty) return Py_NewRef(rows);
    Ref first = item_at(rows, 0);
    if (!first) return vrt::fail(fn, kInterimRowsSimpleTest);
    // The first row speaks for the whole batch: if it is an exact tuple, rows is returned as it
    // came and the others are not looked at. The hook is thus expected to deliver rows of one
    // type. For a batch that starts with a list, the rows are converted one by one and the result
    // is a new list.
    if (PyTuple_CheckExact(first.get())) return Py_NewRef(rows);
    auto as_tuple = [](PyObject* r) -> PyObject* {
        return PyTuple_CheckExact(r) ? Py_NewRef(r) : PySequence_Tuple(r);
    };
    if (PyTuple_CheckExact(rows)) {
        Py_ssize_t n = PyTuple_GET_SIZE(rows);
        vrt::Filling out = vrt::Filling::list(n);
        if (!out) return vrt::fail(fn, kInterimRowsSimpleList);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* t = as_tuple(PyTuple_GET_ITEM(rows, i));
            if (!t) return vrt::fail(fn, kInterimRowsSimpleList);
            out.set(i, t);
        }
        return out.done().release();
    }
    // Lists come this way too. The iterator follows the current length, so a list that changes
    // while a row's own iteration runs is handled as a comprehension would handle it.
    Ref it = own(PyObject_GetIter(rows));
    Ref out = own(PyList_New(0));
    if (!it || !out) return vrt::fail(fn, kInterimRowsSimpleList);
    while (Ref r = own(PyIter_Next(it.get()))) {
        Ref t = own(as_tuple(r.get()));
        if (!t || PyList_Append(out.get(), t.get()) < 0) return vrt::fail(fn, kInterimRowsSimpleList);
    }
    if (PyErr_Occurred()) return vrt::fail(fn, kInterimRowsSimpleList);
    return out.release();
}

// ---------------------------------------------------------------------------
// Uniqueness strategy

PyObject* unique_strategy(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // In debug mode a missing state is reported as a failed assertion before anything is unpacked.
    // The attribute is then read again below, as the assert and the unpacking are separate
    // statements.
    if (vrt::debug()) {
        Ref state = getattr(self, s__unique_filter_state);
        if (!state) return vrt::fail(fn, kUSAssert);
        if (state.is_none()) {
            PyErr_SetNone(PyExc_AssertionError);
            return vrt::fail(fn, kUSAssert);
        }
    }
    Ref state = getattr(self, s__unique_filter_state);
    Ref uniques, strategy;
    if (!state || !vrt::unpack2(state.get(), uniques, strategy)) return vrt::fail(fn, kUSUnpack);
    // A key function set by the caller is kept as it is. Otherwise the metadata may supply
    // filters; if its _create_unique_filters is None, strategy stays None and the rows serve as
    // their own keys.
    if (strategy.is_none()) {
        Ref metadata = getattr(self, s__metadata);
        Ref create = metadata ? getattr(metadata.get(), s__create_unique_filters) : nullptr;
        if (!create) return vrt::fail(fn, kUSMetadata);
        if (!create.is_none()) {
            Ref real = real_result_of(self);
            if (!real) return vrt::fail(fn, kUSRealResult);
            // cast is looked up and called like any other global. typing.cast returns its second
            // argument unchanged, so real normally stays the same object, but a replacement would
            // decide what the following steps work with.
            Ref cast = vrt::global(s_cast);
            if (cast) {
                PyObject* cargs[3] = {nullptr, s_result_any, real.get()};
                real = own(PyObject_Vectorcall(cast.get(), cargs + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
            }
            if (!cast || !real) return vrt::fail(fn, kUSCast);
            metadata = getattr(self, s__metadata);
            Ref filters = metadata ? own(PyObject_CallMethodOneArg(metadata.get(), s__create_unique_filters,
                                                                   real.get()))
                                   : nullptr;
            if (!filters) return vrt::fail(fn, kUSCreate);
            // Whether the source can deliver bare values is asked of the real result, whereas
            // whether rows are generated is asked of self. Only when the first is true and the
            // second false are the values to be compared bare.
            Ref scalars = getattr(real.get(), s__source_supports_scalars);
            int scalar_values = scalars ? PyObject_IsTrue(scalars.get()) : -1;
            if (scalar_values > 0) {
                Ref generate = getattr(self, s__generate_rows);
                int gen = generate ? PyObject_IsTrue(generate.get()) : -1;
                scalar_values = gen < 0 ? -1 : !gen;
            }
            if (scalar_values < 0) return vrt::fail(fn, kUSScalars);
            if (scalar_values) {
                // A bare value has one column, so the first filter alone serves as the key
                // function and is applied to the value directly.
                strategy = item_at(filters.get(), 0);
                if (!strategy) return vrt::fail(fn, kUSFirstFilter);
            } else {
                metadata = getattr(self, s__metadata);
                Ref tuple_filter = metadata ? getattr(metadata.get(), s__tuplefilter) : nullptr;
                if (!tuple_filter) return vrt::fail(fn, kUSTupleFilter);
                // The filters are one per column, so they pass through the tuple filter just as
                // the processors do in row_getter; otherwise they would meet the wrong columns of
                // a narrowed row.
                if (!tuple_filter.is_none()) {
                    metadata = getattr(self, s__metadata);
                    if (metadata)
                        filters = own(PyObject_CallMethodOneArg(metadata.get(), s__tuplefilter, filters.get()));
                    if (!metadata || !filters) return vrt::fail(fn, kUSTupleFilter);
                }
                Ref op = vrt::global(s_operator);
                Ref methodcaller = op ? getattr(op.get(), s_methodcaller) : nullptr;
                if (methodcaller) {
                    // Builds operator.methodcaller("_filter_on_values", filters): called with a
                    // row, the strategy returns row._filter_on_values(filters), and that result is
                    // the key.
                    PyObject* margs[3] = {nullptr, s__filter_on_values, filters.get()};
                    strategy = own(PyObject_Vectorcall(methodcaller.get(), margs + 1,
                                                       2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                }
                if (!methodcaller || !strategy) return vrt::fail(fn, kUSMethodCaller);
            }
        }
    }
    // The set is passed on as the object from _unique_filter_state and not as a copy. Getters
    // built from the same state therefore share it, and a row already delivered through one of
    // them counts as seen in another.
    PyObject* pair = PyTuple_Pack(2, uniques.get(), strategy.get());
    return pair ? pair : vrt::fail(fn, kUSReturn);
}

// self._unique_strategy unpacked, uniques checked to be a set or None.
[[nodiscard]] bool read_unique_strategy(PyObject* self, Ref& uniques, Ref& strategy) {
    // Goes through the attribute, which is memoised on the class, and not through unique_strategy
    // directly, so an override in a derived class is honoured. On success the caller owns both
    // values; on failure an exception is set and the caller adds its own position.
    Ref pair = getattr(self, s__unique_strategy);
    return pair && vrt::unpack2(pair.get(), uniques, strategy) && check_uniques(uniques.get());
}

// ---------------------------------------------------------------------------
// Iterator and one-row getters

// make_row and the post-creation filter, then the plain variant or (state
// not None) the uniquing one with its set and key function.
[[nodiscard]] PyObject* build_getter(vrt::Function* fn, PyObject* self, Ref scope, GetterScope* s,
                                     FuncDef& plain, FuncDef& unique, const int lines[4]) {
    Ref triple = getattr(self, s__row_getter);
    Ref make_row = triple ? item_at(triple.get(), 0) : nullptr;
    if (!make_row) return vrt::fail(fn, lines[0]);
    // Must come before release(), which empties make_row. The row maker is item 0 of the strategy
    // triple and may be None, for which direct_body gives null.
    s->make_row_body = direct_body(make_row.get());
    s->make_row = make_row.release();
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, lines[1]);
    s->post_creational_filter = post.release();
    Ref state = getattr(self, s__unique_filter_state);
    if (!state) return vrt::fail(fn, lines[2]);
    FuncDef* def = &plain;
    // Any state other than None selects the uniquing variant. The strategy is completed here and
    // kept in the scope, so the per-row code does not look it up again.
    if (!state.is_none()) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, lines[3]);
        s->uniques = uniques.release();
        s->strategy = strategy.release();
        def = &unique;
    }
    Ref made = vrt::make_function(*def, nullptr, scope.get());
    return made ? made.release() : vrt::fail(fn, lines[3] + 1);
}

PyObject* iterator_getter(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<IteratorGetterScope>::make();
    if (!scope) return vrt::fail(fn, kIteratorGetter);
    // The positions build_getter reports for its four steps, in the order it takes them; they are
    // all that differs between the two getters besides the scope type and the closures.
    static constexpr int lines[4] = {kIGRowGetter, kIGPostFilter, kIGUniqueState, kIGUniqueStrategy};
    return build_getter(fn, args[0], scope, as_scope<GetterScope>(scope.get()), d_iterrows_plain,
                        d_iterrows_unique, lines);
}

PyObject* onerow_getter(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<OnerowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kOnerowGetter);
    static constexpr int lines[4] = {kOGRowGetter, kOGPostFilter, kOGUniqueState, kOGUniqueStrategy};
    return build_getter(fn, args[0], scope, as_scope<GetterScope>(scope.get()), d_onerow_plain,
                        d_onerow_unique, lines);
}

// The body of iterrows, run one step per resume.
template <bool Unique>
vrt::GenStep iterrows_resume(vrt::GenCall& c) {
    auto* g = as_scope<IterrowsScope>(c.state);
    const int fetch_line = Unique ? kIterUFetch : kIterPFetch;
    auto error = [&c](int line) {
        c.line = line;
        return vrt::GenStep::Error;
    };
    // A null sent value means that an exception was thrown into the generator. It is already set,
    // and the body has no handler around its yield, so it leaves from there.
    if (!c.sent) return error(Unique ? kIterUYield : kIterPYield);  // thrown in at the yield
    // The fetch happens at the first resume and not when iterrows is called, as in an ordinary
    // generator function. An error from _fetchiter_impl thus shows up at the first next().
    if (c.first) {
        Ref source = call_method0(g->self, s__fetchiter_impl);
        if (!source) return error(fetch_line);
        // Walking exact lists and tuples by index saves the iterator object; other results need
        // their iterator made here.
        if (PyList_CheckExact(source.get()) || PyTuple_CheckExact(source.get())) {
            g->by_index = true;
        } else {
            source = own(PyObject_GetIter(source.get()));
            if (!source) return error(fetch_line);
        }
        g->source = source.release();
    }
    // Borrowed from g->outer, which the generator's scope keeps alive, so the row maker, the
    // filter and the set stay valid even when the iterrows function itself has been dropped.
    const auto* o = as_scope<GetterScope>(g->outer);
    for (;;) {
        Ref raw;
        if (g->by_index) {
            // The size is read at each step because interpreter code runs between yields and may
            // change a list source. Appended items are still delivered, and a list that shrank
            // below index simply ends the iteration.
            if (g->index >= Py_SIZE(g->source)) return vrt::GenStep::Return;
            raw = vrt::ref(PySequence_Fast_GET_ITEM(g->source, g->index));
            ++g->index;
        } else {
            raw = own(PyIter_Next(g->source));
            if (!raw) return PyErr_Occurred() ? error(fetch_line) : vrt::GenStep::Return;
        }
        // With no maker the reference is moved to row. Otherwise raw stays held until the maker
        // has returned.
        Ref row = o->make_row == Py_None ? std::move(raw) : call_maker(o->make_row, o->make_row_body, raw.get());
        if (!row) return error(Unique ? kIterUMake : kIterPMake);
        if constexpr (Unique) {
            // The key comes from the made row, before the post-creation filter. Two rows that
            // differ but are filtered to equal values are thus both yielded.
            Ref hashed = o->strategy == Py_None ? row : call1(o->strategy, row.get());
            if (!hashed) return error(kIterUHash);
            int seen = uniques_contain(o->uniques, hashed.get());
            if (seen < 0) return error(kIterUContains);
            if (seen) continue;
            // Recorded before the filter runs and before the row is yielded, so a row whose filter
            // raises still counts as seen.
            if (PySet_Add(o->uniques, hashed.get()) < 0) return error(kIterUAdd);
        }
        if (o->post_creational_filter != Py_None) {
            row = call1(o->post_creational_filter, row.get());
            if (!row) return error(Unique ? kIterUFilter : kIterPFilter);
        }
        c.value = row.release();
        return vrt::GenStep::Yield;
    }
}

vrt::GenDef g_iterrows_unique{"iterrows", ITERROWS_QUAL, "iterrows", kIterrowsUnique, iterrows_resume<true>};
vrt::GenDef g_iterrows_plain{"iterrows", ITERROWS_QUAL, "iterrows", kIterrowsPlain, iterrows_resume<false>};

template <class S>
[[nodiscard]] PyObject* start_iterrows(vrt::Function* fn, PyObject* self, vrt::GenDef& def) {
    Ref scope = ScopeKind<S>::make();
    if (!scope) return vrt::fail(fn, def.line);
    auto* g = as_scope<IterrowsScope>(scope.get());
    // The new generator holds the closure's scope instead of copying from it. Generators started
    // from one uniquing closure share its set, and a row yielded by the first is skipped by the
    // second.
    g->outer = Py_NewRef(fn->scope);
    g->self = Py_NewRef(self);
    Ref gen = vrt::make_generator(def, scope.get());
    return gen ? gen.release() : vrt::fail(fn, def.line);
}

PyObject* iterrows_unique(vrt::Function* fn, PyObject* const* args) {
    return start_iterrows<IterrowsUniqueScope>(fn, args[0], g_iterrows_unique);
}
PyObject* iterrows_plain(vrt::Function* fn, PyObject* const* args) {
    return start_iterrows<IterrowsPlainScope>(fn, args[0], g_iterrows_plain);
}

PyObject* onerow_plain(vrt::Function* fn, PyObject* const* args) {
    const GetterScope* s = scope_of<GetterScope>(fn);
    // Called without hard_close, so the hook's own default applies; only_one_row is the caller
    // that passes True.
    Ref raw = call_method0(args[0], s__fetchone_impl);
    if (!raw) return vrt::fail(fn, kOnePFetch);
    // A raw None is the hook's sign for the end. It is turned into the _NO_ROW member, because
    // None could also be a legitimate result of the maker or the filter.
    if (raw.is_none()) {
        Ref no_row = vrt::global(s__NO_ROW);
        return no_row ? no_row.release() : vrt::fail(fn, kOnePNoRow);
    }
    Ref row = s->make_row == Py_None ? std::move(raw) : call_maker(s->make_row, s->make_row_body, raw.get());
    if (!row) return vrt::fail(fn, kOnePMake);
    if (s->post_creational_filter != Py_None) {
        row = call1(s->post_creational_filter, row.get());
        if (!row) return vrt::fail(fn, kOnePFilter);
    }
    return row.release();
}

PyObject* onerow_unique(vrt::Function* fn, PyObject* const* args) {
    const GetterScope* s = scope_of<GetterScope>(fn);
    // Fetches until a row with a new key turns up or the source ends, so one call may use up
    // several raw rows. For raw rows a, a, b the first call returns a and the second skips the
    // repeat and returns b.
    for (;;) {
        Ref raw = call_method0(args[0], s__fetchone_impl);
        if (!raw) return vrt::fail(fn, kOneUFetch);
        if (raw.is_none()) {
            Ref no_row = vrt::global(s__NO_ROW);
            return no_row ? no_row.release() : vrt::fail(fn, kOneUNoRow);
        }
        Ref row = s->make_row == Py_None ? std::move(raw) : call_maker(s->make_row, s->make_row_body, raw.get());
        if (!row) return vrt::fail(fn, kOneUMake);
        Ref hashed = s->strategy == Py_None ? row : call1(s->strategy, row.get());
        if (!hashed) return vrt::fail(fn, kOneUHash);
        int seen = uniques_contain(s->uniques, hashed.get());
        if (seen < 0) return vrt::fail(fn, kOneUContains);
        if (seen) continue;
        if (PySet_Add(s->uniques, hashed.get()) < 0) return vrt::fail(fn, kOneUAdd);
        if (s->post_creational_filter != Py_None) {
            row = call1(s->post_creational_filter, row.get());
            if (!row) return vrt::fail(fn, kOneUFilter);
        }
        return row.release();
    }
}

PyObject* iter_impl(vrt::Function* fn, PyObject* const* args) {
    // self appears twice: first as the object on which the attribute is looked up, then as the
    // argument. The memoised attribute holds a plain closure and not a bound method, so self has
    // to be passed explicitly.
    PyObject* margs[2] = {args[0], args[0]};
    PyObject* r = PyObject_VectorcallMethod(s__iterator_getter, margs, 2, nullptr);
    return r ? r : vrt::fail(fn, kIterImplBody);
}

PyObject* next_impl(vrt::Function* fn, PyObject* const* args) {
    PyObject* margs[2] = {args[0], args[0]};
    Ref row = own(PyObject_VectorcallMethod(s__onerow_getter, margs, 2, nullptr));
    if (!row) return vrt::fail(fn, kNextImplBody);
    Ref no_row = vrt::global(s__NO_ROW);
    if (!no_row) return vrt::fail(fn, kNextImplNoRow);
    // An identity test against the global that the onerow closures return at the end; a row that
    // merely compares equal to the member does not stop the iteration.
    if (row.get() == no_row.get()) {
        PyErr_SetNone(PyExc_StopIteration);
        return vrt::fail(fn, kNextImplNoRow);
    }
    return row.release();
}

// ---------------------------------------------------------------------------
// Many-rows getter


PyObject* manyrow_getter(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref scope = ScopeKind<ManyrowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kManyrowGetter);
    auto* s = as_scope<ManyrowGetterScope>(scope.get());
    Ref triple = getattr(self, s__row_getter);
    // Item 1 of the strategy is the maker for a whole batch. It is None for the pass-through
    // strategy, and the closures then use the fetched rows as they are.
    Ref make_rows = triple ? item_at(triple.get(), 1) : nullptr;
    if (!make_rows) return vrt::fail(fn, kMGRowGetter);
    s->make_rows_body = direct_body(make_rows.get());
    s->make_rows = make_rows.release();
    Ref real = real_result_of(self);
    if (!real) return vrt::fail(fn, kMGRealResult);
    Ref yield_per = getattr(real.get(), s__yield_per);
    if (!yield_per) return vrt::fail(fn, kMGYieldPer);
    s->yield_per = yield_per.release();
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, kMGPostFilter);
    s->post_creational_filter = post.release();
    Ref state = getattr(self, s__unique_filter_state);
    // Tests the truth of the state, not just for None. An empty state therefore selects the plain
    // variant here.
    int unique = state ? PyObject_IsTrue(state.get()) : -1;
    if (unique < 0) return vrt::fail(fn, kMGUniqueState);
    FuncDef* def = &d_manyrows_plain;
    if (unique) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, kMGUniqueStrategy);
        s->uniques = uniques.release();
        s->strategy = strategy.release();
        def = &d_manyrows_unique;
    }
    Ref made = vrt::make_function(*def, nullptr, scope.get());
    if (!made) return vrt::fail(fn, kMGUniqueStrategy + 1);
    return made.release();
}

PyObject* manyrows_plain(vrt::Function* fn, PyObject* const* args) {
    const ManyrowGetterScope* s = scope_of<ManyrowGetterScope>(fn);
    PyObject* self = args[0];
    Ref num = vrt::ref(args[1]);
    // Without a num argument the captured yield_per is the size. If that is None too, None is
    // passed to the hook, which then has to pick a size of its own.
    if (num.is_none()) {
        num = as_batch_size(s->yield_per);
        if (!num) return vrt::fail(fn, kManyPYieldPer);
    }
    PyObject* margs[2] = {self, num.get()};
    Ref rows = own(PyObject_VectorcallMethod(s__fetchmany_impl, margs, 2, nullptr));
    if (!rows) return vrt::fail(fn, kManyPFetch);
    if (s->make_rows != Py_None) {
        rows = call_maker(s->make_rows, s->make_rows_body, rows.get());
        if (!rows) return vrt::fail(fn, kManyPMake);
    }
    if (s->post_creational_filter != Py_None) {
        // The filter runs over the finished batch and gives a new list. Without a maker and a
        // filter the caller receives the very object the hook returned.
        rows = map_list(s->post_creational_filter, rows.get());
        if (!rows) return vrt::fail(fn, kManyPFilter);
    }
    return rows.release();
}

// num - len(collect)
[[nodiscard]] Ref remaining(PyObject* num, PyObject* collect) {
    // Computed with Python integers, since num may be larger than a Py_ssize_t holds.
    Ref have = own(PyLong_FromSsize_t(PyList_GET_SIZE(collect)));
    return have ? own(PyNumber_Subtract(num, have.get())) : nullptr;
}

PyObject* manyrows_unique(vrt::Function* fn, PyObject* const* args) {
    const ManyrowGetterScope* s = scope_of<ManyrowGetterScope>(fn);
    PyObject* self = args[0];
    Ref num = vrt::ref(args[1]);
    Ref collect = own(PyList_New(0));
    if (!collect) return vrt::fail(fn, kManyrowsUnique);
    // Looked up once; the first fetch and the refills below use the same bound hook even if the
    // attribute is replaced while rows are being made.
    Ref hook = getattr(self, s__fetchmany_impl);
    if (!hook) return vrt::fail(fn, kManyUHook);

    // Made rows of one batch, filtered into collect.
    auto take = [&](PyObject* rows, int make_line, int apply_line) {
        Ref made = s->make_rows == Py_None ? vrt::ref(rows) : call_maker(s->make_rows, s->make_rows_body, rows);
        if (!made) return vrt::fail(fn, make_line), false;
        // apply_unique_strategy needs a real set, so a None is refused here, after the rows are
        // made, which is the order a failing call would have. In these returns fail() records the
        // position and the comma expression gives false.
        if (s->uniques == Py_None) return vrt::none_error("uniques"), vrt::fail(fn, apply_line), false;
        Ref done = apply_unique_strategy(made.get(), collect.get(), s->uniques, s->strategy);
        if (!done) return vrt::fail(fn, apply_line), false;
        return true;
    };

    Ref num_required;
    if (!num.is_none()) {
        num_required = num;
    } else {
        // Tested for truth, so a yield_per of 0 is treated like None and takes the branch that
        // lets the hook choose the size.
        int per = PyObject_IsTrue(s->yield_per);
        if (per < 0) return vrt::fail(fn, kManyUYieldPer);
        if (per) {
            num = as_batch_size(s->yield_per);
            if (!num) return vrt::fail(fn, kManyUYieldPer);
            // num gets the converted value for the later subtractions, while the first request
            // passes yield_per to the hook unconverted.
            num_required = vrt::ref(s->yield_per);
        } else {
            // With no size known, the hook is called bare and the length of its batch becomes the
            // target. If it returns 10 rows of which 3 are duplicates, num is 10, collect holds 7
            // and num_required is 3.
            Ref rows = own(PyObject_CallNoArgs(hook.get()));
            if (!rows) return vrt::fail(fn, kManyUFirstFetch);
            Py_ssize_t n = PyObject_Length(rows.get());
            if (n < 0) return vrt::fail(fn, kManyULen);
            num = own(PyLong_FromSsize_t(n));
            if (!num) return vrt::fail(fn, kManyULen);
            if (!take(rows.get(), kManyUFirstMake, kManyUFirstApply)) return nullptr;
            num_required = remaining(num.get(), collect.get());
            if (!num_required) return vrt::fail(fn, kManyUFirstCount);
        }
    }
    // Asks for the rows still missing until the count is met. With 3 missing and one more
    // duplicate in the refill, the next round asks for 1. A request of zero does not reach the
    // hook.
    for (;;) {
        int more = PyObject_IsTrue(num_required.get());
        if (more < 0) return vrt::fail(fn, kManyULoopTest);
        if (!more) break;
        Ref rows = call1(hook.get(), num_required.get());
        if (!rows) return vrt::fail(fn, kManyULoopFetch);
        // An empty batch means that the source has run out; what was collected so far is returned
        // even if it is shorter than num.
        int any = PyObject_IsTrue(rows.get());
        if (any < 0) return vrt::fail(fn, kManyULoopEmpty);
        if (!any) break;
        if (!take(rows.get(), kManyULoopMake, kManyULoopApply)) return nullptr;
        num_required = remaining(num.get(), collect.get());
        if (!num_required) return vrt::fail(fn, kManyULoopCount);
    }
    if (s->post_creational_filter != Py_None) {
        // Applied once at the end, so the count and the keys refer to unfiltered rows.
        collect = map_list(s->post_creational_filter, collect.get());
        if (!collect) return vrt::fail(fn, kManyUFilter);
    }
    return collect.release();
}

// ---------------------------------------------------------------------------
// All-rows fetching

PyObject* allrows(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // The filter and the row maker are read before the fetch, so a failure in either leaves the
    // rows of the source unfetched.
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, kAllPostFilter);
    Ref triple = getattr(self, s__row_getter);
    Ref make_rows = triple ? item_at(triple.get(), 1) : nullptr;
    if (!make_rows) return vrt::fail(fn, kAllRowGetter);
    Ref rows = call_method0(self, s__fetchall_impl);
    if (!rows) return vrt::fail(fn, kAllFetch);
    if (!make_rows.is_none()) {
        rows = call_maker(make_rows.get(), rows.get());
        if (!rows) return vrt::fail(fn, kAllMake);
    }
    Ref state = getattr(self, s__unique_filter_state);
    if (!state) return vrt::fail(fn, kAllUniqueState);
    // The shared set may already hold keys of rows delivered earlier through another getter; those
    // rows are left out here too. The kept rows go into a new list, as the fetched one may belong
    // to the hook.
    if (!state.is_none()) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, kAllUniqueStrategy);
        Ref out = own(PyList_New(0));
        if (!out) return vrt::fail(fn, kAllApplyUnique);
        if (uniques.is_none()) return vrt::none_error("uniques"), vrt::fail(fn, kAllApplyUnique);
        rows = apply_unique_strategy(rows.get(), out.get(), uniques.get(), strategy.get());
        if (!rows) return vrt::fail(fn, kAllApplyUnique);
    }
    if (!post.is_none()) {
        // Comes last, after uniqueness has been settled on the made rows. With no maker, state or
        // filter the object from _fetchall_impl is returned itself.
        rows = map_list(post.get(), rows.get());
        if (!rows) return vrt::fail(fn, kAllFilter);
    }
    return rows.release();
}

PyObject* raw_all_tuples(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    auto assertion = [fn](int line) {
        PyErr_SetNone(PyExc_AssertionError);
        return vrt::fail(fn, line);
    };
    // The raw tuples bypass uniqueness and the post-creation filter, so neither may be set on the
    // result. This is a precondition for callers: it is verified in debug mode and otherwise taken
    // for granted.
    if (vrt::debug()) {
        Ref state = getattr(self, s__unique_filter_state);
        if (!state) return vrt::fail(fn, kRawAssertState);
        if (!state.is_none()) return assertion(kRawAssertState);
        Ref post = getattr(self, s__post_creational_filter);
        if (!post) return vrt::fail(fn, kRawAssertFilter);
        if (!post.is_none()) return assertion(kRawAssertFilter);
    }
    Ref triple = getattr(self, s__row_getter);
    Ref make_interim = triple ? item_at(triple.get(), 2) : nullptr;
    if (!make_interim) return vrt::fail(fn, kRawRowGetter);
    // The pass-through strategy has no interim maker. Outside debug mode the None would be called
    // below, after the rows have been fetched, and end in a TypeError.
    if (vrt::debug() && make_interim.is_none()) return assertion(kRawAssertMaker);
    Ref rows = call_method0(self, s__fetchall_impl);
    if (!rows) return vrt::fail(fn, kRawFetch);
    rows = call_maker(make_interim.get(), rows.get());
    return rows ? rows.release() : vrt::fail(fn, kRawMake);
}

// ---------------------------------------------------------------------------
// Exactly-one-row fetching

// onerow(hard_close=True)
[[nodiscard]] Ref fetch_hard(PyObject* onerow) {
    // No positional argument, so the count is zero and the first value after the free slot belongs
    // to the keyword name.
    PyObject* args[2] = {nullptr, Py_True};
    return own(PyObject_Vectorcall(onerow, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, g_kw_hard_close));
}

// self._soft_close(hard=True), looked up anew; the result is ignored.
[[nodiscard]] bool soft_close(PyObject* self) {
    // For a method call args[0] is the object itself and counts as the one positional argument;
    // the keyword's value follows it.
    PyObject* args[2] = {self, Py_True};
    Ref r = own(PyObject_VectorcallMethod(s__soft_close, args, 1, g_kw_hard));
    return bool(r);
}

// While alive, `exc` is the exception being handled (sys.exception()), as in
// an except clause: what is raised meanwhile gets it as its context through
// the interpreter's own chaining (no self-reference, inner contexts kept).
class Handling {
public:
    // Puts exc on the thread's current exception-stack entry and keeps the previous value with its
    // reference. The entry gets its own reference to exc, so the caller still owns the one it
    // passed in. The entry's address is kept so that the destructor restores the same one.
    explicit Handling(PyObject* exc) noexcept
        : item_(PyThreadState_Get()->exc_info), saved_(std::exchange(item_->exc_value, Py_NewRef(exc))) {}
    // A copy would restore the saved value twice and drop its reference twice.
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    // Puts the saved value back and drops whatever the entry holds by then. Objects of this class
    // have to be destroyed in reverse order of creation, which a local scope guarantees.
    ~Handling() { Py_XDECREF(std::exchange(item_->exc_value, saved_)); }

private:
    _PyErr_StackItem* item_;
    PyObject* saved_;
};

// The exception in flight leaves through `line`; the source is closed first,
// as from an except clause.  A failing close raises its own exception
// instead, chained to the first.
std::nullptr_t close_and_reraise(vrt::Function* fn, PyObject* self, int line) {
    // The position is added while the exception is still in flight. Taking it out then clears the
    // error indicator, which is needed because _soft_close must not be called with an exception
    // pending.
    vrt::fail(fn, line);
    PyObject* first = PyErr_GetRaisedException();
    bool closed;
    {
        // The inner block ends the handling before the exception is set again or a new one is
        // reported, so neither sees it as still being handled.
        Handling handling(first);
        closed = soft_close(self);
    }
    if (closed) {
        // Hands the reference over, so first is not released on this path. On the other path the
        // new exception is in flight and carries the first as its context, and the local reference
        // is dropped.
        PyErr_SetRaisedException(first);
        return nullptr;
    }
    Py_DECREF(first);
    return vrt::fail(fn, kOOLoopClose);
}

// `a == b` by the truth value of its result; unlike a container's lookup it
// has no identity shortcut, so an object need not equal itself.
[[nodiscard]] int equals(PyObject* a, PyObject* b) {
    // PyObject_RichCompareBool would answer 1 at once for identical objects. Here a NaN compared
    // with itself gives 0, so only_one_row takes it for a different row.
    Ref result = own(PyObject_RichCompare(a, b, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// raise exc.<name>(message): raised as a raise statement does, so an
// exception that the caller is handling becomes its context.
std::nullptr_t raise_host(PyObject* name, PyObject* message) {
    // A failing lookup or a failing constructor leaves its own exception set and returns. The
    // caller thus needs no test of the result: something is pending in either case, and it just
    // adds its position.
    Ref module = vrt::global(s_exc);
    Ref cls = module ? getattr(module.get(), name) : nullptr;
    Ref error = cls ? call1(cls.get(), message) : nullptr;
    if (!error) return nullptr;
    // The class comes from a module attribute and could be any callable, so its product is checked
    // before it is raised.
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

PyObject* only_one_row(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // An identity test, so True alone counts as set; another truthy object would be read as false.
    // The Bool kind in the parameter table is what this relies on.
    const bool raise_for_second_row = args[1] == Py_True;
    const bool raise_for_none = args[2] == Py_True;
    const bool scalar = args[3] == Py_True;

    // The raw hook, not the onerow getter: this method makes, compares and filters the rows
    // itself. It is looked up once and serves both the first fetch and the search for a second
    // row.
    Ref onerow = getattr(self, s__fetchone_impl);
    if (!onerow) return vrt::fail(fn, kOOHook);
    Ref row = fetch_hard(onerow.get());
    if (!row) return vrt::fail(fn, kOOFetch);
    // An empty result is either an error or None, as raise_for_none says. It leaves before the
    // strategy is read, so neither _generate_rows nor the source is touched on this path.
    if (row.is_none()) {
        if (raise_for_none) return raise_host(s_NoResultFound, s_no_row_text), vrt::fail(fn, kOONoResult);
        Py_RETURN_NONE;
    }

    int scalar_source = 0;
    if (scalar) {
        Ref flag = getattr(self, s__source_supports_scalars);
        scalar_source = flag ? PyObject_IsTrue(flag.get()) : -1;
        if (scalar_source < 0) return vrt::fail(fn, kOOScalars);
    }
    Ref make_row;
    if (scalar_source) {
        // Has to come before _unique_strategy is read below: unique_strategy takes the key
        // function for bare values only when _generate_rows is false. The attribute stays changed
        // on self afterwards.
        if (PyObject_SetAttr(self, s__generate_rows, Py_False) < 0) return vrt::fail(fn, kOOGenerateRows);
        make_row = vrt::ref(Py_None);
    } else {
        Ref triple = getattr(self, s__row_getter);
        make_row = triple ? item_at(triple.get(), 0) : nullptr;
        if (!make_row) return vrt::fail(fn, kOORowGetter);
    }
    if (!make_row.is_none()) {
        row = call_maker(make_row.get(), row.get());
        // A row that cannot be made leaves a source with possibly unread rows, so it is closed
        // before the exception goes on. A failing fetch, by contrast, is passed on without a
        // close.
        if (!row) return close_and_reraise(fn, self, kOOMake);
    }

    if (raise_for_second_row) {
        Ref next_row;
        Ref state = getattr(self, s__unique_filter_state);
        int unique = state ? PyObject_IsTrue(state.get()) : -1;
        if (unique < 0) return vrt::fail(fn, kOOUniqueState);
        if (unique) {
            Ref pair = getattr(self, s__unique_strategy);
            // Item 1 is the key function. The set of seen keys is neither consulted nor changed
            // here, since the question is just whether a later row differs from the first.
            Ref strategy = pair ? item_at(pair.get(), 1) : nullptr;
            if (!strategy) return vrt::fail(fn, kOOUniqueStrategy);
            Ref existing = strategy.is_none() ? row : call1(strategy.get(), row.get());
            if (!existing) return vrt::fail(fn, kOOExistingHash);
            // Reads past rows equal to the first. For a, a, b the second row is skipped and b ends
            // the loop as a real second row; for a, a the source runs out, next_row becomes
            // _NO_ROW and the result counts as one row.
            for (;;) {
                next_row = fetch_hard(onerow.get());
                if (!next_row) return vrt::fail(fn, kOOLoopFetch);
                if (next_row.is_none()) {
                    next_row = vrt::global(s__NO_ROW);
                    if (!next_row) return vrt::fail(fn, kOOLoopNoRow);
                    break;
                }
                if (!make_row.is_none()) {
                    next_row = call_maker(make_row.get(), next_row.get());
                    if (!next_row) return close_and_reraise(fn, self, kOOLoopMake);
                }
                int equal;
                // With a key function the keys are compared, without one the made rows are. A
                // failure in either comparison closes the source first, as rows may still be
                // unread.
                if (!strategy.is_none()) {
                    Ref key = call1(strategy.get(), next_row.get());
                    if (!key) return close_and_reraise(fn, self, kOOLoopCompare);
                    equal = equals(existing.get(), key.get());
                    if (equal < 0) return close_and_reraise(fn, self, kOOLoopCompare);
                } else {
                    equal = equals(row.get(), next_row.get());
                    if (equal < 0) return close_and_reraise(fn, self, kOOLoopEqual);
                }
                if (!equal) break;
            }
        } else {
            // Without uniqueness one more fetch settles the matter. The raw row is not made,
            // because only its presence matters.
            next_row = fetch_hard(onerow.get());
            if (!next_row) return vrt::fail(fn, kOOSecondFetch);
            if (next_row.is_none()) {
                next_row = vrt::global(s__NO_ROW);
                if (!next_row) return vrt::fail(fn, kOOSecondNoRow);
            }
        }
        Ref no_row = vrt::global(s__NO_ROW);
        if (!no_row) return vrt::fail(fn, kOOCheckSecond);
        // Identity with _NO_ROW is how both branches above report that no second row exists;
        // anything else is a second row.
        if (next_row.get() != no_row.get()) {
            // Closed before the error is raised, since the rest of the rows will not be read. If
            // closing fails, that exception is raised in place of MultipleResultsFound.
            if (!soft_close(self)) return vrt::fail(fn, kOOCloseMultiple);
            // The wording follows raise_for_none: with it set exactly one row was asked for,
            // without it none would have been accepted as well.
            raise_host(s_MultipleResultsFound,
                       raise_for_none ? s_multiple_exactly_text : s_multiple_one_or_none_text);
            return vrt::fail(fn, kOOMultiple);
        }
    } else if (!soft_close(self)) {
        return vrt::fail(fn, kOOClose);
    }

    // The post-creation filter works on whole rows, so it is skipped when a single value was asked
    // for.
    if (!scalar) {
        Ref post = getattr(self, s__post_creational_filter);
        if (!post) return vrt::fail(fn, kOOPostFilter);
        if (!post.is_none()) {
            row = call1(post.get(), row.get());
            if (!row) return vrt::fail(fn, kOOFilterCall);
        }
    }
    // A made row yields its first column. With make_row None the source delivered the bare value
    // already, and taking item 0 of it would be wrong: for the value "abc" it would give "a".
    if (scalar && !make_row.is_none()) {
        Ref first = item_at(row.get(), 0);
        return first ? first.release() : vrt::fail(fn, kOOScalarItem);
    }
    return row.release();
}

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    // Runs before body(), whose functions need these types as soon as they create a closure. The
    // chain stops at the first failure and leaves its exception set.
    if (!ScopeKind<ListMapScope>::ready(DOTTED "_list_map_scope") ||
        !ScopeKind<RowGetterScope>::ready(DOTTED "_row_getter_scope") ||
        !ScopeKind<IteratorGetterScope>::ready(DOTTED "_iterator_getter_scope") ||
        !ScopeKind<IterrowsUniqueScope>::ready(DOTTED "_iterrows_unique_scope") ||
        !ScopeKind<IterrowsPlainScope>::ready(DOTTED "_iterrows_scope") ||
        !ScopeKind<OnerowGetterScope>::ready(DOTTED "_onerow_getter_scope") ||
        !ScopeKind<ManyrowGetterScope>::ready(DOTTED "_manyrow_getter_scope")) {
        return false;
    }
    if (!vrt::generator_type()) return false;
    vrt::set_field(g_none_triple, PyTuple_Pack(3, Py_None, Py_None, Py_None));
    vrt::set_field(g_kw_hard_close, PyTuple_Pack(1, s_hard_close.get()));
    vrt::set_field(g_kw_hard, PyTuple_Pack(1, s_hard.get()));
    // A pack that failed has left null in its variable, so one test covers all three.
    return g_none_triple && g_kw_hard_close && g_kw_hard;
}

[[nodiscard]] bool store(PyObject* ns, PyObject* key, PyObject* value) {
    // Uses the general item protocol because a metaclass may supply its own mapping from
    // __prepare__. The enum machinery does so and learns of its members through that mapping's
    // __setitem__, which PyDict_SetItem would bypass.
    return PyObject_SetItem(ns, key, value) == 0;
}

// `X = <global>[<key>]`
[[nodiscard]] Ref subscript(PyObject* name, PyObject* key) {
    Ref obj = vrt::global(name);
    return obj ? own(PyObject_GetItem(obj.get(), key)) : nullptr;
}

// `TypeVar(<name>, bound=<bound>)`
[[nodiscard]] bool bind_type_var(PyObject* name, PyObject* bound) {
    Ref type_var = vrt::global(s_TypeVar);
    Ref kwnames = own(PyTuple_Pack(1, s_bound.get()));
    if (!type_var || !kwnames) return false;
    // One positional argument, the name, followed by the value for the keyword bound. The result
    // is then stored in the module under the same name.
    PyObject* args[3] = {nullptr, name, bound};
    Ref made = own(PyObject_Vectorcall(type_var.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.get()));
    return made && vrt::set_global(name, made.get());
}

[[nodiscard]] bool type_aliases() {
    vrt::line(kRowData);
    {
        // Builds Row[Unpack[TupleAny]] | RowMapping | Any from left to right. As in the other
        // blocks, a step whose predecessor failed yields null without running, so the first error
        // stays pending and the last test catches it.
        Ref unpack = vrt::global(s_TupleAny);
        Ref unpacked = unpack ? subscript(s_Unpack, unpack.get()) : nullptr;
        Ref row = unpacked ? subscript(s_Row, unpacked.get()) : nullptr;
        Ref mapping = row ? vrt::global(s_RowMapping) : nullptr;
        Ref first = mapping ? own(PyNumber_Or(row.get(), mapping.get())) : nullptr;
        Ref any = first ? vrt::global(s_Any) : nullptr;
        Ref data = any ? own(PyNumber_Or(first.get(), any.get())) : nullptr;
        if (!data || !vrt::set_global(s__RowData, data.get())) return false;
    }
    vrt::line(kTypeVarR);
    {
        // Read back from the module namespace and not kept in a variable, so these statements
        // depend on the order in which they run: _RowData must have been stored before _R is made.
        Ref bound = vrt::global(s__RowData);
        if (!bound || !bind_type_var(s__R, bound.get())) return false;
    }
    vrt::line(kTypeVarT);
    {
        Ref bound = vrt::global(s_Any);
        if (!bound || !bind_type_var(s__T, bound.get())) return false;
    }
    vrt::line(kInterimRowType);
    {
        Ref r = vrt::global(s__R);
        Ref tuple_any = r ? vrt::global(s_TupleAny) : nullptr;
        Ref key = tuple_any ? own(PyTuple_Pack(2, r.get(), tuple_any.get())) : nullptr;
        Ref alias = key ? subscript(s_Union, key.get()) : nullptr;
        if (!alias || !vrt::set_global(s__InterimRowType, alias.get())) return false;
    }
    vrt::line(kUniqueFilterType);
    {
        Ref any = vrt::global(s_Any);
        Ref params = any ? own(PyList_New(1)) : nullptr;
        if (!params) return false;
        // Callable takes its parameter types as a list, so the key is ([Any], Any). The list item
        // is stored with its own reference because PyList_SET_ITEM takes one over.
        PyList_SET_ITEM(params.get(), 0, Py_NewRef(any.get()));
        Ref key = own(PyTuple_Pack(2, params.get(), any.get()));
        Ref alias = key ? subscript(s_Callable, key.get()) : nullptr;
        if (!alias || !vrt::set_global(s__UniqueFilterType, alias.get())) return false;
    }
    vrt::line(kUniqueFilterStateType);
    {
        Ref any = vrt::global(s_Any);
        // Produces tuple[set[Any], _UniqueFilterType | None], the shape of the pair that
        // unique_strategy unpacks and completes.
        Ref set_any = any ? own(PyObject_GetItem(b_set.get(), any.get())) : nullptr;
        Ref filter = set_any ? vrt::global(s__UniqueFilterType) : nullptr;
        Ref optional = filter ? own(PyNumber_Or(filter.get(), Py_None)) : nullptr;
        Ref key = optional ? own(PyTuple_Pack(2, set_any.get(), optional.get())) : nullptr;
        Ref alias = key ? own(PyObject_GetItem(b_tuple.get(), key.get())) : nullptr;
        if (!alias || !vrt::set_global(s__UniqueFilterStateType, alias.get())) return false;
    }
    return true;
}

[[nodiscard]] bool no_row_enum() {
    vrt::line(kNoRowClass);
    Ref name = vrt::ref(s__NoRow.get());
    Ref enum_base = vrt::global(s_Enum);
    Ref bases = enum_base ? own(PyTuple_Pack(1, enum_base.get())) : nullptr;
    if (!bases) return false;
    Ref cls = vrt::build_class(name.get(), bases.get(), [](PyObject* ns) {
        vrt::line(kNoRowMember);
        Ref zero = own(PyLong_FromLong(0));
        return zero && store(ns, s__NO_ROW, zero.get());
    });
    // Set again because the class body has moved the current position to the member; a failure
    // while the class is created belongs to the class statement.
    vrt::line(kNoRowClass);
    if (!cls || !vrt::set_global(s__NoRow, cls.get())) return false;
    vrt::line(kNoRowGlobal);
    // Fetches the member from the finished class and publishes it as the global _NO_ROW, the
    // object that the getters return at the end of the rows and compare by identity.
    Ref member = vrt::global(s__NoRow);
    if (member) member = getattr(member.get(), s__NO_ROW);
    return member && vrt::set_global(s__NO_ROW, member.get());
}

// The class attribute annotations, in source order.
[[nodiscard]] Ref class_annotations() {
    // The annotations are stored as text and are not evaluated here, so names such as
    // ResultMetaData, which are imported only under TYPE_CHECKING, need not exist at run time.
    const std::pair<vrt::Str*, vrt::Str*> items[] = {
        {&s__real_result, &s_annotation_real_result},
        {&s__generate_rows, &s_annotation_bool},
        {&s__row_logging_fn, &s_annotation_callable},
        {&s__unique_filter_state, &s_annotation_unique_state},
        {&s__post_creational_filter, &s_annotation_callable},
        {&s__metadata, &s_annotation_metadata},
        {&s__source_supports_scalars, &s_annotation_bool},
        {&s__yield_per, &s_annotation_yield_per},
    };
    Ref d = own(PyDict_New());
    if (!d) return nullptr;
    for (auto& [key, text] : items)
        if (PyDict_SetItem(d.get(), key->get(), text->get()) < 0) return nullptr;
    return d;
}

// Evaluates the base Generic[_R], then lets build_class run the class body in a callback that
// fills the namespace, and finally ties the functions to the finished class. The functions have to
// exist before the class does, hence the list that remembers them.
[[nodiscard]] bool base_result_internal() {
    vrt::line(kClass);
    Ref generic = vrt::global(s_Generic);
    Ref r = generic ? vrt::global(s__R) : nullptr;
    Ref generic_r = r ? own(PyObject_GetItem(generic.get(), r.get())) : nullptr;
    Ref orig_bases = generic_r ? own(PyTuple_Pack(1, generic_r.get())) : nullptr;
    if (!orig_bases) return false;
    // One tuple of defaults serves both _fetchone_impl and _soft_close, whose last parameter is
    // false when left out; the None tuple is for the size of _fetchmany_impl.
    Ref false_default = own(PyTuple_Pack(1, Py_False));
    Ref none_default = own(PyTuple_Pack(1, Py_None));
    if (!false_default || !none_default) return false;

    std::vector<Ref> methods;  // told their class once it exists
    auto method = [&](PyObject* ns, FuncDef& def, PyObject* defaults = nullptr) {
        vrt::line(def.line);
        Ref fn = vrt::make_function(def, defaults);
        if (!fn) return false;
        // The vector holds a reference of its own, so the function can be told its class later
        // even if the namespace entry has been replaced by then.
        methods.push_back(fn);
        return store(ns, reinterpret_cast<vrt::Function*>(fn.get())->name, fn.get());
    };
    auto memoised = [&](PyObject* ns, FuncDef& def) {
        vrt::line(def.line - 1);
        // The decorator is looked up before the function is made, which is the order in which a
        // decorated def is evaluated. A missing decorator is therefore reported at the decorator's
        // position.
        Ref deco = vrt::global(s_HasMemoized);
        if (!deco) return false;
        vrt::line(def.line);
        Ref fn = vrt::make_function(def);
        if (!fn) return false;
        // The bare function is remembered, not what the decorator returns: set_function_class
        // works on this module's function objects, and the decorated value can be of any type.
        methods.push_back(fn);
        Ref value = call1(deco.get(), fn.get());
        return value && store(ns, reinterpret_cast<vrt::Function*>(fn.get())->name, value.get());
    };
    auto overloaded = [&](PyObject* ns, FuncDef& def) {
        vrt::line(def.line - 1);
        Ref deco = vrt::global(s_overload);
        if (!deco) return false;
        vrt::line(def.line);
        Ref fn = vrt::make_function(def);
        if (!fn) return false;
        methods.push_back(fn);
        Ref value = call1(deco.get(), fn.get());
        return value && store(ns, s__only_one_row, value.get());
    };

    Ref cls = vrt::build_class(s_BaseResultInternal, orig_bases.get(), [&](PyObject* ns) {
        vrt::line(kAnnotations);
        Ref annotations = class_annotations();
        if (!annotations || !store(ns, s___annotations__, annotations.get())) return false;
        vrt::line(kSlots);
        // With empty __slots__ this class adds no instance dictionary; whether instances have one
        // is up to the other classes they derive from.
        if (!store(ns, s___slots__, vrt::empty_tuple())) return false;
        vrt::line(kAnnotations);
        // Defaults for four of the eight annotated attributes. _metadata, _row_logging_fn,
        // _source_supports_scalars and _yield_per get none, so a derived class has to supply them
        // before rows are fetched through the getters that read them.
        if (!store(ns, s__real_result, Py_None) || !store(ns, s__generate_rows, Py_True) ||
            !store(ns, s__unique_filter_state, Py_None) || !store(ns, s__post_creational_filter, Py_None))
            return false;
        // The order matters for _only_one_row: the overloads store under that name first and the
        // real method replaces them. The chain ends at the first failure and the exception is left
        // to build_class.
        return method(ns, d_fetchiter_impl) && method(ns, d_fetchone_impl, false_default.get()) &&
               method(ns, d_fetchmany_impl, none_default.get()) && method(ns, d_fetchall_impl) &&
               method(ns, d_soft_close, false_default.get()) && memoised(ns, d_row_getter) &&
               memoised(ns, d_iterator_getter) && method(ns, d_raw_all_tuples) && method(ns, d_allrows) &&
               memoised(ns, d_onerow_getter) && memoised(ns, d_manyrow_getter) &&
               overloaded(ns, d_overload1) && overloaded(ns, d_overload2) && overloaded(ns, d_overload3) &&
               method(ns, d_only_one_row) && method(ns, d_iter_impl) && method(ns, d_next_impl) &&
               memoised(ns, d_unique_strategy);
    });
    vrt::line(kClass);
    if (!cls) return false;
    // Done after the decorators have run and the class exists. The functions of the three
    // overloads are included, although the class no longer holds them under their name.
    for (Ref& m : methods) vrt::set_function_class(m.get(), cls.get());
    return vrt::set_global(s_BaseResultInternal, cls.get());
}

[[nodiscard]] bool body() {
    vrt::line(kImportCallable);
    if (!vrt::import_from("collections.abc", s_Callable)) return false;
    vrt::line(kImportCallable + 1);
    if (!vrt::import_from("collections.abc", s_Iterator)) return false;
    vrt::line(kImportCallable + 2);
    if (!vrt::import_from("collections.abc", s_Sequence)) return false;
    vrt::line(kImportEnum);
    if (!vrt::import_from("enum", s_Enum)) return false;
    vrt::line(kImportOperator);
    if (!vrt::import_module(s_operator)) return false;
    int line = kImportAny;
    for (vrt::Str* name : {&s_Any, &s_cast, &s_Generic, &s_Literal, &s_overload, &s_TYPE_CHECKING,
                           &s_TypeVar, &s_Union}) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }

    vrt::line(kImportRow);
    // The last argument is the number of leading dots: 1 is the package this module is in, 2 the
    // one above it. With an empty module name the name is taken from that package itself, as for
    // exc below.
    if (!vrt::import_from("row", s_Row, 1)) return false;
    vrt::line(kImportRowMapping);
    if (!vrt::import_from("row", s_RowMapping, 1)) return false;
    vrt::line(kImportExc);
    if (!vrt::import_from("", s_exc, 2)) return false;
    vrt::line(kImportMemoized);
    if (!vrt::import_from("util", s_HasMemoized, 2)) return false;
    line = kImportSelf;
    for (vrt::Str* name : {&s_Self, &s_TupleAny, &s_Unpack}) {
        vrt::line(line++);
        if (!vrt::import_from("util.typing", *name, 2)) return false;
    }

    vrt::line(kIfTypeChecking);
    {
        // The constant is read from the module namespace like any other global. It is false at run
        // time in the standard typing module, so the names of the block stay undefined and nothing
        // at module level may evaluate them.
        Ref flag = vrt::global(s_TYPE_CHECKING);
        int checking = flag ? PyObject_IsTrue(flag.get()) : -1;
        if (checking < 0) return false;
        if (checking) {
            line = kIfTypeChecking + 1;
            for (vrt::Str* name : {&s__ProcessorsType, &s_Result, &s_ResultMetaData}) {
                vrt::line(line++);
                if (!vrt::import_from("result", *name, 1)) return false;
            }
        }
    }

    vrt::line(kIsCompiled);
    if (!vrt::add_function(d_is_compiled)) return false;
    // The aliases need the imports above, and the class further down needs _R from them as its
    // base's parameter. _NO_ROW is looked up when a getter runs, so it just has to exist before
    // the first fetch.
    if (!type_aliases() || !no_row_enum()) return false;
    vrt::line(kListMap);
    if (!vrt::add_function(d_list_map_factory)) return false;
    return base_result_internal();
}

const vrt::ModuleDef g_module = {
    "velmora.engine._fetchcore",
    "_fetchcore",
    "velmora/engine/_fetchcore",
    true,
    vrt::kCoreTypeSizes,
    nullptr,
    ready_types,
    nullptr,
    body,
};

}  // namespace

VRT_MODULE(_fetchcore, g_module)
