"""Helpers shared by the test files."""

import os
import subprocess
import sys


def run_child(code, *, optimize=False, check=True):
    """Run `code` in a fresh interpreter (the same one, with the same import
    path) and return its standard output; -O runs it with __debug__ false."""
    args = [sys.executable] + (["-O"] if optimize else []) + ["-c", code]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run(args, capture_output=True, text=True, env=env, timeout=300)
    if check:
        assert result.returncode == 0, result.stderr
        return result.stdout
    return result
