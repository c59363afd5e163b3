"""A list built by cfgxml from batch lines, loaded by corvane (-c) and polled
from pymodbus devices: the values the batch lines describe arrive as value
reports, through the preload blocks and directly."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports  # noqa: E402,F401

LIST = "/tmp/cfgxml_list.xml"


def build_list(lines):
    path = "/tmp/batch.txt"
    gwtest.write_file(path, "".join(l + "\n" for l in lines))
    r = gwtest.run("cfgxml", "-b", path, "-o", LIST)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def start_corvane(settings):
    gwtest.write_file("/tmp/corvane.conf", settings)
    p = gwtest.start("corvane", "-c", LIST, "-i", "100", "-t", "50", "-C", "/tmp/corvane.conf")
    pollkit.started.append(p)
    return p


def test_cfgxml_list_polls_tcp_and_serial_devices():
    # Registers of the device: 0 = 1234, 1 = -200 (signed), 2..3 = 100000
    # (int32 ABCD), 10 = a counter.
    tcp = plant.modbus_tcp()
    plant.serial_device("port1", framer="rtu")
    dev = "remote,127.0.0.1,%d" % tcp
    build_list([
        "0,TCP,1,3,16,0,103,255,4,%s,1,1" % dev,       # block 0: registers 0-3
        "0,TCP,1,3,16,0,1,255,1,%s,1,1,1" % dev,       # GW1_400000 from the block
        "0,TCP,1,3,16,1,0,255,1,%s,1,1,1" % dev,       # GW1_400001
        "0,TCP,1,3,16,2,108,255,2,%s,1,1,1" % dev,     # GW1_400002, two registers
        "2,TCP,1,3,16,10,1,255,1,%s,1,1,1" % dev,      # no block 2: read directly
        "1,RTU,1,4,16,0,103,255,4,port1,1,1",          # serial block through the bridge
        "1,RTU,1,4,16,2,4,255,2,port1,1,1,1",          # GW1_300002
    ])
    start_corvane("corvane_timeout=1000\n")
    r = Reports()
    r.wait_value("GW1_400000", 1234, timeout=20)
    r.wait_value("GW1_400001", -200, timeout=20)
    r.wait_value("GW1_400002", 100000, timeout=20)
    r.wait_value("GW1_300002", 100000, timeout=20)
    gwtest.wait_for(lambda: len(set(r.values("GW1_400010"))) >= 2, 20, what="counter GW1_400010 changes")
    # preload blocks are read but never reported
    assert not r.values("channel_0") and not r.values("channel_1")
