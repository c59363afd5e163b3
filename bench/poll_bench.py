#!/usr/bin/python3
"""Poll benchmark, run inside the sandbox by poll_bench.sh: CPU time per
poll and resident memory of corvane with 10 and 1000 Modbus TCP
end-points against poll_server, at full pace (interval and wait time 0)
and at about 100 polls/s, beside the bare libmodbus client loop."""
import os
import signal
import subprocess
import sys
import time

BUILD = sys.argv[1]
SECS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import plant  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def server(port):
    p = subprocess.Popen([os.path.join(BUILD, "bench", "poll_server"), str(port)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.stdout.readline()
    return p


def count(p):
    p.send_signal(signal.SIGUSR1)
    line = p.stderr.readline()
    return int(line.split("=")[1])


def served(p):
    p.send_signal(signal.SIGTERM)
    # The server blocks in a receive; closing the agent's connection ends it.
    _, err = p.communicate(timeout=10)
    for tok in err.split():
        if tok.startswith("served="):
            return int(tok.split("=")[1])
    return 0


def run_corvane(n, waittime):
    port = plant.free_port()
    srv = server(port)
    entries = [plant.endpoint("r%d" % i, port=port, addrstart=i % 1000) for i in range(n)]
    plant.write_endpoints("/tmp/bench.xml", entries)
    with open("/tmp/bench.conf", "w") as f:
        f.write("corvane_interval=0\ncorvane_waittime=%d\ncorvane_timeout=1000\n" % waittime)
    with open("/tmp/corvane_level", "w") as f:
        f.write("0\n")
    for stale in ("/var/run/corvane.pid",):
        if os.path.exists(stale):
            os.unlink(stale)
    agent = subprocess.Popen([os.path.join(BUILD, "sbin", "corvane"), "-c", "/tmp/bench.xml", "-C",
                              "/tmp/bench.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    agent.send_signal(signal.SIGUSR1)  # reads /tmp/corvane_level: no trace lines
    time.sleep(6)  # the walk starts 5 s after start-up
    c0, n0, t0 = cpu_seconds(agent.pid), count(srv), time.monotonic()
    time.sleep(SECS)
    c1, n1, t1 = cpu_seconds(agent.pid), count(srv), time.monotonic()
    rss = rss_kb(agent.pid)
    agent.send_signal(signal.SIGTERM)
    agent.wait(timeout=10)
    srv.kill()
    srv.wait()
    return c1 - c0, n1 - n0, t1 - t0, rss


def main():
    port = plant.free_port()
    srv = server(port)
    out = subprocess.run([os.path.join(BUILD, "bench", "poll_client"), str(port), "50000"],
                         capture_output=True, text=True).stdout
    served(srv)
    print(out.strip())
    floor = float(out.split(":")[1].split()[0])
    for n in (10, 1000):
        for waittime, label in ((0, "full pace"), (10, "~100 polls/s")):
            # Polls are counted by the device over the whole run; CPU over
            # the measuring window only, so scale by the window's share.
            cpu, polls, window, rss = run_corvane(n, waittime)
            us = cpu * 1e6 / polls if polls else float("nan")
            print("corvane %4d end-points, %-13s: %7.0f polls/s, %6.1f us CPU per poll "
                  "(%.1fx bare), RSS %d kB" % (n, label, polls / window, us, us / floor, rss))


if __name__ == "__main__":
    main()
