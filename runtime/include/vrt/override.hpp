// Overrides of native methods reached through a type's native method table.
//
// A type's own code calls its table entries rather than looking methods up by
// name, so an exact instance pays nothing.  An entry called with the look-up
// allowed first asks find_override() whether interpreter code may have
// replaced the method:
//
//   Ref found;
//   switch (vrt::find_override(self, g_type, s_update, d_update, found)) {
//       case vrt::Override::Error: return nullptr;
//       case vrt::Override::Found: return PyObject_CallOneArg(found.get(), arg);
//       case vrt::Override::Native: break;  // run the native body
//   }
#pragma once

#include "vrt/function.hpp"

namespace vrt {

enum class Override : uint8_t { Native, Found, Error };

// Only instances of a class other than `native_type` made at run time (a heap type),
// of an abstract class, or with an instance dictionary look the method up:
// the attribute `name` of `self`.  What is found is the override unless it is
// the function object made of `native` (also bound to an instance).
[[nodiscard]] Override find_override(PyObject* self, PyTypeObject* native_type, PyObject* name, const FuncDef& native,
                                     Ref& found) noexcept;

}  // namespace vrt
