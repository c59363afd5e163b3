"""tolbrin's start-up, instance files, exit, reconnect behaviour, login and
TLS against real mosquitto brokers."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import wait_for, read_file, write_file  # noqa: E402

sys.path.insert(0, gwtest.PEERS)
import sparkplug_sub as spb  # noqa: E402
from test_tolbrin import (report, settings_file, wait_log, held, start_node, start_tolbrin,  # noqa: E402
                          no_sanitizer_reports, CONF)  # noqa: F401

PID = "/var/run/tolbrin.pid"
PID2 = "/var/run/tolbrinig.pid"
CONNECTED = "/tmp/.tolbrin_connected"
CONNECT_FAIL = "/tmp/.tolbrin_connect_fail"


# ------------------------------------------------------------- start-up

def test_two_instances_their_files_and_exit(broker, syslog):
    sub = spb.Subscriber(broker.port)
    first = start_node(broker.port)
    second = start_node(broker.port, "-d", "4", "-i", "node2")
    wait_for(lambda: os.path.exists(CONNECTED) and os.path.exists("/tmp/.tolbrinig_connected"),
             what="both connected flags")
    assert read_file(PID) == "%d\n" % first.pid
    assert read_file(PID2) == "%d\n" % second.pid
    assert not os.path.exists(CONNECT_FAIL) and not os.path.exists("/tmp/.tolbrinig_connect_fail")
    sub.wait_topic("spBv1.0/G1/NBIRTH/node2")

    # A second copy of a running instance leaves at once and touches nothing.
    again = start_tolbrin("-c", CONF)
    assert again.wait(10) == 0
    assert "meskar is running" in again.output()
    assert read_file(PID) == "%d\n" % first.pid

    qid = gwtest.queue(1239).id
    first.send_signal(signal.SIGTERM)
    assert first.wait(10) == 1
    assert first.output().endswith("exit")
    assert not os.path.exists(PID)
    # Removed for both; the second instance's reader may already have made a new one.
    assert not gwtest.queue_exists(1239) or gwtest.queue(1239).id != qid
    syslog.wait_for("meskar: meskar close.")
    assert second.running() and os.path.exists(PID2)
    second.send_signal(signal.SIGINT)
    assert second.wait(10) == 1
    assert not os.path.exists(PID2)
    sub.close()


def test_unknown_option_writes_nothing():
    p = start_tolbrin("-z")
    assert p.wait(10) == 1
    assert not os.path.exists(PID)
    assert not os.path.exists(CONNECT_FAIL)


def test_failed_client_creation_releases_pid_file():
    # The library refuses an empty client id with a clean session.
    p = start_tolbrin("-a", "127.0.0.1", "-t", "1")
    assert p.wait(10) == 1
    assert "Error: Out of memory." in p.output()
    assert not os.path.exists(PID)
    again = start_tolbrin("-a", "127.0.0.1", "-t", "1")
    assert again.wait(10) == 1
    assert "meskar is running" not in again.output()


def test_settings_lines_naming_other_keys(broker):
    write_file(CONF, "tolbrin_address=127.0.0.1\n"
                     "tolbrin_port=%d\n"
                     "tolbrin_subtopic=tolbrin_address\r\n"
                     "tolbrin_pubtopic=site/tolbrin_port\n"
                     "#tolbrin_groupid=commented\n"
                     "tolbrin_groupid=G9\n"
                     "dev_name=tolbrin_clientid box\n"
                     "tolbrin_clientid=n9\n" % broker.port)
    sub = spb.Subscriber(broker.port)
    # -a before -c is replaced by the file; -u after it wins.
    node = start_tolbrin("-a", "10.9.9.9", "-u", "early", "-c", CONF, "-u", "late")
    _, _, nb = sub.wait_topic("spBv1.0/G9/NBIRTH/n9")
    assert nb.metrics[0].string_value == "tolbrin_clientid box"
    # the settings are printed before the connect; the output pump may trail
    wait_log(node, "tolbrin_groupid:G9\n")
    out = node.output()
    for line in ("skip", "tolbrin_address:127.0.0.1\n", "tolbrin_subtopic:tolbrin_address\n",
                 "tolbrin_pubtopic:site/tolbrin_port\n", "tolbrin_account:late\n", "tolbrin_groupid:G9\n"):
        assert line in out
    gwtest.send(1239, report("D", "x", 1, 0))
    _, _, db = sub.wait_topic("DBIRTH/n9/D")
    assert db.metrics[0].name == "site/tolbrin_port/x"
    sub.close()


def test_crash_then_restart_and_unrelated_pid(broker):
    sub = spb.Subscriber(broker.port)
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    node.send_signal(signal.SIGKILL)
    node.wait(10)
    assert read_file(PID) == "%d\n" % node.pid
    k = len(sub.all())
    again = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1", after=k)
    assert read_file(PID) == "%d\n" % again.pid
    # Standard output is read by another thread than the subscriber's.
    stale = "stale pid file %s (pid %d) replaced\n" % (PID, node.pid)
    wait_log(again, stale)
    assert again.output().count(stale) == 1
    assert "meskar is running" not in again.output()
    # A live instance still blocks a second start.
    third = start_tolbrin("-c", CONF)
    assert third.wait(10) == 0 and "meskar is running" in third.output()
    assert again.stop() == 1

    # A pid file naming a live process of another program.
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        write_file(PID, "%d\n" % sleeper.pid)
        k = len(sub.all())
        node = start_node(broker.port)
        sub.wait_topic("NBIRTH/node1", after=k)
        wait_log(node, "stale pid file %s (pid %d) replaced" % (PID, sleeper.pid))
        assert sleeper.poll() is None
    finally:
        sleeper.kill()
        sleeper.wait()
    sub.close()


# ------------------------------------------------------------ reconnects

def connect_attempts(node):
    return node.output().count("Unable to connect.")


def paced_limit(since):
    """Most attempts that a 3 s pace allows since then (a spin makes hundreds)."""
    return int((time.monotonic() - since) / 3) + 2


def failed_attempts(node):
    # A refused TLS handshake shows in the connect call or in the first loop call.
    out = node.output()
    return out.count("Unable to connect.") + out.count("mosquitto_loop(")


def test_broker_down_at_start_then_up():
    port = gwtest.free_port()
    node = start_node(port)
    wait_for(lambda: os.path.exists(CONNECT_FAIL), timeout=10, what="connect-fail flag")
    assert not os.path.exists(CONNECTED)
    n0, t0 = connect_attempts(node), time.monotonic()
    # One attempt every 3 s, not a spin.
    wait_for(lambda: connect_attempts(node) > n0, 10, what="another attempt")
    time.sleep(max(0.0, 4 - (time.monotonic() - t0)))
    assert connect_attempts(node) - n0 <= paced_limit(t0)
    with held(node):  # the subscriber must not miss the births
        b = spb.Broker(port)
        sub = spb.Subscriber(port)
    try:
        _, _, nb = sub.wait_topic("NBIRTH/node1", timeout=15)
        assert nb.seq == 0
        wait_for(lambda: os.path.exists(CONNECTED), what="connected flag")
        assert not os.path.exists(CONNECT_FAIL)
        sub.close()
    finally:
        b.stop()


def test_broker_restart_gives_births_again(broker, syslog):
    sub = spb.Subscriber(broker.port)
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    gwtest.send(1239, report("DEV1", "a", 1, 0))
    gwtest.send(1239, report("DEV2", "b", 2, 0))
    sub.wait_topic("DBIRTH/node1/DEV2", timeout=20)
    sub.close()

    broker.stop()
    wait_log(node, "mosquitto_loop(", timeout=10)
    syslog.wait_for("iotevent: publish fail, error(")
    wait_for(lambda: os.path.exists(CONNECT_FAIL) and not os.path.exists(CONNECTED), what="fail flag")
    # While the link is down a report removes its metric; the unknown one
    # after it is ignored, and its log line shows the first was handled.
    gwtest.send(1239, report("DEV1", "a", 3, 0))
    gwtest.send(1239, report("DEV1", "zz", 1, 0))
    wait_log(node, "fieldname:zz alive:1")
    with held(node):  # the subscriber must not miss the births
        broker.start()
        sub = spb.Subscriber(broker.port)
    sub.wait_topic("DBIRTH/node1/DEV2", timeout=25)
    got = [(t.split("/")[2], t.split("/")[-1], p.seq) for t, _, p in sub.all()]
    assert got[:3] == [("NBIRTH", "node1", 0), ("DBIRTH", "DEV1", 1), ("DBIRTH", "DEV2", 2)], got
    assert [m.name for m in sub.all()[1][2].metrics] == []  # DEV1 lost its only metric
    wait_for(lambda: os.path.exists(CONNECTED) and not os.path.exists(CONNECT_FAIL), what="connected flag")

    # The metric comes back: one more DBIRTH for DEV1 (owed for the new
    # metric), then only data.
    gwtest.send(1239, report("DEV1", "a", 4, 0))
    _, _, again = sub.wait_topic("DBIRTH/node1/DEV1", timeout=20, after=3)
    assert [m.name for m in again.metrics] == ["plant/a"]
    gwtest.send(1239, report("DEV1", "a", 5, 0))
    sub.wait_topic("DDATA/node1/DEV1", timeout=20)
    births = [t.split("/")[-1] for t in sub.topics() if "/DBIRTH/" in t]
    assert births == ["DEV1", "DEV2", "DEV1"], sub.topics()
    sub.close()


def test_no_death_through_a_client_still_connecting():
    # A listener whose accept queue is full drops our SYN, so the connect
    # call blocks while reports arrive.
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(0)
    port = srv.getsockname()[1]
    fillers = []
    while len(fillers) < 8:
        s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect(("127.0.0.1", port))
            fillers.append(s)
        except OSError:
            s.close()
            break
    try:
        node = start_node(port)
        wait_log(node, "Setting up callbacks")
        gwtest.send(1239, report("D", "x", 1, 0))
        wait_log(node, "fieldname:x alive:1")
        gwtest.send(1239, report("D", "x", 0, 0, alive=0))
        gwtest.send(1239, report("D", "y", 1, 0))
        wait_log(node, "fieldname:y alive:1")  # the death report was handled before it
        out = node.output()
        assert "Unable to connect." not in out  # still inside the connect call
        assert "DDEATH" not in out and "mosquitto_publish(" not in out
        assert node.stop() == 1 and not os.path.exists(PID)  # the exit signal ends the connect
    finally:
        for s in fillers:
            s.close()
        srv.close()


def password_broker():
    work = "/tmp/mosq_auth"
    os.makedirs(work, exist_ok=True)
    pwfile = os.path.join(work, "passwd")
    r = subprocess.run(["mosquitto_passwd", "-b", "-c", pwfile, "edge", "right-pw"], capture_output=True)
    assert r.returncode == 0, r.stderr
    os.chmod(pwfile, 0o644)
    return spb.Broker(gwtest.free_port(), "allow_anonymous false\npassword_file %s\n" % pwfile, workdir=work)


def test_refused_login_does_not_spin_and_right_login_works():
    b = password_broker()
    try:
        node = start_node(b.port, "-u", "edge", "-p", "wrong-pw")
        wait_log(node, "MQTT Connect failed")
        t0 = time.monotonic()
        time.sleep(4)
        tries = node.output().count("MQTT Connect failed")
        assert tries <= paced_limit(t0), tries  # a 3 s pause after each refusal
        assert "wrong-pw" not in node.output()
        assert node.stop() == 1 and not os.path.exists(PID)

        sub = spb.Subscriber(b.port, username="edge", password="right-pw")
        node = start_node(b.port, "-u", "edge", "-p", "right-pw")
        sub.wait_topic("NBIRTH/node1")
        assert "right-pw" not in node.output()
        sub.close()
    finally:
        b.stop()


# -------------------------------------------------------------------- TLS

def openssl(*args):
    r = subprocess.run(["openssl"] + list(args), capture_output=True)
    assert r.returncode == 0, r.stderr.decode()


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
            "-keyout", os.path.join(d, name + ".key"), "-out", os.path.join(d, name + ".crt"))


def make_cert(d, ca, name, san=None):
    key, csr, crt = (os.path.join(d, name + ext) for ext in (".key", ".csr", ".crt"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + name, "-keyout", key, "-out", csr)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\n" % (san or "DNS:" + name))
    openssl("x509", "-req", "-in", csr, "-CA", os.path.join(d, ca + ".crt"), "-CAkey", os.path.join(d, ca + ".key"),
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt)


@pytest.fixture
def pki():
    d = "/tmp/pki"  # /tmp is wiped before each test
    os.makedirs(d)
    make_ca(d, "ca")
    make_ca(d, "otherca")
    make_cert(d, "ca", "server", "IP:127.0.0.1,DNS:localhost")
    make_cert(d, "ca", "client")
    for name in os.listdir(d):  # the broker reads them after dropping root
        os.chmod(os.path.join(d, name), 0o644)
    return d


def tls_broker(pki, require_client=True):
    port = gwtest.free_port()
    extra = ("cafile %s/ca.crt\ncertfile %s/server.crt\nkeyfile %s/server.key\nrequire_certificate %s\n"
             % (pki, pki, pki, "true" if require_client else "false"))
    return spb.Broker(port, extra)


def install_certs(pki, ca="ca", folder="/tmp/certs-keys/tolbrin"):
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(pki, ca + ".crt"), os.path.join(folder, "ca.crt"))
    shutil.copy(os.path.join(pki, "client.crt"), os.path.join(folder, "client.crt"))
    shutil.copy(os.path.join(pki, "client.key"), os.path.join(folder, "client.key"))


def tls_sub(pki, port):
    return spb.Subscriber(port, cafile=pki + "/ca.crt", certfile=pki + "/client.crt", keyfile=pki + "/client.key")


def test_tls_with_client_certificate(pki):
    b = tls_broker(pki)
    try:
        install_certs(pki)
        sub = tls_sub(pki, b.port)
        node = start_node(b.port, tolbrin_x509=1, tolbrin_ssl_verify=1, tolbrin_tls_version="tlsv1.2")
        _, _, nb = sub.wait_topic("NBIRTH/node1")
        assert nb.seq == 0
        gwtest.send(1239, report("D", "x", 5, 0))
        sub.wait_topic("DBIRTH/node1/D")
        assert "tls set error" not in node.output()
        sub.close()
    finally:
        b.stop()


def test_tls_certificate_of_another_ca_is_refused(pki):
    b = tls_broker(pki)
    try:
        install_certs(pki, ca="otherca")
        sub = tls_sub(pki, b.port)
        node = start_node(b.port, tolbrin_x509=1)
        wait_for(lambda: failed_attempts(node) >= 1, what="refused connect")
        wait_for(lambda: os.path.exists(CONNECT_FAIL), what="fail flag")
        time.sleep(1)
        assert not [t for t in sub.topics() if "NBIRTH" in t]
        sub.close()
    finally:
        b.stop()


def test_tls_files_missing_never_fall_back_to_clear_text():
    b = spb.Broker(gwtest.free_port())  # a clear-text broker
    try:
        sub = spb.Subscriber(b.port)
        node = start_node(b.port, tolbrin_x509=1)
        wait_log(node, "tls set error")
        wait_for(lambda: os.path.exists(CONNECT_FAIL), what="fail flag")
        t0 = time.monotonic()
        # the reconnect path, paced
        wait_for(lambda: node.output().count("tls set error") >= 2, 10, what="a second attempt")
        assert node.output().count("tls set error") <= paced_limit(t0) + 1
        assert "sending CONNECT" not in node.output()
        assert not [t for t in sub.topics() if "NBIRTH" in t]
        sub.close()
    finally:
        b.stop()


def test_tls_against_system_trust_without_client_certificate(pki):
    b = tls_broker(pki, require_client=False)
    plain = spb.Broker(gwtest.free_port())
    try:
        env = dict(os.environ, SSL_CERT_FILE=pki + "/ca.crt")
        sub = spb.Subscriber(b.port, cafile=pki + "/ca.crt")
        start_node(b.port, env=env, tolbrin_x509=2)
        sub.wait_topic("NBIRTH/node1")
        sub.close()

        # Mode 2 against a clear-text listener: TLS or nothing.
        plain_sub = spb.Subscriber(plain.port)
        gwtest.stop_all()
        node = start_node(plain.port, env=env, tolbrin_x509=2)
        wait_for(lambda: failed_attempts(node) >= 1, what="failed TLS connect")
        time.sleep(1)
        assert not [t for t in plain_sub.topics() if "NBIRTH" in t]
        plain_sub.close()
    finally:
        b.stop()
        plain.stop()
