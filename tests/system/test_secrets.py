"""Passwords and SNMP communities planted in every input of the gateway
(agent commands, the custom SNMP command, a Sparkplug command through
tolbrin, CoAP resources read by havrel, VPN and firmware URLs) never show
in a log file, a syslog record or a program's output, with the agent at
its fullest log level; the tools and devices still get them whole."""
import io
import json
import os
import signal
import sys
import tarfile

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import read_file, run, touch, wait_for, write_file  # noqa: E402
from test_havrel import CoapServer, havrel_args  # noqa: E402
from test_tolbrin import ncmd, pub, settings_file  # noqa: E402

sys.path.insert(0, gwtest.PEERS)
import plant  # noqa: E402
from pollkit import SANITIZER_MARKS  # noqa: E402

SECRET = "S3cretPw"
WWW = "/tmp/www"


def quessen(obj):
    r = run("quessen", "-a", "corvane", "-c", json.dumps(obj), timeout=10)
    assert r.returncode == 0, r
    return r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def log_files():
    """Every file under /var/log (agent and bridge logs, save logs)."""
    found = {}
    for folder, _, names in os.walk("/var/log"):
        for name in names:
            path = os.path.join(folder, name)
            found[path] = read_file(path)
    return found


def bundle(path):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        info = tarfile.TarInfo("client.conf")
        info.size = 7
        t.addfile(info, io.BytesIO(b"client\n"))
    write_file(path, buf.getvalue())


def test_no_planted_secret_in_any_log(broker, sub, syslog):
    os.makedirs(WWW, exist_ok=True)
    bundle(WWW + "/vpn.tar.gz")
    web_port = plant.free_port()
    plant.spawn([gwtest.PY, "-m", "http.server", "--bind", "127.0.0.1", "--directory", WWW, str(web_port)])
    plant.wait_tcp(web_port)
    web = "http://user:%s@127.0.0.1:%d" % (SECRET, web_port)

    coap = CoapServer()
    coap.put("/cmd/a", '{"id":"tank","value":"%s/x","passwd":"%s"}\n' % (web, SECRET))
    write_file("/tmp/coapsubscribe.conf", "tank,%s\nother,coap://user:%s@127.0.0.1:%d/cmd/b\n"
               % (coap.uri("/cmd/a"), SECRET, coap.port))
    programs = [coap.p]

    programs.append(gwtest.start("tolbrin", "-c", settings_file(broker.port)))
    sub.wait_topic("spBv1.0/G1/NBIRTH/node1")
    wait_for(lambda: "Subscribed" in programs[-1].output(), what="tolbrin subscribed")
    programs.append(gwtest.start("havrel", *havrel_args(coap.port, t=100, s=200)))

    touch("/tmp/corvane_log")
    ep = plant.write_endpoints("/tmp/secrets_ep.xml", [
        plant.endpoint("tank", type="META", fieldvalue="7"),
        plant.endpoint("fetch", type="CUST", trigger="printf '%s/cust'" % web, datatype=105),
        # An SNMP community is a credential too; no agent answers here.
        plant.endpoint("walk", type="SNMP", oid="1.3.6.1.2.1.1.5.0", port=plant.free_port(), cmmstr_r=SECRET,
                       cmmstr_w=SECRET, datatype=105)])
    # Three channels, as the VPN commands need; reports of output kind 1,
    # which tolbrin files; save logs on; the SNMP-agent end-points (among
    # them the custom SNMP command's), with a community of their own.
    snmp_port = plant.snmpd(community=SECRET)
    write_file("/tmp/corvane.conf", "corvane_sync=1\ncorvane_snmpagent_en=1\ncorvane_snmpagent_cmmstr_r=%s\n"
               % SECRET)
    corvane = gwtest.start("corvane", "-c", ep, "-C", "/tmp/corvane.conf", "-i", "100", "-t", "50", "-l", "1",
                           "-d", "1")
    programs.append(corvane)
    wait_for(lambda: gwtest.queue_exists(1235), 15, what="agent inbox")
    # havrel may have made the inbox: the pid file tells the agent holds
    # its signals (SIGUSR1 would end it before).
    wait_for(lambda: os.path.exists("/var/run/corvane.pid"), 15, what="pid file")
    write_file("/tmp/corvane_level", "9\n")
    corvane.send_signal(signal.SIGUSR1)
    wait_for(lambda: "change level:9" in read_file("/var/log/iotlog"), 15, what="agent log level 9")

    vpn = [{"id": "Command_VPN_Register", "url": web, "clientid": "gw", "apikey": SECRET, "user": "u",
            "passwd": SECRET, "pubtopic": "up", "subtopic": "down"},
           {"id": "Command_VPN_Getkey", "commname": "c", "url": web + "/vpn.tar.gz",
            "filename": "vpn.tar.gz", "confname": "client.conf"}]
    # quessen hands VPN commands to the VPN agent's queue: the agent gets
    # them straight.
    outputs = [quessen(cmd) for cmd in vpn]
    for cmd in vpn:
        gwtest.send(1235, json.dumps(cmd))
    outputs += [quessen({"id": "Command_System", "value": "upgradefw=%s/missing.bin" % web}),
                quessen({"id": "tank", "value": "1", "passwd": SECRET})]
    # The custom SNMP command's communities; snmpd answers only to the
    # right one. Once more straight to the agent, spelled oddly, for
    # another value.
    snmp_cmd = {"id": "Command_SNMPCust", "ip": "127.0.0.1:%d" % snmp_port, "port": "161",
                "oid": "1.3.6.1.2.1.1.5.0", "read_community": SECRET, "write_community": SECRET}
    outputs.append(quessen(snmp_cmd))
    gwtest.send(1235, "{'id':'Command_SNMPCust', 'ip':'127.0.0.1:%d', 'port':'161', 'oid':'1.3.6.1.4.1.99999.1.0',"
                " \"read\\u005fcommunity\" /* r */ : '%s', 'write_community':\t\"%s\"}" % (snmp_port, SECRET, SECRET))
    write_file("/tmp/secrets_cmds.txt", '{"id":"tank","value":"2","password":"%s"}\n' % SECRET)
    r = run("quessen", "-a", "corvane", "-b", "/tmp/secrets_cmds.txt", timeout=10)
    assert r.returncode == 0, r
    outputs.append(r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"))
    pub(broker.port, "spBv1.0/G1/DCMD/node1/DEV1", ncmd(
        'metrics { name: "cmd/Command_System" datatype: 12 string_value: "upgradefw=%s/dcmd.bin" }\n'
        'metrics { name: "cmd/tank" datatype: 12 string_value: "{\\"passwd\\":\\"%s\\"}" }\n'
        'metrics { name: "cmd/Command_SNMPCust" datatype: 12 string_value: "{\\"read_community\\":\\"%s\\"}" }'
        % (web, SECRET, SECRET)))

    # Every line that would show a secret was written (the leak check below
    # says whether masked).
    agent_log = lambda: read_file("/var/log/iotlog")  # noqa: E731
    wait_for(lambda: agent_log().count("custcmd:upgradefw=http://") >= 2, 30, what="both upgrade commands traced")
    wait_for(lambda: "remove /tmp/.vpn_bundle." in agent_log(), 30, what="bundle installed")
    wait_for(lambda: '"fieldname": "fetch", "value": "http:' in agent_log(), 15, what="CUST output")
    wait_for(lambda: "[name:walk trigger:" in agent_log(), 30, what="SNMP trace")
    wait_for(lambda: "handle msg:{'id':'Command_SNMPCust'" in agent_log()
             and 'handle msg:{"id": "Command_SNMPCust"' in agent_log(), 15, what="SNMP commands handled")
    wait_for(lambda: 'msgid_snd success:{"id":"tank"' in programs[2].output(), 15, what="havrel's forward")
    wait_for(lambda: "value:http://" in programs[1].output(), 15, what="tolbrin's report line")
    wait_for(lambda: "id:Command_SNMPCust value:plant-1 " in programs[1].output()
             and "id:Command_SNMPCust value:77 " in programs[1].output(), 30, what="both SNMP commands answered")
    assert "Read the Metric string_value! upgradefw=http://" in programs[1].output()
    syslog.wait_for("meskar received")
    syslog.wait_for("sync subtopic:")
    syslog.wait_for("corvane_publish")
    # The tools and the device side still get the secrets as sent.
    assert SECRET in read_file("/tmp/.platform/ranvel.calls")

    corvane.stop()
    for p in programs:
        p.stop()
    texts = dict(log_files())
    texts.update({"syslog %d" % i: t for i, t in enumerate(syslog.texts())})
    texts.update({"output of %s" % p.argv[0]: p.output() for p in programs})
    texts.update({"quessen %d" % i: t for i, t in enumerate(outputs)})
    assert "/var/log/iotlog" in texts and any(k.startswith("/var/log/save") for k in texts), sorted(texts)
    leaks = {where: [l for l in t.splitlines() if SECRET in l][:3] for where, t in texts.items() if SECRET in t}
    assert not leaks, "\n".join("%s: %s" % (where, lines) for where, lines in sorted(leaks.items()))
    bad = [p.argv[0] for p in programs if any(m in p.output() for m in SANITIZER_MARKS)]
    assert not bad, bad
