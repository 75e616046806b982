"""The shared start-up frame, function objects, argument binding and
traceback entries, seen through the row module."""

import ctypes
import importlib
import pickle
import sys
import textwrap
import traceback
import types
import warnings
import weakref

import pytest

from support import run_child
from velmora.engine import _recordbase
from velmora.engine._recordbase import BaseRow

NAME = "velmora.engine._recordbase"
FILE = "velmora/engine/_recordbase"
function_type = type(_recordbase._is_compiled)


# ---------------------------------------------------------------------------
# Start-up


def test_reimport_gives_the_same_module_and_namespace():
    _recordbase.marker = "kept"
    try:
        del sys.modules[NAME]
        again = importlib.import_module(NAME)
        assert again is _recordbase and again.marker == "kept"
        assert sys.modules[NAME] is _recordbase
    finally:
        sys.modules[NAME] = _recordbase
        del _recordbase.marker


def test_exec_on_another_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(_recordbase)
    other = types.ModuleType(NAME)
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(other, definition)
    assert str(info.value) == (
        "Module '_recordbase' has already been imported. Re-initialisation is not supported."
    )
    assert "BaseRow" not in vars(other)
    # the first module object keeps working, and exec on it again is a no-op
    assert api.PyModule_ExecDef(_recordbase, definition) == 0
    assert BaseRow(None, None, {}, (1,))[0] == 1


def test_failed_import_can_be_retried():
    code = textwrap.dedent(
        """
        import sys, traceback, types, typing
        real = sys.modules["typing"]
        fake = types.ModuleType("typing")
        fake.__dict__.update({k: v for k, v in vars(real).items() if k != "NoReturn"})
        sys.modules["typing"] = fake
        try:
            import velmora.engine._recordbase
        except ImportError as e:
            print("error:", e)
            last = traceback.extract_tb(e.__traceback__)[-1]
            print("entry:", last.name, last.filename, last.lineno)
        print("registered:", "velmora.engine._recordbase" in sys.modules)
        sys.modules["typing"] = real
        import velmora.engine._recordbase as m
        print("second:", m.BaseRow(None, None, {"a": 0}, (7,)).a, m.NoReturn is typing.NoReturn)
        """
    )
    lines = run_child(code).splitlines()
    assert lines[0] == "error: cannot import name NoReturn"
    _, init, name, file, line = lines[1].split()
    assert (init, name, file) == ("init", NAME, FILE) and int(line) > 1
    assert lines[2] == "registered: False"
    assert lines[3] == "second: 7 True"


def test_functions_of_a_failed_import_keep_their_namespace():
    """Module-level code can hand out what the module made before it failed;
    its functions keep reading that namespace."""
    code = textwrap.dedent(
        """
        import sys, types, typing
        name = "velmora.engine._recordbase"
        fake = types.ModuleType("typing")
        fake.__dict__.update(vars(typing))
        grabbed = []

        class Flag:
            tests = 0

            def __bool__(self):
                Flag.tests += 1
                if Flag.tests == 2:  # the class-level test, after __reduce__
                    grabbed.append(sys.modules[name])
                    raise ValueError("no")
                return False

        fake.TYPE_CHECKING = Flag()
        sys.modules["typing"] = fake
        try:
            import velmora.engine._recordbase
        except ValueError:
            pass
        sys.modules["typing"] = typing
        m = grabbed[0]
        row = m.BaseRow(None, None, {}, (1,))
        try:
            row.__reduce__()
        except NameError as e:
            print(e)
        m.rowproxy_reconstructor = "set later"
        print(row.__reduce__()[0])
        """
    )
    assert run_child(code).splitlines() == [
        "name 'rowproxy_reconstructor' is not defined",
        "set later",
    ]


def test_shared_function_type_is_checked_beyond_its_size():
    code = textwrap.dedent(
        """
        import sys
        import velmora.engine._recordbase
        support = next(m for n, m in sys.modules.items() if n.startswith("_velmora_rt"))
        real = support.function
        slots = (real.__basicsize__ - object.__basicsize__) // 8
        fake = type("function", (), {"__slots__": tuple(f"s{i}" for i in range(slots))})
        assert fake.__basicsize__ == real.__basicsize__
        support.function = fake
        try:
            import velmora.engine._convfuncs
        except ValueError as e:
            print(type(e).__name__, "unexpected layout" in str(e))
        support.function = real
        import velmora.engine._convfuncs as c
        print(type(c._is_compiled) is real, c._is_compiled())
        """
    )
    assert run_child(code).splitlines() == ["ValueError True", "True True"]


def test_reconstructor_checks_what_new_made():
    code = textwrap.dedent(
        """
        from velmora.engine import _convfuncs as c
        cls = c.to_decimal_processor_factory
        reconstruct = getattr(c, "__rt_unpickle_to_decimal_processor_factory")
        cls.__new__ = staticmethod(lambda t: object())
        try:
            reconstruct(cls, 0x3aa22f9, ("%.2f", str))
        except TypeError as e:
            print(e)
        """
    )
    assert run_child(code).splitlines() == [
        "Cannot convert object to velmora.engine._convfuncs.to_decimal_processor_factory"
    ]


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    try:
        config = interpreters.new_config("legacy")
        interp = interpreters.create(config)
    except Exception as e:  # pragma: no cover - depends on the interpreter build
        pytest.skip(f"no legacy sub-interpreters: {e}")
    try:
        code = textwrap.dedent(
            f"""
            import sys
            sys.path[:0] = {sys.path!r}
            try:
                import {NAME}
            except ImportError as e:
                raise SystemExit(str(e))
            raise SystemExit("imported")
            """
        )
        result = interpreters.exec(interp, code)
    finally:
        interpreters.destroy(interp)
    assert result is not None
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in str(result)


def test_module_spec_attributes_are_copied():
    spec = _recordbase.__spec__
    assert _recordbase.__loader__.path == spec.origin
    assert _recordbase.__file__ == spec.origin
    assert _recordbase.__package__ == "velmora.engine"
    assert not hasattr(_recordbase, "__path__")
    assert _recordbase.__builtins__ is importlib.import_module("builtins")


def test_test_dict_and_is_compiled():
    assert _recordbase.__test__ == {}
    fn = _recordbase._is_compiled
    assert fn() is True
    assert fn.__annotations__ == {"return": "bool"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(1), "_is_compiled() takes no arguments (1 given)"),
        (lambda f: f(1, 2), "_is_compiled() takes no arguments (2 given)"),
        (lambda f: f(x=1), "_is_compiled() takes no keyword arguments"),
    ],
)
def test_no_argument_convention(call, message):
    with pytest.raises(TypeError) as info:
        call(_recordbase._is_compiled)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The function type


def test_function_type_basics():
    assert type(_recordbase.rowproxy_reconstructor) is function_type
    assert type(vars(BaseRow)["_as_row_class"]) is function_type
    with pytest.raises(TypeError):
        function_type()
    ref = weakref.ref(_recordbase._is_compiled)
    assert ref() is _recordbase._is_compiled


def test_function_type_is_kept_for_other_modules():
    support = [m for n, m in sys.modules.items() if n.startswith("_velmora_rt")]
    assert len(support) == 1 and support[0].function is function_type


def test_descriptor_behaviour():
    fn = vars(BaseRow)["_values_impl"]
    row = BaseRow(None, None, {}, (1,))
    assert BaseRow._values_impl is fn
    bound = row._values_impl
    assert isinstance(bound, types.MethodType) and bound.__func__ is fn and bound.__self__ is row
    assert bound() == [1]


def test_method_called_through_class_needs_an_instance():
    with pytest.raises(TypeError) as info:
        BaseRow._values_impl()
    assert str(info.value) == "_values_impl() needs an argument"
    with pytest.raises(TypeError, match="_values_impl"):
        BaseRow._values_impl(5)

    class Sub(BaseRow):
        pass

    assert BaseRow._values_impl(Sub(None, None, {}, (2,))) == [2]


def test_pickles_by_qualified_name():
    for fn in (_recordbase.rowproxy_reconstructor, BaseRow._as_row_class, _recordbase._is_compiled):
        assert pickle.loads(pickle.dumps(fn)) is fn
    assert _recordbase.rowproxy_reconstructor.__reduce__() == "rowproxy_reconstructor"


def test_repr_names_qualified_name_and_address():
    fn = BaseRow._as_row_class
    assert repr(fn) == f"<function BaseRow._as_row_class at {id(fn):#x}>"


def test_basic_attributes():
    fn = BaseRow._as_row_class
    assert fn.__name__ == fn.func_name == "_as_row_class"
    assert fn.__qualname__ == "BaseRow._as_row_class"
    assert fn.__module__ == NAME
    assert fn.__doc__ is None and fn.func_doc is None
    assert fn.__globals__ is vars(_recordbase) and fn.func_globals is fn.__globals__
    assert fn.__closure__ is None and fn.func_closure is None
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None


def test_code_object():
    code = _recordbase.rowproxy_reconstructor.__code__
    assert code.co_argcount == 2
    assert code.co_varnames[:2] == ("cls", "state")
    assert code.co_name == "rowproxy_reconstructor"
    assert code.co_filename == FILE
    assert code.co_firstlineno > 0
    method = BaseRow._get_by_key_impl_mapping.__code__
    assert method.co_argcount == 2 and method.co_varnames[:2] == ("self", "key")
    assert BaseRow._get_by_key_impl_mapping.func_code is method


@pytest.fixture
def restore():
    fn = BaseRow._as_row_class
    saved = {k: getattr(fn, k) for k in ("__name__", "__qualname__", "__module__", "__doc__")}
    saved_dict = dict(fn.__dict__)
    annotations = dict(fn.__annotations__)
    yield fn
    for k, v in saved.items():
        setattr(fn, k, v)
    fn.__dict__.clear()
    fn.__dict__.update(saved_dict)
    fn.__annotations__ = annotations
    fn.__dict__.pop("__annotate__", None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn.__defaults__ = None
        fn.__kwdefaults__ = None


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_name_attributes_take_only_str(restore, attr):
    setattr(restore, attr, "renamed")
    assert getattr(restore, attr) == "renamed"
    with pytest.raises(TypeError) as info:
        setattr(restore, attr, 5)
    assert str(info.value) == f"{attr} must be set to a string object"


def test_module_and_doc_take_anything(restore):
    restore.__module__ = 5
    assert restore.__module__ == 5
    restore.__doc__ = "text"
    assert restore.func_doc == "text"
    del restore.__doc__
    assert restore.__doc__ is None


def test_function_dict(restore):
    restore.extra = 1
    assert restore.__dict__["extra"] == 1 and restore.func_dict is restore.__dict__
    restore.__dict__ = {"other": 2}
    assert restore.other == 2
    with pytest.raises(TypeError):
        restore.__dict__ = [1]


@pytest.mark.parametrize("attr", ["__globals__", "__closure__", "__code__"])
def test_read_only_attributes(restore, attr):
    with pytest.raises(AttributeError):
        setattr(restore, attr, None)


@pytest.mark.parametrize(
    "attr, good, bad, message",
    [
        ("__defaults__", (1,), [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", {"a": 1}, (1,), "__kwdefaults__ must be set to a dict object"),
    ],
)
def test_defaults_assignment(restore, attr, good, bad, message):
    with pytest.warns(RuntimeWarning):
        setattr(restore, attr, good)
    assert getattr(restore, attr) == good
    with pytest.raises(TypeError) as info:
        setattr(restore, attr, bad)
    assert str(info.value) == message
    with pytest.warns(RuntimeWarning):
        setattr(restore, attr, None)
    assert getattr(restore, attr) is None
    # calls keep binding as before
    row = BaseRow(None, None, {}, ())
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        row._as_row_class()


def test_annotations_assignment(restore):
    restore.__annotations__ = {"x": "int"}
    assert restore.__annotations__ == {"x": "int"}
    assert restore.__dict__["__annotate__"] is None
    with pytest.raises(TypeError) as info:
        restore.__annotations__ = [1]
    assert str(info.value) == "__annotations__ must be set to a dict object"
    restore.__annotations__ = None
    assert restore.__annotations__ == {}


def test_annotate_placeholder(restore):
    placeholder = restore.__annotate__
    assert placeholder(1) == {"cls": "Type[_BR]", "return": "_BR"}
    assert placeholder(2) is restore.__annotations__
    assert placeholder.__self__ is restore


def test_annotate_assignment_rules(restore):
    with pytest.raises(TypeError) as info:
        restore.__annotate__ = 5
    assert str(info.value) == "__annotate__ must be callable or None"
    with pytest.raises(TypeError) as info:
        del restore.__annotate__
    assert str(info.value) == "__annotate__ cannot be deleted"

    formats = []

    def annotate(fmt):
        formats.append(fmt)
        return {"made": "here"}

    restore.__annotate__ = annotate
    assert restore.__dict__["__annotate__"] is annotate
    assert restore.__annotations__ == {"made": "here"} and formats == [1]
    assert restore.__annotations__ == {"made": "here"} and formats == [1]

    restore.__annotate__ = lambda fmt: [1]
    with pytest.raises(TypeError) as info:
        restore.__annotations__
    assert str(info.value) == "__annotate__ must return a dict"

    restore.__annotate__ = None
    assert restore.__dict__["__annotate__"] is None


def test_annotations_stored_by_annotate_itself_are_released(restore):
    inner = {"inner": "x"}

    def annotate(fmt):
        restore.__annotations__ = inner
        return {"made": "here"}

    restore.__annotate__ = annotate
    before = sys.getrefcount(inner)
    assert restore.__annotations__ == {"made": "here"}
    assert sys.getrefcount(inner) == before


def test_storing_own_placeholder_removes_entry(restore):
    restore.__annotate__ = None
    restore.__dict__.pop("__annotate__")
    own = restore.__annotate__
    restore.__dict__["__annotate__"] = None
    restore.__annotate__ = own
    assert "__annotate__" not in restore.__dict__


def test_function_objects_take_part_in_gc():
    import gc

    fn = BaseRow._as_row_class
    assert gc.is_tracked(fn)


# ---------------------------------------------------------------------------
# Argument binding texts


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _recordbase.rowproxy_reconstructor(), "rowproxy_reconstructor() takes exactly 2 positional arguments (0 given)"),
        (lambda: _recordbase.rowproxy_reconstructor(1, 2, 3), "rowproxy_reconstructor() takes exactly 2 positional arguments (3 given)"),
        (lambda: _recordbase.rowproxy_reconstructor(1, cls=2), "rowproxy_reconstructor() got multiple values for keyword argument 'cls'"),
        (lambda: _recordbase.rowproxy_reconstructor(1, bogus=2), "rowproxy_reconstructor() got an unexpected keyword argument 'bogus'"),
        (lambda: _recordbase.rowproxy_reconstructor(state=1), "rowproxy_reconstructor() takes exactly 2 positional arguments (0 given)"),
        (lambda: _recordbase.rowproxy_reconstructor(1, **{"state": 2, "x": 3}), "rowproxy_reconstructor() got an unexpected keyword argument 'x'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_error_traceback_is_at_the_first_line():
    with pytest.raises(TypeError) as info:
        _recordbase.rowproxy_reconstructor()
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == NAME + ".rowproxy_reconstructor"
    assert entry.filename == FILE
    assert entry.lineno == _recordbase.rowproxy_reconstructor.__code__.co_firstlineno


def test_body_failure_traceback_reads_like_a_frame():
    with pytest.raises(KeyError) as info:
        _recordbase.rowproxy_reconstructor(BaseRow, {})
    entries = traceback.extract_tb(info.value.__traceback__)
    assert [e.name for e in entries[-2:]] == [NAME + ".rowproxy_reconstructor", NAME + ".BaseRow.__setstate__"]
    entry = entries[-2]
    assert entry.filename == FILE
    assert entry.lineno > _recordbase.rowproxy_reconstructor.__code__.co_firstlineno
    text = "".join(traceback.format_exception(info.value))
    assert f'File "{FILE}", line {entry.lineno}, in {NAME}.rowproxy_reconstructor' in text


def test_init_failure_names_init_traceback():
    with pytest.raises(TypeError) as info:
        BaseRow(None, None, None, ())
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == NAME + ".BaseRow.__init__"


@pytest.mark.parametrize(
    "replacement, expected",
    [
        ("5", "TypeError _velmora_rt_abi1.function is not a type object"),
        ("int", "ValueError size changed"),
        ("type('big', (), {'__slots__': tuple('s%d' % i for i in range(40))})", "RuntimeWarning size changed"),
    ],
    ids=["not-a-type", "smaller", "larger"],
)
def test_type_size_check_of_a_found_type(replacement, expected):
    """The size check a module makes of a type another module made."""
    code = textwrap.dedent(
        f"""
        import sys, warnings
        import velmora.engine._recordbase
        support = sys.modules["_velmora_rt_abi1"]
        support.function = {replacement}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import velmora.engine._convfuncs
            except Exception as e:
                text = str(e)
                print(type(e).__name__, text if "not a type" in text else "size changed" * ("size changed" in text))
        for w in caught:
            if issubclass(w.category, RuntimeWarning):
                print("RuntimeWarning", "size changed" * ("size changed" in str(w.message)))
        """
    )
    assert expected in run_child(code).splitlines()


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_function_name_cycles_are_collected(attr):
    import gc

    class Name(str):
        pass

    fresh = _fresh_function_object()
    name = Name("renamed")
    name.back = fresh
    setattr(fresh, attr, name)
    ref = weakref.ref(fresh)
    del fresh, name
    gc.collect()
    assert ref() is None


def _fresh_function_object():
    """A new function object of the shared type (a closure made by the
    fetching module when it is built, else skip)."""
    try:
        from velmora.engine import _fetchcore
    except ImportError:  # pragma: no cover
        pytest.skip("no module making closures")
    return _fetchcore._list_map(str)


# ---------------------------------------------------------------------------
# Interpreter code that frees what a native path still uses

# `obj.__init__(**d)`: the initialiser gets a dict that user code reaches
# (gc.get_referrers) and empties, with `d`, from the hook of one argument
# while the other arguments are still to be stored.  Each case prints True
# when the instance holds what it was given.
_INIT_CASES = {
    "BaseRow": (
        """
        from velmora.engine._recordbase import BaseRow
        obj = BaseRow(None, None, {}, ())
        d = {"parent": Held(), "processors": None, "key_to_index": {},
             "data": Hostile(on=("iter",), items=(1,))}
        ref = weakref.ref(d["parent"])
        obj.__init__(**d)
        print(ref() is not None and obj._parent is ref() and obj._data == (1,))
        """
    ),
    "to_decimal_processor_factory": (
        """
        from velmora.engine._convfuncs import to_decimal_processor_factory
        obj = to_decimal_processor_factory(str, 1)
        d = {"type_": type("T", (str,), {}),
             "scale": Hostile(orphan_and_collect, on=("int", "index"), number=2)}
        ref = weakref.ref(d["type_"])
        obj.__init__(**d)
        print(ref() is not None and type(obj(1.5)) is ref() and obj(1.5) == "1.50")
        """
    ),
    "ClassAttrs": (
        """
        from velmora.sql._digestwalk import ClassAttrs
        obj = ClassAttrs((), type)
        d = {"elements": Hostile(orphan_and_collect, on=("iter",)), "anon_label": type("L", (), {})}
        ref = weakref.ref(d["anon_label"])
        obj.__init__(**d)
        print(ref() is not None and obj.__reduce__()[2] == (ref(), ()))
        """
    ),
    "IdentitySet": (
        """
        from velmora.util._setkit import IdentitySet
        obj = IdentitySet()
        d = {"iterable": Hostile(on=("bool",), items=(Held(),))}
        ref = weakref.ref(d["iterable"].items[0])
        obj.__init__(**d)
        print(ref() is not None and list(obj) == [ref()])
        """
    ),
    "AttrInfo": (
        """
        from velmora.sql._digestwalk import AttrInfo
        obj = AttrInfo(0, "x")
        d = {"kind": Hostile(on=("int", "index"), number=3), "name": "".join(["na", "me"])}
        obj.__init__(**d)
        print(obj.__reduce__()[2] == (3, "name"))
        """
    ),
}


@pytest.mark.parametrize("case", sorted(_INIT_CASES))
def test_initialiser_holds_its_keyword_arguments(case):
    code = textwrap.dedent(
        """
        import gc, weakref
        from hostile import Hostile, orphan

        class Held:
            pass

        def orphan_and_collect(obj):
            orphan(obj)
            gc.collect()
        """
    ) + textwrap.dedent(_INIT_CASES[case])
    assert run_child(code).splitlines() == ["True"]


# A key of the function's own __dict__ that hashes as "__annotate__" and
# replaces that dict from its __eq__, in the middle of the lookup or store.
@pytest.mark.parametrize(
    "operation, expected",
    [
        ("print(fn.__annotate__.__self__ is fn)", "True"),
        ("fn.__annotations__ = {'a': 'b'}; print(fn.__annotations__)", "{'a': 'b'}"),
        ("fn.__annotate__ = lambda fmt: {'c': 'd'}; print(fn.__annotations__)", "{}"),
        ("fn.__annotate__ = fn.__annotate__; print(fn.__annotations__)", "{}"),
    ],
    ids=["get-annotate", "set-annotations", "set-annotate", "set-placeholder"],
)
def test_function_dict_replaced_by_a_key_mid_operation(operation, expected):
    code = textwrap.dedent(
        f"""
        from hostile import hostile_str
        from velmora.engine._recordbase import BaseRow
        fn = BaseRow._as_row_class
        placeholder = fn.__annotate__
        fn.__annotations__ = None
        fn.__dict__.clear()
        fn.__dict__[hostile_str("__annotate__", lambda key: setattr(fn, "__dict__", {{}}))] = 1
        {operation}
        print(fn.__dict__)
        """
    )
    assert run_child(code).splitlines() == [expected, "{}"]


def test_annotations_released_while_stored_are_not_read_again():
    """Storing what __annotate__ made releases the dict it stored itself; a
    finaliser run by that release assigns __annotate__, which empties the
    field again."""
    code = textwrap.dedent(
        """
        from velmora.engine._recordbase import BaseRow
        fn = BaseRow._as_row_class

        class Trigger:
            def __del__(self):
                fn.__annotate__ = lambda fmt: {"late": "x"}

        def annotate(fmt):
            fn.__annotations__ = {"t": Trigger()}
            return {"made": "here"}

        fn.__annotate__ = annotate
        print(fn.__annotations__)
        print(fn.__annotations__)
        """
    )
    assert run_child(code).splitlines() == ["{'made': 'here'}", "{'late': 'x'}"]


def test_class_statement_holds_its_metaclass():
    """A base's metaclass replaced (and collected) while the class namespace
    is filled: the class statement still calls the metaclass it chose."""
    code = textwrap.dedent(
        """
        import gc, sys, types

        def make_base():
            class Other(type):
                pass

            class Namespace(dict):
                armed = False

                def __setitem__(self, key, value):
                    if Namespace.armed:
                        Namespace.armed = False
                        Base.__class__ = Other
                        gc.collect()
                    dict.__setitem__(self, key, value)

            class Meta(type):
                @classmethod
                def __prepare__(mcls, name, bases):
                    return Namespace()

            class Base(metaclass=Meta):
                pass

            Namespace.armed = True
            return Base

        import annotationlib, velmora.engine.row, velmora.exc, velmora.util.typing  # with the real enum
        base = make_base()
        fake = types.ModuleType("enum")
        fake.Enum = base
        sys.modules["enum"] = fake
        try:
            import velmora.engine._fetchcore
        except TypeError as e:
            print(type(e).__name__, "metaclass conflict" in str(e))
        """
    )
    assert run_child(code).splitlines() == ["TypeError True"]


@pytest.mark.parametrize("fresh_import", [False, True], ids=["loaded", "after-import"])
def test_from_import_whose_attribute_read_fails(fresh_import):
    """`from velmora.util.typing import Self` where reading the attribute
    raises: ImportError, whether the module was used as loaded or read again
    after the import ran."""
    code = textwrap.dedent(
        f"""
        import velmora.util.typing as source
        del source.Self
        reads = []

        def __getattr__(name):
            if name != "Self":
                raise AttributeError(name)
            reads.append(name)
            if {fresh_import} and len(reads) == 1:
                raise AttributeError(name)  # missing at first: the import runs
            raise ZeroDivisionError("no Self")

        source.__getattr__ = __getattr__
        try:
            import velmora.engine._fetchcore
        except Exception as e:
            print(type(e).__name__, e, len(reads))
        """
    )
    reads = 2 if fresh_import else 1
    assert run_child(code).splitlines() == [f"ImportError cannot import name Self {reads}"]


# The first argument of a method called through its class: the methods of
# the extension types read their instance's native layout, so each refuses
# an object of another type, whatever its calling convention.  (Functions
# stored in plain classes take any first argument; their modules' tests show
# that.)

# (module, class, method, arguments after the instance)
EXTENSION_METHODS = [
    ("engine._recordbase", "BaseRow", "_values_impl", ()),               # no parameters
    ("engine._recordbase", "BaseRow", "_get_by_key_impl_mapping", ("a",)),
    ("engine._recordbase", "BaseRow", "__setstate__", ({},)),
    ("util._frozenmap", "immutabledict", "union", ({"a": 1},)),          # *name
    ("util._frozenmap", "immutabledict", "update", ()),                  # *name, **kw
    ("util._frozenmap", "immutabledict", "copy", ()),
    ("util._frozenmap", "ImmutableDictBase", "pop", ("a",)),
    ("util._frozenmap", "ImmutableDictBase", "__reduce_ext__", ()),      # generated pickling
    ("util._setkit", "OrderedSet", "add", (1,)),                         # one argument
    ("util._setkit", "OrderedSet", "insert", (0, 1)),                    # positional only
    ("util._setkit", "OrderedSet", "update", ([1],)),
    ("util._setkit", "IdentitySet", "add", (1,)),
    ("util._setkit", "IdentitySet", "__setstate_ext__", ((),)),
    ("sql._labelmaps", "anon_map", "get_anon", (1,)),
    ("sql._labelmaps", "prefix_anon_map", "__missing__", ("a_1",)),
    ("sql._digestwalk", "AttrInfo", "__reduce_ext__", ()),
    ("sql._digestwalk", "ClassAttrs", "__setstate_ext__", ((None, None),)),
    ("engine._convfuncs", "to_decimal_processor_factory", "__reduce_ext__", ()),
]


@pytest.mark.parametrize("module, cls, name, args", EXTENSION_METHODS,
                         ids=[f"{c}.{n}" for _, c, n, _ in EXTENSION_METHODS])
def test_extension_methods_refuse_a_foreign_first_argument(module, cls, name, args):
    # In a child process: a method that read a foreign object as its own
    # instance would crash it.  The foreign objects are a plain object and an
    # instance of the type's built-in base (the same layout up to the type's
    # own fields).
    code = textwrap.dedent(
        f"""
        import importlib
        cls = getattr(importlib.import_module("velmora.{module}"), {cls!r})
        method = cls.__dict__[{name!r}]
        for foreign in (object(), cls.__base__()):
            try:
                method(foreign, *{args!r})
            except TypeError as e:
                print(e)
            else:
                print("accepted")
        """
    )
    owner = f"velmora.{module}.{cls}"
    assert run_child(code).splitlines() == [
        f"{name}() must be called with a '{owner}' instance as its first argument, not '{kind}'"
        for kind in ("object", type_name_of_base(module, cls))
    ]


def type_name_of_base(module, cls):
    return getattr(importlib.import_module(f"velmora.{module}"), cls).__base__.__name__


def test_extension_methods_take_an_instance_of_a_subclass_by_every_convention():
    from velmora.util._setkit import OrderedSet

    class Sub(OrderedSet):
        pass

    s = Sub()
    OrderedSet.add(s, 1)              # one argument
    OrderedSet.insert(s, 0, 0)        # positional only
    OrderedSet.update(s, [2])         # *name
    OrderedSet.discard(s, 2)
    assert OrderedSet.copy(s) == {0, 1}  # parameters bound by keyword rules
    assert list(s) == [0, 1]
