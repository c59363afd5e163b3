"""Passwords and SNMP communities planted in every input of the gateway
(agent commands, the custom SNMP command, a Sparkplug command through
tolbrin, CoAP resources read by havrel, VPN and firmware URLs) never show
in a log file, a syslog record or a program's output, with the agent at
its fullest log level; the tools, devices and web servers still get them
whole. A table of URL password shapes goes through every command that
makes wget fetch a URL."""
import base64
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


def web_server(record="/tmp/web_auth.jsonl"):
    """The web server of the downloads: asks for Basic credentials and
    records those it gets (auth_http.py); serves WWW. Its port."""
    port = plant.free_port()
    plant.spawn([gwtest.PY, os.path.join(gwtest.PEERS, "auth_http.py"), str(port), record, WWW])
    plant.wait_tcp(port)
    return port


def web_credentials(record="/tmp/web_auth.jsonl"):
    """{path: [user:password as the server got it, ...]}."""
    got = {}
    for line in read_file(record).splitlines():
        r = json.loads(line)
        got.setdefault(r["path"], []).append(base64.b64decode(r["auth"]).decode("utf-8", "surrogateescape"))
    return got


def start_agent(endpoints):
    """corvane with three channels (the VPN commands need them), reports of
    output kind 1, save logs on and its fullest log level."""
    touch("/tmp/corvane_log")
    ep = plant.write_endpoints("/tmp/secrets_ep.xml", endpoints)
    corvane = gwtest.start("corvane", "-c", ep, "-C", "/tmp/corvane.conf", "-i", "100", "-t", "50", "-l", "1",
                           "-d", "1")
    wait_for(lambda: gwtest.queue_exists(1235), 15, what="agent inbox")
    # havrel may have made the inbox: the pid file tells the agent holds
    # its signals (SIGUSR1 would end it before).
    wait_for(lambda: os.path.exists("/var/run/corvane.pid"), 15, what="pid file")
    write_file("/tmp/corvane_level", "9\n")
    corvane.send_signal(signal.SIGUSR1)
    wait_for(lambda: "change level:9" in read_file("/var/log/iotlog"), 15, what="agent log level 9")
    return corvane


def shown_texts(programs, outputs, syslog):
    """Every text a person could read afterwards: log files, syslog
    records, the programs' and quessen's outputs."""
    texts = dict(log_files())
    texts.update({"syslog %d" % i: t for i, t in enumerate(syslog.texts())})
    texts.update({"output of %s" % p.argv[0]: p.output() for p in programs})
    texts.update({"quessen %d" % i: t for i, t in enumerate(outputs)})
    assert "/var/log/iotlog" in texts and any(k.startswith("/var/log/save") for k in texts), sorted(texts)
    return texts


def leaks(texts, needles):
    return {"%s in %s" % (n, where): [l for l in t.splitlines() if n in l][:3]
            for where, t in texts.items() for n in needles if n in t}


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
    web_port = web_server()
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

    # The SNMP-agent end-points (among them the custom SNMP command's),
    # with a community of their own.
    snmp_port = plant.snmpd(community=SECRET)
    write_file("/tmp/corvane.conf", "corvane_sync=1\ncorvane_snmpagent_en=1\ncorvane_snmpagent_cmmstr_r=%s\n"
               % SECRET)
    corvane = start_agent([
        plant.endpoint("tank", type="META", fieldvalue="7"),
        plant.endpoint("fetch", type="CUST", trigger="printf '%s/cust'" % web, datatype=105),
        # An SNMP community is a credential too; no agent answers here.
        plant.endpoint("walk", type="SNMP", oid="1.3.6.1.2.1.1.5.0", port=plant.free_port(), cmmstr_r=SECRET,
                       cmmstr_w=SECRET, datatype=105)])
    programs.append(corvane)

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
    # The tools, the device side and the web server still get the secrets
    # as sent.
    assert SECRET in read_file("/tmp/.platform/ranvel.calls")
    assert web_credentials().get("/vpn.tar.gz", [])[:1] == ["user:" + SECRET]

    corvane.stop()
    for p in programs:
        p.stop()
    found = leaks(shown_texts(programs, outputs, syslog), [SECRET])
    assert not found, "\n".join("%s: %s" % kv for kv in sorted(found.items()))
    bad = [p.argv[0] for p in programs if any(m in p.output() for m in SANITIZER_MARKS)]
    assert not bad, bad


# ------------------------------------------------ URL password shapes

USER = "fwUs3r"
# Password shapes, each between two markers of its own: the password's
# core, its spelling in a JSON string where that is not the plain escape,
# and whether wget takes credentials from such a URL (it ends the user
# information at the first '@' and sees a bad port after a '['). wget sends
# the others as they are, "%40" decoded to '@'.
# The longest a command's URL may be (255 characters) with this password.
LONG = "".join(" \"<>|{}`\t\\^';:%40" for _ in range(11))
SHAPES = [(c, None, True) for c in (" ", '"', "<", ">", "|", "{", "}", "`", "\t", "\\", "^", "'", ";", ":", "\n",
                                     "\u00e4", "%40", " a b ", LONG)] + [
    ("@", None, False), ("[", None, False),
    (" ", "\\u0020", True), ('"', "\\u0022", True), ("@", "\\u0040", False), (" @", "\\u0020\\u0040", False),
]


def shape_password(i, core):
    return "Pw%02dA%sZq%02dB" % (i, core, i)


def json_spelling(i, core, spelled):
    return "Pw%02dA%sZq%02dB" % (i, spelled or json.dumps(core, ensure_ascii=False)[1:-1], i)


def text_format(s):
    """s as a string of protobuf text format."""
    out = ""
    for b in s.encode("utf-8"):
        c = chr(b)
        out += "\\" + c if c in "\\\"'" else c if 32 <= b < 127 else "\\%03o" % b
    return out


def test_url_password_shapes_delivered_and_never_shown(broker, sub, syslog):
    os.makedirs(WWW, exist_ok=True)
    port = web_server()
    host = "127.0.0.1:%d" % port
    programs = [gwtest.start("tolbrin", "-c", settings_file(broker.port))]
    sub.wait_topic("spBv1.0/G1/NBIRTH/node1")
    wait_for(lambda: "Subscribed" in programs[0].output(), what="tolbrin subscribed")
    write_file("/tmp/corvane.conf", "corvane_sync=1\n")
    corvane = start_agent([plant.endpoint("tank", type="META", fieldvalue="7")])
    programs.append(corvane)
    agent_log = lambda: read_file("/var/log/iotlog")  # noqa: E731

    outputs, expected, ran = [], {}, {"upgradefw": 0, "getkey": 0}

    def fetched(kind, path, password, delivered):
        """Waits for the download to end (every one fails: the server has
        no such file), and notes what the server must have got."""
        ran[kind] += 1
        wait_for(lambda: agent_log().count("%s: download failed(" % kind) >= ran[kind], 30,
                 what="%s of %s" % (kind, path))
        expected[path] = ["%s:%s" % (USER, password.replace("%40", "@"))] if delivered else []

    shapes = list(enumerate(SHAPES))
    for i, (core, spelled, delivered) in shapes:
        password, spelling = shape_password(i, core), json_spelling(i, core, spelled)
        # The firmware command through quessen, in JSON ...
        path = "/fw/%d.bin" % i
        r = run("quessen", "-a", "corvane", "-c", '{"id":"Command_System","value":"upgradefw=http://%s:%s@%s%s"}'
                % (USER, spelling, host, path), timeout=10)
        assert r.returncode == 0, r
        outputs.append(r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace"))
        fetched("upgradefw", path, password, delivered)
        # ... and as a Sparkplug command through tolbrin (no JSON there:
        # the password as it is).
        if not spelled:
            path = "/dcmd/%d.bin" % i
            pub(broker.port, "spBv1.0/G1/DCMD/node1/DEV1", ncmd(
                'metrics { name: "cmd/Command_System" datatype: 12 string_value: "%s" }'
                % text_format("upgradefw=http://%s:%s@%s%s" % (USER, password, host, path))))
            fetched("upgradefw", path, password, delivered)
        # The VPN bundle, straight to the agent.
        path = "/vpn/%d.tar.gz" % i
        gwtest.send(1235, '{"id":"Command_VPN_Getkey","commname":"c","url":"http://%s:%s@%s%s",'
                    '"filename":"vpn.tar.gz","confname":"client.conf"}' % (USER, spelling, host, path))
        fetched("getkey", path, password, delivered)

    got = web_credentials()
    wrong = {p: (got.get(p, []), want) for p, want in expected.items() if got.get(p, []) != want}
    assert not wrong, "\n".join("%r: got %r, sent %r" % (p, g, w) for p, (g, w) in sorted(wrong.items()))
    # Every URL was shown, masked.
    assert agent_log().count("custcmd:upgradefw=http://***@%s/" % host) == ran["upgradefw"]
    assert programs[0].output().count("string_value! upgradefw=http://***@%s/dcmd/" % host) == \
        sum(1 for _, spelled, _ in SHAPES if not spelled)

    corvane.stop()
    for p in programs:
        p.stop()
    # No part of a password, nor the user name, anywhere.
    needles = [USER] + ["Pw%02dA" % i for i, _ in shapes] + ["Zq%02dB" % i for i, _ in shapes]
    found = leaks(shown_texts(programs, outputs, syslog), needles)
    assert not found, "\n".join("%s: %s" % kv for kv in sorted(found.items()))
    bad = [p.argv[0] for p in programs if any(m in p.output() for m in SANITIZER_MARKS)]
    assert not bad, bad
