"""The poll path's time bounds: an ASCII answer ends its wait at once,
and a custom command that never ends is killed at its bound while its
channel goes on polling."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane, status_of  # noqa: E402,F401


def test_ascii_device_answering_at_once_is_read_at_once():
    stats = "/tmp/dev.stats"
    port = plant.fault_device(framing="ascii", script="ok", stats=stats)
    plant.add_bridge_port("port1", port)
    # A reading that waited out its time-out would allow one request in
    # this window; answered at once, the device sees one per poll.
    corvane([plant.endpoint("fast_ascii", type="ASCII", serial="port1", ip="0.0.0.0", port=0)],
            settings="corvane_timeout=2000\n")
    r = Reports()
    r.wait_value("fast_ascii", 1234, timeout=10)
    requests = lambda: int(plant.device_stats(stats).get("requests", 0))  # noqa: E731
    first = requests()
    # Readings that each waited out the 2 s would need 8 s for five more
    # requests; a loaded machine may slow the polls, not make them wait.
    gwtest.wait_for(lambda: requests() - first >= 5, 7, what="5 requests (ASCII readings wait for their time-out?)")
    r.wait_value("fast_ascii", 1234, timeout=5, count=5)


def running(needle):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode()
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if needle in cmd and state != "Z":
            found.append(pid)
    return found


def test_hung_custom_command_is_killed_at_its_bound_and_the_channel_goes_on(syslog):
    # Two commands, so the shell forks: the kill must reach its child too.
    corvane([plant.endpoint("hung", type="CUST", trigger="sleep 86399; echo 5", datatype=0),
             plant.endpoint("alive", type="CUST", trigger="echo 77", datatype=0)],
            settings="corvane_timeout=500\n")
    r = Reports()
    first = gwtest.wait_for(lambda: running("sleep 86399"), 10, what="hung command started")
    t0 = time.monotonic()
    # Bound: five times the time-out; the step is a reading with no output.
    syslog.wait_for("hung connect fail.", timeout=10)
    assert 2.0 <= time.monotonic() - t0 <= 6.0
    gwtest.wait_for(lambda: not set(first) & set(running("sleep 86399")), 15, what="its child killed")
    gwtest.wait_for(lambda: (status_of("hung") or ["", ""])[1] == "query fail.", 10, what="hung failed")
    # The channel goes on: the other command is read after each bound.
    r.wait_value("alive", 77, timeout=15, count=2)
    assert 5 not in r.values("hung")


def wakeups(pid):
    """Context switches of all the agent's threads so far."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def test_agent_with_polling_off_sleeps_until_a_command():
    t0 = time.monotonic()
    agent = corvane([plant.endpoint("quiet_a", type="META", fieldvalue="a", poll="off"),
                     plant.endpoint("quiet_b", type="META", fieldvalue="b", poll="off")],
                    settings="corvane_interval=0\ncorvane_waittime=10\n")
    r = Reports()
    # Before the walk starts (5 s after start-up) and once a round found
    # nothing to poll: no thread wakes on a tick. The 5 s supervision
    # remains.
    for start in (1.0, 7.0):
        time.sleep(max(0.0, start - (time.monotonic() - t0)))
        w0 = wakeups(agent.pid)
        time.sleep(2.0)
        # A 5 ms tick alone would be 400; sanitizer runtimes add a thread of their own.
        assert wakeups(agent.pid) - w0 < 100, "idle threads wake on a tick"
    assert not r.values("quiet_a")
    gwtest.send(1235, '{"id":"quiet_a","param":"POLL:on"}')
    r.wait_value("quiet_a", "a", timeout=5)
    assert not r.values("quiet_b")


def test_command_cuts_short_the_wait_after_a_step():
    # After each step the thread sleeps until the next end-point is due,
    # here 4 s: a command for an end-point is still served at once.
    corvane([plant.endpoint("walker", type="META", fieldvalue="w"),
             plant.endpoint("asked", type="META", fieldvalue="q", poll="off")],
            settings="corvane_interval=0\ncorvane_waittime=4000\n")
    r = Reports()
    for _ in range(2):
        before = len(r.values("walker"))
        r.wait_value("walker", "w", timeout=15, count=before + 1)
        time.sleep(0.3)  # well inside the wait
        n = len(r.values("asked"))
        t0 = time.monotonic()
        gwtest.send(1235, '{"id":"asked","value":"1"}')
        r.wait_value("asked", timeout=3, count=n + 1)
        assert time.monotonic() - t0 < 2.0
