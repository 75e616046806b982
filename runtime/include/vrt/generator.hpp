// Native generators.
//
// A generator object runs a module-supplied resume function over a state
// object that the module makes (usually a closure scope holding the
// generator's locals).  The generator type does what the interpreter's own
// generators do around the body: iteration, send(), throw(), close(), the
// am_send slot (so `yield from` and the interpreter's send path use it),
// cyclic GC, finalisation of a suspended generator, `__name__` and
// `__qualname__`, and one traceback entry, named by the module, for every
// exception that leaves the body.  A StopIteration leaving the body becomes a
// RuntimeError, as for interpreter generators.
//
// Like the function type, the generator type is made once per process by the
// first module that needs it and kept in the runtime's support module; other
// modules find it there and check its size.  Each generator carries the
// traceback hook of the module that made it, so its entries use that module's
// source path and namespace.
//
// Usage:
//   vrt::GenStep resume(vrt::GenCall& c);        // runs the body to its next step
//   vrt::GenDef g_def{"iterrows", "X.<locals>.iterrows", "iterrows", 120, resume};
//   vrt::Ref gen = vrt::make_generator(g_def, state);
//
// The resume function is called with the state (borrowed), `first` true on
// the first call, and `sent` the value sent in (None for next()), or null when
// an exception was thrown in at the suspension point (it is set; the body
// either handles it or returns Error with it still set).  It returns:
//   Yield   c.value holds a new reference to the yielded value
//   Return  the body finished; c.value holds the return value or null (None)
//   Error   an exception is set; c.line is the failing line (0: the
//           definition's first line)
// After Return or Error the generator drops its state and is finished.
#pragma once

#include "vrt/module.hpp"

namespace vrt {

enum class GenStep : uint8_t { Yield, Return, Error };

struct GenCall {
    PyObject* state;           // borrowed
    PyObject* sent;            // value sent in, or null: an exception was thrown in
    bool first;                // the body starts with this call
    PyObject* value = nullptr; // out: Yield / Return value (new reference)
    int line = 0;              // out on Error: the failing source line
};

using GenResume = GenStep (*)(GenCall& call);

struct GenDef {
    const char* name;            // __name__ ("iterrows")
    const char* qualname;        // __qualname__
    const char* traceback_name;  // name of the body's traceback entries
    int line;                    // first source line of the body
    GenResume resume;
    // Filled by the runtime on first use; not to be set by module files.
    PyObject* name_obj = nullptr;
    PyObject* qualname_obj = nullptr;
    PyObject* tb_name = nullptr;
};

// The generator type of the process (made, or found in the support module).
[[nodiscard]] PyTypeObject* generator_type() noexcept;

// A new, not yet started generator running `def` over `state` (which it
// keeps until it finishes).  Null with an exception set on failure.
[[nodiscard]] Ref make_generator(GenDef& def, PyObject* state) noexcept;

}  // namespace vrt
