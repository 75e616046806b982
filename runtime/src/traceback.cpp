// Traceback entries that read like interpreter frames.
//
// An entry is a frame made for a small code object that names the function
// (its full dotted name), the module's source path and the line.  The code
// objects are kept in a table ordered by line, so that a failure that repeats
// costs one lookup and no new code object.
#include "vrt/function.hpp"

#include <frameobject.h>

#include <algorithm>
#include <vector>

namespace vrt {

namespace {

struct CodeEntry {
    int line;
    PyObject* name;  // owned str
    PyObject* code;  // owned code object
};

// The table holds its entries to the end of the process and is never
// destroyed: freeing its storage at exit would only orphan the code objects.
struct CodeTable {
    union {
        std::vector<CodeEntry> entries;
    };
    CodeTable() : entries() {}
    ~CodeTable() {}
};
CodeTable g_table;
std::vector<CodeEntry>& g_codes = g_table.entries;

[[nodiscard]] PyObject* code_for(PyObject* funcname, int line) {
    auto lo = std::lower_bound(g_codes.begin(), g_codes.end(), line,
                               [](const CodeEntry& e, int l) { return e.line < l; });
    for (auto it = lo; it != g_codes.end() && it->line == line; ++it) {
        if (it->name == funcname || PyUnicode_Compare(it->name, funcname) == 0) return it->code;
    }
    if (PyErr_Occurred()) return nullptr;
    ModuleState& st = state();
    const char* file = PyUnicode_AsUTF8(st.filename);
    const char* name = PyUnicode_AsUTF8(funcname);
    if (!file || !name) return nullptr;
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line));
    if (!code) return nullptr;
    auto at = lo - g_codes.begin();
    if (g_codes.size() == g_codes.capacity()) {
        try {
            g_codes.reserve(g_codes.size() + 64);
        } catch (...) {
            // Out of memory: no entry rather than an exception through the C API.
            Py_DECREF(code);
            return nullptr;
        }
    }
    // With the room reserved, inserting a plain entry cannot throw.
    g_codes.insert(g_codes.begin() + at, CodeEntry{line, Py_NewRef(funcname), code});
    return code;
}

}  // namespace

void add_traceback(PyObject* funcname, int line) noexcept {
    // The entry is added to the exception in flight; nothing here may replace it.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    ModuleState& st = state();
    PyObject* code = code_for(funcname, line);
    PyObject* globals = st.ns;
    PyFrameObject* frame = nullptr;
    if (code && globals) {
        frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals,
                            nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void add_traceback(const char* funcname, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Ref name = own(PyUnicode_FromString(funcname));
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (name) add_traceback(name.get(), line);
}

}  // namespace vrt
