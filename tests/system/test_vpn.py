"""VPN commands reaching a running corvane: the gateway tools asked through
their stand-ins (each records its arguments), the client bundle fetched
from a local HTTP server and installed, the pairing flags, no secret in
any log or syslog record; and a BLE end-point's gatttool line."""
import io
import json
import os
import signal
import subprocess
import sys
import tarfile
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
from pollkit import SANITIZER_MARKS  # noqa: E402
from gwtest import read_file, send, touch, wait_for, write_file  # noqa: E402

INBOX = 1235
CALLS = "/tmp/.platform"
WWW = "/tmp/www"
SAVED_CONF = "/mnt/config/config/norvista/openvpn_client.conf"
LIVE_CONF = "/etc/openvpn/openvpn_client.conf"
SECRETS = ("S3cr3t-pa55", "K3Y-4p1")


def calls(tool):
    try:
        with open(os.path.join(CALLS, tool + ".calls")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def agent_log():
    return read_file("/var/log/iotlog")


@pytest.fixture
def agent():
    """corvane with three channels (sync mode) and its full log level."""
    touch("/tmp/corvane_log")
    ep = plant.write_endpoints("/tmp/vpn_ep.xml", [plant.endpoint("meta1", type="META", fieldvalue="x")])
    write_file("/tmp/corvane.conf", "corvane_sync=1\n")
    p = gwtest.start("corvane", "-c", ep, "-C", "/tmp/corvane.conf", "-i", "100", "-t", "50")
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox queue")
    write_file("/tmp/corvane_level", "9\n")
    p.send_signal(signal.SIGUSR1)
    wait_for(lambda: "change level:9" in agent_log(), 15, what="log level 9")
    yield p
    p.stop()
    out = p.output()
    assert not [m for m in SANITIZER_MARKS if m in out], out[-4000:]


def command(obj):
    send(INBOX, json.dumps(obj))


def settle(cond, what, timeout=10):
    """Waits for cond, then a little longer so that a repeated action
    would have shown too."""
    wait_for(cond, timeout, what=what)
    time.sleep(0.5)


# ------------------------------------------------------------ tool commands

def test_register_sets_keys_and_restarts_without_leaking_secrets(agent, syslog):
    hostile = 'a"b $(touch /tmp/pwned) `id` ;x'
    command({"id": "Command_VPN_Register", "url": "mqtt.example:8883", "clientid": "gw-7",
             "apikey": SECRETS[1], "user": hostile, "passwd": SECRETS[0], "pubtopic": "up/7",
             "subtopic": "down/7"})
    settle(lambda: calls("sys_corvane"), "service restart")
    assert calls("ranvel") == [["set", "system", "corvane_address", "mqtt.example:8883"],
                               ["set", "system", "corvane_clientid", "gw-7"],
                               ["set", "system", "corvane_usr", hostile],
                               ["set", "system", "corvane_passwd", SECRETS[0]],
                               ["set", "system", "corvane_pubtopic", "up/7"],
                               ["set", "system", "corvane_subtopic", "down/7"]]
    assert calls("sys_corvane") == [["restart"]]
    assert not os.path.exists("/tmp/pwned")
    # The same command through quessen (routed to zvagent's queue): its log
    # and syslog note carry no secret either.
    text = json.dumps({"id": "Command_VPN_Register", "apikey": SECRETS[1], "passwd": SECRETS[0]})
    r = gwtest.run("quessen", "-c", text, timeout=10)
    assert r.returncode == 0, r
    wait_for(lambda: syslog.texts(), 15, what="quessen's syslog note")
    logs = [agent_log(), read_file("/var/log/quessenlog"), agent.output(), r.stdout.decode(), r.stderr.decode()]
    logs += syslog.texts()
    for secret in SECRETS:
        assert not [t for t in logs if secret in t], secret


def test_register_without_apikey_changes_nothing(agent):
    command({"id": "Command_VPN_Register", "url": "u", "clientid": "c", "user": "u", "passwd": "p",
             "pubtopic": "a", "subtopic": "b"})
    settle(lambda: "parse apikey error" in agent_log(), "parse error")
    assert calls("ranvel") == [] and calls("sys_corvane") == []


@pytest.mark.parametrize("enable,last", [("on", "restart"), ("On", "stop"), ("off", "stop")])
def test_parameter_sets_network_keys_then_drives_the_client(agent, enable, last):
    command({"id": "Command_VPN_Parameter", "cli_en": enable, "cli_serverip": "10.8.0.1",
             "cli_port": 1194, "cli_iface": "tun0", "cli_proto": "udp", "cli_cipher": "AES-256-GCM",
             "cli_zo": "no"})
    settle(lambda: len(calls("ostrav")) >= 2, "client %s" % last)
    assert calls("ranvel") == [["set", "network", k, v] for k, v in (
        ("openvpn_cli_en", enable), ("openvpn_server_ip", "10.8.0.1"), ("openvpn_cli_port", "1194"),
        ("openvpn_cli_iface", "tun0"), ("openvpn_cli_proto", "udp"),
        ("openvpn_cli_cipher", "AES-256-GCM"), ("openvpn_cli_lzo", "no"))]
    assert calls("ostrav") == [["renewconf", "client"], [last, "client"]]
    assert "/usr/sbin/ostrav %s client\n" % last in agent_log()


def test_each_command_acts_once_across_three_channels(agent):
    for i in range(3):
        command({"id": "Command_VPN_Connect", "commname": "c%d" % i})
    command({"id": "Command_VPN_Disconnect", "commname": "c"})
    settle(lambda: len(calls("ostrav")) >= 4, "four remote-access calls", timeout=15)
    assert calls("ostrav") == [["start", "remoteaccess"]] * 3 + [["stop", "remoteaccess"]]
    assert agent_log().count("do_vpn_cmd_connect") == 3
    state = subprocess.run(["/usr/sbin/ostrav", "status", "remoteaccess"], capture_output=True, text=True)
    assert state.stdout == "stopped\n"


def test_pairing_flags(agent):
    touch("/tmp/.pair_connecting")
    os.symlink("/tmp/victim", "/tmp/.zv_bind_info")
    command({"id": "Command_VPN_Connected", "commname": "c"})
    command({"id": "Command_VPN_BindReady", "value": "true"})
    command({"id": "Command_VPN_BindInfo", "value": "site 4"})
    settle(lambda: "do_vpn_cmd_bind_info" in agent_log(), "bind info")
    assert os.path.isfile("/tmp/.pair_connected") and not os.path.exists("/tmp/.pair_connecting")
    assert os.path.isfile("/tmp/.zv_bind_ready")
    assert not os.path.islink("/tmp/.zv_bind_info") and read_file("/tmp/.zv_bind_info") == "site 4"
    assert not os.path.exists("/tmp/victim")

    command({"id": "Command_VPN_Disconnected", "commname": "c"})
    command({"id": "Command_VPN_BindReady", "value": "false"})
    settle(lambda: "do_vpn_cmd_bind_ready" in agent_log().split("do_vpn_cmd_disconnect_stat")[-1],
           "flags removed")
    assert not os.path.exists("/tmp/.pair_connected")
    assert not os.path.exists("/tmp/.zv_bind_ready")


# ---------------------------------------------------------------- the bundle

class WebServer:
    """python's http.server over WWW on a free loopback port; its request
    log tells which paths were asked for."""

    def __init__(self):
        os.makedirs(WWW, exist_ok=True)
        self.port = gwtest.free_port()
        self.log = open("/tmp/www.log", "w")
        self.p = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(self.port), "--bind",
                                   "127.0.0.1", "--directory", WWW], stdout=self.log, stderr=self.log)
        wait_for(self._up, 10, what="web server")

    def _up(self):
        import socket
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def requests(self):
        return [l for l in read_file("/tmp/www.log").splitlines() if '"GET ' in l]

    def stop(self):
        self.p.terminate()
        self.p.wait(5)
        self.log.close()


@pytest.fixture
def web():
    os.makedirs("/etc/openvpn", exist_ok=True)
    for path in (SAVED_CONF, LIVE_CONF):
        if os.path.exists(path):
            os.unlink(path)
    w = WebServer()
    yield w
    w.stop()


def bundle(name, members):
    """Members: name -> bytes for a file, or ("link", target) for a
    symbolic link."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for member, data in members.items():
            info = tarfile.TarInfo(member)
            if isinstance(data, tuple):
                info.type, info.linkname = tarfile.SYMTYPE, data[1]
                t.addfile(info)
                continue
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    with open(os.path.join(WWW, name), "wb") as f:
        f.write(buf.getvalue())


def getkey(url, filename="vpn.tar.gz", confname="client.conf"):
    command({"id": "Command_VPN_Getkey", "commname": "c", "url": url, "filename": filename,
             "confname": confname})


def test_getkey_installs_the_bundle(agent, web):
    conf = b"client\nremote vpn.example 1194\n"
    bundle("vpn.tar.gz", {"client.conf": conf, "ca.crt": b"CA"})
    getkey(web.url("vpn.tar.gz"))
    settle(lambda: "remove /tmp/.vpn_bundle." in agent_log(), "install steps")
    with open(SAVED_CONF, "rb") as f:
        assert f.read() == conf
    with open(LIVE_CONF, "rb") as f:
        assert f.read() == conf
    assert not os.path.exists("/tmp/vpn.tar.gz") and not os.path.exists("/tmp/client.conf")
    assert not os.path.exists("/tmp/ca.crt")
    log = agent_log()
    assert "do_vpn_cmd_getkey" in log
    assert "/usr/bin/wget -q -T 20 -t 2 -O /tmp/.vpn_bundle." in log
    assert "-- %s\n" % web.url("vpn.tar.gz") in log
    assert len(web.requests()) == 1
    assert not [n for n in os.listdir("/tmp") if n.startswith(".vpn_bundle.")]


def test_getkey_bundle_plants_no_file_beside_the_agents_flags(agent, web):
    conf = b"client\n"
    bundle("vpn.tar.gz", {"client.conf": conf, "upgrading.lock": b"", "com2ip.conf": b"tcp4101:port9\n",
                          ".pair_connected": b"", "ca.crt": b"CA"})
    getkey(web.url("vpn.tar.gz"))
    settle(lambda: os.path.exists(LIVE_CONF) and not [n for n in os.listdir("/tmp") if n.startswith(".vpn_bundle.")],
           "configuration installed")
    with open(LIVE_CONF, "rb") as f:
        assert f.read() == conf
    for planted in ("upgrading.lock", "com2ip.conf", ".pair_connected", "ca.crt"):
        assert not os.path.lexists(os.path.join("/tmp", planted)), planted
    assert not [n for n in os.listdir("/tmp") if n.startswith(".vpn_bundle.")]
    # The receiver goes on handling commands.
    command({"id": "Command_VPN_Connect", "commname": "c"})
    wait_for(lambda: calls("ostrav") == [["start", "remoteaccess"]], 10, what="the next command handled")


# Each refusal with the line that says why.
GETKEY_FAILURES = {
    "404": "getkey: download failed(8)",
    "empty": "getkey: download failed(0)",
    "not_a_bundle": "getkey: bundle refused, not a readable archive(2)",
    "conf_missing": "getkey: no client.conf in the bundle(0)",
    "conf_link": "getkey: no client.conf in the bundle(0)",
    "climbing_member": "getkey: bundle refused, member ../evil.conf climbs out of the folder",
}


@pytest.mark.parametrize("case", sorted(GETKEY_FAILURES))
def test_getkey_failure_installs_no_stale_or_planted_file(agent, web, case):
    # Left from earlier, or planted: neither may become the configuration.
    write_file("/tmp/client.conf", "planted\n")
    if case == "empty":
        write_file(os.path.join(WWW, "vpn.tar.gz"), "")
    elif case == "not_a_bundle":
        write_file(os.path.join(WWW, "vpn.tar.gz"), "<html>login</html>\n")
    elif case == "conf_missing":
        bundle("vpn.tar.gz", {"other.conf": b"x"})
    elif case == "conf_link":
        bundle("vpn.tar.gz", {"client.conf": ("link", "/tmp/client.conf")})
    elif case == "climbing_member":
        bundle("vpn.tar.gz", {"client.conf": b"client\n", "../evil.conf": b"x"})
    getkey(web.url("vpn.tar.gz" if case != "404" else "missing.tar.gz"))
    settle(lambda: "getkey: " in agent_log(), "refusal")
    assert GETKEY_FAILURES[case] + "\n" in agent_log()
    assert not os.path.exists(SAVED_CONF) and not os.path.exists(LIVE_CONF)
    assert not [n for n in os.listdir("/tmp") if n.startswith(".vpn_bundle.")]
    assert not os.path.exists("/tmp/evil.conf")
    assert len(web.requests()) == 1


def test_getkey_refuses_names_and_urls_before_downloading(agent, web):
    bundle("vpn.tar.gz", {"client.conf": b"c"})
    good = web.url("vpn.tar.gz")
    for url, filename, confname in [(good, "", "client.conf"), (good, "vpn.tar.gz", ""),
                                    (good, "../etc/x", "client.conf"), (good, "vpn.tar.gz", "../../etc/shadow"),
                                    ("-O/etc/passwd " + good, "vpn.tar.gz", "client.conf"),
                                    ("file:///etc/passwd", "vpn.tar.gz", "client.conf"),
                                    ("--execute=x", "vpn.tar.gz", "client.conf")]:
        getkey(url, filename, confname)
    settle(lambda: agent_log().count("getkey: ") >= 7, "seven refusals")
    assert web.requests() == []
    assert "do_vpn_cmd_getkey" not in agent_log()
    assert not os.path.exists(SAVED_CONF) and not os.path.exists(LIVE_CONF)


# ----------------------------------------------------------------------- BLE

def test_ble_endpoint_logs_its_gatttool_line():
    touch("/tmp/corvane_log")
    ep = plant.write_endpoints("/tmp/ble_ep.xml", [
        plant.endpoint("ble1", type="BLE", serial="hci0", ip="AA:BB:CC:DD:EE:FF", port=0, funccode=3,
                       deviceid=1, addrstart=0, datalength="1")])
    p = gwtest.start("corvane", "-c", ep, "-i", "100", "-t", "50")
    line = "/usr/bin/gatttool -i hci0 -b AA:BB:CC:DD:EE:FF --char-write-req -a 0x001e -n 010300000001840A\n"
    wait_for(lambda: line in agent_log(), 15, what="gatttool line")
    p.stop()
