// velmora.engine._recordbase: BaseRow, the base type of result rows.
//
// A row holds its parent (the result metadata), a key-to-index dict and its
// values as an exact tuple.
//
//   row_vectorcall       BaseRow(...), and row classes that keep its __new__
//                        and __init__: allocate and fill straight from the
//                        call's arguments (no argument tuple)
//   row_new / row_init   the usual class call, for other subclasses
//   fill                 __init__'s body: check, apply processors, store
//   apply_processors     one pass over the processors into a new tuple
//   row_getattro         row.name: key fast path, ordinary lookup, fallback
//   adopt_getattro       gives row classes made by class statements, whose
//                        __getattribute__ and __getattr__ are still BaseRow's,
//                        row_getattro in place of the interpreter's generic
//                        hook (which would run the fallback twice)
//   adopt_dealloc        and row_dealloc to those that add no storage (and
//                        to the classes between them and BaseRow)
//   get_by_key_impl      native table entry 1: key -> value, or the parent's
//                        _key_not_found
//   row_subscript ...    index, length, iteration, containment, hash: the
//                        value tuple answers
//   reduce / getstate / setstate / rowproxy_reconstructor   pickling
#include "vrt/fill.hpp"
#include "vrt/function.hpp"
#include "vrt/subtype.hpp"

namespace {

using vrt::Ref;
using vrt::own;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportAny = 9,  // the eleven typing imports follow, one line each
    kIfTypeChecking = 21,
    kIsCompiled = 27,
    kTypeVarBR = 31,
    kSlots = 35,
    kInit = 37,
    kInitCheck = 37,
    kInitApply = 45,
    kInitTuple = 47,
    kApplyProcessors = 51,
    kApplyLen = 52,
    kApplyAssert = 54,
    kApplyLoop = 58,
    kAsRowClass = 62,
    kAsRowClassNew = 63,
    kAsRowClassCheck = 64,
    kAsRowClassFields = 65,
    kReduce = 71,
    kReduceBody = 72,
    kGetstate = 76,
    kSetstate = 79,
    kSetstateParent = 80,
    kSetstateKeyToIndex = 81,
    kSetstateData = 82,
    kValuesImpl = 86,
    kLen = 89,
    kIter = 92,
    kHash = 95,
    kContains = 98,
    kGetitem = 101,
    kGetattribute = 104,
    kGetattributeKey = 108,
    kGetByKeyImpl = 114,
    kGetByKeyLookup = 115,
    kGetByKeyNotFound = 119,
    kIfTypeCheckingClass = 122,
    kGetByKeyImplMapping = 125,
    kGetattr = 128,
    kToTupleInstance = 131,
    kSetattr = 134,
    kDelattr = 137,
    kReconstructor = 141,
    kReconstructorBody = 142,
};

#define TB(name) "velmora.engine._recordbase." name

vrt::Str s_Any{"Any"}, s_Dict{"Dict"}, s_Iterator{"Iterator"}, s_List{"List"}, s_NoReturn{"NoReturn"},
    s_Optional{"Optional"}, s_Sequence{"Sequence"}, s_Tuple{"Tuple"}, s_Type{"Type"},
    s_TYPE_CHECKING{"TYPE_CHECKING"}, s_TypeVar{"TypeVar"};
vrt::Str s__KeyType{"_KeyType"}, s__ProcessorsType{"_ProcessorsType"}, s_ResultMetaData{"ResultMetaData"};
vrt::Str s__BR{"_BR"}, s_bound{"bound"}, s_BaseRow{"BaseRow"}, s___slots__{"__slots__"};
vrt::Str s__parent{"_parent"}, s__data{"_data"}, s__key_to_index{"_key_to_index"};
vrt::Str s__key_not_found{"_key_not_found"}, s___new__{"__new__"}, s___class__{"__class__"};
vrt::Str s___getstate__{"__getstate__"}, s___setstate__{"__setstate__"};
vrt::Str s_rowproxy_reconstructor{"rowproxy_reconstructor"};
vrt::Str s___getattribute__{"__getattribute__"}, s___getattr__{"__getattr__"};

vrt::Builtin b_object{"object"};

// ---------------------------------------------------------------------------
// The row

struct BaseRow;

// Native method table: shared by every row of every row class.
struct RowVtable {
    void (*set_fields)(BaseRow*, PyObject* parent, PyObject* key_to_index, PyObject* data);
    PyObject* (*get_by_key_impl)(BaseRow*, PyObject* key, bool attribute);
};

struct BaseRow {
    PyObject_HEAD
    const RowVtable* vtab;
    PyObject* parent;
    PyObject* key_to_index;  // exactly dict, or None
    PyObject* data;          // exactly tuple, or None
};

PyTypeObject* g_row_type = nullptr;

BaseRow* as_row(PyObject* o) { return reinterpret_cast<BaseRow*>(o); }

// Takes new references to the three values; the old ones are released after
// all three are stored.
void set_fields(BaseRow* row, PyObject* parent, PyObject* key_to_index, PyObject* data) {
    PyObject* old_parent = row->parent;
    PyObject* old_key_to_index = row->key_to_index;
    PyObject* old_data = row->data;
    row->parent = parent;
    row->key_to_index = key_to_index;
    row->data = data;
    Py_XDECREF(old_parent);
    Py_XDECREF(old_key_to_index);
    Py_XDECREF(old_data);
}

PyObject* get_by_key_impl(BaseRow* row, PyObject* key, bool attribute);
const RowVtable g_vtable = {set_fields, get_by_key_impl};

PyObject* row_getattro(PyObject* self, PyObject* name);
void row_dealloc(PyObject* self);

// BaseRow's own __getattribute__ (the slot wrapper of row_getattro) and
// __getattr__ (a plain method), as the type was readied.
PyObject* g_own_getattribute = nullptr;
PyObject* g_own_getattr = nullptr;

// A class made by a class statement gets its attribute slot from the
// interpreter, which cannot see that BaseRow's plain __getattr__ is the
// slot's own fallback: it installs its generic hook, which runs the slot
// (fallback included) and, on AttributeError, __getattr__ once more.  It does
// so again whenever __getattribute__ or __getattr__ is assigned or deleted on
// the class or a base.  A class whose two names still resolve to BaseRow's
// own objects gets row_getattro back (true when this call switched it); one
// that defines either keeps the interpreter's hook.
bool adopt_getattro(PyTypeObject* type) {
    if (_PyType_Lookup(type, s___getattribute__) != g_own_getattribute ||
        _PyType_Lookup(type, s___getattr__) != g_own_getattr) {
        return false;
    }
    type->tp_getattro = row_getattro;
    PyType_Modified(type);
    return true;
}

// The deallocator the interpreter gives every class made by a class
// statement (or by calling type()), read from a class made for it at start-up.
destructor g_class_dealloc = nullptr;

// Adds nothing to BaseRow's storage: no instance dict, no weak references,
// empty __slots__ (as the host's Row), no legacy finaliser.
[[nodiscard]] bool adds_no_storage(const PyTypeObject* t) {
    return t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(BaseRow)) && t->tp_itemsize == 0 &&
           t->tp_dictoffset == 0 && t->tp_weaklistoffset == 0 && !t->tp_del &&
           !(t->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF));
}

// A row class made by a class statement that adds no storage is released by
// row_dealloc: the interpreter's own deallocator of such classes only looks
// for the storage that is not there before it calls row_dealloc.  Finalisers
// are honoured by row_dealloc itself.  Every class between it and BaseRow is
// such a class too and takes row_dealloc with it, since the interpreter finds
// a class layout-compatible with its base (for __class__ and __bases__
// assignment) only while it keeps the base's deallocator or its own generic
// one.  A class with a native deallocator of another kind below BaseRow (a
// native subclass's, which must run) keeps the interpreter's, or gets it
// back after a __bases__ assignment.
void adopt_dealloc(PyTypeObject* type) {
    PyTypeObject* t = type;
    while (t && t != g_row_type && (t->tp_dealloc == g_class_dealloc || t->tp_dealloc == row_dealloc) &&
           adds_no_storage(t)) {
        t = t->tp_base;
    }
    const destructor chosen = t == g_row_type ? row_dealloc : g_class_dealloc;
    for (PyTypeObject* u = type; u != t; u = u->tp_base) u->tp_dealloc = chosen;
}

// A row with every field None, of class `type`.
[[nodiscard]] PyObject* alloc_row(PyTypeObject* type) {
    // Every row is made here, so a class takes BaseRow's slots back before
    // any of its rows is read (the attribute slot again after it was derived
    // anew, the deallocator again when the base has not taken it too).
    if (type->tp_getattro != row_getattro) (void)adopt_getattro(type);
    if (type != g_row_type && (type->tp_dealloc != row_dealloc || type->tp_base->tp_dealloc != row_dealloc))
        adopt_dealloc(type);
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    BaseRow* row = as_row(obj);
    row->vtab = &g_vtable;
    row->parent = Py_NewRef(Py_None);
    row->key_to_index = Py_NewRef(Py_None);
    row->data = Py_NewRef(Py_None);
    return obj;
}

int row_init(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* row_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames);

PyObject* row_new(PyTypeObject* type, PyObject*, PyObject*) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        // object's allocator refuses abstract classes with its own message.
        return reinterpret_cast<PyTypeObject*>(b_object.get())->tp_new(type, vrt::empty_tuple(), nullptr);
    }
    // A row class that keeps BaseRow's __new__ and __init__ is called the way
    // BaseRow is, straight from the call's arguments, from its next call on.
    if (!type->tp_vectorcall && type->tp_new == row_new && type->tp_init == row_init)
        type->tp_vectorcall = row_vectorcall;
    return alloc_row(type);
}

// obj[i] as the interpreter's item access gives it: the mapping subscript
// with an int first, so any object indexable by position qualifies.
[[nodiscard]] Ref item_at(PyObject* obj, Py_ssize_t i) {
    Ref index = own(PyLong_FromSsize_t(i));
    return index ? own(PyObject_GetItem(obj, index.get())) : nullptr;
}

// `_apply_processors(processors, data)`: a new tuple with processors[i]
// applied to data[i]; None leaves the value as it is.
[[nodiscard]] PyObject* apply_processors(PyObject* processors, PyObject* data) {
    constexpr const char* where = TB("_apply_processors");
    Py_ssize_t n = PyObject_Length(processors);
    if (n < 0) return vrt::add_traceback(where, kApplyLen), nullptr;
    if (vrt::debug()) {
        Py_ssize_t have = PyObject_Length(data);
        if (have < 0) return vrt::add_traceback(where, kApplyAssert), nullptr;
        if (have != n) {
            PyErr_SetNone(PyExc_AssertionError);
            return vrt::add_traceback(where, kApplyAssert), nullptr;
        }
    }
    // Processors run while the tuple still has empty slots: it stays out of
    // the collector's reach until it is full.
    vrt::Filling out = vrt::Filling::tuple(n);
    if (!out) return vrt::add_traceback(where, kApplyLoop), nullptr;
    const bool plain_procs = PyTuple_CheckExact(processors) || PyList_CheckExact(processors);
    const bool plain_data = PyTuple_CheckExact(data) || PyList_CheckExact(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Item access by index, re-checked every time: a list may shrink
        // while processors run.  Out of range falls to the generic access,
        // which raises the sequence's own IndexError.
        Ref proc = plain_procs && i < Py_SIZE(processors)
                       ? vrt::ref(PySequence_Fast_GET_ITEM(processors, i))
                       : item_at(processors, i);
        if (!proc) return vrt::add_traceback(where, kApplyLoop), nullptr;
        Ref value = plain_data && i < Py_SIZE(data) ? vrt::ref(PySequence_Fast_GET_ITEM(data, i))
                                                    : item_at(data, i);
        if (!value) return vrt::add_traceback(where, kApplyLoop), nullptr;
        if (!proc.is_none()) {
            PyObject* args[2] = {nullptr, value.get()};
            value = own(PyObject_Vectorcall(proc.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr));
            if (!value) return vrt::add_traceback(where, kApplyLoop), nullptr;
        }
        out.set(i, value.release());
    }
    return out.done().release();
}

// __init__'s body, after binding.
[[nodiscard]] bool fill(BaseRow* row, PyObject* parent, PyObject* processors, PyObject* key_to_index,
                        PyObject* data) {
    constexpr const char* where = TB("BaseRow.__init__");
    if (!vrt::check_exact("key_to_index", &PyDict_Type, key_to_index, false)) {
        vrt::add_traceback(where, kInitCheck);
        return false;
    }
    PyObject* values;
    if (processors != Py_None) {
        // A processor may make a row itself (a row class called natively,
        // through a partial, say): nested rows nest these calls with no
        // interpreter frame between them.
        if (Py_EnterRecursiveCall(" while applying row processors"))
            return vrt::add_traceback(where, kInitApply), false;
        values = apply_processors(processors, data);
        Py_LeaveRecursiveCall();
        if (!values) return vrt::add_traceback(where, kInitApply), false;
    } else if (PyTuple_CheckExact(data)) {
        values = Py_NewRef(data);
    } else {
        values = PySequence_Tuple(data);
        if (!values) return vrt::add_traceback(where, kInitTuple), false;
    }
    row->vtab->set_fields(row, Py_NewRef(parent), Py_NewRef(key_to_index), values);
    return true;
}

constexpr vrt::Param kInitParams[] = {
    {"parent"}, {"processors"}, {"key_to_index"}, {"data"}};
constexpr vrt::Signature kInitSig{"__init__", kInitParams};

int row_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    vrt::Bound b;
    if (!vrt::bind_tuple(kInitSig, args, kwargs, nullptr, b)) {
        vrt::add_traceback(TB("BaseRow.__init__"), kInit);
        return -1;
    }
    return fill(as_row(self), b.v[0], b.v[1], b.v[2], b.v[3]) ? 0 : -1;
}

// BaseRow(...), and a row class that keeps BaseRow's __new__ and __init__:
// the row is made and filled straight from the call's arguments, with no
// argument tuple.  A class whose __new__ or __init__ has since been replaced
// takes the ordinary class call.
PyObject* row_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    if (t->tp_new != row_new || t->tp_init != row_init) return vrt::call_type_generic(type, args, nargsf, kwnames);
    Ref row = own(row_new(t, nullptr, nullptr));
    if (!row) return nullptr;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    vrt::Bound b;
    PyObject* const* a = args;
    if (nargs != 4 || kwnames) {
        if (!vrt::bind(kInitSig, args, nargs, kwnames, nullptr, b)) {
            vrt::add_traceback(TB("BaseRow.__init__"), kInit);
            return nullptr;
        }
        a = b.v;
    }
    if (!fill(as_row(row.get()), a[0], a[1], a[2], a[3])) return nullptr;
    return row.release();
}

int row_traverse(PyObject* self, visitproc visit, void* arg) {
    BaseRow* row = as_row(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(row->parent);
    Py_VISIT(row->key_to_index);
    Py_VISIT(row->data);
    return 0;
}

int row_clear(PyObject* self) {
    BaseRow* row = as_row(self);
    vrt::set_field(row->parent, Py_NewRef(Py_None));
    vrt::set_field(row->key_to_index, Py_NewRef(Py_None));
    vrt::set_field(row->data, Py_NewRef(Py_None));
    return 0;
}

void row_dealloc(PyObject* self) {
    // A row class may be given __del__ after it took this deallocator.
    PyTypeObject* type = vrt::finalized_type(self);
    if (!type) return;  // resurrected
    PyObject_GC_UnTrack(self);
    BaseRow* row = as_row(self);
    Py_CLEAR(row->parent);
    Py_CLEAR(row->key_to_index);
    Py_CLEAR(row->data);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Access

// data[key] with the tuple's own subscript.  An exact one-digit int in range
// (every position of a key_to_index dict, nearly every literal index) is read
// inline, without a call; every other key, and an index out of range, goes to
// the tuple, which gives the same item or its own error.
[[nodiscard]] PyObject* subscript_data(PyObject* data, PyObject* key) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    if (PyLong_CheckExact(key) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(key))) {
        Py_ssize_t i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(key));
        Py_ssize_t n = PyTuple_GET_SIZE(data);
        if (i < 0) i += n;
        if (i >= 0 && i < n) return Py_NewRef(PyTuple_GET_ITEM(data, i));
    }
    // The key's __index__ may re-initialise the row and so release the
    // tuple it was read from: hold it while the tuple answers.
    Ref hold = vrt::ref(data);
    return PyTuple_Type.tp_as_mapping->mp_subscript(data, key);
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
    PyObject* r = subscript_data(as_row(self)->data, key);
    if (!r) vrt::add_traceback(TB("BaseRow.__getitem__"), kGetitem);
    return r;
}

PyObject* row_item(PyObject* self, Py_ssize_t i) {
    Ref index = own(PyLong_FromSsize_t(i));
    if (!index) return nullptr;
    return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, index.get());
}

Py_ssize_t row_length(PyObject* self) {
    PyObject* data = as_row(self)->data;
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        vrt::add_traceback(TB("BaseRow.__len__"), kLen);
        return -1;
    }
    return PyTuple_GET_SIZE(data);
}

PyObject* row_iter(PyObject* self) {
    PyObject* r = PyObject_GetIter(as_row(self)->data);
    if (!r) vrt::add_traceback(TB("BaseRow.__iter__"), kIter);
    return r;
}

// The whole-row operations hold the value tuple while they run: an item's
// __hash__ or __eq__ may re-initialise the row.
Py_hash_t row_hash(PyObject* self) {
    Ref data = vrt::ref(as_row(self)->data);
    Py_hash_t h = PyObject_Hash(data.get());
    if (h == -1) vrt::add_traceback(TB("BaseRow.__hash__"), kHash);
    return h;
}

int row_contains(PyObject* self, PyObject* value) {
    Ref data = vrt::ref(as_row(self)->data);
    int r = PySequence_Contains(data.get(), value);
    if (r < 0) vrt::add_traceback(TB("BaseRow.__contains__"), kContains);
    return r;
}

void set_no_get_error() {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "get");
}

PyObject* get_by_key_impl(BaseRow* row, PyObject* key, bool attribute) {
    constexpr const char* where = TB("BaseRow._get_by_key_impl");
    if (row->key_to_index == Py_None) {
        set_no_get_error();
        return vrt::add_traceback(where, kGetByKeyLookup), nullptr;
    }
    // The key's __eq__ may re-initialise the row while the dict is searched,
    // and _key_not_found may do so while it runs: both are held.
    Ref key_to_index = vrt::ref(row->key_to_index);
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(key_to_index.get(), key, &raw) < 0)
        return vrt::add_traceback(where, kGetByKeyLookup), nullptr;
    Ref index = own(raw);
    if (index && !index.is_none()) {
        PyObject* r = subscript_data(row->data, index.get());
        if (!r) vrt::add_traceback(where, kGetByKeyLookup);
        return r;
    }
    Ref parent = vrt::ref(row->parent);
    PyObject* args[4] = {nullptr, parent.get(), key, attribute ? Py_True : Py_False};
    Ref ignored = own(PyObject_VectorcallMethod(s__key_not_found, args + 1,
                                                3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!ignored) return vrt::add_traceback(where, kGetByKeyNotFound), nullptr;
    Py_RETURN_NONE;
}

// __getattribute__ without the fallback.
[[nodiscard]] PyObject* getattribute(PyObject* self, PyObject* name) {
    BaseRow* row = as_row(self);
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0 ||
        PyUnicode_READ_CHAR(name, 0) == '_') {
        return PyObject_GenericGetAttr(self, name);
    }
    if (row->key_to_index == Py_None) {
        set_no_get_error();
        return nullptr;
    }
    // Held: a str subclass name's __eq__ may re-initialise the row.
    Ref key_to_index = vrt::ref(row->key_to_index);
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(key_to_index.get(), name, &raw) < 0) return nullptr;
    Ref index = own(raw);
    if (index && !index.is_none()) {
        PyObject* cls_attr = nullptr;
        int has = PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), name, &cls_attr);
        Py_XDECREF(cls_attr);
        if (has < 0) return nullptr;
        if (has == 0) return subscript_data(row->data, index.get());
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* row_getattro(PyObject* self, PyObject* name) {
    // Reached through __getattribute__ on a class whose slot was derived
    // after its last row was made: normally the interpreter's hook, which
    // runs BaseRow's __getattr__ itself after an AttributeError, so this one
    // lookup leaves the fallback to it.
    const bool fallback = Py_TYPE(self)->tp_getattro == row_getattro || !adopt_getattro(Py_TYPE(self));
    PyObject* r = getattribute(self, name);
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        vrt::add_traceback(TB("BaseRow.__getattribute__"), kGetattribute);
        return nullptr;
    }
    if (!fallback) return nullptr;
    PyErr_Clear();
    r = as_row(self)->vtab->get_by_key_impl(as_row(self), name, true);
    if (!r) vrt::add_traceback(TB("BaseRow.__getattr__"), kGetattr);
    return r;
}

// row.__getattr__(name): a plain method descriptor.
PyObject* row_getattr_method(PyObject* self, PyObject* name) {
    PyObject* r = as_row(self)->vtab->get_by_key_impl(as_row(self), name, true);
    if (!r) vrt::add_traceback(TB("BaseRow.__getattr__"), kGetattr);
    return r;
}

int row_setattro(PyObject* self, PyObject* name, PyObject* value) {
    const bool set = value != nullptr;
    const char* where = set ? TB("BaseRow.__setattr__") : TB("BaseRow.__delattr__");
    if (PyUnicode_CheckExact(name)) {
        PyErr_SetString(PyExc_AttributeError, set ? "can't set attribute" : "can't delete attribute");
    } else {
        vrt::arg_type_error("name", &PyUnicode_Type, name);
    }
    (void)self;
    vrt::add_traceback(where, set ? kSetattr : kDelattr);
    return -1;
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_parent(PyObject* self, void*) { return Py_NewRef(as_row(self)->parent); }
PyObject* get_key_to_index(PyObject* self, void*) { return Py_NewRef(as_row(self)->key_to_index); }
PyObject* get_data(PyObject* self, void*) { return Py_NewRef(as_row(self)->data); }

PyGetSetDef g_getset[] = {
    {"_parent", get_parent, nullptr, nullptr, nullptr},
    {"_key_to_index", get_key_to_index, nullptr, nullptr, nullptr},
    {"_data", get_data, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"__getattr__", row_getattr_method, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(row_new)},
    {Py_tp_init, reinterpret_cast<void*>(row_init)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(row_vectorcall)},
    {Py_tp_dealloc, reinterpret_cast<void*>(row_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(row_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(row_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(row_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(row_setattro)},
    {Py_tp_hash, reinterpret_cast<void*>(row_hash)},
    {Py_tp_iter, reinterpret_cast<void*>(row_iter)},
    {Py_mp_subscript, reinterpret_cast<void*>(row_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(row_length)},
    {Py_sq_length, reinterpret_cast<void*>(row_length)},
    {Py_sq_item, reinterpret_cast<void*>(row_item)},
    {Py_sq_contains, reinterpret_cast<void*>(row_contains)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "velmora.engine._recordbase.BaseRow",
    sizeof(BaseRow),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

// ---------------------------------------------------------------------------
// Class-listed methods and the reconstructor

BaseRow* self_row(PyObject* const* args) { return as_row(args[0]); }

PyObject* as_row_class(vrt::Function* fn, PyObject* const* args) {
    BaseRow* self = self_row(args);
    PyObject* cls = args[1];
    Ref cls_new = own(PyObject_GetAttr(cls, s___new__));
    if (!cls_new) return vrt::fail(fn, kAsRowClassNew);
    PyObject* new_args[1] = {cls};
    Ref made = own(PyObject_Vectorcall(cls_new.get(), new_args, 1, nullptr));
    if (!made) return vrt::fail(fn, kAsRowClassNew);
    if (!PyObject_TypeCheck(made.get(), g_row_type)) {
        vrt::convert_error(made.get(), g_row_type);
        return vrt::fail(fn, kAsRowClassCheck);
    }
    if (self->key_to_index == Py_None || self->data == Py_None) {
        vrt::none_error();
        return vrt::fail(fn, kAsRowClassFields);
    }
    BaseRow* row = as_row(made.get());
    row->vtab->set_fields(row, Py_NewRef(self->parent), Py_NewRef(self->key_to_index),
                          Py_NewRef(self->data));
    return made.release();
}

PyObject* reduce(vrt::Function* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref reconstructor = vrt::global(s_rowproxy_reconstructor);
    if (!reconstructor) return vrt::fail(fn, kReduceBody);
    Ref cls = own(PyObject_GetAttr(self, s___class__));
    if (!cls) return vrt::fail(fn, kReduceBody);
    Ref state = own(PyObject_CallMethodNoArgs(self, s___getstate__));
    if (!state) return vrt::fail(fn, kReduceBody);
    Ref inner = own(PyTuple_New(2));
    if (!inner) return vrt::fail(fn, kReduceBody);
    PyTuple_SET_ITEM(inner.get(), 0, cls.release());
    PyTuple_SET_ITEM(inner.get(), 1, state.release());
    Ref result = own(PyTuple_New(2));
    if (!result) return vrt::fail(fn, kReduceBody);
    PyTuple_SET_ITEM(result.get(), 0, reconstructor.release());
    PyTuple_SET_ITEM(result.get(), 1, inner.release());
    return result.release();
}

PyObject* getstate(vrt::Function* fn, PyObject* const* args) {
    BaseRow* self = self_row(args);
    Ref d = own(PyDict_New());
    if (!d || PyDict_SetItem(d.get(), s__parent, self->parent) < 0 ||
        PyDict_SetItem(d.get(), s__data, self->data) < 0) {
        return vrt::fail(fn, kGetstate);
    }
    return d.release();
}

// state[key]; KeyError with the key when absent.
[[nodiscard]] Ref state_item(PyObject* state, PyObject* key) {
    PyObject* raw = nullptr;
    int r = PyDict_GetItemRef(state, key, &raw);
    if (r == 0) PyErr_SetObject(PyExc_KeyError, key);
    return own(raw);
}

PyObject* setstate(vrt::Function* fn, PyObject* const* args) {
    BaseRow* self = self_row(args);
    PyObject* state = args[1];
    Ref parent = state_item(state, s__parent);
    if (!parent) return vrt::fail(fn, kSetstateParent);
    Ref key_to_index = own(PyObject_GetAttr(parent.get(), s__key_to_index));
    if (!key_to_index) return vrt::fail(fn, kSetstateKeyToIndex);
    if (key_to_index.is_none()) return vrt::none_error(), vrt::fail(fn, kSetstateKeyToIndex);
    if (!PyDict_CheckExact(key_to_index.get()))
        return vrt::expected_error("dict", key_to_index.get()), vrt::fail(fn, kSetstateKeyToIndex);
    Ref data = state_item(state, s__data);
    if (!data) return vrt::fail(fn, kSetstateData);
    if (data.is_none()) return vrt::none_error(), vrt::fail(fn, kSetstateData);
    if (!PyTuple_CheckExact(data.get()))
        return vrt::expected_error("tuple", data.get()), vrt::fail(fn, kSetstateData);
    self->vtab->set_fields(self, parent.release(), key_to_index.release(), data.release());
    Py_RETURN_NONE;
}

PyObject* values_impl(vrt::Function* fn, PyObject* const* args) {
    PyObject* r = PySequence_List(self_row(args)->data);
    return r ? r : vrt::fail(fn, kValuesImpl);
}

PyObject* get_by_key_impl_mapping(vrt::Function* fn, PyObject* const* args) {
    BaseRow* self = self_row(args);
    PyObject* r = self->vtab->get_by_key_impl(self, args[1], false);
    return r ? r : vrt::fail(fn, kGetByKeyImplMapping);
}

PyObject* to_tuple_instance(vrt::Function*, PyObject* const* args) {
    return Py_NewRef(self_row(args)->data);
}

PyObject* rowproxy_reconstructor(vrt::Function* fn, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* state = args[1];
    Ref cls_new = own(PyObject_GetAttr(cls, s___new__));
    if (!cls_new) return vrt::fail(fn, kReconstructorBody);
    PyObject* new_args[1] = {cls};
    Ref obj = own(PyObject_Vectorcall(cls_new.get(), new_args, 1, nullptr));
    if (!obj) return vrt::fail(fn, kReconstructorBody);
    Ref ignored = own(PyObject_CallMethodOneArg(obj.get(), s___setstate__, state));
    if (!ignored) return vrt::fail(fn, kReconstructorBody);
    return obj.release();
}

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

constexpr vrt::Param kClsParam[] = {{"cls", "Type[_BR]"}};
constexpr vrt::Param kStateParam[] = {{"state", "Dict[str, Any]", vrt::Kind::Dict}};
constexpr vrt::Param kKeyParam[] = {{"key", "_KeyType"}};
constexpr vrt::Param kReconstructorParams[] = {{"cls", "Type[BaseRow]"}, {"state", "Dict[str, Any]"}};

vrt::FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, vrt::Conv::NoArgs,
                           kIsCompiled, "bool"};
vrt::FuncDef d_as_row_class{{"_as_row_class", kClsParam, -1, true}, "BaseRow._as_row_class",
                            as_row_class, vrt::Conv::FastKw, kAsRowClass, "_BR"};
vrt::FuncDef d_reduce{{"__reduce__", {}, -1, true}, "BaseRow.__reduce__", reduce, vrt::Conv::FastKw,
                      kReduce, "Tuple[Any, Any]"};
vrt::FuncDef d_getstate{{"__getstate__", {}, -1, true}, "BaseRow.__getstate__", getstate,
                        vrt::Conv::FastKw, kGetstate, "Dict[str, Any]"};
vrt::FuncDef d_setstate{{"__setstate__", kStateParam, -1, true}, "BaseRow.__setstate__", setstate,
                        vrt::Conv::FastKw, kSetstate, "None"};
vrt::FuncDef d_values_impl{{"_values_impl", {}, -1, true}, "BaseRow._values_impl", values_impl,
                           vrt::Conv::FastKw, kValuesImpl, "List[Any]"};
vrt::FuncDef d_get_by_key_impl_mapping{{"_get_by_key_impl_mapping", kKeyParam, -1, true},
                                       "BaseRow._get_by_key_impl_mapping", get_by_key_impl_mapping,
                                       vrt::Conv::FastKw, kGetByKeyImplMapping, "Any"};
vrt::FuncDef d_to_tuple_instance{{"_to_tuple_instance", {}, -1, true}, "BaseRow._to_tuple_instance",
                                 to_tuple_instance, vrt::Conv::FastKw, kToTupleInstance,
                                 "Tuple[Any, ...]"};
vrt::FuncDef d_rowproxy_reconstructor{{"rowproxy_reconstructor", kReconstructorParams},
                                      "rowproxy_reconstructor", rowproxy_reconstructor,
                                      vrt::Conv::FastKw, kReconstructor, "BaseRow"};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    Ref type = vrt::ready_type(&g_spec, nullptr, const_cast<RowVtable*>(&g_vtable));
    if (!type) return false;
    g_row_type = reinterpret_cast<PyTypeObject*>(type.release());
    {
        Ref ns = own(PyDict_New());
        Ref probe = ns ? own(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                                   "_probe", ns.get()))
                       : nullptr;
        if (!probe) return false;
        g_class_dealloc = reinterpret_cast<PyTypeObject*>(probe.get())->tp_dealloc;
    }
    vrt::set_field(g_own_getattribute, Py_XNewRef(_PyType_Lookup(g_row_type, s___getattribute__)));
    vrt::set_field(g_own_getattr, Py_XNewRef(_PyType_Lookup(g_row_type, s___getattr__)));
    if (!g_own_getattribute || !g_own_getattr) {
        PyErr_SetString(PyExc_SystemError, "BaseRow lacks its attribute-lookup methods");
        return false;
    }
    return true;
}

[[nodiscard]] bool body() {
    vrt::Str* typing_names[] = {&s_Any,      &s_Dict,  &s_Iterator, &s_List,          &s_NoReturn,
                                &s_Optional, &s_Sequence, &s_Tuple, &s_Type, &s_TYPE_CHECKING,
                                &s_TypeVar};
    int line = kImportAny;
    for (vrt::Str* name : typing_names) {
        vrt::line(line++);
        if (!vrt::import_from("typing", *name)) return false;
    }

    vrt::line(kIfTypeChecking);
    bool checking = false;
    if (!vrt::global_truth(s_TYPE_CHECKING, checking)) return false;
    if (checking) {
        for (vrt::Str* name : {&s__KeyType, &s__ProcessorsType, &s_ResultMetaData})
            if (!vrt::import_from("result", *name, 1)) return false;
    }

    vrt::line(kIsCompiled);
    if (!vrt::add_function(d_is_compiled)) return false;

    vrt::line(kTypeVarBR);
    {
        Ref type_var = vrt::global(s_TypeVar);
        Ref bound = own(PyUnicode_FromString("BaseRow"));
        Ref kwnames = own(PyTuple_Pack(1, s_bound.get()));
        if (!type_var || !bound || !kwnames) return false;
        PyObject* args[2] = {s__BR, bound.get()};
        Ref br = own(PyObject_Vectorcall(type_var.get(), args, 1, kwnames.get()));
        if (!br || !vrt::set_global(s__BR, br.get())) return false;
    }

    vrt::line(kSlots);
    {
        Ref slots = own(PyTuple_Pack(3, s__parent.get(), s__data.get(), s__key_to_index.get()));
        if (!slots || !vrt::set_type_attr(g_row_type, s___slots__, slots.get())) return false;
    }

    struct {
        vrt::FuncDef* def;
        int line;
    } before[] = {{&d_as_row_class, kAsRowClass}, {&d_reduce, kReduce}, {&d_getstate, kGetstate},
                  {&d_setstate, kSetstate}, {&d_values_impl, kValuesImpl}};
    for (auto& m : before) {
        vrt::line(m.line);
        if (!vrt::add_method(g_row_type, *m.def)) return false;
    }
    vrt::line(kIfTypeCheckingClass);
    if (!vrt::global_truth(s_TYPE_CHECKING, checking)) return false;
    vrt::line(kGetByKeyImplMapping);
    if (!vrt::add_method(g_row_type, d_get_by_key_impl_mapping)) return false;
    vrt::line(kToTupleInstance);
    if (!vrt::add_method(g_row_type, d_to_tuple_instance)) return false;

    vrt::line(kReconstructor);
    return vrt::add_function(d_rowproxy_reconstructor);
}

const vrt::ModuleDef g_module = {
    "velmora.engine._recordbase",
    "_recordbase",
    "velmora/engine/_recordbase",
    true,
    vrt::kCoreTypeSizes,
    nullptr,
    ready_types,
    nullptr,
    body,
};

}  // namespace

VRT_MODULE(_recordbase, g_module)
