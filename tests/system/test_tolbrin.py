"""tolbrin against a real mosquitto broker: start-up, files, births, data,
deaths and commands, checked with an independent protobuf decoder."""
import contextlib
import fractions
import json
import math
import os
import signal
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import wait_for, read_file, write_file, touch  # noqa: E402

sys.path.insert(0, gwtest.PEERS)
import sparkplug_sub as spb  # noqa: E402

PID = "/var/run/tolbrin.pid"
PID2 = "/var/run/tolbrinig.pid"
CONNECTED = "/tmp/.tolbrin_connected"
CONNECT_FAIL = "/tmp/.tolbrin_connect_fail"
CONF = "/etc/config/tolbrin.conf"


def report(id_, fieldname, value, data_type, alive=1):
    """A value report in the agent's layout of output kinds 1, 4 and 5."""
    members = [("id", json.dumps(id_)), ("fieldname", json.dumps(fieldname)),
               ("value", value if isinstance(value, str) else json.dumps(value)),  # str: raw JSON
               ("data_type", str(data_type)), ("alive", str(alive))]
    return "[ { " + ", ".join('"%s": %s' % kv for kv in members) + " } ]"


def settings_file(port, **extra):
    lines = {"tolbrin_address": "127.0.0.1", "tolbrin_port": str(port), "tolbrin_groupid": "G1",
             "tolbrin_clientid": "node1", "tolbrin_pubtopic": "plant", "tolbrin_subtopic": "cmd",
             "dev_name": "gw-01"}
    lines.update({k: str(v) for k, v in extra.items()})
    write_file(CONF, "".join("%s=%s\n" % kv for kv in lines.items()))
    return CONF


_nodes = []


def start_tolbrin(*args, env=None):
    p = gwtest.start("tolbrin", *args, env=env)
    _nodes.append(p)
    return p


def start_node(port, *args, env=None, **extra):
    return start_tolbrin("-c", settings_file(port, **extra), *args, env=env)


@pytest.fixture(autouse=True)
def no_sanitizer_reports():
    """Races and memory errors found in tolbrin fail the test."""
    _nodes.clear()
    yield
    for p in _nodes:
        p.stop()
    bad = [p.output() for p in _nodes if "Sanitizer" in p.output()]
    _nodes.clear()
    assert not bad, bad[0][-6000:]


def wait_log(prog, text, timeout=10):
    return wait_for(lambda: text in prog.output(), timeout, what="log %r" % text)


@contextlib.contextmanager
def held(prog):
    """Keeps prog stopped while the block runs: a client that must be
    subscribed before the node (re)connects gets there first, however
    slowly it starts."""
    prog.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        prog.send_signal(signal.SIGCONT)


def test_births_on_connect_and_for_new_device(broker, sub):
    node = start_node(broker.port)
    _, raw, nb = sub.wait_topic("spBv1.0/G1/NBIRTH/node1")
    assert nb.seq == 0
    assert [(m.name, m.datatype, m.string_value) for m in nb.metrics] == [("id", 12, "gw-01")]
    assert "1 {" in spb.decode_raw(raw) or "1: " in spb.decode_raw(raw)
    wait_for(lambda: os.path.exists(CONNECTED), what="connected flag")
    assert not os.path.exists(CONNECT_FAIL)
    assert read_file(PID) == "%d\n" % node.pid

    gwtest.send(1239, report("PLC07", "Pump2Speed", 1450, 4))
    _, _, db = sub.wait_topic("DBIRTH/node1/PLC07")
    assert [(m.name, m.datatype, m.int_value) for m in db.metrics] == [("plant/Pump2Speed", 3, 1450)]
    assert db.seq == 1


# Every agent code family the reports carry, with the Sparkplug metric it
# must become: (fieldname, report value, data_type, datatype, member, value).
TYPED = [
    ("i16", "-12", 0, 2, "int_value", (-12) & 0xFFFFFFFF),
    ("u16", "65535", 1, 6, "int_value", 65535),
    ("i32", "-100000", 4, 3, "int_value", (-100000) & 0xFFFFFFFF),
    ("u32", "4000000000", 9, 7, "long_value", 4000000000),
    ("f32", "12.5", 33, 9, "float_value", 12.5),
    ("txt", '"hello"', 105, 12, "string_value", "hello"),
    ("hex", '"4142"', 106, 12, "string_value", "4142"),
    ("raw", "[ 65, 66 ]", 100, 12, "string_value", "65"),
    ("flag", "true", 107, 11, "boolean_value", True),
    ("u32b", "7", 110, 7, "long_value", 7),
    ("i16b", "3", 101, 2, "int_value", 3),
]


def metric_map(p):
    return {m.name: m for m in p.metrics}


def test_birth_data_death_content_for_every_type(broker, sub):
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    for field, value, code, *_ in TYPED:
        gwtest.send(1239, report("DEV1", field, value, code))
    gwtest.send(1239, report("DEV1", "skipped", 5, 2))  # no Sparkplug type
    # Reports are taken one per 0.5 s; wait until the table holds them all.
    wait_log(node, "fieldname:skipped", timeout=15)
    n = len(sub.all())
    gwtest.send(1239, report("DEV1", "i16", "-13", 0))
    wait_log(node, "value:-13 ")

    def full(m):
        return m[0].endswith("/DEV1") and m[2] is not None and len(m[2].metrics) == len(TYPED)
    topic, raw, p = sub.wait_for(lambda m: full(m) and m[0].split("/")[2] in ("DBIRTH", "DDATA")
                                 and sub.all().index(m) >= n, timeout=20)
    ms = metric_map(p)
    for field, _, _, datatype, member, want in TYPED:
        m = ms["plant/" + field]
        assert m.datatype == datatype, field
        assert m.WhichOneof("value") == member, field
        if field != "i16":  # updated below
            assert getattr(m, member) == want, field
        assert m.timestamp > 0 and not m.HasField("alias")
    assert "plant/skipped" not in ms
    assert ms["plant/i16"].int_value == (-13) & 0xFFFFFFFF
    assert p.HasField("timestamp") and p.HasField("seq")
    # Field numbers seen by protoc's raw decoder: metrics (2) carry name (1),
    # timestamp (3), datatype (4) and a value member (10 to 15).
    rawtext = spb.decode_raw(raw)
    assert "2 {" in rawtext and "15: \"hello\"" in rawtext

    # A dead point: DDEATH for its device without metrics, then DDATA without it.
    k = len(sub.all())
    gwtest.send(1239, report("DEV1", "txt", '"x"', 105, alive=0))
    death_msg = sub.wait_topic("spBv1.0/G1/DDEATH/node1/DEV1", after=k)
    death = death_msg[2]
    assert len(death.metrics) == 0 and death.HasField("seq")
    after_death = sub.all().index(death_msg) + 1
    gwtest.send(1239, report("DEV1", "u16", "1", 1))
    _, _, data = sub.wait_topic("spBv1.0/G1/DDATA/node1/DEV1", after=after_death)
    assert "plant/txt" not in metric_map(data) and len(data.metrics) == len(TYPED) - 1


def as_float(x):
    """The float nearest to x (a Python float is a double)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def nearest_float(text):
    """The float nearest to the number a decimal text writes, ties to even
    (as_float of float(text) would round twice)."""
    q = fractions.Fraction(text)
    sign = -1.0 if q < 0 else 1.0
    q = abs(q)
    if q == 0:
        return sign * 0.0
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if fractions.Fraction(2) ** e > q:
        e -= 1
    step = fractions.Fraction(2) ** (max(e, -126) - 23)  # 24 bits, subnormals below 2^-126
    v = round(q / step) * step  # Fraction rounds half to even
    return sign * (math.inf if v >= 2 ** 128 else float(v))


I16, I32 = 0xFFFF, 0xFFFFFFFF  # an Int16/Int32 travels sign-extended in int_value

# Reported numbers reach the host by their value, never through a print of
# it: an integer metric the integer part toward zero, wrapped as the build
# before this change published it (beyond 64 bits the nearest end), a Float
# the float nearest to the digits as reported, a String those digits.
# (report value, data_type, datatype, member, value)
NUMBERS = [
    ("1.5e-07", 33, 9, "float_value", as_float(1.5e-07)),
    ("1.5000000530562829e-07", 102, 9, "float_value", as_float(1.5e-07)),  # json-c's text of that float
    ("1.2345e-05", 33, 9, "float_value", as_float(1.2345e-05)),
    ("0.1234567", 104, 9, "float_value", as_float(0.1234567)),
    ("-0.1234567", 32, 9, "float_value", as_float(-0.1234567)),
    ("1.401298464324817e-45", 33, 9, "float_value", 2.0 ** -149),  # the least denormal
    ("1.1754942e-38", 34, 9, "float_value", as_float(1.1754942e-38)),
    ("-1e-40", 35, 9, "float_value", as_float(-1e-40)),
    ("1e-46", 33, 9, "float_value", 0.0),  # below the least denormal
    ("3.4028234663852886e+38", 33, 9, "float_value", as_float(3.4028234663852886e+38)),
    ("-2.5e+20", 33, 9, "float_value", as_float(-2.5e+20)),
    ("16777217", 33, 9, "float_value", 16777216.0),
    ("-32768", 0, 2, "int_value", (-32768) & 0xFFFFFFFF),
    ("32767", 101, 2, "int_value", 32767),
    ("0", 1, 6, "int_value", 0),
    ("65535", 1, 6, "int_value", 65535),
    ("-2147483648", 4, 3, "int_value", 0x80000000),
    ("2147483647", 109, 3, "int_value", 2147483647),
    ("0", 8, 7, "long_value", 0),
    ("4294967295", 111, 7, "long_value", 4294967295),
    ("1e-07", 107, 11, "boolean_value", True),  # above 0, however little
    ('"1.5e-07"', 105, 12, "string_value", "1.5e-07"),  # a text stays as received
    ('"0.1234567"', 105, 12, "string_value", "0.1234567"),
    # Exponent and plain forms on integer metrics: the integer part toward zero.
    ("5e-05", 0, 2, "int_value", 0),
    ("-3e-05", 0, 2, "int_value", 0),
    ("-3e-05", 1, 6, "int_value", 0),
    ("-3e-05", 9, 7, "long_value", 0),
    ("9.5e-05", 4, 3, "int_value", 0),
    ("9.5e-05", 1, 6, "int_value", 0),
    ("7.0", 0, 2, "int_value", 7),
    ("7.9e0", 1, 6, "int_value", 7),
    ("-7.9", 4, 3, "int_value", -7 & I32),
    ("-3.5", 1, 6, "int_value", 65533),
    ("0.1", 101, 2, "int_value", 0),
    ("1.0000000596046447", 108, 3, "int_value", 1),
    ("1e17", 0, 2, "int_value", 0),
    ("1e17", 4, 3, "int_value", 1569325056),
    ("1E+17", 9, 7, "long_value", 1569325056),
    ("3.4e38", 0, 2, "int_value", I32),  # the signed 64-bit end, wrapped: -1
    ("3.4e38", 1, 6, "int_value", 65535),
    ("-3.4e38", 4, 3, "int_value", 0),
    ("-3.4e38", 9, 7, "long_value", 4294967295),
    ("1e19", 4, 3, "int_value", I32),
    ("1e19", 8, 7, "long_value", 2313682944),
    ("5e-05", 107, 11, "boolean_value", True),
    ("-3e-05", 107, 11, "boolean_value", False),
    # Float metrics: the float nearest to the digits, up to and past the limits.
    ("5e-05", 33, 9, "float_value", nearest_float("5e-05")),
    ("-3e-05", 33, 9, "float_value", nearest_float("-3e-05")),
    ("7.0", 102, 9, "float_value", 7.0),
    ("0.1", 33, 9, "float_value", nearest_float("0.1")),
    ("1.0000000596046447", 33, 9, "float_value", 1.0),  # below the midpoint
    ("1.00000005960464477550", 33, 9, "float_value", 1.0 + 2.0 ** -23),  # above it
    ("1e17", 33, 9, "float_value", nearest_float("1e17")),
    ("1.1754943508222875e-38", 33, 9, "float_value", 2.0 ** -126),
    ("7.0064923216240854e-46", 33, 9, "float_value", 2.0 ** -149),  # just over half the least
    ("7.006492321624085e-46", 33, 9, "float_value", 0.0),  # just under
    ("-3.4028234663852886e+38", 33, 9, "float_value", -(2.0 - 2.0 ** -23) * 2.0 ** 127),
    ("3.40282356779733661637539395458142568447e38", 33, 9, "float_value", (2.0 - 2.0 ** -23) * 2.0 ** 127),
    ("3.40282356779733661637539395458142568448e38", 33, 9, "float_value", math.inf),  # the midpoint
    ("-3.5e38", 33, 9, "float_value", -math.inf),
    # String metrics: the digits as reported.
    ("0.1", 105, 12, "string_value", "0.1"),
    ("5e-05", 105, 12, "string_value", "5e-05"),
    ("1.0000000596046447", 105, 12, "string_value", "1.0000000596046447"),
    ("7.0", 106, 12, "string_value", "7.0"),
    ("-1E+17", 100, 12, "string_value", "-1E+17"),
    # Digits past the 255 characters a text holds: a text of the same number.
    ("1" + "0" * 299 + ".0", 105, 12, "string_value", "1e+299"),
    ("0." + "0" * 299 + "1", 105, 12, "string_value", "1e-300"),
    ("1" + "0" * 252 + ".0", 105, 12, "string_value", "1" + "0" * 252 + ".0"),  # 255: kept
]


def test_reported_numbers_reach_the_host_unrounded(broker, sub):
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    for i, (value, code, *_) in enumerate(NUMBERS):
        gwtest.send(1239, report("NUM", "n%d" % i, value, code))
    wait_log(node, "fieldname:n%d " % (len(NUMBERS) - 1), timeout=15 + len(NUMBERS))  # one report per 0.5 s
    _, _, p = sub.wait_for(lambda m: m[0].split("/")[2] in ("DBIRTH", "DDATA") and m[0].endswith("/NUM")
                           and len(m[2].metrics) == len(NUMBERS), timeout=20)
    ms = metric_map(p)
    got = [(value, ms["plant/n%d" % i].datatype, ms["plant/n%d" % i].WhichOneof("value"),
            getattr(ms["plant/n%d" % i], member)) for i, (value, _, _, member, _) in enumerate(NUMBERS)]
    assert got == [(value, datatype, member, want) for value, _, datatype, member, want in NUMBERS]


def test_sequence_numbers_run_across_messages(broker, sub):
    start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    gwtest.send(1239, report("A", "x", 1, 0))
    gwtest.send(1239, report("B", "y", 2, 0))
    sub.wait_topic("DBIRTH/node1/B", timeout=20)
    seqs = [p.seq for t, _, p in sub.all()]
    assert seqs == list(range(len(seqs))), seqs


def ncmd(metrics_text, seq=0):
    return spb.encode_text("timestamp: 1700000000000\n%s\nseq: %d\n" % (metrics_text, seq))


def pub(port, topic, payload):
    path = "/tmp/payload.bin"
    with open(path, "wb") as f:
        f.write(payload)
    r = gwtest.run("mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-f", path)
    assert r.returncode == 0, r.stderr


def test_ncmd_rebirth(broker, sub):
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    gwtest.send(1239, report("DEV1", "a", 1, 0))
    gwtest.send(1239, report("DEV2", "b", 2, 0))
    sub.wait_topic("DBIRTH/node1/DEV2", timeout=20)
    pub(broker.port, "spBv1.0/G1/NCMD/node1",
        ncmd('metrics { name: "Node Control/Rebirth" datatype: 11 boolean_value: true }'))
    wait_log(node, "==> Rebirth")

    # Data messages of the two reports may come at any time: only the
    # births count, and the rebirth's begin at the second NBIRTH.
    def rebirth():
        births = [(t.split("/")[2], t.split("/")[-1], p.seq) for t, _, p in sub.all() if "BIRTH" in t]
        starts = [i for i, b in enumerate(births) if b[0] == "NBIRTH"]
        return births[starts[1]:starts[1] + 3] if len(starts) > 1 else []
    got = wait_for(lambda: len(rebirth()) == 3 and rebirth(), 20, what="NBIRTH and two DBIRTH after the rebirth")
    assert got[0] == ("NBIRTH", "node1", 0), got
    assert sorted(b[1] for b in got[1:]) == ["DEV1", "DEV2"], got
    assert [b[2] for b in got[1:]] == [1, 2], got
    assert gwtest.drain(1235) == []


DCMD_CASES = [
    ('datatype: 1 int_value: 4294967293', '{ "id": "p_i8", "value": -3 }', "p_i8"),
    ('datatype: 2 int_value: 300', '{ "id": "p_i16", "value": 300 }', "p_i16"),
    ('datatype: 3 int_value: 4294967295', '{ "id": "p_i32", "value": -1 }', "p_i32"),
    ('datatype: 4 long_value: 8589934597', '{ "id": "p_i64", "value": 8589934597 }', "p_i64"),
    ('datatype: 5 int_value: 200', '{ "id": "p_u8", "value": 200 }', "p_u8"),
    ('datatype: 6 int_value: 65535', '{ "id": "p_u16", "value": 65535 }', "p_u16"),
    ('datatype: 7 long_value: 4000000000', '{ "id": "p_u32", "value": 4000000000 }', "p_u32"),
    ('datatype: 8 long_value: 18446744073709551615', '{ "id": "p_u64", "value": 18446744073709551615 }', "p_u64"),
    ('datatype: 9 float_value: 2.5', '{ "id": "p_f", "value": 2.5 }', "p_f"),
    ('datatype: 10 double_value: -0.125', '{ "id": "p_d", "value": -0.125 }', "p_d"),
    ('datatype: 11 boolean_value: true', '{ "id": "p_b", "value": true }', "p_b"),
    ('datatype: 12 string_value: "on"', '{ "id": "p_s", "value": "on" }', "p_s"),
]


def test_dcmd_each_datatype_to_agent_queue(broker, sub, syslog):
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    wait_log(node, "Subscribed")
    metrics = "\n".join('metrics { name: "cmd/%s" %s }' % (pid, body) for body, _, pid in DCMD_CASES)
    metrics += '\nmetrics { name: "other/p_x" datatype: 11 boolean_value: true }'
    metrics += '\nmetrics { name: "cmd/p_dt" datatype: 13 long_value: 5 }'
    pub(broker.port, "spBv1.0/G1/DCMD/node1/DEV1", ncmd(metrics))
    got = [gwtest.receive(1235, timeout=10) for _ in DCMD_CASES]
    assert [json.loads(g) for g in got] == [json.loads(w) for _, w, _ in DCMD_CASES]
    assert got == [w for _, w, _ in DCMD_CASES]  # json-c's spaced text, byte for byte
    time.sleep(0.5)
    assert gwtest.drain(1235) == []
    wait_log(node, "skip it")
    syslog.wait_for('meskar: meskar received { "id": "p_s", "value": "on" }')


def test_dcmd_string_over_command_limit_refused_whole(broker, sub, syslog):
    """A value longer than a command carries never reaches the agent cut:
    a URL cut before its "@" would show its password and still be run."""
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    wait_log(node, "Subscribed")
    password = "Pw" + "q" * 300
    url = "upgradefw=http://admin:%s@127.0.0.1/fw.bin" % password
    fits = "f" * 255
    metrics = "\n".join('metrics { name: "cmd/%s" datatype: 12 string_value: "%s" }' % kv for kv in [
        ("Command_System", url), ("p_fits", fits), ("p_over", "g" * 256), ("p_last", "done")])
    pub(broker.port, "spBv1.0/G1/DCMD/node1/DEV1", ncmd(metrics))
    got = [gwtest.receive(1235, timeout=10) for _ in range(2)]
    assert got == ['{ "id": "p_fits", "value": "%s" }' % fits, '{ "id": "p_last", "value": "done" }']
    time.sleep(0.5)
    assert gwtest.drain(1235) == []
    wait_log(node, "command value too long(%d), refused" % len(url))
    wait_log(node, "command value too long(256), refused")
    syslog.wait_for('meskar received { "id": "p_last"')
    assert password[:40] not in node.output()
    assert not syslog.find(password[:40]), syslog.find(password[:40])


def test_dcmd_point_over_limit_refused_whole(broker, sub):
    """A point name longer than a table text never reaches the agent cut:
    the command would go to the point its first 255 characters name."""
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    wait_log(node, "Subscribed")
    fits, over = "p" * 255, "p" * 255 + "X"
    metrics = "\n".join('metrics { name: "cmd/%s" datatype: 3 int_value: %d }' % kv for kv in [
        (over, 7), (fits, 8), ("p_last", 9)])
    pub(broker.port, "spBv1.0/G1/DCMD/node1/DEV1", ncmd(metrics))
    got = [gwtest.receive(1235, timeout=10) for _ in range(2)]
    assert got == ['{ "id": "%s", "value": 8 }' % fits, '{ "id": "p_last", "value": 9 }']
    # metrics are handled in order: anything sent for the first is queued by now
    assert gwtest.drain(1235) == []
    wait_log(node, "command point too long(256), refused")


def test_agent_report_fixtures(broker, sub):
    """The agents' real report texts: kinds 1, 4 and 5 fill the tables from
    their first object, every other layout is dropped."""
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    folder = os.path.join(gwtest.FIXTURES, "reports")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            gwtest.send(1239, f.read())
    gwtest.send(1239, report("END", "last", 1, 0))
    sub.wait_topic("DBIRTH/node1/END", timeout=30)
    births = {t.split("/")[-1]: p for t, _, p in sub.all() if "/DBIRTH/" in t}
    plc = metric_map(births["PLC07"])
    assert set(plc) == {"plant/Pump2Speed", "plant/Tank1Level"}
    assert (plc["plant/Pump2Speed"].datatype, plc["plant/Pump2Speed"].int_value) == (3, 1450)
    assert (plc["plant/Tank1Level"].datatype, plc["plant/Tank1Level"].float_value) == (9, 12.5)
    up = metric_map(births["Switch3"])["plant/SysUpTime"]
    assert (up.datatype, up.long_value) == (7, 86400)
    assert set(births) == {"PLC07", "Switch3", "END"}
    wait_log(node, "parse type error")  # layouts without data_type


def test_upgrade_lock_holds_reports_and_removed_queue_is_recreated(broker, sub):
    node = start_node(broker.port)
    sub.wait_topic("NBIRTH/node1")
    touch("/tmp/upgrading.lock")
    # The reader looks for the flag between half-second waits; leave a
    # loaded machine's scheduler room to let it see the flag.
    time.sleep(3)
    gwtest.send(1239, report("HELD", "x", 1, 0))
    time.sleep(2)
    assert "id:HELD" not in node.output()
    assert gwtest.queue(1239).current_messages == 1
    os.unlink("/tmp/upgrading.lock")
    sub.wait_topic("DBIRTH/node1/HELD")

    # Someone removes the queue under the reader: it makes a new one and goes on.
    assert gwtest.run("ipcrm", "-Q", "1239").returncode == 0
    time.sleep(1.5)
    gwtest.send(1239, report("AFTER", "y", 2, 0))
    sub.wait_topic("DBIRTH/node1/AFTER")
