"""quessen: key table, routing by content and by dristel's pid file,
command files, syslog notes without secrets, refused keys."""
import os

import pytest

import gwtest
from gwtest import run, receive, drain, queue, touch, write_file


def quessen(*args):
    return run("quessen", *args, timeout=10)


@pytest.mark.parametrize("name,key", [
    ("corvane", 1235), ("mqtt", 1234), ("coap", 1236), ("aws", 1237),
    ("lwm2m", 1238), ("tolbrin", 1239), ("zvmqtt", 1241), ("zvagent", 1242),
    ("pelgramqtt", 1243), ("dristel", 1244), ("kandor", 1245), ("1300", 1300),
])
def test_key_table(name, key):
    r = quessen("-a", name, "-c", '{"id":"x","value":1}')
    assert r.returncode == 0, r
    assert receive(key, timeout=2) == '{"id":"x","value":1}'


def test_default_key_is_corvane():
    assert quessen("-c", "hello").returncode == 0
    assert receive(1235, timeout=2) == "hello"


@pytest.mark.parametrize("bad", ["nosuchagent", "12abc", "0", "-5", ""])
def test_unknown_key_is_refused(bad):
    r = quessen("-a", bad, "-c", "text")
    assert r.returncode == 1
    assert b"unknown agent key" in r.stderr
    # no private queue nor key 0 was filled
    assert not gwtest.queue_exists(1235)


@pytest.mark.parametrize("text", [
    '{"id":"Command_VPN_Connect","commname":"a"}',
    '{"id":"Command_VPN_Connected"}',        # containment suffices
    '{"id":"Command_mach_wanip","value":"1.2.3.4"}',
    '{"id":"Alert_VPN_RequestDis"}',
])
def test_vpn_commands_go_to_zvagent(text, syslog):
    touch("/var/run/dristel.pid")
    r = quessen("-a", "coap", "-c", text)
    assert r.returncode == 0
    assert receive(1242, timeout=2) == text
    assert drain(1236) == [] and drain(1244) == []
    rec = syslog.wait_for("zvagent: ")
    assert "Command_" in rec[0] or "Alert_" in rec[0]


def test_bind_commands_are_not_vpn_routed():
    r = quessen("-a", "coap", "-c", '{"id":"Command_VPN_BindReady","value":"1"}')
    assert r.returncode == 0
    assert receive(1236, timeout=2).startswith('{"id":"Command_VPN_BindReady"')


def test_single_argument_is_the_text(syslog):
    assert quessen('{"id":"Command_VPN_Register","url":"u"}').returncode == 0
    assert receive(1242, timeout=2) == '{"id":"Command_VPN_Register","url":"u"}'
    syslog.wait_for("zvagent: ")


def test_other_commands_follow_dristel_pid_file(syslog):
    assert quessen("-a", "coap", "-c", "one").returncode == 0
    assert receive(1236, timeout=2) == "one"
    touch("/var/run/dristel.pid")
    assert quessen("-a", "coap", "-c", "two").returncode == 0
    assert receive(1244, timeout=2) == "two"
    assert drain(1236) == []
    syslog.wait_for("corvane: two")


def test_empty_message_without_text():
    assert quessen("-a", "coap").returncode == 0
    assert receive(1236, timeout=2) == ""


def test_command_file(syslog):
    touch("/var/run/dristel.pid")   # file lines are never routed
    path = "/tmp/cmds.txt"
    write_file(path, 'a\n{"id":"Command_VPN_Connect"}\nlast')
    r = quessen("-a", "coap", "-b", path, "-c", "ignored")
    assert r.returncode == 0
    got = [receive(1236, timeout=2) for _ in range(3)]
    assert got == ["a\n", '{"id":"Command_VPN_Connect"}\n', "last"]
    assert drain(1236) == [] and drain(1242) == [] and drain(1244) == []
    out = r.stdout.decode()
    assert "a\n\n" in out and "last\n" in out
    gwtest.wait_for(lambda: len(syslog.find("corvane: ")) >= 3, 15, what="three notes")


def test_command_file_missing():
    assert quessen("-b", "/tmp/none.txt").returncode == 255


def test_usage_and_limits():
    r = quessen()
    assert r.returncode == 255
    out = r.stdout.decode()
    assert "[-b cmd_file.txt] [-a corvane] cmd_string." in out
    assert "corvane mqtt coap aws lwm2m tolbrin zvmqtt zvagent pelgramqtt dristel kandor" in out
    assert "parameter error" in out
    assert quessen("-c", "x" * 1500).returncode == 255
    assert quessen("-a", "a" * 256, "-c", "x").returncode == 255
    # 1499 characters is the longest text and arrives whole
    assert quessen("-c", "y" * 1499).returncode == 0
    assert receive(1235, timeout=2) == "y" * 1499


def test_secrets_are_masked_in_syslog(syslog):
    text = '{"id":"Command_X","passwd":"hunter2","Password" : "s3cr3t","apikey":12345,"user":"bob"}'
    assert quessen("-c", text).returncode == 0
    assert receive(1235, timeout=2) == text     # the command itself is unchanged
    rec = syslog.wait_for("corvane: ")[0]
    for secret in ("hunter2", "s3cr3t", "12345"):
        assert secret not in rec
    assert "bob" in rec and "***" in rec


def test_failed_send_exits_non_zero():
    # quessen waits on a full queue; the queue is then removed under it.
    q = queue(1236)
    q.max_size = 4
    q.send(b"full", type=1)
    p = gwtest.start("quessen", "-a", "coap", "-c", "more")
    gwtest.wait_for(lambda: "msgsnd" in gwtest.read_file("/proc/%d/wchan" % p.pid), 5,
                    what="quessen waiting in msgsnd")
    q.remove()
    assert p.wait(timeout=5) != 0
