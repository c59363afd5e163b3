"""Value reports reach the publisher queues whose pid files exist, with
syslog records and save-log lines, as the queue readers see them."""
import os
import subprocess
import time

import pytest

import gwtest

DRIVER = os.path.join(gwtest.BUILD_DIR, "tests", "system", "values_publish_driver")
KEYS = [1234, 1236, 1237, 1238, 1239, 1241, 1243, 1246]
A = '[ { "id": "A", "value": 1 } ]'
B = '[ { "id": "B", "value": 2 } ]'


def publish(lines, merge=1, zvmode=0, savelog=1):
    out = subprocess.run([DRIVER, str(merge), str(zvmode), str(savelog)],
                         input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return [int(l.split()[1]) for l in out.stderr.splitlines() if l.startswith("result ")]


@pytest.fixture(autouse=True)
def log_to_file():
    gwtest.touch("/tmp/corvane_log")


def on_queues():
    got = {}
    for k in KEYS:
        msgs = gwtest.drain(k)
        if msgs:
            got[k] = msgs
    return got


def daily_file():
    return time.strftime("/var/log/save/%Y-%m-%d")


@pytest.mark.parametrize("pids,zvmode,want", [
    ([], 0, {}),
    (["marvish_publish"], 0, {1234: [A]}),
    (["marvish_publish", "zvmqtt_publish", "pelgramqtt_publish"], 0, {1234: [A]}),
    (["zvmqtt_publish"], 1, {1241: [A]}),
    (["marvish_publish"], 2, {1243: [A]}),
    (["tolbrin"], 0, {1239: [A]}),
    (["tolbrin", "tolbrinig"], 0, {1239: [A, A]}),
    (["havrel", "fennick", "gorvath", "welmar", "tolbrinig"], 0,
     {1236: [A], 1237: [A], 1238: [A], 1239: [A], 1246: [A]}),
])
def test_pid_files_choose_the_queues(syslog, pids, zvmode, want):
    for p in pids:
        gwtest.touch("/var/run/%s.pid" % p)
    assert publish([A], zvmode=zvmode) == [0]
    assert on_queues() == want
    # syslog and the save log whether or not a publisher runs
    syslog.wait_for("iotevent: corvane_publish: [ {  id :  A ,  value : 1 } ]")
    assert gwtest.read_file(daily_file()).endswith("," + A + "\n")


def test_stale_publisher_does_not_starve_the_others(syslog):
    for p in ("marvish_publish", "havrel", "fennick", "tolbrin", "tolbrinig"):
        gwtest.touch("/var/run/%s.pid" % p)
    q = gwtest.queue(1236)
    q.max_size = 16  # a dead reader's full queue
    assert publish([A]) == [-1]
    assert on_queues() == {1234: [A], 1237: [A], 1239: [A, A]}
    assert "msgid_snd msgsnd fail, msg queue full" in gwtest.read_file("/var/log/iotlog")
    syslog.wait_for("corvane_publish")


def test_merge_and_flush_as_the_readers_see_them():
    gwtest.touch("/var/run/tolbrin.pid")
    assert publish([A, B, A, ""], merge=2) == [0, 0, 0, 0]
    assert gwtest.drain(1239) == [
        '[ { "id": "A", "value": 1 } , { "id": "B", "value": 2 } ]',
        '[ { "id": "A", "value": 1 }  ]',
    ]
    # a flush with nothing pending sends nothing
    assert publish([""], merge=2) == [-1]
    assert gwtest.drain(1239) == []


def test_binary_payload_and_limits(syslog):
    gwtest.touch("/var/run/havrel.pid")
    over = "[ " + "x" * 1497 + " ]"
    assert publish(["hex:0102", over]) == [0, -1]
    assert gwtest.drain(1236) == ["\x01\x02"]
    syslog.wait_for("corvane_publish: 0102")
    assert ",30 31 30 32 \n" in gwtest.read_file(daily_file())


def test_switched_off(syslog):
    gwtest.touch("/var/run/havrel.pid")
    assert publish([A], savelog=99) == [0]
    assert gwtest.drain(1236) == []
    time.sleep(0.1)
    assert not syslog.find("corvane_publish")
