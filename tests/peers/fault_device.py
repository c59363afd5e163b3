#!/usr/bin/python3
"""Scripted device for faults real servers cannot produce.

Answers Modbus TCP, RTU or ASCII read requests (registers hold
1234 + address, coils alternate 1,0) or, with --framing raw, sends a
fixed text for every request. --script is a comma-separated list of
behaviours used one per request (the last one repeats):
  ok        a correct answer
  silent    no answer
  late      a correct answer after --delay seconds
  split     a correct answer in two chunks, --delay seconds apart
  close     close the connection without answering
  exception an exception answer (function code + 0x80, code 2)
  wrongunit a correct answer from another unit id
  flipdata  RTU/ASCII: one bit of the last data byte flipped, checksum of
            the true data (what a disturbed line delivers)
  flipsum   RTU/ASCII: one bit of the checksum flipped
  nonhex    ASCII: the last data character replaced by "G", the LRC summed
            as a reader taking "G" for 16 would
Counts go to --stats as "connections=N requests=M" after each event.
"""
import argparse
import socket
import struct
import threading
import time


def crc16(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return struct.pack("<H", c)


def lrc(data):
    return (-sum(data)) & 0xFF


def loose_lrc(text):
    """LRC of hex text read digit by digit as code - 48, or code - 55 above
    "@", so characters that are no hex digits count too."""
    digit = lambda c: ord(c) - 55 if ord(c) > 64 else ord(c) - 48  # noqa: E731
    return (-sum(16 * digit(text[i]) + digit(text[i + 1]) for i in range(0, len(text), 2))) & 0xFF


def disturb(body, check, action):
    """body + check, with one bit flipped as the action asks."""
    if action == "flipdata":
        body = body[:-1] + bytes([body[-1] ^ 0x01])
    elif action == "flipsum":
        check = bytes([check[0] ^ 0x01]) + check[1:]
    return body + check


class Device:
    def __init__(self, a):
        self.a = a
        self.script = a.script.split(",")
        self.connections = 0
        self.requests = 0
        self.lock = threading.Lock()

    def stats(self):
        if self.a.stats:
            with open(self.a.stats + ".new", "w") as f:
                f.write("connections=%d requests=%d\n" % (self.connections, self.requests))
            import os
            os.replace(self.a.stats + ".new", self.a.stats)

    def next_action(self):
        with self.lock:
            i = min(self.requests, len(self.script) - 1)
            self.requests += 1
            self.stats()
            return self.script[i]

    def pdu_answer(self, unit, fc, addr, count, action):
        if action == "exception":
            return unit, bytes([fc | 0x80, 2])
        if action == "wrongunit":
            unit = (unit + 1) & 0xFF
        if fc in (1, 2):
            nbytes = (count + 7) // 8
            data = bytearray(nbytes)
            for i in range(count):
                if (addr + i) % 2 == 0:
                    data[i // 8] |= 1 << (i % 8)
            return unit, bytes([fc, nbytes]) + bytes(data)
        regs = b"".join(struct.pack(">H", (1234 + addr + i) & 0xFFFF) for i in range(count))
        return unit, bytes([fc, len(regs)]) + regs

    def frame(self, req):
        """(answer bytes, action) for one request, or None when incomplete."""
        f = self.a.framing
        if f == "raw":
            return self.a.text.encode(), req
        if f == "tcp":
            tid = req[0:2]
            unit, fc = req[6], req[7]
            addr, count = struct.unpack(">HH", req[8:12])
            action = self.next_action()
            unit, pdu = self.pdu_answer(unit, fc, addr, count, action)
            return tid + b"\x00\x00" + struct.pack(">H", len(pdu) + 1) + bytes([unit]) + pdu, action
        if f == "rtu":
            unit, fc = req[0], req[1]
            addr, count = struct.unpack(">HH", req[2:6])
            action = self.next_action()
            unit, pdu = self.pdu_answer(unit, fc, addr, count, action)
            body = bytes([unit]) + pdu
            return disturb(body, crc16(body), action), action
        text = req.decode("ascii", "replace").strip()
        raw = bytes.fromhex(text[1:-2])
        unit, fc = raw[0], raw[1]
        addr, count = struct.unpack(">HH", raw[2:6])
        action = self.next_action()
        unit, pdu = self.pdu_answer(unit, fc, addr, count, action)
        body = bytes([unit]) + pdu
        if action == "nonhex":
            text = body.hex().upper()[:-1] + "G"
            return (":%s%02X\r\n" % (text, loose_lrc(text))).encode(), action
        return (":" + disturb(body, bytes([lrc(body)]), action).hex().upper() + "\r\n").encode(), action

    def request_len(self, buf):
        f = self.a.framing
        if f == "tcp":
            return 12 if len(buf) >= 12 else 0
        if f == "rtu":
            return 8 if len(buf) >= 8 else 0
        if f == "ascii":
            i = buf.find(b"\r\n")
            return i + 2 if i >= 0 else 0
        return len(buf)

    def serve(self, conn):
        buf = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(1024)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                n = self.request_len(buf)
                while n:
                    req, buf = buf[:n], buf[n:]
                    if self.a.framing == "raw":
                        action = self.next_action()
                        answer = self.a.text.encode()
                    else:
                        answer, action = self.frame(req)
                    if action == "close":
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    if action == "silent":
                        pass
                    elif action == "late":
                        time.sleep(self.a.delay)
                        conn.sendall(answer)
                    elif action == "split":
                        half = max(1, len(answer) // 2)
                        conn.sendall(answer[:half])
                        time.sleep(self.a.delay)
                        conn.sendall(answer[half:])
                    else:
                        conn.sendall(answer)
                    n = self.request_len(buf)

    def push(self, conn):
        """A device that reports on its own, every --repeat seconds."""
        while True:
            time.sleep(self.a.repeat)
            try:
                conn.sendall(self.a.text.encode())
            except OSError:
                return

    def run(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.a.port))
        s.listen(16)
        self.stats()
        print("ready", flush=True)
        while True:
            conn, _ = s.accept()
            with self.lock:
                self.connections += 1
                self.stats()
            if self.a.greeting:
                conn.sendall(self.a.text.encode())
            if self.a.repeat:
                threading.Thread(target=self.push, args=(conn,), daemon=True).start()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--framing", choices=["tcp", "rtu", "ascii", "raw"], default="tcp")
    ap.add_argument("--script", default="ok")
    ap.add_argument("--delay", type=float, default=0.3)
    ap.add_argument("--text", default="42\n", help="answer of a raw device")
    ap.add_argument("--greeting", action="store_true", help="raw: send the text on connect")
    ap.add_argument("--repeat", type=float, default=0, help="raw: send the text every N seconds")
    ap.add_argument("--stats")
    Device(ap.parse_args()).run()


if __name__ == "__main__":
    main()
