// Native function tables between modules (see vrt/capi.hpp).
#include "vrt/capi.hpp"

#include "vrt/module.hpp"

#include <cstring>

namespace vrt::capi {

namespace {
// Lets one native module call another's functions through plain pointers. publish wraps a pointer
// in a capsule whose name is the signature text and files it in a dict kept under kCapiKey in the
// module's namespace. import reads that dict as an attribute of the imported module and gives the
// pointer back only if the signature texts are equal. The publishing module must have filled its
// table before another module looks, since an absent entry is an ImportError.
constexpr const char* kCapiKey = "__rt_capi__";
}

bool publish(const char* name, const char* signature, void* fn) noexcept {
    PyObject* raw = nullptr;
    if (PyDict_GetItemStringRef(ns(), kCapiKey, &raw) < 0) return false;
    Ref table = own(raw);
    if (!table) {
        table = own(PyDict_New());
        if (!table || PyDict_SetItemString(ns(), kCapiKey, table.get()) < 0) return false;
    }
    // The capsule keeps the signature pointer, not a copy of the text, so the string must live as
    // long as the capsule.
    Ref capsule = own(PyCapsule_New(fn, signature, nullptr));
    Ref key = own(PyUnicode_FromString(name));
    return capsule && key && PyObject_SetItem(table.get(), key.get(), capsule.get()) == 0;
}

void* import(const char* module, const char* name, const char* signature) noexcept {
    Ref mod = import_absolute(module);
    if (!mod) return nullptr;
    Ref table = own(PyObject_GetAttrString(mod.get(), kCapiKey));
    if (!table) return nullptr;
    PyObject* raw = nullptr;
    if (PyMapping_GetOptionalItemString(table.get(), name, &raw) < 0) return nullptr;
    Ref entry = own(raw);
    if (!entry) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export the expected native function %.200s", module,
                     name);
        return nullptr;
    }
    const char* got = PyCapsule_CheckExact(entry.get()) ? PyCapsule_GetName(entry.get()) : nullptr;
    // The texts are compared, not the addresses, because each module holds its own copy of the
    // string.
    if (!got || std::strcmp(got, signature) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "native function %.200s.%.200s has the wrong signature (expected %.500s, got %.500s)",
                     module, name, signature,
                     got ? got : PyCapsule_CheckExact(entry.get()) ? "an unnamed capsule"
                                                                   : Py_TYPE(entry.get())->tp_name);
        return nullptr;
    }
    return PyCapsule_GetPointer(entry.get(), signature);
}

}  // namespace vrt::capi
