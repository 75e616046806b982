// The row-making strategies of velmora.engine._fetchcore: _list_map and its
// closure, BaseResultInternal._row_getter and the row makers it returns,
// with Row construction (new_row) and the processors' pass (apply_processors).
#include "fetchcore.hpp"

namespace fetchcore {

namespace {

// A new tuple of proc_size items: proc[i](row[i]), or row[i] for a None.
[[nodiscard]] Ref apply_processors(PyObject* proc, Py_ssize_t proc_size, PyObject* row) {
    // Processors run while the tuple still has empty slots, so it is built through Filling and
    // leaves only by done(), once the loop has set proc_size items.
    vrt::Filling out = vrt::Filling::tuple(proc_size);
    if (!out) return vrt::add_traceback(DOTTED "_apply_processors", kApplyProcessors), nullptr;
    // An exact tuple is read in place (it cannot change, and the caller holds
    // it); anything else, lists included, by ordinary indexing at each item.
    const Py_ssize_t in_place = PyTuple_CheckExact(row) ? PyTuple_GET_SIZE(row) : 0;
    // proc_size alone sets the length of the result: further items of a longer row are dropped.
    // With processors (None, str) the row (1, 2) becomes (1, '2'). With three processors and an
    // exact tuple of two items, in_place is 2, so i = 2 goes to item_at instead of reading past
    // the tuple's end.
    for (Py_ssize_t i = 0; i < proc_size; ++i) {
        PyObject* p = PyTuple_GET_ITEM(proc, i);
        PyObject* value;
        if (i < in_place) {
            // args[0] is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee
            // may overwrite it for a while, as a bound method does to put its self in front
            // without copying the arguments.
            PyObject* args[2] = {nullptr, PyTuple_GET_ITEM(row, i)};
            value = p == Py_None ? Py_NewRef(args[1])
                                 : PyObject_Vectorcall(p, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        } else {
            Ref item = item_at(row, i);
            // A failed item_at leaves item null, and releasing it gives a null value, so a failed
            // read and a failed processor share the exit below.
            value = item && p != Py_None ? call1(p, item.get()).release() : item.release();
        }
        if (!value) return vrt::add_traceback(DOTTED "_apply_processors", kApplyProcessorsLoop), nullptr;
        out.set(i, value);
    }
    return out.done();
}

// Row(metadata, None, key_to_index, values): the Row bound when the strategy
// was chosen, called with its four arguments on the stack.
[[nodiscard]] inline PyObject* new_row(const RowGetterScope* s, PyObject* values) {
    // None goes in the processors position, since by now the processors have run or there are
    // none. BaseRow's own __init__ then keeps an exact tuple as it is and turns other values into
    // a tuple.
    PyObject* args[5] = {nullptr, s->metadata, Py_None, s->key_to_index, values};
    return PyObject_Vectorcall(s->Row, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// _list_map

PyObject* list_map_factory(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<ListMapScope>::make();
    if (!scope) return vrt::fail(fn, kListMapInner);
    as_scope<ListMapScope>(scope.get())->fn = Py_NewRef(args[0]);
    // Worked out once per closure, so that list_map can hand it to call_maker with fn for each
    // row.
    as_scope<ListMapScope>(scope.get())->fn_body = direct_body(args[0]);
    Ref made = vrt::make_function(d_list_map, nullptr, scope.get());
    return made ? made.release() : vrt::fail(fn, kListMapInner);
}

PyObject* list_map(vrt::Function* fn, PyObject* const* args) {
    PyObject* f = scope_of<ListMapScope>(fn)->fn;
    vrt::Impl body = scope_of<ListMapScope>(fn)->fn_body;
    PyObject* rows = args[0];
    // The length is taken once, before any maker runs. Rows added to the sequence meanwhile are
    // ignored, and if it shrinks, the indexing of a missing row fails the call.
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::fail(fn, kListMapLen);
    vrt::Filling out = vrt::Filling::list(n);
    if (!out) return vrt::fail(fn, kListMapLen);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref row = item_at(rows, i);
        if (row) row = call_maker(f, body, row.get());
        if (!row) return vrt::fail(fn, kListMapLoop);
        out.set(i, row.release());
    }
    return out.done().release();
}

// ---------------------------------------------------------------------------
// Row-making strategy

PyObject* row_getter(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref scope = ScopeKind<RowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kRowGetter);
    auto* s = as_scope<RowGetterScope>(scope.get());

    // Scalar support and the logging hook are read from the real result, while the metadata and
    // _generate_rows are read from self.
    Ref real = real_result_of(self);
    if (!real) return vrt::fail(fn, kRGRealResult);
    Ref metadata = getattr(self, s__metadata);
    if (!metadata) return vrt::fail(fn, kRGMetadata);
    Ref tuple_filters = getattr(metadata.get(), s__tuplefilter);
    if (!tuple_filters) return vrt::fail(fn, kRGTupleFilter);
    // flag tells single_row how to shape its input: 0 takes the row as it is, 1 wraps a scalar in
    // a one-item tuple, 2 passes it through the tuple filter. A scalar source is tested first, so
    // its tuple filter is not applied even when the metadata has one.
    uint8_t flag = 0;
    Ref scalars = getattr(real.get(), s__source_supports_scalars);
    int is_scalar = scalars ? PyObject_IsTrue(scalars.get()) : -1;
    if (is_scalar < 0) return vrt::fail(fn, kRGScalars);
    if (is_scalar) {
        Ref generate = getattr(self, s__generate_rows);
        int gen = generate ? PyObject_IsTrue(generate.get()) : -1;
        if (gen < 0) return vrt::fail(fn, kRGGenerate);
        // A scalar source whose rows are not to be generated needs no closures, so the shared
        // triple is returned before processors, logging hook or Row are looked up.
        if (!gen) return Py_NewRef(g_none_triple);
        flag = 1;
    } else if (!tuple_filters.is_none()) {
        flag = 2;
    }

    Ref processors = getattr(metadata.get(), s__effective_processors);
    if (!processors) return vrt::fail(fn, kRGProcessors);
    if (processors.is_none()) {
        processors = vrt::ref(vrt::empty_tuple());
    } else {
        processors = getattr(metadata.get(), s__effective_processors);
        // The filter must treat processors and values alike, because apply_processors pairs them
        // by position. A filter that picks positions 2 and 0 turns the row (a, b, c) into (c, a)
        // and the processors (p, q, r) into (r, p), so c still meets r.
        if (processors && flag == 2) processors = call1(tuple_filters.get(), processors.get());
        // apply_processors reads the processors with unchecked tuple macros, and proc_size below
        // is taken the same way, so only an exact tuple may be stored.
        if (processors && !PyTuple_CheckExact(processors.get()))
            processors = own(PySequence_Tuple(processors.get()));
        if (!processors) return vrt::fail(fn, kRGProcTuple);
    }
    const Py_ssize_t proc_size = PyTuple_GET_SIZE(processors.get());

    Ref log_row = getattr(real.get(), s__row_logging_fn);
    if (!log_row) return vrt::fail(fn, kRGLogRow);
    const bool has_log_row = !log_row.is_none();
    Ref key_to_index = getattr(metadata.get(), s__key_to_index);
    if (!key_to_index) return vrt::fail(fn, kRGKeyToIndex);
    Ref row_class = vrt::global(s_Row);
    if (!row_class) return vrt::fail(fn, kRGRow);

    // The scope takes over the references only now that no lookup can fail any more, and before
    // the first closure is made. All closures of one triple that use a scope share this one.
    s->Row = row_class.release();
    s->key_to_index = key_to_index.release();
    s->log_row = log_row.release();
    s->metadata = metadata.release();
    s->processors = processors.release();
    s->tuple_filters = tuple_filters.release();
    s->proc_size = proc_size;
    s->has_log_row = has_log_row;
    s->flag = flag;

    // The triple is made once its three items exist: making them calls the
    // global _list_map, which may be interpreter code.
    if (flag != 0 || proc_size != 0 || has_log_row) {
        // single_row clears this on the first row it processes. The list maker calls the same
        // closure, so both use up the same flag.
        s->first_row = true;
        Ref single = vrt::make_function(d_single_row, nullptr, scope.get());
        Ref list_map_fn = single ? vrt::global(s__list_map) : nullptr;
        Ref make_rows = list_map_fn ? call1(list_map_fn.get(), single.get()) : nullptr;
        if (!make_rows) return vrt::fail(fn, kRGMakeRows);
        Ref interim;
        // Wrapped scalars and logged rows have no cheaper interim form, so the full maker serves
        // for both. single_interim_row is therefore made only for flag 0 or 2 without a logging
        // hook, and need not handle flag 1.
        if (flag == 1 || has_log_row) {
            interim = make_rows;
        } else {
            Ref single_interim = vrt::make_function(d_single_interim_row, nullptr, scope.get());
            // Looked up again, since the first call may have run code that rebinds the global.
            if (single_interim) list_map_fn = vrt::global(s__list_map);
            if (single_interim && list_map_fn) interim = call1(list_map_fn.get(), single_interim.get());
            if (!interim) return vrt::fail(fn, kRGMakeInterim);
        }
        PyObject* triple = PyTuple_Pack(3, single.get(), make_rows.get(), interim.get());
        return triple ? triple : vrt::fail(fn, kRGReturnFull);
    }
    // Nothing to filter, process or log: the makers only build rows. interim_rows_simple reads no
    // shared state and so gets no scope.
    Ref one = vrt::make_function(d_single_row_simple, nullptr, scope.get());
    Ref many = one ? vrt::make_function(d_many_rows_simple, nullptr, scope.get()) : nullptr;
    Ref interim = many ? vrt::make_function(d_interim_rows_simple) : nullptr;
    PyObject* triple = interim ? PyTuple_Pack(3, one.get(), many.get(), interim.get()) : nullptr;
    return triple ? triple : vrt::fail(fn, kRGReturnSimple);
}

PyObject* single_row(vrt::Function* fn, PyObject* const* args) {
    auto* s = scope_of<RowGetterScope>(fn);
    PyObject* input_row = args[0];
    Ref row;
    if (s->flag == 1) {
        row = own(PyTuple_New(1));
        if (!row) return vrt::fail(fn, kSingleRowInput);
        // PyTuple_SET_ITEM steals a reference, and input_row is only borrowed from the caller,
        // hence the new one. A scalar 5 becomes (5,).
        PyTuple_SET_ITEM(row.get(), 0, Py_NewRef(input_row));
    } else if (s->flag == 2) {
        row = call1(s->tuple_filters, input_row);
        if (!row) return vrt::fail(fn, kSingleRowInput);
    } else {
        row = vrt::ref(input_row);
    }
    if (s->proc_size != 0) {
        // The flag is cleared before the check and outside debug mode too, so the lengths are
        // compared at most once per strategy, and later rows cost one test.
        if (s->first_row) {
            s->first_row = false;
            if (vrt::debug()) {
                Py_ssize_t n = PyObject_Length(row.get());
                if (n < 0) return vrt::fail(fn, kSingleRowAssert);
                if (n != s->proc_size) {
                    PyErr_SetNone(PyExc_AssertionError);
                    return vrt::fail(fn, kSingleRowAssert);
                }
            }
        }
        row = apply_processors(s->processors, s->proc_size, row.get());
        if (!row) return vrt::fail(fn, kSingleRowApply);
    }
    Ref made = own(new_row(s, row.get()));
    if (!made) return vrt::fail(fn, kSingleRowMake);
    if (s->has_log_row) {
        // The hook's return value replaces the row, so a hook has to return the row it was given
        // or a substitute.
        made = call1(s->log_row, made.get());
        if (!made) return vrt::fail(fn, kSingleRowLog);
    }
    return made.release();
}

PyObject* single_interim_row(vrt::Function* fn, PyObject* const* args) {
    auto* s = scope_of<RowGetterScope>(fn);
    Ref row = vrt::ref(args[0]);
    if (s->flag == 2) {
        row = call1(s->tuple_filters, row.get());
        if (!row) return vrt::fail(fn, kSingleInterimFilter);
    }
    if (s->proc_size != 0) {
        // The processors' pass already yields a new exact tuple, so the conversion below is needed
        // only without processors.
        row = apply_processors(s->processors, s->proc_size, row.get());
        return row ? row.release() : vrt::fail(fn, kSingleInterimApply);
    }
    if (PyTuple_CheckExact(row.get())) return row.release();
    PyObject* t = PySequence_Tuple(row.get());
    return t ? t : vrt::fail(fn, kSingleInterimTuple);
}

PyObject* single_row_simple(vrt::Function* fn, PyObject* const* args) {
    PyObject* made = new_row(scope_of<RowGetterScope>(fn), args[0]);
    return made ? made : vrt::fail(fn, kSingleRowSimpleBody);
}

PyObject* many_rows_simple(vrt::Function* fn, PyObject* const* args) {
    const RowGetterScope* s = scope_of<RowGetterScope>(fn);
    PyObject* rows = args[0];
    Py_ssize_t n = PyObject_Length(rows);
    if (n < 0) return vrt::fail(fn, kManyRowsSimpleLen);
    vrt::Filling out = vrt::Filling::list(n);
    if (!out) return vrt::fail(fn, kManyRowsSimpleLen);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref raw = item_at(rows, i);
        PyObject* made = raw ? new_row(s, raw.get()) : nullptr;
        if (!made) return vrt::fail(fn, kManyRowsSimpleLoop);
        out.set(i, made);
    }
    return out.done().release();
}

PyObject* interim_rows_simple(vrt::Function* fn, PyObject* const* args) {
    PyObject* rows = args[0];
    // An empty sequence has no first row to inspect and is returned itself, not as a copy.
    int nonempty = PyObject_IsTrue(rows);
    if (nonempty < 0) return vrt::fail(fn, kInterimRowsSimpleTest);
    if (!nonempty) return Py_NewRef(rows);
    Ref first = item_at(rows, 0);
    if (!first) return vrt::fail(fn, kInterimRowsSimpleTest);
    // The first row decides for all: if it is an exact tuple, the caller gets the same rows object
    // back, and later rows are not looked at.
    if (PyTuple_CheckExact(first.get())) return Py_NewRef(rows);
    auto as_tuple = [](PyObject* r) -> PyObject* {
        return PyTuple_CheckExact(r) ? Py_NewRef(r) : PySequence_Tuple(r);
    };
    // An exact tuple cannot change size while its rows are converted, so the list can be made at
    // full length. Other containers, lists included, may change and are iterated instead.
    if (PyTuple_CheckExact(rows)) {
        Py_ssize_t n = PyTuple_GET_SIZE(rows);
        vrt::Filling out = vrt::Filling::list(n);
        if (!out) return vrt::fail(fn, kInterimRowsSimpleList);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* t = as_tuple(PyTuple_GET_ITEM(rows, i));
            if (!t) return vrt::fail(fn, kInterimRowsSimpleList);
            out.set(i, t);
        }
        return out.done().release();
    }
    Ref it = own(PyObject_GetIter(rows));
    Ref out = own(PyList_New(0));
    if (!it || !out) return vrt::fail(fn, kInterimRowsSimpleList);
    while (Ref r = own(PyIter_Next(it.get()))) {
        Ref t = own(as_tuple(r.get()));
        if (!t || PyList_Append(out.get(), t.get()) < 0) return vrt::fail(fn, kInterimRowsSimpleList);
    }
    // PyIter_Next returns null both at the end and on failure; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return vrt::fail(fn, kInterimRowsSimpleList);
    return out.release();
}


}  // namespace fetchcore
