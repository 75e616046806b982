// Module start-up: create and exec in their fixed order, the module state,
// constants, cached builtins, module-global lookup, imports, and the type
// helpers used while the types are readied.
#include "vrt/module.hpp"

#include "vrt/function.hpp"

#include <cstring>
#include <string>

namespace vrt {

namespace {

// One copy of the state serves the whole process. module_init stores the definition, module_create
// binds the interpreter, module_exec fills the rest, and the lookups and imports further down read
// ns and builtins from here.
ModuleState g_state;

// Heads of the constant lists; the module file's Str and Builtin objects add
// themselves during static initialisation.
constinit Str* g_strs = nullptr;
// constinit fixes both heads to null before any dynamic initialiser runs, so an object constructed
// early in another source file cannot have its link wiped afterwards.
constinit Builtin* g_builtins = nullptr;

// These three hold owned references and stay null until ConstantTable::build() runs in exec step
// 5.
PyObject* g_empty_tuple = nullptr;
PyObject* g_empty_bytes = nullptr;
PyObject* g_empty_str = nullptr;

// The interpreter keeps the pointer that PyModuleDef_Init returns, and the definition points at
// the slots, so both need static storage.
PyModuleDef g_moduledef;
PyModuleDef_Slot g_slots[3];

}  // namespace

ModuleState& state() noexcept { return g_state; }

// The three accessors lend their object without a new reference; a caller that stores it must take
// its own.
PyObject* empty_tuple() noexcept { return g_empty_tuple; }
PyObject* empty_bytes() noexcept { return g_empty_bytes; }
PyObject* empty_str() noexcept { return g_empty_str; }

// Each object puts itself at the front, so the list runs backwards: constructing "a" and then "b"
// leaves g_strs at b, whose next_ is a.
Str::Str(const char* text) noexcept : text_(text), next_(g_strs) { g_strs = this; }
Builtin::Builtin(const char* name) noexcept : name_(name), next_(g_builtins) { g_builtins = this; }

struct ConstantTable {
    // Exec step 5: the empty objects, the interned texts, then their hashes.
    [[nodiscard]] static bool build() noexcept {
        // set_field rather than plain assignment, because an exec that follows a failed one comes
        // through here again and has to replace the objects already made.
        set_field(g_empty_tuple, PyTuple_New(0));
        set_field(g_empty_bytes, PyBytes_FromStringAndSize("", 0));
        set_field(g_empty_str, PyUnicode_FromStringAndSize("", 0));
        if (!g_empty_tuple || !g_empty_bytes || !g_empty_str) return false;
        for (Str* s = g_strs; s; s = s->next_) {
            set_field(s->obj_, PyUnicode_InternFromString(s->text_));
            if (!s->obj_) return false;
        }
        for (Str* s = g_strs; s; s = s->next_) {
            // A str remembers its hash once computed, so this pass spares later dictionary lookups
            // the work. -1 is the error result, not a possible hash.
            if (PyObject_Hash(s->obj_) == -1) return false;
        }
        return true;
    }

    // Exec step 8.
    [[nodiscard]] static bool cache_builtins(PyObject* builtins) noexcept {
        for (Builtin* b = g_builtins; b; b = b->next_) {
            PyObject* found = nullptr;
            // The call has three outcomes: negative with an exception set, zero with `found` null
            // for a missing name, and positive with a new reference, which set_field takes over
            // below.
            if (PyObject_GetOptionalAttrString(builtins, b->name_, &found) < 0) return false;
            if (!found) {
                PyErr_Format(PyExc_NameError, "name '%s' is not defined", b->name_);
                return false;
            }
            set_field(b->obj_, found);
        }
        return true;
    }
};

namespace {

// ---------------------------------------------------------------------------
// Create

// Copy one attribute of the import spec into the module dict; a missing one
// is skipped.  `only_if_not_none` is for submodule_search_locations.
[[nodiscard]] bool copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                                  bool only_if_not_none) {
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttrString(spec, from, &raw) < 0) return false;
    Ref value = own(raw);
    if (!value) return true;
    // The import system gives None here for a module that is not a package. Storing it would
    // create __path__, whose mere presence marks a package.
    if (only_if_not_none && value.is_none()) return true;
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    ModuleState& st = g_state;
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // -1 means not bound yet. The first interpreter to arrive claims the module, and a later
    // failure in exec does not undo the claim. Once interpreter 0 holds it, a create call from
    // interpreter 1 ends in ImportError.
    if (st.bound_interpreter == -1) {
        st.bound_interpreter = id;
    } else if (st.bound_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the object that exec stored, and module_exec then recognises the same
    // pointer and returns 0 without running the body again.
    if (st.module) return Py_NewRef(st.module);

    Ref name = own(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = own(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    if (!copy_spec_attr(spec, dict, "loader", "__loader__", false) ||
        !copy_spec_attr(spec, dict, "origin", "__file__", false) ||
        !copy_spec_attr(spec, dict, "parent", "__package__", false) ||
        !copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    // The state does not hold the module yet; module_exec records it in step 2, so a create call
    // without its exec leaves st.module null.
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec

[[nodiscard]] bool version_check(const ModuleDef& def) {
    // Py_Version is the running interpreter's version packed into bytes: 0x030D01F0 gives major 3
    // and minor 13. The micro version is not compared, since the binary interface holds within one
    // minor version.
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    // The result is negative when the warning filters turn the warning into an exception, and the
    // exec then fails with it.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, def.dotted_name, "does not match",
                            major, minor) == 0;
}

[[nodiscard]] bool read_debug_flag(ModuleState& st) {
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttrString(st.builtins, "__debug__", &raw) < 0) return false;
    Ref flag = own(raw);
    if (!flag) {
        PyErr_SetString(PyExc_NameError, "name '__debug__' is not defined");
        return false;
    }
    int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) return false;
    st.debug = truth != 0;
    return true;
}

[[nodiscard]] bool register_in_module_table(const ModuleState& st) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = nullptr;
    // Only the presence of the entry matters, so the reference is dropped at once. An entry
    // already there stays, even if it is a different object.
    int found = PyDict_GetItemRef(modules, st.dotted, &existing);
    Py_XDECREF(existing);
    if (found < 0) return false;
    if (found) return true;
    return PyDict_SetItem(modules, st.dotted, st.module) == 0;
}

[[nodiscard]] bool check_builtin_sizes(const ModuleState& st) {
    if (!st.def->builtin_sizes) return true;
    // The table ends at the entry whose name is null. The type that checked_type returns is
    // released straight away, as only the check counts.
    for (const BuiltinTypeSize* t = st.def->builtin_sizes; t->name; ++t) {
        if (!checked_type(st.builtins, "builtins", t->name, t->expected)) return false;
    }
    return true;
}

// Exec steps 3 to 14 (1 and 2 are in module_exec).  Returns false with an
// exception set.
[[nodiscard]] bool run_exec(ModuleState& st) {
    const ModuleDef& def = *st.def;
    // Set before anything else because global() falls back on it and steps 6, 8 and 11 read from
    // it.
    st.builtins = PyImport_ImportModule("builtins");  // 3. __builtins__
    if (!st.builtins) return false;
    if (PyObject_SetAttrString(st.module, "__builtins__", st.builtins) < 0) return false;
    if (!version_check(def)) return false;  // 4. built for another version: warn
    if (!ConstantTable::build()) return false;  // 5. constants
    // From here on a failure gets a traceback entry; module_exec tests this flag.
    st.constants_built = true;
    if (def.reads_debug_flag && !read_debug_flag(st)) return false;  // 6. __debug__
    // Done before the body runs, so an import cycle that leads back to this dotted name finds an
    // entry in the table instead of starting the import again.
    if (!register_in_module_table(st)) return false;  // 7. sys.modules entry
    if (!ConstantTable::cache_builtins(st.builtins)) return false;  // 8. cached builtins
    if (!function_type()) return false;  // 9. the function type: made here, or found
    if (def.publish_capi && !def.publish_capi()) return false;  // native function table
    if (def.ready_types && !def.ready_types()) return false;  // 10. extension types
    if (!check_builtin_sizes(st)) return false;  // 11. sizes of builtin types
    if (def.native_imports && !def.native_imports()) return false;  // 12. native imports
    if (def.body && !def.body()) return false;  // 13. module-level statements
    Ref test = own(PyDict_New());  // 14. __test__
    return test && PyDict_SetItemString(st.ns, "__test__", test.get()) == 0;
}

int module_exec(PyObject* module) {
    ModuleState& st = g_state;
    // 1. Initialised (or initialising) already: the same object is fine.
    if (st.module) {
        // This happens when module_create handed back the stored object, and also while the first
        // exec is still running.
        if (st.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.def->short_name);
        return -1;
    }
    // 2. Keep the module object and its namespace.
    st.module = Py_NewRef(module);
    // The functions made by a failed exec may outlive it (module-level code
    // can hand them out): their globals lookups keep reading its namespace
    // until another exec replaces it.
    set_field(st.ns, Py_XNewRef(PyModule_GetDict(module)));
    // The body updates this as it advances; the traceback for a failed exec reports the value it
    // has then.
    st.line = 1;
    st.constants_built = false;
    // run_exec assigns this field directly, so a reference left by a failed attempt has to be
    // dropped here or it would leak.
    set_field(st.builtins, nullptr);
    bool ok = st.ns != nullptr;
    if (ok) {
        // Both strings survive a failed attempt and are reused. They must exist before run_exec:
        // step 7 uses the dotted name as its key, and traceback entries read the filename.
        if (!st.dotted) st.dotted = PyUnicode_FromString(st.def->dotted_name);
        if (!st.filename) st.filename = PyUnicode_FromString(st.def->source_path);
        ok = st.dotted && st.filename && run_exec(st);
    }
    if (ok) return 0;
    if (st.constants_built) {
        // For the module velmora.sql._digestwalk the entry is named "init
        // velmora.sql._digestwalk".
        std::string name = std::string("init ") + st.def->dotted_name;
        add_traceback(name.c_str(), st.line);
    }
    // Clearing the module lets a later import pass the check in step 1 and start over. The
    // namespace stays, for the reason given in step 2.
    set_field(st.module, nullptr);
    return -1;
}

}  // namespace

PyObject* module_init(const ModuleDef& def) noexcept {
    // Only the address is kept, so the definition must live as long as the process.
    g_state.def = &def;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
    g_slots[2] = {0, nullptr};
    g_moduledef = {
        PyModuleDef_HEAD_INIT,
        def.short_name,  // m_name
        nullptr,         // m_doc
        0,               // m_size: all state is process-wide
        nullptr,         // m_methods
        g_slots,
        nullptr,
        nullptr,
        nullptr,
    };
    // This is multi-phase initialisation: the caller receives the definition, not a module, and
    // the interpreter calls the create and exec slots afterwards.
    return PyModuleDef_Init(&g_moduledef);
}

// ---------------------------------------------------------------------------
// Globals and imports

Ref global(PyObject* name) noexcept {
    ModuleState& st = g_state;
    PyObject* found = nullptr;
    // The namespace is searched afresh on each call, so a global that was rebound or deleted is
    // noticed, and a module global hides a builtin of the same name.
    int r = PyDict_GetItemRef(st.ns, name, &found);
    if (r > 0) return own(found);
    if (r < 0) {
        // An ordinary exception from the lookup counts as not found and the search moves on to the
        // builtins. One outside Exception, such as KeyboardInterrupt, goes to the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
    }
    if (PyObject_GetOptionalAttr(st.builtins, name, &found) < 0) return nullptr;
    if (!found) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return own(found);
}

// `result` is written only on success; false means an exception is set, not that the value is
// false.
bool global_truth(PyObject* name, bool& result) noexcept {
    Ref value = global(name);
    if (!value) return false;
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return false;
    result = truth != 0;
    return true;
}

bool set_global(PyObject* name, PyObject* value) noexcept {
    return PyDict_SetItem(g_state.ns, name, value) == 0;
}

namespace {

// The absolute name of `module` imported with `level` dots from this module.
std::string absolute_name(const char* module, int level) {
    if (level == 0) return module;
    // Each dot removes one trailing component. From velmora.sql._digestwalk, "visitors" at level 1
    // gives velmora.sql.visitors, and "" at level 2 gives velmora. With more dots than components
    // the base ends up empty.
    std::string base = g_state.def->dotted_name;
    for (int i = 0; i < level; ++i) {
        auto dot = base.rfind('.');
        base = dot == std::string::npos ? std::string() : base.substr(0, dot);
    }
    if (*module) base = base.empty() ? std::string(module) : base + "." + module;
    return base;
}

[[nodiscard]] Ref from_module_table(const std::string& name) {
    PyObject* found = nullptr;
    // A null result has two meanings, absent or failed, so a caller that must tell them apart
    // checks PyErr_Occurred().
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), name.c_str(), &found) < 0) return nullptr;
    return own(found);
}

// No object for the name, or reading it failed: ImportError replaces
// whatever error there is.
bool cannot_import(PyObject* name) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return false;
}

}  // namespace

bool import_from(const char* module, PyObject* name, int level, PyObject* asname) noexcept {
    std::string abs = absolute_name(module, level);
    Ref value;
    // Shortcut: when the source module is loaded and already has the attribute, the import
    // machinery is not entered at all.
    if (Ref loaded = from_module_table(abs)) {
        PyObject* raw = nullptr;
        if (PyObject_GetOptionalAttr(loaded.get(), name, &raw) < 0) return cannot_import(name);
        value = own(raw);
    } else if (PyErr_Occurred()) {
        return false;
    }
    if (!value) {
        // A non-empty fromlist makes the import return the named module itself rather than its
        // top-level package, and lets a package load `name` as a submodule.
        Ref fromlist = own(PyTuple_New(1));
        if (!fromlist) return false;
        // PyTuple_SET_ITEM takes over the reference, hence the new one.
        PyTuple_SET_ITEM(fromlist.get(), 0, Py_NewRef(name));
        Ref modname = own(PyUnicode_FromString(module));
        if (!modname) return false;
        Ref source = own(PyImport_ImportModuleLevelObject(modname.get(), g_state.ns, nullptr,
                                                          fromlist.get(), level));
        if (!source) return false;
        PyObject* raw = nullptr;
        int r = PyObject_GetOptionalAttr(source.get(), name, &raw);
        value = own(raw);
        // The attribute is missing, but a submodule in the middle of an import cycle can be in the
        // module table before its parent has the attribute. For `util` at level 2 the key tried is
        // velmora.util.
        if (r == 0) {
            const char* leaf = PyUnicode_AsUTF8(name);
            if (!leaf) return false;
            value = from_module_table(abs + "." + leaf);
        }
        if (!value) return cannot_import(name);
    }
    return set_global(asname ? asname : name, value.get());
}

bool import_module(PyObject* name) noexcept {
    Ref module = own(PyImport_ImportModuleLevelObject(name, g_state.ns, nullptr, nullptr, 0));
    return module && set_global(name, module.get());
}

// PyImport_ImportModule returns the last component: velmora.sql._labelmaps gives _labelmaps, not
// velmora.
Ref import_absolute(const char* name) noexcept { return own(PyImport_ImportModule(name)); }

// ---------------------------------------------------------------------------
// Types

bool set_type_attr(PyTypeObject* type, PyObject* name, PyObject* value) noexcept {
    Ref dict = own(PyType_GetDict(type));
    if (!dict || PyDict_SetItem(dict.get(), name, value) < 0) return false;
    // The write went straight into the type's dictionary, so the interpreter's method caches must
    // be told, or lookups could go on returning the old value.
    PyType_Modified(type);
    PyObject* raw = nullptr;
    // Class creation calls __set_name__ on the values in its namespace. A value added afterwards
    // misses that, so the call is made here, once the value is stored.
    if (PyObject_GetOptionalAttrString(value, "__set_name__", &raw) < 0) return false;
    Ref set_name = own(raw);
    if (!set_name) return true;
    return bool(own(PyObject_CallFunctionObjArgs(set_name.get(), reinterpret_cast<PyObject*>(type),
                                                  name, nullptr)));
}

namespace {

constexpr const char* kVtableKey = "__rt_vtable__";

// The table a type publishes in its own dictionary, or null (no exception)
// when it publishes none.
[[nodiscard]] bool own_vtable(PyTypeObject* type, void*& table) {
    table = nullptr;
    Ref dict = own(PyType_GetDict(type));
    if (!dict) return false;
    PyObject* raw = nullptr;
    // Only the type's own dictionary is read, so a table published by a base is not reported here;
    // inherited_vtable does that walk.
    if (PyDict_GetItemStringRef(dict.get(), kVtableKey, &raw) < 0) return false;
    Ref capsule = own(raw);
    if (!capsule) return true;
    // The null name has to match the one ready_type gives the capsule, as PyCapsule_GetPointer
    // compares names.
    table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (!table) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
        return false;
    }
    return true;
}

// The nearest table along a type's method resolution order.
[[nodiscard]] bool inherited_vtable(PyTypeObject* type, void*& table) {
    table = nullptr;
    PyObject* mro = type->tp_mro;
    if (!mro) return true;
    // The order starts with the type itself, so its own table wins over those of its bases.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!own_vtable(t, table)) return false;
        if (table) return true;
    }
    return true;
}

// With several bases, at most one line of bases may bring a native method
// table: two different tables cannot both be laid out at the instance's
// table pointer.
[[nodiscard]] bool check_vtable_bases(PyTypeObject* type) {
    PyObject* bases = type->tp_bases;
    if (!bases || PyTuple_GET_SIZE(bases) < 2) return true;
    void* first = nullptr;
    PyTypeObject* first_base = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bases, i));
        void* table = nullptr;
        if (!inherited_vtable(base, table)) return false;
        if (!table) continue;
        if (!first) {
            // Tables are compared by address. Two bases that both inherit R's table agree; if one
            // of them publishes a table of its own, the addresses differ and the type is refused.
            first = table;
            first_base = base;
        } else if (table != first) {
            PyErr_Format(PyExc_TypeError, "native method tables of bases '%.200s' and '%.200s' conflict",
                         first_base->tp_name, base->tp_name);
            return false;
        }
    }
    return true;
}

}  // namespace

Ref ready_type(PyType_Spec* spec, PyObject* bases, void* vtable) noexcept {
    // Needs the module that exec step 2 stored; types are readied in step 10.
    Ref type = own(PyType_FromModuleAndSpec(g_state.module, spec, bases));
    if (!type) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    if (vtable) {
        // The capsule has no destructor and holds just the address, so the table must outlive the
        // type.
        Ref capsule = own(PyCapsule_New(vtable, nullptr, nullptr));
        Ref dict = own(PyType_GetDict(t));
        if (!capsule || !dict || PyDict_SetItemString(dict.get(), kVtableKey, capsule.get()) < 0)
            return nullptr;
        PyType_Modified(t);
    }
    if (!check_vtable_bases(t)) return nullptr;
    // "velmora.sql._digestwalk.AttrInfo" is published in the module as "AttrInfo"; a name without
    // a dot is used whole.
    const char* dot = std::strrchr(spec->name, '.');
    if (PyDict_SetItemString(g_state.ns, dot ? dot + 1 : spec->name, type.get()) < 0) return nullptr;
    return type;
}

void* vtable_of(PyTypeObject* type) noexcept {
    void* table = nullptr;
    if (!own_vtable(type, table)) return nullptr;
    // own_vtable treats a missing table as no error, but callers here need one, so absence becomes
    // KeyError and a null result comes with an exception.
    if (!table) {
        Ref key = own(PyUnicode_FromString(kVtableKey));
        if (key) PyErr_SetObject(PyExc_KeyError, key.get());
    }
    return table;
}

PyObject* call_type_generic(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    // nargsf may carry a flag bit beside the count, which the macro strips.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple = own(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = own(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            // Keyword values follow the positional ones in the order of kwnames: for f(1, x=2),
            // nargs is 1 and args[1] holds 2.
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
                return nullptr;
        }
    }
    // The slot is called directly because PyObject_Call would pick the type's vectorcall again,
    // and plan_vectorcall, which falls back to this function, would recurse without end.
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

Ref checked_type(PyObject* module, const char* module_name, const char* attr,
                 Py_ssize_t expected) noexcept {
    Ref obj = own(PyObject_GetAttrString(module, attr));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
        return nullptr;
    }
    auto* t = reinterpret_cast<PyTypeObject*>(obj.get());
    Py_ssize_t item = t->tp_itemsize;
    // Small items are counted as 8 bytes to allow for alignment padding: a basic size of 24 with
    // 4-byte items gives 32, which satisfies an expected 32 but not 40.
    if (item > 0 && item < 8) item = 8;
    Py_ssize_t size = t->tp_basicsize + item;
    if (size < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility: expected "
                     "%zd bytes, found %zd",
                     module_name, attr, expected, size);
        return nullptr;
    }
    // A larger type only draws a warning, since the fields relied on still fit. The item size is
    // left out: expecting 32, a basic size of 40 warns, while 24 plus an item of 8 does not.
    if (t->tp_basicsize > expected &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility: expected "
                         "%zd bytes, found %zd",
                         module_name, attr, expected, t->tp_basicsize) < 0) {
        return nullptr;
    }
    return obj;
}

}  // namespace vrt
