// The native interface of velmora.sql._labelmaps.anon_map, as the modules
// that use it natively see it.
//
// No module links another: a user of anon_map imports the type at start-up,
// checks its size (kAnonMapSize) and reads the method table from the
// `__rt_vtable__` capsule of the type, or from each instance's own table
// pointer.  The layout below is fixed for the 64-bit interpreter.
#pragma once

#include "vrt/ref.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::sql {

struct AnonMap;

// The native method table of anon_map: one slot.
struct AnonMapVtable {
    // Hand `key` the next number: take next_index, count it up (wrapping at
    // 2**32), store key -> number at the dict level and return the number
    // (a new reference).  Null with an exception set; a failed store has
    // still used up its number.
    PyObject* (*add_missing)(AnonMap* self, PyObject* key);
};

struct AnonMap {
    PyDictObject dict;           // the entries
    const AnonMapVtable* vtab;   // set by __new__; the same table for every instance
    uint32_t next_index;         // the number the next new key gets
    uint32_t reserved;           // zero
};

inline constexpr Py_ssize_t kAnonMapSize = 64;

static_assert(sizeof(PyDictObject) == 48, "anon_map's layout assumes the 64-bit dict object");
static_assert(offsetof(AnonMap, vtab) == 48 && offsetof(AnonMap, next_index) == 56);
static_assert(sizeof(AnonMap) == kAnonMapSize);

}  // namespace velmora::sql
