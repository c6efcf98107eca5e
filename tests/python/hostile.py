"""Hostile objects shared by the tests of the Python surface."""


class RaisingEqStr(str):
    """A str whose comparisons raise: the native side must read the text, never compare it."""

    def __eq__(self, other):
        raise RuntimeError("__eq__ called")

    def __ne__(self, other):
        raise RuntimeError("__ne__ called")

    __hash__ = str.__hash__

    def __str__(self):
        return "not the text"
