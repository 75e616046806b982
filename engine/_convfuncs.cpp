// velmora.engine._convfuncs: the column-value converters handed out as
// result processors.
//
// Every converter takes one value, gives None for None and returns values
// that already have the result type as the very same object; nothing is
// allocated on those paths.
//
//   int_to_boolean       truth value as the bool singletons
//   to_str               str(value) by the interpreter's own conversion
//   to_float             float(value); exact int, str, bytes and bytearray go
//                        straight to the conversions float() itself ends in
//   str_to_datetime      date_cls / time_cls / datetime_cls read from the
//   str_to_time          module namespace at every call, then their
//   str_to_date          fromisoformat(value)
//
//   to_decimal_processor_factory   type_(format_ % value), a callable type:
//     decimal_type_call    the exact class called: allocate and initialise
//                          straight from the call's arguments
//     decimal_new/_init    the ordinary class call, for subclasses
//     init_fields          __init__'s body: scale, then type_, then format_
//     decimal_call         __call__ through the instance's vectorcall slot
//   Pickling of the type is the runtime's field-checksum scheme
//   (vrt::pickle::Scheme over kDecimalLayout).
#include "vrt/function.hpp"
#include "vrt/pickle.hpp"
#include "vrt/subtype.hpp"

#include <cstddef>

namespace {

using vrt::own;
using vrt::Ref;

// Source lines of the module's statements, as tracebacks name them.
enum Line : int {
    kImportDate = 10,
    kImportDatetime = 11,
    kImportTime = 12,
    kImportAny = 13,
    kImportOptional = 14,
    kIsCompiled = 27,
    kIntToBoolean = 35,
    kIntToBooleanBody = 39,
    kToStr = 42,
    kToStrBody = 46,
    kToFloat = 49,
    kToFloatBody = 53,
    kStrToDatetime = 56,
    kStrToDatetimeBody = 60,
    kStrToTime = 63,
    kStrToTimeBody = 67,
    kStrToDate = 70,
    kStrToDateBody = 74,
    kDecimalClass = 77,
    kDecimalSlots = 82,
    kDecimalInit = 84,
    kDecimalInitFormat = 86,
    kDecimalCall = 88,
    kDecimalCallBody = 92,
};

vrt::Str s_date{"date"}, s_datetime{"datetime"}, s_time{"time"}, s_Any{"Any"}, s_Optional{"Optional"};
vrt::Str s_date_cls{"date_cls"}, s_datetime_cls{"datetime_cls"}, s_time_cls{"time_cls"};
vrt::Str s_fromisoformat{"fromisoformat"}, s___slots__{"__slots__"}, s_type_{"type_"}, s_format_{"format_"};
vrt::Str s_tb_init{"velmora.engine._convfuncs.to_decimal_processor_factory.__init__"};
vrt::Str s_tb_call{"velmora.engine._convfuncs.to_decimal_processor_factory.__call__"};

// ---------------------------------------------------------------------------
// Converters

PyObject* is_compiled(vrt::Function*, PyObject* const*) { Py_RETURN_TRUE; }

PyObject* int_to_boolean(vrt::Function* fn, PyObject* const* args) {
    PyObject* value = args[0];
    if (value == Py_None || PyBool_Check(value)) return Py_NewRef(value);
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return vrt::fail(fn, kIntToBooleanBody);
    return PyBool_FromLong(truth);
}

PyObject* to_str(vrt::Function* fn, PyObject* const* args) {
    PyObject* value = args[0];
    if (value == Py_None || PyUnicode_CheckExact(value)) return Py_NewRef(value);
    PyObject* r = PyObject_Str(value);
    return r ? r : vrt::fail(fn, kToStrBody);
}

PyObject* to_float(vrt::Function* fn, PyObject* const* args) {
    PyObject* value = args[0];
    if (value == Py_None || PyFloat_CheckExact(value)) return Py_NewRef(value);
    PyObject* r;
    if (PyLong_CheckExact(value)) {
        // int.__float__ is this conversion, overflow error included.
        double d = PyLong_AsDouble(value);
        r = d == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(d);
    } else if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
               PyByteArray_CheckExact(value)) {
        // float() parses these three with this very function.
        r = PyFloat_FromString(value);
    } else {
        r = PyNumber_Float(value);
    }
    return r ? r : vrt::fail(fn, kToFloatBody);
}

// cls_name.fromisoformat(value), with the class read by name now.
PyObject* from_iso(vrt::Function* fn, PyObject* value, PyObject* cls_name, int line) {
    if (value == Py_None) Py_RETURN_NONE;
    Ref cls = vrt::global(cls_name);
    if (!cls) return vrt::fail(fn, line);
    PyObject* call[3] = {nullptr, cls.get(), value};
    PyObject* r = PyObject_VectorcallMethod(s_fromisoformat, call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    return r ? r : vrt::fail(fn, line);
}

PyObject* str_to_datetime(vrt::Function* fn, PyObject* const* args) {
    return from_iso(fn, args[0], s_datetime_cls, kStrToDatetimeBody);
}
PyObject* str_to_time(vrt::Function* fn, PyObject* const* args) {
    return from_iso(fn, args[0], s_time_cls, kStrToTimeBody);
}
PyObject* str_to_date(vrt::Function* fn, PyObject* const* args) {
    return from_iso(fn, args[0], s_date_cls, kStrToDateBody);
}

constexpr vrt::Param kValueAny[] = {{"value", "Any"}};
constexpr vrt::Param kValueText[] = {{"value", "Optional[str]"}};

vrt::FuncDef d_is_compiled{{"_is_compiled", {}}, "_is_compiled", is_compiled, vrt::Conv::NoArgs,
                           kIsCompiled, "bool"};
vrt::FuncDef d_int_to_boolean{{"int_to_boolean", kValueAny}, "int_to_boolean", int_to_boolean,
                              vrt::Conv::FastKw, kIntToBoolean, "Optional[bool]"};
vrt::FuncDef d_to_str{{"to_str", kValueAny}, "to_str", to_str, vrt::Conv::FastKw, kToStr,
                      "Optional[str]"};
vrt::FuncDef d_to_float{{"to_float", kValueAny}, "to_float", to_float, vrt::Conv::FastKw, kToFloat,
                        "Optional[float]"};
vrt::FuncDef d_str_to_datetime{{"str_to_datetime", kValueText}, "str_to_datetime", str_to_datetime,
                               vrt::Conv::FastKw, kStrToDatetime, "Optional[datetime_cls]"};
vrt::FuncDef d_str_to_time{{"str_to_time", kValueText}, "str_to_time", str_to_time, vrt::Conv::FastKw,
                           kStrToTime, "Optional[time_cls]"};
vrt::FuncDef d_str_to_date{{"str_to_date", kValueText}, "str_to_date", str_to_date, vrt::Conv::FastKw,
                           kStrToDate, "Optional[date_cls]"};

// ---------------------------------------------------------------------------
// to_decimal_processor_factory

struct Decimal {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // decimal_call, for every instance
    PyObject* type_;            // a class whose type is exactly type, or None
    PyObject* format_;          // "%.<scale>f", or None
};

Decimal* as_dec(PyObject* o) { return reinterpret_cast<Decimal*>(o); }

constexpr auto kDecimalLayout = vrt::pickle::layout("to_decimal_processor_factory", kDecimalClass, {
    {"type_", offsetof(Decimal, type_), vrt::pickle::Kind::Type},
    {"format_", offsetof(Decimal, format_), vrt::pickle::Kind::Str},
});
static_assert(kDecimalLayout.sha256 == 0x3aa22f9 && kDecimalLayout.sha1 == 0xecd53f0 &&
              kDecimalLayout.md5 == 0xb619922);
using DecimalPickling = vrt::pickle::Scheme<kDecimalLayout>;

PyTypeObject* g_decimal_type = nullptr;  // owned

constexpr vrt::Param kInitParams[] = {{"type_"}, {"scale"}};
constexpr vrt::Signature kInitSig{"__init__", kInitParams};
constexpr vrt::Param kCallParams[] = {{"value"}};
constexpr vrt::Signature kCallSig{"__call__", kCallParams};

[[nodiscard]] bool no_keywords(PyObject* kwnames) { return !kwnames || PyTuple_GET_SIZE(kwnames) == 0; }

PyObject* decimal_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Decimal* self = as_dec(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* value;
    if (nargs == 1 && no_keywords(kwnames)) {
        value = args[0];
    } else {
        vrt::Bound b;
        if (!vrt::bind(kCallSig, args, nargs, kwnames, nullptr, b)) {
            vrt::add_traceback(s_tb_call, kDecimalCall);
            return nullptr;
        }
        value = b.v[0];  // borrowed from the call's arguments
    }
    if (value == Py_None) Py_RETURN_NONE;
    // self.type_(self.format_ % value).  Both fields are held while the
    // formatting runs: a value's __float__ may re-initialise this instance.
    Ref target = vrt::ref(self->type_);
    Ref format = vrt::ref(self->format_);
    // A str subclass value gets its __rmod__ through the generic operator,
    // as does a format_ of None.
    const bool native = PyUnicode_CheckExact(format.get()) &&
                        !(PyUnicode_Check(value) && !PyUnicode_CheckExact(value));
    Ref text = own(native ? PyUnicode_Format(format.get(), value) : PyNumber_Remainder(format.get(), value));
    PyObject* r = text ? PyObject_CallOneArg(target.get(), text.get()) : nullptr;
    if (!r) vrt::add_traceback(s_tb_call, kDecimalCallBody);
    return r;
}

// __init__'s body, after binding.  Each step stores as soon as it succeeds,
// so a failing format step leaves the new type_ in place.
[[nodiscard]] bool init_fields(Decimal* self, PyObject* type_, PyObject* scale) {
    Ref digits = vrt::as_int_param("scale", scale);
    if (!digits) return vrt::add_traceback(s_tb_init, kDecimalInit), false;
    if (!Py_IS_TYPE(type_, &PyType_Type)) {
        vrt::arg_type_error("type_", &PyType_Type, type_);
        return vrt::add_traceback(s_tb_init, kDecimalInit), false;
    }
    vrt::set_field(self->type_, Py_NewRef(type_));
    PyObject* format = PyUnicode_FromFormat("%%.%Sf", digits.get());
    if (!format) return vrt::add_traceback(s_tb_init, kDecimalInitFormat), false;
    vrt::set_field(self->format_, format);
    return true;
}

PyObject* decimal_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Decimal* d = as_dec(self);
    d->vectorcall = decimal_call;
    d->type_ = Py_NewRef(Py_None);
    d->format_ = Py_NewRef(Py_None);
    return self;
}

int decimal_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    vrt::Bound b;
    if (!vrt::bind_tuple(kInitSig, args, kwargs, nullptr, b)) {
        vrt::add_traceback(s_tb_init, kDecimalInit);
        return -1;
    }
    return init_fields(as_dec(self), b.v[0], b.v[1]) ? 0 : -1;
}

// to_decimal_processor_factory(type_, scale): __new__ and __init__ run
// directly on the call's arguments.
PyObject* decimal_type_call(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (t != g_decimal_type || t->tp_new != decimal_new || t->tp_init != decimal_init)
        return vrt::call_type_generic(type, args, nargsf, kwnames);
    Ref self = own(decimal_new(t, nullptr, nullptr));
    if (!self) return nullptr;
    bool ok;
    if (nargs == 2 && no_keywords(kwnames)) {
        ok = init_fields(as_dec(self.get()), args[0], args[1]);
    } else {
        vrt::Bound b;
        ok = vrt::bind(kInitSig, args, nargs, kwnames, nullptr, b);
        if (!ok) vrt::add_traceback(s_tb_init, kDecimalInit);
        ok = ok && init_fields(as_dec(self.get()), b.v[0], b.v[1]);
    }
    return ok ? self.release() : nullptr;
}

// Only type_ can take part in a cycle; format_ is a str.
int decimal_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_dec(self)->type_);
    return 0;
}

int decimal_clear(PyObject* self) {
    Py_CLEAR(as_dec(self)->type_);
    return 0;
}

void decimal_dealloc(PyObject* self) {
    PyTypeObject* type = vrt::finalized_type(self);
    if (!type) return;  // resurrected
    PyObject_GC_UnTrack(self);
    Decimal* d = as_dec(self);
    Py_CLEAR(d->type_);
    Py_CLEAR(d->format_);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef g_decimal_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Decimal, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_decimal_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decimal_new)},
    {Py_tp_init, reinterpret_cast<void*>(decimal_init)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(decimal_type_call)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decimal_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decimal_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(decimal_clear)},
    {Py_tp_members, g_decimal_members},
    {0, nullptr},
};

PyType_Spec g_decimal_spec = {
    "velmora.engine._convfuncs.to_decimal_processor_factory",
    sizeof(Decimal),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    g_decimal_slots,
};

// ---------------------------------------------------------------------------
// Module

[[nodiscard]] bool ready_types() {
    Ref type = vrt::ready_type(&g_decimal_spec);
    if (!type) return false;
    vrt::set_field(reinterpret_cast<PyObject*&>(g_decimal_type), type.release());
    // The member only told the type where the instance's vectorcall pointer
    // lives; instances expose no attributes of their own.
    Ref dict = own(PyType_GetDict(g_decimal_type));
    if (!dict || PyDict_DelItemString(dict.get(), "__vectorcalloffset__") < 0) return false;
    PyType_Modified(g_decimal_type);
    return DecimalPickling::setup(g_decimal_type);
}

[[nodiscard]] bool body() {
    struct {
        int line;
        const char* module;
        vrt::Str& name;
        vrt::Str* asname;
    } imports[] = {
        {kImportDate, "datetime", s_date, &s_date_cls},
        {kImportDatetime, "datetime", s_datetime, &s_datetime_cls},
        {kImportTime, "datetime", s_time, &s_time_cls},
        {kImportAny, "typing", s_Any, nullptr},
        {kImportOptional, "typing", s_Optional, nullptr},
    };
    for (auto& i : imports) {
        vrt::line(i.line);
        if (!vrt::import_from(i.module, i.name, 0, i.asname ? i.asname->get() : nullptr)) return false;
    }

    for (vrt::FuncDef* def : {&d_is_compiled, &d_int_to_boolean, &d_to_str, &d_to_float,
                              &d_str_to_datetime, &d_str_to_time, &d_str_to_date}) {
        vrt::line(def->line);
        if (!vrt::add_function(*def)) return false;
    }

    // class to_decimal_processor_factory: __slots__ after the type is made,
    // so it does not shape the instances; then the pickling pair and the
    // reconstructor.
    vrt::line(kDecimalSlots);
    Ref slots = own(PyTuple_Pack(2, s_type_.get(), s_format_.get()));
    if (!slots || !vrt::set_type_attr(g_decimal_type, s___slots__, slots.get())) return false;
    return DecimalPickling::readd();
}

const vrt::ModuleDef g_module = {
    "velmora.engine._convfuncs",
    "_convfuncs",
    "velmora/engine/_convfuncs",
    false,
    nullptr,
    nullptr,
    ready_types,
    nullptr,
    body,
};

}  // namespace

VRT_MODULE(_convfuncs, g_module)
