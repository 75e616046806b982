// Field-checksum pickling of extension types.
//
// A module declares the pickled fields of a type once, and everything else is
// derived from that declaration while the module is compiled: the name order,
// the three layout checksums, the names of the generated functions, the
// state tuple and the state applier.
//
//   struct Plan { PyObject_HEAD PyObject* elements; PyObject* anon_label; };
//
//   constexpr auto kPlanLayout = vrt::pickle::layout("ClassAttrs", 120, {
//       {"elements", offsetof(Plan, elements), vrt::pickle::Kind::Tuple},
//       {"anon_label", offsetof(Plan, anon_label), vrt::pickle::Kind::Type},
//   });
//   static_assert(kPlanLayout.sha256 == 0x1cc6938);
//   using PlanPickling = vrt::pickle::Scheme<kPlanLayout>;
//
//   // while the types are readied, right after vrt::ready_type():
//   if (!PlanPickling::setup(plan_type)) return false;
//   // in the module-level code, at the class's place:
//   vrt::line(120);
//   if (!PlanPickling::readd()) return false;
//
// setup() stores the generated pair `X.__reduce_ext__` / `X.__setstate_ext__`
// into the type and installs it as `__reduce__` / `__setstate__` unless the
// type already has a reduction of its own.  readd() stores the pair under the
// generated names again and binds the reconstructor `__rt_unpickle_X` in the
// module namespace (add_methods() and add_reconstructor() do the two halves).
//
// The layout's line is the source line that every generated function records
// in its traceback entries.
#pragma once

#include "vrt/digest.hpp"
#include "vrt/function.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrt::pickle {

// Declared kind of a pickled field.  Every kind but Int32 is an object slot
// (PyObject*); Str .. Dict take exactly that type or None when a state is
// applied, Object takes anything.  Int32 is an int32_t slot that enters the
// state as an int.
enum class Kind : uint8_t { Object, Str, Type, Tuple, List, Dict, Int32 };

// Conversion of a state item for an Int32 field: false with an exception set.
using Int32Conv = bool (*)(PyObject* item, int32_t& out) noexcept;

// Storing a checked state item into an object field, for a class whose field
// is bound to other parts of the instance (it replaces the plain store):
// false with an exception set.
using Adopt = bool (*)(PyObject* self, PyObject* item) noexcept;

struct Field {
    const char* name;
    size_t offset;                // offsetof(Instance, field)
    Kind kind = Kind::Object;
    Int32Conv convert = nullptr;  // Int32 only; null: as_int32
    Adopt adopt = nullptr;        // object kinds only; null: the plain store
};

// Signed 32-bit conversion: an int by value (OverflowError outside the
// range); any other object through its type's __int__ ("an integer is
// required" without one; a non-int result refused, an int-subclass result
// accepted after a DeprecationWarning).  False with an exception set.
[[nodiscard]] bool as_int32(PyObject* obj, int32_t& out) noexcept;

// The same conversion, but an int outside the range is refused with the
// interpreter's own OverflowError (its conversion to a C int).
[[nodiscard]] bool as_c_int(PyObject* obj, int32_t& out) noexcept;

constexpr size_t kMaxFields = 8;

namespace detail {

// Not constexpr: reaching it in a constant evaluation stops the compilation.
void layout_error(const char* why);

// A fixed-capacity text built at compile time; always NUL-terminated.
template <size_t Cap>
struct Text {
    char s[Cap] = {};
    size_t n = 0;

    constexpr Text& operator+=(std::string_view v) {
        for (char c : v) {
            if (n + 1 >= Cap) layout_error("text too long for a pickling layout");
            s[n++] = c;
        }
        return *this;
    }
    [[nodiscard]] constexpr const char* c_str() const noexcept { return s; }
    [[nodiscard]] constexpr std::string_view view() const noexcept { return {s, n}; }
};

constexpr bool name_less(std::string_view a, std::string_view b) noexcept {
    // Byte order of UTF-8 is code point order.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

}  // namespace detail

// What the runtime functions read of a layout.
struct View {
    const Field* fields;  // in name order
    size_t nfields;
    uint32_t sha256, sha1, md5;
    int line;
    const char* field_list;    // "format_, type_" (PickleError text)
    const char* applier_name;  // "__rt_unpickle_X__set_state"
};

template <size_t N>
struct Layout {
    static_assert(N <= kMaxFields);
    std::array<Field, N> fields{};  // in name order
    uint32_t sha256 = 0, sha1 = 0, md5 = 0;
    int line = 1;
    detail::Text<256> checksum_text;  // names joined by single blanks
    detail::Text<256> field_list;     // names joined by ", "
    detail::Text<128> reduce_qualname;    // "X.__reduce_ext__"
    detail::Text<128> setstate_qualname;  // "X.__setstate_ext__"
    detail::Text<128> reconstructor;      // "__rt_unpickle_X"
    detail::Text<128> applier;            // "__rt_unpickle_X__set_state"

    [[nodiscard]] constexpr View view() const noexcept {
        return {fields.data(), N, sha256, sha1, md5, line, field_list.c_str(), applier.c_str()};
    }
};

namespace detail {

template <size_t N>
consteval Layout<N> make_layout(std::string_view class_name, int line, const Field* declared) {
    Layout<N> l;
    for (size_t i = 0; i < N; ++i) {
        // Insertion into name order.
        size_t j = i;
        while (j > 0 && name_less(declared[i].name, l.fields[j - 1].name)) {
            l.fields[j] = l.fields[j - 1];
            --j;
        }
        l.fields[j] = declared[i];
    }
    for (size_t i = 0; i < N; ++i) {
        if (i > 0 && !name_less(l.fields[i - 1].name, l.fields[i].name))
            layout_error("field declared twice");
        if (i > 0) {
            l.checksum_text += " ";
            l.field_list += ", ";
        }
        l.checksum_text += l.fields[i].name;
        l.field_list += l.fields[i].name;
    }
    l.sha256 = digest::head28(digest::sha256(l.checksum_text.view()));
    l.sha1 = digest::head28(digest::sha1(l.checksum_text.view()));
    l.md5 = digest::head28(digest::md5(l.checksum_text.view()));
    l.line = line;
    l.reduce_qualname += class_name;
    l.reduce_qualname += ".__reduce_ext__";
    l.setstate_qualname += class_name;
    l.setstate_qualname += ".__setstate_ext__";
    l.reconstructor += "__rt_unpickle_";
    l.reconstructor += class_name;
    l.applier += l.reconstructor.view();
    l.applier += "__set_state";
    return l;
}

}  // namespace detail

// The layout of class `class_name` (its bare name, "ClassAttrs") with the
// fields in any order; `line` is the source line of the generated functions.
template <size_t N>
consteval Layout<N> layout(const char* class_name, int line, const Field (&fields)[N]) {
    return detail::make_layout<N>(class_name, line, fields);
}

// A class without fields of its own.
consteval Layout<0> layout(const char* class_name, int line) {
    return detail::make_layout<0>(class_name, line, nullptr);
}

// The checksums of the classes of the system that have one.
static_assert(layout("t", 1, {{"type_", 0}, {"format_", 8}}).sha256 == 0x3aa22f9);
static_assert(layout("t", 1, {{"type_", 0}, {"format_", 8}}).sha1 == 0xecd53f0);
static_assert(layout("t", 1, {{"type_", 0}, {"format_", 8}}).md5 == 0xb619922);
static_assert(layout("t", 1).sha256 == 0xe3b0c44 && layout("t", 1).sha1 == 0xda39a3e &&
              layout("t", 1).md5 == 0xd41d8cd);
static_assert(layout("t", 1, {{"_list", 0}}).sha256 == 0xe74c1d9 &&
              layout("t", 1, {{"_list", 0}}).sha1 == 0x484d571 &&
              layout("t", 1, {{"_list", 0}}).md5 == 0xbc1b299);
static_assert(layout("t", 1, {{"_members", 0}}).sha256 == 0xaf5eb3d);
static_assert(layout("t", 1, {{"name", 0}, {"kind", 8, Kind::Int32}}).sha256 == 0xb56b874);
static_assert(layout("t", 1, {{"name", 0}, {"meth", 8}, {"kind", 16, Kind::Int32}}).sha256 == 0x45e6524);
static_assert(layout("t", 1, {{"elements", 0}, {"anon_label", 8}}).sha256 == 0x1cc6938);

// ---------------------------------------------------------------------------
// Runtime side, shared by every class (pickle.cpp)

// The type set-up step with a pair of the module's own instead of a generated
// one (a class that refuses pickling, say): `reduce` and `setstate`, named
// __reduce_ext__ and __setstate_ext__, are stored into the type and installed
// as __reduce__ / __setstate__ unless the type has a reduction of its own.
// On failure the exception in flight, or RuntimeError "Unable to initialize
// pickling for <type name>".
[[nodiscard]] bool setup_pair(PyTypeObject* type, FuncDef& reduce, FuncDef& setstate) noexcept;

namespace detail {

// What a class keeps at run time once set up.
struct Runtime {
    PyTypeObject* type = nullptr;   // owned: X
    PyObject* checksum = nullptr;   // owned: the current (SHA-256) checksum as int
    PyObject* applier_tb = nullptr; // owned: "<module>.__rt_unpickle_X__set_state"
};

[[nodiscard]] bool setup(const View& v, Runtime& rt, PyTypeObject* type, FuncDef& reduce,
                         FuncDef& setstate) noexcept;
[[nodiscard]] bool add_methods(Runtime& rt, FuncDef& reduce, FuncDef& setstate) noexcept;
[[nodiscard]] bool add_reconstructor(FuncDef& reconstructor) noexcept;

// Bodies of the generated functions; null with an exception set (the
// caller adds its own traceback entry).
[[nodiscard]] PyObject* reduce(const View& v, const Runtime& rt, PyObject* reconstructor_name,
                               PyObject* self) noexcept;
[[nodiscard]] PyObject* setstate(const View& v, const Runtime& rt, PyObject* self,
                                 PyObject* state) noexcept;
[[nodiscard]] PyObject* reconstruct(const View& v, const Runtime& rt, PyObject* type,
                                    PyObject* checksum, PyObject* state) noexcept;
[[nodiscard]] bool apply(const View& v, const Runtime& rt, PyObject* self, PyObject* state) noexcept;

}  // namespace detail

// The generated functions of one class.  `L` is a namespace-scope constexpr
// Layout (vrt::pickle::layout()).
template <const auto& L>
class Scheme {
public:
    // Exec step 10, right after the type is readied and bound: the generated
    // pair into the type's dictionary, then its installation as __reduce__ /
    // __setstate__ when the type has no reduction of its own.  On failure the
    // exception in flight, or RuntimeError "Unable to initialize pickling for
    // <type name>".
    [[nodiscard]] static bool setup(PyTypeObject* type) noexcept {
        return detail::setup(kView, rt_, type, reduce_def_, setstate_def_);
    }

    // Module-level code: the pair stored again under `__reduce_ext__` and
    // `__setstate_ext__` (new function objects) ...
    [[nodiscard]] static bool add_methods() noexcept {
        return detail::add_methods(rt_, reduce_def_, setstate_def_);
    }
    // ... and the reconstructor bound in the module namespace.
    [[nodiscard]] static bool add_reconstructor() noexcept {
        return detail::add_reconstructor(reconstructor_def_);
    }
    [[nodiscard]] static bool readd() noexcept { return add_methods() && add_reconstructor(); }

    // The state applier, for a module that restores an instance itself;
    // `state` must be an exact tuple.
    [[nodiscard]] static bool apply(PyObject* self, PyObject* state) noexcept {
        return detail::apply(kView, rt_, self, state);
    }

private:
    static constexpr View kView = L.view();

    static PyObject* reduce_impl(Function* fn, PyObject* const* args) noexcept {
        PyObject* r = detail::reduce(kView, rt_, reconstructor_name_, args[0]);
        return r ? r : fail(fn, L.line);
    }
    static PyObject* setstate_impl(Function* fn, PyObject* const* args) noexcept {
        PyObject* r = detail::setstate(kView, rt_, args[0], args[1]);
        return r ? r : fail(fn, L.line);
    }
    static PyObject* reconstruct_impl(Function* fn, PyObject* const* args) noexcept {
        PyObject* r = detail::reconstruct(kView, rt_, args[0], args[1], args[2]);
        return r ? r : fail(fn, L.line);
    }

    static constexpr Param kStateParams[] = {{"__rt_state"}};
    static constexpr Param kReconstructorParams[] = {{"__rt_type"}, {"__rt_checksum"}, {"__rt_state"}};

    static inline FuncDef reduce_def_{
        {"__reduce_ext__", {}, -1, true}, L.reduce_qualname.c_str(), &reduce_impl, Conv::FastKw, L.line};
    static inline FuncDef setstate_def_{
        {"__setstate_ext__", kStateParams, -1, true}, L.setstate_qualname.c_str(), &setstate_impl,
        Conv::FastKw, L.line};
    static inline FuncDef reconstructor_def_{
        {L.reconstructor.c_str(), kReconstructorParams}, L.reconstructor.c_str(), &reconstruct_impl,
        Conv::FastKw, L.line};
    static inline Str reconstructor_name_{L.reconstructor.c_str()};
    static inline detail::Runtime rt_;
};

}  // namespace vrt::pickle
