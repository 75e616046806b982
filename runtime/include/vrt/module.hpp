// Module start-up frame, module state, constants and module-global lookup.
//
// Every extension module links this runtime statically (with hidden
// visibility), so each module has its own copy of the state below: one set
// per module for the whole process.
//
// A module file declares:
//   - its interned text constants:        static vrt::Str s_Row{"Row"};
//   - the builtins it caches:             static vrt::Builtin b_object{"object"};
//   - a vrt::ModuleDef with its hooks (types, native imports, body), and
//   - the exported entry:                 VRT_MODULE(_recordbase, def)
// The runtime runs create and exec in the fixed order, numbers the failure
// traceback by the line the body last announced with line(), and keeps the
// module object once initialisation has succeeded.
#pragma once

#include "vrt/ref.hpp"

#include <cstdint>

#if defined(__GNUC__)
#define VRT_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define VRT_EXPORT extern "C"
#endif

namespace vrt {

// ---------------------------------------------------------------------------
// Constants

// An interned text constant of the module.  Declare at namespace scope; the
// object exists from exec step 5 on (get() is null before that).
class Str {
public:
    explicit Str(const char* text) noexcept;
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    [[nodiscard]] const char* text() const noexcept { return text_; }

private:
    friend struct ConstantTable;
    const char* text_;
    PyObject* obj_ = nullptr;
    Str* next_ = nullptr;
};

// A builtin looked up once, at exec step 8 (NameError if the builtins lack it).
class Builtin {
public:
    explicit Builtin(const char* name) noexcept;
    Builtin(const Builtin&) = delete;
    Builtin& operator=(const Builtin&) = delete;

    [[nodiscard]] PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }

private:
    friend struct ConstantTable;
    const char* name_;
    PyObject* obj_ = nullptr;
    Builtin* next_ = nullptr;
};

// The empty tuple, bytes and str of the module's constants (exec step 5).
[[nodiscard]] PyObject* empty_tuple() noexcept;
[[nodiscard]] PyObject* empty_bytes() noexcept;
[[nodiscard]] PyObject* empty_str() noexcept;

// ---------------------------------------------------------------------------
// Module definition

struct BuiltinTypeSize {
    const char* name;     // attribute of the builtins module ("type")
    Py_ssize_t expected;  // size the module was built against
};

// The sizes of `type`, `bool` and `complex` that modules relying on them
// natively were built against.
inline constexpr BuiltinTypeSize kCoreTypeSizes[] = {{"type", 936}, {"bool", 32}, {"complex", 32}, {nullptr, 0}};

struct ModuleDef {
    const char* dotted_name;   // "velmora.engine._recordbase"
    const char* short_name;    // "_recordbase"
    const char* source_path;   // file name of traceback entries
    bool reads_debug_flag;     // exec step 6
    const BuiltinTypeSize* builtin_sizes;  // exec step 11, {nullptr, 0}-terminated (or null)

    // Hooks, each returning false with an exception set on failure.
    bool (*publish_capi)();     // before step 10 (optional)
    bool (*ready_types)();      // step 10 (optional)
    bool (*native_imports)();   // step 12 (optional)
    bool (*body)();             // step 13: the module-level statements
};

// The module state (one per module, for the whole process).
struct ModuleState {
    const ModuleDef* def = nullptr;
    int64_t bound_interpreter = -1;
    PyObject* module = nullptr;      // owned while initialising / initialised
    PyObject* ns = nullptr;          // owned: the namespace of the last exec (kept when it fails)
    PyObject* builtins = nullptr;    // owned
    PyObject* dotted = nullptr;      // owned: the dotted module name as str
    PyObject* filename = nullptr;    // owned: source path as str
    bool debug = true;               // __debug__ as read at exec
    bool constants_built = false;
    int line = 1;                    // current module-level line (init traceback)
};

[[nodiscard]] ModuleState& state() noexcept;

// Module-level statements announce their source line before they run, so that
// a failing statement is named by its line in the "init ..." traceback entry.
inline void line(int n) noexcept { state().line = n; }

// __debug__ as read once at initialisation.
[[nodiscard]] inline bool debug() noexcept { return state().debug; }

// The module's attribute dict.
[[nodiscard]] inline PyObject* ns() noexcept { return state().ns; }

// PyInit_ body: hands the module definition to the interpreter.
[[nodiscard]] PyObject* module_init(const ModuleDef& def) noexcept;

#define VRT_MODULE(short, def)                                   \
    VRT_EXPORT PyObject* PyInit_##short(void) { return ::vrt::module_init(def); }

// ---------------------------------------------------------------------------
// Module globals and imports

// Module-global lookup: namespace, then builtins, else NameError
// "name '%U' is not defined".  Returns a new reference or null.
[[nodiscard]] Ref global(PyObject* name) noexcept;

// `if NAME:` (such as `if TYPE_CHECKING:`): the global read as global() does
// and tested for truth.  False with an exception set.
[[nodiscard]] bool global_truth(PyObject* name, bool& result) noexcept;

// Bind a module attribute.
[[nodiscard]] bool set_global(PyObject* name, PyObject* value) noexcept;

// `from <module> import <name>` (one name per statement).  `module` is the
// name as written after the dots ("row", "" for `from .. import exc`), `level`
// the number of dots.  Binds the name in the namespace (as `asname` when
// given).  Returns false with ImportError "cannot import name %S" (or the
// import's own error) on failure.
[[nodiscard]] bool import_from(const char* module, PyObject* name, int level = 0,
                               PyObject* asname = nullptr) noexcept;

// `import <module>`, bound under its (single-component) name.
[[nodiscard]] bool import_module(PyObject* name) noexcept;

// Import an absolute module name, returning the module.
[[nodiscard]] Ref import_absolute(const char* name) noexcept;

// ---------------------------------------------------------------------------
// Types

// Store into a type's own dictionary: the attribute cache is invalidated and
// `__set_name__(type, name)` is called when the value has it.
[[nodiscard]] bool set_type_attr(PyTypeObject* type, PyObject* name, PyObject* value) noexcept;

// Create a type from its spec (exec step 10): ready it, publish its native
// method table (when `vtable` is not null) as an unnamed capsule under
// `__rt_vtable__`, check the tables of its bases for conflicts, and bind it as
// the module attribute of its class name.  Returns a new reference or null.
[[nodiscard]] Ref ready_type(PyType_Spec* spec, PyObject* bases = nullptr,
                             void* vtable = nullptr) noexcept;

// The native method table that a type publishes in its own dictionary (no
// inheritance): null with KeyError when the dictionary has no
// `__rt_vtable__`, the interpreter's ValueError when the entry is not an
// unnamed capsule, RuntimeError "invalid vtable found for imported type" when
// the capsule holds no table.
[[nodiscard]] void* vtable_of(PyTypeObject* type) noexcept;

// The ordinary class call, type.__call__(type, *args, **kwargs), from
// vectorcall arguments: where a type's own vectorcall finds that the class's
// __new__ or __init__ is no longer the one it was made for.
[[nodiscard]] PyObject* call_type_generic(PyObject* type, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) noexcept;

// Type-size check: the attribute `attr` of `module` must be a type of at least
// `expected` bytes (TypeError / ValueError); a larger one only warns.
[[nodiscard]] Ref checked_type(PyObject* module, const char* module_name, const char* attr,
                               Py_ssize_t expected) noexcept;

}  // namespace vrt
