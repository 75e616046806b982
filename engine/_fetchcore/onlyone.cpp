// The exactly-one-row fetching of velmora.engine._fetchcore:
// BaseResultInternal._only_one_row, with its closing rules and the host's
// NoResultFound / MultipleResultsFound.
#include "fetchcore.hpp"

namespace fetchcore {

// ---------------------------------------------------------------------------
// Exactly-one-row fetching

namespace {

// onerow(hard_close=True)
[[nodiscard]] Ref fetch_hard(PyObject* onerow) {
    PyObject* args[2] = {nullptr, Py_True};
    return own(PyObject_Vectorcall(onerow, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, g_kw_hard_close));
}

// self._soft_close(hard=True), looked up anew; the result is ignored.
[[nodiscard]] bool soft_close(PyObject* self) {
    PyObject* args[2] = {self, Py_True};
    Ref r = own(PyObject_VectorcallMethod(s__soft_close, args, 1, g_kw_hard));
    return bool(r);
}

// While alive, `exc` is the exception being handled (sys.exception()), as in
// an except clause: what is raised meanwhile gets it as its context through
// the interpreter's own chaining (no self-reference, inner contexts kept).
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept
        : item_(PyThreadState_Get()->exc_info), saved_(std::exchange(item_->exc_value, Py_NewRef(exc))) {}
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() { Py_XDECREF(std::exchange(item_->exc_value, saved_)); }

private:
    _PyErr_StackItem* item_;
    PyObject* saved_;
};

// The exception in flight leaves through `line`; the source is closed first,
// as from an except clause.  A failing close raises its own exception
// instead, chained to the first.
std::nullptr_t close_and_reraise(vrt::Function* fn, PyObject* self, int line) {
    vrt::fail(fn, line);
    PyObject* first = PyErr_GetRaisedException();
    bool closed;
    {
        Handling handling(first);
        closed = soft_close(self);
    }
    if (closed) {
        PyErr_SetRaisedException(first);
        return nullptr;
    }
    Py_DECREF(first);
    return vrt::fail(fn, kOOLoopClose);
}

// `a == b` by the truth value of its result; unlike a container's lookup it
// has no identity shortcut, so an object need not equal itself.
[[nodiscard]] int equals(PyObject* a, PyObject* b) {
    Ref result = own(PyObject_RichCompare(a, b, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// raise exc.<name>(message): raised as a raise statement does, so an
// exception that the caller is handling becomes its context.
std::nullptr_t raise_host(PyObject* name, PyObject* message) {
    Ref module = vrt::global(s_exc);
    Ref cls = module ? getattr(module.get(), name) : nullptr;
    Ref error = cls ? call1(cls.get(), message) : nullptr;
    if (!error) return nullptr;
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

}  // namespace

PyObject* only_one_row(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    const bool raise_for_second_row = args[1] == Py_True;
    const bool raise_for_none = args[2] == Py_True;
    const bool scalar = args[3] == Py_True;

    Ref onerow = getattr(self, s__fetchone_impl);
    if (!onerow) return vrt::fail(fn, kOOHook);
    Ref row = fetch_hard(onerow.get());
    if (!row) return vrt::fail(fn, kOOFetch);
    if (row.is_none()) {
        if (raise_for_none) return raise_host(s_NoResultFound, s_no_row_text), vrt::fail(fn, kOONoResult);
        Py_RETURN_NONE;
    }

    int scalar_source = 0;
    if (scalar) {
        Ref flag = getattr(self, s__source_supports_scalars);
        scalar_source = flag ? PyObject_IsTrue(flag.get()) : -1;
        if (scalar_source < 0) return vrt::fail(fn, kOOScalars);
    }
    Ref make_row;
    if (scalar_source) {
        if (PyObject_SetAttr(self, s__generate_rows, Py_False) < 0) return vrt::fail(fn, kOOGenerateRows);
        make_row = vrt::ref(Py_None);
    } else {
        Ref triple = getattr(self, s__row_getter);
        make_row = triple ? item_at(triple.get(), 0) : nullptr;
        if (!make_row) return vrt::fail(fn, kOORowGetter);
    }
    if (!make_row.is_none()) {
        row = call_maker(make_row.get(), row.get());
        if (!row) return close_and_reraise(fn, self, kOOMake);
    }

    if (raise_for_second_row) {
        Ref next_row;
        Ref state = getattr(self, s__unique_filter_state);
        int unique = state ? PyObject_IsTrue(state.get()) : -1;
        if (unique < 0) return vrt::fail(fn, kOOUniqueState);
        if (unique) {
            Ref pair = getattr(self, s__unique_strategy);
            Ref strategy = pair ? item_at(pair.get(), 1) : nullptr;
            if (!strategy) return vrt::fail(fn, kOOUniqueStrategy);
            Ref existing = strategy.is_none() ? row : call1(strategy.get(), row.get());
            if (!existing) return vrt::fail(fn, kOOExistingHash);
            for (;;) {
                next_row = fetch_hard(onerow.get());
                if (!next_row) return vrt::fail(fn, kOOLoopFetch);
                if (next_row.is_none()) {
                    next_row = vrt::global(s__NO_ROW);
                    if (!next_row) return vrt::fail(fn, kOOLoopNoRow);
                    break;
                }
                if (!make_row.is_none()) {
                    next_row = call_maker(make_row.get(), next_row.get());
                    if (!next_row) return close_and_reraise(fn, self, kOOLoopMake);
                }
                int equal;
                if (!strategy.is_none()) {
                    Ref key = call1(strategy.get(), next_row.get());
                    if (!key) return close_and_reraise(fn, self, kOOLoopCompare);
                    equal = equals(existing.get(), key.get());
                    if (equal < 0) return close_and_reraise(fn, self, kOOLoopCompare);
                } else {
                    equal = equals(row.get(), next_row.get());
                    if (equal < 0) return close_and_reraise(fn, self, kOOLoopEqual);
                }
                if (!equal) break;
            }
        } else {
            next_row = fetch_hard(onerow.get());
            if (!next_row) return vrt::fail(fn, kOOSecondFetch);
            if (next_row.is_none()) {
                next_row = vrt::global(s__NO_ROW);
                if (!next_row) return vrt::fail(fn, kOOSecondNoRow);
            }
        }
        Ref no_row = vrt::global(s__NO_ROW);
        if (!no_row) return vrt::fail(fn, kOOCheckSecond);
        if (next_row.get() != no_row.get()) {
            if (!soft_close(self)) return vrt::fail(fn, kOOCloseMultiple);
            raise_host(s_MultipleResultsFound,
                       raise_for_none ? s_multiple_exactly_text : s_multiple_one_or_none_text);
            return vrt::fail(fn, kOOMultiple);
        }
    } else if (!soft_close(self)) {
        return vrt::fail(fn, kOOClose);
    }

    if (!scalar) {
        Ref post = getattr(self, s__post_creational_filter);
        if (!post) return vrt::fail(fn, kOOPostFilter);
        if (!post.is_none()) {
            row = call1(post.get(), row.get());
            if (!row) return vrt::fail(fn, kOOFilterCall);
        }
    }
    if (scalar && !make_row.is_none()) {
        Ref first = item_at(row.get(), 0);
        return first ? first.release() : vrt::fail(fn, kOOScalarItem);
    }
    return row.release();
}

}  // namespace fetchcore
