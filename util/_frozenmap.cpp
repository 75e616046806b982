// velmora.util._frozenmap: read-only dictionaries.
//
// Two dict subtypes whose changes are refused through the module function
// `_immutable_fn` (read by name at every refusal), and a plain mixin class:
//
//   immutable_fn         _immutable_fn(obj): TypeError "<class name> object is
//                        immutable"
//   refuse               one refusal: look up _immutable_fn, call it with the
//                        instance; what it returns is dropped
//   refuse_method        the refusing methods (clear, pop, popitem,
//                        setdefault, update) of both types
//   ass_subscript/_item  item assignment and deletion of both types
//   setattro             attribute assignment refused, deletion left to dict
//
//   immutabledict        dict layout + one native method table pointer
//     frozen_new         dict's __new__, then the table pointer
//     frozen_vectorcall  immutabledict(...) filled as dict(...) fills a dict
//     frozen_repr        "immutabledict(" + dict.__repr__(self) + ")"
//     union_other        native table entry 1: union / merge_with
//     or_body/ror_body   __or__ / __ror__: immutabledict(dict.__or__(...)),
//                        filled at dict level straight from the operands
//                        where that gives the same entries
//     frozen_nb_or       the `|` slot, choosing between the two
//     frozen_ior         `|=`, refused
//   ImmutableDictBase    dict layout; pickling by the runtime's field-checksum
//                        scheme (no fields: entries are not saved)
//   ReadOnlyContainer    made by calling `type`; its functions take any
//                        `self` and call self._readonly()
#include "vrt/function.hpp"
#include "vrt/pickle.hpp"
#include "vrt/subtype.hpp"

namespace {

using vrt::own;
using vrt::Ref;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportAny = 10,  // the eight typing imports follow, one line each
    kImportSelf = 19,
    kIsCompiled = 32,
    kImmutableFn = 45,
    kImmutableFnBody = 46,
    kReadOnlyClass = 49,
    kReadOnlySlots = 50,
    kReadonly = 52,
    kReadonlyRaise = 53,
    kReadonlyMessage = 54,
    kReadOnlyDelitem = 57,
    kReadOnlySetitem = 60,
    kReadOnlySetattr = 63,  // each body line is its definition's line + 1
    kTypeVarKT = 67,
    kTypeVarVT = 68,
    kBaseClass = 71,
    kBaseClassGetitem = 75,
    kBaseDelitem = 82,
    kBaseSetitem = 85,
    kBaseSetattr = 88,
    kBaseClear = 90,  // each refusal body line is its definition's line + 1
    kBasePop = 93,
    kBasePopitem = 96,
    kBaseSetdefault = 99,
    kBaseUpdate = 102,
    kClassGetitem = 114,
    kDelitem = 121,
    kSetitem = 124,
    kSetattr = 127,
    kClear = 129,
    kPop = 132,
    kPopitem = 135,
    kSetdefault = 138,
    kUpdate = 141,
    kRepr = 147,
    kUnion = 149,
    kUnionCall = 153,
    kMergeWith = 155,
    kMergeWithCall = 160,
    kUnionSelfTruth = 179,
    kUnionScanTruth = 188,
    kUnionNew = 202,
    kUnionFromSelf = 204,
    kUnionMergeTruth = 208,
    kUnionMergeDict = 212,
    kUnionMergeOther = 214,
    kCopy = 218,
    kReduce = 221,
    kReduceBody = 222,
    kIor = 226,
    kOrConstruct = 231,
    kOrDict = 232,
    kRorConstruct = 238,
    kRorDict = 239,
};

#define TB(name) "velmora.util._frozenmap." name

vrt::Str s_Any{"Any"}, s_Dict{"Dict"}, s_Hashable{"Hashable"}, s_Literal{"Literal"}, s_Mapping{"Mapping"},
    s_NoReturn{"NoReturn"}, s_Optional{"Optional"}, s_TypeVar{"TypeVar"}, s_Self{"Self"};
vrt::Str s__KT{"_KT"}, s__VT{"_VT"}, s_bound{"bound"};
vrt::Str s__immutable_fn{"_immutable_fn"}, s__readonly{"_readonly"}, s___class__{"__class__"},
    s___name__{"__name__"}, s___repr__{"__repr__"}, s___or__{"__or__"}, s___ror__{"__ror__"},
    s_update{"update"}, s___module__{"__module__"}, s___qualname__{"__qualname__"},
    s___slots__{"__slots__"}, s___class_getitem__{"__class_getitem__"}, s_keys{"keys"};
vrt::Str s_module_name{"velmora.util._frozenmap"}, s_ReadOnlyContainer{"ReadOnlyContainer"};
vrt::Str s_immutable{" object is immutable"}, s_readonly_text{" object is immutable and/or readonly"};
vrt::Str s_repr_open{"immutabledict("}, s_repr_close{")"};

vrt::Builtin b_type{"type"};

PyTypeObject* g_base_type = nullptr;    // ImmutableDictBase (owned)
PyTypeObject* g_frozen_type = nullptr;  // immutabledict (owned)

// ---------------------------------------------------------------------------
// Refusals

// The class name of `obj` as a formatted-string field shows it.
[[nodiscard]] Ref class_name_text(PyObject* obj) {
    Ref cls = own(PyObject_GetAttr(obj, s___class__));
    if (!cls) return nullptr;
    Ref name = own(PyObject_GetAttr(cls.get(), s___name__));
    if (!name) return nullptr;
    PyObject* v = name.get();
    if (PyUnicode_CheckExact(v)) return name;
    if (PyLong_CheckExact(v)) return own(PyLong_Type.tp_repr(v));
    if (PyFloat_CheckExact(v)) return own(PyFloat_Type.tp_repr(v));
    return own(PyObject_Format(v, vrt::empty_str()));
}

// TypeError "<class name of obj><suffix>"; false if the name could not be made.
[[nodiscard]] bool raise_named(PyObject* obj, PyObject* suffix) {
    Ref name = class_name_text(obj);
    if (!name) return false;
    Ref text = own(PyUnicode_Concat(name.get(), suffix));
    if (!text) return false;
    PyErr_SetObject(PyExc_TypeError, text.get());
    return true;
}

PyObject* immutable_fn(vrt::Function* fn, PyObject* const* args) {
    (void)raise_named(args[0], s_immutable);  // raised either way
    return vrt::fail(fn, kImmutableFnBody);
}

// One refusal: `_immutable_fn(self)`, looked up now.  True when the call
// returned (a rebound _immutable_fn): the change is then silently dropped.
[[nodiscard]] bool refuse(PyObject* self) {
    Ref fn = vrt::global(s__immutable_fn);
    if (!fn) return false;
    return bool(own(PyObject_CallOneArg(fn.get(), self)));
}

// clear, pop, popitem, setdefault, update: the refusal is the body's line,
// the one after the definition.
PyObject* refuse_method(vrt::Function* fn, PyObject* const* args) {
    if (!refuse(args[0])) return vrt::fail(fn, fn->def->line + 1);
    Py_RETURN_NONE;
}

// Traceback names and lines of a type's refusing slots.
struct SlotNames {
    const char* setitem;
    int setitem_line;
    const char* delitem;
    int delitem_line;
    const char* setattr;
    int setattr_line;
};

constexpr SlotNames kFrozenSlots{TB("immutabledict.__setitem__"), kSetitem, TB("immutabledict.__delitem__"),
                                 kDelitem, TB("immutabledict.__setattr__"), kSetattr};
constexpr SlotNames kBaseSlots{TB("ImmutableDictBase.__setitem__"), kBaseSetitem,
                               TB("ImmutableDictBase.__delitem__"), kBaseDelitem,
                               TB("ImmutableDictBase.__setattr__"), kBaseSetattr};

template <const SlotNames& N>
int ass_subscript(PyObject* self, PyObject*, PyObject* value) {
    if (refuse(self)) return 0;
    if (value)
        vrt::add_traceback(N.setitem, N.setitem_line);
    else
        vrt::add_traceback(N.delitem, N.delitem_line);
    return -1;
}

template <const SlotNames& N>
int ass_item(PyObject* self, Py_ssize_t i, PyObject* value) {
    Ref index = own(PyLong_FromSsize_t(i));
    if (!index) return -1;
    return ass_subscript<N>(self, index.get(), value);
}

template <const SlotNames& N>
int setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!value) return PyDict_Type.tp_setattro(self, name, nullptr);
    if (refuse(self)) return 0;
    vrt::add_traceback(N.setattr, N.setattr_line);
    return -1;
}

// Both types keep dict's storage: the collector sees it through dict's own
// traversal (vrt::traverse_with_type, which adds the heap type) and clearing.
int dict_sub_clear(PyObject* self) { return PyDict_Type.tp_clear(self); }

// Neither type has fields that hold references: dict's deallocation does
// everything, then the reference to the heap type is dropped.  (A subclass
// defined in interpreter code runs its finaliser before it gets here.)
void dict_sub_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyDict_Type.tp_dealloc(self);
    Py_DECREF(type);
}

// __class_getitem__(key): the class itself, no generic alias.
PyObject* class_getitem(vrt::Function*, PyObject* const* args) { return Py_NewRef(args[0]); }

// ---------------------------------------------------------------------------
// immutabledict

struct FrozenDict;

// Native method table of immutabledict.
struct FrozenVtable {
    PyObject* (*union_other)(PyObject* self, PyObject* const* dicts, Py_ssize_t n);
};

struct FrozenDict {
    PyDictObject dict;
    const FrozenVtable* vtab;
};

PyObject* union_other(PyObject* self, PyObject* const* dicts, Py_ssize_t n);
const FrozenVtable g_vtable = {union_other};

[[nodiscard]] bool is_frozen(PyObject* obj) { return PyObject_TypeCheck(obj, g_frozen_type); }

PyObject* frozen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyDict_Type.tp_new(type, args, kwargs);
    if (self) reinterpret_cast<FrozenDict*>(self)->vtab = &g_vtable;
    return self;
}

// immutabledict's own __new__ and dict's __init__ are still the type's: a new
// instance can be made and filled without calling the class.
[[nodiscard]] bool plain_construction() {
    return g_frozen_type->tp_new == frozen_new && g_frozen_type->tp_init == PyDict_Type.tp_init;
}

// A new empty immutabledict, as `immutabledict()` makes it.
[[nodiscard]] Ref new_frozen() {
    if (plain_construction()) return own(frozen_new(g_frozen_type, vrt::empty_tuple(), nullptr));
    Ref made = own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_frozen_type)));
    if (made && !PyDict_Check(made.get())) return vrt::convert_error(made.get(), g_frozen_type);
    return made;
}

// dict's update of `self` from one positional argument: a dict, anything
// with `keys`, or an iterable of pairs.
[[nodiscard]] bool update_from_arg(PyObject* self, PyObject* arg) {
    if (PyDict_CheckExact(arg)) return PyDict_Merge(self, arg, 1) == 0;
    int has_keys = PyObject_HasAttrWithError(arg, s_keys);
    if (has_keys < 0) return false;
    if (has_keys) return PyDict_Merge(self, arg, 1) == 0;
    return PyDict_MergeFromSeq2(self, arg, 1) == 0;
}

// immutabledict(...): no argument, or one positional argument, filled here
// the way dict(...) fills a dict; anything else goes through the class call,
// whose initialiser is dict's.
PyObject* frozen_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if (t != g_frozen_type || !plain_construction() || nargs > 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
        return vrt::call_type_generic(type, args, nargsf, kwnames);
    Ref self = own(frozen_new(t, vrt::empty_tuple(), nullptr));
    if (!self) return nullptr;
    if (nargs == 1 && !update_from_arg(self.get(), args[0])) return nullptr;
    return self.release();
}

PyObject* frozen_repr(PyObject* self) {
    constexpr const char* where = TB("immutabledict.__repr__");
    Ref dict_repr = own(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyDict_Type), s___repr__));
    Ref text = dict_repr ? own(PyObject_CallOneArg(dict_repr.get(), self)) : nullptr;
    if (!text) return vrt::add_traceback(where, kRepr), nullptr;
    Ref parts = own(PyTuple_Pack(3, s_repr_open.get(), text.get(), s_repr_close.get()));
    PyObject* r = parts ? PyUnicode_Join(vrt::empty_str(), parts.get()) : nullptr;
    if (!r) vrt::add_traceback(where, kRepr);
    return r;
}

// The truth test of union and merge_with: the three singletons by identity,
// dicts that keep dict's own length by their size.
[[nodiscard]] int truth(PyObject* obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    PyTypeObject* t = Py_TYPE(obj);
    const bool dict_length = PyDict_Check(obj) && t->tp_as_mapping &&
                             t->tp_as_mapping->mp_length == PyDict_Type.tp_as_mapping->mp_length;
    if (dict_length && !(t->tp_as_number && t->tp_as_number->nb_bool)) return PyDict_GET_SIZE(obj) != 0;
    return PyObject_IsTrue(obj);
}

// _union_other(self, dicts): the instance, the one true immutabledict operand
// (when the instance is false), or a new instance merged from every true
// input in order.  The n operands are the call's own arguments, which the
// caller holds for the duration of the call.
PyObject* union_other(PyObject* self, PyObject* const* dicts, Py_ssize_t n) {
    constexpr const char* where = TB("immutabledict._union_other");
    auto failed = [&](int line) { return vrt::add_traceback(where, line), nullptr; };
    if (n == 0) return Py_NewRef(self);
    const int self_true = truth(self);
    if (self_true < 0) return failed(kUnionSelfTruth);
    PyObject* candidate = self_true ? self : nullptr;  // borrowed: self or an item of dicts
    bool merge = false;
    for (Py_ssize_t i = 0; i < n && !merge; ++i) {
        PyObject* d = dicts[i];
        const int t = truth(d);
        if (t < 0) return failed(kUnionScanTruth);
        if (!t) continue;
        if (candidate || !is_frozen(d))
            merge = true;
        else
            candidate = d;
    }
    if (!merge) return Py_NewRef(candidate ? candidate : self);

    Ref result = new_frozen();
    if (!result) return failed(kUnionNew);
    if (self_true && PyDict_Update(result.get(), self) < 0) return failed(kUnionFromSelf);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* d = dicts[i];
        const int t = truth(d);
        if (t < 0) return failed(kUnionMergeTruth);
        if (!t) continue;
        if (PyDict_Check(d)) {
            if (PyDict_Update(result.get(), d) < 0) return failed(kUnionMergeDict);
            continue;
        }
        Ref dict_update = own(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyDict_Type), s_update));
        PyObject* call[2] = {result.get(), d};
        Ref done = dict_update ? own(PyObject_Vectorcall(dict_update.get(), call, 2, nullptr)) : nullptr;
        if (!done) return failed(kUnionMergeOther);
    }
    return result.release();
}

// union(*dicts) and merge_with(*dicts), straight from the call's arguments.
PyObject* union_method(vrt::Function* fn, PyObject* const* args, Py_ssize_t n) {
    PyObject* self = args[0];
    // An instance made while the class's __new__ was not its own (replaced,
    // then deleted, which leaves dict's) carries no table: the type's serves.
    const FrozenVtable* vtab = reinterpret_cast<FrozenDict*>(self)->vtab;
    PyObject* r = (vtab ? vtab : &g_vtable)->union_other(self, args + 1, n);
    return r ? r : vrt::fail(fn, fn->def->line == kUnion ? kUnionCall : kMergeWithCall);
}

PyObject* copy_method(vrt::Function*, PyObject* const* args) { return Py_NewRef(args[0]); }

// (immutabledict, (dict(self),)): always the module's own class.
PyObject* reduce_method(vrt::Function* fn, PyObject* const* args) {
    Ref items = own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), args[0]));
    Ref inner = items ? own(PyTuple_Pack(1, items.get())) : nullptr;
    PyObject* r = inner ? PyTuple_Pack(2, reinterpret_cast<PyObject*>(g_frozen_type), inner.get()) : nullptr;
    return r ? r : vrt::fail(fn, kReduceBody);
}

// The operands of `|` whose entries dict's own `|` copies at dict level with
// no call into interpreter code (an exact dict or an exact immutabledict).
[[nodiscard]] bool plain_operand(PyObject* obj) {
    return PyDict_CheckExact(obj) || Py_IS_TYPE(obj, g_frozen_type);
}

// immutabledict(dict.__or__(self, other)), or with dict.__ror__ when
// reflected.  Dict's `|` copies its left operand and updates the copy from
// the right one; when the left one is a dict iterated as dicts are and the
// right one plain, filling the new instance from the two at dict level gives
// the same entries in the same order, without the intermediate dict.
[[nodiscard]] PyObject* or_impl(PyObject* self, PyObject* other, bool reflected) {
    const char* where = reflected ? TB("immutabledict.__ror__") : TB("immutabledict.__or__");
    const int dict_line = reflected ? kRorDict : kOrDict;
    const int construct_line = reflected ? kRorConstruct : kOrConstruct;
    PyObject* left = reflected ? other : self;
    PyObject* right = reflected ? self : other;
    if (plain_construction() && PyDict_Check(left) && Py_TYPE(left)->tp_iter == PyDict_Type.tp_iter &&
        plain_operand(right)) {
        Ref result = own(frozen_new(g_frozen_type, vrt::empty_tuple(), nullptr));
        if (!result) return vrt::add_traceback(where, construct_line), nullptr;
        if (PyDict_Update(result.get(), left) < 0 || PyDict_Update(result.get(), right) < 0)
            return vrt::add_traceback(where, dict_line), nullptr;
        return result.release();
    }
    Ref method = own(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyDict_Type), reflected ? s___ror__ : s___or__));
    PyObject* call[2] = {self, other};
    Ref merged = method ? own(PyObject_Vectorcall(method.get(), call, 2, nullptr)) : nullptr;
    if (!merged) return vrt::add_traceback(where, dict_line), nullptr;
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_frozen_type), merged.get());
    if (!r) vrt::add_traceback(where, construct_line);
    return r;
}

[[nodiscard]] PyObject* or_body(PyObject* self, PyObject* other) { return or_impl(self, other, false); }
[[nodiscard]] PyObject* ror_body(PyObject* self, PyObject* other) { return or_impl(self, other, true); }

PyObject* or_method(PyObject* self, PyObject* other) { return or_body(self, other); }
PyObject* ror_method(PyObject* self, PyObject* other) { return ror_body(self, other); }

PyObject* frozen_nb_or(PyObject* left, PyObject* right);

// An operand that the `|` slot answers for.
[[nodiscard]] bool qualifies(PyObject* obj, PyObject* other) {
    PyTypeObject* t = Py_TYPE(obj);
    return t == Py_TYPE(other) || (t->tp_as_number && t->tp_as_number->nb_or == frozen_nb_or) || is_frozen(obj);
}

PyObject* frozen_nb_or(PyObject* left, PyObject* right) {
    if (qualifies(left, right)) {
        PyObject* r = or_body(left, right);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    if (qualifies(right, left)) return ror_body(right, left);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* frozen_ior(PyObject* self, PyObject*) {
    if (refuse(self)) Py_RETURN_NONE;
    vrt::add_traceback(TB("immutabledict.__ior__"), kIor);
    return nullptr;
}

PyMethodDef g_frozen_methods[] = {
    {"__or__", reinterpret_cast<PyCFunction>(or_method), METH_O | METH_COEXIST, nullptr},
    {"__ror__", reinterpret_cast<PyCFunction>(ror_method), METH_O | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_frozen_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(frozen_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(frozen_vectorcall)},
    {Py_tp_repr, reinterpret_cast<void*>(frozen_repr)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(ass_subscript<kFrozenSlots>)},
    {Py_sq_ass_item, reinterpret_cast<void*>(ass_item<kFrozenSlots>)},
    {Py_tp_setattro, reinterpret_cast<void*>(setattro<kFrozenSlots>)},
    {Py_nb_or, reinterpret_cast<void*>(frozen_nb_or)},
    {Py_nb_inplace_or, reinterpret_cast<void*>(frozen_ior)},
    {Py_tp_traverse, reinterpret_cast<void*>(vrt::traverse_with_type<&PyDict_Type>)},
    {Py_tp_clear, reinterpret_cast<void*>(dict_sub_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dict_sub_dealloc)},
    {Py_tp_methods, g_frozen_methods},
    {0, nullptr},
};

PyType_Spec g_frozen_spec = {
    "velmora.util._frozenmap.immutabledict",
    sizeof(FrozenDict),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_frozen_slots,
};

// ---------------------------------------------------------------------------
// ImmutableDictBase

constexpr auto kBaseLayout = vrt::pickle::layout("ImmutableDictBase", kBaseClass);
static_assert(kBaseLayout.sha256 == 0xe3b0c44 && kBaseLayout.sha1 == 0xda39a3e && kBaseLayout.md5 == 0xd41d8cd);
using BasePickling = vrt::pickle::Scheme<kBaseLayout>;

PyType_Slot g_base_slots[] = {
    {Py_mp_ass_subscript, reinterpret_cast<void*>(ass_subscript<kBaseSlots>)},
    {Py_sq_ass_item, reinterpret_cast<void*>(ass_item<kBaseSlots>)},
    {Py_tp_setattro, reinterpret_cast<void*>(setattro<kBaseSlots>)},
    {Py_tp_traverse, reinterpret_cast<void*>(vrt::traverse_with_type<&PyDict_Type>)},
    {Py_tp_clear, reinterpret_cast<void*>(dict_sub_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dict_sub_dealloc)},
    {0, nullptr},
};

PyType_Spec g_base_spec = {
    "velmora.util._frozenmap.ImmutableDictBase",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_base_slots,
};

// ---------------------------------------------------------------------------
// ReadOnlyContainer

PyObject* readonly(vrt::Function* fn, PyObject* const* args) {
    if (!raise_named(args[0], s_readonly_text)) return vrt::fail(fn, kReadonlyMessage);
    return vrt::fail(fn, kReadonlyRaise);
}

// __delitem__, __setitem__, __setattr__: self._readonly(), result dropped.
PyObject* readonly_call(vrt::Function* fn, PyObject* const* args) {
    Ref ignored = own(PyObject_CallMethodNoArgs(args[0], s__readonly));
    if (!ignored) return vrt::fail(fn, fn->def->line + 1);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Function objects

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

constexpr vrt::Param kObjParam[] = {{"obj", "object"}};
constexpr vrt::Param kKeyParam[] = {{"key", "Any"}};
constexpr vrt::Param kPopParams[] = {{"key", "Any"}, {"default", "Optional[Any]"}};
constexpr vrt::Param kUpdateParams[] = {{"arg", "Any"}, {"kw", "Any"}};
constexpr vrt::Param kDictsParam[] = {{"dicts", "Optional[Mapping[_KT, _VT]]"}};
constexpr vrt::Param kSelfParam[] = {{"self"}};
constexpr vrt::Param kSelfKeyParams[] = {{"self"}, {"key", "Any"}};
constexpr vrt::Param kSelfKeyValueParams[] = {{"self"}, {"key", "Any"}, {"value", "Any"}};

using vrt::Conv;
using vrt::FuncDef;

FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, Conv::NoArgs, kIsCompiled, "bool"};
FuncDef d_immutable_fn{{"_immutable_fn", kObjParam}, "_immutable_fn", immutable_fn, Conv::FastKw, kImmutableFn,
                       "NoReturn"};

FuncDef d_ro_readonly{{"_readonly", kSelfParam}, "ReadOnlyContainer._readonly", readonly, Conv::FastKw, kReadonly,
                      "NoReturn"};
FuncDef d_ro_delitem{{"__delitem__", kSelfKeyParams}, "ReadOnlyContainer.__delitem__", readonly_call,
                     Conv::FastKw, kReadOnlyDelitem, "NoReturn"};
FuncDef d_ro_setitem{{"__setitem__", kSelfKeyValueParams}, "ReadOnlyContainer.__setitem__", readonly_call,
                     Conv::FastKw, kReadOnlySetitem, "NoReturn"};
FuncDef d_ro_setattr{{"__setattr__", kSelfKeyValueParams}, "ReadOnlyContainer.__setattr__", readonly_call,
                     Conv::FastKw, kReadOnlySetattr, "NoReturn"};

// The methods both dictionary types list (the class getter and the five
// refusals), one set per type.
struct DictMethods {
    FuncDef class_getitem, clear, pop, popitem, setdefault, update;
};

#define DICT_METHODS(cls, getitem, clear, pop, popitem, setdefault, update)                                 \
    {                                                                                                      \
        {{"__class_getitem__", kKeyParam, -1, true}, cls ".__class_getitem__", class_getitem, Conv::FastKw, \
         getitem, "type[Self]"},                                                                           \
            {{"clear", {}, -1, true}, cls ".clear", refuse_method, Conv::FastKw, clear, "NoReturn"},       \
            {{"pop", kPopParams, 1, true}, cls ".pop", refuse_method, Conv::FastKw, pop, "NoReturn"},      \
            {{"popitem", {}, -1, true}, cls ".popitem", refuse_method, Conv::FastKw, popitem, "NoReturn"}, \
            {{"setdefault", kPopParams, 1, true}, cls ".setdefault", refuse_method, Conv::FastKw,          \
             setdefault, "NoReturn"},                                                                      \
            {{"update", kUpdateParams, -1, true}, cls ".update", refuse_method, Conv::StarKw, update,      \
             "NoReturn"},                                                                                  \
    }

DictMethods d_base = DICT_METHODS("ImmutableDictBase", kBaseClassGetitem, kBaseClear, kBasePop, kBasePopitem,
                                  kBaseSetdefault, kBaseUpdate);
DictMethods d_frozen = DICT_METHODS("immutabledict", kClassGetitem, kClear, kPop, kPopitem, kSetdefault, kUpdate);

FuncDef d_union{{"union", kDictsParam, -1, true}, "immutabledict.union", nullptr, Conv::Star, kUnion,
                "immutabledict[_KT, _VT]", nullptr, nullptr, union_method};
FuncDef d_merge_with{{"merge_with", kDictsParam, -1, true}, "immutabledict.merge_with", nullptr, Conv::Star,
                     kMergeWith, "immutabledict[_KT, _VT]", nullptr, nullptr, union_method};
FuncDef d_copy{{"copy", {}, -1, true}, "immutabledict.copy", copy_method, Conv::FastKw, kCopy, "Self"};
FuncDef d_reduce{{"__reduce__", {}, -1, true}, "immutabledict.__reduce__", reduce_method, Conv::FastKw, kReduce,
                 "Any"};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    auto* dict = reinterpret_cast<PyObject*>(&PyDict_Type);
    Ref base = vrt::ready_type(&g_base_spec, dict);
    if (!base) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_base_type), base.release());
    if (!BasePickling::setup(g_base_type)) return false;
    Ref frozen = vrt::ready_type(&g_frozen_spec, dict, const_cast<FrozenVtable*>(&g_vtable));
    if (!frozen) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_frozen_type), frozen.release());
    return true;
}

// `name = TypeVar(name, bound=<bound>)`, both read from the namespace now.
[[nodiscard]] bool type_var(PyObject* name, PyObject* bound_name) {
    Ref type_var = vrt::global(s_TypeVar);
    if (!type_var) return false;
    Ref bound = vrt::global(bound_name);
    Ref kwnames = bound ? own(PyTuple_Pack(1, s_bound.get())) : nullptr;
    if (!kwnames) return false;
    PyObject* args[2] = {name, bound.get()};
    Ref made = own(PyObject_Vectorcall(type_var.get(), args, 1, kwnames.get()));
    return made && vrt::set_global(name, made.get());
}

// The class getter (as a class method) and the refusals of one type.
[[nodiscard]] bool add_dict_methods(PyTypeObject* type, DictMethods& d) {
    vrt::line(d.class_getitem.line);
    Ref getter = vrt::make_function(d.class_getitem);
    Ref wrapped = getter ? own(PyClassMethod_New(getter.get())) : nullptr;
    if (!wrapped || !vrt::set_type_attr(type, s___class_getitem__, wrapped.get())) return false;
    Ref none_default = own(PyTuple_Pack(1, Py_None));
    if (!none_default) return false;
    for (FuncDef* def : {&d.clear, &d.pop, &d.popitem, &d.setdefault, &d.update}) {
        vrt::line(def->line);
        if (!vrt::add_method(type, *def, def->sig.required() < int(def->sig.params.size()) ? none_default.get()
                                                                                          : nullptr))
            return false;
    }
    return true;
}

// class ReadOnlyContainer: the namespace, then type(name, (), namespace).
[[nodiscard]] bool read_only_container() {
    Ref ns = own(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), s___module__, s_module_name) < 0 ||
        PyDict_SetItem(ns.get(), s___qualname__, s_ReadOnlyContainer) < 0)
        return false;
    vrt::line(kReadOnlySlots);
    if (PyDict_SetItem(ns.get(), s___slots__, vrt::empty_tuple()) < 0) return false;
    // Plain functions, taking any `self` as interpreter functions do.
    for (FuncDef* def : {&d_ro_readonly, &d_ro_delitem, &d_ro_setitem, &d_ro_setattr}) {
        vrt::line(def->line);
        Ref fn = vrt::make_function(*def);
        if (!fn || PyDict_SetItem(ns.get(), def->name_obj, fn.get()) < 0) return false;
    }
    vrt::line(kReadOnlyClass);
    PyObject* args[3] = {s_ReadOnlyContainer, vrt::empty_tuple(), ns.get()};
    Ref cls = own(PyObject_Vectorcall(b_type, args, 3, nullptr));
    return cls && vrt::set_global(s_ReadOnlyContainer, cls.get());
}

[[nodiscard]] bool body() {
    int line = kImportAny;
    for (vrt::Str* name :
         {&s_Any, &s_Dict, &s_Hashable, &s_Literal, &s_Mapping, &s_NoReturn, &s_Optional, &s_TypeVar}) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }
    vrt::line(kImportSelf);
    if (!vrt::import_from("typing", s_Self, 1)) return false;

    for (FuncDef* def : {&d_is_compiled, &d_immutable_fn}) {
        vrt::line(def->line);
        if (!vrt::add_function(*def)) return false;
    }
    if (!read_only_container()) return false;
    vrt::line(kTypeVarKT);
    if (!type_var(s__KT, s_Hashable)) return false;
    vrt::line(kTypeVarVT);
    if (!type_var(s__VT, s_Any)) return false;

    if (!add_dict_methods(g_base_type, d_base)) return false;
    vrt::line(kBaseClass);
    if (!BasePickling::add_methods()) return false;

    if (!add_dict_methods(g_frozen_type, d_frozen)) return false;
    for (FuncDef* def : {&d_union, &d_merge_with, &d_copy, &d_reduce}) {
        vrt::line(def->line);
        if (!vrt::add_method(g_frozen_type, *def)) return false;
    }
    vrt::line(kBaseClass);
    return BasePickling::add_reconstructor();
}

constexpr vrt::BuiltinTypeSize kTypeSizes[] = {{"type", 936}, {nullptr, 0}};

const vrt::ModuleDef g_module = {
    "velmora.util._frozenmap",
    "_frozenmap",
    "velmora/util/_frozenmap",
    false,
    kTypeSizes,
    nullptr,
    ready_types,
    nullptr,
    body,
};

}  // namespace

VRT_MODULE(_frozenmap, g_module)
