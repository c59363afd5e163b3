"""The poll walk in the whole agent: retry policies, three channels with
their port filters, preload decoding, the supervision pass, the pause
while a firmware upgrade runs."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane, status_lines, status_of  # noqa: E402,F401


def file_lines():
    """Status lines of the end-points of the file (the built-ins stand first)."""
    return [l for l in status_lines() if not l.startswith(('"Command_', '"Discovery_check('))]


# ------------------------------------------------------------ walk policies

@pytest.mark.parametrize("retry,reaches_next", [(-1, False), (0, True), (2, True)])
def test_retry_policy_with_a_failing_first_entry(retry, reaches_next):
    corvane([plant.endpoint("failing", port=plant.free_port()),
             plant.endpoint("next_one", type="META", fieldvalue="here")],
            settings="corvane_retry=%d\n" % retry)
    r = Reports()
    if reaches_next:
        r.wait_value("next_one", "here")
    else:
        gwtest.wait_for(lambda: int((status_of("failing") or ["", "", "0", "0"])[3]) >= 10, 15,
                        what="failing polled again and again")
        assert r.values("next_one") == []
        assert (status_of("next_one") or ["", "", "0"])[2] == "0"


def test_sync_mode_three_channels_with_port_filters():
    tcp_port = plant.modbus_tcp()
    plant.serial_device("port1", framer="rtu")
    rtu2 = plant.fault_device(framing="rtu")
    plant.add_bridge_port("port2", rtu2)
    corvane([plant.endpoint("on_port2", type="RTU", serial="port2", ip="0.0.0.0", port=0, addrstart=5),
             plant.endpoint("on_port1", type="RTU", serial="port1", ip="0.0.0.0", port=0),
             plant.endpoint("remote_tcp", port=tcp_port, addrstart=1, datatype=0)],
            settings="corvane_sync=1\ncorvane_timeout=1000\n")
    r = Reports()
    r.wait_value("remote_tcp", -200, timeout=15)
    r.wait_value("on_port1", 1234, timeout=15)
    r.wait_value("on_port2", 1239, timeout=15)
    # one read: the other channels' lines are appended after channel 0's
    lines = gwtest.wait_for(lambda: len(file_lines()) == 3 and file_lines(), 12, what="status of three channels")
    names = [line.split("(")[0].strip('"') for line in lines]
    assert names == ["remote_tcp", "on_port1", "on_port2"]


def test_preload_dependents_decode_without_device_traffic():
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing="tcp", stats=stats)
    corvane([plant.endpoint("block", port=port, addrstart=0, datalength="4", datatype=103),
             plant.endpoint("third", port=port, addrstart=2, preload="block"),
             plant.endpoint("fourth", port=port, addrstart=3, preload="block"),
             plant.endpoint("coil_blk", port=port, funccode=1, addrstart=0, datalength="16", datatype=103),
             plant.endpoint("coil_2", port=port, funccode=1, addrstart=2, preload="coil_blk"),
             plant.endpoint("coil_3", port=port, funccode=1, addrstart=3, preload="coil_blk")])
    r = Reports()
    r.wait_value("third", 1236)
    r.wait_value("fourth", 1237)
    r.wait_value("coil_2", 1)
    r.wait_value("coil_3", 0)
    gwtest.wait_for(lambda: status_of("coil_3") and int(status_of("coil_3")[2]) >= 2, 10,
                    what="several rounds")
    requests = int(plant.device_stats(stats)["requests"])
    block_polls = int(status_of("block")[2]) + int(status_of("coil_blk")[2])
    assert requests <= block_polls + 2  # only the two blocks go to the device


def test_supervision_writes_status_and_notices_no_polls():
    gwtest.touch("/tmp/corvane.log")  # log lines to this file
    corvane([plant.endpoint("idle", type="META", fieldvalue="x", poll="off")])
    gwtest.wait_for(lambda: status_lines(), 12, what="status file")
    assert file_lines() == ['"idle(remote)","poll:off","0","0"']
    assert '"Command_System(remote)","poll:off","0","0"' in status_lines()
    gwtest.wait_for(lambda: "no data ?" in gwtest.read_file("/tmp/corvane.log"), 12, what="no data ?")


# ------------------------------------------------------------ upgrade pause

UPGRADE_LOCK = "/tmp/upgrading.lock"


def test_upgrade_lock_stops_the_walk_until_it_is_removed():
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing="tcp", delay=0.05, stats=stats)
    corvane([plant.endpoint("dev", port=port)])
    requests = lambda: int(plant.device_stats(stats).get("requests", 0))  # noqa: E731
    r = Reports()
    r.wait_value("dev", 1234)
    gwtest.wait_for(lambda: requests() >= 3, 10, what="steady reads")

    gwtest.touch(UPGRADE_LOCK)
    # A step already under way may still end: wait until the count holds
    # across two samples 1.5 s apart.
    last = [None]

    def settled():
        now = requests()
        same, last[0] = now == last[0], now
        return same

    gwtest.wait_for(settled, 20, interval=1.5, what="reads to stop under the lock")
    held_at = requests()
    reported = len(r.values("dev"))
    time.sleep(4)
    assert requests() == held_at, "the device was read while the upgrade lock existed"
    assert len(r.values("dev")) == reported, "values reported while the upgrade lock existed"

    # The thread looks for the lock once a second: reads come back soon.
    os.unlink(UPGRADE_LOCK)
    gwtest.wait_for(lambda: requests() >= held_at + 2, 20, what="reads after the lock went")
    r.wait_value("dev", 1234, count=reported + 1)
