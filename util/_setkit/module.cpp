// velmora.util._setkit: ordered sets, identity sets, unique_list and the
// native export of _get_id.
//
// This file holds the module itself; the two set types have a file each
// (ordered_set.cpp, identity_set.cpp), and setkit.hpp what they share.
//
//   get_id           the native export: an object's address, the number id()
//                    gives; published in __rt_capi__ before any type exists
//   publish_capi     __rt_capi__ = {"_get_id": capsule}
//   unique_list_of   unique_list's body (also used by OrderedSet.__init__):
//                    a private seen set, exact lists and tuples read by index
//   first_sighting   one probe of a set that both tests and records an item
//   none_has_no ...  the errors of a field that holds None, and the class
//                    name the text forms begin with, for both set types
//   ready_types      OrderedSet, then IdentitySet (exec step 10)
//   body             the module-level statements in source order, with the
//                    two class bodies and the two reconstructors
#include "setkit.hpp"

#include "vrt/capi.hpp"

#include <cstdint>

namespace setkit {

using vrt::own;
using vrt::Ref;

vrt::Str s___slots__{"__slots__"}, s___class__{"__class__"}, s___name__{"__name__"}, s___new__{"__new__"},
    s_update{"update"}, s_remove{"remove"};

namespace {

vrt::Str s_AbstractSet{"AbstractSet"}, s_Any{"Any"}, s_Dict{"Dict"}, s_Hashable{"Hashable"},
    s_Iterable{"Iterable"}, s_Iterator{"Iterator"}, s_List{"List"}, s_NoReturn{"NoReturn"},
    s_Optional{"Optional"}, s_Set{"Set"}, s_Tuple{"Tuple"}, s_TypeVar{"TypeVar"}, s_Union{"Union"},
    s_Self{"Self"}, s__T{"_T"}, s__S{"_S"};

// ---------------------------------------------------------------------------
// The native export

// The capsule name is the signature text an importer compares.
constexpr const char* kGetIdSignature = "unsigned PY_LONG_LONG (PyObject *)";

unsigned long long get_id(PyObject* obj) noexcept {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(obj));
}

[[nodiscard]] bool publish_capi() {
    return vrt::capi::publish("_get_id", kGetIdSignature, reinterpret_cast<void*>(&get_id));
}

// ---------------------------------------------------------------------------
// Module functions

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

PyObject* unique_list(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = unique_list_of(args[0]);
    return r ? r : vrt::fail(fn, kUniqueListLoop);
}

constexpr vrt::Param kSeqParam[] = {{"seq", "Iterable[_T]"}};

vrt::FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, vrt::Conv::NoArgs,
                           kIsCompiled, "bool"};
vrt::FuncDef d_unique_list{{"unique_list", kSeqParam}, "unique_list", unique_list, vrt::Conv::FastKw,
                           kUniqueList};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() { return ready_ordered_set() && ready_identity_set(); }

[[nodiscard]] bool body() {
    vrt::Str* typing_names[] = {&s_AbstractSet, &s_Any, &s_Dict, &s_Hashable, &s_Iterable,
                                &s_Iterator, &s_List, &s_NoReturn, &s_Optional, &s_Set,
                                &s_Tuple, &s_TypeVar, &s_Union};
    int line = kImportAbstractSet;
    for (vrt::Str* name : typing_names) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }
    vrt::line(kImportSelf);
    if (!vrt::import_from("typing", s_Self, 1)) return false;

    vrt::line(kIsCompiled);
    if (!vrt::add_function(d_is_compiled)) return false;

    for (auto [name, at] : {std::pair{&s__T, kTypeVarT}, std::pair{&s__S, kTypeVarS}}) {
        vrt::line(at);
        Ref type_var = vrt::global(s_TypeVar);
        Ref var = type_var ? own(PyObject_CallOneArg(type_var.get(), *name)) : nullptr;
        if (!var || !vrt::set_global(*name, var.get())) return false;
    }

    vrt::line(kUniqueList);
    if (!vrt::add_function(d_unique_list)) return false;

    if (!ordered_set_class_body() || !identity_set_class_body()) return false;

    vrt::line(kReconstructors);
    return ordered_set_reconstructor() && identity_set_reconstructor();
}

const vrt::ModuleDef g_module = {
    "velmora.util._setkit",
    "_setkit",
    "velmora/util/_setkit",
    false,
    nullptr,
    publish_capi,
    ready_types,
    nullptr,
    body,
};

}  // namespace

std::nullptr_t none_has_no(const char* name) noexcept {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
    return nullptr;
}

std::nullptr_t none_type_error(const char* text) noexcept {
    PyErr_SetString(PyExc_TypeError, text);
    return nullptr;
}

Ref class_name_text(PyObject* self) noexcept {
    Ref cls = own(PyObject_GetAttr(self, s___class__));
    Ref name = cls ? own(PyObject_GetAttr(cls.get(), s___name__)) : nullptr;
    return name ? own(PyObject_Str(name.get())) : nullptr;
}

int first_sighting(PyObject* seen, PyObject* item) noexcept {
    Py_ssize_t before = PySet_GET_SIZE(seen);
    if (PySet_Add(seen, item) == 0) return PySet_GET_SIZE(seen) != before;
    if (!PySet_Check(item) || !PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
    PyErr_Clear();
    Ref frozen = own(PyFrozenSet_New(item));
    if (!frozen) return -1;
    int found = PySet_Contains(seen, frozen.get());
    if (found != 0) return found < 0 ? -1 : 0;
    return PySet_Add(seen, item) == 0 ? 1 : -1;  // raises the refusal
}

PyObject* unique_list_of(PyObject* seq) noexcept {
    Ref seen = own(PySet_New(nullptr));
    Ref result = own(PyList_New(0));
    if (!seen || !result) return nullptr;
    bool ok = for_each_item(seq, [&](PyObject* item) {
        int fresh = first_sighting(seen.get(), item);
        return fresh == 0 || (fresh > 0 && PyList_Append(result.get(), item) == 0);
    });
    return ok ? result.release() : nullptr;
}

}  // namespace setkit

VRT_MODULE(_setkit, setkit::g_module)
