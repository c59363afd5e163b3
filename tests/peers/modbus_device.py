#!/usr/bin/python3
"""Modbus device for the tests: a pymodbus server over TCP or a serial
line (a pty behind socat), with known fixed values and one that changes.

Holding and input registers: 0 = 1234, 1 = 0xFF38 (-200 signed),
2..3 = 0x0001 0x86A0 (100000 as int32 ABCD), 10 = counter (+1 every
--step seconds); 20..21 0x12345678 CDAB, 22..23 0x12345678 BADC,
24..25 12.56 float CDAB, 26..27 12.56 float BADC, 28..29 -2 int32 CDAB. Coils: 0..7 = 1,0,1,0,0,0,0,0; 8..15 = 0,0,1,0,... .
With --registers N the registers run to N, those past the fixed ones
holding 1000 + address (low 16 bits).
With --record FILE every write request received (function codes 5, 6, 15
and 16) is appended to FILE as a JSON line {"fc", "address", "values"}.
With --requests FILE every byte received, whether it forms a request or
not, is appended to FILE in hex, one line per read from the connection.
"""
import argparse
import asyncio
import json
import logging
import os
import sys
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                 ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.server import async_io
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

ORDERED = [0x5678, 0x1234, 0x3412, 0x7856, 0xF5C3, 0x4148, 0x4841, 0xC3F5, 0xFFFE, 0xFFFF]
REGS = [1234, 0xFF38, 0x0001, 0x86A0] + [0] * 6 + [0] + [0] * 9 + ORDERED + [0] * 70
COILS = [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1] + [0] * 89


class RecordingSlave(ModbusSlaveContext):
    """Notes each write request as it reaches the data store."""

    record = None

    def setValues(self, fc_as_hex, address, values):
        if self.record and fc_as_hex in (5, 6, 15, 16):
            with open(self.record, "a") as f:
                f.write(json.dumps({"fc": fc_as_hex, "address": address,
                                    "values": [int(v) for v in values]}) + "\n")
        return super().setValues(fc_as_hex, address, values)


def record_requests(path):
    """Notes the bytes each connection receives before they are decoded,
    so a malformed request is seen as well as a good one."""
    for handler in (async_io.ModbusConnectedRequestHandler, async_io.ModbusSingleRequestHandler):
        received = handler.data_received

        def data_received(self, data, received=received):
            with open(path, "a") as f:
                f.write(data.hex() + "\n")
            received(self, data)
        handler.data_received = data_received


def build_context(unit, record=None, registers=0):
    # pymodbus addresses data blocks from 1 for requests starting at 0.
    RecordingSlave.record = record
    regs = REGS + [(1000 + a) & 0xFFFF for a in range(len(REGS), registers)]
    slave = RecordingSlave(
        di=ModbusSequentialDataBlock(1, list(COILS)),
        co=ModbusSequentialDataBlock(1, list(COILS)),
        hr=ModbusSequentialDataBlock(1, list(regs)),
        ir=ModbusSequentialDataBlock(1, list(regs)),
        zero_mode=False,
    )
    return slave, ModbusServerContext(slaves={unit: slave}, single=False)


def ticker(slave, step):
    n = 0
    while True:
        time.sleep(step)
        n = (n + 1) & 0xFFFF
        slave.setValues(3, 10, [n])
        slave.setValues(4, 10, [n])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp", type=int, help="listen on 127.0.0.1:PORT")
    ap.add_argument("--serial", help="serial device path (pty)")
    ap.add_argument("--framer", choices=["rtu", "ascii"], default="rtu")
    ap.add_argument("--unit", type=int, default=1)
    ap.add_argument("--step", type=float, default=0.5)
    ap.add_argument("--record", help="append each write request received to this file")
    ap.add_argument("--requests", help="append every byte received to this file, in hex")
    ap.add_argument("--registers", type=int, default=0, help="registers to hold, past the fixed ones")
    a = ap.parse_args()
    log_dir = os.environ.get("PEER_LOG_DIR")
    if log_dir:
        logging.basicConfig(level=logging.DEBUG,
                            filename=os.path.join(log_dir, "modbus_%d.log" % os.getpid()), force=True)
    else:
        logging.basicConfig(level=logging.ERROR)
    if a.requests:
        record_requests(a.requests)
    slave, ctx = build_context(a.unit, a.record, a.registers)
    threading.Thread(target=ticker, args=(slave, a.step), daemon=True).start()
    if a.tcp:
        coro = StartAsyncTcpServer(context=ctx, address=("127.0.0.1", a.tcp))
    else:
        framer = ModbusRtuFramer if a.framer == "rtu" else ModbusAsciiFramer
        coro = StartAsyncSerialServer(context=ctx, framer=framer, port=a.serial, baudrate=9600, timeout=0.05)
    print("ready", flush=True)
    asyncio.run(coro)


if __name__ == "__main__":
    sys.exit(main())
