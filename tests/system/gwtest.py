"""Helpers for system tests run inside tests/sandbox/sandbox.sh.

Start programs, read System V queues and syslog records, wait for
conditions with a deadline. Everything here assumes the private sandbox:
it refuses to run outside it.
"""
import os
import signal
import socket
import subprocess
import threading
import time

import sysv_ipc

SRC_DIR = os.environ.get("GW_SRC_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("GW_BUILD_DIR", os.path.join(SRC_DIR, "build"))
SBIN = "/usr/sbin"
PY = "/usr/bin/python3"
PEERS = os.path.join(SRC_DIR, "tests", "peers")
FIXTURES = os.path.join(SRC_DIR, "tests", "fixtures")


def in_sandbox():
    if os.environ.get("GW_SANDBOX") != "1":
        return False
    with open("/proc/mounts") as f:
        mounts = f.read()
    return " /tmp tmpfs " in mounts and " /var/log tmpfs " in mounts


def require_sandbox():
    if not in_sandbox():
        raise RuntimeError("system tests run only inside tests/sandbox/sandbox.sh")


def wait_for(cond, timeout=10.0, interval=0.05, what="condition"):
    """Polls cond() until it returns a true value; returns it or fails."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


def read_file(path, default=""):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return default


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    data = text.encode() if isinstance(text, str) else text
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def touch(path):
    write_file(path, "")


# ---------------------------------------------------------------- processes

_procs = []


class Program:
    """A started program with its standard output collected."""

    def __init__(self, argv, env=None, stdin=None):
        self.argv = argv
        self.out = []
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                  env=env, start_new_session=True)
        self._t = threading.Thread(target=self._pump, daemon=True)
        self._t.start()
        _procs.append(self)

    def _pump(self):
        for line in iter(self.p.stdout.readline, b""):
            self.out.append(line.decode("utf-8", "replace"))

    @property
    def pid(self):
        return self.p.pid

    def output(self):
        return "".join(self.out)

    def running(self):
        return self.p.poll() is None

    def send_signal(self, sig):
        if self.running():
            os.kill(self.p.pid, sig)

    def wait(self, timeout=10):
        rc = self.p.wait(timeout=timeout)
        # the pump may still be reading the last lines
        self._t.join(timeout=10)
        return rc

    # Exit paths under a sanitizer on a loaded machine (leak check,
    # thread joins) can take seconds: a kill would hide the exit status.
    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.running():
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait(timeout=5)
        self._t.join(timeout=2)
        return self.p.returncode


def start(*argv, env=None):
    """Starts a program by name (looked up in /usr/sbin first) or path."""
    argv = list(argv)
    if "/" not in argv[0] and os.path.exists(os.path.join(SBIN, argv[0])):
        argv[0] = os.path.join(SBIN, argv[0])
    return Program(argv, env=env)


def run(*argv, timeout=30, input=None):
    argv = list(argv)
    if "/" not in argv[0] and os.path.exists(os.path.join(SBIN, argv[0])):
        argv[0] = os.path.join(SBIN, argv[0])
    return subprocess.run(argv, capture_output=True, timeout=timeout, input=input)


def stop_all():
    while _procs:
        p = _procs.pop()
        try:
            p.stop(timeout=3)
        except Exception:
            pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ------------------------------------------------------------------- syslog

class Syslog:
    """Listens on /dev/log and keeps every record's text."""

    def __init__(self, path="/dev/log"):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.records = []
        self._lock = threading.Lock()
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self.records.append(data.decode("utf-8", "replace"))

    def texts(self):
        with self._lock:
            return list(self.records)

    def find(self, needle):
        return [r for r in self.texts() if needle in r]

    def wait_for(self, needle, timeout=10):
        return wait_for(lambda: self.find(needle), timeout, what="syslog %r" % needle)

    def clear(self):
        with self._lock:
            self.records.clear()

    def close(self):
        self._stop = True
        try:
            self.sock.close()
        finally:
            if os.path.exists(self.path):
                os.unlink(self.path)


# ------------------------------------------------------------------- queues

def queue(key):
    return sysv_ipc.MessageQueue(key, sysv_ipc.IPC_CREAT, mode=0o666)


def queue_exists(key):
    try:
        sysv_ipc.MessageQueue(key)
        return True
    except sysv_ipc.ExistentialError:
        return False


def send(key, text, mtype=1):
    queue(key).send(text.encode() if isinstance(text, str) else text, block=False, type=mtype)


def receive(key, timeout=5.0):
    """Next message text on the queue (bytes decoded), waiting up to timeout."""
    q = queue(key)
    deadline = time.monotonic() + timeout
    while True:
        try:
            msg, _ = q.receive(block=False, type=1)
            return msg.decode("utf-8", "replace")
        except sysv_ipc.BusyError:
            if time.monotonic() >= deadline:
                raise AssertionError("no message on queue %d" % key)
            time.sleep(0.02)


def drain(key):
    out = []
    if not queue_exists(key):
        return out
    q = queue(key)
    while True:
        try:
            msg, _ = q.receive(block=False)
            out.append(msg.decode("utf-8", "replace"))
        except sysv_ipc.BusyError:
            return out


def remove_all_queues():
    # Private IPC namespace: every queue here is ours.
    subprocess.run(["ipcrm", "--all=msg"], capture_output=True)


def clean_paths():
    for d in ("/tmp", "/var/run", "/var/log", "/etc/config", "/mnt/config"):
        for name in os.listdir(d):
            if d == "/tmp" and name == ".sbx":
                continue
            subprocess.run(["rm", "-rf", os.path.join(d, name)])
    os.makedirs("/etc/config/endpoints", exist_ok=True)
    os.makedirs("/mnt/config/config", exist_ok=True)
