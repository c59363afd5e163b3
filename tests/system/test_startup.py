"""Agent start-up: single instance, options and settings file, settings
dump, exit on signals. The guard, signal and exit tests run for both
agents (corvane and dristel), the settings tests for corvane."""
import os
import signal
import subprocess
import time

import pytest

import gwtest
from gwtest import read_file, touch, wait_for, write_file

PID = "/var/run/corvane.pid"
DUMP_END = "corvane_field:"


class Agent:
    """What a start-up test needs to know of an agent program."""

    def __init__(self, name, inbox, refused):
        self.name = name
        self.pid = "/var/run/%s.pid" % name
        self.log = "/tmp/%s.log" % name
        self.inbox = inbox
        self.refused = refused  # options the program takes as errors

    def __repr__(self):
        return self.name

    def start(self, *args):
        """Starts it with its log in /tmp/<name>.log; returns (program, log)
        once the settings dump is complete."""
        touch(self.log)
        p = gwtest.start(self.name, *args)
        wait_for(lambda: dump_block(read_file(self.log)), 10, what="settings dump")
        return p, read_file(self.log)


AGENTS = [Agent("corvane", 1235, [["-x"], ["-c"], ["-i", "5", "-Z"]]),
          Agent("dristel", 1244, [["-x"], ["-c"], ["-i", "5", "-Z"], ["-j"], ["-c", "/tmp/a.xml", "-j"]])]


@pytest.fixture(params=AGENTS, ids=str)
def agent(request):
    return request.param


def dump_of(text):
    """The settings dump as a dict (key -> value text)."""
    out = {}
    for line in text.splitlines():
        if line.startswith("corvane_") and ":" in line:
            k, v = line.split(":", 1)
            out[k] = v
    return out


def start_and_dump(*args, log="/tmp/corvane.log"):
    """Starts corvane with the dump going to log; returns (program, dump)."""
    touch("/tmp/corvane.log" if log == "/tmp/corvane.log" else "/tmp/corvane_log")
    p = gwtest.start("corvane", *args)
    wait_for(lambda: DUMP_END in read_file(log), 10, what="settings dump")
    return p, read_file(log)


def test_second_instance_exits_1_and_leaves_pid_file(agent):
    p, _ = agent.start()
    first = read_file(agent.pid)
    assert first == "%d\n" % p.pid
    wait_for(lambda: gwtest.queue_exists(agent.inbox), 15, what="inbox queue")
    inbox_id = gwtest.queue(agent.inbox).id
    r = gwtest.run(agent.name, "-i", "5", timeout=10)
    assert r.returncode == 1
    assert read_file(agent.pid) == first
    assert gwtest.queue(agent.inbox).id == inbox_id  # the running one's queue stays
    assert p.running()


def test_started_agent_takes_commands(agent):
    # The receiver is one of the services the start-up starts: a command
    # sent right after the settings dump is offered to the channels.
    p, _ = agent.start()
    wait_for(lambda: gwtest.queue_exists(agent.inbox), 15, what="inbox queue")
    gwtest.send(agent.inbox, '{"id":"no_such_point","value":"1"}')
    wait_for(lambda: "no target!!" in read_file(agent.log), 10, what="command handled")
    assert "handle msg:" in read_file(agent.log)
    assert p.running()


def stale_line(pid, path=PID):
    return "stale pid file %s (pid %d) replaced\n" % (path, pid)


def test_crash_leaves_pid_file_the_next_start_replaces(agent):
    p, _ = agent.start()
    p.send_signal(signal.SIGKILL)
    p.wait(10)
    assert read_file(agent.pid) == "%d\n" % p.pid
    os.unlink(agent.log)
    q, log = agent.start()
    assert log.count(stale_line(p.pid, agent.pid)) == 1
    assert read_file(agent.pid) == "%d\n" % q.pid
    # The new instance guards as the first one did.
    r = gwtest.run(agent.name, timeout=10)
    assert r.returncode == 1
    assert read_file(agent.pid) == "%d\n" % q.pid and q.running()


def test_pid_file_naming_a_live_unrelated_process_is_stale(agent):
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        for pid in (1, sleeper.pid):  # the sandbox's first process, then a sleep
            gwtest.stop_all()
            write_file(agent.pid, "%d\n" % pid)
            p, log = agent.start()
            assert stale_line(pid, agent.pid) in log
            assert read_file(agent.pid) == "%d\n" % p.pid
        assert sleeper.poll() is None  # never signalled
    finally:
        sleeper.kill()
        sleeper.wait()


def test_exit_signal_as_soon_as_the_pid_file_shows(agent):
    # Whoever reads the pid file may signal at once: the signal must take
    # the exit path, not the default action that leaves the file behind.
    for round_ in range(20):
        p = gwtest.start(agent.name)
        deadline = time.monotonic() + 10
        while not os.path.exists(agent.pid) and time.monotonic() < deadline:
            pass
        assert os.path.exists(agent.pid), "round %d: no pid file" % round_
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 1, "round %d" % round_
        assert not os.path.exists(agent.pid), "round %d" % round_


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGABRT])
def test_exit_signals_remove_pid_file(agent, sig):
    p, _ = agent.start()
    assert os.path.exists(agent.pid)
    p.send_signal(sig)
    assert p.wait(10) == 1
    assert not os.path.exists(agent.pid)


def test_usr_signals_do_not_end_it(agent):
    # corvane checks its queues on SIGUSR2; dristel has no such work and
    # ignores it (its default action would leave the pid file behind).
    p, _ = agent.start()
    p.send_signal(signal.SIGUSR1)
    p.send_signal(signal.SIGUSR2)
    p.send_signal(signal.SIGPIPE)
    time.sleep(0.5)
    r = gwtest.run(agent.name, timeout=10)  # still guarded by the first
    assert r.returncode == 1
    assert p.running()
    p.send_signal(signal.SIGTERM)
    assert p.wait(10) == 1


def test_version_and_bad_options_take_exit_path(agent):
    r = gwtest.run(agent.name, "-v", timeout=10)
    assert r.returncode == 1
    assert r.stdout.decode() == "version: 1.11\n"
    assert not os.path.exists(agent.pid)
    for args in agent.refused:
        r = gwtest.run(agent.name, *args, timeout=10)
        assert r.returncode == 1, args
        assert not os.path.exists(agent.pid)


def test_options_apply_in_command_line_order():
    write_file("/tmp/s.conf", "corvane_interval=5000\ncorvane_waittime=4000\n")
    p, log = start_and_dump("-i", "200", "-C", "/tmp/s.conf", "-t", "300", "-m", "0", "-c", "/tmp/a.xml")
    d = dump_of(log)
    assert d["corvane_interval"] == "5000"  # -C after -i
    assert d["corvane_waittime"] == "300"   # -t after -C
    assert d["corvane_queuecount"] == "1"
    assert d["corvane_cmd_file"] == "/tmp/a.xml"
    assert " ok" in log
    p.stop()

    os.unlink("/tmp/corvane.log")
    p, log = start_and_dump("-C", "/tmp/s.conf", "-i", "-5")
    assert dump_of(log)["corvane_interval"] == "-5"  # options are stored unchanged
    p.stop()


def test_missing_settings_file_goes_on():
    p, log = start_and_dump("-C", "/tmp/absent.conf", "-i", "7")
    assert " ok" not in log
    assert dump_of(log)["corvane_interval"] == "7"
    p.stop()


def test_settings_file_with_crlf_comments_empty_values_and_key_only_last_line():
    write_file("/tmp/s.conf",
               "# corvane_interval=1\r\n"
               "corvane_interval=2500\r\n"
               "corvane_timeout=100\r\n"
               "corvane_agent=\r\n"
               "corvane_custom=x y\r\n"
               "corvane_retry=99999999999\n"
               "corvane_synctime=20\n"
               "corvane_gateway_id=gw-1\r\n"
               "\n"
               "corvane_snmpagent_cmmstr_r")
    p, log = start_and_dump("-C", "/tmp/s.conf")
    d = dump_of(log)
    assert d["corvane_interval"] == "2500"
    assert d["corvane_timeout"] == "500"
    assert d["corvane_agent"] == ""
    assert d["corvane_custom"] == "x y"
    assert d["corvane_retry"] == "2147483647"
    assert d["corvane_synctime"] == "20"
    assert d["corvane_sync"] == "0"
    assert d["corvane_gateway_id"] == "gw-1"
    assert d["corvane_snmpagent_cmmstr_r"] == ""
    assert "\r" not in log
    assert log.startswith("skip ok=========================\n")
    p.stop()


EXPECTED_DUMP = """=========================
corvane_cmd_file:
corvane_interval:1000
corvane_waittime:1000
corvane_timeout:3000
corvane_savelog:0
corvane_datatype:0
corvane_rawmode:0
corvane_groupmode:0
corvane_agent:
corvane_queuecount:1
corvane_retry:0
corvane_snmpagent_en:0
corvane_snmpagent_cmmstr_r:***
corvane_snmpagent_cmmstr_w:***
corvane_snmpagent_port:161
corvane_snmpagent_keepip:0
corvane_snmpagent_iplist:
corvane_snmpagent_mask:0
corvane_meta:
corvane_synctime:15
corvane_zvmode:0
corvane_sync:0
corvane_class:0
corvane_custom:
corvane_appname:
corvane_gateway_id:
corvane_field:
=========================
"""


SEP = "=========================\n"


def dump_block(text):
    """The dump from its first separator line to its second (the agent logs
    more after it)."""
    i = text.find(SEP)
    j = text.find(SEP, i + len(SEP)) if i >= 0 else -1
    return text[i:j + len(SEP)] if j >= 0 else None


def test_dump_text_through_each_log_target():
    # "/tmp/corvane_log" wins over "/tmp/corvane.log": the dump goes to
    # /var/log/iotlog only.
    touch("/tmp/corvane.log")
    p, log = start_and_dump(log="/var/log/iotlog")
    assert wait_for(lambda: dump_block(read_file("/var/log/iotlog")), 5, what="dump") == EXPECTED_DUMP
    assert read_file("/var/log/iotlog").startswith(SEP)
    assert read_file("/tmp/corvane.log") == ""
    p.stop()

    os.unlink("/tmp/corvane_log")
    p, log = start_and_dump()
    assert wait_for(lambda: dump_block(read_file("/tmp/corvane.log")), 5, what="dump") == EXPECTED_DUMP
    p.stop()

    # No flag file: standard output.
    os.unlink("/tmp/corvane.log")
    p = gwtest.start("corvane")
    assert wait_for(lambda: dump_block(p.output()), 10, what="dump on stdout") == EXPECTED_DUMP
    p.stop()


def test_dristel_dumps_the_first_24_keys_and_never_opens_its_second_file():
    # Keys it has no storage for change nothing; -a and -p are only shown.
    write_file("/tmp/second.xml", META_LIST)
    write_file("/tmp/s.conf", "corvane_appname=app\ncorvane_interid=7\ncorvane_gateway_id=gw\ncorvane_field=f\n")
    p, log = AGENTS[1].start("-a", "/tmp/second.xml", "-p", "/tmp/keep.txt", "-C", "/tmp/s.conf")
    want = "".join(EXPECTED_DUMP.splitlines(keepends=True)[:25]) + SEP
    want = want.replace("corvane_meta:\n", "corvane_meta:/tmp/second.xml\n")
    want = want.replace("corvane_snmpagent_iplist:\n", "corvane_snmpagent_iplist:/tmp/keep.txt\n")
    assert dump_block(log) == want
    assert " ok" in log
    status = wait_for(lambda: read_file("/tmp/pelgra_list_status.txt"), 10, what="status file")
    assert "Command_System" in status and "site_name" not in status
    assert "site_name" not in read_file(AGENTS[1].log)


def test_closed_std_descriptors_are_reopened(agent):
    def close_std():
        os.close(0)
        os.close(1)
        os.close(2)

    p = subprocess.Popen(["/usr/sbin/" + agent.name], preexec_fn=close_std, close_fds=True)
    try:
        wait_for(lambda: os.path.exists(agent.pid), 10, what="pid file")
        for fd in (0, 1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (p.pid, fd)) == "/dev/null"
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 1


def test_unwritable_run_directory_serves_without_guard(agent):
    subprocess.run(["mount", "-o", "remount,ro", "/var/run"], check=True)
    try:
        p, log = agent.start()
        assert "pid file %s not written" % agent.pid in log
        assert p.running()
        p.send_signal(signal.SIGTERM)
        assert p.wait(10) == 1
    finally:
        subprocess.run(["mount", "-o", "remount,rw", "/var/run"], check=True)


META_LIST = """<?xml version="1.11" encoding="UTF-8"?>
<GLOBAL>
<XML>
<"site_name">
\t<TYPE type="STRING">"META"</TYPE>
\t<SERIAL type="STRING">"remote"</SERIAL>
\t<IP type="STRING">"127.0.0.1"</IP>
\t<PORT type="STRING">"502"</PORT>
\t<DATATYPE type="STRING">"105"</DATATYPE>
\t<SUBSCRIBE type="STRING">"on"</SUBSCRIBE>
\t<POLL type="STRING">"on"</POLL>
\t<FIELDVALUE type="STRING">"Plant 7 boiler house"</FIELDVALUE>
</"site_name">
</XML>
</GLOBAL>
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGABRT])
def test_exit_removes_the_send_queue_used_last(sig):
    # A META end-point is reported at its first poll; with a tolbrin pid
    # file present its report goes to queue 1239.
    touch("/var/run/tolbrin.pid")
    write_file("/tmp/meta.xml", META_LIST)
    p, _ = start_and_dump("-c", "/tmp/meta.xml")
    wait_for(lambda: gwtest.queue_exists(1239), 15, what="a report on 1239")
    wait_for(lambda: gwtest.queue(1239).current_messages > 0, 15, what="a message on 1239")
    # The engine notes the queue's id just after the send that queued the
    # message; nothing shows that moment, so allow it a generous margin.
    time.sleep(3)
    p.send_signal(sig)
    assert p.wait(10) == 1
    assert not gwtest.queue_exists(1239)
    assert not os.path.exists(PID)


def test_exit_before_any_publish_removes_only_the_pid_file():
    gwtest.queue(1239)  # someone else's queue: never touched
    p, _ = start_and_dump()
    p.send_signal(signal.SIGTERM)
    assert p.wait(10) == 1
    assert gwtest.queue_exists(1239)
    assert not os.path.exists(PID)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGABRT])
def test_dristel_exit_removes_its_inbox_not_the_send_queue(sig):
    touch("/var/run/tolbrin.pid")
    write_file("/tmp/meta.xml", META_LIST)
    p, _ = AGENTS[1].start("-c", "/tmp/meta.xml")
    wait_for(lambda: gwtest.queue_exists(1239) and gwtest.queue(1239).current_messages > 0, 15,
             what="a report on 1239")
    wait_for(lambda: gwtest.queue_exists(1244), 15, what="inbox queue")
    time.sleep(1.5)
    p.send_signal(sig)
    assert p.wait(10) == 1
    assert not gwtest.queue_exists(1244)
    assert gwtest.queue_exists(1239)
    assert not os.path.exists("/var/run/dristel.pid")


@pytest.mark.parametrize("args", [["-v"], ["-j"], ["-q"]])
def test_dristel_option_exit_removes_queue_1244_whether_or_not_it_existed(args):
    for existed in (True, False):
        if existed:
            gwtest.send(1244, "left over")
        r = gwtest.run("dristel", *args, timeout=10)
        assert r.returncode == 1
        assert not gwtest.queue_exists(1244), (args, existed)
