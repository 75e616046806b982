# What each part of the toolchain needs, checked on the machine at hand.
# Sourced by tools/dev (may the command run here?) and tools/test (which
# configurations can run?).  Each check prints why it fails, in a few words
# that name the missing piece, and returns 1; it prints nothing on success.
#
#   check_build      cmake, ninja and a C++20 compiler
#   check_release    python3.14 with its headers, pytest and hypothesis
#   check_debug      python3.14d with its headers, pytest and hypothesis
#   check_sanitizer  the compiler's AddressSanitizer and UBSan runtimes
#                    (shared libasan, static libubsan)
#   check_valgrind   valgrind

have_cmd() { command -v "$1" >/dev/null 2>&1; }

# The C++ compiler CMake picks: $CXX, else the first of c++ and g++.
cxx_compiler() {
    if [ -n "${CXX:-}" ]; then
        echo "$CXX"
    elif have_cmd c++; then
        echo c++
    else
        echo g++
    fi
}

check_build() {
    have_cmd cmake || { echo "cmake not found"; return 1; }
    have_cmd ninja || { echo "ninja not found"; return 1; }
    local cxx
    cxx=$(cxx_compiler)
    have_cmd "$cxx" || { echo "C++ compiler $cxx not found"; return 1; }
    "$cxx" -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1 <<'EOF' \
        || { echo "C++ compiler $cxx does not compile C++20"; return 1; }
#include <concepts>
#include <span>
consteval int one() { return 1; }
template <std::integral T> constexpr T same(T v) { return v; }
int main() { return same(one()) - 1; }
EOF
}

# check_interpreter <command> <what it is>: found, headers installed,
# pytest and hypothesis importable.
check_interpreter() {
    local py=$1 what=$2 missing
    have_cmd "$py" || { echo "$what $py not found"; return 1; }
    missing=$("$py" - 2>/dev/null <<'EOF'
import importlib.util, os, sysconfig
missing = []
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    missing.append("its headers (Python.h)")
missing += [m for m in ("pytest", "hypothesis") if importlib.util.find_spec(m) is None]
print(", ".join(missing))
EOF
) || { echo "$what $py does not run"; return 1; }
    [ -z "$missing" ] || { echo "$what $py lacks $missing"; return 1; }
}

check_release() { check_interpreter python3.14 "interpreter"; }
check_debug() { check_interpreter python3.14d "debug interpreter"; }

# The runtimes the sanitizer configuration preloads, as the compiler names
# them (it answers the bare name when it has no such file).
sanitizer_runtime() {
    local path
    path=$("$(cxx_compiler)" -print-file-name="$1" 2>/dev/null) || return 1
    [ "$path" != "$1" ] && [ -e "$path" ] && echo "$path"
}

check_sanitizer() {
    local lib
    for lib in libasan.so libubsan.a; do
        sanitizer_runtime "$lib" >/dev/null \
            || { echo "sanitizer runtime $lib not found (the compiler's libasan/libubsan)"; return 1; }
    done
}

check_valgrind() { have_cmd valgrind || { echo "valgrind not found"; return 1; }; }
