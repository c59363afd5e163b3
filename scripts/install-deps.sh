#!/bin/sh
# Installs the Debian packages the build, the tests, their peers, the
# benchmarks and the demo need (only those missing; one apt-get update
# first), then checks that every Python module they import loads in
# Debian's /usr/bin/python3. Run as root. One line per step; apt's output
# goes to a log file whose last lines are shown when it fails.
#   install-deps.sh                    install, then check the modules
#   install-deps.sh --check-modules [module=package ...]
#                                      only the module check, with extra pairs
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
PKGS="build-essential cmake pkg-config clang libjson-c-dev libgtest-dev libgmock-dev
python3 python3-pytest python3-sysv-ipc socat iproute2 util-linux procps
libmosquitto-dev mosquitto mosquitto-clients nanopb libnanopb-dev protobuf-compiler
libprotobuf-dev python3-paho-mqtt python3-protobuf python3-pymodbus python3-serial
python3-serial-asyncio libmodbus-dev snmp snmpd libcoap3-bin openssl tar wget
collectd-core valgrind"

# Python modules the peers, tests and demo import, with the package that
# ships each. pymodbus's servers import serial and serial_asyncio, which
# Debian's python3-pymodbus only recommends.
MODULES="pytest=python3-pytest sysv_ipc=python3-sysv-ipc paho.mqtt.client=python3-paho-mqtt
google.protobuf=python3-protobuf pymodbus=python3-pymodbus serial=python3-serial
serial_asyncio=python3-serial-asyncio pymodbus.server=python3-pymodbus"

check_modules() {
    for pair in "$@"; do
        mod=${pair%%=*}
        pkg=${pair#*=}
        if ! /usr/bin/python3 -c 'import importlib, sys; importlib.import_module(sys.argv[1])' "$mod" \
                >/dev/null 2>&1; then
            echo "missing Python module $mod (Debian package $pkg)" >&2
            return 1
        fi
    done
    echo "python modules: all $# load"
}

if [ "$1" = "--check-modules" ]; then
    shift
    # shellcheck disable=SC2086
    check_modules $MODULES "$@"
    exit
fi

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
    echo "packages: all $(echo $PKGS | wc -w) present"
else
    [ "$(id -u)" = 0 ] || { echo "packages missing:$missing (run as root to install them)" >&2; exit 1; }
    LOG=${GW_INSTALL_LOG:-$SRC/build-logs/install-deps.log}
    mkdir -p "$(dirname "$LOG")"
    : > "$LOG"
    export DEBIAN_FRONTEND=noninteractive
    apt_step() {
        echo "== $*" >> "$LOG"
        if ! "$@" >> "$LOG" 2>&1; then
            echo "failed: $* (last lines of $LOG follow)" >&2
            tail -n 15 "$LOG" >&2
            return 1
        fi
    }
    echo "packages: updating the package lists (log: $LOG)"
    apt_step apt-get update
    # Services from these packages must not start on the host; an existing
    # policy stays as it is.
    ownpolicy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d
        ownpolicy=1
    fi
    echo "packages: installing$missing"
    rc=0
    # shellcheck disable=SC2086
    apt_step apt-get install -y --no-install-recommends $missing || rc=1
    [ -z "$ownpolicy" ] || rm -f /usr/sbin/policy-rc.d
    [ "$rc" = 0 ] || exit 1
fi
# shellcheck disable=SC2086
check_modules $MODULES
