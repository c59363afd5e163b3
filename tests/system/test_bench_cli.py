"""The benchmarks' command line: -h prints the usage and writes nothing;
a bad argument is refused with the usage instead of running."""
import os
import subprocess

import pytest

import gwtest

BENCH = os.path.join(gwtest.BUILD_DIR, "bench")
PROGRAMS = ["bench_endpoint_load", "values_bench", "bench_payload", "bench_tolbrin_rss",
            "poll_client", "poll_server", "bench_cfgxml_convert"]


def written():
    """What a benchmark could have left in the fixed paths and queues."""
    files = sorted(os.path.join(d, n) for d in ("/tmp", "/var/run", "/var/log")
                   for n in os.listdir(d) if n != ".sbx")
    queues = subprocess.run(["ipcs", "-q"], capture_output=True, text=True).stdout
    return files, [l for l in queues.splitlines() if l.startswith("0x")]


def program(name):
    path = os.path.join(BENCH, name)
    if not os.path.exists(path):
        pytest.skip("%s not built" % name)
    return path


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_prints_usage_and_runs_nothing(name):
    path = program(name)
    before = written()
    r = subprocess.run([path, "-h"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("usage: %s" % name), r.stdout
    assert r.stderr == ""  # a leak report or timings would land here or in stdout
    assert written() == before


@pytest.mark.parametrize("name, args", [
    ("bench_endpoint_load", ["0"]),
    ("bench_endpoint_load", ["ten"]),
    ("bench_cfgxml_convert", ["0"]),
    ("bench_cfgxml_convert", ["100", "x"]),
    ("values_bench", ["fast"]),
    ("values_bench", ["road", "-5"]),
    ("bench_payload", ["0"]),
    ("bench_tolbrin_rss", ["1"]),
    ("poll_client", ["70000"]),
    ("poll_server", ["x"]),
])
def test_bad_argument_is_refused(name, args):
    path = program(name)
    before = written()
    r = subprocess.run([path] + args, capture_output=True, text=True, timeout=20)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "usage:" in r.stderr
    assert written() == before


def test_poll_client_without_device_ends_cleanly():
    # Under the sanitizers a leaked client context would be reported here.
    r = subprocess.run([program("poll_client"), "1", "10"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert r.stderr.splitlines() == ["poll_client: no device on 127.0.0.1:1"]
