"""Signed-up SNMP nodes and discovery: sign-up commands against a real
snmpd serving the LLDP and system values, the node files, the kept node
list across a restart, and discovery through the lunrick stand-in."""
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from gwtest import read_file, run, wait_for, write_file  # noqa: E402
from pollkit import peers, Reports  # noqa: E402,F401

INBOX = 1235
NODES = "/tmp/node_entry_info"
IPLIST = "/tmp/.node_iplist"
KEEP = "/etc/config/keep_ips"
LLDP_PASS = os.path.join(os.path.dirname(__file__), "..", "peers", "snmp_lldp_pass.py")


def lldp_snmpd():
    return plant.snmpd(extra="pass .1.0.8802.1.1.2.1 /usr/bin/python3 %s\n" % os.path.abspath(LLDP_PASS))


def agent(mask=127, port=161, keep=False, extra=""):
    settings = ("corvane_snmpagent_en=1\ncorvane_snmpagent_mask=%d\ncorvane_snmpagent_port=%d\n"
                "corvane_snmpagent_keepip=%d\ncorvane_snmpagent_iplist=%s\n%s"
                % (mask, port, 1 if keep else 0, KEEP, extra))
    p = pollkit.corvane([plant.endpoint("tank", type="META", fieldvalue="7", poll="off")], settings=settings,
                        env={"SNMPCONFPATH": snmp_conf()})
    wait_for(lambda: gwtest.queue_exists(INBOX), 15, what="inbox queue")
    return p


def snmp_conf():
    d = "/tmp/snmpconf"
    os.makedirs(d, exist_ok=True)
    write_file(d + "/snmp.conf", "mibs :\ntimeout 1\nretries 0\n")
    return d


def command(cid, value):
    r = run("quessen", "-a", "corvane", "-c", json.dumps({"id": cid, "value": value}), timeout=10)
    assert r.returncode == 0, r


def fields(line):
    return [f.strip('"') for f in line.split('","')]


def node_lines():
    return read_file(NODES).splitlines()


# ------------------------------------------------------------- sign-up

def test_signed_up_node_yields_its_values_and_signs_out():
    port = lldp_snmpd()
    node = "127.0.0.1:%d" % port
    agent()
    r = Reports()
    command("Command_Sing_up", node)
    r.wait_value("Command_Sing_up", "success")
    r.wait_value("Contact", node + ",1", timeout=20)
    r.wait_value("LocSysName", node + ",sw-lab", timeout=20)

    def complete():
        lines = node_lines()
        return len(lines) == 1 and all(fields(lines[0])[3:]) and fields(lines[0])
    f = wait_for(complete, 30, what="all seven values in the node file")
    assert f[0] == node and f[1] == "1" and int(f[2]) >= 1
    assert f[3:6] == ["sw-lab", "Lab switch", "chassis-7"]
    assert "8072" in f[6]  # snmpd's own system object id
    assert "rem-a" in f[7] and "rem-b" in f[7]
    assert "Gi0/1" in f[8] and "Gi0/2" in f[8]
    assert read_file(IPLIST) == node + "\n"

    # The same node again, and an empty value after a reply stood there.
    command("Command_Sing_up", node)
    r.wait_value("Command_Sing_up", "fail")
    command("Command_Sing_up", "")
    r.wait_value("Command_Sing_up", "fail", count=2)
    assert len(node_lines()) == 1

    command("Command_Sing_out", node)
    r.wait_value("Command_Sing_out", "success")
    wait_for(lambda: not os.path.exists(NODES) and not os.path.exists(IPLIST), 10, what="node files removed")
    command("Command_Sing_out", node)
    r.wait_value("Command_Sing_out", "fail")


# A node that never answers, and one no route reaches (the sandbox has
# loopback only: the tools fail at once with "Network is unreachable").
@pytest.mark.parametrize("mask,routed", [(0, True), (126, True), (127, True), (127, False)])
def test_unreachable_node_and_masks(mask, routed):
    s = plant.silent_udp()
    dead = "127.0.0.1:%d" % s.getsockname()[1] if routed else "10.255.255.1"
    agent(mask=mask)
    r = Reports()
    command("Command_Sing_up", dead)
    r.wait_value("Command_Sing_up", "success")
    if mask & 1:
        r.wait_value("Contact", dead + ",0", timeout=20)
        wait_for(lambda: [f[1] for f in map(fields, node_lines()[:1])] == ["0"], 10,
                 what="contact down in the node file")
    else:
        time.sleep(3)  # several passes of the node thread
        assert not r.values("Contact")
    f = fields(wait_for(node_lines, 10, what="node line")[0])
    assert f[0] == dead and f[3:] == [""] * 6
    for name in ("LocChassisId", "LocSysName", "LocSysDesc", "SysOID", "RemChassisId", "RemPortId"):
        assert not r.values(name), name
    assert set(r.values("Contact")) <= {dead + ",0"}
    s.close()


def test_kept_list_survives_a_restart_and_clear_removes_it():
    p = agent(keep=True)
    r = Reports()
    command("Command_Sing_up", "10.9.0.1")
    r.wait_value("Command_Sing_up", "success")
    command("Command_Sing_up", "10.9.0.2")
    r.wait_value("Command_Sing_up", "success", count=2)
    wait_for(lambda: read_file(KEEP) == "10.9.0.1\n10.9.0.2\n", 10, what="kept list")
    p.stop()
    pollkit.started.remove(p)
    write_file(KEEP, "10.9.0.1\n\n10.9.0.2\r\n")
    agent(keep=True)
    wait_for(lambda: read_file(IPLIST) == "10.9.0.1\n10.9.0.2\n", 10, what="both kept nodes back")
    command("Command_Clear", "")
    r.wait_value("Command_Clear", "success")
    wait_for(lambda: not os.path.exists(KEEP) and not os.path.exists(NODES), 10, what="files removed")


# ------------------------------------------------------------ discovery

def lunrick_calls():
    return [json.loads(l) for l in read_file("/tmp/.platform/lunrick.calls").splitlines()]


def test_discovery_of_a_small_range():
    port = lldp_snmpd()
    agent(port=port)
    r = Reports()
    command("Command_Discovery", "127.0.0.1-127.0.0.2")
    r.wait_value("Command_Discovery", "127.0.0.1", timeout=20)
    assert lunrick_calls() == [["public", str(port)]]
    wait_for(lambda: not os.path.exists("/var/run/lunrick.pid"), 10, what="run over")
    # A malformed range sets no reply: nothing more is published for it.
    command("Command_Discovery", "no range")
    command("Discovery_check", "")
    r.wait_value("Discovery_check", "success")
    assert r.values("Command_Discovery") == ["127.0.0.1"]
    assert len(lunrick_calls()) == 1


def test_busy_discovery_and_interrupt():
    os.makedirs("/etc/config/platform", exist_ok=True)
    write_file("/etc/config/platform/lunrick.kv", "delay=1\n")
    agent()
    r = Reports()
    command("Command_Discovery", "10.0.0.1-10.0.0.30")
    wait_for(lambda: os.path.exists("/var/run/lunrick.pid"), 10, what="discovery running")
    command("Discovery_check", "")
    r.wait_value("Discovery_check", "busy")
    list_before = read_file("/tmp/.snmp_discovery_ip_list")
    command("Command_Discovery", "10.0.1.1-10.0.1.2")
    r.wait_value("Command_Discovery", "busy")
    assert read_file("/tmp/.snmp_discovery_ip_list") == list_before
    command("Command_Interrupt", "Command_Discovery")
    r.wait_value("Command_Interrupt", "success", timeout=15)
    assert not os.path.exists("/var/run/lunrick.pid")
    assert "interrupted" in read_file("/etc/config/platform/lunrick.kv")
    assert len(lunrick_calls()) == 1
    # Left-over list: the last run did not end well.
    command("Discovery_check", "")
    r.wait_value("Discovery_check", "fail")


def test_huge_or_malformed_range_starts_nothing():
    agent()
    r = Reports()
    command("Command_Discovery", "0.0.0.0-255.255.255.255")
    r.wait_value("Command_Discovery", "fail")
    command("Command_Discovery", "10.0.0.1;reboot-10.0.0.2")
    command("Discovery_check", "")
    r.wait_value("Discovery_check", "success")
    # The "fail" went out once; the malformed range that followed got no
    # reply, so neither it nor the old "fail" was published again.
    assert r.values("Command_Discovery") == ["fail"]
    assert not os.path.exists("/tmp/.snmp_discovery_ip_list")
    assert not os.path.exists("/tmp/.platform/lunrick.calls")
