"""The whole road of a reading: Modbus devices (TCP, and RTU behind the
serial bridge) -> corvane -> queue 1239 -> tolbrin -> mosquitto, checked
by an independent Sparkplug B decoder; and a DCMD back to corvane."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import wait_for, write_file  # noqa: E402

sys.path.insert(0, gwtest.PEERS)
import plant  # noqa: E402
from pollkit import SANITIZER_MARKS  # noqa: E402
import sparkplug_sub as spb  # noqa: E402

CONF = "/etc/config/tolbrin.conf"


@pytest.fixture
def programs():
    started = []
    yield started
    for p in started:
        p.stop()
    plant.stop_all()
    bad = [(p.argv[0], p.output()[-4000:]) for p in started
           if any(m in p.output() for m in SANITIZER_MARKS)]
    assert not bad, bad


def metrics(payload):
    return {m.name: spb.metric_value(m) for m in payload.metrics}


def test_readings_reach_the_broker_as_sparkplug(broker, sub, programs):
    tcp_port = plant.modbus_tcp(step=0.3)
    plant.serial_device("port1", framer="rtu")
    plant.write_endpoints("/tmp/road.xml", [
        plant.endpoint("Speed", port=tcp_port, addrstart=0, datatype=1, nodeid="PLC1"),
        plant.endpoint("Counter", port=tcp_port, addrstart=10, datatype=1, nodeid="PLC1"),
        plant.endpoint("Temp", type="RTU", serial="port1", addrstart=1, datatype=0, nodeid="PLC2"),
    ])
    write_file(CONF, "tolbrin_address=127.0.0.1\ntolbrin_port=%d\ntolbrin_groupid=G1\n"
                     "tolbrin_clientid=node1\ntolbrin_pubtopic=plant\ntolbrin_subtopic=cmd\n"
                     "dev_name=gw-01\n" % broker.port)
    programs.append(gwtest.start("tolbrin", "-c", CONF))
    sub.wait_topic("spBv1.0/G1/NBIRTH/node1")
    wait_for(lambda: os.path.exists("/var/run/tolbrin.pid"), what="tolbrin pid file")
    programs.append(gwtest.start("corvane", "-c", "/tmp/road.xml", "-d", "1", "-i", "200", "-t", "50"))

    # Births carry each device's metrics with Sparkplug datatypes and values
    # that only the devices know.
    _, _, b1 = sub.wait_topic("spBv1.0/G1/DBIRTH/node1/PLC1", timeout=30)
    _, _, b2 = sub.wait_topic("spBv1.0/G1/DBIRTH/node1/PLC2", timeout=30)
    seen = {}
    for p in (b1, b2):
        seen.update(metrics(p))
    wait_for(lambda: seen.update(
        {k: v for _, _, p in sub.all() if p is not None for k, v in metrics(p).items()})
        or {"plant/Speed", "plant/Counter", "plant/Temp"} <= seen.keys(),
        timeout=30, what="all three metrics")
    assert seen["plant/Speed"] == 1234
    temp = seen["plant/Temp"]
    assert (temp - 2**32 if temp >= 2**31 else temp) == -200

    # The counter keeps changing on the device: DDATA follows with rising
    # sequence numbers.
    def counters():
        return [(p.seq, metrics(p)["plant/Counter"]) for t, _, p in sub.all()
                if p is not None and t.endswith("/PLC1") and "plant/Counter" in metrics(p)]
    got = wait_for(lambda: len({v for _, v in counters()}) >= 3 and counters(), timeout=30,
                   what="three counter values")
    assert any(t.startswith("spBv1.0/G1/DDATA/node1/PLC1") for t, _, _ in sub.all())
    seqs = [s for _, _, p in sub.all() if p is not None for s in [p.seq]]
    assert all((b - a) % 256 == 1 for a, b in zip(seqs, seqs[1:])), seqs
    assert len({v for _, v in got}) >= 3
