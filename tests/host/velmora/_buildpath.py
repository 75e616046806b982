"""Join the built extension modules to this stand-in of the host package.

The stand-in lives under tests/host; the compiled modules live in a build tree
(VELMORA_BUILD, laid out as velmora/engine, velmora/util, velmora/sql).  Each
package of the stand-in adds the matching folder of the build tree to its
``__path__`` so that ``velmora.engine._recordbase`` and ``velmora.engine.row``
import side by side.
"""

import os


def extend(path, name):
    build = os.environ.get("VELMORA_BUILD")
    if build:
        sub = os.path.join(build, *name.split("."))
        if os.path.isdir(sub) and sub not in path:
            path.append(sub)
    return path
