// velmora.engine._fetchcore: the fetching core of query results.
//
// BaseResultInternal is an ordinary class (made by the metaclass of
// Generic[_R]) whose methods are native functions; host result classes derive
// from it and supply the five raw-fetching hooks (_fetch*_impl, _soft_close).
// Like interpreter functions they take any `self` (a class may borrow them),
// and read everything of it by attribute access.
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
//
// This file holds the start-up, the interned names, the function definitions
// and the module-level code with the class statement; each mechanism has a
// file of its own: strategy.cpp (_list_map, row_getter and the row makers),
// unique.cpp (the uniqueness strategy), getters.cpp (iterrows, onerow,
// manyrows, allrows, raw_all_tuples) and onlyone.cpp (_only_one_row).
// fetchcore.hpp holds what they share.
#include "fetchcore.hpp"

namespace fetchcore {

// ---------------------------------------------------------------------------
// Constants

vrt::Str s_Callable{"Callable"}, s_Iterator{"Iterator"},
    s_Sequence{"Sequence"}, s_Enum{"Enum"}, s_operator{"operator"};
vrt::Str s_Any{"Any"}, s_cast{"cast"}, s_Generic{"Generic"}, s_Literal{"Literal"}, s_overload{"overload"},
    s_TYPE_CHECKING{"TYPE_CHECKING"}, s_TypeVar{"TypeVar"}, s_Union{"Union"};
// The C++ name is shorter than the text it holds: s_HasMemoized is
// "HasMemoized_ro_memoized_attribute", the global that body() imports from util and that
// decorated() looks up by this same string. The import and the lookup must keep sharing one
// constant, or the class body fails on a missing global.
vrt::Str s_Row{"Row"}, s_RowMapping{"RowMapping"}, s_exc{"exc"},
    s_HasMemoized{"HasMemoized_ro_memoized_attribute"}, s_Self{"Self"}, s_TupleAny{"TupleAny"},
    s_Unpack{"Unpack"};
// These three become module globals only when TYPE_CHECKING is true, so nothing that runs in an
// ordinary import may look them up with vrt::global.
vrt::Str s__ProcessorsType{"_ProcessorsType"}, s_Result{"Result"}, s_ResultMetaData{"ResultMetaData"};
vrt::Str s__RowData{"_RowData"}, s__R{"_R"}, s__T{"_T"}, s_bound{"bound"},
    s__InterimRowType{"_InterimRowType"}, s__UniqueFilterType{"_UniqueFilterType"},
    s__UniqueFilterStateType{"_UniqueFilterStateType"};
// s__NO_ROW does double duty: it is the member's name inside the enum class, and also the name of
// the module global that holds that member. no_row_enum() reads the first to fill the second.
vrt::Str s__NoRow{"_NoRow"}, s__NO_ROW{"_NO_ROW"}, s__list_map{"_list_map"},
    s_BaseResultInternal{"BaseResultInternal"};
vrt::Str s___annotations__{"__annotations__"}, s___slots__{"__slots__"};
vrt::Str s__real_result{"_real_result"}, s__generate_rows{"_generate_rows"},
    s__row_logging_fn{"_row_logging_fn"}, s__unique_filter_state{"_unique_filter_state"},
    s__post_creational_filter{"_post_creational_filter"}, s__metadata{"_metadata"},
    s__source_supports_scalars{"_source_supports_scalars"}, s__yield_per{"_yield_per"};
vrt::Str s__tuplefilter{"_tuplefilter"}, s__effective_processors{"_effective_processors"},
    s__key_to_index{"_key_to_index"}, s__create_unique_filters{"_create_unique_filters"};
// The hooks are looked up by these names on `self`, so an override in a host class takes effect.
// s_hard_close and s_hard are keyword names for _fetchone_impl and _soft_close; they must stay
// spelled like the parameters in kSelfHardClose and kSelfHard, and a host override has to accept
// them too.
vrt::Str s__fetchiter_impl{"_fetchiter_impl"}, s__fetchone_impl{"_fetchone_impl"},
    s__fetchmany_impl{"_fetchmany_impl"}, s__fetchall_impl{"_fetchall_impl"},
    s__soft_close{"_soft_close"}, s_hard_close{"hard_close"}, s_hard{"hard"};
vrt::Str s__row_getter{"_row_getter"}, s__iterator_getter{"_iterator_getter"},
    s__onerow_getter{"_onerow_getter"}, s__manyrow_getter{"_manyrow_getter"},
    s__unique_strategy{"_unique_strategy"}, s__only_one_row{"_only_one_row"};
// The first two are attribute names on the `exc` module, the rest are messages. only_one_row picks
// between the two "Multiple rows" texts by raise_for_none: true means that no row would also have
// been an error, so "exactly one" is the wording; false gives "one or none".
vrt::Str s_NoResultFound{"NoResultFound"}, s_MultipleResultsFound{"MultipleResultsFound"},
    s_no_row_text{"No row was found when one was required"},
    s_multiple_exactly_text{"Multiple rows were found when exactly one was required"},
    s_multiple_one_or_none_text{"Multiple rows were found when one or none was required"};
vrt::Str s_result_any{"Result[Any]"}, s_methodcaller{"methodcaller"},
    s__filter_on_values{"_filter_on_values"};
// Annotations are kept as plain strings and are not evaluated here. That matters for
// "ResultMetaData" and "Result[Unpack[TupleAny]] | None", whose names are normally absent from the
// module globals; building the real objects would fail at import.
vrt::Str s_annotation_real_result{"Result[Unpack[TupleAny]] | None"}, s_annotation_bool{"bool"},
    s_annotation_callable{"Callable[[Any], Any] | None"},
    s_annotation_unique_state{"_UniqueFilterStateType | None"},
    s_annotation_metadata{"ResultMetaData"}, s_annotation_yield_per{"int | None"};

vrt::Builtin b_tuple{"tuple"}, b_set{"set"};

// Made once at initialisation.
PyObject* g_none_triple = nullptr;   // (None, None, None): the pass-through strategy
// Keyword-name tuple for a vectorcall: the values sit in the argument array after the positional
// ones, in the order of this tuple. fetch_hard passes no positional argument, so its single value
// True belongs to hard_close.
PyObject* g_kw_hard_close = nullptr; // ("hard_close",)
// Used with a method vectorcall, where the array is {self, True}: self counts as the one
// positional argument and True is matched with "hard".
PyObject* g_kw_hard = nullptr;       // ("hard",)

// ---------------------------------------------------------------------------
// Function definitions

namespace {

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }
// One body serves the three typing overloads of _only_one_row. It exists so that `overload` has a
// function to receive; the class body later replaces what is stored under that name with the real
// method.
PyObject* overload_stub(vrt::Function*, PyObject* const*) { Py_RETURN_NONE; }

// The hooks of the base class

PyObject* not_implemented(vrt::Function* fn, PyObject* const*) {
    // Raises the class without arguments, as a bare `raise NotImplementedError` does. The
    // arguments are ignored, so the error is the same whatever the caller passes.
    PyErr_SetNone(PyExc_NotImplementedError);
    return vrt::fail(fn, fn->def->line + 1);
}

}  // namespace

constexpr Param kFnParam[] = {{"fn", "Callable[[Any], _T]"}};
constexpr Param kRowsListMap[] = {{"rows", "Sequence[Any]"}};
// The methods of BaseResultInternal bind `self` as an ordinary first parameter.
constexpr Param kSelfOnly[] = {{"self"}};
// Where a definition follows its parameters with a 1, as d_fetchone_impl does with these, one
// trailing parameter has a default. The value itself comes from the one-element tuple given to
// method() in base_result_internal(), so the count and the tuple have to be changed together.
constexpr Param kSelfHardClose[] = {{"self"}, {"hard_close", "bool", Kind::Bool}};
constexpr Param kSelfSize[] = {{"self"}, {"size", "int | None"}};
constexpr Param kSelfHard[] = {{"self"}, {"hard", "bool", Kind::Bool}};
constexpr Param kInputRow[] = {{"input_row", "Sequence[Any]"}};
constexpr Param kRows[] = {{"rows", "Sequence[Any]"}};
constexpr Param kSelfParam[] = {{"self", "Self"}};
constexpr Param kManyrowsParams[] = {{"self", "Self"}, {"num", "int | None", Kind::Int, true}};
// The three flags have no defaults, so a caller must supply them. only_one_row tests each by
// identity with Py_True; it depends on receiving real bool objects, since another true value such
// as the integer 1 would compare as false there.
constexpr Param kOnlyOneRowParams[] = {{"self"},
                                       {"raise_for_second_row", "bool", Kind::Bool},
                                       {"raise_for_none", "bool", Kind::Bool},
                                       {"scalar", "bool", Kind::Bool}};
// The overload signatures differ from the real one in their annotations only; names and order are
// the same. Here `scalar` is Literal[True] and the row type gives _T, which is why the declared
// result is _T rather than _R.
constexpr Param kOverload1Params[] = {{"self", "BaseResultInternal[Row[_T, Unpack[TupleAny]]]"},
                                      {"raise_for_second_row", "bool", Kind::Bool},
                                      {"raise_for_none", "bool", Kind::Bool},
                                      {"scalar", "Literal[True]"}};
constexpr Param kOverload2Params[] = {{"self"},
                                      {"raise_for_second_row", "bool", Kind::Bool},
                                      {"raise_for_none", "Literal[True]"},
                                      {"scalar", "bool", Kind::Bool}};

// Supplies just the first braced member of a FuncDef, for methods whose sole parameter is an
// unannotated self and which have no default. A method with more parameters has to spell that
// member out.
#define METHOD(name) {name, kSelfOnly}
#define QUAL(name) "BaseResultInternal." name
// The nested functions carry two spellings of their path. For single_row this one gives
// "BaseResultInternal._row_getter.<locals>.single_row", the qualified name Python gives a nested
// function, while ROW_GETTER_TB leaves out "<locals>" and puts the DOTTED prefix in front. Both
// join adjacent string literals, so the argument must itself be a literal.
#define ROW_GETTER_LOCAL(name) "BaseResultInternal._row_getter.<locals>." name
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
#define ITERROWS_TB DOTTED "BaseResultInternal._iterator_getter.iterrows"
// The uniquing and plain forms agree in name, parameters, qualified name and annotation; they
// differ in the native function and its line constant. Code that receives one can't tell them
// apart by name, so a change to the signature belongs in both. The onerow and manyrows pairs below
// follow the same rule.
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
// Both manyrows forms use Conv::PosOnly, unlike the iterrows and onerow forms with Conv::FastKw.
// Keep the two alike, since _manyrow_getter may hand out either one.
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

namespace {

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    // The chain stops at the first type that can't be made ready. A new kind of closure or
    // generator scope needs its own entry here, before any code that creates such a scope can run.
    if (!ScopeKind<ListMapScope>::ready(DOTTED "_list_map_scope") ||
        !ScopeKind<RowGetterScope>::ready(DOTTED "_row_getter_scope") ||
        !ScopeKind<IteratorGetterScope>::ready(DOTTED "_iterator_getter_scope") ||
        !ScopeKind<IterrowsUniqueScope>::ready(DOTTED "_iterrows_unique_scope") ||
        !ScopeKind<IterrowsPlainScope>::ready(DOTTED "_iterrows_scope") ||
        !ScopeKind<OnerowGetterScope>::ready(DOTTED "_onerow_getter_scope") ||
        !ScopeKind<ManyrowGetterScope>::ready(DOTTED "_manyrow_getter_scope")) {
        return false;
    }
    // Called for its check alone: the type is requested now so that a failure ends start-up
    // instead of appearing at the first iteration.
    if (!vrt::generator_type()) return false;
    vrt::set_field(g_none_triple, PyTuple_Pack(3, Py_None, Py_None, Py_None));
    vrt::set_field(g_kw_hard_close, PyTuple_Pack(1, s_hard_close.get()));
    vrt::set_field(g_kw_hard, PyTuple_Pack(1, s_hard.get()));
    // The three packs are tested together: PyTuple_Pack gives null on failure, so one null global
    // is enough to make start-up fail.
    return g_none_triple && g_kw_hard_close && g_kw_hard;
}

[[nodiscard]] bool store(PyObject* ns, PyObject* key, PyObject* value) {
    // Goes through the mapping protocol because a class namespace need not be a plain dict. The
    // Enum metaclass prepares a dict subclass whose own item assignment records the members;
    // PyDict_SetItem would bypass it and _NO_ROW would not be registered. The namespace takes its
    // own reference, so callers keep theirs.
    return PyObject_SetItem(ns, key, value) == 0;
}

// `X = <global>[<key>]`
[[nodiscard]] Ref subscript(PyObject* name, PyObject* key) {
    Ref obj = vrt::global(name);
    // A missing global leaves its exception set and yields null without attempting the subscript,
    // so callers test one result for both failures.
    return obj ? own(PyObject_GetItem(obj.get(), key)) : nullptr;
}

// `TypeVar(<name>, bound=<bound>)`
[[nodiscard]] bool bind_type_var(PyObject* name, PyObject* bound) {
    Ref type_var = vrt::global(s_TypeVar);
    Ref kwnames = own(PyTuple_Pack(1, s_bound.get()));
    if (!type_var || !kwnames) return false;
    // Vectorcall layout: slot 0 is spare space that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
    // overwrite for a moment, slot 1 is the one positional argument, slot 2 the value of `bound`.
    // The count passed is therefore 1, not 2, as keyword values are not included in it.
    PyObject* args[3] = {nullptr, name, bound};
    Ref made = own(PyObject_Vectorcall(type_var.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.get()));
    // The same string names the TypeVar and the global, as in `_R = TypeVar("_R", bound=...)`, so
    // the two can't drift apart.
    return made && vrt::set_global(name, made.get());
}

[[nodiscard]] bool type_aliases() {
    vrt::line(kRowData);
    {
        // Each step runs only if the one before it gave an object; after a failure the rest stay
        // null and no further Python call is made with an exception pending. If Row can't be
        // subscripted, for instance, `row`, `mapping`, `first`, `any` and `data` are all null and
        // the single test at the end reports it. The aliases below use the same pattern.
        Ref unpack = vrt::global(s_TupleAny);
        Ref unpacked = unpack ? subscript(s_Unpack, unpack.get()) : nullptr;
        Ref row = unpacked ? subscript(s_Row, unpacked.get()) : nullptr;
        Ref mapping = row ? vrt::global(s_RowMapping) : nullptr;
        // The union is built left to right, as Python evaluates it: (Row[Unpack[TupleAny]] |
        // RowMapping) | Any.
        Ref first = mapping ? own(PyNumber_Or(row.get(), mapping.get())) : nullptr;
        Ref any = first ? vrt::global(s_Any) : nullptr;
        Ref data = any ? own(PyNumber_Or(first.get(), any.get())) : nullptr;
        if (!data || !vrt::set_global(s__RowData, data.get())) return false;
    }
    vrt::line(kTypeVarR);
    {
        // Read back from the globals, so the _RowData block has to come first. In the same way
        // _InterimRowType needs _R, and _UniqueFilterStateType needs _UniqueFilterType.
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
        // A subscript with several parameters receives one tuple as its key: Union[_R, TupleAny]
        // is a lookup with the key (_R, TupleAny).
        Ref key = tuple_any ? own(PyTuple_Pack(2, r.get(), tuple_any.get())) : nullptr;
        Ref alias = key ? subscript(s_Union, key.get()) : nullptr;
        if (!alias || !vrt::set_global(s__InterimRowType, alias.get())) return false;
    }
    vrt::line(kUniqueFilterType);
    {
        Ref any = vrt::global(s_Any);
        Ref params = any ? own(PyList_New(1)) : nullptr;
        if (!params) return false;
        // PyList_SET_ITEM takes over the reference it is given, while `any` still owns its own and
        // is used again for the result type below. Without the extra reference the object would be
        // released once too often. The finished key is ([Any], Any), hence Callable[[Any], Any].
        PyList_SET_ITEM(params.get(), 0, Py_NewRef(any.get()));
        Ref key = own(PyTuple_Pack(2, params.get(), any.get()));
        Ref alias = key ? subscript(s_Callable, key.get()) : nullptr;
        if (!alias || !vrt::set_global(s__UniqueFilterType, alias.get())) return false;
    }
    vrt::line(kUniqueFilterStateType);
    {
        Ref any = vrt::global(s_Any);
        Ref set_any = any ? own(PyObject_GetItem(b_set.get(), any.get())) : nullptr;
        Ref filter = set_any ? vrt::global(s__UniqueFilterType) : nullptr;
        Ref optional = filter ? own(PyNumber_Or(filter.get(), Py_None)) : nullptr;
        Ref key = optional ? own(PyTuple_Pack(2, set_any.get(), optional.get())) : nullptr;
        // Yields tuple[set[Any], _UniqueFilterType | None]: the set of keys already seen, then the
        // optional key function. only_one_row relies on that order when it takes item 1 of the
        // strategy pair.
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
        // The namespace receives the plain integer 0; the enum metaclass turns it into a member
        // when the class is made. That is why the global is read from the finished class below and
        // not set from `zero`.
        return zero && store(ns, s__NO_ROW, zero.get());
    });
    // The body moved the current line to the member. It is set back because the remaining steps,
    // the metaclass call and the binding of the name, belong to the class statement.
    vrt::line(kNoRowClass);
    if (!cls || !vrt::set_global(s__NoRow, cls.get())) return false;
    vrt::line(kNoRowGlobal);
    Ref member = vrt::global(s__NoRow);
    // `member` first holds the class and is then replaced by its _NO_ROW attribute. The global
    // must be this very object: only_one_row recognises the end of the rows by identity, so an
    // equal value or a second enum would not do.
    if (member) member = getattr(member.get(), s__NO_ROW);
    return member && vrt::set_global(s__NO_ROW, member.get());
}

// The class attribute annotations, in source order.
[[nodiscard]] Ref class_annotations() {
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
    // A dict keeps insertion order, so the order of `items` is the order seen in __annotations__.
    // If an insertion fails, the partly filled dict is released and null is returned.
    for (auto& [key, text] : items)
        if (PyDict_SetItem(d.get(), key->get(), text->get()) < 0) return nullptr;
    return d;
}

[[nodiscard]] bool base_result_internal() {
    vrt::line(kClass);
    Ref generic = vrt::global(s_Generic);
    Ref r = generic ? vrt::global(s__R) : nullptr;
    Ref generic_r = r ? own(PyObject_GetItem(generic.get(), r.get())) : nullptr;
    // The tuple holds the alias Generic[_R], not a class. vrt::build_class resolves it into real
    // bases, so passing it straight to a metaclass would skip that step.
    Ref orig_bases = generic_r ? own(PyTuple_Pack(1, generic_r.get())) : nullptr;
    if (!orig_bases) return false;
    Ref false_default = own(PyTuple_Pack(1, Py_False));
    Ref none_default = own(PyTuple_Pack(1, Py_None));
    if (!false_default || !none_default) return false;

    // Plain functions in the namespace: like interpreter functions they take
    // any `self`, which their bodies read only by attribute access.
    auto method = [&](PyObject* ns, FuncDef& def, PyObject* defaults = nullptr) {
        vrt::line(def.line);
        Ref fn = vrt::make_function(def, defaults);
        // The key comes from the function object, so a method is stored under the name in its
        // FuncDef and a later definition with the same name replaces an earlier one.
        return fn && store(ns, reinterpret_cast<vrt::Function*>(fn.get())->name, fn.get());
    };
    // `@<decorator>` on the line above the definition; the decorated value
    // is stored under `name` (the function's own name when null).
    auto decorated = [&](PyObject* ns, FuncDef& def, PyObject* decorator, PyObject* name = nullptr) {
        vrt::line(def.line - 1);
        // The decorator is looked up before the function exists and called after it, the order in
        // which Python evaluates a decorated definition. A missing decorator is therefore reported
        // on its own line, one above the `def`.
        Ref deco = vrt::global(decorator);
        if (!deco) return false;
        vrt::line(def.line);
        Ref fn = vrt::make_function(def);
        if (!fn) return false;
        Ref value = call1(deco.get(), fn.get());
        return value && store(ns, name ? name : reinterpret_cast<vrt::Function*>(fn.get())->name, value.get());
    };
    // What is stored is the decorator's result, and the rest of the code reads these names as
    // values, not methods: only_one_row gets self._row_getter and takes item 0 at once, without a
    // call. Registering one of them through method() would hand such readers a bound method
    // instead.
    auto memoised = [&](PyObject* ns, FuncDef& def) { return decorated(ns, def, s_HasMemoized); };
    auto overloaded = [&](PyObject* ns, FuncDef& def) { return decorated(ns, def, s_overload, s__only_one_row); };

    Ref cls = vrt::build_class(s_BaseResultInternal, orig_bases.get(), [&](PyObject* ns) {
        vrt::line(kAnnotations);
        Ref annotations = class_annotations();
        if (!annotations || !store(ns, s___annotations__, annotations.get())) return false;
        vrt::line(kSlots);
        // Empty slots add no instance storage. only_one_row sets _generate_rows on `self`, so the
        // deriving class has to provide a place for it. Listing the names stored just below here
        // instead would make class creation fail, because a slot may not share its name with a
        // class variable.
        if (!store(ns, s___slots__, vrt::empty_tuple())) return false;
        vrt::line(kAnnotations);
        // Four of the eight annotated names get a class-level value. _row_logging_fn, _metadata,
        // _source_supports_scalars and _yield_per are annotated only, so reading one from an
        // object whose class doesn't supply it raises AttributeError.
        if (!store(ns, s__real_result, Py_None) || !store(ns, s__generate_rows, Py_True) ||
            !store(ns, s__unique_filter_state, Py_None) || !store(ns, s__post_creational_filter, Py_None))
            return false;
        // && runs these in order and stops at the first failure. The order matters for
        // _only_one_row: the three overloads and the implementation share one key, and the last
        // store wins. With the implementation earlier, the class would keep what `overload`
        // returned, which is not the working method.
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
    return cls && vrt::set_global(s_BaseResultInternal, cls.get());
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
        // The imported names stand on consecutive lines, so the position in the list decides the
        // line recorded: s_Any gets kImportAny, s_cast kImportAny + 1, and s_Union, the eighth,
        // kImportAny + 7. Reordering the list alone would shift the reported lines.
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }

    vrt::line(kImportRow);
    if (!vrt::import_from("row", s_Row, 1)) return false;
    vrt::line(kImportRowMapping);
    if (!vrt::import_from("row", s_RowMapping, 1)) return false;
    vrt::line(kImportExc);
    // Binds the module and not its exception classes. raise_host reads `exc` from the globals and
    // then the class by name each time it raises, so the two exceptions are not needed at import.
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
        Ref flag = vrt::global(s_TYPE_CHECKING);
        // Three outcomes: -1 when the lookup or the truth test failed, 0 to skip the block, 1 to
        // run the imports. At run time typing.TYPE_CHECKING is False, so the block is normally
        // skipped.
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
    // The aliases need the typing and row imports above, and the enum needs Enum. Both come before
    // the class, whose base Generic[_R] reads the _R bound here.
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

}  // namespace fetchcore

// Stands outside the namespaces, so the definition is named in full. g_module lies in an unnamed
// namespace inside fetchcore, which makes it reachable from this source file only; the macro has
// to stay here with it.
VRT_MODULE(_fetchcore, fetchcore::g_module)
