"""A full /var/log: polling and publishing go on, and the save logs hold
only whole records, before, during and after."""
import errno
import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
from pollkit import peers, Reports, corvane  # noqa: E402,F401

STAMP = r"\d{4}-\d{1,2}-\d{1,2}-\d{1,2}:\d{1,2}:\d{1,2},"
QUERY_LINE = re.compile(STAMP + r"tick,[^,\n]*,(ok|fail)$")
PUBLISH_LINE = re.compile(STAMP + r"\[ .* \]$")


@pytest.fixture
def small_log_disk():
    """A 64 KiB tmpfs over /var/log (this sandbox only)."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "gwfull", "/var/log"], check=True)
    yield "/var/log"
    subprocess.run(["umount", "-l", "/var/log"], check=True)


def fill(path):
    """Takes every free block of the file system that holds path."""
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC
                break
        try:  # the last partial block too
            while f.write(b"\0"):
                pass
        except OSError:
            pass


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def wait_still(path, seconds):
    """Waits until the file has not grown for that long."""
    last, since = size(path), time.monotonic()
    deadline = since + 30
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = size(path)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return
    raise AssertionError("%s kept growing on a full disk" % path)


def all_files(top):
    for d, _, names in os.walk(top):
        for n in names:
            yield os.path.join(d, n)


def test_full_disk_never_tears_a_save_log_record(small_log_disk):
    port = plant.modbus_tcp()
    prog = corvane([plant.endpoint("tick", port=port, addrstart=10)], "-l", "1")
    r = Reports()
    gwtest.wait_for(lambda: size("/var/log/save_log") > 1000, 20, what="save log lines")
    daily = [p for p in all_files("/var/log/save")]
    assert daily, "no dated save file"

    filler = "/var/log/filler"
    fill(filler)
    # Lines go on into the files' last partial blocks, then stop.
    wait_still("/var/log/save_log", 2)
    wait_still(daily[0], 2)
    # Reading and publishing go on while nothing can be saved.
    n = len(r.values("tick"))
    gwtest.wait_for(lambda: len(r.values("tick")) >= n + 5, 10, what="reports on a full disk")
    full_size = size("/var/log/save_log")

    os.unlink(filler)
    gwtest.wait_for(lambda: size("/var/log/save_log") > full_size + 200, 10, what="lines after space returns")
    time.sleep(0.5)
    prog.stop()

    for path in all_files("/var/log"):
        text = gwtest.read_file(path)
        assert text == "" or text.endswith("\n"), "%s ends in half a line: %r" % (path, text[-80:])
        for line in text.splitlines():
            if path == "/var/log/last_date":
                assert re.fullmatch(r"\d{12}\.\d{2}", line), line
            elif path == "/var/log/save_log":
                assert QUERY_LINE.fullmatch(line), "%s: %r" % (path, line)
            else:
                assert QUERY_LINE.fullmatch(line) or PUBLISH_LINE.fullmatch(line), "%s: %r" % (path, line)
