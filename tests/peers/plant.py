"""Building blocks of a small simulated plant for system tests and the
demo: end-point XML files, Modbus devices (TCP, and RTU/ASCII behind the
serial-to-TCP bridge), the scripted fault device, snmpd, value reports.
Runs inside the sandbox only (it writes /tmp/com2ip.conf and pid files).
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"
COM2IP = "/tmp/com2ip.conf"

_started = []


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_tcp(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def wait_path(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.05)
    raise RuntimeError("%s did not appear" % path)


def spawn(argv, **kw):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True, **kw)
    _started.append(p)
    return p


def stop_all():
    while _started:
        p = _started.pop()
        try:
            os.killpg(p.pid, 9)
        except OSError:
            pass
        try:
            p.wait(timeout=5)
        except Exception:
            pass


# ------------------------------------------------------------- end-points

def endpoint(name, type="TCP", deviceid=1, funccode=3, addrstart=0, datalength="1",
             serial="remote", ip="127.0.0.1", port=502, oid="none", cmmstr_r="public",
             cmmstr_w="public", trigger="none", preload="none", verify=0, threshold=0,
             datatype=1, encode=255, expr="1.0", subscribe="on", poll="on", fieldvalue=None,
             nodeid="none"):
    tags = [("TYPE", type), ("DEVICEID", deviceid), ("FUNCCODE", "%02d" % funccode),
            ("ADDRSTART", addrstart), ("DATALENGTH", datalength), ("NODEID", nodeid),
            ("SERIAL", serial), ("IP", ip), ("PORT", port), ("OID", oid),
            ("CMMSTR_R", cmmstr_r), ("CMMSTR_W", cmmstr_w), ("TRIGGER", trigger),
            ("PRELOAD", preload), ("VERIFY", verify), ("THRESHOLD", threshold),
            ("DATATYPE", datatype), ("ENCODE", encode), ("EXPR", expr),
            ("SUBSCRIBE", subscribe), ("POLL", poll)]
    if fieldvalue is not None:
        tags.append(("FIELDVALUE", fieldvalue))
    body = "".join('\t<%s type="STRING">"%s"</%s>\n' % (t, v, t) for t, v in tags)
    return '<"%s">\n%s</"%s">\n' % (name, body, name)


def write_endpoints(path, entries):
    text = '<?xml version="1.11" encoding="UTF-8"?>\n<GLOBAL>\n<XML>\n' + "".join(entries) + \
           "</XML>\n</GLOBAL>\n"
    with open(path, "w") as f:
        f.write(text)
    return path


def add_bridge_port(serial, tcp_port):
    """Names the bridge's TCP port for a serial port ("port1")."""
    with open(COM2IP, "a") as f:
        f.write("tcp%d:%s\n" % (tcp_port, serial))


# ------------------------------------------------------------------ devices

def _recording(record, requests):
    return (["--record", record] if record else []) + (["--requests", requests] if requests else [])


def modbus_tcp(port=None, step=0.5, record=None, registers=0, requests=None):
    port = port or free_port()
    spawn([PY, os.path.join(HERE, "modbus_device.py"), "--tcp", str(port), "--step", str(step)]
          + _recording(record, requests) + (["--registers", str(registers)] if registers else []))
    wait_tcp(port)
    return port


def serial_device(serial, framer="rtu", tcp_port=None, unit=1, step=0.5, record=None, requests=None):
    """A pymodbus serial server on a pty, reached through socat listening
    on tcp_port; the port goes into /tmp/com2ip.conf for serial.

    The bridge serves one connection (the agent keeps its connection
    open): with fork, socat's parent and children would all hold the pty
    and race for the device's answers. Nothing else may connect to it."""
    tcp_port = tcp_port or free_port()
    link = "/tmp/tty_%s" % serial
    spawn(["socat", "-t", "0.05", "PTY,link=%s,raw,echo=0" % link,
           "TCP-LISTEN:%d,reuseaddr,bind=127.0.0.1" % tcp_port])
    wait_path(link)
    dev = spawn([PY, os.path.join(HERE, "modbus_device.py"), "--serial", link, "--framer", framer,
                 "--unit", str(unit), "--step", str(step)] + _recording(record, requests))
    _wait_opened(dev.pid, os.path.realpath(link))
    # A serial line carries bytes, not text lines: no echo, no CR/LF rewriting.
    subprocess.run(["stty", "-F", link, "raw", "-echo", "-icrnl", "-onlcr"], capture_output=True)
    _wait_listening(tcp_port)
    time.sleep(0.3)  # the server's event loop starts reading after the open
    add_bridge_port(serial, tcp_port)
    return tcp_port


def _wait_listening(port, timeout=10):
    """Returns once a socket listens on 127.0.0.1:port, without connecting."""
    want = ":%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[1].endswith(want) and cols[3] == "0A":
                    return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def _wait_opened(pid, path, timeout=15):
    """Returns once process pid holds path open (bytes sent earlier would
    reach the server half-read and put its framer out of step)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                        return
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("device %d never opened %s" % (pid, path))


def fault_device(framing="tcp", script="ok", delay=0.3, text=None, port=None, stats=None,
                 greeting=False, repeat=0):
    port = port or free_port()
    argv = [PY, os.path.join(HERE, "fault_device.py"), "--port", str(port), "--framing", framing,
            "--script", script, "--delay", str(delay)]
    if text is not None:
        argv += ["--text", text]
    if stats:
        argv += ["--stats", stats]
    if greeting:
        argv.append("--greeting")
    if repeat:
        argv += ["--repeat", str(repeat)]
    spawn(argv)
    wait_tcp(port)
    return port


def device_writes(path):
    """The write requests a device started with record=path received."""
    try:
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]
    except OSError:
        return []


def device_requests(path):
    """All bytes a device started with requests=path received."""
    try:
        with open(path) as f:
            return bytes.fromhex("".join(l.strip() for l in f))
    except OSError:
        return b""


def device_stats(path):
    try:
        with open(path) as f:
            return dict(kv.split("=") for kv in f.read().split())
    except OSError:
        return {}


def snmpd(port=None, community="public", extra=""):
    """Debian's snmpd on 127.0.0.1:port with sysName "plant-1", a pass
    script under .1.3.6.1.4.1.99999 and three rows of a small table."""
    port = port or free_port(socket.SOCK_DGRAM)
    d = "/tmp/snmpd"
    os.makedirs(d, exist_ok=True)
    script = os.path.join(HERE, "snmp_pass.sh")
    conf = os.path.join(d, "snmpd.conf")
    with open(conf, "w") as f:
        quoted = '"%s"' % community.replace("\\", "\\\\").replace('"', '\\"')
        f.write("rocommunity %s 127.0.0.1\n" % quoted)
        f.write("sysName plant-1\n")
        f.write("pass .1.3.6.1.4.1.99999 /bin/sh %s\n" % script)
        f.write(extra)
    spawn(["/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf, "-p", os.path.join(d, "pid"),
           "-m", "", "udp:127.0.0.1:%d" % port])
    # Ready once it answers.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = subprocess.run(["/usr/bin/snmpget", "-v", "1", "-c", community, "-t", "0.3", "-r", "0",
                            "127.0.0.1:%d" % port, "1.3.6.1.2.1.1.5.0"], capture_output=True)
        if r.returncode == 0:
            return port
        time.sleep(0.1)
    raise RuntimeError("snmpd did not answer")


def silent_udp(port=None):
    """An SNMP address that never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port or 0))
    return s


class RecordingPeer:
    """A TCP peer on 127.0.0.1:port (a free one by default) that keeps every
    byte it receives and sends answer after each read, or nothing."""

    def __init__(self, port=None, answer=None):
        self.answer = answer
        self.data = b""
        self.lock = threading.Lock()
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port or 0))
        self.srv.listen(4)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            while True:
                try:
                    b = c.recv(1500)
                except OSError:
                    return
                if not b:
                    return
                with self.lock:
                    self.data += b
                if self.answer:
                    c.sendall(self.answer)

    def received(self):
        with self.lock:
            return self.data


# ------------------------------------------------------------ value reports

def as_publisher(name="havrel"):
    """Makes the publish engine send to that publisher's queue."""
    with open("/var/run/%s.pid" % name, "w") as f:
        f.write("1\n")


def reports(texts):
    """Flattens JSON value reports into (id, value) pairs."""
    out = []
    for t in texts:
        try:
            doc = json.loads(t)
        except ValueError:
            continue
        for obj in doc if isinstance(doc, list) else [doc]:
            if isinstance(obj, dict) and "id" in obj:
                out.append((obj["id"], obj.get("value")))
    return out


if __name__ == "__main__":
    sys.exit("library module")
