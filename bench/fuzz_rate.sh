#!/bin/sh
# Executions per second of every fuzz target (a slow target finds little):
#   bench/fuzz_rate.sh BUILD_DIR [seconds]
# BUILD_DIR is a build configured with -DGW_FUZZ=ON. Each target runs for
# the given time (default 10 s) inside the sandbox, one after the other,
# from its seeds into a scratch corpus; the table shows the executions, the
# rate, the coverage reached and the load average at the start of the
# run (the rate falls with the machine's load).
set -e
SRC=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in -h|--help|"") echo "usage: bench/fuzz_rate.sh BUILD_DIR [seconds]"; exit 0 ;; esac
BUILD=$(cd "$1" && pwd)
SECS=${2:-10}
case $SECS in *[!0-9]*|"") echo "seconds must be a whole number" >&2; exit 2 ;; esac
FZ=$BUILD/tests/fuzz
SEEDS=$SRC/tests/fuzz/seeds
[ -x "$FZ/fuzz_command" ] || { echo "no fuzz targets in $FZ (configure with -DGW_FUZZ=ON)" >&2; exit 2; }
# the sandbox lays its own /tmp over the host's: the scratch corpora live
# in the build tree
SCRATCH=$(mktemp -d "$FZ/rate.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

# target, seed folder, extra options
targets="fuzz_rtu_answer:$SEEDS/frames_rtu:-use_value_profile=1
fuzz_ascii_answer:$SEEDS/frames_ascii:-use_value_profile=1
fuzz_tcp_answer:$SEEDS/frames_tcp:-use_value_profile=1
fuzz_endpoint_xml:$SEEDS/endpoint:-max_len=8192
fuzz_payload:$SRC/tests/fuzz/payload_seeds:-max_len=4096
fuzz_command:$SEEDS/fuzz_command:-max_len=1500
fuzz_corvane_settings:$SEEDS/fuzz_corvane_settings:-max_len=4096
fuzz_tolbrin_settings:$SEEDS/fuzz_tolbrin_settings:-max_len=4096
fuzz_endpoint_inputs:$SEEDS/fuzz_endpoint_inputs:-max_len=8192
fuzz_quessen_lines:$SEEDS/fuzz_quessen_lines:-max_len=8192
fuzz_havrel_subscribe:$SEEDS/fuzz_havrel_subscribe:-max_len=8192
fuzz_havrel_records:$SEEDS/fuzz_havrel_records:-max_len=4096
fuzz_snmp_answer:$SEEDS/fuzz_snmp_answer:-max_len=2048
fuzz_raw_cust_output:$SEEDS/fuzz_raw_cust_output:-max_len=3000
fuzz_tolbrin_reports:$SEEDS/fuzz_tolbrin_reports:-max_len=4096
fuzz_tolbrin_commands:$SEEDS/fuzz_tolbrin_commands:-max_len=2048"

printf '%-24s %10s %10s %8s %6s\n' target executions exec/s cov load
echo "$targets" | while IFS=: read -r name seeds opts; do
    bin=$FZ/$name
    [ -x "$bin" ] || { printf '%-24s %10s\n' "$name" "not built"; continue; }
    dict=$SRC/tests/fuzz/dict/$name.dict
    [ -f "$dict" ] && opts="$opts -dict=$dict"
    mkdir -p "$SCRATCH/$name"
    load=$(cut -d' ' -f1 /proc/loadavg)
    # shellcheck disable=SC2086
    env GW_SBIN_DIR="$BUILD/sbin" GW_SRC_DIR="$SRC" GW_BUILD_DIR="$BUILD" \
        "$SRC/tests/sandbox/sandbox.sh" "$bin" -max_total_time="$SECS" -print_final_stats=1 \
        -rss_limit_mb=2048 -artifact_prefix="$SCRATCH/" $opts "$SCRATCH/$name" "$seeds" \
        >"$SCRATCH/$name.log" 2>&1 || { printf '%-24s %10s\n' "$name" "FAILED"; tail -n 20 "$SCRATCH/$name.log"; continue; }
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$SCRATCH/$name.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$SCRATCH/$name.log")
    cov=$(grep -o 'cov: [0-9]*' "$SCRATCH/$name.log" | tail -n 1 | cut -d' ' -f2)
    printf '%-24s %10s %10s %8s %6s\n' "$name" "$runs" "$rate" "$cov" "$load"
done
