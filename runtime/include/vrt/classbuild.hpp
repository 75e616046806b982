// Class statements of module-level code.
//
// build_class() performs the steps of `class <name>(<bases>): <body>` the way
// the interpreter does: the bases resolved through __mro_entries__, the most
// derived metaclass, its __prepare__, `__module__` (the module's dotted name)
// and `__qualname__` stored into the namespace, `__orig_bases__` when the
// bases changed, then the body, then the metaclass called with (name, bases,
// namespace).
//
//   Ref cls = vrt::build_class(s_CacheConst, bases, [](PyObject* ns) {
//       return vrt::ns_store(ns, s_NO_CACHE, zero);
//   });
#pragma once

#include "vrt/ref.hpp"

#include <type_traits>

namespace vrt {

// The body fills the namespace; false with an exception set.
using ClassBody = bool (*)(void* context, PyObject* ns);

[[nodiscard]] Ref build_class_with(PyObject* name, PyObject* orig_bases, ClassBody body,
                                   void* context) noexcept;

template <class Fill>
[[nodiscard]] Ref build_class(PyObject* name, PyObject* orig_bases, Fill&& fill) noexcept {
    using F = std::remove_reference_t<Fill>;
    return build_class_with(
        name, orig_bases, [](void* c, PyObject* ns) -> bool { return (*static_cast<F*>(c))(ns); },
        const_cast<void*>(static_cast<const void*>(&fill)));
}

// ns[key] = value by the namespace's own item assignment (the namespace of
// a class body need not be a dict).
[[nodiscard]] inline bool ns_store(PyObject* ns, PyObject* key, PyObject* value) noexcept {
    return PyObject_SetItem(ns, key, value) == 0;
}

}  // namespace vrt
