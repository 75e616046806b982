// Pieces the runtime's own files share (not part of the modules' interface).
#pragma once

#include "vrt/module.hpp"

namespace vrt::detail {

// The support module in the interpreter's module table that holds the types
// every module shares (the function type, the generator type).
inline constexpr const char* kSupportModule = "_velmora_rt_abi1";

// The shared type kept as `attr` of the support module: found there (and
// checked to have exactly `size` bytes), or made from `spec` and stored by
// the first module that needs it.  Borrowed for the life of the process.
[[nodiscard]] PyTypeObject* shared_type(const char* attr, PyType_Spec* spec, Py_ssize_t size) noexcept;

// Setter body of a str-only attribute such as __name__: TypeError `message`
// for anything but a str (or a deletion).
[[nodiscard]] int set_str_slot(PyObject*& slot, PyObject* value, const char* message) noexcept;

}  // namespace vrt::detail
