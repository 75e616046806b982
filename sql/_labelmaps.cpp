// velmora.sql._labelmaps: the self-filling dicts of anonymous numbers and
// labels.
//
//   anon_map            a dict subtype (layout in anon_map.hpp) whose counter
//                       hands every new key the next number:
//     number_key          the one numbering step: take next_index, count it
//                         up (wrapping at 2**32), store at the dict level;
//                         also the native table's _add_missing
//     stored_or_number    the stored value (one lookup of the dict), else
//                         the numbering step
//     anon_subscript      am[key]: stored_or_number
//     anon_item           the sequence-item slot: the instance type's own
//                         mapping subscription with an int
//     get_anon            obj's identity (_get_id from _setkit, bound at
//                         start-up) -> (number, known): stored_or_number
//     anon_missing        __missing__: a new number
//     refuse_reduce/...   the pickling pair of anon_map: both refuse
//     anon_type_call      anon_map() with no arguments, straight to __new__
//   prefix_anon_map     a dict subtype without fields:
//     prefix_missing      "<text> <name>" -> "<name>_<count>", with the next
//                         count of each name kept under the name itself
//   Both types: dict's own traversal (plus their heap type) and dict's
//   deallocation after the finalizer; prefix_anon_map pickles by the
//   runtime's field-checksum scheme (no fields: an empty map comes back).
#include "anon_map.hpp"

#include "vrt/capi.hpp"
#include "vrt/function.hpp"
#include "vrt/pickle.hpp"
#include "vrt/subtype.hpp"

namespace {

using velmora::sql::AnonMap;
using velmora::sql::AnonMapVtable;
using vrt::own;
using vrt::Ref;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportDict = 11,  // Literal, Tuple, TYPE_CHECKING and Union follow, one line each
    kIfTypeChecking = 17,
    kImportCacheConst = 18,
    kImportExecuteParams = 19,
    kIsCompiled = 32,
    kPrefixClass = 44,
    kPrefixMissing = 58,
    kPrefixSplit = 63,
    kPrefixCounter = 65,
    kPrefixIncrement = 66,
    kPrefixLabel = 67,
    kPrefixStore = 68,
    kAmKey = 72,
    kAmValue = 73,
    kAnonClass = 76,
    kAddMissing = 99,
    kAddMissingNumber = 101,
    kAddMissingStore = 104,
    kGetAnon = 107,
    kGetAnonId = 108,
    kGetAnonTest = 109,
    kGetAnonKnown = 110,
    kGetAnonNew = 114,
    kGetitem = 120,
    kGetitemTest = 121,
    kGetitemNew = 124,
    kAnonMissing = 126,
    kAnonMissingBody = 127,
};

#define TB(name) "velmora.sql._labelmaps." name

vrt::Str s_Dict{"Dict"}, s_Literal{"Literal"}, s_Tuple{"Tuple"}, s_TYPE_CHECKING{"TYPE_CHECKING"},
    s_Union{"Union"};
vrt::Str s_CacheConst{"CacheConst"}, s__CoreSingleExecuteParams{"_CoreSingleExecuteParams"};
vrt::Str s__AM_KEY{"_AM_KEY"}, s__AM_VALUE{"_AM_VALUE"};
vrt::Str s_tb_add_missing{TB("anon_map._add_missing")}, s_tb_getitem{TB("anon_map.__getitem__")},
    s_tb_get_anon{TB("anon_map.get_anon")};

// The signature text of the native function bound from _setkit.
constexpr const char* kGetIdSignature = "unsigned PY_LONG_LONG (PyObject *)";
using GetId = unsigned long long(PyObject*);
GetId* g_get_id = nullptr;

PyTypeObject* g_anon_type = nullptr;    // owned
PyTypeObject* g_prefix_type = nullptr;  // owned

AnonMap* as_am(PyObject* o) { return reinterpret_cast<AnonMap*>(o); }
PyObject* as_obj(AnonMap* am) { return reinterpret_cast<PyObject*>(am); }

// ---------------------------------------------------------------------------
// Both types

// The finalizer first, when the class has one that has not run; then dict's
// deallocation, which untracks and frees the object (it is handed over still
// tracked, as dict's expects: there are no fields of our own to clear), and
// the heap type's reference (the class the object holds after the finalizer).
void map_dealloc(PyObject* self) {
    PyTypeObject* type = vrt::finalized_type(self);
    if (!type) return;  // resurrected
    PyDict_Type.tp_dealloc(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// anon_map: numbering

// The numbering step (_add_missing, __missing__): the number counts as used
// before the store, so a failed store has still used it up.
[[nodiscard]] PyObject* number_key(AnonMap* self, PyObject* key) {
    Ref value = own(PyLong_FromUnsignedLong(self->next_index));
    if (!value) return vrt::add_traceback(s_tb_add_missing, kAddMissingNumber), nullptr;
    self->next_index += 1;  // uint32_t: 4294967295 wraps to 0
    if (PyDict_SetItem(as_obj(self), key, value.get()) < 0)
        return vrt::add_traceback(s_tb_add_missing, kAddMissingStore), nullptr;
    return value.release();
}

const AnonMapVtable g_vtable = {number_key};

// Where the steps of stored_or_number stand in a caller, for tracebacks.
struct Site {
    vrt::Str* name;
    int test, number;
};
const Site kGetitemSite{&s_tb_getitem, kGetitemTest, kGetitemNew};
const Site kGetAnonSite{&s_tb_get_anon, kGetAnonTest, kGetAnonNew};

enum class Answer : uint8_t { Known, Numbered, Failed };

// The value stored under `key` at the dict level, else the numbering step.
// The containment test and the read are one lookup: a comparison that
// changes the map cannot remove the entry in between.  The number is taken
// after that lookup, so keys that the lookup's comparisons numbered come
// first, and the store is the numbering step's own: if it fails, the number
// stays used up and the key unstored.  An unhashable key fails the lookup,
// before any number is used.  `result` is a new reference unless Failed.
[[nodiscard]] Answer stored_or_number(AnonMap* self, PyObject* key, const Site& site, PyObject*& result) {
    const int found = PyDict_GetItemRef(as_obj(self), key, &result);
    if (found < 0) return vrt::add_traceback(*site.name, site.test), Answer::Failed;
    if (found) return Answer::Known;
    result = number_key(self, key);
    if (!result) return vrt::add_traceback(*site.name, site.number), Answer::Failed;
    return Answer::Numbered;
}

PyObject* anon_subscript(PyObject* self, PyObject* key) {
    PyObject* result = nullptr;
    return stored_or_number(as_am(self), key, kGetitemSite, result) == Answer::Failed ? nullptr : result;
}

// PySequence_GetItem(am, i): the mapping subscription of the instance's own
// type with the index as an int, so a subclass's __getitem__ answers.
PyObject* anon_item(PyObject* self, Py_ssize_t i) {
    Ref index = own(PyLong_FromSsize_t(i));
    return index ? Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index.get()) : nullptr;
}

PyObject* get_anon(vrt::Function* fn, PyObject* const* args) {
    unsigned long long id = g_get_id(args[1]);
    if (PyErr_Occurred()) return vrt::fail(fn, kGetAnonId);
    Ref idself = own(PyLong_FromUnsignedLongLong(id));
    if (!idself) return vrt::fail(fn, kGetAnonId);
    PyObject* value = nullptr;
    const Answer answer = stored_or_number(as_am(args[0]), idself.get(), kGetAnonSite, value);
    if (answer == Answer::Failed) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(value);
        return vrt::fail(fn, answer == Answer::Known ? kGetAnonKnown : kGetAnonNew);
    }
    PyTuple_SET_ITEM(pair, 0, value);
    PyTuple_SET_ITEM(pair, 1, Py_NewRef(answer == Answer::Known ? Py_True : Py_False));
    return pair;
}

PyObject* anon_missing(vrt::Function* fn, PyObject* const* args) {
    PyObject* number = number_key(as_am(args[0]), args[1]);
    return number ? number : vrt::fail(fn, kAnonMissingBody);
}

// ---------------------------------------------------------------------------
// anon_map: construction, pickling refusal, type

PyObject* anon_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyDict_Type.tp_new(type, args, kwargs);
    if (!self) return nullptr;
    AnonMap* am = as_am(self);
    am->vtab = &g_vtable;
    am->next_index = 0;
    am->reserved = 0;
    return self;
}

// anon_map() itself, the usual call: made by __new__ alone (dict's __init__
// with no arguments does nothing).  Anything else is the ordinary class call.
PyObject* anon_type_call(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if (PyVectorcall_NARGS(nargsf) == 0 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) &&
        t->tp_new == anon_new && t->tp_init == PyDict_Type.tp_init) {
        return anon_new(t, vrt::empty_tuple(), nullptr);
    }
    return vrt::call_type_generic(type, args, nargsf, kwnames);
}

// The native part of an anon_map (its table and counter) is not part of
// any state a reduction could carry.
std::nullptr_t refuse(vrt::Function* fn, PyObject* self) {
    PyErr_Format(PyExc_TypeError,
                 "cannot pickle '%.200s' object: no default __reduce__, as its native construction "
                 "is not trivial",
                 Py_TYPE(self)->tp_name);
    return vrt::fail(fn, kAnonClass);
}

PyObject* refuse_reduce(vrt::Function* fn, PyObject* const* args) { return refuse(fn, args[0]); }
PyObject* refuse_setstate(vrt::Function* fn, PyObject* const* args) { return refuse(fn, args[0]); }

PyType_Slot g_anon_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(anon_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(anon_type_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(vrt::traverse_with_type<&PyDict_Type>)},
    {Py_tp_clear, reinterpret_cast<void*>(PyDict_Type.tp_clear)},
    {Py_mp_subscript, reinterpret_cast<void*>(anon_subscript)},
    {Py_sq_item, reinterpret_cast<void*>(anon_item)},
    {0, nullptr},
};

PyType_Spec g_anon_spec = {
    "velmora.sql._labelmaps.anon_map",
    sizeof(AnonMap),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_anon_slots,
};
static_assert(sizeof(AnonMap) == velmora::sql::kAnonMapSize);

// ---------------------------------------------------------------------------
// prefix_anon_map

// The text after the first blank of `key`, or IndexError as indexing the
// one-item result of an unsuccessful split would give.
[[nodiscard]] Ref name_of(PyObject* key) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    const Py_ssize_t blank = PyUnicode_FindChar(key, ' ', 0, n, 1);
    if (blank == -2) return nullptr;
    if (blank < 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    return own(PyUnicode_Substring(key, blank + 1, n));
}

// The count stored under `name` (1 when absent), as an exact int or None.
[[nodiscard]] Ref counter_of(PyObject* self, PyObject* name) {
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(self, name, &raw) < 0) return nullptr;
    Ref counter = own(raw);
    if (!counter) return own(PyLong_FromLong(1));
    if (counter.is_none() || PyLong_CheckExact(counter.get())) return counter;
    if (!PyNumber_Check(counter.get())) return vrt::expected_error("int", counter.get());
    return own(PyNumber_Long(counter.get()));
}

PyObject* prefix_missing(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* key = args[1];
    if (!vrt::check_exact("key", &PyUnicode_Type, key, false)) return nullptr;
    Ref name = name_of(key);
    if (!name) return vrt::fail(fn, kPrefixSplit);
    Ref counter = counter_of(self, name.get());
    if (!counter) return vrt::fail(fn, kPrefixCounter);
    {
        Ref one = own(PyLong_FromLong(1));
        Ref next = one ? own(PyNumber_Add(counter.get(), one.get())) : nullptr;
        if (!next || PyDict_SetItem(self, name.get(), next.get()) < 0) return vrt::fail(fn, kPrefixIncrement);
    }
    Ref label = own(PyUnicode_FromFormat("%U_%S", name.get(), counter.get()));
    if (!label) return vrt::fail(fn, kPrefixLabel);
    if (PyDict_SetItem(self, key, label.get()) < 0) return vrt::fail(fn, kPrefixStore);
    return label.release();
}

constexpr auto kPrefixLayout = vrt::pickle::layout("prefix_anon_map", kPrefixClass);
static_assert(kPrefixLayout.sha256 == 0xe3b0c44 && kPrefixLayout.sha1 == 0xda39a3e &&
              kPrefixLayout.md5 == 0xd41d8cd);
using PrefixPickling = vrt::pickle::Scheme<kPrefixLayout>;

PyType_Slot g_prefix_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(vrt::traverse_with_type<&PyDict_Type>)},
    {Py_tp_clear, reinterpret_cast<void*>(PyDict_Type.tp_clear)},
    {0, nullptr},
};

PyType_Spec g_prefix_spec = {
    "velmora.sql._labelmaps.prefix_anon_map",
    sizeof(PyDictObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_prefix_slots,
};

// ---------------------------------------------------------------------------
// Function objects

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

constexpr vrt::Param kPrefixKey[] = {{"key", "str"}};
constexpr vrt::Param kAnonKey[] = {{"key", "_AM_KEY"}};
constexpr vrt::Param kObj[] = {{"obj", "object"}};
constexpr vrt::Param kState[] = {{"__rt_state"}};

vrt::FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, vrt::Conv::NoArgs,
                           kIsCompiled, "bool"};
vrt::FuncDef d_prefix_missing{{"__missing__", kPrefixKey, -1, true}, "prefix_anon_map.__missing__",
                              prefix_missing, vrt::Conv::OneArg, kPrefixMissing, "str"};
vrt::FuncDef d_get_anon{{"get_anon", kObj, -1, true}, "anon_map.get_anon", get_anon, vrt::Conv::OneArg,
                        kGetAnon, "Tuple[int, bool]", "anon_map"};
vrt::FuncDef d_anon_missing{{"__missing__", kAnonKey, -1, true}, "anon_map.__missing__", anon_missing,
                            vrt::Conv::OneArg, kAnonMissing, "int", "anon_map"};
vrt::FuncDef d_refuse_reduce{{"__reduce_ext__", {}, -1, true}, "anon_map.__reduce_ext__", refuse_reduce,
                             vrt::Conv::FastKw, kAnonClass};
vrt::FuncDef d_refuse_setstate{{"__setstate_ext__", kState, -1, true}, "anon_map.__setstate_ext__",
                               refuse_setstate, vrt::Conv::FastKw, kAnonClass};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    Ref anon = vrt::ready_type(&g_anon_spec, reinterpret_cast<PyObject*>(&PyDict_Type),
                               const_cast<AnonMapVtable*>(&g_vtable));
    if (!anon) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_anon_type), anon.release());
    if (!vrt::pickle::setup_pair(g_anon_type, d_refuse_reduce, d_refuse_setstate)) return false;

    Ref prefix = vrt::ready_type(&g_prefix_spec, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (!prefix) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_prefix_type), prefix.release());
    return PrefixPickling::setup(g_prefix_type);
}

[[nodiscard]] bool native_imports() {
    return vrt::capi::import("velmora.util._setkit", "_get_id", kGetIdSignature, g_get_id);
}

// global_name[items...], the global read by name now.
[[nodiscard]] Ref subscript_global(PyObject* name, Ref items) {
    if (!items) return nullptr;
    Ref form = vrt::global(name);
    return form ? own(PyObject_GetItem(form.get(), items.get())) : nullptr;
}

[[nodiscard]] bool body() {
    int line = kImportDict;
    for (vrt::Str* name : {&s_Dict, &s_Literal, &s_Tuple, &s_TYPE_CHECKING, &s_Union}) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }

    vrt::line(kIfTypeChecking);
    bool checking = false;
    if (!vrt::global_truth(s_TYPE_CHECKING, checking)) return false;
    if (checking) {
        vrt::line(kImportCacheConst);
        if (!vrt::import_from("cache_key", s_CacheConst, 1)) return false;
        vrt::line(kImportExecuteParams);
        if (!vrt::import_from("engine.interfaces", s__CoreSingleExecuteParams, 2)) return false;
    }

    vrt::line(kIsCompiled);
    if (!vrt::add_function(d_is_compiled)) return false;

    // class prefix_anon_map
    vrt::line(kPrefixMissing);
    if (!vrt::add_method(g_prefix_type, d_prefix_missing) || !PrefixPickling::add_methods()) return false;

    auto* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    vrt::line(kAmKey);
    {
        Ref forward = own(PyUnicode_FromString("CacheConst"));
        Ref key = subscript_global(s_Union, forward ? own(PyTuple_Pack(3, int_type, str_type, forward.get()))
                                                    : nullptr);
        if (!key || !vrt::set_global(s__AM_KEY, key.get())) return false;
    }
    vrt::line(kAmValue);
    {
        Ref one = own(PyLong_FromLong(1));
        Ref literal = subscript_global(s_Literal, one);
        Ref forward = own(PyUnicode_FromString("_CoreSingleExecuteParams"));
        if (!literal || !forward) return false;
        Ref value = subscript_global(s_Union, own(PyTuple_Pack(3, int_type, literal.get(), forward.get())));
        if (!value || !vrt::set_global(s__AM_VALUE, value.get())) return false;
    }

    // class anon_map
    vrt::line(kGetAnon);
    if (!vrt::add_method(g_anon_type, d_get_anon)) return false;
    vrt::line(kAnonMissing);
    if (!vrt::add_method(g_anon_type, d_anon_missing)) return false;
    vrt::line(kAnonClass);
    for (vrt::FuncDef* def : {&d_refuse_reduce, &d_refuse_setstate}) {
        Ref fn = vrt::make_function(*def, nullptr, nullptr, reinterpret_cast<PyObject*>(g_anon_type));
        if (!fn || !vrt::set_global(def->name_obj, fn.get())) return false;
    }

    vrt::line(kPrefixClass);
    return PrefixPickling::add_reconstructor();
}

const vrt::ModuleDef g_module = {
    "velmora.sql._labelmaps",
    "_labelmaps",
    "velmora/sql/_labelmaps",
    false,
    nullptr,
    nullptr,
    ready_types,
    native_imports,
    body,
};

}  // namespace

VRT_MODULE(_labelmaps, g_module)
