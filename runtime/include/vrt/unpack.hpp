// `a, b = obj`, as the interpreter unpacks a value into two targets.
//
// An exact tuple or list is read by length; anything else is iterated, and a
// third value is asked for to prove that there is none.  The errors are the
// interpreter's: ValueError "need more than %zd value%.1s to unpack" and
// "too many values to unpack (expected %zd)"; an error of the iteration
// propagates.
#pragma once

#include "vrt/ref.hpp"

namespace vrt {

// False with an exception set; `a` and `b` hold the values on success.
[[nodiscard]] bool unpack2(PyObject* obj, Ref& a, Ref& b) noexcept;

}  // namespace vrt
