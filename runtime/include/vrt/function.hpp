// The one function type of all modules, argument binding and its error texts,
// traceback entries.
//
// A module function or class-listed method is described once, statically, by
// a FuncDef (name, qualified name, calling convention, parameters with their
// checks and annotation texts, source line, native body) and made into a
// function object by make_function() while the module-level code runs.
//
// The native body receives the bound arguments in parameter order, borrowed
// for the duration of the call:
//   NoArgs  args == nullptr (a method gets args[0] = self)
//   OneArg  args[0] = the argument (a method: args[0] = self, args[1] = arg)
//   FastKw  args[0] = self (methods only), then every parameter, defaults
//           filled in and the declared conversions applied.
//   PosOnly as FastKw, for positional-only parameters: after a method's
//           instance check, any keyword is refused (as unexpected), then a
//           count other than the parameter count.
//   Star    `def f(self, *name)`: args[0] = self (methods only), then a new
//           tuple of the other positional arguments; any keyword is refused
//           as unexpected.  The one parameter declared is the `*name`.
//   StarKw  `def f(self, *name, **kw)`: as Star, then a new dict of the
//           keyword arguments.  The two parameters declared are `*name` and
//           `**kw`.
#pragma once

#include "vrt/module.hpp"

#include <span>

namespace vrt {

// Checks and conversions of a parameter, applied after binding.
enum class Kind : uint8_t {
    Any,    // accepted as it is
    Str,    // exactly str
    Dict,   // exactly dict
    List,   // exactly list
    Tuple,  // exactly tuple
    Type,   // exactly type
    Int,    // exact int kept; else number check and int(); else TypeError
            // (None kept too when none_ok)
    Bool,   // truth value, passed as Py_True / Py_False
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // annotation text, or none
    Kind kind = Kind::Any;
    bool none_ok = false;  // exact-type kinds and Int: None accepted too
};

enum class Conv : uint8_t { NoArgs, OneArg, FastKw, PosOnly, Star, StarKw };

constexpr int kMaxParams = 8;

// What argument binding needs: the name in error texts and the parameters.
struct Signature {
    const char* name;                // "__init__"
    std::span<const Param> params;   // not counting self
    int nrequired = -1;              // parameters without a default (-1: all)
    bool method = false;             // args[0] is self, not counted in texts
    // Only the methods of extension types are methods here: the dispatcher
    // checks their first argument against the class given to make_function()
    // (their bodies read its native layout).  A function stored in a plain
    // class counts its instance as an ordinary first parameter (method
    // false) and, like an interpreter function, takes any object there.

    [[nodiscard]] constexpr int required() const noexcept {
        return nrequired < 0 ? static_cast<int>(params.size()) : nrequired;
    }
};

struct Function;
using Impl = PyObject* (*)(Function* fn, PyObject* const* args);
// A Star body that reads the gathered arguments where the call left them,
// with no tuple made: args[0] = self (methods only), then the n arguments,
// borrowed for the duration of the call.
using StarImpl = PyObject* (*)(Function* fn, PyObject* const* args, Py_ssize_t n);

struct FuncDef {
    Signature sig;
    const char* qualname;                   // "BaseRow._as_row_class"
    Impl impl;
    Conv conv = Conv::FastKw;
    int line = 1;                           // first source line
    const char* return_annotation = nullptr;
    const char* self_annotation = nullptr;  // methods only
    const char* traceback_name = nullptr;   // default: "<module>.<qualname>"
    StarImpl star_impl = nullptr;           // Star only: called instead of impl
    // Filled by the runtime on first use (interned names, the traceback name
    // and the code object); not to be set by module files.
    PyObject* names[kMaxParams] = {};
    PyObject* name_obj = nullptr;
    PyObject* qualname_obj = nullptr;
    PyObject* tb_name = nullptr;
    PyObject* code = nullptr;
    ModuleState* owner = nullptr;
};

// A function object.  The layout is shared by every module (checked by size
// when a module finds the type made by another).
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncDef* def;
    ModuleState* owner;
    unsigned flags;         // runtime bookkeeping (annotations not built yet)
    PyObject* scope;        // closure scope, owned (or null)
    PyObject* klass;        // extension type of a method, owned (or null)
    PyObject* call_defaults;  // defaults used by binding (tuple or null)
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;     // __defaults__ (tuple or null)
    PyObject* kwdefaults;   // __kwdefaults__ (dict or null)
    PyObject* annotations;  // dict or null
};

[[nodiscard]] PyTypeObject* function_type() noexcept;

// Make a function object of `def`.  `defaults` is the tuple of default values
// of the last optional parameters (or null), `scope` the closure scope it
// keeps, `klass` the extension type of a method (def.sig.method): its first
// argument must be an instance of it, in every calling convention.
[[nodiscard]] Ref make_function(FuncDef& def, PyObject* defaults = nullptr, PyObject* scope = nullptr,
                                PyObject* klass = nullptr) noexcept;

namespace detail {
// Nested calls of this module's function bodies, over all threads (under the
// global lock never less than the current thread's own nesting).
extern int g_call_depth;
inline constexpr int kUncheckedDepth = 8;
}  // namespace detail

// Run `body()` under the interpreter's recursion check, as the interpreter's
// own built-in functions do: native bodies that call one another (a closure
// handed to another closure, a rebound module global, a property or
// operator.methodcaller calling the function again) nest with no interpreter
// frame in between, so without it a deep enough nesting overflows the C
// stack instead of raising RecursionError.  The check costs about as much as
// a short method call, so it is made only past a few nested bodies.
template <class Body>
[[nodiscard]] inline PyObject* guarded(Body&& body) noexcept {
    const bool checked = detail::g_call_depth >= detail::kUncheckedDepth;
    if (checked && Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    ++detail::g_call_depth;
    PyObject* r = body();
    --detail::g_call_depth;
    if (checked) Py_LeaveRecursiveCall();
    return r;
}

// Run a function object's native body on arguments as its dispatcher binds
// them, under the recursion guard.  Every calling convention runs its body
// through this, and so does a module calling one of its own functions
// natively.
[[nodiscard]] inline PyObject* run_body(Function* fn, PyObject* const* args) noexcept {
    return guarded([&] { return fn->def->impl(fn, args); });
}

// make_function, then store it as a class attribute (set_type_attr).
[[nodiscard]] bool add_method(PyTypeObject* type, FuncDef& def, PyObject* defaults = nullptr) noexcept;

// make_function, then bind it as a module attribute under def.sig.name.
[[nodiscard]] bool add_function(FuncDef& def, PyObject* defaults = nullptr) noexcept;

// ---------------------------------------------------------------------------
// Argument binding, for natives that bind outside a function object (type
// slots, vectorcall of types).

struct Bound {
    PyObject* v[kMaxParams + 1];  // borrowed, or held by `keep`
    Ref keep[kMaxParams + 1];
};

// Vectorcall arguments.  out.v receives self (methods) and the parameters.
// `defaults` supplies the last optional parameters.  On failure: false with
// the TypeError of the binding rules (no traceback entry added).
[[nodiscard]] bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject* defaults, Bound& out) noexcept;

// Positional-only binding: keywords refused first, then a count other than
// the parameter count, then the conversions.
[[nodiscard]] bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames, Bound& out) noexcept;

// Tuple and dict arguments (tp_init, tp_call).  The values bound from
// `kwargs` are held in out.keep: interpreter code that the conversions or the
// native body run can reach that dict and empty it.
[[nodiscard]] bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                              PyObject* defaults, Bound& out) noexcept;

// ---------------------------------------------------------------------------
// Error texts

// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
// with the note on subclasses of built-in types when `obj` is an instance of
// a subclass of `expected`.
std::nullptr_t arg_type_error(const char* param, PyTypeObject* expected, PyObject* obj) noexcept;

// Exact-type check of a parameter; false with arg_type_error on failure.
[[nodiscard]] bool check_exact(const char* param, PyTypeObject* expected, PyObject* obj,
                               bool none_ok) noexcept;

// TypeError "Expected %.42s, got %.200s".
std::nullptr_t expected_error(const char* type_name, PyObject* obj) noexcept;

// TypeError for None given where a value that must not be None is required.
std::nullptr_t none_error(const char* what = nullptr) noexcept;

// TypeError "Cannot convert %.200s to %.200s": `obj`, made or returned where
// an instance of `expected` (or of a subclass) is required.
std::nullptr_t convert_error(PyObject* obj, PyTypeObject* expected) noexcept;

// A parameter declared int: exact int kept (new reference), number check and
// int(), else TypeError "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)".
[[nodiscard]] Ref as_int_param(const char* param, PyObject* obj) noexcept;

// TypeError "%.200s() %s (%zd given)" / "%.200s() %s" of the NoArgs and
// OneArg conventions.
std::nullptr_t count_error_simple(const char* name, const char* what, Py_ssize_t given) noexcept;

// TypeError "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
std::nullptr_t count_error(const char* name, bool exact, Py_ssize_t expected, Py_ssize_t given) noexcept;

// TypeError "%s() got an unexpected keyword argument '%U'".
std::nullptr_t unexpected_keyword(const char* name, PyObject* kw) noexcept;

// ---------------------------------------------------------------------------
// Traceback entries

// Add an entry to the exception in flight, named `funcname` (a full dotted
// name, or "iterrows"), with the module's source path and `line`.
void add_traceback(const char* funcname, int line) noexcept;
void add_traceback(PyObject* funcname, int line) noexcept;

// Add the entry of a function object's body at `line` and return null: the
// usual way out of a failing native body: `return vrt::fail(fn, 42);`
std::nullptr_t fail(Function* fn, int line) noexcept;
std::nullptr_t fail(FuncDef& def, int line) noexcept;

}  // namespace vrt
