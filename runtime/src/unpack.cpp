// `a, b = obj` (vrt/unpack.hpp).
#include "vrt/unpack.hpp"

#include <utility>

namespace vrt {

namespace {

// Returns false with the error set, so a caller can return the call itself. One item gives "more
// than 1 value", none gives "more than 0 values".
bool need_more(Py_ssize_t n) noexcept {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    return false;
}

bool too_many() noexcept {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
}

}  // namespace

// On failure an exception is set and a and b keep their old references.
bool unpack2(PyObject* obj, Ref& a, Ref& b) noexcept {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        const Py_ssize_t n = Py_SIZE(obj);
        if (n < 2) return need_more(n);
        if (n > 2) return too_many();
        a = ref(PySequence_Fast_GET_ITEM(obj, 0));
        b = ref(PySequence_Fast_GET_ITEM(obj, 1));
        return true;
    }
    Ref it = own(PyObject_GetIter(obj));
    if (!it) return false;
    Ref items[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        items[k] = own(PyIter_Next(it.get()));
        // Null means either exhaustion or an error; when exhausted, k equals the number of items
        // received.
        if (!items[k]) return PyErr_Occurred() ? false : need_more(k);
    }
    // Only a third fetch can tell exactly two items from more.
    Ref extra = own(PyIter_Next(it.get()));
    if (extra) return too_many();
    if (PyErr_Occurred()) return false;
    a = std::move(items[0]);
    b = std::move(items[1]);
    return true;
}

}  // namespace vrt
