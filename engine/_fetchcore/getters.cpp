// The getters of velmora.engine._fetchcore: iterrows (a native generator),
// onerow and manyrows, plain or uniquing, with _iter_impl/_next_impl, and the
// all-rows fetching (_allrows, _raw_all_tuples).
#include "fetchcore.hpp"

namespace fetchcore {

// ---------------------------------------------------------------------------
// Iterator and one-row getters

namespace {

// make_row and the post-creation filter, then the plain variant or (state
// not None) the uniquing one with its set and key function.
[[nodiscard]] PyObject* build_getter(vrt::Function* fn, PyObject* self, Ref scope, GetterScope* s,
                                     FuncDef& plain, FuncDef& unique, const int lines[4]) {
    // The attribute holds a triple of row makers: slot 0 makes one row, slot 1 a list of rows
    // (manyrow_getter, allrows), slot 2 interim rows (raw_all_tuples). A failed attribute read and
    // a failed index share one line number.
    Ref triple = getattr(self, s__row_getter);
    Ref make_row = triple ? item_at(triple.get(), 0) : nullptr;
    if (!make_row) return vrt::fail(fn, lines[0]);
    // The body must be looked up before release() empties make_row. It is null for None and for
    // callables from elsewhere, and call_maker then falls back to an ordinary call.
    s->make_row_body = direct_body(make_row.get());
    s->make_row = make_row.release();
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, lines[1]);
    s->post_creational_filter = post.release();
    Ref state = getattr(self, s__unique_filter_state);
    if (!state) return vrt::fail(fn, lines[2]);
    FuncDef* def = &plain;
    // Only None selects the plain variant here. manyrow_getter tests truth instead, so a false but
    // non-None state is treated differently there.
    if (!state.is_none()) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, lines[3]);
        // The set lives in the scope, not in a single call, so the closure made below remembers
        // the keys it has met from one call to the next.
        s->uniques = uniques.release();
        s->strategy = strategy.release();
        def = &unique;
    }
    Ref made = vrt::make_function(*def, nullptr, scope.get());
    // Either variant reports a failure one line after the strategy line: 166 + 1 = 167 for the
    // iterator getter, 213 + 1 = 214 for the one-row getter.
    return made ? made.release() : vrt::fail(fn, lines[3] + 1);
}

}  // namespace

PyObject* iterator_getter(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<IteratorGetterScope>::make();
    if (!scope) return vrt::fail(fn, kIteratorGetter);
    // The order must follow the steps of build_getter: row getter, post-creation filter, unique
    // state, unique strategy.
    static constexpr int lines[4] = {kIGRowGetter, kIGPostFilter, kIGUniqueState, kIGUniqueStrategy};
    // The cast to the shared base works because the derived scope adds no fields; it exists to
    // have its own type object and free list.
    return build_getter(fn, args[0], scope, as_scope<GetterScope>(scope.get()), d_iterrows_plain,
                        d_iterrows_unique, lines);
}

PyObject* onerow_getter(vrt::Function* fn, PyObject* const* args) {
    Ref scope = ScopeKind<OnerowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kOnerowGetter);
    static constexpr int lines[4] = {kOGRowGetter, kOGPostFilter, kOGUniqueState, kOGUniqueStrategy};
    return build_getter(fn, args[0], scope, as_scope<GetterScope>(scope.get()), d_onerow_plain,
                        d_onerow_unique, lines);
}

namespace {

// The body of iterrows, run one step per resume.
template <bool Unique>
vrt::GenStep iterrows_resume(vrt::GenCall& c) {
    auto* g = as_scope<IterrowsScope>(c.state);
    const int fetch_line = Unique ? kIterUFetch : kIterPFetch;
    auto error = [&c](int line) {
        c.line = line;
        return vrt::GenStep::Error;
    };
    // A null sent value means an exception is already set, so only the yield's line has to be
    // recorded before the generator ends with that error.
    if (!c.sent) return error(Unique ? kIterUYield : kIterPYield);  // thrown in at the yield
    // The fetch waits for the first resume, so creating the generator neither touches the source
    // nor raises its errors.
    if (c.first) {
        Ref source = call_method0(g->self, s__fetchiter_impl);
        if (!source) return error(fetch_line);
        // Only exact lists and tuples are walked by index. A subclass may define its own __iter__,
        // so it goes through the iterator protocol.
        if (PyList_CheckExact(source.get()) || PyTuple_CheckExact(source.get())) {
            g->by_index = true;
        } else {
            source = own(PyObject_GetIter(source.get()));
            if (!source) return error(fetch_line);
        }
        // From here the scope owns the source, which keeps it alive while the generator is
        // suspended and lets the collector visit it.
        g->source = source.release();
    }
    const auto* o = as_scope<GetterScope>(g->outer);
    for (;;) {
        Ref raw;
        if (g->by_index) {
            // The size is read again at each step because a list can change between resumes:
            // appended rows are still produced, and a list that shrank below the index ends the
            // loop.
            if (g->index >= Py_SIZE(g->source)) return vrt::GenStep::Return;
            // A new reference is needed, since the row maker may run code that removes this row
            // from the list.
            raw = vrt::ref(PySequence_Fast_GET_ITEM(g->source, g->index));
            // Advancing before the row is made lets the continue for a duplicate go straight on to
            // the next raw row.
            ++g->index;
        } else {
            raw = own(PyIter_Next(g->source));
            // PyIter_Next returns null both at the end and on failure; only the pending exception
            // tells them apart.
            if (!raw) return PyErr_Occurred() ? error(fetch_line) : vrt::GenStep::Return;
        }
        // Without a maker the raw row itself moves into row, leaving raw empty, so raw must not be
        // used after this point.
        Ref row = o->make_row == Py_None ? std::move(raw) : call_maker(o->make_row, o->make_row_body, raw.get());
        if (!row) return error(Unique ? kIterUMake : kIterPMake);
        if constexpr (Unique) {
            // With no strategy the made row is its own key. For made rows 3, 5, 3 the third finds
            // its key in the set and is skipped within the same resume, so the generator yields 3
            // and 5.
            Ref hashed = o->strategy == Py_None ? row : call1(o->strategy, row.get());
            if (!hashed) return error(kIterUHash);
            int seen = uniques_contain(o->uniques, hashed.get());
            if (seen < 0) return error(kIterUContains);
            if (seen) continue;
            // The key is recorded before the post-creation filter runs. Uniqueness therefore
            // concerns made rows: two different rows that the filter turns into equal values are
            // both yielded.
            if (PySet_Add(o->uniques, hashed.get()) < 0) return error(kIterUAdd);
        }
        if (o->post_creational_filter != Py_None) {
            row = call1(o->post_creational_filter, row.get());
            if (!row) return error(Unique ? kIterUFilter : kIterPFilter);
        }
        c.value = row.release();
        return vrt::GenStep::Yield;
    }
}

// Both definitions carry the same name and qualified name, so the variants differ in their first
// line and the instantiated body only.
vrt::GenDef g_iterrows_unique{"iterrows", ITERROWS_QUAL, "iterrows", kIterrowsUnique, iterrows_resume<true>};
vrt::GenDef g_iterrows_plain{"iterrows", ITERROWS_QUAL, "iterrows", kIterrowsPlain, iterrows_resume<false>};

template <class S>
[[nodiscard]] PyObject* start_iterrows(vrt::Function* fn, PyObject* self, vrt::GenDef& def) {
    Ref scope = ScopeKind<S>::make();
    if (!scope) return vrt::fail(fn, def.line);
    auto* g = as_scope<IterrowsScope>(scope.get());
    // The generator holds its own reference to the getter's scope, because it can outlive the
    // closure that started it. The remaining fields rely on make() giving zeroed memory: no
    // source, index 0, by_index false.
    g->outer = Py_NewRef(fn->scope);
    g->self = Py_NewRef(self);
    Ref gen = vrt::make_generator(def, scope.get());
    return gen ? gen.release() : vrt::fail(fn, def.line);
}

}  // namespace

PyObject* iterrows_unique(vrt::Function* fn, PyObject* const* args) {
    return start_iterrows<IterrowsUniqueScope>(fn, args[0], g_iterrows_unique);
}
PyObject* iterrows_plain(vrt::Function* fn, PyObject* const* args) {
    return start_iterrows<IterrowsPlainScope>(fn, args[0], g_iterrows_plain);
}

PyObject* onerow_plain(vrt::Function* fn, PyObject* const* args) {
    const GetterScope* s = scope_of<GetterScope>(fn);
    Ref raw = call_method0(args[0], s__fetchone_impl);
    if (!raw) return vrt::fail(fn, kOnePFetch);
    // None from _fetchone_impl means there are no more rows. It is turned into the _NO_ROW marker,
    // so that a made or filtered row that happens to be None stays distinct from the end.
    if (raw.is_none()) {
        Ref no_row = vrt::global(s__NO_ROW);
        return no_row ? no_row.release() : vrt::fail(fn, kOnePNoRow);
    }
    Ref row = s->make_row == Py_None ? std::move(raw) : call_maker(s->make_row, s->make_row_body, raw.get());
    if (!row) return vrt::fail(fn, kOnePMake);
    if (s->post_creational_filter != Py_None) {
        row = call1(s->post_creational_filter, row.get());
        if (!row) return vrt::fail(fn, kOnePFilter);
    }
    return row.release();
}

// Fetches until a row with an unseen key turns up or the source runs out. With made rows 3, 3, 5
// and no strategy, the first call returns 3, the second skips the repeat and returns 5, and the
// third returns _NO_ROW.
PyObject* onerow_unique(vrt::Function* fn, PyObject* const* args) {
    const GetterScope* s = scope_of<GetterScope>(fn);
    for (;;) {
        Ref raw = call_method0(args[0], s__fetchone_impl);
        if (!raw) return vrt::fail(fn, kOneUFetch);
        if (raw.is_none()) {
            Ref no_row = vrt::global(s__NO_ROW);
            return no_row ? no_row.release() : vrt::fail(fn, kOneUNoRow);
        }
        Ref row = s->make_row == Py_None ? std::move(raw) : call_maker(s->make_row, s->make_row_body, raw.get());
        if (!row) return vrt::fail(fn, kOneUMake);
        Ref hashed = s->strategy == Py_None ? row : call1(s->strategy, row.get());
        if (!hashed) return vrt::fail(fn, kOneUHash);
        int seen = uniques_contain(s->uniques, hashed.get());
        if (seen < 0) return vrt::fail(fn, kOneUContains);
        if (seen) continue;
        // The key is added before the filter runs, so a row whose filter raises still counts as
        // seen on the next call.
        if (PySet_Add(s->uniques, hashed.get()) < 0) return vrt::fail(fn, kOneUAdd);
        if (s->post_creational_filter != Py_None) {
            row = call1(s->post_creational_filter, row.get());
            if (!row) return vrt::fail(fn, kOneUFilter);
        }
        return row.release();
    }
}

PyObject* iter_impl(vrt::Function* fn, PyObject* const* args) {
    // The first entry is the object the attribute is looked up on, the second the argument passed,
    // as in self._iterator_getter(self): the attribute yields a closure that takes the result
    // explicitly.
    PyObject* margs[2] = {args[0], args[0]};
    PyObject* r = PyObject_VectorcallMethod(s__iterator_getter, margs, 2, nullptr);
    return r ? r : vrt::fail(fn, kIterImplBody);
}

PyObject* next_impl(vrt::Function* fn, PyObject* const* args) {
    PyObject* margs[2] = {args[0], args[0]};
    Ref row = own(PyObject_VectorcallMethod(s__onerow_getter, margs, 2, nullptr));
    if (!row) return vrt::fail(fn, kNextImplBody);
    Ref no_row = vrt::global(s__NO_ROW);
    if (!no_row) return vrt::fail(fn, kNextImplNoRow);
    // The comparison is by identity, so a row equal to the marker, or None, is returned as an
    // ordinary row and only the marker itself becomes StopIteration.
    if (row.get() == no_row.get()) {
        PyErr_SetNone(PyExc_StopIteration);
        return vrt::fail(fn, kNextImplNoRow);
    }
    return row.release();
}

// ---------------------------------------------------------------------------
// Many-rows getter


PyObject* manyrow_getter(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref scope = ScopeKind<ManyrowGetterScope>::make();
    if (!scope) return vrt::fail(fn, kManyrowGetter);
    auto* s = as_scope<ManyrowGetterScope>(scope.get());
    Ref triple = getattr(self, s__row_getter);
    // Slot 1 takes a whole batch in one call, unlike the single-row maker that build_getter picks
    // from slot 0.
    Ref make_rows = triple ? item_at(triple.get(), 1) : nullptr;
    if (!make_rows) return vrt::fail(fn, kMGRowGetter);
    s->make_rows_body = direct_body(make_rows.get());
    s->make_rows = make_rows.release();
    Ref real = real_result_of(self);
    if (!real) return vrt::fail(fn, kMGRealResult);
    // The batch size comes from the real result, while the filter and the unique state below are
    // read from self. It is captured now, so the closure keeps this value even if the attribute is
    // changed later.
    Ref yield_per = getattr(real.get(), s__yield_per);
    if (!yield_per) return vrt::fail(fn, kMGYieldPer);
    s->yield_per = yield_per.release();
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, kMGPostFilter);
    s->post_creational_filter = post.release();
    Ref state = getattr(self, s__unique_filter_state);
    // A missing attribute and a failing truth test both become -1 and share one error path.
    int unique = state ? PyObject_IsTrue(state.get()) : -1;
    if (unique < 0) return vrt::fail(fn, kMGUniqueState);
    FuncDef* def = &d_manyrows_plain;
    if (unique) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, kMGUniqueStrategy);
        s->uniques = uniques.release();
        s->strategy = strategy.release();
        def = &d_manyrows_unique;
    }
    Ref made = vrt::make_function(*def, nullptr, scope.get());
    if (!made) return vrt::fail(fn, kMGUniqueStrategy + 1);
    return made.release();
}

PyObject* manyrows_plain(vrt::Function* fn, PyObject* const* args) {
    const ManyrowGetterScope* s = scope_of<ManyrowGetterScope>(fn);
    PyObject* self = args[0];
    Ref num = vrt::ref(args[1]);
    // An omitted size falls back to the captured yield_per. That may be None as well, and None is
    // then passed on to _fetchmany_impl.
    if (num.is_none()) {
        num = as_batch_size(s->yield_per);
        if (!num) return vrt::fail(fn, kManyPYieldPer);
    }
    PyObject* margs[2] = {self, num.get()};
    Ref rows = own(PyObject_VectorcallMethod(s__fetchmany_impl, margs, 2, nullptr));
    if (!rows) return vrt::fail(fn, kManyPFetch);
    if (s->make_rows != Py_None) {
        rows = call_maker(s->make_rows, s->make_rows_body, rows.get());
        if (!rows) return vrt::fail(fn, kManyPMake);
    }
    if (s->post_creational_filter != Py_None) {
        rows = map_list(s->post_creational_filter, rows.get());
        if (!rows) return vrt::fail(fn, kManyPFilter);
    }
    return rows.release();
}

namespace {

// num - len(collect)
[[nodiscard]] Ref remaining(PyObject* num, PyObject* collect) {
    // The subtraction goes through the number protocol because num is whatever the caller passed.
    // With num 10 and 7 rows collected, 3 are still required.
    Ref have = own(PyLong_FromSsize_t(PyList_GET_SIZE(collect)));
    return have ? own(PyNumber_Subtract(num, have.get())) : nullptr;
}

}  // namespace

// Duplicates shrink a batch, so this keeps asking for the missing number of rows until num unique
// ones are collected or a fetch comes back empty. In the latter case the list is shorter than num.
PyObject* manyrows_unique(vrt::Function* fn, PyObject* const* args) {
    const ManyrowGetterScope* s = scope_of<ManyrowGetterScope>(fn);
    PyObject* self = args[0];
    Ref num = vrt::ref(args[1]);
    Ref collect = own(PyList_New(0));
    if (!collect) return vrt::fail(fn, kManyrowsUnique);
    // The bound method is looked up once and reused for each fetch of this call.
    Ref hook = getattr(self, s__fetchmany_impl);
    if (!hook) return vrt::fail(fn, kManyUHook);

    // Made rows of one batch, filtered into collect.
    auto take = [&](PyObject* rows, int make_line, int apply_line) {
        Ref made = s->make_rows == Py_None ? vrt::ref(rows) : call_maker(s->make_rows, s->make_rows_body, rows);
        if (!made) return vrt::fail(fn, make_line), false;
        // A None set is refused before any row of the batch is looked at, so even an empty first
        // batch raises here.
        if (s->uniques == Py_None) return vrt::none_error("uniques"), vrt::fail(fn, apply_line), false;
        // New rows go into collect itself, which remaining() measures afterwards; the returned
        // reference serves only as the success check.
        Ref done = apply_unique_strategy(made.get(), collect.get(), s->uniques, s->strategy);
        if (!done) return vrt::fail(fn, apply_line), false;
        return true;
    };

    Ref num_required;
    if (!num.is_none()) {
        num_required = num;
    } else {
        // A yield_per of None or 0 is false and leads to the branch that lets the first fetch
        // decide the size.
        int per = PyObject_IsTrue(s->yield_per);
        if (per < 0) return vrt::fail(fn, kManyUYieldPer);
        if (per) {
            num = as_batch_size(s->yield_per);
            if (!num) return vrt::fail(fn, kManyUYieldPer);
            // The first fetch is given yield_per as it stands, while num holds the converted
            // value. With 5.0, the first request passes 5.0 and later ones are computed from the
            // int 5.
            num_required = vrt::ref(s->yield_per);
        } else {
            Ref rows = own(PyObject_CallNoArgs(hook.get()));
            if (!rows) return vrt::fail(fn, kManyUFirstFetch);
            // The number of raw rows, counted before duplicates go, becomes the target. If 10 rows
            // arrive and 4 are duplicates, collect holds 6 and the loop asks for 4 more. An empty
            // first batch gives a target of 0 and the loop does not fetch at all.
            Py_ssize_t n = PyObject_Length(rows.get());
            if (n < 0) return vrt::fail(fn, kManyULen);
            num = own(PyLong_FromSsize_t(n));
            if (!num) return vrt::fail(fn, kManyULen);
            if (!take(rows.get(), kManyUFirstMake, kManyUFirstApply)) return nullptr;
            num_required = remaining(num.get(), collect.get());
            if (!num_required) return vrt::fail(fn, kManyUFirstCount);
        }
    }
    for (;;) {
        int more = PyObject_IsTrue(num_required.get());
        if (more < 0) return vrt::fail(fn, kManyULoopTest);
        if (!more) break;
        Ref rows = call1(hook.get(), num_required.get());
        if (!rows) return vrt::fail(fn, kManyULoopFetch);
        int any = PyObject_IsTrue(rows.get());
        if (any < 0) return vrt::fail(fn, kManyULoopEmpty);
        // An empty batch is the only sign of exhaustion. A batch made up entirely of duplicates is
        // not empty, so it leads to another fetch for the same number.
        if (!any) break;
        if (!take(rows.get(), kManyULoopMake, kManyULoopApply)) return nullptr;
        num_required = remaining(num.get(), collect.get());
        if (!num_required) return vrt::fail(fn, kManyULoopCount);
    }
    if (s->post_creational_filter != Py_None) {
        // Filtering waits until the loop is done, because the counts above and the keys in the set
        // refer to unfiltered rows.
        collect = map_list(s->post_creational_filter, collect.get());
        if (!collect) return vrt::fail(fn, kManyUFilter);
    }
    return collect.release();
}

// ---------------------------------------------------------------------------
// All-rows fetching

PyObject* allrows(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // The filter and the row maker are read before the fetch, so an error in either leaves the
    // rows unfetched.
    Ref post = getattr(self, s__post_creational_filter);
    if (!post) return vrt::fail(fn, kAllPostFilter);
    Ref triple = getattr(self, s__row_getter);
    Ref make_rows = triple ? item_at(triple.get(), 1) : nullptr;
    if (!make_rows) return vrt::fail(fn, kAllRowGetter);
    Ref rows = call_method0(self, s__fetchall_impl);
    if (!rows) return vrt::fail(fn, kAllFetch);
    // With no maker, no unique state and no filter, the object from _fetchall_impl is returned as
    // it is, without a copy.
    if (!make_rows.is_none()) {
        rows = call_maker(make_rows.get(), rows.get());
        if (!rows) return vrt::fail(fn, kAllMake);
    }
    Ref state = getattr(self, s__unique_filter_state);
    if (!state) return vrt::fail(fn, kAllUniqueState);
    if (!state.is_none()) {
        Ref uniques, strategy;
        if (!read_unique_strategy(self, uniques, strategy)) return vrt::fail(fn, kAllUniqueStrategy);
        // The unique rows are gathered in a new list, so the fetched one is not used as the
        // output.
        Ref out = own(PyList_New(0));
        if (!out) return vrt::fail(fn, kAllApplyUnique);
        if (uniques.is_none()) return vrt::none_error("uniques"), vrt::fail(fn, kAllApplyUnique);
        rows = apply_unique_strategy(rows.get(), out.get(), uniques.get(), strategy.get());
        if (!rows) return vrt::fail(fn, kAllApplyUnique);
    }
    if (!post.is_none()) {
        // As in the other getters, the filter comes after uniqueness, so the result may hold equal
        // values that came from different rows.
        rows = map_list(post.get(), rows.get());
        if (!rows) return vrt::fail(fn, kAllFilter);
    }
    return rows.release();
}

PyObject* raw_all_tuples(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    auto assertion = [fn](int line) {
        PyErr_SetNone(PyExc_AssertionError);
        return vrt::fail(fn, line);
    };
    // These checks run only in debug mode. They insist on a result with neither unique state nor
    // filter, since this path applies neither of them.
    if (vrt::debug()) {
        Ref state = getattr(self, s__unique_filter_state);
        if (!state) return vrt::fail(fn, kRawAssertState);
        if (!state.is_none()) return assertion(kRawAssertState);
        Ref post = getattr(self, s__post_creational_filter);
        if (!post) return vrt::fail(fn, kRawAssertFilter);
        if (!post.is_none()) return assertion(kRawAssertFilter);
    }
    Ref triple = getattr(self, s__row_getter);
    Ref make_interim = triple ? item_at(triple.get(), 2) : nullptr;
    if (!make_interim) return vrt::fail(fn, kRawRowGetter);
    // Without debug mode a None maker gets past this point, and calling it below raises TypeError
    // after the rows have been fetched.
    if (vrt::debug() && make_interim.is_none()) return assertion(kRawAssertMaker);
    Ref rows = call_method0(self, s__fetchall_impl);
    if (!rows) return vrt::fail(fn, kRawFetch);
    // The maker from slot 2 receives all fetched rows in a single call and its result is returned
    // unchanged.
    rows = call_maker(make_interim.get(), rows.get());
    return rows ? rows.release() : vrt::fail(fn, kRawMake);
}

}  // namespace fetchcore
