"""The GW parameter list that cfgxml prints for a slave, sent with quessen
to a running corvane of output kind 6, configures that channel in one
command: the agent answers "Create ok", builds the same end-point names as
cfgxml's own list and polls the device."""
import json
import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports  # noqa: E402,F401


def cfgxml_lists(line, out):
    r = gwtest.run("cfgxml", "-c", line, "-o", out)
    assert r.returncode == 0, r.stderr
    lists = [l for l in r.stdout.decode().splitlines() if l.startswith("[")]
    names = re.findall(r'<"(GW[^"]*)">', gwtest.read_file(out))
    return lists, names


def start_corvane():
    path = plant.write_endpoints("/tmp/empty.xml", [])
    gwtest.write_file("/tmp/corvane.conf", "corvane_datatype=6\ncorvane_class=6\ncorvane_timeout=1000\n")
    p = gwtest.start("corvane", "-c", path, "-i", "100", "-t", "50", "-C", "/tmp/corvane.conf")
    pollkit.started.append(p)
    return p


@pytest.mark.parametrize("kind", ["TCP", "RTU"])
def test_gw_list_configures_a_channel_in_one_command(kind):
    if kind == "TCP":
        port = plant.modbus_tcp()
        line = "4,TCP,1,3,16,0,1,255,1,remote,127.0.0.1,%d,1,1,3" % port
        want = {"GW1_400000": 1234, "GW1_400001": 65336, "GW1_400002": 1}
    else:
        plant.serial_device("port1", framer="rtu")
        line = "5,RTU,1,4,16,0,1,255,1,port1,1,1,3"
        want = {"GW1_300000": 1234, "GW1_300001": 65336, "GW1_300002": 1}
    lists, names = cfgxml_lists(line, "/tmp/cfgxml_out.xml")
    assert len(lists) == 1 and len(json.loads(lists[0])) == 11
    assert sorted(names) == sorted(want)

    start_corvane()
    r = Reports()
    gwtest.wait_for(lambda: gwtest.queue_exists(1235), 10, what="corvane inbound queue")
    sent = gwtest.run("quessen", "-a", "corvane", "-c", lists[0], timeout=10)
    assert sent.returncode == 0, sent.stderr
    r.wait_value("Command_System", "Create ok", timeout=15)
    for name, value in want.items():
        r.wait_value(name, value, timeout=20)
