// The native generator type: the protocol around a module's resume function.
#include "vrt/generator.hpp"

#include "support.hpp"

#include "vrt/function.hpp"

#include <cstddef>

namespace vrt {

namespace {

// Wraps a module's resume function in an object with the Python generator protocol. next, send,
// throw, close and the interpreter's am_send all lead to step, which checks the status, runs the
// body up to its next yield, return or error and records the new status. An exception to throw in
// is set as the current exception first and signalled by a null value. The body's variables live
// in the state object, which is dropped as soon as the generator finishes.
constexpr const char* kTypeAttr = "generator";

// A generator starts as kCreated, then alternates between kRunning and kSuspended, which only step
// sets, and never leaves kFinished.
enum Status : int { kCreated, kSuspended, kRunning, kFinished };

// The layout is shared by every module (checked by size when found).
struct Generator {
    PyObject_HEAD
    GenDef* def;
    // Kept per object because the code of the shared type belongs to whichever module made it
    // first, which need not be the module this generator comes from.
    void (*traceback)(PyObject* name, int line);  // of the module that made it
    PyObject* state;                               // owned until finished
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    int status;
};

PyTypeObject* g_type = nullptr;

Generator* as_gen(PyObject* o) { return reinterpret_cast<Generator*>(o); }

// This module's traceback hook, stored in the generators it makes.
void module_traceback(PyObject* name, int line) { add_traceback(name, line); }

// The status changes before the state is dropped: releasing it can run Python code that reaches
// this generator again, and that code must find it finished.
void finish(Generator* g) {
    g->status = kFinished;
    Py_CLEAR(g->state);
}

// A StopIteration leaving the body becomes RuntimeError, its cause the
// original (as for the interpreter's generators).
void convert_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* original = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject* replacement = PyErr_GetRaisedException();
    // Setting the cause and setting the context each take over a reference, so one is added for
    // the first and the owned one goes to the second.
    PyException_SetCause(replacement, Py_NewRef(original));
    PyException_SetContext(replacement, original);
    PyErr_SetRaisedException(replacement);
}

// One step of the body.  `value` is the value sent in, or null when an
// exception has been set to be thrown in.
PySendResult step(Generator* g, PyObject* value, PyObject** result) {
    *result = nullptr;
    // Reached when the body, or something it calls, resumes its own generator.
    if (g->status == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return PYGEN_ERROR;
    }
    // Sending into a finished generator reports a return of None, which send_value turns into the
    // end of the iteration.
    if (g->status == kFinished) {
        if (!value) return PYGEN_ERROR;  // thrown into a finished generator: raised as it is
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    const bool first = g->status == kCreated;
    // There is no yield expression yet that could receive the value. The status stays kCreated, so
    // the generator can still be started.
    if (first && value && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return PYGEN_ERROR;
    }
    if (first && !value) {
        // Thrown in before the body started: it never runs.
        finish(g);
        g->traceback(g->def->tb_name, g->def->line);
        return PYGEN_ERROR;
    }
    // A body that iterates another native generator resumes it with no
    // interpreter frame in between: a deep enough nesting raises
    // RecursionError here (the generator stays as it was) instead of
    // overflowing the C stack.
    if (Py_EnterRecursiveCall("")) return PYGEN_ERROR;
    // While running, nothing drops the state: clear and close leave a
    // running generator alone.
    g->status = kRunning;
    // The same struct brings the results back. resume must replace the borrowed value it was sent,
    // because afterwards call.value is taken as an owned reference or null.
    GenCall call{g->state, value, first};
    GenStep outcome = g->def->resume(call);
    Py_LeaveRecursiveCall();
    switch (outcome) {
        case GenStep::Yield:
            g->status = kSuspended;
            *result = call.value;
            return PYGEN_NEXT;
        case GenStep::Return:
            // The return value is held by call, not by the state, so it outlives finish.
            finish(g);
            *result = call.value ? call.value : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        case GenStep::Error:
            break;
    }
    Py_XDECREF(call.value);
    finish(g);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native generator failed without an exception");
    // A line of 0 falls back to the definition's line. The entry is added before the conversion,
    // so it goes to the original StopIteration, which then becomes the cause.
    g->traceback(g->def->tb_name, call.line ? call.line : g->def->line);
    convert_stop_iteration();
    return PYGEN_ERROR;
}

// StopIteration carrying a return value (a tuple is kept whole).
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The exception is built by an explicit call because PyErr_SetObject would spread a tuple over
    // the arguments: (1, 2) has to arrive as one value. If the call fails, its own exception stays
    // set.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc) PyErr_SetRaisedException(exc);
}

// next(), send() and throw(): a yielded value, or null at the end.  The end
// raises StopIteration, except for tp_iternext when the body returned None:
// there no exception signals it.
PyObject* send_value(Generator* g, PyObject* value, bool raise_at_end) {
    PyObject* result = nullptr;
    PySendResult r = step(g, value, &result);
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        if (raise_at_end || result != Py_None) set_stop_iteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

// Asking for the next item is the same as sending None.
PyObject* gen_iternext(PyObject* self) { return send_value(as_gen(self), Py_None, false); }

PyObject* gen_send(PyObject* self, PyObject* value) { return send_value(as_gen(self), value, true); }

// Lets the interpreter get a return value through PYGEN_RETURN without a StopIteration being made
// and caught.
PySendResult gen_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return step(as_gen(self), value, result);
}

// throw(value) / throw(type[, value[, traceback]]): set the exception to throw in.
[[nodiscard]] bool set_thrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Ref exc;
    if (PyExceptionClass_Check(type)) {
        // An instance of the class is thrown as it is. Otherwise the class is called: throw(E,
        // None) gives E(), throw(E, (1, 2)) gives E(1, 2) and throw(E, 5) gives E(5).
        if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            exc = Ref::borrow(value);
        } else if (!value || value == Py_None) {
            exc = own(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            exc = own(PyObject_Call(type, value, nullptr));
        } else {
            exc = own(PyObject_CallOneArg(type, value));
        }
        if (!exc) return false;
        // A class can return any object from __new__, so the result is checked before it is
        // raised.
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R", type,
                         Py_TYPE(exc.get()));
            return false;
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        exc = Ref::borrow(type);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return false;
    }
    if (tb && PyException_SetTraceback(exc.get(), tb) < 0) return false;
    PyErr_SetRaisedException(exc.release());
    return true;
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // Zero arguments give "at least 1 argument, got 0", and four give "at least 1 argument and at
    // most 3, got 4".
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument%s, got %zd",
                     nargs > 3 ? " and at most 3" : "", nargs);
        return nullptr;
    }
    // If a filter turns the warning into an exception, the call ends here and the generator is not
    // resumed.
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0) {
        return nullptr;
    }
    if (!set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr))
        return nullptr;
    return send_value(as_gen(self), nullptr, true);
}

// close(): GeneratorExit thrown in at the suspension point.
PyObject* gen_close(PyObject* self, PyObject*) {
    Generator* g = as_gen(self);
    if (g->status == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // A generator that was not started or has already finished has no suspended body to unwind, so
    // its state is simply dropped.
    if (g->status != kSuspended) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* result = nullptr;
    PySendResult r = step(g, nullptr, &result);
    // The body caught GeneratorExit and yielded again. The yielded value is dropped, and the
    // generator stays suspended.
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // A body that catches GeneratorExit and returns a value makes close() return that value.
    if (r == PYGEN_RETURN) return result;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Closes a suspended generator that is going away, so that its cleanup code runs. Other states
// need no unwinding.
void gen_finalize(PyObject* self) {
    if (as_gen(self)->status != kSuspended) return;
    // Finalizers can run while an exception is pending. It is put aside so that close starts
    // without one, and put back afterwards.
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* r = gen_close(self, nullptr);
    if (r) {
        Py_DECREF(r);
    } else {
        // Nobody can catch an exception here, so it is reported through the unraisable hook.
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_gen(self)->state);
    // __name__ and __qualname__ may be set to str subclass instances, which
    // can refer back to the generator.
    Py_VISIT(as_gen(self)->name);
    Py_VISIT(as_gen(self)->qualname);
    return 0;
}

// A running body still uses the state that step handed it, so that state is left alone. The names
// stay for the repr and the getters.
int gen_clear(PyObject* self) {
    Generator* g = as_gen(self);
    if (g->status != kRunning) finish(g);
    return 0;
}

void gen_dealloc(PyObject* self) {
    Generator* g = as_gen(self);
    // Closing can run Python code that stores a new reference to the generator. A negative result
    // says that this happened, and the object must then not be freed.
    if (g->status == kSuspended && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    // The state can still be there, for instance when the generator was never started.
    Py_CLEAR(g->state);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname); }

int set_name(PyObject* self, PyObject* value, void*) {
    return detail::set_str_slot(as_gen(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return detail::set_str_slot(as_gen(self)->qualname, value, "__qualname__ must be set to a string object");
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->status == kRunning); }
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_gen(self)->status == kSuspended);
}

PyGetSetDef g_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Generator, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// gen_throw takes an argument array and a count, which differs from PyCFunction, so it is cast by
// way of void (*)(), and METH_FASTCALL tells the interpreter the real form.
PyMethodDef g_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_am_send, reinterpret_cast<void*>(gen_am_send)},
    {Py_tp_getset, g_getset},
    {Py_tp_members, g_members},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Python code cannot instantiate the type; generators come from make_generator.
PyType_Spec g_spec = {
    "_velmora_rt.generator",
    sizeof(Generator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// As for functions, tb_name is made last and marks the definition as ready, so a failed attempt is
// repeated on the next call.
[[nodiscard]] bool prepare_def(GenDef& def) {
    if (def.tb_name) return true;
    set_field(def.name_obj, PyUnicode_InternFromString(def.name));
    set_field(def.qualname_obj, PyUnicode_FromString(def.qualname));
    if (!def.name_obj || !def.qualname_obj) return false;
    def.tb_name = PyUnicode_FromString(def.traceback_name);
    return def.tb_name != nullptr;
}

}  // namespace

PyTypeObject* generator_type() noexcept {
    // On failure g_type stays null and the next call tries again.
    if (!g_type) g_type = detail::shared_type(kTypeAttr, &g_spec, static_cast<Py_ssize_t>(sizeof(Generator)));
    return g_type;
}

// Creates a generator that has not started: the body first runs when step is called. The generator
// takes its own reference to state, and the caller keeps the one it had.
Ref make_generator(GenDef& def, PyObject* state) noexcept {
    PyTypeObject* type = generator_type();
    if (!type || !prepare_def(def)) return nullptr;
    Generator* g = PyObject_GC_New(Generator, type);
    if (!g) return nullptr;
    g->def = &def;
    g->traceback = module_traceback;
    g->state = Py_NewRef(state);
    g->name = Py_NewRef(def.name_obj);
    g->qualname = Py_NewRef(def.qualname_obj);
    g->weakreflist = nullptr;
    g->status = kCreated;
    // Tracking comes last, since the collector may visit the fields from here on.
    PyObject_GC_Track(g);
    return own(reinterpret_cast<PyObject*>(g));
}

}  // namespace vrt
