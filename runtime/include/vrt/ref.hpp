// Owning reference handle.
//
// A Ref owns one strong reference (or none).  It is released when the Ref goes
// out of scope.  Construction states where the reference comes from:
//   Ref::steal(p)   takes over a new reference (the usual C-API return value)
//   Ref::borrow(p)  adds a reference of its own to a borrowed pointer
// and r.release() hands the reference back to the caller (to return it to the
// interpreter, or to store it in a field or a tuple slot).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(VELMORA_EXPECT_PY_DEBUG) && !defined(Py_DEBUG)
#error "building for the debug interpreter, but its headers' Py_DEBUG is not in effect"
#endif

#include <utility>

namespace vrt {

class Ref {
public:
    constexpr Ref() noexcept = default;
    constexpr Ref(std::nullptr_t) noexcept {}

    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(const Ref& o) noexcept {
        Ref tmp(o);
        swap(tmp);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // The pointer, still owned by this handle.
    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Give up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference for the caller; this handle keeps its own.
    [[nodiscard]] PyObject* newref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    // Replace the held reference by a stolen one (the old one is released).
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = std::exchange(p_, stolen);
        Py_XDECREF(old);
    }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* o) const noexcept { return p_ == o; }
    bool is_none() const noexcept { return p_ == Py_None; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Shorthand for the common case: wrap a new reference returned by the C API.
[[nodiscard]] inline Ref own(PyObject* p) noexcept { return Ref::steal(p); }
[[nodiscard]] inline Ref ref(PyObject* p) noexcept { return Ref::borrow(p); }

// Store a new reference into an owned field slot, releasing the old value
// after the store (the order CPython's Py_SETREF uses).
inline void set_field(PyObject*& slot, PyObject* stolen) noexcept {
    PyObject* old = slot;
    slot = stolen;
    Py_XDECREF(old);
}

}  // namespace vrt
