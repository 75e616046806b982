from velmora import _buildpath

__path__ = _buildpath.extend(__path__, __name__)
