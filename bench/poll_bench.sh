#!/bin/sh
# Runs the poll benchmark inside the sandbox (plain build recommended):
#   bench/poll_bench.sh BUILD_DIR [seconds]
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
exec env GW_SBIN_DIR="$BUILD/sbin" "$SRC/tests/sandbox/sandbox.sh" \
    /usr/bin/python3 "$SRC/bench/poll_bench.py" "$BUILD" "${2:-5}"
