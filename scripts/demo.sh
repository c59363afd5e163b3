#!/bin/sh
# The gateway's data road in a small simulated plant. Installs what is
# missing, builds corvane, tolbrin and quessen (plain build in build-demo), then
# inside the test sandbox runs tests/fixtures/demo/run_demo.py: two Modbus
# devices, corvane, tolbrin, a mosquitto broker and two viewers. Ends by
# itself or on Ctrl-C; exits non-zero with one "demo failed:" line when a
# part does not start or no reading reaches the agent's queue and the broker.
# The sandbox's logs are copied to BUILD/demo-logs before it goes.
#   sh scripts/demo.sh [--build-dir DIR] [--break device|corvane|tolbrin] [seconds]
#     --build-dir DIR  use the programs already built in DIR (no install, no build)
#     --break PART     make that part fail to start (shows the failure path)
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)

if [ "$1" = "--inside" ]; then
    shift
    LOGS=$GW_BUILD_DIR/demo-logs
    # Syslog records ("iotevent") land in /var/log/syslog.
    socat -u UNIX-RECV:/dev/log,mode=666 OPEN:/var/log/syslog,creat,append &
    SYSLOG=$!
    rc=0
    /usr/bin/python3 "$SRC/tests/fixtures/demo/run_demo.py" "$@" || rc=$?
    kill "$SYSLOG" 2>/dev/null || true
    rm -rf "$LOGS"
    mkdir -p "$LOGS/tmp"
    cp -a /var/log/. "$LOGS/"
    for f in /tmp/*.txt /tmp/*.conf /tmp/*.xml /tmp/*.json /etc/config/tolbrin.conf; do
        [ -f "$f" ] && cp "$f" "$LOGS/tmp/"
    done
    exit "$rc"
fi

BUILD=""
BREAK=""
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) BUILD=$(cd "$2" && pwd); shift 2 ;;
        --break) BREAK="--break $2"; shift 2 ;;
        -h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
        -*) echo "demo: unknown option $1 (see sh scripts/demo.sh -h)" >&2; exit 2 ;;
        *) break ;;
    esac
done
SECS=${1:-30}
case $SECS in ''|*[!0-9]*|0) echo "demo: seconds must be a whole number above 0" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "run as root (the demo uses namespaces)" >&2; exit 2; }
if [ -z "$BUILD" ]; then
    BUILD=$SRC/build-demo
    "$SRC/scripts/install-deps.sh"
    echo "build: corvane, tolbrin and quessen in $BUILD (log: $BUILD/build.log)"
    mkdir -p "$BUILD"
    if ! { cmake -S "$SRC" -B "$BUILD" -DGW_WERROR=ON &&
           cmake --build "$BUILD" -j"$(nproc)" --target corvane tolbrin quessen; } >"$BUILD/build.log" 2>&1; then
        echo "demo failed: the build failed (last lines of $BUILD/build.log follow)" >&2
        tail -n 15 "$BUILD/build.log" >&2
        exit 1
    fi
fi
for p in corvane tolbrin; do
    [ -x "$BUILD/sbin/$p" ] || { echo "demo failed: $BUILD/sbin/$p is not built" >&2; exit 1; }
done
rc=0
# shellcheck disable=SC2086
GW_SBIN_DIR="$BUILD/sbin" GW_SRC_DIR="$SRC" GW_BUILD_DIR="$BUILD" \
    "$SRC/tests/sandbox/sandbox.sh" /bin/sh "$SRC/scripts/demo.sh" --inside $BREAK "$SECS" || rc=$?
echo "== logs of this run (agent log iotlog, syslog, tolbrin.out, corvane.out, mosquitto.log,"
echo "   status files): $BUILD/demo-logs"
exit "$rc"
