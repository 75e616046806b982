import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The stand-in host package, joined to the built modules (VELMORA_BUILD).
sys.path.insert(0, os.path.join(HERE, "tests", "host"))
sys.path.insert(0, os.path.join(HERE, "tests"))
os.environ.setdefault("VELMORA_BUILD", os.path.join(HERE, "build", "release"))
