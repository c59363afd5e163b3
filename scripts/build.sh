#!/bin/sh
# build.sh DIR [cmake options...]: configure and build into DIR.
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
DIR=$1; shift
cmake -S "$SRC" -B "$DIR" -DGW_WERROR=ON "$@" >/dev/null
cmake --build "$DIR" -j"$(nproc)"
