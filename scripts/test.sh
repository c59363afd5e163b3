#!/bin/sh
# The README's test command: installs what is missing, builds with
# AddressSanitizer + UndefinedBehaviorSanitizer and runs every test, then
# builds with ThreadSanitizer and runs the tests of the threaded programs.
# Both stages run even when the first has failures; the status says
# whether everything passed.
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "run as root (the tests use namespaces)" >&2; exit 2; }
"$SRC/scripts/install-deps.sh"
J=$(nproc)
failed=""
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$SRC/scripts/build.sh" "$SRC/build-asan" -DGW_SANITIZE=address -DGW_FUZZ=ON
(cd "$SRC/build-asan" && ctest -j"$J" --output-on-failure --timeout 900) || failed="$failed ASan+UBSan"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$SRC/scripts/build.sh" "$SRC/build-tsan" -DGW_SANITIZE=thread
(cd "$SRC/build-tsan" && ctest -j"$J" -L threaded --output-on-failure --timeout 900) || failed="$failed ThreadSanitizer"
if [ -n "$failed" ]; then
    echo "tests failed in:$failed" >&2
    exit 1
fi
echo "all tests passed"
