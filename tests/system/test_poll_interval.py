"""The cycle interval paces the reads whatever the end-point list holds:
with -i 2000 each device is read about once per 2 s, with one channel and
with three in sync mode."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
from pollkit import peers, corvane  # noqa: E402,F401

WINDOW = 10.0  # seconds watched: about 5 cycles of 2 s


def requests(stats):
    return int(plant.device_stats(stats).get("requests", 0))


def reads_in_window(stats_files):
    """Requests each device got during WINDOW seconds after its first one."""
    for s in stats_files:
        gwtest.wait_for(lambda s=s: requests(s) >= 1, 15, what="first read of %s" % s)
    start = [requests(s) for s in stats_files]
    time.sleep(WINDOW)
    return [requests(s) - n for s, n in zip(stats_files, start)]


def tcp_device(stats):
    return plant.fault_device(framing="tcp", delay=0.05, stats=stats)


def rtu_behind_bridge(serial, stats):
    plant.add_bridge_port(serial, plant.fault_device(framing="rtu", delay=0.05, stats=stats))


@pytest.mark.parametrize("sync", [0, 1], ids=["one channel", "three channels"])
def test_two_second_interval_gives_a_read_per_two_seconds(sync):
    stats = ["/tmp/tcp.stats"]
    entries = [plant.endpoint("over_tcp", port=tcp_device(stats[0]))]
    if sync:
        for serial in ("port1", "port2"):
            path = "/tmp/%s.stats" % serial
            rtu_behind_bridge(serial, path)
            stats.append(path)
            entries.append(plant.endpoint("on_" + serial, type="RTU", serial=serial, ip="0.0.0.0", port=0))
    corvane(entries, "-i", "2000", settings="corvane_sync=%d\ncorvane_timeout=1000\n" % sync)
    got = reads_in_window(stats)
    expected = WINDOW / 2.0
    for path, n in zip(stats, got):
        assert expected - 2 <= n <= expected + 2, "%s: %d reads in %.0f s" % (path, n, WINDOW)
