// Argument binding and its error texts.
//
// bind() and bind_tuple() share one core: positional arguments first, then
// each keyword in turn, then the required-parameter check, the defaults and
// the per-parameter conversions, in that order, so that the first error a
// call meets is the one reported.
#include "vrt/function.hpp"

namespace vrt {

// Returning nullptr_t lets a caller that yields a pointer or a Ref raise and return in one
// statement. A negative `given` leaves the count out of the message; zero is still printed.
std::nullptr_t count_error_simple(const char* name, const char* what, Py_ssize_t given) noexcept {
    if (given < 0)
        PyErr_Format(PyExc_TypeError, "%.200s() %s", name, what);
    else
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", name, what, given);
    return nullptr;
}

// Covers the too-many side, hence "at most" when not exact; the too-few side is
// count_error_missing(). `%.1s` prints either "s" or nothing, so an expected count of 1 reads "1
// positional argument".
std::nullptr_t count_error(const char* name, bool exact, Py_ssize_t expected, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
                 exact ? "exactly" : "at most", expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

namespace {

std::nullptr_t count_error_missing(const char* name, bool exact, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
                 exact ? "exactly" : "at least", expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

}  // namespace

// `kw` must be a str object, because `%U` formats one directly.
std::nullptr_t unexpected_keyword(const char* name, PyObject* kw) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, kw);
    return nullptr;
}

std::nullptr_t arg_type_error(const char* param, PyTypeObject* expected, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected->tp_name, Py_TYPE(obj)->tp_name);
    // Reached for an instance of a subclass, since check_exact() has already accepted exact
    // instances. The plain message could then look contradictory, so a note explains the refusal.
    if (obj != Py_None && PyObject_TypeCheck(obj, expected)) {
        // Takes the TypeError out of the thread state so that the calls below run with no
        // exception pending. `exc` is an owned reference until PyErr_SetRaisedException() takes it
        // back.
        PyObject* exc = PyErr_GetRaisedException();
        Ref note = own(PyUnicode_FromString(
            "subclasses of built-in types are rejected here; an exact instance is required"));
        if (note) {
            Ref done = own(PyObject_CallMethod(exc, "add_note", "O", note.get()));
            // The note is optional: a failure to build or attach it is dropped so that the
            // TypeError stays the reported error.
            if (!done) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

bool check_exact(const char* param, PyTypeObject* expected, PyObject* obj, bool none_ok) noexcept {
    // Compares type identity, so an instance of a subclass fails here even though isinstance()
    // would accept it.
    if (Py_IS_TYPE(obj, expected) || (none_ok && obj == Py_None)) return true;
    arg_type_error(param, expected, obj);
    return false;
}

std::nullptr_t expected_error(const char* type_name, PyObject* obj) noexcept {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", type_name, Py_TYPE(obj)->tp_name);
    return nullptr;
}

std::nullptr_t none_error(const char* what) noexcept {
    if (what)
        PyErr_Format(PyExc_TypeError, "None was passed for '%.200s', which must not be None", what);
    else
        PyErr_SetString(PyExc_TypeError, "None was passed for an argument that must not be None");
    return nullptr;
}

std::nullptr_t convert_error(PyObject* obj, PyTypeObject* expected) noexcept {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, expected->tp_name);
    return nullptr;
}

Ref as_int_param(const char* param, PyObject* obj) noexcept {
    if (PyLong_CheckExact(obj)) return Ref::borrow(obj);
    if (PyNumber_Check(obj)) return own(PyNumber_Long(obj));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)",
                 param, "int", Py_TYPE(obj)->tp_name);
    return nullptr;
}

namespace {

PyTypeObject* exact_type_of(Kind k) {
    switch (k) {
        case Kind::Str: return &PyUnicode_Type;
        case Kind::Dict: return &PyDict_Type;
        case Kind::List: return &PyList_Type;
        case Kind::Tuple: return &PyTuple_Type;
        case Kind::Type: return &PyType_Type;
        // Any, Int and Bool have their own cases in convert() and never ask for a type. A further
        // kind needs an entry here or a case there, because check_exact() reads the name of the
        // expected type when it refuses a value.
        default: return nullptr;
    }
}

// Index of the parameter a keyword names.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // `key` must already be known to be a str, which bind_core() checks before calling.
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) return i;
    }
    return -1;
}

// Converts the bound values in place, in declaration order, stopping at the first failure. Every
// parameter slot from `off` on must be filled beforehand; a method's slot 0 is left untouched. Int
// and Bool conversions can run Python code through the argument's own methods.
[[nodiscard]] bool convert(const Signature& sig, Bound& out, Py_ssize_t off) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = sig.params[i];
        PyObject*& v = out.v[off + i];
        switch (p.kind) {
            case Kind::Any: break;
            case Kind::Int: {
                if (p.none_ok && v == Py_None) break;
                Ref as_int = as_int_param(p.name, v);
                if (!as_int) return false;
                v = as_int.get();
                // `v` is only a borrowed pointer, so the converted int needs an owner in `out`;
                // without it the object could be freed at the end of this case.
                out.keep[off + i] = std::move(as_int);
                break;
            }
            case Kind::Bool: {
                int truth = PyObject_IsTrue(v);
                if (truth < 0) return false;
                v = truth ? Py_True : Py_False;
                break;
            }
            default:
                if (!check_exact(p.name, exact_type_of(p.kind), v, p.none_ok)) return false;
        }
    }
    return true;
}

// The core: `kwn`/`kwv` are the keyword names and values (nkw of them).
// `kw_from_mapping`: they were taken from a dict, which interpreter code can
// reach (gc.get_referrers) and empty while the conversions below or the
// native body run, so every value bound from it is held in `out.keep`.
// Vectorcall keywords sit in the caller's argument array, which holds them.
[[nodiscard]] bool bind_core(const Signature& sig, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* const* kwn, PyObject* const* kwv,
                             Py_ssize_t nkw, bool kw_from_mapping, PyObject* defaults, Bound& out) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    const Py_ssize_t required = sig.required();
    Py_ssize_t off = 0;
    if (sig.method) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", sig.name, "needs an argument");
            return false;
        }
        out.v[0] = args[0];
        ++args;
        --nargs;
        off = 1;
    }
    if (nargs > n) {
        count_error(sig.name, required == n, n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out.v[off + i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = kwn[k];
        if (!PyUnicode_Check(key)) {
            if (kw_from_mapping)
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            else
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        Py_ssize_t j = find_param(sig, key);
        if (j < 0) {
            unexpected_keyword(sig.name, key);
            return false;
        }
        if (out.v[off + j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        out.v[off + j] = kwv[k];
        if (kw_from_mapping) out.keep[off + j] = ref(kwv[k]);
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out.v[off + i]) {
            Py_ssize_t bound = 0;
            while (bound < n && out.v[off + bound]) ++bound;
            count_error_missing(sig.name, required == n, required, bound);
            return false;
        }
    }
    for (Py_ssize_t i = required; i < n; ++i) {
        if (!out.v[off + i]) {
            Py_ssize_t d = i - required;
            if (!defaults || d >= PyTuple_GET_SIZE(defaults)) {
                PyErr_Format(PyExc_SystemError, "%.200s(): no default for '%s'", sig.name,
                             sig.params[i].name);
                return false;
            }
            out.v[off + i] = PyTuple_GET_ITEM(defaults, d);
        }
    }
    return convert(sig, out, off);
}

}  // namespace

// Expects the vectorcall layout: `nargs` is the plain positional count, self included, and the
// keyword values follow the positionals in `args`, in the order of `kwnames`.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* defaults, Bound& out) noexcept {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* kwn = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
    return bind_core(sig, args, nargs, kwn, args + nargs, nkw, false, defaults, out);
}

// For signatures where each parameter must be passed by position: no defaults are consulted, and
// an empty `kwnames` tuple counts as no keywords.
bool bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Bound& out) noexcept {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        unexpected_keyword(sig.name, PyTuple_GET_ITEM(kwnames, 0));
        return false;
    }
    const Py_ssize_t off = sig.method ? 1 : 0;
    const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
    if (sig.method && nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", sig.name, "needs an argument");
        return false;
    }
    // A method with 2 parameters needs nargs == 3; the message leaves self out of both numbers.
    if (nargs - off != n) {
        count_error(sig.name, true, n, nargs - off);
        return false;
    }
    // Self is copied along with the rest, which gives the same slot layout as bind_core().
    for (Py_ssize_t i = 0; i < nargs; ++i) out.v[i] = args[i];
    return convert(sig, out, off);
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject* defaults,
                Bound& out) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* pos = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return bind_core(sig, pos, nargs, nullptr, nullptr, 0, true, defaults, out);
    // Names and values borrowed from the dict only while they are bound (no
    // interpreter code runs in between); bind_core holds every value it binds.
    constexpr Py_ssize_t kStack = 16;
    PyObject* stack[2 * kStack] = {};
    PyObject** heap = nullptr;
    PyObject** items = stack;
    // One array holds the names in its first nkw entries and the values after them: 3 keywords use
    // 0 to 2 and 3 to 5. Up to 16 keywords fit the stack's 32 entries; 17 need a heap block of 34.
    if (nkw > kStack) {
        heap = PyMem_New(PyObject*, static_cast<size_t>(2 * nkw));
        if (!heap) {
            PyErr_NoMemory();
            return false;
        }
        items = heap;
    }
    Py_ssize_t it = 0, k = 0;
    PyObject *key, *value;
    while (k < nkw && PyDict_Next(kwargs, &it, &key, &value)) {
        items[k] = key;
        items[nkw + k] = value;
        ++k;
    }
    bool ok = bind_core(sig, pos, nargs, items, items + nkw, k, true, defaults, out);
    // Can be freed on success too, since `out` holds the object pointers themselves and none into
    // this array. With the stack array in use `heap` is null, which PyMem_Free() ignores.
    PyMem_Free(heap);
    return ok;
}

}  // namespace vrt
