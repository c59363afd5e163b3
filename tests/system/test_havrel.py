"""havrel between the agents' queues and a real CoAP server (libcoap's
coap-server on loopback): start and exit, reports forwarded, subscribed
resources turned into commands, and the whole road with corvane."""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest
import sysv_ipc

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import wait_for, read_file, write_file  # noqa: E402

sys.path.insert(0, gwtest.PEERS)
import plant  # noqa: E402
import pollkit  # noqa: E402

PID = "/var/run/havrel.pid"
CONF = "/tmp/coapsubscribe.conf"
REPORTS = 1236
INBOX = 1235
KEY = "s3cr3tkey"
CALLS = "/tmp/.platform/vessum.calls"
STATE = "/etc/config/platform"
SANITIZER_MARKS = pollkit.SANITIZER_MARKS


def tool(*names):
    for n in names:
        path = shutil.which(n, path="/usr/sbin:/usr/bin:/sbin:/bin")
        if path:
            return path
    raise RuntimeError("none of %s installed (libcoap3-bin)" % (names,))


SERVER = tool("coap-server", "coap-server-openssl", "coap-server-gnutls", "coap-server-notls")
CLIENT = tool("coap-client-openssl", "coap-client-gnutls", "coap-client-notls", "coap-client")


class CoapServer:
    """libcoap's example server; -d lets a PUT create a resource that a
    later GET reads back. Without it a PUT to a new path is answered 4.04."""

    def __init__(self, port=None, dynamic=True):
        self.port = port or gwtest.free_port()
        self.p = gwtest.start(SERVER, "-A", "127.0.0.1", "-p", str(self.port), *(["-d", "500"] if dynamic else []),
                              "-v", "0")
        wait_for(lambda: "title" in self.get("/.well-known/core"), what="coap-server up")

    def uri(self, path):
        return "coap://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path):
        r = subprocess.run([CLIENT, "-m", "get", "-B", "2", self.uri(path)], capture_output=True, timeout=10)
        return r.stdout.decode("utf-8", "replace")

    def put(self, path, text):
        r = subprocess.run([CLIENT, "-m", "put", "-B", "2", self.uri(path), "-f", "-"],
                           input=text.encode(), capture_output=True, timeout=10)
        assert r.returncode == 0, r.stderr


@pytest.fixture
def server():
    s = CoapServer()
    yield s
    s.p.stop()


_bridges = []


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    _bridges.clear()
    yield
    for p in _bridges:
        p.stop()
    out = "".join(p.output() for p in _bridges)
    _bridges.clear()
    bad = [m for m in SANITIZER_MARKS if m in out]
    assert not bad, out[-6000:]


def havrel_args(port=5683, t=1000, s=200, key=KEY):
    return ["-a", "127.0.0.1", "-p", str(port), "-k", key, "-c", "c1", "-i", "1000",
            "-t", str(t), "-m", "put", "-s", str(s)]


def start_havrel(*args):
    p = gwtest.start("havrel", *args)
    _bridges.append(p)
    wait_for(lambda: read_file(PID) == "%d\n" % p.pid or not p.running(), what="havrel pid file")
    assert p.running(), p.output()
    return p


def wait_log(p, text, timeout=10, count=1):
    return wait_for(lambda: p.output().count(text) >= count, timeout, what="havrel log %r" % text)


def vessum_calls():
    return [json.loads(l) for l in read_file(CALLS).splitlines()]


def queue_with(key, text="left over"):
    gwtest.send(key, text)
    assert gwtest.queue_exists(key)


def first_object(text):
    doc = json.loads(text)
    return doc[0] if isinstance(doc, list) else doc


def as_text(v):
    return v if isinstance(v, str) else json.dumps(v)


# ------------------------------------------------------------ start and exit

@pytest.mark.parametrize("args,arg_fail", [
    (havrel_args()[:12], True),                      # twelve arguments
    ([], True),
    (havrel_args() + ["-x", "1"], False),            # letter outside the getopt string
    (havrel_args() + ["-m"], False),                 # option without its value
    (["-p", "port"] + havrel_args()[2:], False),     # port that is no number
    (havrel_args(key="k" * 256), False),             # text over 255 characters
])
def test_bad_start_leaves_no_pid_file(args, arg_fail):
    queue_with(REPORTS)
    queue_with(INBOX)
    r = gwtest.run("havrel", *args, timeout=10)
    assert r.returncode == 1
    assert not os.path.exists(PID)
    out = r.stdout.decode()
    if arg_fail:
        assert out == "arg fail\nexe havrel -a 192.168.10.1 -p 5683 -k KEY -c clientid -i 1000 -t 3000 -m put\n"
        assert not gwtest.queue_exists(REPORTS) and not gwtest.queue_exists(INBOX)
    else:
        assert "arg fail" not in out


@pytest.mark.parametrize("letter", ["-a", "-p", "-m"])
def test_start_without_address_port_or_method_is_refused(letter):
    # 13 arguments or more, so the count check passes; only the option lacks.
    args = havrel_args()
    at = args.index(letter)
    args[at:at + 2] = ["-i", "1"]
    r = gwtest.run("havrel", *args, timeout=10)
    assert r.returncode == 1
    assert r.stdout.decode() == "missing option %s\n" % letter
    assert not os.path.exists(PID)


def test_single_instance_and_exit_removes_pid_file_then_queues():
    first = start_havrel(*havrel_args())
    second = gwtest.run("havrel", *havrel_args(), timeout=10)
    assert second.returncode == 1
    assert first.running() and read_file(PID) == "%d\n" % first.pid

    queue_with(INBOX)
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=10) == 1
    assert not os.path.exists(PID)
    assert not gwtest.queue_exists(REPORTS) and not gwtest.queue_exists(INBOX)


def test_stale_pid_file_is_replaced_live_unrelated_process_too():
    # A crash leaves the file behind; a dead pid or another program's pid
    # must not block the restart.
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        for stale in ("99999\n", "%d\n" % sleeper.pid, "garbage"):
            write_file(PID, stale)
            p = start_havrel(*havrel_args())
            assert read_file(PID) == "%d\n" % p.pid
            p.send_signal(signal.SIGTERM)
            assert p.wait(timeout=10) == 1
            assert not os.path.exists(PID)
    finally:
        sleeper.kill()
        sleeper.wait()


def coap_clients(port):
    """Pids of the live coap-client processes sending to the port."""
    found = []
    mark = (":%d/" % port).encode()
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % d, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % d) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state != "Z" and b"coap-client" in argv[0] and any(mark in a for a in argv):
            found.append(int(d))
    return found


def test_exit_while_a_forward_hangs_ends_the_client():
    # The forward would wait 60 s on a server that never answers; the exit
    # ends the client with it and joins both workers (ThreadSanitizer
    # reports a worker left behind).
    silent = plant.silent_udp()
    port = silent.getsockname()[1]
    bridge = start_havrel(*havrel_args(port, t=60000))
    gwtest.send(REPORTS, '[ { "id": "H1", "value": 1 } ]')
    wait_for(lambda: coap_clients(port), 15, what="coap-client started")
    bridge.send_signal(signal.SIGTERM)
    assert bridge.wait(timeout=20) == 1
    assert not os.path.exists(PID) and not gwtest.queue_exists(REPORTS)
    # killed, not left to run out its 60 s
    wait_for(lambda: not coap_clients(port), 5, what="no coap-client left")
    silent.close()


# -------------------------------------------------------------- publishing

def test_report_fixtures_reach_the_server_whole(server, syslog):
    bridge = start_havrel(*havrel_args(server.port))
    fixtures = sorted(glob.glob(os.path.join(gwtest.FIXTURES, "reports", "*.json")))
    assert fixtures
    head = '[ { "id": "Big", "value": "'
    big = head + "v" * (1500 - len(head) - 5) + '" } ]'
    texts = [read_file(f) for f in fixtures] + [big]
    for text in texts:
        first = first_object(text)
        id_, value = first["id"], as_text(first["value"])
        syslog.clear()
        gwtest.send(REPORTS, text)
        syslog.wait_for("havrel: pubtopic id:%s value:%s ok" % (id_, value))
        assert read_file("/tmp/." + id_) == text
        assert server.get("/c1/" + id_).rstrip("\n") == text
        assert vessum_calls()[-1] == ["coappubtopic", "127.0.0.1", str(server.port), KEY, "c1", id_]
        wait_log(bridge, "cmd:/usr/sbin/coap-client -m put %s -f /tmp/.%s -B 1\n"
                 % (server.uri("/c1/" + id_), id_))
    out = bridge.output()
    assert "res:client c1 key ***\n" in out
    assert KEY not in out


def test_oversize_record_dropped_and_the_next_forwarded(server, syslog):
    # Any local process may write to queue 1236: a record one byte over the
    # limit must not stop the reports behind it.
    bridge = start_havrel(*havrel_args(server.port))
    head = '[ { "id": "Huge", "value": "'
    gwtest.send(REPORTS, head + "h" * (1501 - len(head) - 5) + '" } ]')
    good = '[ { "id": "T9", "value": 9 } ]'
    gwtest.send(REPORTS, good)
    syslog.wait_for("havrel: pubtopic id:T9 value:9 ok")
    assert server.get("/c1/T9").rstrip("\n") == good
    wait_log(bridge, "recv msg over 1500 bytes, dropped\n")
    assert "Huge" not in bridge.output() and not os.path.exists("/tmp/.Huge")


def test_unusable_reports_dropped_and_planted_link_not_followed(server, syslog):
    write_file("/tmp/victim", "keep")
    os.symlink("/tmp/victim", "/tmp/.T1")
    bridge = start_havrel(*havrel_args(server.port))
    for text in ["not json", '[ { "value": 1 } ]', '[ { "id": "T1" } ]', '[ { "id": "../x", "value": 1 } ]']:
        gwtest.send(REPORTS, text)
    good = '[ { "id": "T1", "value": 22.5 } ]'
    gwtest.send(REPORTS, good)
    syslog.wait_for("havrel: pubtopic id:T1 value:22.5 ok")
    # Standard output is read by a thread of its own: it may trail syslog.
    for line in ("parse root error", "parse value error"):
        wait_log(bridge, line)
    wait_log(bridge, "parse id error", count=2)
    assert bridge.output().count("parse id error") == 2
    assert read_file("/tmp/victim") == "keep"
    assert not os.path.islink("/tmp/.T1") and read_file("/tmp/.T1") == good
    assert not os.path.exists("/tmp/x") and not os.path.exists("/tmp/..x")
    assert [c[-1] for c in vessum_calls()] == ["T1"]
    assert len(syslog.find("pubtopic")) == 1


def test_ids_up_to_the_longest_reach_the_server_whole(server, syslog):
    # The payload file's name must fit whatever the id: up to 247
    # characters it is "/tmp/.<id>", past that another name.
    bridge = start_havrel(*havrel_args(server.port))
    for n in range(247, 256):
        id_ = "%03d" % n + "i" * (n - 3)
        text = '[ { "id": "%s", "value": %d } ]' % (id_, n)
        gwtest.send(REPORTS, text)
        syslog.wait_for("havrel: pubtopic id:%s value:%d ok" % (id_, n))
        # coap-client warns first that it cuts a long URI path (at 100
        # bytes): the ids differ within that
        assert server.get("/c1/" + id_).splitlines()[-1] == text, n
    assert read_file("/tmp/." + "247" + "i" * 244).startswith('[ { "id": "247')
    assert "write fail" not in bridge.output()


def test_payload_file_that_cannot_be_written_is_logged(server, syslog):
    os.mkdir("/tmp/.W1")  # the file cannot replace a folder
    bridge = start_havrel(*havrel_args(server.port))
    gwtest.send(REPORTS, '[ { "id": "W1", "value": 1 } ]')
    gwtest.send(REPORTS, '[ { "id": "W2", "value": 2 } ]')
    syslog.wait_for("havrel: pubtopic id:W2 value:2 ok")
    wait_log(bridge, "payload file /tmp/.W1 write fail (Is a directory), id:W1 dropped\n")
    assert not syslog.find("id:W1 ")
    os.rmdir("/tmp/.W1")


def test_uri_script_or_client_failing(server, syslog):
    bridge = start_havrel(*havrel_args(server.port))
    write_file(os.path.join(STATE, "vessum.exit"), "3")
    gwtest.send(REPORTS, '[ { "id": "T1", "value": 1 } ]')
    wait_log(bridge, "uri script fail")
    os.unlink(os.path.join(STATE, "vessum.exit"))

    write_file(os.path.join(STATE, "vessum.uri"), "notauri")
    gwtest.send(REPORTS, '[ { "id": "T2", "value": 2 } ]')
    syslog.wait_for("havrel: pubtopic id:T2 value:2 fail")
    os.unlink(os.path.join(STATE, "vessum.uri"))

    gwtest.send(REPORTS, '[ { "id": "T3", "value": 3 } ]')
    syslog.wait_for("havrel: pubtopic id:T3 value:3 ok")
    assert not syslog.find("id:T1 ")
    assert server.get("/c1/T3").startswith('[ { "id": "T3"')


def test_reports_fail_while_the_server_is_down_and_arrive_once_it_is_back(syslog):
    # coap-client exits 0 on a closed port too: the note must not say ok
    # for reports that never arrived.
    port = gwtest.free_port()
    start_havrel(*havrel_args(port))
    for n in (1, 2):
        gwtest.send(REPORTS, '[ { "id": "D%d", "value": %d } ]' % (n, n))
        syslog.wait_for("havrel: pubtopic id:D%d value:%d fail" % (n, n))
    server = CoapServer(port)
    try:
        for n in (3, 4):
            text = '[ { "id": "D%d", "value": %d } ]' % (n, n)
            gwtest.send(REPORTS, text)
            syslog.wait_for("havrel: pubtopic id:D%d value:%d ok" % (n, n))
            assert server.get("/c1/D%d" % n).rstrip("\n") == text
        assert server.get("/c1/D1") == "" and server.get("/c1/D2") == ""
        assert not syslog.find("id:D1 value:1 ok") and not syslog.find("id:D2 value:2 ok")
    finally:
        server.p.stop()


def test_report_refused_at_first_then_answered_is_noted_as_the_server_holds_it(syslog):
    # The port is closed at the first send: coap-client prints the refusal,
    # resends 2 to 3 s later and, the server up by then, gets 2.04 within
    # its -B 5. The note must follow what the server holds, not the refusal.
    port = gwtest.free_port()
    start_havrel(*havrel_args(port, t=5000))
    held = []
    for n in (1, 2, 3):
        text = '[ { "id": "R%d", "value": %d } ]' % (n, n)
        gwtest.send(REPORTS, text)
        wait_for(lambda: coap_clients(port), 15, what="coap-client started")
        time.sleep(0.5)
        server = CoapServer(port)
        try:
            note = syslog.wait_for("havrel: pubtopic id:R%d value:%d " % (n, n), timeout=15)
            holds = server.get("/c1/R%d" % n).rstrip("\n") == text
        finally:
            server.p.stop()
        assert note[0].rstrip().endswith(" ok" if holds else " fail"), (note, holds)
        held.append(holds)
    # a server up within a second takes the resend: the case is exercised
    assert any(held), held


@pytest.mark.parametrize("peer", ["silent", "error answer"])
def test_no_answer_or_an_error_answer_is_a_failed_forward(peer, syslog):
    silent = server = None
    if peer == "silent":
        silent = plant.silent_udp()
        port = silent.getsockname()[1]
    else:
        server = CoapServer(dynamic=False)  # 4.04 for the report's path
        port = server.port
    try:
        start_havrel(*havrel_args(port))
        gwtest.send(REPORTS, '[ { "id": "E1", "value": 1 } ]')
        syslog.wait_for("havrel: pubtopic id:E1 value:1 fail")
    finally:
        if silent:
            silent.close()
        if server:
            server.p.stop()


def test_burst_while_the_client_is_slow_stays_bounded(syslog):
    # A server that never answers: each forward waits the full -B 3 seconds,
    # while reports arrive far faster than that.
    silent = plant.silent_udp()
    port = silent.getsockname()[1]
    bridge = start_havrel(*havrel_args(port, t=3000))
    q = gwtest.queue(REPORTS)
    refused = 0
    total = 600
    pad = "p" * 160
    for i in range(total):
        # The agents' publish engine gives up on a full queue; this waits a
        # little for room, as a loaded machine may hold the reader back a
        # moment. A reader waiting behind each 3 s forward leaves it full longer.
        text = ('[ { "id": "B%d", "value": "%s" } ]' % (i, pad)).encode()
        deadline = time.monotonic() + 2.0
        while True:
            try:
                q.send(text, block=False, type=1)
                break
            except sysv_ipc.BusyError:
                if time.monotonic() >= deadline:
                    refused += 1
                    break
                time.sleep(0.01)
        time.sleep(0.003)
    assert refused == 0, "queue 1236 was left full"
    wait_log(bridge, "fifo full, drop oldest", timeout=15)
    wait_for(lambda: q.current_messages == 0, 15, what="queue 1236 drained")
    # Every report is forwarded, waiting (at most 256) or dropped; the
    # bridge's output may trail the queue, so wait for the balance.
    def balanced():
        out = bridge.output()
        handled = out.count("handle msg:")
        drops = out.count("fifo full, drop oldest")
        return out if drops >= total - 256 - handled else None
    out = wait_for(balanced, 10, what="every report forwarded, waiting or dropped")
    # the oldest waiting report is the one dropped, in arrival order
    dropped = [int(l.split('"B', 1)[1].split('"', 1)[0])
               for l in out.splitlines() if l.startswith("fifo full, drop oldest:")]
    assert dropped == sorted(dropped) and dropped[0] < 20, dropped[:20]
    wait_log(bridge, " -B 3\n", timeout=10)
    silent.close()


# ------------------------------------------------------------- subscribing

def inbox_lines(seen):
    seen += gwtest.drain(INBOX)
    return seen


def test_subscription_answers_new_repeated_and_malformed(server, syslog):
    server.put("/cmd/a", '{"id":"T1","value":"5"}\n')
    server.put("/cmd/b", 'noise line\n{"id":"Z","value":"1"}\n{broken\n')
    write_file(CONF, "T1,%s\r\nno comma\nU9,%s\n" % (server.uri("/cmd/a"), server.uri("/cmd/b")))
    bridge = start_havrel(*havrel_args(server.port, t=100, s=100))
    seen = []
    wait_for(lambda: inbox_lines(seen).count('{"id":"Z","value":"1"}') >= 3, 15, what="three passes")
    assert seen.count('{"id":"T1","value":"5"}') == 1
    assert seen.count("{broken") >= 2
    assert not [s for s in seen if "noise" in s]
    wait_log(bridge, "skip\n")
    syslog.wait_for('havrel: sync subtopic:{ id : T1 , value : 5 } ok')

    server.put("/cmd/a", '{"id":"T1","value":"6"}\n')
    wait_for(lambda: '{"id":"T1","value":"6"}' in inbox_lines(seen), 10, what="new value")
    wait_for(lambda: inbox_lines(seen).count('{"id":"Z","value":"1"}') >= 8, 15, what="more passes")
    assert seen.count('{"id":"T1","value":"6"}') == 1
    assert seen.count('{"id":"T1","value":"5"}') == 1


def test_send_waits_on_a_full_inbox_and_a_failed_send_is_tried_again(server, syslog):
    server.put("/cmd/a", '{"id":"T1","value":"7"}\n')
    write_file(CONF, "T1,%s\n" % server.uri("/cmd/a"))
    q = gwtest.queue(INBOX)
    q.max_size = 8  # smaller than the command: the send waits for room
    bridge = start_havrel(*havrel_args(server.port, t=100, s=100))
    wait_log(bridge, "subtopic res:")
    time.sleep(1)
    assert q.current_messages == 0 and not syslog.find("sync subtopic")
    q.remove()  # the waiting send fails
    syslog.wait_for("havrel: sync subtopic:T1 fail")
    wait_log(bridge, "msgid_snd msgsnd fail")  # standard output may trail syslog
    assert gwtest.receive(INBOX, timeout=10) == '{"id":"T1","value":"7"}'
    syslog.wait_for("sync subtopic:{ id : T1 , value : 7 } ok")
    wait_log(bridge, "skip\n", count=2)
    assert gwtest.drain(INBOX) == []


# -------------------------------------------------------------- end to end

def test_readings_to_the_server_and_a_subscribed_command_to_corvane(server, syslog):
    dev = plant.modbus_tcp()
    write_file(CONF, "counter,%s\n" % server.uri("/cmd/counter"))
    server.put("/cmd/counter", '{"id":"other","value":"x"}\n')
    bridge = start_havrel(*havrel_args(server.port, t=200, s=200))
    try:
        agent = pollkit.corvane([plant.endpoint("fixed", port=dev, addrstart=0),
                                 plant.endpoint("counter", port=dev, addrstart=10)], "-i", "500")
        wait_for(lambda: '"value": 1234' in server.get("/c1/fixed"), 15, what="reading on the server")
        syslog.wait_for("havrel: pubtopic id:counter")

        server.put("/cmd/counter", '{"id":"counter","value":"off","param":"POLL:off"}\n')
        wait_for(lambda: "changed counter POLL:off" in agent.output(), 15, what="corvane switches")
        wait_for(lambda: (pollkit.status_of("counter") or [None, None])[1] == "poll:off", 10,
                 what="counter off in the status file")

        # once the reports already on their way are forwarded, none follow
        def quiet():
            before = len(syslog.find("pubtopic id:counter"))
            time.sleep(1.5)
            return len(syslog.find("pubtopic id:counter")) == before
        wait_for(quiet, 30, interval=0, what="counter readings stop")
    finally:
        pollkit.show_outputs()
        plant.stop_all()
