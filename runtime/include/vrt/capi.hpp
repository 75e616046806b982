// Native functions that one module hands to another.
//
// The exporting module keeps a module attribute `__rt_capi__`: a dict from
// function name to a capsule that holds the function's address and is named
// by the function's signature text.  An importing module takes the entry and
// compares that text character for character with the one it was built for.
//
//   // exporter, from ModuleDef::publish_capi (before the types are readied):
//   return vrt::capi::publish("_get_id", kGetIdSignature, reinterpret_cast<void*>(&get_id));
//
//   // importer, from ModuleDef::native_imports:
//   return vrt::capi::import("velmora.util._setkit", "_get_id", kGetIdSignature, g_get_id);
#pragma once

#include "vrt/ref.hpp"

namespace vrt::capi {

// Store `fn` under `name` in this module's `__rt_capi__` (made when the
// namespace has none yet), as a capsule named `signature` with no destructor
// and no context.  `signature` must be a text of static storage (the capsule
// keeps the pointer).  False with an exception set.
[[nodiscard]] bool publish(const char* name, const char* signature, void* fn) noexcept;

// Import `module` by its absolute name, read its `__rt_capi__` and return the
// pointer of entry `name`.  A missing entry is an ImportError ("<module> does
// not export the expected native function <name>"), an entry that is not a
// capsule named exactly `signature` a TypeError ("native function
// <module>.<name> has the wrong signature (expected <signature>, got <its
// name>)").  Errors of the import and of reading the attribute propagate.
// Null with an exception set.
[[nodiscard]] void* import(const char* module, const char* name, const char* signature) noexcept;

template <class F>
[[nodiscard]] bool import(const char* module, const char* name, const char* signature, F*& out) noexcept {
    void* p = import(module, name, signature);
    out = reinterpret_cast<F*>(p);
    return p != nullptr;
}

}  // namespace vrt::capi
