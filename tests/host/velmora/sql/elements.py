"""Expression-element names of the stand-in host package."""


class _anonymous_label(str):
    """A label text with anonymous parts written as ``%(<key>)s``; its final
    text comes from a map of numbers (an anon_map numbers new keys)."""

    def apply_map(self, map_):
        return self % map_
