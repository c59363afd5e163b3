"""The README's scripts: the install step's Python module check and the
demo's failure path. Runs outside the sandbox: the demo makes its own, and
the module check only imports modules."""
import os
import shutil
import subprocess

import pytest

SRC = os.environ.get("GW_SRC_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("GW_BUILD_DIR", os.path.join(SRC, "build"))


def run(argv, timeout=120):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("extra, line", [
    (["no_such_module_gw=python3-no-such"],
     "missing Python module no_such_module_gw (Debian package python3-no-such)"),
    # a name that is not a module at all is reported, never run
    (["os; print('ran')=python3-x"], "missing Python module os; print('ran') (Debian package python3-x)"),
])
def test_module_check_names_the_missing_module(extra, line):
    r = run(["sh", os.path.join(SRC, "scripts", "install-deps.sh"), "--check-modules"] + extra)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [line]
    assert "ran" not in r.stdout


def demo(*args, timeout=180):
    # The logs checked afterwards must be this run's
    shutil.rmtree(os.path.join(BUILD, "demo-logs"), ignore_errors=True)
    return run(["sh", os.path.join(SRC, "scripts", "demo.sh"), "--build-dir", BUILD] + list(args),
               timeout=timeout)


@pytest.mark.parametrize("part, reason", [
    ("device", "Modbus TCP device PLC1 did not start"),
    ("tolbrin", "tolbrin did not start"),
    ("corvane", "corvane did not start"),
])
def test_demo_fails_when_a_part_does_not_start(part, reason):
    r = demo("--break", part, "5")
    assert r.returncode == 1, r.stdout + r.stderr
    failed = [l for l in r.stdout.splitlines() if l.startswith("demo failed:")]
    assert len(failed) == 1 and reason in failed[0], r.stdout
    assert "summary: 0 value reports" in r.stdout
    assert os.path.isdir(os.path.join(BUILD, "demo-logs"))


def test_demo_road_reaches_the_broker():
    r = demo("10")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "demo failed" not in r.stdout
    summary = [l for l in r.stdout.splitlines() if l.startswith("== summary:")]
    assert len(summary) == 1
    counts = [int(w) for w in summary[0].replace("(", " ").split() if w.isdigit()]
    assert counts[0] > 0 and counts[2] > 0, summary[0]
    for f in ("iotlog", "tolbrin.out", "mosquitto.log"):
        assert os.path.exists(os.path.join(BUILD, "demo-logs", f)), f
