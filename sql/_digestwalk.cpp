// velmora.sql._digestwalk: cache-key plans and the cache-key walker.
//
// A host class's cache-key plan is a ClassAttrs: a tuple of steps (AttrInfo,
// or AttrInfoMethod for a step whose callable makes the entries) and the
// class of anonymous labels.  The walker reads the plan's and the steps'
// fields natively and dispatches on the step kind as a machine integer.
//
//   AttrInfo / AttrInfoMethod / ClassAttrs   the plan types: __new__ (fields
//                          None / 0), __init__ (every check before the first
//                          store), plan_vectorcall (the exact class called:
//                          allocate and fill straight from the arguments),
//                          field-checksum pickling (vrt::pickle::Scheme)
//   gen_cache_key          BaseHasCacheKey._gen_cache_key: argument checks,
//                          then walk_guarded (walk() within the depth limit)
//   walk                   one object: the short form for an object already
//                          numbered, else its number through the anon_map
//                          instance's own method table, its plan (own_plan,
//                          else cls._generate_cache_attrs()) and one entry
//                          group per step (append_step), gathered in an
//                          Entries buffer that becomes the key tuple
//   nested_key             a value's own key: a walk of this very walker
//                          (walks_natively) directly, anything else by the
//                          method call
//   attribute / class_of   the step's attribute and __class__, by the
//                          ordinary lookup (a __slots__ member read directly,
//                          where the step and the class's version tag say
//                          the lookup would find it again); lookup_tagged
//                          gives the tag a class had through a whole lookup
//   generate_class_attrs / build_plan   _BaseCacheKeyTraversal: a plan from
//                          a traversal list through the host's dispatch
//   import_anon_map        the native import of _labelmaps.anon_map: type,
//                          size and method table
//   body                   the module-level code in source order
#include "vrt/classbuild.hpp"
#include "vrt/function.hpp"
#include "vrt/pickle.hpp"
#include "vrt/unpack.hpp"

#include "sql/anon_map.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace {

using vrt::own;
using vrt::Ref;
using velmora::sql::AnonMap;
using velmora::sql::AnonMapVtable;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportSequence = 10,
    kImportEnum = 11,
    kImportAny = 12,  // Any, Callable, Dict, List, Optional, Tuple, TYPE_CHECKING: one line each
    kImportInternalTraversal = 19,
    kImportUtil = 20,
    kIfTypeChecking = 22,
    kImportBindParameter = 23,
    kImportTraverseInternalsType = 24,
    kIsCompiled = 27,
    kBaseHasCacheKey = 31,
    kGenCacheKey = 34,
    kGenClass = 40,
    kGenId = 41,
    kGenKnown = 42,
    kGenNumber = 45,
    kGenPlan = 48,
    kGenGenerate = 50,
    kGenNoCache = 52,
    kGenPlanType = 55,
    kGenElements = 57,
    kGenStepType = 58,
    kGenGetattr = 59,
    kGenStatic = 63,
    kGenStaticNoCache = 65,
    kGenAnonName = 69,
    kGenCallKey = 72,
    kGenTruth = 74,
    kGenInPlace = 76,
    kGenPropagate = 79,
    kGenPluginSubject = 81,
    kGenAnnotationsFlag = 83,
    kGenAnnotationsStatic = 84,
    kGenAnnotationsMade = 86,
    kGenList = 89,
    kGenMethodType = 91,
    kGenMethod = 92,
    kGenUnknownKind = 94,
    kGenReturn = 95,
    kCacheConst = 98,
    kCacheConstMembers = 99,  // NO_CACHE, PARAMS
    kNoCacheMarker = 103,
    kCacheTraverseTarget = 106,
    kCacheTraverseTargetMembers = 107,  // the five members, one line each
    kAttrInfoKind = 114,
    kAttrInfoClass = 127,
    kAttrInfoInit = 131,
    kAttrInfoMethodClass = 137,
    kAttrInfoMethodInit = 141,
    kClassAttrsClass = 147,
    kClassAttrsInit = 151,
    kClassAttrsElements = 154,
    kTraversalClass = 158,
    kIfTypeCheckingClass = 161,
    kDispatch = 163,
    kGenerateClassAttrs = 166,
    kGenerateCall = 168,
    kGenerateSetattr = 169,
    kGenerateCheck = 170,
    kPreloadModule = 174,
    kBuildPlan = 175,
    kBuildLoop = 178,
    kBuildDispatch = 179,
    kBuildKnown = 181,
    kBuildKind = 182,
    kBuildUnknownSymbol = 183,
    kBuildMethod = 188,
    kBuildPlanMade = 190,
};

// Step kinds (the walker's switch; the names come from CacheTraverseTarget
// and InternalTraversal).
enum StepKind : int32_t {
    kCacheInPlace = 0,
    kCallGenCacheKey = 1,
    kStaticCacheKey = 2,
    kPropagateAttrs = 3,
    kAnonName = 4,
    kAnnotationsKey = 5,
    kClauseElementList = 6,
    kMethod = 7,
};

vrt::Str s_Sequence{"Sequence"}, s_Enum{"Enum"}, s_Any{"Any"}, s_Callable{"Callable"}, s_Dict{"Dict"},
    s_List{"List"}, s_Optional{"Optional"}, s_Tuple{"Tuple"}, s_TYPE_CHECKING{"TYPE_CHECKING"},
    s_InternalTraversal{"InternalTraversal"}, s_util{"util"}, s_BindParameter{"BindParameter"},
    s__TraverseInternalsType{"_TraverseInternalsType"};
vrt::Str s_BaseHasCacheKey{"BaseHasCacheKey"}, s__BaseCacheKeyTraversal{"_BaseCacheKeyTraversal"},
    s_CacheConst{"CacheConst"}, s_CacheTraverseTarget{"CacheTraverseTarget"},
    s__attr_info_kind{"_attr_info_kind"};
vrt::Str s___module__{"__module__"}, s___qualname__{"__qualname__"}, s___slots__{"__slots__"},
    s___class__{"__class__"}, s___dict__{"__dict__"}, s_value{"value"};
vrt::Str s_NO_CACHE{"NO_CACHE"}, s_PARAMS{"PARAMS"}, s_CACHE_IN_PLACE{"CACHE_IN_PLACE"},
    s_CALL_GEN_CACHE_KEY{"CALL_GEN_CACHE_KEY"}, s_STATIC_CACHE_KEY{"STATIC_CACHE_KEY"},
    s_PROPAGATE_ATTRS{"PROPAGATE_ATTRS"}, s_ANON_NAME{"ANON_NAME"};
vrt::Str s_dp_annotations_key{"dp_annotations_key"}, s_dp_clauseelement_list{"dp_clauseelement_list"},
    s_dp_clauseelement_tuple{"dp_clauseelement_tuple"},
    s_dp_memoized_select_entities{"dp_memoized_select_entities"};
vrt::Str s__generated_cache_key_traversal{"_generated_cache_key_traversal"},
    s__generate_cache_attrs{"_generate_cache_attrs"}, s__gen_cache_key{"_gen_cache_key"},
    s__static_cache_key{"_static_cache_key"}, s_apply_map{"apply_map"},
    s_compile_state_plugin{"compile_state_plugin"}, s_plugin_subject{"plugin_subject"},
    s__gen_static_annotations_cache_key{"_gen_static_annotations_cache_key"},
    s__annotations_cache_key{"_annotations_cache_key"},
    s__gen_annotations_cache_key{"_gen_annotations_cache_key"};
vrt::Str s_dispatch{"dispatch"}, s__generate_class_attrs{"_generate_class_attrs"},
    s_preload_module{"preload_module"}, s_sql_elements_module{"velmora.sql.elements"},
    s_preloaded{"preloaded"}, s_sql_elements{"sql_elements"}, s__anonymous_label{"_anonymous_label"};

vrt::Builtin b_id{"id"};

#define TB(name) "velmora.sql._digestwalk." name

// ---------------------------------------------------------------------------
// Module state

PyTypeObject* g_attr_info_type = nullptr;         // owned
PyTypeObject* g_attr_info_method_type = nullptr;  // owned
PyTypeObject* g_class_attrs_type = nullptr;       // owned
PyTypeObject* g_anon_map_type = nullptr;          // owned: velmora.sql._labelmaps.anon_map
const AnonMapVtable* g_anon_map_vtab = nullptr;   // its method table, from the type's capsule
PyObject* g_no_cache = nullptr;                   // owned: CacheConst.NO_CACHE

[[nodiscard]] PyObject* type_obj(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// TypeError "Cannot convert %.200s to %.200s".
std::nullptr_t convert_error(PyObject* obj, PyTypeObject* to) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, to->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The plan types

struct AttrInfo {
    PyObject_HEAD
    PyObject* name;  // str, or None
    int32_t kind;
    // Where a walk last found `name` on an instance: a __slots__ member at
    // `slot_offset` of the instances of the class whose version tag was
    // `slot_tag`, while the step's name is `slot_name` (held, so that no
    // other name can take its address).  The interpreter gives a class a new
    // tag whenever it or a base changes.
    unsigned int slot_tag;
    PyObject* slot_name;
    Py_ssize_t slot_offset;
};

struct AttrInfoMethod {
    AttrInfo base;
    PyObject* meth;  // any object
};

struct ClassAttrs {
    PyObject_HEAD
    PyObject* elements;    // tuple, or None
    PyObject* anon_label;  // a class whose type is exactly type, or None
};

AttrInfo* as_step(PyObject* o) { return reinterpret_cast<AttrInfo*>(o); }
AttrInfoMethod* as_method_step(PyObject* o) { return reinterpret_cast<AttrInfoMethod*>(o); }
ClassAttrs* as_plan(PyObject* o) { return reinterpret_cast<ClassAttrs*>(o); }

// `kind` as a signed 32-bit integer: an int by value, anything else through
// its __int__; out of range is the interpreter's own OverflowError.
[[nodiscard]] bool kind_value(PyObject* obj, int32_t& out) noexcept { return vrt::pickle::as_c_int(obj, out); }

constexpr auto kAttrInfoLayout = vrt::pickle::layout("AttrInfo", kAttrInfoClass, {
    {"kind", offsetof(AttrInfo, kind), vrt::pickle::Kind::Int32, kind_value},
    {"name", offsetof(AttrInfo, name), vrt::pickle::Kind::Str},
});
constexpr auto kAttrInfoMethodLayout = vrt::pickle::layout("AttrInfoMethod", kAttrInfoMethodClass, {
    {"kind", offsetof(AttrInfo, kind), vrt::pickle::Kind::Int32, kind_value},
    {"meth", offsetof(AttrInfoMethod, meth), vrt::pickle::Kind::Object},
    {"name", offsetof(AttrInfo, name), vrt::pickle::Kind::Str},
});
constexpr auto kClassAttrsLayout = vrt::pickle::layout("ClassAttrs", kClassAttrsClass, {
    {"elements", offsetof(ClassAttrs, elements), vrt::pickle::Kind::Tuple},
    {"anon_label", offsetof(ClassAttrs, anon_label), vrt::pickle::Kind::Type},
});
static_assert(kAttrInfoLayout.sha256 == 0xb56b874 && kAttrInfoLayout.sha1 == 0xfbe8f1f &&
              kAttrInfoLayout.md5 == 0xeb15916);
static_assert(kAttrInfoMethodLayout.sha256 == 0x45e6524 && kAttrInfoMethodLayout.sha1 == 0xb31e792 &&
              kAttrInfoMethodLayout.md5 == 0xae242c9);
static_assert(kClassAttrsLayout.sha256 == 0x1cc6938 && kClassAttrsLayout.sha1 == 0x36dc9d6 &&
              kClassAttrsLayout.md5 == 0xc3a6d84);
using AttrInfoPickling = vrt::pickle::Scheme<kAttrInfoLayout>;
using AttrInfoMethodPickling = vrt::pickle::Scheme<kAttrInfoMethodLayout>;
using ClassAttrsPickling = vrt::pickle::Scheme<kClassAttrsLayout>;

PyObject* attr_info_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_step(self)->name = Py_NewRef(Py_None);
    as_step(self)->kind = 0;
    return self;
}

PyObject* attr_info_method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = attr_info_new(type, args, kwargs);
    if (self) as_method_step(self)->meth = Py_NewRef(Py_None);
    return self;
}

PyObject* class_attrs_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_plan(self)->elements = Py_NewRef(Py_None);
    as_plan(self)->anon_label = Py_NewRef(Py_None);
    return self;
}

// The bodies of the three __init__, after binding: every check and
// conversion first, then the stores.
[[nodiscard]] bool attr_info_fill(PyObject* self, PyObject* kind, PyObject* name) {
    int32_t k = 0;
    if (!kind_value(kind, k) || !vrt::check_exact("name", &PyUnicode_Type, name, false)) {
        vrt::add_traceback(TB("AttrInfo.__init__"), kAttrInfoInit);
        return false;
    }
    as_step(self)->kind = k;
    vrt::set_field(as_step(self)->name, Py_NewRef(name));
    return true;
}

[[nodiscard]] bool attr_info_method_fill(PyObject* self, PyObject* name, PyObject* arg) {
    if (!vrt::check_exact("name", &PyUnicode_Type, name, false)) {
        vrt::add_traceback(TB("AttrInfoMethod.__init__"), kAttrInfoMethodInit);
        return false;
    }
    AttrInfoMethod* step = as_method_step(self);
    PyObject* old_name = step->base.name;
    PyObject* old_meth = step->meth;
    step->base.kind = kMethod;
    step->base.name = Py_NewRef(name);
    step->meth = Py_NewRef(arg);
    Py_DECREF(old_name);
    Py_DECREF(old_meth);
    return true;
}

[[nodiscard]] bool class_attrs_fill(PyObject* self, PyObject* elements, PyObject* anon_label) {
    if (!Py_IS_TYPE(anon_label, &PyType_Type)) {
        vrt::arg_type_error("anon_label", &PyType_Type, anon_label);
        vrt::add_traceback(TB("ClassAttrs.__init__"), kClassAttrsInit);
        return false;
    }
    Ref steps = PyTuple_CheckExact(elements) ? vrt::ref(elements) : own(PySequence_Tuple(elements));
    if (!steps) {
        vrt::add_traceback(TB("ClassAttrs.__init__"), kClassAttrsElements);
        return false;
    }
    ClassAttrs* plan = as_plan(self);
    PyObject* old_elements = plan->elements;
    PyObject* old_label = plan->anon_label;
    plan->elements = steps.release();
    plan->anon_label = Py_NewRef(anon_label);
    Py_DECREF(old_elements);
    Py_DECREF(old_label);
    return true;
}

// What the class call of one plan type needs.
struct PlanCtor {
    PyTypeObject** type;
    newfunc make;
    vrt::Signature sig;
    bool (*fill)(PyObject* self, PyObject* a, PyObject* b);
    const char* traceback_name;
    int line;
};

template <const PlanCtor& C>
int plan_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    vrt::Bound b;
    if (!vrt::bind_tuple(C.sig, args, kwargs, nullptr, b)) {
        vrt::add_traceback(C.traceback_name, C.line);
        return -1;
    }
    return C.fill(self, b.v[0], b.v[1]) ? 0 : -1;
}

// The exact class called: the instance is made and filled straight from the
// call's arguments.  A subclass, or a class whose __new__ or __init__ has
// been replaced, takes the ordinary class call.
template <const PlanCtor& C>
PyObject* plan_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if (t != *C.type || t->tp_new != C.make || t->tp_init != plan_init<C>)
        return vrt::call_type_generic(type, args, nargsf, kwnames);
    Ref self = own(C.make(t, nullptr, nullptr));
    if (!self) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* const* a = args;
    vrt::Bound b;
    if (nargs != 2 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        if (!vrt::bind(C.sig, args, nargs, kwnames, nullptr, b)) {
            vrt::add_traceback(C.traceback_name, C.line);
            return nullptr;
        }
        a = b.v;
    }
    return C.fill(self.get(), a[0], a[1]) ? self.release() : nullptr;
}

constexpr vrt::Param kAttrInfoParams[] = {{"kind"}, {"name"}};
constexpr vrt::Param kAttrInfoMethodParams[] = {{"name"}, {"arg"}};
constexpr vrt::Param kClassAttrsParams[] = {{"elements"}, {"anon_label"}};

constexpr PlanCtor kAttrInfoCtor{&g_attr_info_type, attr_info_new, {"__init__", kAttrInfoParams},
                                 attr_info_fill, TB("AttrInfo.__init__"), kAttrInfoInit};
constexpr PlanCtor kAttrInfoMethodCtor{&g_attr_info_method_type, attr_info_method_new,
                                       {"__init__", kAttrInfoMethodParams}, attr_info_method_fill,
                                       TB("AttrInfoMethod.__init__"), kAttrInfoMethodInit};
constexpr PlanCtor kClassAttrsCtor{&g_class_attrs_type, class_attrs_new, {"__init__", kClassAttrsParams},
                                   class_attrs_fill, TB("ClassAttrs.__init__"), kClassAttrsInit};

// A finaliser of a subclass runs before the fields go; false when it
// resurrected the object.
[[nodiscard]] bool finalized(PyObject* self) {
    if (Py_TYPE(self)->tp_finalize && PyObject_IS_GC(self) && !PyObject_GC_IsFinalized(self))
        return PyObject_CallFinalizerFromDealloc(self) == 0;
    return true;
}

// AttrInfo holds only a str: no cycle collection.
void attr_info_release(PyObject* self) {
    Py_CLEAR(as_step(self)->name);
    Py_CLEAR(as_step(self)->slot_name);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void attr_info_dealloc(PyObject* self) {
    if (!finalized(self)) return;
    attr_info_release(self);
}

void attr_info_method_dealloc(PyObject* self) {
    if (!finalized(self)) return;
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_method_step(self)->meth);
    attr_info_release(self);
}

int attr_info_method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_method_step(self)->meth);
    return 0;
}

int attr_info_method_clear(PyObject* self) {
    vrt::set_field(as_method_step(self)->meth, Py_NewRef(Py_None));
    return 0;
}

void class_attrs_dealloc(PyObject* self) {
    if (!finalized(self)) return;
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_plan(self)->elements);
    Py_CLEAR(as_plan(self)->anon_label);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int class_attrs_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_plan(self)->elements);
    Py_VISIT(as_plan(self)->anon_label);
    return 0;
}

int class_attrs_clear(PyObject* self) {
    vrt::set_field(as_plan(self)->elements, Py_NewRef(Py_None));
    vrt::set_field(as_plan(self)->anon_label, Py_NewRef(Py_None));
    return 0;
}

PyType_Slot g_attr_info_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(attr_info_new)},
    {Py_tp_init, reinterpret_cast<void*>(plan_init<kAttrInfoCtor>)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(plan_vectorcall<kAttrInfoCtor>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(attr_info_dealloc)},
    {0, nullptr},
};
PyType_Spec g_attr_info_spec = {
    "velmora.sql._digestwalk.AttrInfo", sizeof(AttrInfo), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_attr_info_slots,
};

PyType_Slot g_attr_info_method_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(attr_info_method_new)},
    {Py_tp_init, reinterpret_cast<void*>(plan_init<kAttrInfoMethodCtor>)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(plan_vectorcall<kAttrInfoMethodCtor>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(attr_info_method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(attr_info_method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(attr_info_method_clear)},
    {0, nullptr},
};
PyType_Spec g_attr_info_method_spec = {
    "velmora.sql._digestwalk.AttrInfoMethod", sizeof(AttrInfoMethod), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, g_attr_info_method_slots,
};

PyType_Slot g_class_attrs_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(class_attrs_new)},
    {Py_tp_init, reinterpret_cast<void*>(plan_init<kClassAttrsCtor>)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(plan_vectorcall<kClassAttrsCtor>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(class_attrs_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(class_attrs_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(class_attrs_clear)},
    {0, nullptr},
};
PyType_Spec g_class_attrs_spec = {
    "velmora.sql._digestwalk.ClassAttrs", sizeof(ClassAttrs), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, g_class_attrs_slots,
};

// ---------------------------------------------------------------------------
// The walker

PyObject* gen_cache_key(vrt::Function* fn, PyObject* const* args);

constexpr vrt::Param kGenCacheKeyParams[] = {
    {"self"}, {"am", "anon_map"}, {"bindparams", "List[BindParameter[Any]]"}};
vrt::FuncDef d_gen_cache_key{{"_gen_cache_key", kGenCacheKeyParams}, "BaseHasCacheKey._gen_cache_key",
                             gen_cache_key, vrt::Conv::FastKw, kGenCacheKey, "Optional[Tuple[Any, ...]]"};
PyObject* g_walker = nullptr;  // owned: the function object made of d_gen_cache_key

// The entries of a key while it is made: references held natively, out of
// reach of interpreter code until they become the key's tuple.
class Entries {
public:
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() {
        for (Py_ssize_t i = 0; i < n_; ++i) Py_DECREF(items_[i]);
        if (items_ != inline_) PyMem_Free(items_);
    }

    // Appends a new reference to `item`; false (with the exception) when
    // `item` is null, the failed result of the call that made it.
    [[nodiscard]] bool push(PyObject* item) noexcept {
        if (!item || (n_ == cap_ && !grow())) return false;
        items_[n_++] = Py_NewRef(item);
        return true;
    }
    [[nodiscard]] bool push(PyObject* a, PyObject* b) noexcept { return push(a) && push(b); }

    // The items of an iterable, in order (an exact list or tuple by index).
    [[nodiscard]] bool extend(PyObject* iterable) noexcept {
        if (!iterable) return false;
        if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
            for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i)
                if (!push(PySequence_Fast_GET_ITEM(iterable, i))) return false;
            return true;
        }
        Ref it = own(PyObject_GetIter(iterable));
        if (!it) return false;
        while (Ref item = own(PyIter_Next(it.get())))
            if (!push(item.get())) return false;
        return !PyErr_Occurred();
    }

    // The entries as a new tuple; the buffer is left empty.
    [[nodiscard]] PyObject* tuple() noexcept {
        PyObject* t = PyTuple_New(n_);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < n_; ++i) PyTuple_SET_ITEM(t, i, items_[i]);
        n_ = 0;
        return t;
    }

private:
    [[nodiscard]] bool grow() noexcept {
        const Py_ssize_t cap = cap_ * 2;
        auto* items = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(cap) * sizeof(PyObject*)));
        if (!items) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < n_; ++i) items[i] = items_[i];
        if (items_ != inline_) PyMem_Free(items_);
        items_ = items;
        cap_ = cap;
        return true;
    }

    static constexpr Py_ssize_t kInline = 24;
    PyObject* inline_[kInline];
    PyObject** items_ = inline_;
    Py_ssize_t n_ = 0;
    Py_ssize_t cap_ = kInline;
};

// A failure inside walk() names the statement it happened in.
struct Walk {
    PyObject* self;
    PyObject* am;
    PyObject* bindparams;
    int line = kGenCacheKey;
};

// am._add_missing(key) through the table the instance carries (anon_map's
// __new__ sets it; should an instance ever lack one, the table the type
// published serves it).
[[nodiscard]] Ref add_missing(PyObject* am, PyObject* key) {
    auto* map = reinterpret_cast<AnonMap*>(am);
    const AnonMapVtable* table = map->vtab ? map->vtab : g_anon_map_vtab;
    return own(table->add_missing(map, key));
}

// am[NO_CACHE] = True, by the map's own item assignment.
[[nodiscard]] bool mark_no_cache(PyObject* am) { return PyObject_SetItem(am, g_no_cache, Py_True) == 0; }

PyObject* walk_guarded(Walk& w);

PyObject* g_class_descr = nullptr;  // owned: object's __class__ descriptor

// Version tags of classes (direct-mapped by the tag) whose instances keep
// object's __class__, and whose _gen_cache_key is this walker entered
// directly (walks_natively).  A tag stands for one state of one class.
struct TagSet {
    unsigned int tags[64] = {};
    [[nodiscard]] bool has(unsigned int tag) const noexcept { return tag && tags[tag % 64] == tag; }
    void add(unsigned int tag) noexcept {
        if (tag) tags[tag % 64] = tag;
    }
};
TagSet g_plain_class, g_native_walk;

PyObject* slot_value(PyObject* obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// `name` on the class `t` by the interpreter's own lookup (borrowed: read it
// before anything else runs), and in `tag` the version tag under which what
// was found may be remembered, or 0.  The lookup compares `name` with the
// keys of the classes' dictionaries, and a key of a str subclass compares by
// interpreter code, which may change the class (or a base) meanwhile: then
// the class's tag is no longer the one it had when the lookup began, and what
// was found holds under no tag.  A class without a tag before the lookup
// gives 0 as well (the next lookup has one).  What was found is still the
// answer of this one lookup, as the interpreter's own attribute lookup takes
// it.
[[nodiscard]] PyObject* lookup_tagged(PyTypeObject* t, PyObject* name, unsigned int& tag) {
    // Held: that code may also give the object another class, leaving this
    // one to the collector.
    const Ref held = vrt::ref(type_obj(t));
    const unsigned int before = t->tp_version_tag;
    PyObject* found = _PyType_Lookup(t, name);
    tag = before == t->tp_version_tag ? before : 0;
    return found;
}

// obj.<name> by the ordinary lookup, for the step that names it.  A
// __slots__ member found on a class with the generic lookup is read straight
// from the instance, as its descriptor would (an empty slot takes the
// ordinary path and its error); the step remembers where it is.
[[nodiscard]] Ref attribute(PyObject* obj, AttrInfo* step, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr) return own(PyObject_GetAttr(obj, name));
    if (step->slot_tag && step->slot_tag == t->tp_version_tag && step->slot_name == name) {
        if (PyObject* value = slot_value(obj, step->slot_offset)) return vrt::ref(value);
    } else if (PyUnicode_CheckExact(name)) {
        unsigned int tag = 0;
        PyObject* descr = lookup_tagged(t, name, tag);
        if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
            const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
            if (member->type == Py_T_OBJECT_EX && !(member->flags & Py_AUDIT_READ) &&
                PyObject_TypeCheck(obj, reinterpret_cast<PyDescrObject*>(descr)->d_type)) {
                if (tag) {
                    step->slot_tag = tag;
                    vrt::set_field(step->slot_name, Py_NewRef(name));
                    step->slot_offset = member->offset;
                }
                if (PyObject* value = slot_value(obj, member->offset)) return vrt::ref(value);
            }
        }
    }
    return own(PyObject_GetAttr(obj, name));
}

// obj.__class__: the object's type when the class keeps object's descriptor.
[[nodiscard]] Ref class_of(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        if (g_plain_class.has(t->tp_version_tag)) return vrt::ref(type_obj(t));
        unsigned int tag = 0;
        if (lookup_tagged(t, s___class__, tag) == g_class_descr) {
            g_plain_class.add(tag);
            // What the descriptor gives: the class the object has now.
            return vrt::ref(type_obj(Py_TYPE(obj)));
        }
    }
    return own(PyObject_GetAttr(obj, s___class__));
}

// Whether `obj._gen_cache_key` is this module's walker itself: found on the
// class by the generic lookup, with no instance dictionary that could shadow
// it.  Then the call is the walk itself, with the arguments already checked;
// the walker takes any object, a BaseHasCacheKey or not, and reads it only
// through attribute() and class_of().
[[nodiscard]] bool walks_natively(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_dictoffset != 0 ||
        (t->tp_flags & Py_TPFLAGS_MANAGED_DICT))
        return false;
    if (g_native_walk.has(t->tp_version_tag)) return true;
    unsigned int tag = 0;
    if (lookup_tagged(t, s__gen_cache_key, tag) != g_walker) return false;
    g_native_walk.add(tag);
    return true;
}

// obj._gen_cache_key(am, bindparams), looked up on obj by name.
[[nodiscard]] Ref nested_key(PyObject* obj, const Walk& w) {
    if (walks_natively(obj)) {
        Walk inner{obj, w.am, w.bindparams};
        Ref key = own(walk_guarded(inner));
        if (!key) vrt::fail(d_gen_cache_key, inner.line);
        return key;
    }
    PyObject* args[4] = {nullptr, obj, w.am, w.bindparams};
    return own(PyObject_VectorcallMethod(s__gen_cache_key, args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

enum class Lookup { Found, Missing, Failed };

// cls.__dict__["_generated_cache_key_traversal"]: the class's own namespace
// only.  For a class made by `type` itself that is its type dictionary.
[[nodiscard]] Lookup own_plan(PyObject* cls, Ref& plan) {
    if (Py_IS_TYPE(cls, &PyType_Type)) {
        Ref dict = own(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
        if (!dict) return Lookup::Failed;
        PyObject* raw = nullptr;
        int found = PyDict_GetItemRef(dict.get(), s__generated_cache_key_traversal, &raw);
        plan = own(raw);
        return found < 0 ? Lookup::Failed : found ? Lookup::Found : Lookup::Missing;
    }
    Ref dict = own(PyObject_GetAttr(cls, s___dict__));
    if (!dict) return Lookup::Failed;
    plan = own(PyObject_GetItem(dict.get(), s__generated_cache_key_traversal));
    if (plan) return Lookup::Found;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return Lookup::Failed;
    PyErr_Clear();
    return Lookup::Missing;
}

// kind 6: a tuple of the keys of obj's items, in iteration order.
[[nodiscard]] Ref item_keys(PyObject* obj, const Walk& w) {
    Entries keys;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // By index, the length read anew each time: a list may change while
        // its items make their keys.
        for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
            Ref item = vrt::ref(PySequence_Fast_GET_ITEM(obj, i));
            if (!keys.push(nested_key(item.get(), w).get())) return nullptr;
        }
    } else {
        Ref it = own(PyObject_GetIter(obj));
        if (!it) return nullptr;
        while (Ref item = own(PyIter_Next(it.get()))) {
            if (!keys.push(nested_key(item.get(), w).get())) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return own(keys.tuple());
}

enum class StepResult { Next, NoCache, Failed };

// The truth value: the singletons and the exact str, tuple, list and dict by
// their length, anything else through the interpreter's truth test.
[[nodiscard]] int truth(PyObject* o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(o) != 0;
    if (t == &PyTuple_Type || t == &PyList_Type) return Py_SIZE(o) != 0;
    if (t == &PyDict_Type) return PyDict_GET_SIZE(o) != 0;
    return PyObject_IsTrue(o);
}

// The entries of one step whose value `obj` is not None.
[[nodiscard]] StepResult append_step(Entries& result, PyObject* plan, PyObject* step, int32_t kind,
                                     PyObject* name, PyObject* obj, Walk& w) {
    auto failed = [&](int line) {
        w.line = line;
        return StepResult::Failed;
    };
    switch (kind) {
        case kStaticCacheKey: {
            Ref sck = own(PyObject_GetAttr(obj, s__static_cache_key));
            if (!sck) return failed(kGenStatic);
            if (sck.is(g_no_cache)) return mark_no_cache(w.am) ? StepResult::NoCache : failed(kGenStaticNoCache);
            return result.push(name, sck.get()) ? StepResult::Next : failed(kGenStatic);
        }
        case kAnonName: {
            Ref label = vrt::ref(as_plan(plan)->anon_label);
            Ref value = vrt::ref(obj);
            if (PyType_Check(label.get()) &&
                PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(label.get()))) {
                value = own(PyObject_CallMethodOneArg(obj, s_apply_map, w.am));
                if (!value) return failed(kGenAnonName);
            }
            return result.push(name, value.get()) ? StepResult::Next : failed(kGenAnonName);
        }
        case kCallGenCacheKey:
            return result.push(name) && result.push(nested_key(obj, w).get()) ? StepResult::Next
                                                                               : failed(kGenCallKey);
        default: break;
    }
    const int is_true = truth(obj);
    if (is_true < 0) return failed(kGenTruth);
    if (!is_true) return StepResult::Next;
    switch (kind) {
        case kCacheInPlace:
            return result.push(name, obj) ? StepResult::Next : failed(kGenInPlace);
        case kPropagateAttrs: {
            if (!result.push(name) || !result.push(own(PyObject_GetItem(obj, s_compile_state_plugin)).get()))
                return failed(kGenPropagate);
            Ref ps = own(PyObject_GetItem(obj, s_plugin_subject));
            if (!ps) return failed(kGenPluginSubject);
            const int ps_true = PyObject_IsTrue(ps.get());
            if (ps_true < 0) return failed(kGenPluginSubject);
            Ref key = ps_true ? nested_key(ps.get(), w) : vrt::ref(Py_None);
            return result.push(key.get()) ? StepResult::Next : failed(kGenPluginSubject);
        }
        case kAnnotationsKey: {
            Ref flag = own(PyObject_GetAttr(w.self, s__gen_static_annotations_cache_key));
            const int static_key = flag ? PyObject_IsTrue(flag.get()) : -1;
            if (static_key < 0) return failed(kGenAnnotationsFlag);
            if (static_key) {
                Ref key = own(PyObject_GetAttr(w.self, s__annotations_cache_key));
                return result.extend(key.get()) ? StepResult::Next : failed(kGenAnnotationsStatic);
            }
            Ref key = own(PyObject_CallMethodOneArg(w.self, s__gen_annotations_cache_key, w.am));
            return result.extend(key.get()) ? StepResult::Next : failed(kGenAnnotationsMade);
        }
        case kClauseElementList:
            return result.push(name) && result.push(item_keys(obj, w).get()) ? StepResult::Next
                                                                             : failed(kGenList);
        case kMethod: {
            if (!PyObject_TypeCheck(step, g_attr_info_method_type))
                return convert_error(step, g_attr_info_method_type), failed(kGenMethodType);
            // Held: the callable may re-initialise its own step.
            Ref meth = vrt::ref(as_method_step(step)->meth);
            PyObject* args[6] = {nullptr, name, obj, w.self, w.am, w.bindparams};
            Ref entries = own(PyObject_Vectorcall(meth.get(), args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  nullptr));
            return result.extend(entries.get()) ? StepResult::Next : failed(kGenMethod);
        }
        default:
            PyErr_Format(PyExc_NotImplementedError, "Unknown kind %d", static_cast<int>(kind));
            return failed(kGenUnknownKind);
    }
}

// The key of w.self: a new reference, None when not cacheable, or null with
// w.line naming the failing statement.
[[nodiscard]] PyObject* walk(Walk& w) {
    auto failed = [&](int line) -> PyObject* {
        w.line = line;
        return nullptr;
    };
    Ref cls = class_of(w.self);
    if (!cls) return failed(kGenClass);
    PyObject* id_args[2] = {nullptr, w.self};
    Ref idself = own(PyObject_Vectorcall(b_id, id_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!idself) return failed(kGenId);

    // Numbered before: the short form.
    PyObject* raw = nullptr;
    const int known = PyDict_GetItemRef(w.am, idself.get(), &raw);
    if (known < 0) return failed(kGenKnown);
    if (known) {
        Ref number = own(raw);
        PyObject* r = PyTuple_Pack(2, number.get(), cls.get());
        return r ? r : failed(kGenKnown);
    }
    Ref id_ = add_missing(w.am, idself.get());
    if (!id_) return failed(kGenNumber);

    Ref plan;
    switch (own_plan(cls.get(), plan)) {
        case Lookup::Found: break;
        case Lookup::Failed: return failed(kGenPlan);
        case Lookup::Missing:
            plan = own(PyObject_CallMethodNoArgs(cls.get(), s__generate_cache_attrs));
            if (!plan) return failed(kGenGenerate);
            break;
    }
    if (plan.is(g_no_cache)) {
        if (!mark_no_cache(w.am)) return failed(kGenNoCache);
        Py_RETURN_NONE;
    }
    if (!PyObject_TypeCheck(plan.get(), g_class_attrs_type))
        return convert_error(plan.get(), g_class_attrs_type), failed(kGenPlanType);

    Entries result;
    if (!result.push(id_.get(), cls.get())) return failed(kGenPlanType);

    // Held for the walk: a host attribute may re-initialise the plan.
    Ref elements = vrt::ref(as_plan(plan.get())->elements);
    if (elements.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return failed(kGenElements);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(elements.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* step = PyTuple_GET_ITEM(elements.get(), i);
        if (!PyObject_TypeCheck(step, g_attr_info_type))
            return convert_error(step, g_attr_info_type), failed(kGenStepType);
        // The name is held: reading the attribute may re-initialise the
        // step, and the kind is the one the step has once the value is read.
        Ref name = vrt::ref(as_step(step)->name);
        Ref obj = attribute(w.self, as_step(step), name.get());
        if (!obj) return failed(kGenGetattr);
        if (obj.is_none()) continue;
        const int32_t kind = as_step(step)->kind;
        switch (append_step(result, plan.get(), step, kind, name.get(), obj.get(), w)) {
            case StepResult::Next: break;
            case StepResult::NoCache: Py_RETURN_NONE;
            case StepResult::Failed: return nullptr;
        }
    }
    PyObject* key = result.tuple();
    return key ? key : failed(kGenReturn);
}

// walk() within the interpreter's depth limit: nested elements recurse
// through here.
PyObject* walk_guarded(Walk& w) {
    if (Py_EnterRecursiveCall(" while making a cache key")) return nullptr;
    PyObject* key = walk(w);
    Py_LeaveRecursiveCall();
    return key;
}

PyObject* gen_cache_key(vrt::Function* fn, PyObject* const* args) {
    Walk w{args[0], args[1], args[2]};
    if (!PyObject_TypeCheck(w.am, g_anon_map_type)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "am", g_anon_map_type->tp_name, Py_TYPE(w.am)->tp_name);
        return vrt::fail(fn, kGenCacheKey);
    }
    if (!vrt::check_exact("bindparams", &PyList_Type, w.bindparams, false)) return vrt::fail(fn, kGenCacheKey);
    PyObject* key = walk_guarded(w);
    return key ? key : vrt::fail(fn, w.line);
}

// ---------------------------------------------------------------------------
// The plan builder

[[nodiscard]] Ref call2(PyTypeObject* type, PyObject* a, PyObject* b) {
    PyObject* args[3] = {nullptr, a, b};
    return own(PyObject_Vectorcall(type_obj(type), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The step of one (attrname, visit_sym) pair, or None when dispatch skips
// it; null with `line` set on failure.
[[nodiscard]] Ref plan_step(PyObject* self, PyObject* attrname, PyObject* visit_sym, int& line) {
    line = kBuildDispatch;
    PyObject* args[3] = {nullptr, self, visit_sym};
    Ref meth = own(PyObject_VectorcallMethod(s_dispatch, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!meth) return nullptr;
    if (meth.is_none()) return meth;
    line = kBuildKnown;
    Ref kinds = vrt::global(s__attr_info_kind);
    const int known = kinds ? PySequence_Contains(kinds.get(), meth.get()) : -1;
    if (known < 0) return nullptr;
    if (known) {
        line = kBuildKind;
        kinds = vrt::global(s__attr_info_kind);
        Ref kind = kinds ? own(PyObject_GetItem(kinds.get(), meth.get())) : nullptr;
        return kind ? call2(g_attr_info_type, kind.get(), attrname) : nullptr;
    }
    line = kBuildUnknownSymbol;
    Ref targets = vrt::global(s_CacheTraverseTarget);
    Ref internal = targets ? vrt::global(s_InternalTraversal) : nullptr;
    if (!internal) return nullptr;
    int symbol = PyObject_IsInstance(meth.get(), targets.get());
    if (symbol == 0) symbol = PyObject_IsInstance(meth.get(), internal.get());
    if (symbol < 0) return nullptr;
    if (symbol) {
        Ref message = own(PyUnicode_FromFormat(
            "No cache key traversal generation rule for symbol %R, used by attribute %R", meth.get(), attrname));
        if (message) PyErr_SetObject(PyExc_NotImplementedError, message.get());
        return nullptr;
    }
    line = kBuildMethod;
    return call2(g_attr_info_method_type, attrname, meth.get());
}

PyObject* build_plan(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* internal_dispatch = args[1];
    Ref elems = own(PyList_New(0));
    if (!elems) return vrt::fail(fn, kBuildPlan);
    int line = kBuildLoop;
    auto add = [&](PyObject* item) {
        line = kBuildLoop;
        Ref attrname, visit_sym;
        if (!vrt::unpack2(item, attrname, visit_sym)) return false;
        Ref step = plan_step(self, attrname.get(), visit_sym.get(), line);
        if (!step) return false;
        return step.is_none() || PyList_Append(elems.get(), step.get()) == 0;
    };
    if (PyList_CheckExact(internal_dispatch) || PyTuple_CheckExact(internal_dispatch)) {
        // The list's current length before each item: dispatch may change it.
        for (Py_ssize_t i = 0; i < Py_SIZE(internal_dispatch); ++i) {
            Ref item = vrt::ref(PySequence_Fast_GET_ITEM(internal_dispatch, i));
            if (!add(item.get())) return vrt::fail(fn, line);
        }
    } else {
        Ref it = own(PyObject_GetIter(internal_dispatch));
        if (!it) return vrt::fail(fn, kBuildLoop);
        while (Ref item = own(PyIter_Next(it.get()))) {
            if (!add(item.get())) return vrt::fail(fn, line);
        }
        if (PyErr_Occurred()) return vrt::fail(fn, kBuildLoop);
    }
    Ref label = vrt::global(s_util);
    for (PyObject* attr : {s_preloaded.get(), s_sql_elements.get(), s__anonymous_label.get()}) {
        if (!label) break;
        label = own(PyObject_GetAttr(label.get(), attr));
    }
    Ref plan = label ? call2(g_class_attrs_type, elems.get(), label.get()) : nullptr;
    return plan ? plan.release() : vrt::fail(fn, kBuildPlanMade);
}

PyObject* generate_class_attrs(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* target_cls = args[1];
    PyObject* internal_dispatch = args[2];
    PyObject* attrname = args[3];
    PyObject* call[3] = {nullptr, self, internal_dispatch};
    Ref class_attrs = own(PyObject_VectorcallMethod(s__generate_class_attrs, call + 1,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!class_attrs) return vrt::fail(fn, kGenerateCall);
    if (PyObject_SetAttr(target_cls, attrname, class_attrs.get()) < 0) return vrt::fail(fn, kGenerateSetattr);
    if (!class_attrs.is_none() && !PyObject_TypeCheck(class_attrs.get(), g_class_attrs_type))
        return convert_error(class_attrs.get(), g_class_attrs_type), vrt::fail(fn, kGenerateCheck);
    return class_attrs.release();
}

PyObject* dispatch(vrt::Function*, PyObject* const*) { Py_RETURN_NONE; }

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

constexpr vrt::Param kDispatchParams[] = {{"self"}, {"visit_symbol", "InternalTraversal"}};
constexpr vrt::Param kGenerateParams[] = {
    {"self"}, {"target_cls", "Any"}, {"internal_dispatch", "_TraverseInternalsType"},
    {"attrname", "str", vrt::Kind::Str}};
constexpr vrt::Param kBuildParams[] = {{"self"}, {"internal_dispatch", "_TraverseInternalsType"}};

vrt::FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, vrt::Conv::NoArgs,
                           kIsCompiled, "bool"};
vrt::FuncDef d_dispatch{{"dispatch", kDispatchParams}, "_BaseCacheKeyTraversal.dispatch", dispatch,
                        vrt::Conv::FastKw, kDispatch, "Callable[..., Any]"};
vrt::FuncDef d_generate_class_attrs{{"generate_class_attrs", kGenerateParams},
                                    "_BaseCacheKeyTraversal.generate_class_attrs", generate_class_attrs,
                                    vrt::Conv::FastKw, kGenerateClassAttrs, "ClassAttrs"};
vrt::FuncDef d_build_plan{{"_generate_class_attrs", kBuildParams}, "_BaseCacheKeyTraversal._generate_class_attrs",
                          build_plan, vrt::Conv::FastKw, kBuildPlan, "ClassAttrs"};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_type(PyType_Spec* spec, PyObject* bases, PyTypeObject*& slot) {
    Ref type = vrt::ready_type(spec, bases);
    if (!type) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(slot), type.release());
    return true;
}

// object's own __class__ descriptor, which class_of() recognises.
[[nodiscard]] bool find_class_descriptor() {
    Ref object_dict = own(PyType_GetDict(&PyBaseObject_Type));
    PyObject* raw = nullptr;
    if (!object_dict || PyDict_GetItemRef(object_dict.get(), s___class__, &raw) < 0) return false;
    if (!raw) {
        PyErr_SetString(PyExc_SystemError, "object has no __class__ descriptor");
        return false;
    }
    vrt::set_field(g_class_descr, raw);
    return true;
}

[[nodiscard]] bool ready_types() {
    if (!find_class_descriptor()) return false;
    if (!ready_type(&g_attr_info_spec, nullptr, g_attr_info_type) || !AttrInfoPickling::setup(g_attr_info_type))
        return false;
    Ref bases = own(PyTuple_Pack(1, type_obj(g_attr_info_type)));
    if (!bases || !ready_type(&g_attr_info_method_spec, bases.get(), g_attr_info_method_type) ||
        !AttrInfoMethodPickling::setup(g_attr_info_method_type))
        return false;
    return ready_type(&g_class_attrs_spec, nullptr, g_class_attrs_type) &&
           ClassAttrsPickling::setup(g_class_attrs_type);
}

// velmora.sql._labelmaps.anon_map: a type of at least the size the walker
// relies on, with its method table in its own dictionary.
[[nodiscard]] bool import_anon_map() {
    constexpr const char* kModule = "velmora.sql._labelmaps";
    Ref module = vrt::import_absolute(kModule);
    if (!module) return false;
    Ref type = vrt::checked_type(module.get(), kModule, "anon_map", velmora::sql::kAnonMapSize);
    if (!type) return false;
    void* table = vrt::vtable_of(reinterpret_cast<PyTypeObject*>(type.get()));
    if (!table) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_anon_map_type), type.release());
    g_anon_map_vtab = static_cast<const AnonMapVtable*>(table);
    return true;
}

// `if TYPE_CHECKING:` (false at run time).
[[nodiscard]] bool type_checking(bool& result) { return vrt::global_truth(s_TYPE_CHECKING, result); }

[[nodiscard]] bool imports() {
    vrt::line(kImportSequence);
    if (!vrt::import_from("collections.abc", s_Sequence)) return false;
    vrt::line(kImportEnum);
    if (!vrt::import_from("enum", s_Enum)) return false;
    int line = kImportAny;
    for (vrt::Str* name : {&s_Any, &s_Callable, &s_Dict, &s_List, &s_Optional, &s_Tuple, &s_TYPE_CHECKING}) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }
    vrt::line(kImportInternalTraversal);
    if (!vrt::import_from("visitors", s_InternalTraversal, 1)) return false;
    vrt::line(kImportUtil);
    if (!vrt::import_from("", s_util, 2)) return false;
    vrt::line(kIfTypeChecking);
    bool checking = false;
    if (!type_checking(checking)) return false;
    if (!checking) return true;
    vrt::line(kImportBindParameter);
    if (!vrt::import_from("elements", s_BindParameter, 1)) return false;
    vrt::line(kImportTraverseInternalsType);
    return vrt::import_from("visitors", s__TraverseInternalsType, 1);
}

// A plain class: type(name, (), {__module__, __qualname__, __slots__: (), ...}).
// Its functions are plain functions: like interpreter functions they take
// any `self`.
template <class Fill>
[[nodiscard]] bool plain_class(PyObject* name, Fill&& fill) {
    Ref ns = own(PyDict_New());
    if (!ns || !vrt::ns_store(ns.get(), s___module__, vrt::state().dotted) ||
        !vrt::ns_store(ns.get(), s___qualname__, name) ||
        !vrt::ns_store(ns.get(), s___slots__, vrt::empty_tuple()))
        return false;
    if (!fill(ns.get())) return false;
    PyObject* args[4] = {nullptr, name, vrt::empty_tuple(), ns.get()};
    Ref cls = own(PyObject_Vectorcall(type_obj(&PyType_Type), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return cls && vrt::set_global(name, cls.get());
}

// The function object of `def`, stored in the namespace under its name.
[[nodiscard]] Ref store_function(PyObject* ns, vrt::FuncDef& def) {
    vrt::line(def.line);
    Ref fn = vrt::make_function(def);
    if (!fn || !vrt::ns_store(ns, reinterpret_cast<vrt::Function*>(fn.get())->name, fn.get())) return nullptr;
    return fn;
}

// class <name>(Enum): <member> = 0, 1, ... in order.
[[nodiscard]] bool enum_class(PyObject* name, int line, std::initializer_list<vrt::Str*> members) {
    vrt::line(line);
    Ref base = vrt::global(s_Enum);
    Ref bases = base ? own(PyTuple_Pack(1, base.get())) : nullptr;
    if (!bases) return false;
    Ref cls = vrt::build_class(name, bases.get(), [&](PyObject* ns) {
        long value = 0;
        for (vrt::Str* member : members) {
            vrt::line(line + 1 + static_cast<int>(value));
            Ref v = own(PyLong_FromLong(value++));
            if (!v || !vrt::ns_store(ns, *member, v.get())) return false;
        }
        return true;
    });
    vrt::line(line);
    return cls && vrt::set_global(name, cls.get());
}

// _attr_info_kind: each CacheTraverseTarget member to its value, then the
// four InternalTraversal symbols to their kinds.
[[nodiscard]] bool attr_info_kind() {
    vrt::line(kAttrInfoKind);
    Ref kinds = own(PyDict_New());
    Ref targets = kinds ? vrt::global(s_CacheTraverseTarget) : nullptr;
    Ref it = targets ? own(PyObject_GetIter(targets.get())) : nullptr;
    if (!it) return false;
    while (Ref member = own(PyIter_Next(it.get()))) {
        Ref value = own(PyObject_GetAttr(member.get(), s_value));
        if (!value || PyDict_SetItem(kinds.get(), member.get(), value.get()) < 0) return false;
    }
    if (PyErr_Occurred()) return false;
    const std::pair<vrt::Str*, long> symbols[] = {{&s_dp_annotations_key, kAnnotationsKey},
                                                  {&s_dp_clauseelement_list, kClauseElementList},
                                                  {&s_dp_clauseelement_tuple, kClauseElementList},
                                                  {&s_dp_memoized_select_entities, kClauseElementList}};
    for (auto& [attr, kind] : symbols) {
        Ref internal = vrt::global(s_InternalTraversal);
        Ref symbol = internal ? own(PyObject_GetAttr(internal.get(), *attr)) : nullptr;
        Ref value = symbol ? own(PyLong_FromLong(kind)) : nullptr;
        if (!value || PyDict_SetItem(kinds.get(), symbol.get(), value.get()) < 0) return false;
    }
    return vrt::set_global(s__attr_info_kind, kinds.get());
}

[[nodiscard]] bool body() {
    if (!imports()) return false;
    vrt::line(kIsCompiled);
    if (!vrt::add_function(d_is_compiled)) return false;

    vrt::line(kBaseHasCacheKey);
    if (!plain_class(s_BaseHasCacheKey, [](PyObject* ns) {
            Ref walker = store_function(ns, d_gen_cache_key);
            if (!walker) return false;
            vrt::set_field(g_walker, walker.release());
            g_native_walk = TagSet{};
            return true;
        }))
        return false;

    if (!enum_class(s_CacheConst, kCacheConst, {&s_NO_CACHE, &s_PARAMS})) return false;
    vrt::line(kNoCacheMarker);
    {
        Ref cache_const = vrt::global(s_CacheConst);
        Ref marker = cache_const ? own(PyObject_GetAttr(cache_const.get(), s_NO_CACHE)) : nullptr;
        if (!marker) return false;
        vrt::set_field(g_no_cache, marker.release());
    }
    if (!enum_class(s_CacheTraverseTarget, kCacheTraverseTarget,
                    {&s_CACHE_IN_PLACE, &s_CALL_GEN_CACHE_KEY, &s_STATIC_CACHE_KEY, &s_PROPAGATE_ATTRS,
                     &s_ANON_NAME}))
        return false;
    if (!attr_info_kind()) return false;

    vrt::line(kAttrInfoClass);
    if (!AttrInfoPickling::add_methods()) return false;
    vrt::line(kAttrInfoMethodClass);
    if (!AttrInfoMethodPickling::add_methods()) return false;
    vrt::line(kClassAttrsClass);
    if (!ClassAttrsPickling::add_methods()) return false;

    vrt::line(kTraversalClass);
    if (!plain_class(s__BaseCacheKeyTraversal, [](PyObject* ns) {
            vrt::line(kIfTypeCheckingClass);
            bool checking = false;
            if (!type_checking(checking)) return false;
            if (checking && !store_function(ns, d_dispatch)) return false;
            if (!store_function(ns, d_generate_class_attrs)) return false;
            // @util.preload_module("velmora.sql.elements")
            vrt::line(kPreloadModule);
            Ref util = vrt::global(s_util);
            Ref preload = util ? own(PyObject_GetAttr(util.get(), s_preload_module)) : nullptr;
            Ref decorator = preload ? own(PyObject_CallOneArg(preload.get(), s_sql_elements_module)) : nullptr;
            if (!decorator) return false;
            vrt::line(kBuildPlan);
            Ref build = vrt::make_function(d_build_plan);
            if (!build) return false;
            vrt::line(kPreloadModule);
            Ref decorated = own(PyObject_CallOneArg(decorator.get(), build.get()));
            return decorated && vrt::ns_store(ns, s__generate_class_attrs, decorated.get());
        }))
        return false;

    vrt::line(kAttrInfoClass);
    if (!AttrInfoPickling::add_reconstructor()) return false;
    vrt::line(kAttrInfoMethodClass);
    if (!AttrInfoMethodPickling::add_reconstructor()) return false;
    vrt::line(kClassAttrsClass);
    return ClassAttrsPickling::add_reconstructor();
}

const vrt::ModuleDef g_module = {
    "velmora.sql._digestwalk",
    "_digestwalk",
    "velmora/sql/_digestwalk",
    false,
    nullptr,
    nullptr,
    ready_types,
    import_anon_map,
    body,
};

}  // namespace

VRT_MODULE(_digestwalk, g_module)
