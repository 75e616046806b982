"""tools/dev's choice between this machine and the development root, and the
configurations tools/test would run, seen on machines that lack one piece:
a PATH of links to everything on the real PATH but the hidden commands."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_ROOT = bool(os.environ.get("VELMORA_IN_DEVROOT"))


@pytest.fixture
def machine(tmp_path):
    """machine(*hidden, native=False, cxx=None) -> run(tool, *args) on a PATH
    without the hidden commands."""

    made = iter(range(100))

    def make(*hidden, native=False, cxx=None):
        bin_dir = tmp_path / f"bin{next(made)}"
        bin_dir.mkdir()
        for d in os.environ["PATH"].split(os.pathsep):
            if not os.path.isdir(d):
                continue
            for name in os.listdir(d):
                link = bin_dir / name
                if name not in hidden and not link.exists() and not link.is_symlink():
                    link.symlink_to(os.path.join(d, name))
        env = {k: v for k, v in os.environ.items()
               if k not in ("VELMORA_IN_DEVROOT", "VELMORA_NATIVE", "CXX", "LD_PRELOAD")}
        env["PATH"] = str(bin_dir)
        if native:
            env["VELMORA_NATIVE"] = "1"
        if cxx:
            env["CXX"] = cxx

        def run(tool, *args):
            r = subprocess.run([os.path.join(ROOT, "tools", tool), *args], env=env, cwd=ROOT,
                               capture_output=True, text=True, timeout=120)
            return r.returncode, r.stdout.strip().splitlines()

        return run

    return make


@pytest.fixture
def not_cxx20(tmp_path):
    """A C++ compiler that refuses -std=c++20 (and is g++ otherwise)."""
    path = tmp_path / "old-c++"
    path.write_text('#!/bin/sh\nfor a; do [ "$a" != -std=c++20 ] || exit 1; done\nexec g++ "$@"\n')
    path.chmod(0o755)
    return str(path)


@pytest.mark.skipif(not IN_ROOT, reason="only the development root is known to have everything")
def test_everything_here_runs_directly(machine):
    assert machine()("dev", "--check") == (0, ["direct: everything the tools need is here"])
    assert machine()("test", "--plan")[0] == 0


@pytest.mark.parametrize("hidden, missing", [
    (["python3.14d"], "debug interpreter python3.14d not found"),
    (["ninja"], "ninja not found"),
    (["cmake"], "cmake not found"),
    (["valgrind"], "valgrind not found"),
    (["python3.14", "python3.14d"],
     "interpreter python3.14 not found; debug interpreter python3.14d not found"),
])
def test_something_missing_takes_the_root(machine, hidden, missing):
    assert machine(*hidden)("dev", "--check") == (0, [f"root: missing: {missing}"])


def test_compiler_without_cxx20_takes_the_root(machine, not_cxx20):
    assert machine(cxx=not_cxx20)("dev", "--check") == (
        0, [f"root: missing: C++ compiler {not_cxx20} does not compile C++20"])


def test_native_is_forced_and_says_what_is_missing(machine):
    assert machine("python3.14d", native=True)("dev", "--check") == (
        0, ["direct: forced by VELMORA_NATIVE=1 (missing: debug interpreter python3.14d not found)"])


@pytest.mark.parametrize("hidden, args, status, skipped", [
    # some configurations skipped: the run cannot pass
    (["python3.14d"], [], 3, {"debug": "debug interpreter python3.14d not found"}),
    (["valgrind"], [], 3, {"memcheck": "valgrind not found"}),
    # what was not chosen is not missed
    (["python3.14d"], ["--config", "release"], 0, {}),
    # everything skipped: a failure
    (["python3.14d"], ["--config", "debug"], 1, {"debug": "debug interpreter python3.14d not found"}),
    (["ninja"], [], 1, {c: "ninja not found" for c in ("release", "debug", "asan", "memcheck")}),
])
def test_native_test_run_names_what_it_skips(machine, hidden, args, status, skipped):
    if not IN_ROOT:
        pytest.skip("the configurations not skipped here must be runnable")
    rc, lines = machine(*hidden, native=True)("test", "--plan", *args)
    assert rc == status
    for config, why in skipped.items():
        assert f"{why}: {config} run skipped" in lines
    assert len([line for line in lines if line.endswith(" run skipped")]) == len(skipped)
    assert ("nothing ran: every configuration was skipped" in lines) == (status == 1)


def test_unknown_configuration_is_refused(machine):
    rc, _ = machine()("test", "--plan", "--config", "fast")
    assert rc == 1


# ---------------------------------------------------------------------------
# The sanitizer run (tools/test --config asan) itself


def loaded_libraries():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if "/" in line}


UNDER_ASAN = any("libasan" in os.path.basename(p) for p in loaded_libraries())


@pytest.mark.skipif(not UNDER_ASAN, reason="only in the sanitizer run")
def test_sanitizer_run_checks_the_modules():
    from velmora.engine import _convfuncs

    assert os.environ.get("PYTHONMALLOC") == "malloc"
    # the module comes from the sanitizer build and needs the runtime
    with open(_convfuncs.__file__, "rb") as f:
        assert b"__asan_init" in f.read()


@pytest.mark.skipif(not UNDER_ASAN, reason="only in the sanitizer run")
def test_report_of_a_child_process_is_kept(tmp_path):
    """A heap overflow in a child whose failure a test ignores still leaves
    its report where tools/test looks."""
    code = ("import ctypes\n"
            "buf = ctypes.create_string_buffer(64)\n"  # held apart from the object
            "ctypes.memmove(buf, bytes(128), 128)\n")
    options = ":".join(o for o in os.environ["ASAN_OPTIONS"].split(":") if not o.startswith("log_path="))
    env = dict(os.environ, ASAN_OPTIONS=f"{options}:log_path={tmp_path}/asan")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    reports = list(tmp_path.glob("asan.*"))
    assert len(reports) == 1 and "heap-buffer-overflow" in reports[0].read_text()
