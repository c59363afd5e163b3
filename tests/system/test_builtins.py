"""Built-in command end-points of a running corvane, driven through
quessen: the version and contact queries, saveall and clearall, system
calls, and firmware upgrades fetched from a local web server."""
import hashlib
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
from gwtest import drain, read_file, run, touch, wait_for, write_file  # noqa: E402

EP = "/tmp/ep.xml"
PUBQ = 1236
INBOX = 1235
SAVED = ("/tmp/iotcmd.xml", "/etc/config/endpoints/iotcmd.xml.tar.gz")
WWW = "/tmp/www"
GOOD_IMAGE = b"GWFW" + bytes(range(256)) * 8


agents = []


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    """Fails a test whose agent reported anything under a sanitizer."""
    yield
    while agents:
        p = agents.pop()
        p.stop()
        out = p.output()
        marks = [m for m in ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")
                 if m in out]
        assert not marks, out[-4000:]


def start(*opts, entries=None):
    plant.as_publisher("havrel")
    touch("/tmp/corvane_log")
    if entries is None:
        entries = [plant.endpoint("tank", type="META", fieldvalue="7", poll="off")]
    plant.write_endpoints(EP, entries)
    p = gwtest.start("corvane", "-c", EP, "-i", "100", "-t", "50", *opts)
    agents.append(p)
    wait_for(lambda: os.path.exists("/var/run/corvane.pid"), 15, what="pid file")
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox queue")
    return p


def quessen(text):
    r = run("quessen", "-a", "corvane", "-c", text, timeout=10)
    assert r.returncode == 0, r


def agent_log():
    return read_file("/var/log/iotlog")


class Published:
    """Everything published on havrel's queue during a test."""

    def __init__(self):
        self.texts = []

    def poll(self):
        self.texts += drain(PUBQ)
        return self.texts

    def replies(self):
        return [json.loads(t)[0]["value"] for t in self.poll()
                if t.startswith('[ { "id":"Command_System"')]

    def wait_replies(self, n, timeout=15):
        return wait_for(lambda: len(self.replies()) >= n and self.replies(), timeout,
                        what="%d system replies" % n)

    def values(self, name):
        # raw values (data type 100) come as arrays of byte values
        return [bytes(v).decode() if isinstance(v, list) else v
                for n, v in plant.reports(self.poll()) if n == name]


@pytest.fixture
def published():
    return Published()


def plant_saved_files():
    for path in SAVED:
        write_file(path, "saved list")


def no_zombie_children(pid):
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = read_file("/proc/%s/stat" % d)
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[-1].split()
        if len(fields) > 2 and fields[1] == "Z" and fields[2] == str(pid):
            return False
    return True


# ------------------------------------------------------------- queries

def test_version_and_contact(published):
    assert run("ranvel", "set", "system", "fw_version", "V2.5-test").returncode == 0
    start()
    # the written value is no command: the fixed version query runs
    quessen('{"id":"Command_Version","value":"touch /tmp/pwned"}')
    wait_for(lambda: "V2.5-test" in published.values("Command_Version"), 10, what="version")
    assert not os.path.exists("/tmp/pwned")
    quessen('{"id":"Command_Version","value":"x"}')
    wait_for(lambda: published.values("Command_Version").count("V2.5-test") >= 2, 10, what="version again")
    quessen('{"id":"Command_Contact","value":1}')
    wait_for(lambda: published.values("Command_Contact"), 10, what="contact")
    assert str(published.values("Command_Contact")[0]) == "1"


# --------------------------------------------------------- list verbs

def test_saveall_then_clearall(published):
    start("-d", "6", entries=[plant.endpoint("tank", type="META", fieldvalue="7", poll="off"),
                              plant.endpoint("pump", type="META", fieldvalue="8", poll="off")])
    os.unlink(EP)
    quessen('{"id":"Command_System","value":"saveall"}')
    wait_for(lambda: "pump" in read_file(EP), 10, what="saved list")
    saved = read_file(EP)
    assert "tank" in saved and "Command_" not in saved
    wait_for(lambda: "tank" in read_file("/tmp/cmd_list_status.txt"), 10, what="status file")

    plant_saved_files()
    quessen('{"id":"Command_System","value":"clearall"}')
    wait_for(lambda: "clearall(255) ok" in published.values("Command_System"), 10, what="clearall done")
    assert not any(os.path.exists(p) for p in SAVED + (EP,))
    wait_for(lambda: "tank" not in read_file("/tmp/cmd_list_status.txt"), 10, what="status without tank")
    # the built-ins stay and answer
    quessen('{"id":"Command_Contact","value":1}')
    wait_for(lambda: published.values("Command_Contact"), 10, what="contact after clearall")
    # a second clearall with only built-ins left
    quessen('{"id":"Command_System","value":"clearall"}')
    wait_for(lambda: published.values("Command_System").count("clearall(255) ok") >= 2, 10)


def test_saveall_and_clearall_per_channel_in_sync_mode(published):
    write_file("/tmp/corvane.conf", "corvane_sync=1\n")
    start("-C", "/tmp/corvane.conf", "-d", "6",
          entries=[plant.endpoint("tank", type="META", fieldvalue="7", poll="off"),
                   plant.endpoint("p1dev", type="META", serial="port1", fieldvalue="8", poll="off")])
    status = wait_for(lambda: "p1dev" in read_file("/tmp/cmd_list_status.txt")
                      and read_file("/tmp/cmd_list_status.txt"), 10)
    # each channel carries its own system set
    assert status.count('"Command_System(') == 3
    quessen('{"id":"Command_System","value":"clearall"}')
    # offered to every channel: each poll thread clears its own list
    wait_for(lambda: {"clearall(0) ok", "clearall(1) ok", "clearall(2) ok"}
             <= set(published.values("Command_System")), 10, what="three clearalls")
    wait_for(lambda: "p1dev" not in read_file("/tmp/cmd_list_status.txt")
             and "tank" not in read_file("/tmp/cmd_list_status.txt"), 10)


# ------------------------------------------------------------ systemcall

def test_systemcall_replies_and_keeps_saved_files(published):
    start()
    plant_saved_files()
    quessen('{"id":"Command_System","value":"systemcall=date"}')
    quessen('{"id":"Command_System","value":"systemcall=touch /tmp/ran"}')
    quessen('{"id":"Command_System","value":"systemcall=exit 3"}')
    quessen('{"id":"Command_System","value":"systemcall=kill -9 $$"}')
    quessen('{"id":"Command_System","value":"systemcall"}')     # unknown verb: no reply
    assert published.wait_replies(4) == ["systemcall ok", "systemcall ok", "systemcall fail",
                                         "systemcall fail"]
    assert os.path.exists("/tmp/ran")
    # a diagnostic call never destroys the saved list
    assert all(os.path.exists(p) for p in SAVED)
    wait_for(lambda: "[name:Command_System custcmd:systemcall]" in agent_log(), 15)
    assert published.replies() == ["systemcall ok", "systemcall ok", "systemcall fail", "systemcall fail"]


# ------------------------------------------------------------- upgradefw

START, GOT, GET_FAIL = "Get firmeare start", "Get firmware ok", "Get firmware fail"
UP_START, UP_FAIL = "Upgrade firmware start", "Upgrade firmware fail"


@pytest.fixture
def web():
    os.makedirs(WWW, exist_ok=True)
    write_file(WWW + "/good.bin", GOOD_IMAGE)
    write_file(WWW + "/bad.bin", b"XXXX" + GOOD_IMAGE)
    write_file(WWW + "/empty.bin", b"")
    port = plant.free_port()
    plant.spawn([gwtest.PY, "-m", "http.server", "--bind", "127.0.0.1", "--directory", WWW, str(port)])
    plant.wait_tcp(port)
    yield "http://127.0.0.1:%d" % port
    plant.stop_all()


def obrel_calls():
    return [json.loads(l) for l in read_file("/tmp/.platform/obrel.calls").splitlines()]


def temp_images():
    return [n for n in os.listdir("/tmp") if n.startswith("Firmware.bin.")]


@pytest.mark.parametrize("url,replies,checked", [
    ("{web}/good.bin", [START, GOT, UP_START], True),
    ("{web}/bad.bin", [START, GOT, UP_START, UP_FAIL], True),
    ("{web}/missing.bin", [START, GET_FAIL], False),                      # 404
    ("{web}/empty.bin", [START, GET_FAIL], False),                        # nothing to install
    ("http://10.9.9.9/good.bin", [START, GET_FAIL], False),               # unreachable
    ("ftp://127.0.0.1/good.bin", [START, GET_FAIL], False),
    ("-O/tmp/evil", [START, GET_FAIL], False),
    ("{web}/good.bin;touch${{IFS}}/tmp/pwned", [START, GET_FAIL], False),  # fetched as a URL
], ids=["good", "rejected", "404", "empty", "unreachable", "ftp", "option", "shell"])
def test_upgradefw(web, published, url, replies, checked):
    p = start()
    plant_saved_files()
    url = url.format(web=web)
    quessen(json.dumps({"id": "Command_System", "value": "upgradefw=" + url}))
    assert published.wait_replies(len(replies), timeout=30) == replies
    good = replies == [START, GOT, UP_START]
    if good:
        wait_for(lambda: len(obrel_calls()) == 2, 10, what="install started")
        wait_for(lambda: "installed" in read_file("/etc/config/platform/obrel.kv"), 10)
        installed = open("/etc/config/platform/installed.bin", "rb").read()
        assert hashlib.sha256(installed).digest() == hashlib.sha256(GOOD_IMAGE).digest()
        assert no_zombie_children(p.pid)
    assert obrel_calls() == ([["check_bin"], []] if good else [["check_bin"]] if checked else [])
    assert os.path.exists("/tmp/Firmware.bin") == checked
    assert temp_images() == []
    assert not os.path.exists("/tmp/pwned") and not os.path.exists("/tmp/evil")
    # an upgrade never removes the saved list
    assert all(os.path.exists(path) for path in SAVED)
    assert p.running()


def test_upgradefw_never_follows_a_planted_link(web, published):
    write_file("/etc/config/victim", "keep")
    os.symlink("/etc/config/victim", "/tmp/Firmware.bin")
    start()
    quessen(json.dumps({"id": "Command_System", "value": "upgradefw=%s/good.bin" % web}))
    assert published.wait_replies(3, timeout=30) == [START, GOT, UP_START]
    assert read_file("/etc/config/victim") == "keep"
    assert not os.path.islink("/tmp/Firmware.bin")
    assert open("/tmp/Firmware.bin", "rb").read() == GOOD_IMAGE
