// The function type shared by all modules: its attributes, descriptor
// behaviour, pickling by qualified name, repr and the three calling
// conventions.
//
// The type is made by the first module that needs it and kept in a support
// module in the interpreter's module table; later modules find it there and
// check its size.  Each function object carries the dispatcher of the module
// that made it (the `vectorcall` field), so binding, error texts and traceback
// entries always use the making module's own state.
#include "vrt/function.hpp"

#include "support.hpp"

#include <cstddef>
#include <cstring>

namespace vrt {

namespace detail {
int g_call_depth = 0;
}

namespace {

// Implements the callable object that stands for a native function or method. make_function
// prepares the FuncDef, fills a Function and picks a dispatcher by def.conv; on a call the
// dispatcher checks or binds the arguments and passes them to def.impl. Names, code object and
// traceback label live in the FuncDef and are shared by the functions made from it, while
// attributes that can be changed live in each Function. The dict, code object and annotations are
// built on first use. shared_type finds or creates the type that modules have in common.
constexpr unsigned kAnnotationsPending = 1u;  // annotations not built from the definition yet
constexpr unsigned kPlainParams = 2u;         // no parameter needs a check or conversion

// Filled by function_type. A failed attempt leaves it null, so the next call tries again.
PyTypeObject* g_function_type = nullptr;

Function* as_fn(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---------------------------------------------------------------------------
// Per-definition objects, made once

[[nodiscard]] bool prepare_def(FuncDef& def) {
    // tb_name is made last, so a non-null value means that the whole definition is ready. A
    // failure part-way leaves it null and the next call goes through all the steps again.
    if (def.tb_name) return true;
    ModuleState& st = state();
    def.owner = &st;
    for (size_t i = 0; i < def.sig.params.size(); ++i) {
        set_field(def.names[i], PyUnicode_InternFromString(def.sig.params[i].name));
        if (!def.names[i]) return false;
    }
    set_field(def.name_obj, PyUnicode_InternFromString(def.sig.name));
    set_field(def.qualname_obj, PyUnicode_FromString(def.qualname));
    if (!def.name_obj || !def.qualname_obj) return false;
    if (def.traceback_name) {
        def.tb_name = PyUnicode_FromString(def.traceback_name);
    } else {
        // With dotted name "pkg.mod" and qualname "C.f" the label is "pkg.mod.C.f".
        def.tb_name = PyUnicode_FromFormat("%s.%s", st.def->dotted_name, def.qualname);
    }
    return def.tb_name != nullptr;
}

// The annotation dict of a definition: parameters in order, then "return".
[[nodiscard]] Ref make_annotations(const FuncDef& def) {
    Ref d = own(PyDict_New());
    if (!d) return nullptr;
    // The values are the annotation texts as strings; nothing is evaluated.
    auto put = [&](const char* key, const char* text) {
        Ref value = own(PyUnicode_FromString(text));
        return value && PyDict_SetItemString(d.get(), key, value.get()) == 0;
    };
    // Self is not among sig.params, so it is handled on its own and goes first. Parameters without
    // an annotation get no entry.
    if (def.sig.method && def.self_annotation && !put("self", def.self_annotation)) return nullptr;
    for (const Param& p : def.sig.params) {
        if (p.annotation && !put(p.name, p.annotation)) return nullptr;
    }
    if (def.return_annotation && !put("return", def.return_annotation)) return nullptr;
    return d;
}

// __code__: argument count, parameter names, name, file and first line.
[[nodiscard]] Ref make_code(FuncDef& def) {
    if (def.code) return Ref::borrow(def.code);
    ModuleState& st = *def.owner;
    const char* file = PyUnicode_AsUTF8(st.filename);
    if (!file) return nullptr;
    Ref empty = own(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, def.sig.name, def.line)));
    if (!empty) return nullptr;
    Py_ssize_t n = static_cast<Py_ssize_t>(def.sig.params.size()) + (def.sig.method ? 1 : 0);
    Ref names = own(PyTuple_New(n));
    if (!names) return nullptr;
    Py_ssize_t k = 0;
    if (def.sig.method) {
        PyObject* self = PyUnicode_InternFromString("self");
        if (!self) return nullptr;
        PyTuple_SET_ITEM(names.get(), k++, self);
    }
    for (size_t i = 0; i < def.sig.params.size(); ++i)
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(def.names[i]));
    // `*name` and `**name` are locals, not counted as arguments.
    const bool star = def.conv == Conv::Star || def.conv == Conv::StarKw;
    const Py_ssize_t nstar = def.conv == Conv::StarKw ? 2 : star ? 1 : 0;
    Ref replace = own(PyObject_GetAttrString(empty.get(), "replace"));
    Ref kwargs = own(PyDict_New());
    Ref count = own(PyLong_FromSsize_t(n - nstar));
    Ref nlocals = own(PyLong_FromSsize_t(n));
    if (!replace || !kwargs || !count || !nlocals) return nullptr;
    if (star) {
        const int flags = reinterpret_cast<PyCodeObject*>(empty.get())->co_flags | CO_VARARGS |
                          (def.conv == Conv::StarKw ? CO_VARKEYWORDS : 0);
        Ref co_flags = own(PyLong_FromLong(flags));
        if (!co_flags || PyDict_SetItemString(kwargs.get(), "co_flags", co_flags.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(kwargs.get(), "co_argcount", count.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_nlocals", nlocals.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_varnames", names.get()) < 0 ||
        PyDict_SetItemString(kwargs.get(), "co_qualname", def.qualname_obj) < 0) {
        return nullptr;
    }
    Ref code = own(PyObject_Call(replace.get(), empty_tuple(), kwargs.get()));
    if (!code) return nullptr;
    def.code = code.newref();
    return code;
}

// ---------------------------------------------------------------------------
// Calling conventions

// A method of an extension type reads its instance's native layout: called
// through the class, its first argument must be an instance of the type (or
// of a subclass).  A function stored in a plain class (sig.method false) is
// not a method here: like an interpreter function it takes any first
// argument, and its body reads that object only by attribute access.
[[nodiscard]] bool check_instance(Function* fn, PyObject* first) {
    auto* klass = reinterpret_cast<PyTypeObject*>(fn->klass);
    // Without a class there is nothing to compare with, so any first argument passes.
    if (!klass || PyObject_TypeCheck(first, klass)) return true;
    PyErr_Format(PyExc_TypeError,
                 "%.200s() must be called with a '%.200s' instance as its first argument, not '%.200s'",
                 fn->def->sig.name, klass->tp_name, Py_TYPE(first)->tp_name);
    return false;
}

// A method's first argument: present, and an instance of its class.
[[nodiscard]] bool check_self(Function* fn, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", fn->def->sig.name, "needs an argument");
        return false;
    }
    return check_instance(fn, args[0]);
}

PyObject* call_noargs(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_fn(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool method = fn->def->sig.method;
    if (method && !check_self(fn, args, nargs)) return nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        return count_error_simple(fn->def->sig.name, "takes no keyword arguments", -1);
    Py_ssize_t given = nargs - (method ? 1 : 0);
    if (given != 0) return count_error_simple(fn->def->sig.name, "takes no arguments", given);
    return run_body(fn, method ? args : nullptr);
}

PyObject* call_onearg(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_fn(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool method = fn->def->sig.method;
    if (method && !check_self(fn, args, nargs)) return nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        return count_error_simple(fn->def->sig.name, "takes no keyword arguments", -1);
    Py_ssize_t given = nargs - (method ? 1 : 0);
    if (given != 1) return count_error_simple(fn->def->sig.name, "takes exactly one argument", given);
    return run_body(fn, args);
}

// A signature without parameters also gives true, which lets its calls take the short path in
// call_fastkw.
[[nodiscard]] bool all_any(const Signature& sig) {
    for (const Param& p : sig.params)
        if (p.kind != Kind::Any) return false;
    return true;
}

// An argument error: functions that take parameters add the entry of their
// first line; one without parameters adds none.
std::nullptr_t arg_fail(FuncDef& def) {
    return def.sig.params.empty() ? nullptr : fail(def, def.line);
}

PyObject* call_fastkw(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_fn(self);
    FuncDef& def = *fn->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Signature& sig = def.sig;
    if (sig.method && !check_self(fn, args, nargs)) return arg_fail(def);
    // Everything passed by position and nothing to convert: no copy at all.
    Py_ssize_t full = static_cast<Py_ssize_t>(sig.params.size()) + (sig.method ? 1 : 0);
    if (!kwnames && nargs == full && (fn->flags & kPlainParams)) return run_body(fn, args);
    Bound bound;
    if (!bind(sig, args, nargs, kwnames, fn->call_defaults, bound)) return arg_fail(def);
    return run_body(fn, bound.v);
}

PyObject* call_posonly(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_fn(self);
    FuncDef& def = *fn->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (def.sig.method && !check_self(fn, args, nargs)) return fail(def, def.line);
    Bound bound;
    if (!bind_positional(def.sig, args, nargs, kwnames, bound)) return fail(def, def.line);
    return run_body(fn, bound.v);
}

// `*name` (and `**name`): the positional arguments after self gathered into
// a new tuple, the keywords into a new dict or refused.
PyObject* call_star(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* fn = as_fn(self);
    FuncDef& def = *fn->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool method = def.sig.method;
    if (method && !check_self(fn, args, nargs)) return fail(def, def.line);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw && def.conv == Conv::Star) {
        unexpected_keyword(def.sig.name, PyTuple_GET_ITEM(kwnames, 0));
        return fail(def, def.line);
    }
    const Py_ssize_t off = method ? 1 : 0;
    if (def.star_impl && def.conv == Conv::Star)
        return guarded([&] { return def.star_impl(fn, args, nargs - off); });
    Ref rest = own(PyTuple_New(nargs - off));
    if (!rest) return nullptr;
    for (Py_ssize_t i = off; i < nargs; ++i) PyTuple_SET_ITEM(rest.get(), i - off, Py_NewRef(args[i]));
    Ref kw;
    if (def.conv == Conv::StarKw) {
        kw = own(PyDict_New());
        if (!kw) return nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
        }
    }
    PyObject* bound[3];
    Py_ssize_t i = 0;
    if (method) bound[i++] = args[0];
    bound[i++] = rest.get();
    bound[i] = kw.get();
    return run_body(fn, bound);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }

// Deleting the attribute arrives as a null value, which set_str_slot refuses with the same message
// as a wrong type.
int set_name(PyObject* self, PyObject* value, void*) {
    return detail::set_str_slot(as_fn(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return detail::set_str_slot(as_fn(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_module(PyObject* self, void*) {
    PyObject* m = as_fn(self)->module;
    return Py_NewRef(m ? m : Py_None);
}
// Any object is accepted, and deleting the attribute stores None.
int set_module(PyObject* self, PyObject* value, void*) {
    set_field(as_fn(self)->module, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    PyObject* d = as_fn(self)->doc;
    return Py_NewRef(d ? d : Py_None);
}
// As with __module__, deletion stores None and there is no type check.
int set_doc(PyObject* self, PyObject* value, void*) {
    set_field(as_fn(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// The function's own dict, held for one lookup or store: `fn.__dict__`
// hands it out, so a key of interpreter code can run `fn.__dict__ = {}` from
// its __eq__ in the middle of the operation and release it.  Made when the
// function has none yet (`make`); null with an exception set, or (without
// `make`) null with none when there is no dict.
[[nodiscard]] Ref own_dict(Function* fn, bool make) {
    if (!fn->dict && make) fn->dict = PyDict_New();
    return ref(fn->dict);
}

PyObject* get_dict(PyObject* self, void*) { return own_dict(as_fn(self), true).release(); }
int set_dict(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    set_field(as_fn(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_fn(self)->globals;
    return Py_NewRef(g ? g : Py_None);
}
// None is also what an interpreter function without free variables reports.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// The function keeps its own reference after the first read, next to the one in the definition.
PyObject* get_code(PyObject* self, void*) {
    Function* fn = as_fn(self);
    if (!fn->code) {
        Ref code = make_code(*fn->def);
        if (!code) return nullptr;
        fn->code = code.release();
    }
    return Py_NewRef(fn->code);
}

// False means that a warning filter turned the warning into an exception; the caller must then
// give up without storing.
[[nodiscard]] bool warn_defaults(const char* which) {
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "changing %s of a native function does not change the values that "
                            "its calls use",
                            which) == 0;
}

// __defaults__ and __kwdefaults__: None stores nothing; anything else must
// pass `check`.  Calls keep the defaults the function was made with.
int set_defaults_slot(PyObject*& slot, PyObject* value, bool (*check)(PyObject*), const char* which,
                      const char* message) {
    // From here on null stands for both None and deletion, and neither needs the type check.
    if (value == Py_None) value = nullptr;
    if (value && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The warning comes after the check and before the store, so a setter that fails leaves the
    // old value in place.
    if (!warn_defaults(which)) return -1;
    set_field(slot, Py_XNewRef(value));
    return 0;
}

// Shows the attribute's value, which starts as the same object as call_defaults and parts from it
// once __defaults__ is set.
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_fn(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(as_fn(self)->defaults, value, [](PyObject* v) { return bool(PyTuple_Check(v)); },
                             "__defaults__", "__defaults__ must be set to a tuple object");
}

// make_function leaves this field null, so it reads as None until it is set.
PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_fn(self)->kwdefaults;
    return Py_NewRef(d ? d : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_slot(as_fn(self)->kwdefaults, value, [](PyObject* v) { return bool(PyDict_Check(v)); },
                             "__kwdefaults__", "__kwdefaults__ must be set to a dict object");
}

// __annotate__ placeholder: a builtin method bound to the function that
// returns its __annotations__ whatever format it is asked for.
PyObject* annotate_placeholder(PyObject* self, PyObject*);
PyMethodDef g_annotate_def = {"__annotate__", annotate_placeholder, METH_O, nullptr};

// Both the method definition and the bound function must match, so the placeholder of another
// function counts as an ordinary callable. Identity would not do, because get_annotate makes a new
// placeholder on each read.
bool is_placeholder(PyObject* fn, PyObject* value) {
    return PyCFunction_Check(value) &&
           reinterpret_cast<PyCFunctionObject*>(value)->m_ml == &g_annotate_def &&
           PyCFunction_GET_SELF(value) == fn;
}

// The `__annotate__` entry of the function's own dict.
[[nodiscard]] bool dict_annotate(Function* fn, Ref& out) {
    out = nullptr;
    Ref dict = own_dict(fn, false);
    if (!dict) return true;
    PyObject* raw = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), "__annotate__", &raw) < 0) return false;
    out = own(raw);
    return true;
}

// The dict is stored with a reference of its own and handed out from the
// local one: releasing what the field held can run a finaliser that
// assigns `__annotate__`, which empties the field again.
PyObject* get_annotations(PyObject* self, void*) {
    Function* fn = as_fn(self);
    if (fn->flags & kAnnotationsPending) {
        Ref made = make_annotations(*fn->def);
        if (!made) return nullptr;
        fn->flags &= ~kAnnotationsPending;
        set_field(fn->annotations, made.newref());
        return made.release();
    }
    if (!fn->annotations) {
        Ref annotate;
        if (!dict_annotate(fn, annotate)) return nullptr;
        Ref result;
        if (annotate && !annotate.is_none()) {
            Ref one = own(PyLong_FromLong(1));
            if (!one) return nullptr;
            result = own(PyObject_CallOneArg(annotate.get(), one.get()));
            if (!result) return nullptr;
            if (!PyDict_Check(result.get())) {
                PyErr_SetString(PyExc_TypeError, "__annotate__ must return a dict");
                return nullptr;
            }
        } else {
            result = own(PyDict_New());
            if (!result) return nullptr;
        }
        // __annotate__ may have stored annotations of its own meanwhile.
        set_field(fn->annotations, result.newref());
        return result.release();
    }
    return Py_NewRef(fn->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    Function* fn = as_fn(self);
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Ref dict = own_dict(fn, true);
    if (!dict || PyDict_SetItemString(dict.get(), "__annotate__", Py_None) < 0) return -1;
    fn->flags &= ~kAnnotationsPending;
    set_field(fn->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* annotate_placeholder(PyObject* self, PyObject*) { return get_annotations(self, nullptr); }

PyObject* get_annotate(PyObject* self, void*) {
    Function* fn = as_fn(self);
    Ref annotate;
    if (!dict_annotate(fn, annotate)) return nullptr;
    // A stored None is returned as it is; only a missing entry leads to a placeholder.
    if (annotate) return annotate.release();
    return PyCFunction_New(&g_annotate_def, self);
}

int set_annotate(PyObject* self, PyObject* value, void*) {
    Function* fn = as_fn(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Ref dict = own_dict(fn, true);
    if (!dict) return -1;
    if (is_placeholder(self, value)) return PyDict_PopString(dict.get(), "__annotate__", nullptr) < 0 ? -1 : 0;
    if (PyDict_SetItemString(dict.get(), "__annotate__", value) < 0) return -1;
    if (value != Py_None) {
        fn->flags &= ~kAnnotationsPending;
        set_field(fn->annotations, nullptr);
    }
    return 0;
}

// The func_ names are aliases that share the accessors of the double-underscore names. Entries
// with a null setter are read-only.
PyGetSetDef g_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and takes the offsets of the dict, the weak
// reference list and the vectorcall pointer from them.
PyMemberDef g_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A string returned from __reduce__ tells pickle to store a reference by name. Loading looks it up
// in the module, so "C.f" works only while that path leads to this very function.
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyMethodDef g_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// Access through an instance gives a bound method, which puts the instance at args[0], where
// check_self expects it. Access through the class gives the function itself.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Each instance of a heap type holds a reference to its type, so the type is visited too. def and
// owner are plain pointers without a reference count.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* fn = as_fn(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->scope);
    Py_VISIT(fn->klass);
    Py_VISIT(fn->call_defaults);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->code);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->kwdefaults);
    Py_VISIT(fn->annotations);
    // A renamed function may hold a str subclass instance that refers back.
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    return 0;
}

// name and qualname are kept: the repr and the getters read them without a null test and may still
// run after the collector has cleared the object. fn_dealloc drops them.
int fn_clear(PyObject* self) {
    Function* fn = as_fn(self);
    Py_CLEAR(fn->scope);
    Py_CLEAR(fn->klass);
    Py_CLEAR(fn->call_defaults);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->kwdefaults);
    Py_CLEAR(fn->annotations);
    return 0;
}

// Untracking comes first so that the collector never meets a half-emptied object. The type pointer
// is read before the memory is freed, and the instance's reference to the type is dropped last.
void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Function* fn = as_fn(self);
    if (fn->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_getset, g_getset},
    {Py_tp_members, g_members},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.f(x) without creating a bound method,
// by passing obj as the first argument. That holds only while fn_descr_get binds in the same way.
// shared_type compares the name, the size and two of the flags with an existing type.
PyType_Spec g_spec = {
    "_velmora_rt.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

// Returns a borrowed pointer, or null with an exception set. The reference from shared_type stays
// in g_function_type.
PyTypeObject* function_type() noexcept {
    if (!g_function_type)
        g_function_type = detail::shared_type("function", &g_spec, static_cast<Py_ssize_t>(sizeof(Function)));
    return g_function_type;
}

namespace detail {

namespace {
constexpr unsigned long kSharedTypeFlags = Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
}  // namespace

// Finds or creates the type stored as attr in the support module and returns a new reference, or
// null with an exception set. Both the function and the generator type come through here, each
// with its own attribute, spec and size.
PyTypeObject* shared_type(const char* attr, PyType_Spec* spec, Py_ssize_t size) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* raw = nullptr;
    if (PyDict_GetItemStringRef(modules, kSupportModule, &raw) < 0) return nullptr;
    Ref support = own(raw);
    // The first module to get here creates the support module and enters it in sys.modules.
    if (!support) {
        support = own(PyModule_New(kSupportModule));
        if (!support || PyDict_SetItemString(modules, kSupportModule, support.get()) < 0) return nullptr;
    }
    if (PyObject_GetOptionalAttrString(support.get(), attr, &raw) < 0) return nullptr;
    if (Ref found = own(raw)) {
        Ref type = checked_type(support.get(), kSupportModule, attr, size);
        if (!type) return nullptr;
        // Interpreter code can put any class there, and one with the right
        // number of slots has the right size: the type must also be one this
        // runtime makes (its name, and flags no class statement can give).
        auto* t = reinterpret_cast<PyTypeObject*>(type.get());
        // An equal size matters because this module reads the fields at its own compiled offsets.
        // A type with another layout ends in an error instead of reads at wrong places.
        if (t->tp_basicsize != size || std::strcmp(t->tp_name, spec->name) != 0 ||
            (t->tp_flags & kSharedTypeFlags) != kSharedTypeFlags || (t->tp_flags & Py_TPFLAGS_BASETYPE)) {
            PyErr_Format(PyExc_ValueError, "%s.%s has an unexpected layout", kSupportModule, attr);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject*>(type.release());
    }
    // The support module takes its own reference, and the one released below belongs to the
    // caller.
    Ref type = own(PyType_FromSpec(spec));
    if (!type || PyModule_AddObjectRef(support.get(), attr, type.get()) < 0) return nullptr;
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Replaces an owned string field. Instances of str subclasses are accepted, and a refused value
// leaves the slot as it was.
int set_str_slot(PyObject*& slot, PyObject* value, const char* message) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    set_field(slot, Py_NewRef(value));
    return 0;
}

}  // namespace detail

Ref make_function(FuncDef& def, PyObject* defaults, PyObject* scope, PyObject* klass) noexcept {
    PyTypeObject* type = function_type();
    if (!type || !prepare_def(def)) return nullptr;
    Function* fn = PyObject_GC_New(Function, type);
    if (!fn) return nullptr;
    ModuleState& st = *def.owner;
    switch (def.conv) {
        case Conv::NoArgs: fn->vectorcall = call_noargs; break;
        case Conv::OneArg: fn->vectorcall = call_onearg; break;
        case Conv::FastKw: fn->vectorcall = call_fastkw; break;
        case Conv::PosOnly: fn->vectorcall = call_posonly; break;
        case Conv::Star:
        case Conv::StarKw: fn->vectorcall = call_star; break;
    }
    fn->def = &def;
    fn->owner = &st;
    fn->flags = kAnnotationsPending | (all_any(def.sig) ? kPlainParams : 0u);
    fn->scope = Py_XNewRef(scope);
    fn->klass = Py_XNewRef(klass);
    fn->call_defaults = Py_XNewRef(defaults);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    fn->name = Py_NewRef(def.name_obj);
    fn->qualname = Py_NewRef(def.qualname_obj);
    fn->module = Py_NewRef(st.dotted);
    fn->doc = nullptr;
    fn->globals = Py_XNewRef(st.ns);
    fn->code = nullptr;
    fn->defaults = Py_XNewRef(defaults);
    fn->kwdefaults = nullptr;
    fn->annotations = nullptr;
    PyObject_GC_Track(fn);
    return own(reinterpret_cast<PyObject*>(fn));
}

bool add_method(PyTypeObject* type, FuncDef& def, PyObject* defaults) noexcept {
    Ref fn = make_function(def, defaults, nullptr, reinterpret_cast<PyObject*>(type));
    if (!fn) return false;
    // The attribute name is the part after the last dot: "Outer.Inner.run" is stored as "run", and
    // a name without a dot is used whole.
    const char* dot = std::strrchr(def.qualname, '.');
    Ref name = own(PyUnicode_InternFromString(dot ? dot + 1 : def.qualname));
    return name && set_type_attr(type, name.get(), fn.get());
}

// name_obj is filled by make_function, so the global can be stored only after that call has
// succeeded.
bool add_function(FuncDef& def, PyObject* defaults) noexcept {
    Ref fn = make_function(def, defaults);
    return fn && set_global(def.name_obj, fn.get());
}

std::nullptr_t fail(Function* fn, int line) noexcept { return fail(*fn->def, line); }

// Adds a traceback entry to the exception already set and returns null, so a caller can write
// return fail(...) whether it returns an object pointer or a Ref.
std::nullptr_t fail(FuncDef& def, int line) noexcept {
    if (def.tb_name) {
        add_traceback(def.tb_name, line);
    } else {
        // The label has to be made while an exception is pending. That exception is set aside
        // first, and an error in making the label is cleared, so the original one always survives,
        // at worst without this entry.
        PyObject* exc = PyErr_GetRaisedException();
        Ref name = own(PyUnicode_FromFormat("%s.%s", state().def->dotted_name, def.qualname));
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        if (name) add_traceback(name.get(), line);
    }
    return nullptr;
}

}  // namespace vrt
