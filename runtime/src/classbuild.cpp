// Class statements of module-level code (vrt/classbuild.hpp).
#include "vrt/classbuild.hpp"

#include "vrt/module.hpp"

#include <vector>

namespace vrt {

namespace {

// Carries out a class statement in the interpreter's order: replace bases that are not types,
// choose the most derived metaclass, ask its __prepare__ for a namespace, let the body callback
// fill it, then call the metaclass with name, bases and namespace. A failure at any step ends the
// build with a null Ref.
Str s___mro_entries__{"__mro_entries__"}, s___prepare__{"__prepare__"}, s___module__{"__module__"},
    s___qualname__{"__qualname__"}, s___orig_bases__{"__orig_bases__"};

}  // namespace

Ref build_class_with(PyObject* name, PyObject* orig_bases, ClassBody body, void* context) noexcept {
    std::vector<Ref> resolved;
    bool changed = false;
    try {
        resolved.reserve(static_cast<size_t>(PyTuple_GET_SIZE(orig_bases)));
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(orig_bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(orig_bases, i);
        PyObject* raw = nullptr;
        if (PyType_Check(base) || PyObject_GetOptionalAttr(base, s___mro_entries__, &raw) == 0) {
            resolved.push_back(ref(base));
            continue;
        }
        Ref entries_fn = own(raw);
        if (!entries_fn) return nullptr;
        Ref entries = own(PyObject_CallOneArg(entries_fn.get(), orig_bases));
        if (!entries) return nullptr;
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        try {
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(entries.get()); ++k)
                resolved.push_back(ref(PyTuple_GET_ITEM(entries.get(), k)));
        } catch (...) {
            PyErr_NoMemory();
            return nullptr;
        }
        changed = true;
    }
    Ref bases = own(PyTuple_New(static_cast<Py_ssize_t>(resolved.size())));
    if (!bases) return nullptr;
    for (size_t i = 0; i < resolved.size(); ++i)
        PyTuple_SET_ITEM(bases.get(), static_cast<Py_ssize_t>(i), resolved[i].release());

    PyTypeObject* meta = resolved.empty() ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.get()); ++i) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
        if (PyType_IsSubtype(meta, t)) continue;
        if (PyType_IsSubtype(t, meta)) {
            meta = t;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    // Held to the end: __prepare__, the namespace's item assignment and the
    // body run interpreter code, which can give a base another metaclass
    // and so release this one.
    Ref meta_ref = ref(reinterpret_cast<PyObject*>(meta));
    PyObject* meta_obj = meta_ref.get();
    PyObject* pargs[3] = {meta_obj, name, bases.get()};
    Ref ns = own(PyObject_VectorcallMethod(s___prepare__, pargs, 3, nullptr));
    if (!ns) return nullptr;
    if (!ns_store(ns.get(), s___module__, state().dotted) || !ns_store(ns.get(), s___qualname__, name))
        return nullptr;
    if (changed && !ns_store(ns.get(), s___orig_bases__, orig_bases)) return nullptr;
    if (!body(context, ns.get())) return nullptr;
    PyObject* cargs[4] = {nullptr, name, bases.get(), ns.get()};
    return own(PyObject_Vectorcall(meta_obj, cargs + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace vrt
