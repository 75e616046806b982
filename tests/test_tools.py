"""tools/dev's choice between this machine and the development root, the
configurations tools/test would run, and the making, updating and remaking of
a root.  The machines are PATHs on which every command the checks look for is
a stand-in, save the hidden ones, and every other command is this machine's
own, so that the answers do not depend on what this machine has."""

import collections
import os
import re
import shutil
import subprocess
import sys
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IN_ROOT = bool(os.environ.get("VELMORA_IN_DEVROOT"))
with open(os.path.join(ROOT, "tools", "dev")) as f:
    ROOT_VERSION = re.search(r"^ROOT_VERSION=(\S+)$", f.read(), re.M).group(1)

COMPILER = """#!/bin/sh
# compiles C++20, and has its sanitizer runtimes beside itself
for a; do
    case $a in -print-file-name=*) echo "$(dirname "$0")/${a#*=}"; exit 0;; esac
done
exit 0
"""
INTERPRETER = """#!/bin/sh
# has its headers, pytest and hypothesis: the check it is given reports nothing
cat >/dev/null
echo
"""
# What the checks look for, as the stand-ins that answer them.
STANDINS = {
    "cmake": "#!/bin/sh\n", "ninja": "#!/bin/sh\n", "valgrind": "#!/bin/sh\n",
    "c++": COMPILER, "g++": COMPILER,
    "python3.14": INTERPRETER, "python3.14d": INTERPRETER,
    "libasan.so": "", "libubsan.a": "",
}

Result = collections.namedtuple("Result", "status out err")


@pytest.fixture
def machine(tmp_path):
    """machine(*hidden, native=False, cxx=None, real=False, standins=None, env=None)
    -> run(tool, *args) on a PATH of stand-ins for all that the checks look
    for but the hidden ones, and this machine's other commands (real: this
    machine's PATH as it is)."""

    own = tmp_path / "own"
    own.mkdir()
    for d in os.environ["PATH"].split(os.pathsep):
        if os.path.isdir(d):
            for name in os.listdir(d):
                link = own / name
                if name not in STANDINS and not link.exists() and not link.is_symlink():
                    link.symlink_to(os.path.join(d, name))
    made = iter(range(100))

    def make(*hidden, native=False, cxx=None, real=False, standins=None, env=None):
        path = os.environ["PATH"]
        if not real:
            bin_dir = tmp_path / f"standins{next(made)}"
            bin_dir.mkdir()
            for name, text in {**STANDINS, **(standins or {})}.items():
                if name not in hidden:
                    (bin_dir / name).write_text(text)
                    (bin_dir / name).chmod(0o755)
            path = f"{bin_dir}{os.pathsep}{own}"
        run_env = {k: v for k, v in os.environ.items()
                   if k not in ("VELMORA_IN_DEVROOT", "VELMORA_NATIVE", "CXX", "LD_PRELOAD")}
        run_env.update(env or {}, PATH=path)
        if native:
            run_env["VELMORA_NATIVE"] = "1"
        if cxx:
            run_env["CXX"] = cxx

        def run(tool, *args):
            r = subprocess.run([os.path.join(ROOT, "tools", tool), *args], env=run_env, cwd=ROOT,
                               capture_output=True, text=True, timeout=120)
            return Result(r.returncode, r.stdout.strip().splitlines(), r.stderr.strip().splitlines())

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
def test_the_root_has_everything(machine):
    run = machine(real=True)
    assert run("dev", "--check")[:2] == (0, ["direct: everything the tools need is here"])
    assert run("test", "--plan").status == 0


@pytest.mark.parametrize("hidden, decision", [
    ([], "direct: everything the tools need is here"),
    (["python3.14d"], "root: missing: debug interpreter python3.14d not found"),
    (["ninja"], "root: missing: ninja not found"),
    (["cmake"], "root: missing: cmake not found"),
    (["valgrind"], "root: missing: valgrind not found"),
    (["c++", "g++"], "root: missing: C++ compiler g++ not found; "
                     "sanitizer runtime libasan.so not found (the compiler's libasan/libubsan)"),
    (["python3.14", "python3.14d"],
     "root: missing: interpreter python3.14 not found; debug interpreter python3.14d not found"),
])
def test_what_is_missing_decides(machine, hidden, decision):
    assert machine(*hidden)("dev", "--check")[:2] == (0, [decision])


def test_compiler_without_cxx20_takes_the_root(machine, not_cxx20):
    assert machine(cxx=not_cxx20)("dev", "--check")[:2] == (
        0, [f"root: missing: C++ compiler {not_cxx20} does not compile C++20"])


def test_native_is_forced_and_says_what_is_missing(machine):
    assert machine("python3.14d", native=True)("dev", "--check")[:2] == (
        0, ["direct: forced by VELMORA_NATIVE=1 (missing: debug interpreter python3.14d not found)"])


@pytest.mark.parametrize("hidden, args, status, skipped", [
    # some configurations skipped: the run cannot pass
    (["python3.14d"], [], 3, {"debug": "debug interpreter python3.14d not found"}),
    (["valgrind"], [], 3, {"memcheck": "valgrind not found"}),
    (["libasan.so"], [], 3,
     {"asan": "sanitizer runtime libasan.so not found (the compiler's libasan/libubsan)"}),
    # what was not chosen is not missed
    (["python3.14d"], ["--config", "release"], 0, {}),
    # everything skipped: a failure
    (["python3.14d"], ["--config", "debug"], 1, {"debug": "debug interpreter python3.14d not found"}),
    (["ninja"], [], 1, {c: "ninja not found" for c in ("release", "debug", "asan", "memcheck")}),
])
def test_native_test_run_names_what_it_skips(machine, hidden, args, status, skipped):
    rc, lines, _ = machine(*hidden, native=True)("dev", "tools/test", "--plan", *args)
    assert rc == status
    for config, why in skipped.items():
        assert f"{why}: {config} run skipped" in lines
    assert len([line for line in lines if line.endswith(" run skipped")]) == len(skipped)
    assert ("nothing ran: every configuration was skipped" in lines) == (status == 1)


def test_unknown_configuration_is_refused(machine):
    assert machine()("test", "--plan", "--config", "fast").status == 1


# ---------------------------------------------------------------------------
# Making, updating and remaking a root (one of our own, never the real one)

DEBOOTSTRAP = """#!/bin/bash
# makes its target (the last argument) a copy of {tree}, noting in {notes}
# where it built, whether the root's lock was held and the old root still there
target=${{!#}} old=${{target%.new}}
{{
    echo "target $target"
    flock -n "$old.lock" true && echo "lock free" || echo "lock held"
    [ -e "$old/usr" ] && echo "old root there" || echo "no old root"
}} >>{notes}
[ ! -e {tree}.fails ] || {{ echo "E: cannot fetch the packages"; exit 1; }}
cp -a {tree} "$target"
echo new >"$target/origin"
"""
# apt-get inside a root: notes its arguments, and an update fails (as on a
# mirror whose Release file has expired) where /apt-update-fails exists.
APT_GET = """#!/usr/bin/bash
echo "$*" >>/apt-get.log
if [ "$1" = update ] && [ -e /apt-update-fails ]; then
    echo "E: Release file for the mirror is expired (invalid since 3d 2h 1min 7s)."
    exit 100
fi
"""
# What the command run in the root sees: where it is and who made that root.
COMMAND = ["bash", "-c", 'echo "$(</origin) root $(</.velmora-root-version) $VELMORA_IN_DEVROOT $PWD"']


def small_tree(path):
    """A directory tree that can be entered with chroot and run bash and env:
    the two programs, their libraries and the mount points tools/dev uses."""
    for d in ("usr/bin", "proc", "dev", "tmp", "etc"):
        (path / d).mkdir(parents=True)
    for prog in ("bash", "env"):
        exe = shutil.which(prog)
        shutil.copy(exe, path / "usr" / "bin" / prog)
        ldd = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
        for lib in re.findall(r"(/\S+) \(0x", ldd):
            dest = path / lib.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(lib, dest)
    (path / "usr" / "bin" / "apt-get").write_text(APT_GET)
    (path / "usr" / "bin" / "apt-get").chmod(0o755)


@pytest.fixture
def devroot(tmp_path, machine):
    """A root of our own at .path, which tools/dev (.run(*command), on a
    machine that lacks valgrind) makes by the stand-in debootstrap from
    .tree; .old(stamp, update_fails) puts an existing root there first."""
    if os.geteuid() != 0:
        pytest.skip("making or entering a root needs root")
    tree = tmp_path / "tree"
    small_tree(tree)
    root = tmp_path / "cache" / "devroot"
    notes = tmp_path / "debootstrap.notes"
    run = machine("valgrind", standins={"debootstrap": DEBOOTSTRAP.format(tree=tree, notes=notes)},
                  env={"VELMORA_DEVROOT": str(root)})

    def old(stamp, update_fails=False):
        shutil.copytree(tree, root, symlinks=True)
        (root / "origin").write_text("old\n")
        (root / ".velmora-root-version").write_text(f"{stamp}\n")
        if update_fails:
            (root / "apt-update-fails").touch()

    return types.SimpleNamespace(path=root, tree=tree, notes=notes, old=old,
                                 run=lambda *command: run("dev", *command))


@pytest.mark.parametrize("old_stamp, update_fails, bootstrap_fails, status, origin, said", [
    # first use: made
    (None, False, False, 0, "new", "first use: making a Debian sid root with CPython 3.14 in {root}"),
    # made for an older package list: updated in place
    ("1", False, False, 0, "old", "updating the packages of {root}"),
    # its update fails (an expired Release file): made anew
    ("1", True, False, 0, "new", "could not update the root (log: {root}.update.log): making it anew"),
    # and when making it anew fails too, the old root is left as it was
    ("1", True, True, 1, "old", "debootstrap failed (full log: {root}.log)"),
])
def test_root_is_made_updated_or_remade(devroot, old_stamp, update_fails, bootstrap_fails,
                                        status, origin, said):
    root = devroot.path
    if old_stamp is not None:
        devroot.old(old_stamp, update_fails)
    if bootstrap_fails:
        devroot.tree.with_name("tree.fails").touch()
    r = devroot.run(*COMMAND)
    assert r.status == status, r.err
    assert any(line.startswith(f"tools/dev: {said.format(root=root)}") for line in r.err), r.err
    assert (root / "origin").read_text() == f"{origin}\n"
    assert not root.with_name("devroot.new").exists()
    if status == 0:
        assert r.out == [f"{origin} root {ROOT_VERSION} 1 {ROOT}"]
    else:
        assert (root / ".velmora-root-version").read_text() == f"{old_stamp}\n"
    if old_stamp is not None:
        assert sum("updating the packages" in line for line in r.err) == 1
    if origin == "new" or bootstrap_fails:
        # built beside the root, under the exclusive lock, the old root kept
        # until then
        assert devroot.notes.read_text().splitlines() == [
            f"target {root}.new", "lock held", "old root there" if old_stamp else "no old root"]
    else:
        assert not devroot.notes.exists()


def test_update_accepts_an_expired_index(devroot):
    """The update asks apt-get to take a Release file past its date, and
    installs the packages the root needs; the command then runs."""
    devroot.old("1")
    assert devroot.run(*COMMAND).out == [f"old root {ROOT_VERSION} 1 {ROOT}"]
    update, install = (devroot.path / "apt-get.log").read_text().splitlines()
    assert update == "update -qq -o Acquire::Check-Valid-Until=false"
    assert install.startswith("install -y -qq ") and "python3.14-dbg" in install.split()
    r = devroot.run(*COMMAND)  # up to date now: entered as it is
    assert r.out == [f"old root {ROOT_VERSION} 1 {ROOT}"] and len(r.err) == 1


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
