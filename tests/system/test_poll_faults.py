"""Device faults: silence, late and split answers, closed connections,
exception frames and wrong unit ids; the connection cache."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane, status_lines, status_of  # noqa: E402,F401


# ------------------------------------------------------------------ faults

@pytest.mark.parametrize("script,ok", [
    ("late", True),       # answers in the second 200 ms cycle
    ("split", True),      # two chunks, joined
    ("silent", False),
    ("close", False),
    ("exception", False),
    ("wrongunit", False),
])
def test_modbus_tcp_device_faults(script, ok, syslog):
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing="tcp", script=script, delay=0.25, stats=stats)
    # the readiness probe's connection, once the device has written it
    base = int(gwtest.wait_for(lambda: plant.device_stats(stats).get("connections"), 5,
                               what="device stats"))
    corvane([plant.endpoint("dev", port=port)], settings="corvane_timeout=500\n")
    r = Reports()
    if ok:
        r.wait_value("dev", 1234)
        return
    gwtest.wait_for(lambda: (status_of("dev") or ["", "", "", "0"])[1] == "query fail." and
                    int(status_of("dev")[3]) >= 2, 15, what="failures counted")
    assert 1234 not in r.values("dev")
    # Every failed query drops the cached connection: the next one reconnects.
    gwtest.wait_for(lambda: int(plant.device_stats(stats).get("connections", 0)) >= base + 2, 10,
                    what="reconnect")


@pytest.mark.parametrize("script,value", [("late", 1234), ("silent", None), ("exception", None)])
def test_rtu_device_faults_behind_the_bridge(script, value):
    port = plant.fault_device(framing="rtu", script=script, delay=0.2)
    plant.add_bridge_port("port1", port)
    corvane([plant.endpoint("rtu_dev", type="RTU", serial="port1", ip="0.0.0.0", port=0)],
            settings="corvane_timeout=600\n")
    if value is not None:
        Reports().wait_value("rtu_dev", value)
    else:
        gwtest.wait_for(lambda: (status_of("rtu_dev") or ["", ""])[1] == "query fail.", 15,
                        what="rtu failure")


def test_connection_is_shared_and_reopened_after_a_failure():
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing="tcp", script="ok,ok,ok,ok,close,ok", stats=stats)
    corvane([plant.endpoint("a", port=port, addrstart=0), plant.endpoint("b", port=port, addrstart=1)])
    st = lambda: {k: int(v) for k, v in plant.device_stats(stats).items()}  # noqa: E731
    # The readiness probe's connection, once the device has counted it.
    gwtest.wait_for(lambda: st().get("connections", 0) >= 1, 10, what="the probe counted")
    base = st()["connections"]
    gwtest.wait_for(lambda: st().get("requests", 0) >= 4, 10, what="four requests")
    assert st()["connections"] == base + 1
    gwtest.wait_for(lambda: st().get("requests", 0) >= 7, 10, what="requests after the failure")
    assert st()["connections"] == base + 2
    r = Reports()
    r.wait_value("a", 1234)
    r.wait_value("b", 1235)


def test_unreachable_device_reports_connect_failure(syslog):
    corvane([plant.endpoint("nowhere", port=plant.free_port())])
    syslog.wait_for("nowhere connect fail.", timeout=10)
    gwtest.wait_for(lambda: (status_of("nowhere") or ["", ""])[1] == "query fail.", 10,
                    what="status")


def check_refused_then_good(framing, script, trace, disturbed):
    """The scripted device's disturbed answers are refused with the trace
    and "query fail."; after them its good answer is taken."""
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing=framing, script=script, stats=stats)
    plant.add_bridge_port("port1", port)
    gwtest.touch("/tmp/corvane_log")  # traces to /var/log/iotlog
    corvane([plant.endpoint("line_dev", type=framing.upper(), serial="port1", ip="0.0.0.0", port=0)],
            settings="corvane_timeout=300\ncorvane_retry=3\n")
    r = Reports()
    gwtest.wait_for(lambda: trace in gwtest.read_file("/var/log/iotlog"), 20, what="refusal trace")
    gwtest.wait_for(lambda: "line_dev query fail" in gwtest.read_file("/var/log/iotlog"), 10,
                    what="failure trace")
    if script.endswith("ok"):
        r.wait_value("line_dev", 1234, timeout=15)
    else:
        gwtest.wait_for(lambda: (status_of("line_dev") or ["", ""])[1] == "query fail." and
                        int(plant.device_stats(stats).get("requests", 0)) >= 3, 15, what="refused polls")
        assert 1234 not in r.values("line_dev")
    assert disturbed not in r.values("line_dev")


@pytest.mark.parametrize("framing", ["rtu", "ascii"])
@pytest.mark.parametrize("script", ["flipdata", "flipsum", "flipdata,ok"])
def test_serial_answer_with_one_disturbed_bit_is_refused(framing, script):
    """A bit flipped on the line, in the data or in the CRC/LRC, is a
    refused answer; the next poll takes the device's good answer."""
    trace = "crc error, expected" if framing == "rtu" else "lrc error, expected"
    # the disturbed reading: 1234 with its low bit flipped
    check_refused_then_good(framing, script, trace, 1235)


@pytest.mark.parametrize("script", ["nonhex", "nonhex,ok"])
def test_ascii_answer_with_a_character_that_is_no_hex_digit_is_refused(script):
    """A character that is no hex digit, under an LRC that sums it anyway,
    is a refused answer; the next poll takes the good answer."""
    # 0x04D2 sent as "04DG" would read as 0x04E0
    check_refused_then_good("ascii", script, "not a hex digit at", 1248)
