// Slots of native subtypes of the built-in dict and set.
//
// Such a type keeps its base's storage and lets the base's own traversal and
// deallocation handle it; what the subtype adds is the same everywhere:
//   traverse_with_type<&PyDict_Type>   the instance's heap type, then the base's traversal
//   finalize_before_dealloc(self)      the class's finaliser, when it has one that has not
//                                      run yet, before anything is released
#pragma once

#include "vrt/ref.hpp"

namespace vrt {

// tp_traverse of a subtype without object fields of its own: an instance of
// a heap type refers to its type, which the base's traversal leaves out.
template <PyTypeObject* Base>
int traverse_with_type(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return Base->tp_traverse(self, visit, arg);
}

// The first step of a subtype's tp_dealloc.  False when the finaliser
// resurrected the object: deallocation must stop there.
[[nodiscard]] inline bool finalize_before_dealloc(PyObject* self) noexcept {
    if (Py_TYPE(self)->tp_finalize && !PyObject_GC_IsFinalized(self))
        return PyObject_CallFinalizerFromDealloc(self) == 0;
    return true;
}

}  // namespace vrt
