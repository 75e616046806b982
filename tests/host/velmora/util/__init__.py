import importlib

from velmora import _buildpath

__path__ = _buildpath.extend(__path__, __name__)


class HasMemoized_ro_memoized_attribute:
    """A read-only attribute computed once per instance.

    The value is stored in the instance's ``__dict__`` under the function's
    name; being a non-data descriptor, later reads find it there and do not
    call the function again.
    """

    def __init__(self, fget):
        self.fget = fget
        self.__name__ = fget.__name__
        self.__doc__ = fget.__doc__

    def __get__(self, obj, cls):
        if obj is None:
            return self
        obj.__dict__[self.__name__] = result = self.fget(obj)
        return result


class _Preloaded:
    """The modules named by ``preload_module``, as attributes: the module
    ``velmora.sql.elements`` is ``preloaded.sql_elements``, imported on first
    use."""

    def __init__(self):
        self._modules = {}

    def __getattr__(self, key):
        try:
            name = self._modules[key]
        except KeyError:
            raise AttributeError(key) from None
        module = importlib.import_module(name)
        setattr(self, key, module)
        return module


preloaded = _Preloaded()


def preload_module(*names):
    """A decorator that registers ``names`` (``velmora.<package>.<module>``)
    under ``preloaded`` and returns the decorated function unchanged."""
    for name in names:
        preloaded._modules[name.split(".", 1)[1].replace(".", "_")] = name
    return lambda fn: fn
