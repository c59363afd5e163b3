#!/bin/sh
# The README's main job: the gateway's data road in a small simulated
# plant. Installs what is missing, builds (plain build in build-demo), then
# inside the test sandbox starts a Modbus TCP device and an RTU device
# behind the serial-to-TCP bridge (values change), corvane with the example
# end-point list of tests/fixtures/demo, tolbrin with a local mosquitto
# broker, and viewers that print the value reports as they leave the agent
# and the Sparkplug B messages as a subscriber decodes them. Ends by itself
# or on Ctrl-C.
#   sh scripts/demo.sh [seconds]      (default 30)
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-30}

if [ "$1" = "--inside" ]; then
    SECS=${2:-30}
    # Syslog records ("iotevent") land in /var/log/syslog.
    socat -u UNIX-RECV:/dev/log,mode=666 OPEN:/var/log/syslog,creat,append &
    SYSLOG=$!
    /usr/bin/python3 "$SRC/tests/fixtures/demo/run_demo.py" "$SECS" || true
    echo "== last lines of the agent log (/var/log/iotlog)"
    tail -n 8 /var/log/iotlog 2>/dev/null || true
    kill "$SYSLOG" 2>/dev/null || true
    exit 0
fi

[ "$(id -u)" = 0 ] || { echo "run as root (the demo uses namespaces)" >&2; exit 2; }
"$SRC/scripts/install-deps.sh"
cmake -S "$SRC" -B "$SRC/build-demo" -DGW_WERROR=ON >/dev/null
cmake --build "$SRC/build-demo" -j"$(nproc)" --target corvane tolbrin
GW_SBIN_DIR="$SRC/build-demo/sbin" GW_SRC_DIR="$SRC" GW_BUILD_DIR="$SRC/build-demo" \
    "$SRC/tests/sandbox/sandbox.sh" /bin/sh "$SRC/scripts/demo.sh" --inside "$SECS"
