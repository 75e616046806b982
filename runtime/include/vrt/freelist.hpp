// Free lists of released objects, one per type, for the whole process.
//
// For small GC types that are made and released at a high rate (closure
// scopes).  A type that cannot be subclassed keeps one static FreeList<T> and
// uses it from its allocation and its tp_dealloc:
//
//   static vrt::FreeList<Scope> free_scopes;
//   Scope* s = free_scopes.make(scope_type);           // all fields zero, tracked
//   void scope_dealloc(PyObject* o) { free_scopes.release(o, clear_fields); }
//
// release() withdraws the object from the garbage collector, lets `clear`
// release its object fields, and then keeps the memory when the list holds
// fewer than Capacity objects (freeing it otherwise).  make() pops the most
// recently kept object, zeroes it, initialises it as an object of the type
// and hands it to the garbage collector; an empty list allocates anew.
// A kept object holds no reference to its type or to anything else.  Under
// AddressSanitizer a kept object is poisoned, so that a use after its
// release is reported as it would be without the list.
#pragma once

#include "vrt/ref.hpp"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VRT_FREELIST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VRT_FREELIST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VRT_FREELIST_POISON(p, n) ((void)(p), (void)(n))
#define VRT_FREELIST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vrt {

template <class T, int Capacity = 8>
class FreeList {
    static_assert(Capacity > 0);

public:
    constexpr FreeList() noexcept = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // A new object of `type` with every field after the header zero; null
    // with an exception set when allocation fails.
    [[nodiscard]] T* make(PyTypeObject* type) noexcept {
        if (count_ > 0 && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(T))) {
            PyObject* o = items_[--count_];
            items_[count_] = nullptr;
            VRT_FREELIST_UNPOISON(o, sizeof(T));
            std::memset(static_cast<void*>(o), 0, sizeof(T));
            (void)PyObject_Init(o, type);  // sets the type (with a reference) and the count
            PyObject_GC_Track(o);
            return reinterpret_cast<T*>(o);
        }
        return reinterpret_cast<T*>(type->tp_alloc(type, 0));
    }

    // The body of the type's tp_dealloc.  `clear(T*)` releases the fields.
    template <class Clear>
    void release(PyObject* o, Clear&& clear) noexcept {
        PyObject_GC_UnTrack(o);
        clear(reinterpret_cast<T*>(o));
        PyTypeObject* type = Py_TYPE(o);
        if (count_ < Capacity && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(T))) {
            items_[count_++] = o;
            VRT_FREELIST_POISON(o, sizeof(T));
        } else {
            type->tp_free(o);
        }
        Py_DECREF(type);
    }

    [[nodiscard]] int size() const noexcept { return count_; }
    [[nodiscard]] static constexpr int capacity() noexcept { return Capacity; }

private:
    PyObject* items_[Capacity] = {};
    int count_ = 0;
};

}  // namespace vrt
