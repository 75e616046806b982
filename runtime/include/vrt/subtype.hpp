// Slots of native subtypes of the built-in dict and set.
//
// Such a type keeps its base's storage and lets the base's own traversal and
// deallocation handle it; what the subtype adds is the same everywhere:
//   traverse_with_type<&PyDict_Type>   the instance's heap type, then the base's traversal
//   finalized_type(self)               the class's finaliser, when it has one that has not
//                                      run yet, before anything is released; then the
//                                      class the object holds, to release last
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

// The first step of a subtype's tp_dealloc: the finaliser, then the class
// whose reference the deallocation drops last.  It is read only now, as the
// finaliser may have moved the object to another class of the same layout
// (the one it holds then).  Null when the finaliser resurrected the object:
// deallocation must stop there.
[[nodiscard]] inline PyTypeObject* finalized_type(PyObject* self) noexcept {
    if (Py_TYPE(self)->tp_finalize && !PyObject_GC_IsFinalized(self) &&
        PyObject_CallFinalizerFromDealloc(self) < 0)
        return nullptr;
    return Py_TYPE(self);
}

}  // namespace vrt
