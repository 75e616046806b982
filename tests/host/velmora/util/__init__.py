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
