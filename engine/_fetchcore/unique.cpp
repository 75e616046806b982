// The uniqueness strategy of velmora.engine._fetchcore:
// BaseResultInternal._unique_strategy, the reading of it by the getters, and
// the appending of the rows not yet seen (apply_unique_strategy).
#include "fetchcore.hpp"

namespace fetchcore {

// Appends to `out` the rows whose keys are not in `uniques` yet, adding the
// keys; returns `out` (a new reference to it).  `uniques` is an exact set.
[[nodiscard]] Ref apply_unique_strategy(PyObject* rows, PyObject* out, PyObject* uniques,
                                        PyObject* strategy) {
    constexpr const char* where = DOTTED "_apply_unique_strategy";
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::add_traceback(where, kApplyUniqueLen), nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = item_at(rows, i);
        if (!row) return vrt::add_traceback(where, kApplyUniqueLoop), nullptr;
        // Without a strategy the row is its own key and must be hashable. With one, only the key
        // goes into the set, while the row itself goes to out.
        Ref key = strategy == Py_None ? row : call1(strategy, row.get());
        if (!key) return vrt::add_traceback(where, kApplyUniqueKey), nullptr;
        int seen = uniques_contain(uniques, key.get());
        if (seen < 0) return vrt::add_traceback(where, kApplyUniqueContains), nullptr;
        if (seen) continue;
        // The key is added at once, so duplicates within this batch are dropped as well as those
        // of earlier calls with the same set. If the key is the first item and the set starts
        // empty, the rows (1, 'a'), (1, 'b'), (2, 'c') leave (1, 'a') and (2, 'c') in out and 1
        // and 2 in the set.
        if (PySet_Add(uniques, key.get()) < 0) return vrt::add_traceback(where, kApplyUniqueAdd), nullptr;
        if (PyList_Append(out, row.get()) < 0) return vrt::add_traceback(where, kApplyUniqueAppend), nullptr;
    }
    return vrt::ref(out);
}

// ---------------------------------------------------------------------------
// Uniqueness strategy

PyObject* unique_strategy(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // A None state means that no unique filter is in force. Debug mode reports that as an
    // AssertionError; otherwise the unpacking below has to fail on it.
    if (vrt::debug()) {
        Ref state = getattr(self, s__unique_filter_state);
        if (!state) return vrt::fail(fn, kUSAssert);
        if (state.is_none()) {
            PyErr_SetNone(PyExc_AssertionError);
            return vrt::fail(fn, kUSAssert);
        }
    }
    Ref state = getattr(self, s__unique_filter_state);
    Ref uniques, strategy;
    if (!state || !vrt::unpack2(state.get(), uniques, strategy)) return vrt::fail(fn, kUSUnpack);
    // A strategy given in the state is used unchanged. One is derived from the metadata only for
    // None, and it stays None, so that rows are their own keys, when the metadata has no
    // _create_unique_filters.
    if (strategy.is_none()) {
        Ref metadata = getattr(self, s__metadata);
        Ref create = metadata ? getattr(metadata.get(), s__create_unique_filters) : nullptr;
        if (!create) return vrt::fail(fn, kUSMetadata);
        if (!create.is_none()) {
            Ref real = real_result_of(self);
            if (!real) return vrt::fail(fn, kUSRealResult);
            Ref cast = vrt::global(s_cast);
            if (cast) {
                PyObject* cargs[3] = {nullptr, s_result_any, real.get()};
                // The cast is a real call through the module's global, and what it returns is used
                // as the real result from here on.
                real = own(PyObject_Vectorcall(cast.get(), cargs + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
            }
            if (!cast || !real) return vrt::fail(fn, kUSCast);
            metadata = getattr(self, s__metadata);
            Ref filters = metadata ? own(PyObject_CallMethodOneArg(metadata.get(), s__create_unique_filters,
                                                                   real.get()))
                                   : nullptr;
            if (!filters) return vrt::fail(fn, kUSCreate);
            Ref scalars = getattr(real.get(), s__source_supports_scalars);
            int scalar_values = scalars ? PyObject_IsTrue(scalars.get()) : -1;
            // _generate_rows matters only for a scalar source. The outcome is 1 when the values
            // stay bare scalars, 0 when there are rows, and -1 on an error from either lookup;
            // row_getter makes the same distinction.
            if (scalar_values > 0) {
                Ref generate = getattr(self, s__generate_rows);
                int gen = generate ? PyObject_IsTrue(generate.get()) : -1;
                scalar_values = gen < 0 ? -1 : !gen;
            }
            if (scalar_values < 0) return vrt::fail(fn, kUSScalars);
            if (scalar_values) {
                // A bare scalar has a single value, so the first filter is applied to it directly.
                strategy = item_at(filters.get(), 0);
                if (!strategy) return vrt::fail(fn, kUSFirstFilter);
            } else {
                metadata = getattr(self, s__metadata);
                Ref tuple_filter = metadata ? getattr(metadata.get(), s__tuplefilter) : nullptr;
                if (!tuple_filter) return vrt::fail(fn, kUSTupleFilter);
                // The filters are reordered just as the row's values are, so that filter i still
                // belongs to value i.
                if (!tuple_filter.is_none()) {
                    metadata = getattr(self, s__metadata);
                    if (metadata)
                        filters = own(PyObject_CallMethodOneArg(metadata.get(), s__tuplefilter, filters.get()));
                    if (!metadata || !filters) return vrt::fail(fn, kUSTupleFilter);
                }
                Ref op = vrt::global(s_operator);
                Ref methodcaller = op ? getattr(op.get(), s_methodcaller) : nullptr;
                if (methodcaller) {
                    // The strategy becomes operator.methodcaller(name, filters): calling it with a
                    // row calls that method on the row with the filters, so it works only on rows
                    // that have the method.
                    PyObject* margs[3] = {nullptr, s__filter_on_values, filters.get()};
                    strategy = own(PyObject_Vectorcall(methodcaller.get(), margs + 1,
                                                       2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                }
                if (!methodcaller || !strategy) return vrt::fail(fn, kUSMethodCaller);
            }
        }
    }
    // The pair carries the state's own uniques object, not a copy, so keys added by
    // apply_unique_strategy are seen through the state too. A derived strategy is not written back
    // to the state here.
    PyObject* pair = PyTuple_Pack(2, uniques.get(), strategy.get());
    return pair ? pair : vrt::fail(fn, kUSReturn);
}

// self._unique_strategy unpacked, uniques checked to be a set or None.
[[nodiscard]] bool read_unique_strategy(PyObject* self, Ref& uniques, Ref& strategy) {
    // On false an exception is pending. Both outputs may already be filled by then, as when
    // check_uniques refuses the first, so callers must go by the result alone.
    Ref pair = getattr(self, s__unique_strategy);
    return pair && vrt::unpack2(pair.get(), uniques, strategy) && check_uniques(uniques.get());
}

}  // namespace fetchcore
