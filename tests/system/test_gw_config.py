"""Channel configuration of a running corvane by GW parameter lists (the
list the end-point converter prints for a slave): one command or split
over two, in one channel or three; the new end-points are polled from
real devices and the list is saved."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane, status_lines  # noqa: E402,F401

CREATE_OK = '[ { "id":"Command_System", "value":"Create ok" } ]'


def param_list(block, tcp, slave, area, start, count, dtype, port, ip, serial_port):
    ids = ["GW_419", "GW_420", "GW_421", "GW_422", "GW_423", "GW_424", "GW_425", "GW_426", "GW_427",
           "GW_428", "GW_440"]
    values = [1 if tcp else 0, slave, area, start, count, dtype, 10, 6, port, ip, serial_port]
    return [{"id": "%s%03d" % (i, block), "value": v} for i, v in zip(ids, values)]


def quessen(items):
    r = gwtest.run("quessen", "-a", "corvane", "-c", json.dumps(items), timeout=10)
    assert r.returncode == 0, r


def agent_log():
    return gwtest.read_file("/var/log/iotlog")


def start(settings=""):
    gwtest.touch("/tmp/corvane_log")
    return corvane([plant.endpoint("idle", type="META", fieldvalue="1", poll="off")], "-d", "6",
                   settings=settings)


class Replies(Reports):
    def creates(self):
        return [t for t in self.texts if t == CREATE_OK]

    def poll(self):
        texts = gwtest.drain(self.key)
        self.texts = getattr(self, "texts", []) + texts
        self.seen += plant.reports(texts)
        return self.seen


def test_one_command_configures_a_tcp_channel():
    port = plant.modbus_tcp()
    start()
    r = Replies()
    quessen(param_list(0, True, 1, 4, 0, 2, 1, port, "127.0.0.1", 0))
    gwtest.wait_for(lambda: r.poll() is not None and r.creates(), 10, what="Create ok")
    r.wait_value("GW1_40000", 1234, timeout=15)
    r.wait_value("GW1_40001", 0xFF38, timeout=15)
    # the poll thread paused through its reload bit; the list was saved
    assert "del unlock (0)" in agent_log()
    saved = gwtest.read_file("/tmp/test_endpoints.xml")
    assert "channel_0" in saved and "GW1_40001" in saved
    assert len(r.creates()) == 1


def test_split_list_and_a_second_configuration():
    port = plant.modbus_tcp()
    start()
    r = Replies()
    items = param_list(4, True, 1, 4, 0, 1, 1, port, "127.0.0.1", 0)
    quessen(items[:6])
    quessen(items[6:])
    gwtest.wait_for(lambda: r.poll() is not None and r.creates(), 10, what="Create ok")
    r.wait_value("GW1_40000", 1234, timeout=15)
    # the same block again, two other values: the old point goes
    quessen(param_list(4, True, 1, 4, 2, 2, 4, port, "127.0.0.1", 0))
    gwtest.wait_for(lambda: r.poll() is not None and len(r.creates()) == 2, 10, what="second Create ok")
    r.wait_value("GW1_40002", 100000, timeout=15)
    gwtest.wait_for(lambda: any(l.startswith('"GW1_40002(') for l in status_lines()), 10)
    assert not any(l.startswith('"GW1_40000(') for l in status_lines())


def test_three_channels_build_in_the_serial_port_channel():
    plant.serial_device("port1", framer="rtu")
    start("corvane_sync=1\ncorvane_timeout=1000\n")
    r = Replies()
    items = param_list(1, False, 1, 3, 0, 1, 1, 4000, "127.0.0.1", 1)
    # split: each half is offered to all three channels and counts once
    quessen(items[:5])
    quessen(items[5:])
    gwtest.wait_for(lambda: r.poll() is not None and r.creates(), 10, what="Create ok")
    r.wait_value("GW1_30000", 1234, timeout=20)
    log = agent_log()
    assert "del unlock (1)" in log and "del unlock (0)" not in log


def test_channel_beyond_one_read_is_read_in_blocks():
    port = plant.modbus_tcp(registers=200)
    start()
    r = Replies()
    quessen(param_list(0, True, 1, 4, 0, 130, 1, port, "127.0.0.1", 0))
    gwtest.wait_for(lambda: r.poll() is not None and r.creates(), 10, what="Create ok")
    names = ["GW1_4%04d" % a for a in range(130)]
    gwtest.wait_for(lambda: r.poll() is not None and {n for n, _ in r.seen} >= set(names), 30,
                    what="all 130 points reported")
    r.wait_value("GW1_40000", 1234, timeout=10)
    r.wait_value("GW1_40124", 1124, timeout=10)
    r.wait_value("GW1_40129", 1129, timeout=10)
    saved = gwtest.read_file("/tmp/test_endpoints.xml")
    assert "channel_0_1" in saved


def test_channel_that_cannot_be_built_is_not_announced():
    port = plant.modbus_tcp()
    start()
    r = Replies()
    quessen(param_list(0, True, 1, 4, 65530, 10, 1, port, "127.0.0.1", 0))
    gwtest.wait_for(lambda: "outside 0..65535, not built" in agent_log(), 10, what="refusal logged")
    # a channel built next is the only one announced
    quessen(param_list(1, True, 1, 4, 0, 1, 1, port, "127.0.0.1", 0))
    gwtest.wait_for(lambda: r.poll() is not None and r.creates(), 10, what="Create ok")
    r.wait_value("GW1_40000", 1234, timeout=15)
    r.poll()
    assert len(r.creates()) == 1
    assert not any(n.startswith("GW1_465") for n, _ in r.seen)
