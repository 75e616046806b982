// Lists and tuples filled while interpreter code runs.
//
// A list or tuple made with n empty slots is not a valid object until every
// slot holds a value: indexing, iterating, hashing or printing it reads the
// empty ones.  Interpreter code that runs between two stores (a processor, a
// row class, a finaliser or weakref callback set off by a release) can reach
// any container the collector tracks, through gc.get_referrers() or
// gc.get_objects(); one it does not track it cannot reach at all.  So a fill
// that calls out keeps its container away from the collector until the last
// slot is stored:
//
//   vrt::Filling out = vrt::Filling::list(n);    // or Filling::tuple(n)
//   if (!out) return nullptr;
//   for (...) out.set(i, value.release());
//   return out.done().release();                 // tracked again
//
// A Filling dropped before done() releases its container, still untracked,
// with the slots stored so far.  A list may also grow (PyList_Append on
// get()) or shrink while it is filled.
#pragma once

#include "vrt/ref.hpp"

namespace vrt {

class Filling {
public:
    [[nodiscard]] static Filling list(Py_ssize_t n) noexcept { return Filling(PyList_New(n)); }
    [[nodiscard]] static Filling tuple(Py_ssize_t n) noexcept { return Filling(PyTuple_New(n)); }

    Filling(Filling&& o) noexcept : obj_(std::move(o.obj_)), hidden_(std::exchange(o.hidden_, false)) {}
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;
    Filling& operator=(Filling&&) = delete;
    ~Filling() = default;

    explicit operator bool() const noexcept { return bool(obj_); }
    [[nodiscard]] PyObject* get() const noexcept { return obj_.get(); }

    // Store a new reference into the empty slot i.
    void set(Py_ssize_t i, PyObject* stolen) noexcept {
        if (PyList_CheckExact(obj_.get())) {
            PyList_SET_ITEM(obj_.get(), i, stolen);
        } else {
            PyTuple_SET_ITEM(obj_.get(), i, stolen);
        }
    }

    // The filled container, handed back to the collector.
    [[nodiscard]] Ref done() noexcept {
        if (std::exchange(hidden_, false)) PyObject_GC_Track(obj_.get());
        return std::move(obj_);
    }

private:
    // The empty tuple is a static object that the collector never tracks.
    explicit Filling(PyObject* made) noexcept : obj_(Ref::steal(made)) {
        if (made && PyObject_GC_IsTracked(made)) {
            PyObject_GC_UnTrack(made);
            hidden_ = true;
        }
    }

    Ref obj_;
    bool hidden_ = false;
};

}  // namespace vrt
