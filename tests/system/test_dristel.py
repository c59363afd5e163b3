"""dristel, the second agent: beside corvane, its fixed end-point file,
its settings share, its list verbs, quessen's routing to it, BLE
end-points passed over, and the tag of its poll outcomes."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
from gwtest import drain, read_file, run, touch, wait_for, write_file  # noqa: E402
from pollkit import SANITIZER_MARKS, Reports  # noqa: E402

FIXED = "/etc/config/endpoints/pelgracmd_io.xml"
EP = "/tmp/ep.xml"
PID = "/var/run/dristel.pid"
INBOX = 1244
STATUS = "/tmp/pelgra_list_status.txt"
LOG = "/var/log/pelgralog"
SAVED = ("/tmp/iotcmd.xml", "/etc/config/endpoints/iotcmd.xml.tar.gz")

started = []


@pytest.fixture(autouse=True)
def peers():
    """Reports go to havrel's queue; agents are checked for sanitizer
    reports when the test ends."""
    plant.as_publisher("havrel")
    yield
    marks = []
    while started:
        p = started.pop()
        p.stop()
        out = p.output()
        print("---- %s output ----\n%s" % (p.p.args[0], out[-4000:]))
        marks += [m for m in SANITIZER_MARKS if m in out]
    print("---- %s ----\n%s" % (LOG, read_file(LOG)[-60000:]))
    plant.stop_all()
    assert not marks, "sanitizer reports in agent output: %s" % marks


def start(prog, *opts, fixed=None, main=None, settings=None):
    """Starts an agent logging to its log file; fixed/main are end-point
    lists (None: no file)."""
    touch("/tmp/%s_log" % prog)
    if fixed is not None:
        plant.write_endpoints(FIXED, fixed)
    args = [prog, "-i", "100", "-t", "50"]
    if main is not None:
        path = EP if prog == "dristel" else "/tmp/corvane_ep.xml"
        plant.write_endpoints(path, main)
        args += ["-c", path]
    if settings is not None:
        write_file("/tmp/%s.conf" % prog, settings)
        args += ["-C", "/tmp/%s.conf" % prog]
    p = gwtest.start(*(args + list(opts)))
    started.append(p)
    wait_for(lambda: os.path.exists("/var/run/%s.pid" % prog), 15, what="pid file")
    return p


def meta(name, value, **kw):
    kw.setdefault("datatype", 105)
    return plant.endpoint(name, type="META", fieldvalue=value, **kw)


def status_names(path=STATUS):
    return [line.split("(", 1)[0].strip('"') for line in read_file(path).splitlines()]


def status_of(name, path=STATUS):
    for line in read_file(path).splitlines():
        if line.startswith('"%s(' % name):
            return [c.strip('"') for c in line.split('","')]
    return None


def quessen(text, key="dristel"):
    r = run("quessen", "-a", key, "-c", text, timeout=10)
    assert r.returncode == 0, r


def system_replies(reports):
    # raw values come as arrays of byte values
    return [bytes(v).decode() if isinstance(v, list) else v for v in reports.values("Command_System")]


# ------------------------------------------------------------ beside corvane

def test_beside_corvane_both_poll_devices_with_their_own_names():
    dev_c = plant.modbus_tcp()
    dev_d = plant.modbus_tcp()
    c = start("corvane", main=[plant.endpoint("c_fixed", port=dev_c, addrstart=0)])
    d = start("dristel", main=[plant.endpoint("d_signed", port=dev_d, addrstart=1, datatype=0),
                               plant.endpoint("d_counter", port=dev_d, addrstart=10)])
    r = Reports()
    r.wait_value("c_fixed", 1234)
    r.wait_value("d_signed", -200)
    wait_for(lambda: len(set(r.values("d_counter"))) >= 2, 10, what="counter changes")

    wait_for(lambda: gwtest.queue_exists(1235) and gwtest.queue_exists(INBOX), 15, what="both inboxes")
    assert read_file("/var/run/corvane.pid") == "%d\n" % c.pid
    assert read_file(PID) == "%d\n" % d.pid
    wait_for(lambda: status_of("d_signed") and status_of("c_fixed", "/tmp/cmd_list_status.txt"), 10,
             what="both status files")
    assert "c_fixed" not in status_names() and "d_signed" not in status_names("/tmp/cmd_list_status.txt")
    assert "parm[0]---------------start" in read_file(LOG)
    assert "d_signed" in read_file(LOG) and "d_signed" not in read_file("/var/log/iotlog")

    # dristel's exit takes only its own inbox and pid file away.
    d.send_signal(15)
    assert d.wait(10) == 1
    assert not gwtest.queue_exists(INBOX) and not os.path.exists(PID)
    assert c.running() and gwtest.queue_exists(1235) and os.path.exists("/var/run/corvane.pid")
    r.seen.clear()
    r.wait_value("c_fixed", 1234)


# ------------------------------------------------------------ fixed file

def test_fixed_file_entries_come_first_and_both_are_polled():
    start("dristel", fixed=[meta("shared", "from_fixed"), meta("only_fixed", "f")],
          main=[meta("shared", "from_main"), meta("only_main", "m")])
    r = Reports()
    r.wait_value("shared", "from_fixed")
    r.wait_value("shared", "from_main")

    def shared_lines():
        lines = [l for l in read_file(STATUS).splitlines() if l.startswith('"shared(')]
        return len(lines) == 2 and "from_main" in lines[1] and lines
    lines = wait_for(shared_lines, 15, what="both values in the status file")
    assert "from_fixed" in lines[0]
    ours = [n for n in status_names() if not n.startswith("Command_")]
    assert ours == ["shared", "only_fixed", "shared", "only_main"]


def test_without_main_file_the_fixed_file_still_serves():
    start("dristel", fixed=[meta("only_fixed", "f")])
    Reports().wait_value("only_fixed", "f")


# ------------------------------------------------------------ list verbs

def test_clearall_purges_main_entries_and_every_link_to_them():
    dead = plant.free_port()
    # The -c file's entries lean on the fixed file's (a link must name an
    # earlier entry): a preload and a trigger.
    fixed = [plant.endpoint("f_src", port=dead), meta("f_meta", "1")]
    main = [plant.endpoint("m_dep", port=dead, preload="f_src"),
            plant.endpoint("m_trig", port=dead, trigger="f_src"),
            meta("m_meta", "2")]
    start("dristel", "-d", "6", fixed=fixed, main=main)
    r = Reports()
    r.wait_value("m_meta")
    for path in SAVED:
        write_file(path, "saved list")
    quessen('{"id":"m_trig","value":"1"}')
    quessen('{"id":"Command_System","value":"clearall"}')
    quessen('{"id":"m_trig","value":"1"}')  # queued behind the purge
    wait_for(lambda: "clearall(255) ok" in system_replies(r), 10, what="clearall done")
    assert not any(os.path.exists(p) for p in SAVED)
    wait_for(lambda: "m_meta" not in status_names(), 10, what="status without m_meta")
    names = status_names()
    assert "f_src" in names and "f_meta" in names
    assert not {"m_dep", "m_trig", "m_meta"} & set(names)
    # The fixed entries go on without the links to them (ASan reports any
    # use of a freed entry).
    quessen('{"id":"f_src","value":"1"}')
    r.seen.clear()
    r.wait_value("f_meta", count=2)
    fails = int(status_of("f_src")[3])
    wait_for(lambda: int(status_of("f_src")[3]) > fails, 10, what="f_src polled after clearall")
    assert all(p.running() for p in started)


def test_saveall_writes_the_working_file_whatever_c_names():
    start("dristel", fixed=[meta("fx", "1")], main=[meta("mn", "2")])
    wait_for(lambda: "mn" in status_names(), 10)
    before = read_file(EP)
    quessen('{"id":"Command_System","value":"saveall"}')
    saved = wait_for(lambda: read_file("/tmp/iotcmd.xml"), 10, what="saved list")
    assert "mn" in saved and "fx" not in saved and "Command_" not in saved
    assert read_file(EP) == before


def test_other_verbs_run_then_need_to_implement():
    start("dristel")
    r = Reports()
    write_file("/tmp/iotcmd.xml", "saved list")
    quessen('{"id":"Command_System","value":"systemcall=touch /tmp/ran"}')
    r.wait_value("Command_System", "systemcall ok")
    wait_for(lambda: "need to implement" in read_file(LOG), 10)
    assert os.path.exists("/tmp/ran") and read_file("/tmp/iotcmd.xml") == "saved list"


# ------------------------------------------------------------ commands

def test_commands_through_quessen_while_it_runs_and_after(syslog):
    d = start("dristel")
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox")
    # Routed by dristel's pid file whatever key is named.
    quessen('{"id":"nothing_here","value":"1"}', key="kandor")
    wait_for(lambda: "handle msg:" in read_file(LOG) and "no target!!" in read_file(LOG), 10)
    # No discovery service: only the no-target line.
    quessen('{"id":"Command_Discovery","value":"1"}', key="kandor")
    wait_for(lambda: read_file(LOG).count("no target!!") >= 2, 10)
    assert drain(1245) == []
    d.stop()
    assert not os.path.exists(PID) and not gwtest.queue_exists(INBOX)
    quessen('{"id":"nothing_here","value":"2"}', key="kandor")
    assert drain(1245) == ['{"id":"nothing_here","value":"2"}']
    assert not gwtest.queue_exists(INBOX)


def test_sigusr2_leaves_it_serving():
    d = start("dristel", main=[meta("m", "1")])
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox")
    d.send_signal(12)
    quessen('{"id":"nothing_here","value":"1"}')
    wait_for(lambda: "no target!!" in read_file(LOG), 10)
    assert d.running() and os.path.exists(PID)


# ------------------------------------------------------------ poll thread

@pytest.mark.parametrize("retry", [-1, 0, 2])
def test_ble_endpoint_is_passed_over_with_every_retry_policy(retry, syslog):
    start("dristel", main=[plant.endpoint("ble1", type="BLE", ip="00:11:22:33:44:55"), meta("after", "x")],
          settings="corvane_retry=%d\n" % retry)
    r = Reports()
    r.wait_value("after", "x", count=2)
    s = wait_for(lambda: status_of("ble1"), 10)
    assert s[2:] == ["0", "0"]  # never polled, never failed
    assert not syslog.find("ble1 connect")
    assert "ble1 ]" not in read_file(LOG)


def test_poll_outcomes_carry_their_own_tag(syslog):
    start("dristel", main=[plant.endpoint("dead", port=plant.free_port())])
    rec = syslog.wait_for("dead connect fail.")
    assert all("zvagent" in x for x in rec)
    assert not any("corvane_publish" in x or "corvane:" in x for x in rec)


def test_printall_writes_the_poll_list_and_leaves_the_node_files():
    # The node files are corvane's: dristel has no node list to write.
    write_file("/tmp/node_entry_info", "corvane's nodes")
    write_file("/tmp/.node_iplist", "10.0.0.9")
    d = start("dristel", main=[meta("m", "1")])
    wait_for(lambda: status_names(), 10, what="status file")
    touch("/tmp/dristel_printall")
    d.send_signal(10)
    info = wait_for(lambda: read_file("/tmp/cmd_entry_info"), 10, what="entry dump")
    assert '"m",' in info and '"Command_System",' in info
    assert not os.path.exists("/tmp/dristel_printall")
    assert read_file("/tmp/node_entry_info") == "corvane's nodes"
    assert read_file("/tmp/.node_iplist") == "10.0.0.9"
