"""Shared bits of the gateway-tool stand-ins.

Each stand-in records every call as one JSON line (its arguments) in
CALLS_DIR/<tool>.calls so tests can check exactly what a program asked.
"""
import json
import os
import sys

CALLS_DIR = os.environ.get("GW_PLATFORM_CALLS", "/tmp/.platform")
STATE_DIR = os.environ.get("GW_PLATFORM_STATE", "/etc/config/platform")


def _open_nofollow(path, flags):
    return os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


def record(tool, argv):
    os.makedirs(CALLS_DIR, mode=0o700, exist_ok=True)
    fd = _open_nofollow(os.path.join(CALLS_DIR, tool + ".calls"),
                        os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    with os.fdopen(fd, "a") as f:
        f.write(json.dumps(argv) + "\n")


def state_path(name):
    os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
    return os.path.join(STATE_DIR, name)


def load_kv(path):
    kv = {}
    try:
        with open(path) as f:
            for line in f:
                k, sep, v = line.rstrip("\n").partition("=")
                if sep:
                    kv[k] = json.loads(v)
    except FileNotFoundError:
        pass
    return kv


def save_kv(path, kv):
    tmp = path + ".%d" % os.getpid()
    fd = _open_nofollow(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    with os.fdopen(fd, "w") as f:
        for k in sorted(kv):
            f.write("%s=%s\n" % (k, json.dumps(kv[k])))
    os.replace(tmp, path)


def usage(text):
    sys.stderr.write("usage: " + text + "\n")
    sys.exit(2)
