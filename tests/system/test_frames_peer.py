"""Our Modbus RTU, ASCII and TCP requests and answer checks against pymodbus.

pymodbus decodes the requests our builders produce (checking CRC and LRC
on the way), answers them from its own data store, and our validators must
accept those answers and keep their data; exception answers are refused.
"""
import os
import struct
import subprocess

import pytest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext
from pymodbus.factory import ServerDecoder
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer

TOOL = os.path.join(os.environ.get("GW_BUILD_DIR", ""), "tests", "peers", "frame_tool")
UNIT = 17
TID = 0x0102

FRAMERS = {
    "rtu": ModbusRtuFramer,
    "ascii": ModbusAsciiFramer,
    "tcp": ModbusSocketFramer,
}

# (function code, PDU data after the function code, what pymodbus must read)
REQUESTS = [
    (1, struct.pack(">HH", 0, 10), {"address": 0, "count": 10}),
    (2, struct.pack(">HH", 3, 5), {"address": 3, "count": 5}),
    (3, struct.pack(">HH", 10, 4), {"address": 10, "count": 4}),
    (3, struct.pack(">HH", 0, 63), {"address": 0, "count": 63}),  # largest ASCII read that fits
    (3, struct.pack(">HH", 0, 125), {"address": 0, "count": 125}),
    (4, struct.pack(">HH", 1, 2), {"address": 1, "count": 2}),
    (5, struct.pack(">HH", 5, 0xFF00), {"address": 5, "value": True}),
    (6, struct.pack(">HH", 7, 0x1234), {"address": 7, "value": 0x1234}),
    (15, struct.pack(">HHB", 0, 10, 2) + bytes([0xCD, 0x01]),
     {"address": 0, "values": [True, False, True, True, False, False, True, True, True, False]}),
    (16, struct.pack(">HHB", 2, 2, 4) + struct.pack(">HH", 0x000A, 0x0102),
     {"address": 2, "values": [0x000A, 0x0102]}),
]


def tool(*args):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=10)


def store():
    return ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(200)]),
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(200)]),
        hr=ModbusSequentialDataBlock(0, [(i * 257 + 1) & 0xFFFF for i in range(200)]),
        ir=ModbusSequentialDataBlock(0, [0xFFFF - i for i in range(200)]),
        zero_mode=True,
    )


def our_request(kind, fc, pdu):
    r = tool("build", kind, UNIT, fc, pdu.hex(), TID)
    assert r.returncode == 0, r.stdout + r.stderr
    return bytes.fromhex(r.stdout.strip())


def decode(kind, wire):
    got = []
    framer = FRAMERS[kind](ServerDecoder())
    framer.processIncomingPacket(wire, got.append, unit=[UNIT])
    assert len(got) == 1, f"pymodbus did not accept {wire!r}"
    return framer, got[0]


def answer(framer, request, context, unit=UNIT):
    response = request.execute(context)
    response.unit_id = unit
    response.transaction_id = request.transaction_id
    return response, framer.buildPacket(response)


@pytest.mark.parametrize("kind", sorted(FRAMERS))
@pytest.mark.parametrize("fc,pdu,expect", REQUESTS, ids=[f"fc{r[0]}-{i}" for i, r in enumerate(REQUESTS)])
def test_round_trip(kind, fc, pdu, expect):
    wire = our_request(kind, fc, pdu)
    framer, request = decode(kind, wire)
    assert request.function_code == fc
    assert request.unit_id == UNIT
    if kind == "tcp":
        assert request.transaction_id == TID
    for name, value in expect.items():
        assert getattr(request, name) == value, name

    context = store()
    response, ans = answer(framer, request, context)
    assert response.function_code == fc
    r = tool("check", kind, UNIT, fc, pdu.hex(), ans.hex())
    body = response.encode()
    if kind == "ascii" and 2 * len(body) > 256:
        # More data characters than the ASCII answer record holds.
        assert r.returncode == 1, "over-long ASCII answer accepted"
        return
    assert r.returncode == 0, f"{kind} answer {ans!r} refused"
    if kind == "ascii":
        assert r.stdout.split()[1] == body.hex().upper()
    else:
        assert r.stdout.split()[1] == body.hex()
    if fc == 16:  # the write reached pymodbus' store
        assert context.getValues(3, 2, 2) == [0x000A, 0x0102]


@pytest.mark.parametrize("kind", sorted(FRAMERS))
def test_exception_and_foreign_answers_refused(kind):
    pdu = struct.pack(">HH", 190, 20)  # past the end of the store
    framer, request = decode(kind, our_request(kind, 3, pdu))
    response, ans = answer(framer, request, store())
    assert response.function_code == 0x83
    assert tool("check", kind, UNIT, 3, pdu.hex(), ans.hex()).returncode == 1

    pdu = struct.pack(">HH", 0, 2)
    framer, request = decode(kind, our_request(kind, 3, pdu))
    _, ans = answer(framer, request, store(), unit=UNIT + 1)
    assert tool("check", kind, UNIT, 3, pdu.hex(), ans.hex()).returncode == 1


@pytest.mark.parametrize("kind", ["rtu", "tcp"])
def test_answers_shortened_by_a_byte_refused(kind):
    pdu = struct.pack(">HH", 0, 4)
    framer, request = decode(kind, our_request(kind, 3, pdu))
    _, ans = answer(framer, request, store())
    assert tool("check", kind, UNIT, 3, pdu.hex(), ans.hex()).returncode == 0
    assert tool("check", kind, UNIT, 3, pdu.hex(), ans[:-1].hex()).returncode == 1


def test_ascii_answer_missing_data_refused():
    pdu = struct.pack(">HH", 0, 4)
    framer, request = decode("ascii", our_request("ascii", 3, pdu))
    _, ans = answer(framer, request, store())
    # Drop two data characters: the byte count now claims more than is there.
    cut = ans[:9] + ans[11:]
    assert tool("check", "ascii", UNIT, 3, pdu.hex(), cut.hex()).returncode == 1


@pytest.mark.parametrize("kind", ["rtu", "ascii"])
def test_answer_with_one_flipped_bit_refused(kind):
    pdu = struct.pack(">HH", 0, 4)
    framer, request = decode(kind, our_request(kind, 3, pdu))
    _, ans = answer(framer, request, store())
    assert tool("check", kind, UNIT, 3, pdu.hex(), ans.hex()).returncode == 0
    # RTU: last data byte, last CRC byte; ASCII: last data and LRC characters
    spots = [len(ans) - 3, len(ans) - 1] if kind == "rtu" else [len(ans) - 5, len(ans) - 3]
    for at in spots:
        bad = bytearray(ans)
        bad[at] ^= 0x01
        assert tool("check", kind, UNIT, 3, pdu.hex(), bytes(bad).hex()).returncode == 1, (at, bytes(bad))
