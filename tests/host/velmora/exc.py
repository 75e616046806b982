"""Exceptions of the stand-in host package."""


class VelmoraError(Exception):
    """Base of the package's errors."""


class InvalidRequestError(VelmoraError):
    """The operation asked for is not valid in the object's state."""


class NoResultFound(InvalidRequestError):
    """A row was required and none was there."""


class MultipleResultsFound(InvalidRequestError):
    """At most one row was required and more were there."""
