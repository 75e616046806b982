// Overrides of native methods reached through a method table (vrt/override.hpp).
#include "vrt/override.hpp"

namespace vrt {

// Sets `found` to the attribute, with a reference, only for Found; Native means the caller can run
// its own code directly.
Override find_override(PyObject* self, PyTypeObject* native_type, PyObject* name, const FuncDef& native,
                       Ref& found) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // Skips the attribute lookup when neither a heap subclass, an abstract type nor an instance
    // dictionary could supply another method.
    const bool may_override = (type != native_type && (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) ||
                              (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || type->tp_dictoffset != 0;
    if (!may_override) return Override::Native;
    found = own(PyObject_GetAttr(self, name));
    if (!found) return Override::Error;
    // Unwraps a bound method, so that an inherited native is recognised by its FuncDef.
    PyObject* fn = PyMethod_Check(found.get()) ? PyMethod_GET_FUNCTION(found.get()) : found.get();
    if (Py_IS_TYPE(fn, function_type()) && reinterpret_cast<Function*>(fn)->def == &native) {
        found = nullptr;
        return Override::Native;
    }
    return Override::Found;
}

}  // namespace vrt
