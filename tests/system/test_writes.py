"""Writes and custom requests end to end: commands sent through quessen to
a running corvane reach pymodbus devices (TCP, and RTU/ASCII behind the
serial bridge) as write requests, raw bytes reach a raw device and a
custom SNMP read is answered by snmpd."""
import json
import os
import struct
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane  # noqa: E402,F401

WRITES = "/tmp/device_writes"
REQUESTS = "/tmp/device_requests"
REFUSED = "write refused"


def quessen(cmd):
    text = cmd if isinstance(cmd, (str, bytes)) else json.dumps(cmd)
    r = gwtest.run("quessen", "-a", "corvane", "-c", text, timeout=10)
    assert r.returncode == 0, r


def agent_log():
    return gwtest.read_file("/var/log/iotlog")


def wait_writes(n, timeout=15):
    return gwtest.wait_for(lambda: len(plant.device_writes(WRITES)) >= n and plant.device_writes(WRITES),
                           timeout, what="%d writes at the device" % n)


def write_and_see(cmd, want):
    """Sends cmd and returns once the device holds one write more: want."""
    n = len(plant.device_writes(WRITES))
    quessen(cmd)
    got = wait_writes(n + 1)
    last = dict(got[n])
    last["values"] = last["values"][:len(want["values"])]
    assert last == want, cmd
    return got


def start_logging_agent(entries, *opts, settings=None):
    gwtest.touch("/tmp/corvane_log")
    return corvane(entries, *opts, settings=settings)


# ------------------------------------------------------ end-point writes

def test_tcp_end_point_writes_of_each_function_code():
    port = plant.modbus_tcp(record=WRITES)
    ep = lambda name, **kw: plant.endpoint(name, port=port, poll="off", **kw)  # noqa: E731
    start_logging_agent([
        ep("t_u16", addrstart=20),
        ep("t_i32", addrstart=22, datalength="2", datatype=4),
        ep("t_f32", addrstart=24, datalength="2", datatype=35),
        ep("t_u32", addrstart=26, datalength="2", datatype=9),
        ep("t_coil", funccode=1, addrstart=30),
        ep("t_coils", funccode=15, addrstart=40, datalength="10"),
        ep("t_four", addrstart=50, datalength="4", datatype=20),
        ep("t_raw6", funccode=6, addrstart=60, datatype=100),
    ])
    reports = Reports()
    write_and_see({"id": "t_u16", "value": 513}, {"fc": 6, "address": 20, "values": [513]})
    write_and_see({"id": "t_u16", "value": "-200"}, {"fc": 6, "address": 20, "values": [0xFF38]})
    write_and_see({"id": "t_i32", "value": -2}, {"fc": 16, "address": 22, "values": [0xFFFF, 0xFFFE]})
    write_and_see({"id": "t_f32", "value": 1.5}, {"fc": 16, "address": 24, "values": [0, 0x3FC0]})
    write_and_see({"id": "t_u32", "value": 1}, {"fc": 16, "address": 26, "values": [0x0100, 0]})
    write_and_see({"id": "t_coil", "value": True}, {"fc": 5, "address": 30, "values": [1]})
    # the reply to a single write is what a read of the coil or register
    # gives, not the echo: a coil's state, the register's bytes alone
    reports.wait_value("t_coil", 1)
    write_and_see({"id": "t_raw6", "value": "CD"}, {"fc": 6, "address": 60, "values": [0x4344]})
    reports.wait_value("t_raw6", list(b"[ 67, 68 ]"))  # a raw report: its byte-list text as bytes
    write_and_see({"id": "t_coils", "value": 5},
                  {"fc": 15, "address": 40, "values": [1, 0, 1, 0, 0, 0, 0, 0, 0, 0]})
    # four registers have no encoding: refused, and not polled either
    quessen({"id": "t_four", "value": 7})
    reports.wait_value("t_four", REFUSED)
    assert "Write type error, ignore." in agent_log()
    write_and_see({"id": "t_coil", "value": 0}, {"fc": 5, "address": 30, "values": [0]})
    reports.wait_value("t_coil", 0)
    # checked after a later write: a stray request would have come by now
    assert "[name:t_four" not in agent_log()
    assert [(w["fc"], w["address"]) for w in plant.device_writes(WRITES)] == [
        (6, 20), (6, 20), (16, 22), (16, 24), (16, 26), (5, 30), (6, 60), (15, 40), (5, 30)]


# Each write either reaches the device whole, with the right function code,
# or is refused with nothing written; the two-register rows are read back
# through the agent's next report.
WRITE_TABLE = [
    ({"id": "f102", "value": 2.5}, {"fc": 16, "address": 40, "values": [0x4020, 0]}, 2.5),
    ({"id": "i108", "value": 70000}, {"fc": 16, "address": 42, "values": [1, 0x1170]}, 70000),
    ({"id": "d50", "value": 1.25}, None, None),
    ({"id": "hr5", "value": "abc"}, None, None),
    ({"id": "hr5", "value": "x" * 1470}, None, None),  # as long as a command carries
    (b'{"id":"hr5","value":"1\xff\xfe"}', None, None),
    ('{"id":"hr5","value":1e999999}', None, None),
    ('{"id":"hr5","value":99999999999999999999999999}', None, None),
    ({"id": "hr5", "value": "1\u00002"}, None, None),
    ({"id": "hr5", "value": 2.5}, None, None),
    ({"id": "hr5", "value": -7}, {"fc": 6, "address": 5, "values": [0xFFF9]}, -7),
]


def test_writes_reach_the_device_whole_or_not_at_all():
    port = plant.modbus_tcp(record=WRITES)
    ep = lambda name, **kw: plant.endpoint(name, port=port, **kw)  # noqa: E731
    start_logging_agent([
        ep("f102", addrstart=40, datalength="2", datatype=102),
        ep("i108", addrstart=42, datalength="2", datatype=108),
        ep("d50", addrstart=50, datatype=114, poll="off"),
        ep("hr5", addrstart=5, datatype=0),
    ])
    reports = Reports()
    written = 0
    for cmd, want, read_back in WRITE_TABLE:
        if want is None:
            quessen(cmd)
            continue
        got = write_and_see(cmd, want)
        written += 1
        # the refused commands sent before this one wrote nothing
        assert len(got) == written, got
        reports.wait_value(cmd["id"], read_back, timeout=15)
    assert "Write type error, ignore." in agent_log()


@pytest.mark.parametrize("framer", ["rtu", "ascii"])
def test_serial_writes_and_custom_requests(framer):
    plant.serial_device("port1", framer=framer, record=WRITES)
    kind = "RTU" if framer == "rtu" else "ASCII"
    start_logging_agent([plant.endpoint("s_u16", type=kind, serial="port1", ip="0.0.0.0", port=0,
                                        addrstart=20, poll="off"),
                         plant.endpoint("s_coil", type=kind, serial="port1", ip="0.0.0.0", port=0,
                                        funccode=1, addrstart=31, poll="off")],
                        settings="corvane_timeout=1000\n")
    write_and_see({"id": "s_u16", "value": 258}, {"fc": 6, "address": 20, "values": [258]})
    write_and_see({"id": "s_coil", "value": 1}, {"fc": 5, "address": 31, "values": [1]})

    cid = "Command_MB%sCust" % kind
    hexfc = (lambda fc: "%02X" % fc) if framer == "ascii" else str

    def custom(fc, addr, length, dtype, value=None):
        cmd = {"id": cid, "deviceId": "1", "funccode": hexfc(fc), "addrstart": str(addr),
               "length": str(length), "serial": "port1", "data_type": str(dtype), "encode_type": "255"}
        if value is not None:
            cmd["value"] = value
        return cmd

    write_and_see(custom(6, 21, 1, 1, 77), {"fc": 6, "address": 21, "values": [77]})
    write_and_see(custom(16, 24, 2, 8, 65539), {"fc": 16, "address": 24, "values": [1, 3]})
    write_and_see(custom(5, 33, 1, 1, True), {"fc": 5, "address": 33, "values": [1]})
    # a read: its answer is published under the command's id
    quessen(custom(3, 0, 1, 1))
    Reports().wait_value(cid, 1234, timeout=15)
    # an unsupported function code changes nothing and sends nothing
    quessen(custom(7, 0, 1, 1, 5))
    gwtest.wait_for(lambda: "not supported" in agent_log(), 10)
    assert len(plant.device_writes(WRITES)) == 5


def test_custom_tcp_request_byte_for_byte():
    rec = plant.RecordingPeer()
    port = plant.modbus_tcp(record=WRITES)
    # the recorder never answers: each request to it waits out the time-out
    start_logging_agent([plant.endpoint("idle", type="META", fieldvalue="1", poll="off")],
                        settings="corvane_timeout=500\n")

    def custom(fc, addr, length, dtype, target, value=None, unit="9"):
        cmd = {"id": "Command_MBTCPCust", "deviceId": unit, "funccode": str(fc), "addrstart": str(addr),
               "length": str(length), "serial": "remote", "data_type": str(dtype), "encode_type": "255",
               "ip": "127.0.0.1", "port": str(target)}
        if value is not None:
            cmd["value"] = value
        return cmd

    quessen(custom(6, 3, 1, 1, rec.port, 258))
    want = bytes.fromhex("0001 0000 0006 09 06 0003 0102")
    gwtest.wait_for(lambda: rec.received() == want, 10, what="custom TCP write bytes")
    # a read next: the poll numbers its transactions on from the first
    quessen(custom(3, 3, 2, 1, rec.port))
    gwtest.wait_for(lambda: len(rec.received()) >= 24, 10, what="custom TCP read bytes")
    read = rec.received()[12:]
    assert read[2:] == bytes.fromhex("0000 0006 09 03 0003 0002")
    assert int.from_bytes(read[:2], "big") > 1

    write_and_see(custom(16, 60, 2, 32, port, 1.5, unit="1"),
                  {"fc": 16, "address": 60, "values": [0x3FC0, 0]})
    quessen(custom(4, 1, 1, 0, port, unit="1"))
    Reports().wait_value("Command_MBTCPCust", -200, timeout=10)


# ------------------------------------------------------------ refused writes

def device_line(framer):
    """A recording device on TCP or on an RTU line behind the serial
    bridge, and how an end-point and a custom request reach it."""
    if framer == "tcp":
        port = plant.modbus_tcp(record=WRITES, requests=REQUESTS)
        place = {"port": port}
        custom = {"id": "Command_MBTCPCust", "serial": "remote", "ip": "127.0.0.1", "port": str(port)}
    else:
        plant.serial_device("port1", framer="rtu", record=WRITES, requests=REQUESTS)
        place = {"type": "RTU", "serial": "port1", "ip": "0.0.0.0", "port": 0}
        custom = {"id": "Command_MBRTUCust", "serial": "port1"}

    def request(fc, addr, length, dtype, value, encode=None):
        return dict(custom, deviceId="1", funccode=str(fc), addrstart=str(addr), length=str(length),
                    data_type=str(dtype), encode_type=str(dtype if encode is None else encode), value=value)
    return place, request, custom["id"]


# Every data-type code (and one outside the table) with the registers one
# value takes.
EVERY_CODE = dict([(c, 1) for c in (0, 1, 50, 100, 101, 103, 105, 106, 107, 114, 115)]
                  + [(c, 2) for c in (4, 5, 6, 7, 8, 9, 16, 17, 32, 33, 34, 35, 102, 104, 108, 109, 110, 111)]
                  + [(c, 4) for c in (18, 19, 20, 21, 22, 23, 24, 25, 36, 37, 38, 39)])


def empty_value_end_points(ep):
    """An end-point of every code read with FUNCCODE 3 and written with
    FUNCCODE 16, raw bytes also with 6, 5 and 15: an empty value is no
    value for any of them."""
    eps = []
    for code, regs in EVERY_CODE.items():
        eps.append(ep("e3_%d" % code, addrstart=30, datalength=str(regs), datatype=code))
        eps.append(ep("e16_%d" % code, funccode=16, addrstart=30, datalength=str(max(regs, 2)), datatype=code))
    for fc in (6, 5, 15):
        eps.append(ep("e%d_100" % fc, funccode=fc, addrstart=30, datalength="2", datatype=100))
    return eps


def refused_commands(request):
    empty = [{"id": "e%d_%d" % (fc, code), "value": ""} for code in EVERY_CODE for fc in (3, 16)]
    return empty + [{"id": "e%d_100" % fc, "value": ""} for fc in (6, 5, 15)] + [
        {"id": "fc6", "value": "70000"},
        {"id": "fc6", "value": "abc"},
        {"id": "fc6", "value": 2.5},
        {"id": "fc15", "value": "x"},
        {"id": "fc15", "value": 2.5},
        {"id": "fc16", "value": "abc"},
        {"id": "fc16", "value": 1.5},
        {"id": "four", "value": 7},
        request(6, 5, 1, 1, 70000),
        request(6, 5, 1, 1, "abc"),
        request(16, 22, 2, 32, "abc"),
        request(16, 22, 3, 4, 7),
        request(16, 22, 2, 4, 2.5, encode=255),
    ]


@pytest.mark.parametrize("framer", ["tcp", "rtu"])
def test_refused_writes_send_no_frame(framer):
    """Whatever the end-point, a value its type cannot encode reaches the
    device as nothing at all (no write, no empty write, no read in its
    place) and the sender is answered "write refused"."""
    place, request, _ = device_line(framer)
    ep = lambda name, **kw: plant.endpoint(name, poll="off", **dict(place, **kw))  # noqa: E731
    start_logging_agent([
        ep("fc6", funccode=6, addrstart=5, datatype=1),
        ep("fc15", funccode=15, addrstart=40, datalength="10"),
        ep("fc16", funccode=16, addrstart=22, datalength="2", datatype=4),
        ep("four", addrstart=50, datalength="4", datatype=20),
    ] + empty_value_end_points(ep), settings="corvane_timeout=1000\n")
    reports = Reports()
    refusals = {}
    for cmd in refused_commands(request):
        refusals[cmd["id"]] = refusals.get(cmd["id"], 0) + 1
        quessen(cmd)
        reports.wait_value(cmd["id"], REFUSED, count=refusals[cmd["id"]])
        # the refusal is the one reply: no value report beside it
        assert reports.values(cmd["id"]) == [REFUSED] * refusals[cmd["id"]], cmd
    assert plant.device_requests(REQUESTS) == b""
    assert agent_log().count("Write type error, ignore.") >= len(refused_commands(request))
    # the device does record what reaches it: one accepted write, alone
    write_and_see({"id": "fc6", "value": 513}, {"fc": 6, "address": 5, "values": [513]})
    got = plant.device_requests(REQUESTS)
    if framer == "tcp":
        assert got[2:] == bytes.fromhex("0000 0006 01 06 0005 0201"), got.hex()
    else:
        assert got[:-2] == bytes.fromhex("01 06 0005 0201") and len(got) == 8, got.hex()
    assert reports.values("fc6").count(REFUSED) == refusals["fc6"]


GW_WRITE = {"fc": 6, "address": 60, "values": [5]}
GW_FRAME = bytes.fromhex("01 06 003C 0005")


def test_refused_gw_point_write_sends_no_frame():
    port = plant.modbus_tcp(record=WRITES, requests=REQUESTS)
    start_logging_agent([plant.endpoint("idle", type="META", fieldvalue="1", poll="off")], "-d", "6")
    ids = ["GW_419", "GW_420", "GW_421", "GW_422", "GW_423", "GW_424", "GW_425", "GW_426", "GW_427",
           "GW_428", "GW_440"]
    values = [1, 1, 4, 60, 1, 1, 10, 6, port, "127.0.0.1", 0]
    quessen([{"id": "%s000" % i, "value": v} for i, v in zip(ids, values)])
    reports = Reports()
    reports.wait_value("GW1_40060", 0, timeout=15)
    for value in ("abc", 70000, -40000, 2.5):
        quessen({"id": "GW1_40060", "value": value})
    reports.wait_value("GW1_40060", REFUSED, count=4)
    # then one accepted write: by its arrival a stray frame of the refused
    # ones would have come too
    quessen({"id": "GW1_40060", "value": 5})
    wait_writes(1)
    assert plant.device_writes(WRITES) == [GW_WRITE]
    # besides the channel's block reads only that write reached the device
    got = plant.device_requests(REQUESTS)
    others = []
    while got:
        n = 6 + int.from_bytes(got[4:6], "big")
        if got[7] != 3:
            others.append(got[6:n])
        got = got[n:]
    assert others == [GW_FRAME], others


def test_refused_dcmd_sends_no_frame(broker, sub):
    """A Sparkplug DCMD that tolbrin hands to the agent is refused like any
    other write of the value."""
    from test_tolbrin import ncmd, pub, settings_file  # noqa: E402
    port = plant.modbus_tcp(record=WRITES, requests=REQUESTS)
    node = gwtest.start("tolbrin", "-c", settings_file(broker.port))
    try:
        sub.wait_topic("NBIRTH/node1")
        gwtest.wait_for(lambda: "Subscribed" in node.output(), 10, what="tolbrin subscribed")
        start_logging_agent([plant.endpoint("fc6", port=port, funccode=6, addrstart=5, poll="off")])
        reports = Reports()
        for n, metric in enumerate(['datatype: 3 int_value: 70000', 'datatype: 12 string_value: "abc"',
                                    'datatype: 10 double_value: 2.5'], 1):
            pub(broker.port, "spBv1.0/G1/DCMD/node1/PLC1", ncmd('metrics { name: "cmd/fc6" %s }' % metric))
            reports.wait_value("fc6", REFUSED, count=n, timeout=15)
        assert plant.device_requests(REQUESTS) == b""
        pub(broker.port, "spBv1.0/G1/DCMD/node1/PLC1", ncmd('metrics { name: "cmd/fc6" datatype: 3 int_value: 513 }'))
        wait_writes(1)
        assert plant.device_writes(WRITES) == [{"fc": 6, "address": 5, "values": [513]}]
        # the accepted write, alone: no frame of the refused ones came later
        got = plant.device_requests(REQUESTS)
        assert got[2:] == bytes.fromhex("0000 0006 01 06 0005 0201"), got.hex()
    finally:
        node.stop()


# Custom writes carry the value whole under data_type, whatever encode_type
# says: the registers are the value in that type's order, and the reply
# gives them as an end-point of that type reads them. Each data type with a
# register encoding, a value that shows a wrong reading (a float cut to an
# integer, an unsigned 32-bit value clamped to a signed one, a 16-bit value
# taken in the other signedness), and encode types of every kind beside
# 255 and the data type itself.
CUSTOM_VALUE = dict([(0, -5), (101, -5), (1, 65535), (107, 5), (100, "AB"), (32, 3.4e38), (102, 2.5), (104, 2.5)]
                    + [(c, 70000) for c in (4, 5, 6, 7, 108, 109)]
                    + [(c, 4294967295) for c in (8, 9, 16, 17, 110, 111)]
                    + [(c, 1.5) for c in (33, 34, 35)])
CUSTOM_ENCODES = (255, 0, 1, 5, 8, 32, 35, 102, 105, 107)
ORDER = dict([(c, "DCBA") for c in (5, 9, 33)] + [(c, "BADC") for c in (6, 16, 34, 109, 111)]
             + [(c, "CDAB") for c in (7, 17, 35, 104)])
SIXTEEN = (0, 1, 101, 107)
# Coil writes (funccode 5) of every type a coil write takes: a 16-bit type
# sets one coil (FC5), on for a value above 0; a two-register type two
# (FC15), coil i taking bit i of the value. Their echo or answer carries
# no coil state: the reply is what a read of the coils gives.
COIL_VALUE = dict([(0, 65535), (1, True), (101, 1), (107, 5)]
                  + [(c, 3) for c in (4, 5, 6, 7, 108, 109)] + [(c, 2) for c in (8, 9, 16, 17, 110, 111)]
                  + [(c, 3) for c in (32, 33, 34, 35, 102, 104)])


def registers_of(dtype, value):
    """The registers a write of value under dtype leaves on the device."""
    if dtype == 100:
        raw = value.encode().ljust(4, b"\0")
    elif dtype in SIXTEEN:
        return [value & 0xFFFF]
    elif isinstance(value, float):
        raw = struct.pack(">f", value)
    else:
        raw = struct.pack(">I", value & 0xFFFFFFFF)
    order = ORDER.get(dtype, "ABCD")
    raw = bytes(raw["ABCD".index(c)] for c in order)
    return [int.from_bytes(raw[i:i + 2], "big") for i in (0, 2)]


def as_written(dtype, value):
    """The value the registers hold: a float as a 32-bit float."""
    return struct.unpack(">f", struct.pack(">f", value))[0] if isinstance(value, float) else value


def custom_targets():
    """What the requests write, each read by an end-point of its data type:
    (end-point, data_type, value, funccodes of the requests, the end-point's
    FUNCCODE, what the device then holds). Registers as the type takes them
    (a 16-bit type also by a single write), one register of raw bytes by a
    single write, and coils."""
    targets = [("rb%d" % dtype, dtype, value, (6, 16) if dtype in SIXTEEN else (16,), 3, registers_of(dtype, value))
               for dtype, value in CUSTOM_VALUE.items()]
    targets.append(("rb100_6", 100, "AB", (6,), 3, [0x4142]))
    targets += [("co%d" % dtype, dtype, value, (5,), 1,
                 [1 if value > 0 else 0] if dtype in SIXTEEN else [value & 1, value >> 1 & 1])
                for dtype, value in COIL_VALUE.items()]
    return targets


def custom_rows(targets, encode_types):
    """(target, encode_type, funccode): registers under every encode type,
    coils under their data type alone."""
    rows = []
    for t in targets:
        dtype, fcs = t[1], t[3]
        encodes = (dtype,) + (tuple(e for e in encode_types if e != dtype) if 5 not in fcs else ())
        rows += [(t, encode, fc) for encode in encodes for fc in fcs]
    return rows


def written_fc(fc, held):
    return {5: 5 if len(held) == 1 else 15, 6: 6, 16: 16}[fc]


@pytest.mark.parametrize("framer", ["tcp", "rtu"])
def test_custom_write_replies_read_back_by_the_data_type(framer):
    place, request, cid = device_line(framer)
    targets = custom_targets()
    # past the fixed values, registers and coils each from address 30
    addr, next_at = {}, {1: 30, 3: 30}
    for ep, _, _, _, funccode, held in targets:
        addr[ep] = next_at[funccode]
        next_at[funccode] += 2
    start_logging_agent([plant.endpoint(ep, funccode=funccode, addrstart=addr[ep], datalength=str(len(held)),
                                        datatype=dtype, **place) for ep, dtype, _, _, funccode, held in targets],
                        settings="corvane_timeout=1000\n")
    reports = Reports()
    # each end-point reads before any write
    for t in targets:
        reports.wait_value(t[0], timeout=15)
    read, wrong = {}, []
    # the serial line answers the same way: a few encode types show it
    rows = custom_rows(targets, CUSTOM_ENCODES if framer == "tcp" else (255, 0, 105))
    for n, ((ep, dtype, value, _, funccode, held), encode, fc) in enumerate(rows, 1):
        write_and_see(request(fc, addr[ep], len(held), dtype, value, encode=encode),
                      {"fc": written_fc(fc, held), "address": addr[ep], "values": held})
        reply = reports.wait_value(cid, count=n, timeout=15)[n - 1]
        if ep not in read:
            # the first write changes what the device holds: an end-point
            # reading published after the reply is what it holds from then on
            # (each reading is published, changed or not)
            k = len(reports.values(ep))
            read[ep] = gwtest.wait_for(lambda: len(reports.values(ep)) >= k + 2 and reports.values(ep),
                                       15, what="%s read anew" % ep)[-1]
            if funccode == 3 and not isinstance(value, str):
                assert read[ep] == (1 if dtype == 107 else as_written(dtype, value)), dtype
        # the same JSON: a number of the same kind, not just of equal value
        if json.dumps(reply) != json.dumps(read[ep]):
            wrong.append((ep, encode, fc, reply, read[ep]))
    assert wrong == [], wrong


# ------------------------------------------------------------ raw and SNMP

def test_raw_request_goes_to_the_raw_end_point():
    rec = plant.RecordingPeer(port=4000)  # the built-in raw end-point's own address
    start_logging_agent([plant.endpoint("idle", type="META", fieldvalue="1", poll="off")],
                        settings="corvane_timeout=500\n")
    quessen({"id": "Command_RAW", "serial": "remote", "ip": "10.0.0.9", "port": "1", "value": "PING"})
    gwtest.wait_for(lambda: rec.received() == b"PING", 10, what="raw bytes")
    quessen({"id": "Command_RAW", "serial": "remote", "ip": "x", "port": "1", "value": [1, 2, "AB"]})
    gwtest.wait_for(lambda: rec.received() == b"PING\x01\x02AB", 10, what="raw array bytes")
    quessen({"id": "Command_RAW", "serial": "remote", "ip": "x", "port": "1", "value": True})
    quessen({"id": "Command_RAW", "serial": "remote", "value": "NOIP"})
    gwtest.wait_for(lambda: "parse ip error" in agent_log(), 10)
    assert rec.received() == b"PING\x01\x02AB"


def test_custom_snmp_read_and_refused_address():
    port = plant.snmpd()
    start_logging_agent([plant.endpoint("idle", type="META", fieldvalue="1", poll="off")],
                        settings="corvane_snmpagent_en=1\n")
    cmd = {"id": "Command_SNMPCust", "ip": "127.0.0.1:%d" % port, "port": "161",
           "oid": "1.3.6.1.2.1.1.5.0", "read_community": "public", "write_community": "public"}
    quessen(cmd)
    Reports().wait_value("Command_SNMPCust", "plant-1", timeout=15)
    for bad in ({"ip": "-Cf/tmp/x"}, {"oid": "-On"}):
        quessen(dict(cmd, **bad))
    # offered to the poll list and the SNMP-agent list: refused by both
    gwtest.wait_for(lambda: agent_log().count("snmp custom: refused ip/oid") == 4, 10)
