"""Commands reaching a running corvane: polling switches seen in the poll
walk, a write reaching a device, bursts, over-long and malformed messages,
lock and unlock, the queue overflow check and a clean exit."""
import os
import signal
import sys

import pytest
import sysv_ipc

import gwtest
from gwtest import drain, queue, read_file, run, send, touch, wait_for, write_file

sys.path.insert(0, gwtest.PEERS)
import plant  # noqa: E402

INBOX = 1235
PUBQ = 1236           # havrel's queue: the publish engine serves it while its pid file exists
EP_FILE = "/tmp/ep.xml"


def endpoint(name, type_, poll="on", ip="127.0.0.1", port=0, fieldvalue=None):
    tags = [("TYPE", type_), ("DEVICEID", "1"), ("FUNCCODE", "03"), ("ADDRSTART", "0"),
            ("DATALENGTH", "1"), ("ALIAS", "none"), ("NODEID", "none"), ("SERIAL", "remote"),
            ("IP", ip), ("PORT", str(port)), ("OID", "none"), ("CMMSTR_R", "public"),
            ("CMMSTR_W", "public"), ("TRIGGER", "none"), ("PRELOAD", "none"), ("VERIFY", "0"),
            ("THRESHOLD", "0"), ("DATATYPE", "105"), ("ENCODE", "255"), ("EXPR", "1.0"),
            ("SUBSCRIBE", "on"), ("POLL", poll)]
    if fieldvalue is not None:
        tags.append(("FIELDVALUE", fieldvalue))
    body = "".join('\t<%s type="STRING">"%s"</%s>\n' % (t, v, t) for t, v in tags)
    return '<"%s">\n%s</"%s">\n' % (name, body, name)


def write_endpoints(*eps):
    write_file(EP_FILE, '<?xml version="1.11" encoding="UTF-8"?>\n<GLOBAL>\n<XML>\n'
               + "".join(eps) + "</XML>\n</GLOBAL>\n")


def RawDevice():
    """A raw TCP device that records what it receives and answers "OK"."""
    return plant.RecordingPeer(answer=b"OK")


def agent_log():
    # the log file, not standard output: lines without a line end are
    # seen at once
    return read_file("/var/log/iotlog")


def start_agent(*extra, polled=True):
    touch("/var/run/havrel.pid")
    touch("/tmp/corvane_log")
    p = gwtest.start("corvane", "-c", EP_FILE, "-i", "100", "-t", "50", *extra)
    wait_for(lambda: os.path.exists("/var/run/corvane.pid"), 15, what="pid file")
    # the receiver is up once it has opened the inbox
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox queue")
    # a poll thread takes its first step 5 s after its start
    if polled:
        wait_for(lambda: "[name:" in agent_log() or "value" in "".join(gwtest.drain(PUBQ)), 20,
                 what="first poll step")
    return p


def quessen(text):
    r = run("quessen", "-a", "corvane", "-c", text, timeout=10)
    assert r.returncode == 0, r


def reports(timeout=15.0, want=None):
    """Collects reports from the publisher queue until want(list) holds."""
    got = []

    def cond():
        got.extend(drain(PUBQ))
        return want(got) if want else False

    wait_for(cond, timeout, what="reports")
    return got


def count_in(out, needle):
    return out.count(needle)


def two_meta_agent(polled):
    write_endpoints(endpoint("meta1", "META", fieldvalue="41"),
                    endpoint("meta2", "META", fieldvalue="42"))
    return start_agent(polled=polled)


@pytest.fixture
def agent():
    """An agent whose walk has begun."""
    p = two_meta_agent(True)
    yield p
    p.stop()


@pytest.fixture
def fresh_agent():
    """An agent that takes commands (its first poll step is still ahead)."""
    p = two_meta_agent(False)
    yield p
    p.stop()


def test_polling_switch_in_the_walk(agent):
    reports(want=lambda g: any("meta1" in r for r in g) and any("meta2" in r for r in g))
    quessen('{"id":"meta1","param":"POLL:off"}')
    wait_for(lambda: "changed meta1 POLL:off" in agent_log(), 15, what="switch off")
    # Readings are merged and sent when the next round begins: the first
    # message after the switch may still carry meta1's last reading.
    drain(PUBQ)
    reports(want=lambda g: len(g) >= 1)
    # meta2 goes on being polled, meta1 no more
    got = reports(want=lambda g: sum("meta2" in r for r in g) >= 3)
    assert not any("meta1" in r for r in got)
    quessen('[{"id":"meta1","param":"POLL:on"}]')
    reports(want=lambda g: any("meta1" in r for r in g))


def test_refused_commands_keep_the_walk(agent):
    # too short a param, malformed JSON, unknown end-point: nothing changes
    quessen('{"id":"meta1","param":"POLL"}')
    send(INBOX, "{not json")
    quessen('{"id":"nosuch","param":"POLL:off"}')
    quessen('{"id":"meta1"}')
    wait_for(lambda: "parse token error" in agent_log() and "parse value error" in agent_log(), 15,
             what="parse errors")
    assert "changed meta1" not in agent_log()
    drain(PUBQ)
    reports(want=lambda g: any("meta1" in r for r in g))
    # no reply of any kind for the refused ones
    assert not any("Command_System" in r for r in drain(PUBQ))


def test_burst_of_commands(agent):
    # all of them are taken, none lost; polls interleave with the handling
    for i in range(20):
        send(INBOX, '{"id":"meta%d","param":"POLL:%s"}' % (1 + i % 2, "off" if i < 18 else "on"))
    wait_for(lambda: count_in(agent_log(), "changed meta") == 20, 10, what="20 switches")
    reports(want=lambda g: any("meta1" in r for r in g) and any("meta2" in r for r in g))


def test_over_long_message_does_not_block_the_inbox(fresh_agent):
    agent = fresh_agent
    q = queue(INBOX)
    q.send(b"{" + b"x" * 2000 + b"}", type=1)   # above 1500, within what sysv_ipc sends
    quessen('{"id":"meta1","param":"POLL:off"}')
    wait_for(lambda: "changed meta1 POLL:off" in agent_log(), 15, what="command after the long one")
    assert "dropped" in agent_log()
    assert q.current_messages == 0


def test_full_length_message_is_handled_whole(fresh_agent):
    agent = fresh_agent
    # 1500 bytes: the command with blanks padding it to the limit
    cmd = '{"id":"meta2","param":"POLL:off"}'
    text = cmd[:-1] + " " * (1500 - len(cmd)) + "}"
    assert len(text) == 1500
    send(INBOX, text)
    wait_for(lambda: "changed meta2 POLL:off" in agent_log(), 15, what="1500-byte command")


def test_secrets_are_not_logged(fresh_agent):
    agent = fresh_agent
    quessen('{"id":"meta1","param":"POLL:on","passwd":"hunter2","apikey":"k-123"}')
    wait_for(lambda: "handle msg:" in agent_log() and "changed meta1" in agent_log(), 15)
    out = agent_log()
    assert "hunter2" not in out and "k-123" not in out


def test_write_reaches_device():
    dev = RawDevice()
    write_endpoints(endpoint("meta1", "META", fieldvalue="41"),
                    endpoint("raw1", "RAW", poll="off", port=dev.port))
    p = start_agent()
    quessen('{"id":"raw1","value":"HELLO"}')
    wait_for(lambda: b"HELLO" in dev.received(), 15, what="write at the device")
    assert "add recv entry parm[0][raw1]!!" in agent_log()
    p.stop()


def names_in(texts):
    """End-point names ("id") of the value reports among texts."""
    return [name for name, _ in plant.reports(texts)]


@pytest.mark.parametrize("names", [("t", "t1", "t10"), ("t10", "t1", "t")])
def test_name_that_begins_another_reaches_its_own_end_point(names):
    # writes: one raw device per name, each must get only its own bytes
    devs = {n: RawDevice() for n in names}
    write_endpoints(*[endpoint(n, "META", fieldvalue="v" + n) for n in names],
                    *[endpoint("w" + n, "RAW", poll="off", port=devs[n].port) for n in names])
    # short time-outs: a raw step lasts three of them and holds the channel
    write_file("/tmp/corvane.conf", "corvane_timeout=300\n")
    p = start_agent("-C", "/tmp/corvane.conf")
    for n in names:
        quessen('{"id":"w%s","value":"to-w%s;"}' % (n, n))
    wait_for(lambda: all(("to-w%s;" % n).encode() in devs[n].received() for n in names), 15,
             what="writes at the devices")
    for n in names:
        assert devs[n].received() == ("to-w%s;" % n).encode(), (n, devs[n].received())

    # switches: only the named end-point stops being polled
    for n in names:
        quessen('{"id":"%s","param":"POLL:off"}' % n)
        wait_for(lambda: "changed %s POLL:off" % n in agent_log(), 15, what="switch " + n)
        drain(PUBQ)
        others = [o for o in names if o != n]
        # the walk visits them in turn: one report of n may have been on
        # its way, a polled n would report as often as the others
        got = reports(want=lambda g: all(names_in(g).count(o) >= 3 for o in others))
        assert names_in(got).count(n) <= 1, (n, got)
        quessen('{"id":"%s","param":"POLL:on"}' % n)
        wait_for(lambda: "changed %s POLL:on" % n in agent_log(), 15, what="switch on " + n)
    p.stop()


def test_lock_pauses_polling_and_commands(agent):
    reports(want=lambda g: any("meta1" in r for r in g))
    touch("/tmp/corvane_lock")
    agent.send_signal(signal.SIGUSR1)
    wait_for(lambda: not os.path.exists("/tmp/corvane_lock"), 15, what="lock flag taken")
    drain(PUBQ)
    quessen('{"id":"meta2","param":"POLL:off"}')
    # the step under way may still finish; then nothing more is polled and
    # the command waits at the gate
    with pytest.raises(AssertionError):
        reports(timeout=1.5, want=lambda g: len(g) >= 2)
    assert "changed meta2" not in agent_log()

    # with the gate closed the receiver stops draining (once it holds the
    # command above); more than 50 waiting messages make the overflow check
    # remove the inbox
    wait_for(lambda: queue(INBOX).current_messages == 0, 15, what="command taken")
    for _ in range(60):
        send(INBOX, '{"id":"meta1","param":"POLL:on"}')
    agent.send_signal(signal.SIGUSR2)
    wait_for(lambda: "rcv queue full, clean it" in agent_log(), 15, what="overflow check")
    assert not gwtest.queue_exists(INBOX)

    touch("/tmp/corvane_unlock")
    agent.send_signal(signal.SIGUSR1)
    wait_for(lambda: "changed meta2 POLL:off" in agent_log(), 15, what="command after unlock")
    reports(want=lambda g: any("meta1" in r for r in g))
    # a new inbox is made and used
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox again")
    quessen('{"id":"meta2","param":"POLL:on"}')
    wait_for(lambda: "changed meta2 POLL:on" in agent_log(), 15)


def test_lock_and_unlock_together_leave_it_open(fresh_agent):
    agent = fresh_agent
    touch("/tmp/corvane_lock")
    touch("/tmp/corvane_unlock")
    agent.send_signal(signal.SIGUSR1)
    wait_for(lambda: not os.path.exists("/tmp/corvane_unlock"), 15)
    assert not os.path.exists("/tmp/corvane_lock")
    quessen('{"id":"meta1","param":"POLL:off"}')
    wait_for(lambda: "changed meta1 POLL:off" in agent_log(), 15)


def test_printall_and_level(fresh_agent):
    agent = fresh_agent
    touch("/tmp/corvane_printall")
    write_file("/tmp/corvane_level", "3\n")
    agent.send_signal(signal.SIGUSR1)
    wait_for(lambda: "change level:3" in agent_log(), 15)
    info = read_file("/tmp/cmd_entry_info")
    assert '"meta1"' in info and '"meta2"' in info
    assert not os.path.exists("/tmp/corvane_printall")
    assert os.path.exists("/tmp/corvane_level")   # kept
    # level 3: the per-switch line (level 5) is no longer written
    quessen('{"id":"meta1","param":"POLL:off"}')
    wait_for(lambda: "handle msg:" in agent_log(), 15)
    wait_for(lambda: "add recv entry parm[0][meta1]" in agent_log(), 15)
    assert "changed meta1" not in agent_log()


def test_sigterm_removes_pid_file_and_send_queue(agent):
    reports(want=lambda g: len(g) >= 1)
    # a quiet agent: the queue it sent to last is removed, though nothing
    # is being published at the exit
    quessen('{"id":"meta1","param":"POLL:off"}')
    quessen('{"id":"meta2","param":"POLL:off"}')
    wait_for(lambda: "changed meta2 POLL:off" in agent_log(), 15)
    reports(want=lambda g: True)
    assert gwtest.queue_exists(PUBQ)
    agent.send_signal(signal.SIGTERM)
    assert agent.wait(timeout=20) == 1
    assert not os.path.exists("/var/run/corvane.pid")
    assert not gwtest.queue_exists(PUBQ)


def test_sigterm_while_publishing_fast_leaves_no_send_queue():
    # -i 0 -t 0: the poll thread publishes without pause, also while the
    # exit path removes the send queue; no publish may create it again
    write_endpoints(endpoint("meta1", "META", fieldvalue="41"))
    touch("/var/run/havrel.pid")
    touch("/tmp/corvane_log")
    for round_ in range(3):
        p = gwtest.start("corvane", "-c", EP_FILE, "-i", "0", "-t", "0")
        wait_for(lambda: gwtest.queue_exists(PUBQ) and queue(PUBQ).current_messages > 10, 10,
                 what="fast publishing")
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=20) == 1
        assert not os.path.exists("/var/run/corvane.pid")
        assert not gwtest.queue_exists(PUBQ), "send queue back, round %d" % round_
        os.unlink("/var/log/iotlog")
