"""Test stand-in for the host package (only what the native modules use)."""

from velmora import _buildpath

__path__ = _buildpath.extend(__path__, __name__)
