#!/bin/sh
# The README's main job: installs what is missing, builds (plain build in
# build-demo), then runs the agent inside the test sandbox with the example
# settings and end-point list of tests/fixtures/demo and shows its log.
#   sh scripts/demo.sh [seconds]      (default 15)
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-15}

if [ "$1" = "--inside" ]; then
    # Inside the sandbox: fixed paths are private tmpfs here.
    SECS=${2:-15}
    DEMO=$SRC/tests/fixtures/demo
    # Syslog records ("iotevent") land in /var/log/syslog.
    socat -u UNIX-RECV:/dev/log,mode=666 OPEN:/var/log/syslog,creat,append &
    SYSLOG=$!
    cp "$DEMO/iotcmd.xml" /tmp/demo_cmd.xml
    cp "$DEMO/corvane.conf" /tmp/demo.conf
    touch /tmp/corvane_log            # log target: /var/log/iotlog
    sleep 0.2
    echo "== starting: corvane -c /tmp/demo_cmd.xml -C /tmp/demo.conf"
    /usr/sbin/corvane -c /tmp/demo_cmd.xml -C /tmp/demo.conf &
    AGENT=$!
    sleep 1
    echo "== pid file: $(cat /var/run/corvane.pid 2>/dev/null || echo missing)"
    echo "== /var/log/iotlog (following for ${SECS}s)"
    timeout "$SECS" tail -n +1 -f /var/log/iotlog || true
    echo
    echo "== syslog records"
    # datagrams carry no line end: one record per line for reading
    sed 's/<[0-9]*>/\n&/g' /var/log/syslog 2>/dev/null | sed '/^$/d' || true
    echo "== stopping (SIGTERM)"
    kill -TERM "$AGENT"
    rc=0; wait "$AGENT" || rc=$?
    echo "== corvane ended with status $rc; pid file $( [ -e /var/run/corvane.pid ] && echo left || echo removed)"
    kill "$SYSLOG" 2>/dev/null || true
    exit 0
fi

[ "$(id -u)" = 0 ] || { echo "run as root (the demo uses namespaces)" >&2; exit 2; }
"$SRC/scripts/install-deps.sh"
cmake -S "$SRC" -B "$SRC/build-demo" -DGW_WERROR=ON >/dev/null
cmake --build "$SRC/build-demo" -j"$(nproc)"
GW_SBIN_DIR="$SRC/build-demo/sbin" GW_SRC_DIR="$SRC" GW_BUILD_DIR="$SRC/build-demo" \
    "$SRC/tests/sandbox/sandbox.sh" /bin/sh "$SRC/scripts/demo.sh" --inside "$SECS"
