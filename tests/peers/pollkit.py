"""Helpers of the readings-flow system tests: start corvane on an
end-point list, collect value reports, read the status file."""
import os

import pytest

import gwtest
import plant

QUEUE = 1236
STATUS = "/tmp/cmd_list_status.txt"


def corvane(entries, *opts, settings=None, env=None):
    path = plant.write_endpoints("/tmp/test_endpoints.xml", entries)
    args = ["corvane", "-c", path, "-i", "100", "-t", "50"]
    if settings is not None:
        gwtest.write_file("/tmp/corvane.conf", settings)
        args += ["-C", "/tmp/corvane.conf"]
    args += list(opts)
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = gwtest.start(*args, env=full_env)
    started.append(p)
    return p


started = []


SANITIZER_MARKS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")


def show_outputs():
    """Prints the end of each agent's output (shown when a test fails) and
    fails when a sanitizer reported anything."""
    reports = []
    while started:
        p = started.pop()
        p.stop()
        out = p.output()
        print("---- corvane output (rc %s) ----" % p.p.poll())
        print(out[-4000:])
        print("---- lines about failures ----")
        print("\n".join(l for l in out.splitlines() if "fail" in l or "connect" in l)[-3000:])
        reports += [m for m in SANITIZER_MARKS if m in out]
    assert not reports, "sanitizer reports in agent output: %s" % reports


class Reports:
    """Collects value reports from the publisher queue."""

    def __init__(self, key=QUEUE):
        self.key = key
        self.seen = []

    def poll(self):
        self.seen += plant.reports(gwtest.drain(self.key))
        return self.seen

    def values(self, name):
        return [v for n, v in self.poll() if n == name]

    def wait_value(self, name, want=None, timeout=10, count=1):
        def ok():
            vals = self.values(name)
            if want is None:
                return len(vals) >= count and vals
            return vals.count(want) >= count and vals
        return gwtest.wait_for(ok, timeout, what="%s = %r" % (name, want))


def status_lines():
    return gwtest.read_file(STATUS).splitlines()


def status_of(name):
    for line in status_lines():
        if line.startswith('"%s(' % name):
            return [c.strip('"') for c in line.split('","')]
    return None




@pytest.fixture(autouse=True)
def peers():
    """Poll tests publish to queue 1236; peers and agents end with the test."""
    plant.as_publisher("havrel")
    yield
    show_outputs()
    plant.stop_all()
