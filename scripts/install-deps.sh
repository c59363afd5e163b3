#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need
# (only those missing; one apt-get update first). Run as root.
set -e
PKGS="build-essential cmake pkg-config clang libjson-c-dev libgtest-dev libgmock-dev
python3 python3-pytest python3-sysv-ipc socat iproute2 util-linux procps
libmosquitto-dev mosquitto mosquitto-clients nanopb libnanopb-dev protobuf-compiler
libprotobuf-dev python3-paho-mqtt python3-protobuf python3-pymodbus libmodbus-dev
snmp snmpd libcoap3-bin openssl tar wget"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Services from these packages must not start on the host; an existing
    # policy stays as it is.
    ownpolicy=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d
        ownpolicy=1
    fi
    apt-get install -y -qq --no-install-recommends $missing
    [ -z "$ownpolicy" ] || rm -f /usr/sbin/policy-rc.d
fi
