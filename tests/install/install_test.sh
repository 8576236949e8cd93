#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds programs against it as another
# project would: one with find_package(morvpack), one with pkg-config for each library. Each
# opens the demo series and prints the size of image 1. The installed programs must run too.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR CXX [FLAGS]
# FLAGS go to the compiler and linker of the consumers (the sanitizers of an instrumented build).
set -euo pipefail
build=$1 source=$2 libdir=$3 cxx=$4 flags=${5:-}
here="$source/tests/install"
demo="$source/demo/demo.kov"
expected="image 1: 128 x 96, 49152 bytes"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

fail() { echo "FAIL: $*" >&2; exit 1; }
# A step that fails without its own message still says which one it was.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (exit $?)" >&2' ERR
check_output() { # name, command...
    local name=$1 out
    shift
    out=$("$@") || fail "$name exits with $?"
    [ "$out" = "$expected" ] || fail "$name printed '$out', expected '$expected'"
    echo "ok: $name"
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install $build"; }
for f in bin/morv_log bin/kov_info bin/kov_png bin/kov_cat share/man/man1/morv_log.1 \
         include/kovpack/kovio.h include/morvpack/MorvImage.h \
         "$libdir/cmake/kovpack/kovpackConfig.cmake" "$libdir/cmake/morvpack/morvpackConfig.cmake" \
         "$libdir/pkgconfig/kovpack.pc" "$libdir/pkgconfig/morvpack.pc"; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
# Only the one public header of each module: no private headers, no parts of a module.
extra=$(find "$prefix/include" -name '*_*.h')
[ -z "$extra" ] || fail "headers that are not public are installed: $extra"
listing=$("$prefix/bin/kov_info" "$demo") || fail "the installed kov_info exits with $?"
grep -q "6 images" <<<"$listing" || fail "the installed kov_info lists: $listing"
echo "ok: installed programs"

# The Python module, where it was built (a sanitizer build needs its runtime preloaded: skipped).
built=$(find "$build/python" -maxdepth 1 -name 'kovpack*.so' 2>/dev/null | head -n 1 || true)
pymod=$(find "$prefix/lib/python3/dist-packages" -name 'kovpack*.so' 2>/dev/null | head -n 1 || true)
if [ -n "$built" ] && [ -z "$pymod" ]; then
    fail "the Python module was built ($built) but not installed under lib/python3/dist-packages"
fi
if [ -n "$pymod" ] && [[ "$flags" != *sanitize* ]] && [ -x /usr/bin/python3 ]; then
    shape=$(PYTHONPATH=$(dirname "$pymod") /usr/bin/python3 -c \
        'import sys, kovpack; f = kovpack.open(sys.argv[1]); print(f.read(1).shape)' "$demo") ||
        fail "the installed Python module does not read the demo"
    [ "$shape" = "(96, 128)" ] || fail "the installed Python module reads shape $shape"
    echo "ok: installed Python module"
fi

# find_package: the framework's package finds the library's, the library's finds zlib.
cmake -S "$here/morvpack_consumer" -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "find_package consumer: configure"; }
cmake --build "$tmp/consumer" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log"; fail "find_package consumer: build"; }
check_output "find_package(morvpack) consumer" "$tmp/consumer/consumer" "$demo"

# pkg-config: the compiler line a user types; the C++ standard is the consumer's to choose.
# A shared library outside the system's folders is found as users find it, by LD_LIBRARY_PATH
# (CMake gave the find_package consumer a run path instead).
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags -o "$tmp/kovpack_consumer" "$here/kovpack_consumer.cpp" \
    $(pkg-config --cflags --libs kovpack) || fail "pkg-config kovpack consumer: build"
check_output "pkg-config kovpack consumer" "$tmp/kovpack_consumer" "$demo"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags -o "$tmp/morvpack_consumer" "$here/morvpack_consumer/main.cpp" \
    $(pkg-config --cflags --libs morvpack) || fail "pkg-config morvpack consumer: build"
check_output "pkg-config morvpack consumer" "$tmp/morvpack_consumer" "$demo"
