#!/bin/sh
# Runs the value-road benchmark inside the sandbox: readings per second
# against the msgsnd floor, then instructions per reading under callgrind
# (difference of two runs, so start-up cost drops out).
#   bench/values_bench.sh BUILD_DIR
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in -h|--help) echo "usage: bench/values_bench.sh BUILD_DIR"; exit 0 ;; esac
BUILD=$(cd "${1:-$SRC/build}" && pwd)
BIN=$BUILD/bench/values_bench
[ -x "$BIN" ] || BIN=$(find "$BUILD" -name values_bench -type f -perm -u+x | head -1)
exec env GW_SBIN_DIR="$BUILD/sbin" "$SRC/tests/sandbox/sandbox.sh" /bin/sh -c '
BIN=$1
"$BIN" all 20000
if command -v valgrind >/dev/null; then
  ir() {
    valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out "$BIN" "$1" "$2" >/dev/null 2>&1
    sed -n "s/^summary: \([0-9]*\).*/\1/p" /tmp/cg.out
  }
  r1=$(ir road 200); r2=$(ir road 1200)
  f1=$(ir floor 200); f2=$(ir floor 1200)
  road=$(( (r2 - r1) / 1000 )); fl=$(( (f2 - f1) / 1000 ))
  echo "instructions per reading (callgrind): $road"
  echo "instructions per msgsnd+msgrcv floor (callgrind, user space): $fl"
  [ "$fl" -gt 0 ] && echo "ratio: $(( road / fl ))"
fi
' sh "$BIN"
