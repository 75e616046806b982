// What the files of velmora.util._setkit share: the source lines of the
// module's statements, the interned names used by more than one file, and
// the entry points each mechanism offers to the module's start-up.
#pragma once

#include "vrt/function.hpp"

namespace setkit {

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportAbstractSet = 9,  // the thirteen typing imports follow, one line each
    kImportSelf = 23,
    kIsCompiled = 26,
    kTypeVarT = 30,
    kTypeVarS = 31,
    kUniqueList = 34,
    kUniqueListLoop = 38,
    kOrderedSetClass = 48,
    kOrderedSetSlots = 49,
};

#define SETKIT_TB(name) "velmora.util._setkit." name

extern vrt::Str s___slots__;

// The native body of unique_list: a new list of the first occurrence of each
// distinct item of `seq`, in order.  Null with an exception set.
[[nodiscard]] PyObject* unique_list_of(PyObject* seq) noexcept;

}  // namespace setkit
