import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The stand-in host package, joined to the built modules (VELMORA_BUILD).
sys.path.insert(0, os.path.join(HERE, "tests", "host"))
sys.path.insert(0, os.path.join(HERE, "tests"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "build", "release"))

# Hypothesis profiles: no per-example deadline anywhere (a loaded machine
# would make timing a cause of failure), and valgrind takes fewer examples.  tools/test and tools/memcheck choose one by
# VELMORA_HYPOTHESIS_PROFILE.
try:
    from hypothesis import settings
except ImportError:
    pass
else:
    settings.register_profile("fast", deadline=None)
    settings.register_profile("slow", deadline=None)
    settings.register_profile("memcheck", deadline=None, max_examples=10)
    settings.load_profile(os.environ.get("VELMORA_HYPOTHESIS_PROFILE", "fast"))
