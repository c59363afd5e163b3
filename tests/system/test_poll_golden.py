"""A fixed poll scenario and everything it leaves behind: syslog records,
log lines, save-log lines and queue messages, compared with the recorded
fixture (time stamps masked). The log lines of a whole round are taken
twice, from standard output and from the log file while a log flag file
exists: both give the recorded lines. While it runs, the flag file is
made and removed, a publisher's pid file appears and the log daemon's
socket is replaced; each change takes effect at the next check.

Timing decides how often a step runs and how steps of different
end-points interleave, never what they write: log lines are compared as
sets, the rest as per end-point sequences of their distinct items in the
order they first came.

GW_GOLDEN_UPDATE=1 records the fixture anew instead of comparing."""
import json
import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, corvane, status_of  # noqa: E402,F401

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "poll_golden.json")
INBOX = 1235
HAVREL_Q = 1236
TOLBRIN_Q = 1239
NAMES = ("tcp_ok", "tcp_bad", "nowhere", "ascii_ok", "cust", "meta")

MONTH_TIME = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ")
ISO_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z?")
SAVE_PREFIX = re.compile(r"^\d{4}-\d\d?-\d\d?-\d\d?:\d\d?:\d\d?,")
TCP_TID = re.compile(r"^([0-9A-F]{2} ){2}(00 00 00 0[0-9A-F] 01 )")


def mask(text):
    # Devices listen on free ports.
    text = re.sub(r"(port:|127\.0\.0\.1:)\d+", r"\1<port>", text)
    text = ISO_TIME.sub("<time>", text)
    # Reports carry their time in milliseconds ('"' is a blank in syslog).
    return re.sub(r'(\btimestamp"?\s*:\s*)\d+', r"\1<t>", text)


def syslog_record(r):
    m = MONTH_TIME.match(r)
    assert m, "record without its header: %r" % r
    return "<%s><stamp> %s" % (m.group(1), mask(r[m.end():]))


def log_line(line):
    # The Modbus TCP transaction id counts the end-point's queries.
    return TCP_TID.sub(r"<tid> \2", mask(line))


def save_line(line):
    m = SAVE_PREFIX.match(line)
    assert m, "save-log line without its time: %r" % line
    return "<stamp>," + mask(line[m.end():])


def owner(text):
    for n in NAMES:
        if re.search(r"\b%s\b" % n, text):
            return n
    return "-"


def first_seen(items):
    """Per end-point, its distinct items in the order they first came."""
    out = {}
    for it in items:
        seq = out.setdefault(owner(it), [])
        if it not in seq:
            seq.append(it)
    return out


def run_scenario(syslog_a):
    ok_port = plant.fault_device(framing="tcp", script="ok")
    bad_port = plant.fault_device(framing="tcp", script="exception")
    ascii_port = plant.fault_device(framing="ascii", script="ok")
    plant.add_bridge_port("port1", ascii_port)
    agent = corvane([plant.endpoint("tcp_ok", port=ok_port),
             plant.endpoint("tcp_bad", port=bad_port, addrstart=1),
             plant.endpoint("nowhere", port=plant.free_port()),
             plant.endpoint("ascii_ok", type="ASCII", serial="port1", ip="0.0.0.0", port=0),
             plant.endpoint("cust", type="CUST", trigger="echo 77", datatype=0),
             plant.endpoint("meta", type="META", fieldvalue="line-3")],
            settings="corvane_timeout=300\ncorvane_savelog=1\n")
    havrel = []
    tolbrin = []
    # The agent removes the last queue it sent to once it holds more than
    # 50 messages: both are read all the time.
    lock = threading.Lock()
    stop = threading.Event()

    def collect():
        while not stop.is_set():
            for box, key in ((havrel, HAVREL_Q), (tolbrin, TOLBRIN_Q)):
                if gwtest.queue_exists(key):
                    msgs = gwtest.drain(key)
                    with lock:
                        box += msgs
            time.sleep(0.02)

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()

    def got(box, key, *needles):
        with lock:
            return all(any(n in m for m in box) for n in needles)

    gwtest.wait_for(lambda: got(havrel, HAVREL_Q, '"tcp_ok"', '"ascii_ok"', '"cust"', '"meta"'), 15,
                    what="first round")
    gwtest.wait_for(lambda: (status_of("tcp_bad") or ["", ""])[1] == "query fail.", 10, what="tcp_bad fails")

    def whole_round(count, what):
        gwtest.wait_for(lambda: all(count(n) for n in NAMES), 15, what=what)
        # One more start of each step: the one before it is whole.
        before = {n: count(n) for n in NAMES}
        gwtest.wait_for(lambda: all(count(n) > before[n] for n in NAMES), 15, what="a whole " + what)

    # No flag file: lines go to standard output (whole lines as read).
    start = len(agent.out)
    whole_round(lambda n: "".join(agent.out[start:]).count("[name:%s " % n), "round on standard output")
    stdout_lines = [line.rstrip("\n") for line in agent.out[start:]]

    # Log flag file: lines go to the log file while it exists.
    gwtest.touch("/tmp/corvane_log")
    log = "/var/log/iotlog"
    whole_round(lambda n: gwtest.read_file(log).count("[name:%s " % n), "logged round")
    os.unlink("/tmp/corvane_log")
    # A line begun before the removal may still be written: wait until the
    # file rests (a log that kept the flag would grow many times a second).
    last = [len(gwtest.read_file(log)), time.monotonic()]

    def resting():
        size = len(gwtest.read_file(log))
        if size != last[0]:
            last[:] = [size, time.monotonic()]
        return time.monotonic() - last[1] >= 1.0

    gwtest.wait_for(resting, 10, what="no log lines after the flag file was removed")
    size = last[0]
    time.sleep(1.0)
    assert len(gwtest.read_file(log)) == size, "log lines after the flag file was removed"
    # The flag came and went between two writes of a line: its head and
    # tail may be parts.
    text = gwtest.read_file(log)
    log_lines = text[text.index("\n") + 1:text.rindex("\n")].split("\n")

    # A publisher starts: its queue gets the reports that follow.
    assert not tolbrin
    plant.as_publisher("tolbrin")
    gwtest.wait_for(lambda: got(tolbrin, TOLBRIN_Q, '"tcp_ok"', '"cust"'), 15, what="reports for tolbrin")

    # Commands: polling off and on again, a new command for cust.
    gwtest.send(INBOX, '{"id":"meta","param":"POLL:off"}')
    time.sleep(0.5)
    with lock:
        mark = len(havrel)
    gwtest.send(INBOX, '{"id":"meta","param":"POLL:on"}')
    gwtest.send(INBOX, '{"id":"cust","value":"echo 88"}')
    gwtest.wait_for(lambda: got(havrel, HAVREL_Q, '"value": 88'), 10,
                    what="cust reads its new command")

    # The log daemon restarts: a new socket at the same path.
    syslog_a.close()
    syslog_b = gwtest.Syslog()
    try:
        gwtest.wait_for(lambda: syslog_b.find("nowhere connect fail.") and syslog_b.find("corvane_publish"), 10,
                        what="records on the new socket")
        gwtest.wait_for(lambda: any('"meta"' in m for m in havrel[mark:]), 15, what="meta polled again")
    finally:
        pollkit.show_outputs()
        syslog_b.close()
    stop.set()
    collector.join()

    save = gwtest.read_file("/var/log/save_log").splitlines()
    daily = []
    for root, _, files in os.walk("/var/log/save"):
        for f in sorted(files):
            daily += gwtest.read_file(os.path.join(root, f)).splitlines()
    records = syslog_a.texts() + syslog_b.texts()
    return {
        "syslog": first_seen(syslog_record(r) for r in records),
        "log_lines": sorted(set(log_line(line) for line in log_lines)),
        "stdout_lines": sorted(set(log_line(line) for line in stdout_lines)),
        "save_log": first_seen(save_line(line) for line in save),
        "daily_save": first_seen(save_line(line) for line in daily),
        "havrel_queue": first_seen(mask(m) for m in havrel),
        "tolbrin_queue": first_seen(mask(m) for m in tolbrin),
    }


def test_poll_scenario_leaves_the_recorded_traces(syslog):
    got = run_scenario(syslog)
    # A round's lines are the same bytes whichever the target.
    assert got.pop("stdout_lines") == got["log_lines"]
    if os.environ.get("GW_GOLDEN_UPDATE"):
        with open(FIXTURE, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
            f.write("\n")
        pytest.skip("fixture rewritten")
    with open(FIXTURE) as f:
        want = json.load(f)
    assert sorted(got) == sorted(want)
    for key in sorted(want):
        assert got[key] == want[key], key
