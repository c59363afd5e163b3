#!/bin/sh
# Runs the poll benchmark inside the sandbox (Release build recommended):
#   bench/poll_bench.sh BUILD_DIR [seconds]
# GW_BENCH_ROUNDS (3) sets how many interleaved rounds the judged figures
# take their medians from. GW_BENCH_BASE=DIR, another build (an earlier
# commit's), adds its level 5 rows to the same rounds and compares.
# The collectd rows need Debian's collectd-core and the system-call rows
# strace: installed here when missing (as root, unless GW_BENCH_NO_INSTALL
# is set); without them those rows are skipped. collectd-core alone ships no config, so its service
# never starts on the host.
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in -h|--help) echo "usage: bench/poll_bench.sh BUILD_DIR [seconds]"; exit 0 ;; esac
BUILD=$(cd "${1:-$SRC/build}" && pwd)
if [ ! -x /usr/bin/strace ] && [ -z "$GW_BENCH_NO_INSTALL" ] && [ "$(id -u)" = 0 ]; then
    echo "installing strace for the system-call rows"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace \
        >/dev/null 2>&1 || echo "strace could not be installed"
fi
if [ ! -x /usr/sbin/collectd ] && [ -z "$GW_BENCH_NO_INSTALL" ] && [ "$(id -u)" = 0 ]; then
    echo "installing collectd-core for the comparison rows"
    guard=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        guard=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends collectd-core \
        >/dev/null 2>&1 || echo "collectd-core could not be installed"
    [ -z "$guard" ] || rm -f /usr/sbin/policy-rc.d
fi
exec env GW_SBIN_DIR="$BUILD/sbin" "$SRC/tests/sandbox/sandbox.sh" \
    /usr/bin/python3 "$SRC/bench/poll_bench.py" "$BUILD" "${2:-5}"
