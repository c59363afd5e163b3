#!/usr/bin/python3
"""Poll benchmark, run inside the sandbox by poll_bench.sh: CPU time per
poll and resident memory of corvane with 10 and 1000 Modbus TCP
end-points against poll_server, at full pace (interval and wait time 0)
and at about 100 polls/s, beside the bare libmodbus client loop and
collectd's modbus plugin reading the same registers at corvane's rate.
With trace lines off (level 0) and at the default level 5 with standard
output or a log file as the log target, where strace also counts the
system calls per poll. The figures the targets judge are taken in
several interleaved rounds and their medians compared, so a drift of
the machine weighs on both sides of a ratio alike; the bare loop is also
run with corvane's pauses, to show what one wake-up per read costs here."""
import glob
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1]
SECS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
ROUNDS = max(1, int(os.environ.get("GW_BENCH_ROUNDS", "3")))
# An earlier build to compare with: its level 5 rows run in the same
# rounds, interleaved with this build's.
BASE = os.environ.get("GW_BENCH_BASE")
# corvane_waittime of the paced rows: with the poll itself and the
# scheduler's delay, one poll about every 10 ms.
PACED_WAIT = 6
# The 3 ms pause every loop of corvane's poll thread takes.
LOOP_PAUSE_US = 3000
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import plant  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of all threads; schedstat counts nanoseconds, stat ticks."""
    total = 0
    try:
        for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
            with open(path) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK


def mem_kb(pid):
    """RSS, PSS and private memory (Private_Clean + Private_Dirty), kB."""
    m = {"Rss": 0, "Pss": 0, "Private_Clean": 0, "Private_Dirty": 0}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k = line.split(":")[0]
                if k in m:
                    m[k] = int(line.split()[1])
    except OSError:
        pass
    return {"rss": m["Rss"], "pss": m["Pss"], "private": m["Private_Clean"] + m["Private_Dirty"],
            "dirty": m["Private_Dirty"]}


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


def strace_calls(path, t0, t1):
    """System calls begun between t0 and t1 (wall clock) in an strace -f
    -ttt log; a call's "resumed" half is not counted again."""
    calls = 0
    with open(path) as f:
        for line in f:
            parts = line.split(None, 2)
            if len(parts) < 3 or "resumed>" in parts[2] or parts[2].startswith(("---", "+++")):
                continue
            try:
                t = float(parts[1])
            except ValueError:
                continue
            if t0 <= t < t1:
                calls += 1
    return calls


def run_corvane(n, waittime, poll="on", level=0, log_file=False, count_calls=False, build=BUILD):
    """level None keeps the default; log_file makes "/tmp/corvane_log";
    build is the build whose corvane runs."""
    port = plant.free_port()
    srv = server(port)
    entries = [plant.endpoint("r%d" % i, port=port, addrstart=i % 1000, poll=poll) for i in range(n)]
    plant.write_endpoints("/tmp/bench.xml", entries)
    with open("/tmp/bench.conf", "w") as f:
        f.write("corvane_interval=0\ncorvane_waittime=%d\ncorvane_timeout=1000\n" % waittime)
    for stale in ("/var/run/corvane.pid", "/tmp/corvane_level", "/tmp/corvane_log", "/var/log/iotlog"):
        if os.path.exists(stale):
            os.unlink(stale)
    if level is not None:
        with open("/tmp/corvane_level", "w") as f:
            f.write("%d\n" % level)
    if log_file:
        open("/tmp/corvane_log", "w").close()
    argv = [os.path.join(build, "sbin", "corvane"), "-c", "/tmp/bench.xml", "-C", "/tmp/bench.conf"]
    trace = "/tmp/bench.strace"
    if count_calls:
        # A run of its own: the tracing slows the agent down.
        argv = ["strace", "-f", "-ttt", "-o", trace] + argv
    agent = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    # Under strace the agent is strace's child: its pid file names it.
    agent_pid = agent.pid
    for _ in range(100):
        if not count_calls:
            break
        try:
            agent_pid = int(open("/var/run/corvane.pid").read().split()[0])
            break
        except (OSError, ValueError, IndexError):
            time.sleep(0.1)
    os.kill(agent_pid, signal.SIGUSR1)  # reads /tmp/corvane_level
    time.sleep(6)  # the walk starts 5 s after start-up
    c0, n0, t0, w0 = cpu_seconds(agent_pid), count(srv), time.monotonic(), time.time()
    time.sleep(SECS)
    c1, n1, t1, w1 = cpu_seconds(agent_pid), count(srv), time.monotonic(), time.time()
    rss = mem_kb(agent_pid)
    os.kill(agent_pid, signal.SIGTERM)
    agent.wait(timeout=30)
    srv.kill()
    srv.wait()
    for made in ("/tmp/corvane_log", "/tmp/corvane_level", "/var/log/iotlog"):
        if os.path.exists(made):
            os.unlink(made)
    if count_calls:
        return strace_calls(trace, w0, w1) / (n1 - n0) if n1 > n0 else float("nan")
    return c1 - c0, n1 - n0, t1 - t0, rss


def syslog_sink():
    """A gateway has a syslog daemon: without /dev/log every record would
    cost failed connects and a console fallback instead of one send."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("/dev/log")

    def drain():
        while True:
            s.recv(65536)
    threading.Thread(target=drain, daemon=True).start()


COLLECTD = "/usr/sbin/collectd"
COLLECTD_DIR = "/tmp/collectd"


def collectd_conf(n, port, interval):
    """One host, one connection, n one-register reads per interval; values
    go to csv files in /tmp only."""
    data = "".join('  <Data "r%d">\n    RegisterBase %d\n    RegisterType Uint16\n'
                   '    RegisterCmd ReadHolding\n    Type gauge\n    Instance "r%d"\n  </Data>\n'
                   % (i, i % 1000, i) for i in range(n))
    collect = "".join('      Collect "r%d"\n' % i for i in range(n))
    return ('Hostname "bench"\nFQDNLookup false\nBaseDir "%s"\nPIDFile "%s/collectd.pid"\n'
            'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\n'
            'Interval %.4f\n'
            'LoadPlugin logfile\n<Plugin logfile>\n  LogLevel warning\n  File STDERR\n</Plugin>\n'
            'LoadPlugin csv\n<Plugin csv>\n  DataDir "%s/csv"\n  StoreRates false\n</Plugin>\n'
            'LoadPlugin modbus\n<Plugin modbus>\n%s'
            '  <Host "plant">\n    Address "127.0.0.1"\n    Port "%d"\n    Interval %.4f\n'
            '    <Slave 1>\n      Instance "bench"\n%s    </Slave>\n  </Host>\n</Plugin>\n'
            % (COLLECTD_DIR, COLLECTD_DIR, interval, COLLECTD_DIR, data, port, interval, collect))


def run_collectd(n, rate):
    """collectd reading n registers every n/rate seconds: the same reads
    per second as corvane at rate polls/s."""
    interval = n / rate
    shutil.rmtree(COLLECTD_DIR, ignore_errors=True)
    os.makedirs(COLLECTD_DIR)
    port = plant.free_port()
    srv = server(port)
    conf = os.path.join(COLLECTD_DIR, "collectd.conf")
    with open(conf, "w") as f:
        f.write(collectd_conf(n, port, interval))
    log = open(os.path.join(COLLECTD_DIR, "log"), "w")
    cd = subprocess.Popen([COLLECTD, "-f", "-C", conf], stdout=log, stderr=log)
    # A host's reads come in one burst per interval: start measuring in
    # the middle of a gap and measure whole intervals.
    time.sleep(max(2.0, 1.5 * interval))
    window = max(2, math.ceil(SECS / interval)) * interval
    c0, n0, t0 = cpu_seconds(cd.pid), count(srv), time.monotonic()
    time.sleep(window)
    c1, n1, t1 = cpu_seconds(cd.pid), count(srv), time.monotonic()
    rss = mem_kb(cd.pid)
    cd.send_signal(signal.SIGTERM)
    try:
        cd.wait(timeout=20)
    except subprocess.TimeoutExpired:
        cd.kill()
        cd.wait()
    log.close()
    srv.kill()
    srv.wait()
    if n1 == n0:
        with open(os.path.join(COLLECTD_DIR, "log")) as f:
            sys.stderr.write(f.read())
    return c1 - c0, n1 - n0, t1 - t0, rss


def collectd_ready():
    if not (os.access(COLLECTD, os.X_OK) and os.path.exists("/usr/lib/collectd/modbus.so")):
        print("collectd: not installed (apt-get install collectd-core): rows skipped")
        return False
    # The plugin resolves its address with AI_ADDRCONFIG, which fails while
    # the only IPv4 address is a loopback one: give lo a documentation address.
    subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", "lo"], capture_output=True)
    return True


def bare(pause_us=0, reads=50000):
    """The bare libmodbus loop; with a pause after each read."""
    port = plant.free_port()
    srv = server(port)
    argv = [os.path.join(BUILD, "bench", "poll_client"), str(port), str(reads)]
    if pause_us:
        argv.append(str(int(pause_us)))
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    served(srv)
    return float(out.split(":")[1].split()[0]), out


def median(xs):
    xs = sorted(xs)
    k = len(xs) // 2
    return xs[k] if len(xs) % 2 else (xs[k - 1] + xs[k]) / 2


def spread(xs):
    return "median of %d: %s" % (len(xs), " ".join("%.1f" % x for x in sorted(xs)))


def row(name, n, label, cpu, polls, window, mem, floor):
    us = cpu * 1e6 / polls if polls else float("nan")
    print("%-8s %5d  %-13s %8.0f %10.1f %8d %8d %8d  %.1fx bare" % (
        name, n, label, polls / window, us, mem["rss"], mem["pss"], mem["private"], us / floor))
    return us


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    syslog_sink()
    floor, out = bare()
    print(out.strip())
    have_collectd = collectd_ready()
    print("%-8s %5s  %-13s %8s %10s %8s %8s %8s" % ("program", "ends", "pace", "polls/s", "us CPU/poll", "RSS kB",
                                                 "PSS kB", "priv kB"))
    results = {}
    # The judged figures, in interleaved rounds: full pace beside the bare
    # loop with the same 3 ms pause; level 5 at ~100 polls/s beside
    # collectd and the bare loop at the same rate.
    full10, bare3, lvl5, cd5, bare5, rate5 = [], [], [], [], [], []
    # Level 5, this build and the earlier one, standard output and log file.
    versus = {("now", False): [], ("base", False): [], ("now", True): [], ("base", True): []}
    for _ in range(ROUNDS):
        if BASE:
            for log_file in (False, True):
                for which, build in (("now", BUILD), ("base", BASE)):
                    cpu, polls, window, rss = run_corvane(10, PACED_WAIT, level=None, log_file=log_file, build=build)
                    versus[(which, log_file)].append(
                        row("corvane" if which == "now" else "earlier", 10,
                            "lvl5 file" if log_file else "lvl5 stdout", cpu, polls, window, rss, floor))
        cpu, polls, window, rss = run_corvane(10, 0)
        full10.append(row("corvane", 10, "full pace", cpu, polls, window, rss, floor))
        b, _ = bare(LOOP_PAUSE_US, 1000)
        bare3.append(b)
        print("bare         1  3 ms pause            %10.1f" % b)
        cpu, polls, window, rss = run_corvane(10, PACED_WAIT, level=None)
        lvl5.append(row("corvane", 10, "lvl5 stdout", cpu, polls, window, rss, floor))
        rate = polls / window
        rate5.append(rate)
        if have_collectd and rate > 0:
            cpu, polls, window, rss = run_collectd(10, rate)
            cd5.append(row("collectd", 10, "same rate", cpu, polls, window, rss, floor))
        if rate > 0:
            b, _ = bare(1e6 / rate, int(min(1000, 3 * rate)))
            bare5.append(b)
            print("bare         1  same pace             %10.1f" % b)
    for n in (1000,):
        cpu, polls, window, rss = run_corvane(n, 0)
        us = row("corvane", n, "full pace", cpu, polls, window, rss, floor)
        results[(n, "full")] = (us, rss)
    for n in (10, 1000):
        cpu, polls, window, rss = run_corvane(n, PACED_WAIT)
        us = row("corvane", n, "~100 polls/s", cpu, polls, window, rss, floor)
        results[(n, "100")] = (us, rss)
        rate = polls / window
        if have_collectd and rate > 0:
            cpu, polls, window, rss = run_collectd(n, rate)
            cus = row("collectd", n, "same rate", cpu, polls, window, rss, floor)
            results[(n, "collectd")] = (cus, rss)
    # At the default level every poll writes its trace lines: to standard
    # output (above), then to the log file.
    have_strace = shutil.which("strace") is not None
    if not have_strace:
        print("strace: not installed (apt-get install strace): system calls not counted")
    calls = {}
    cpu, polls, window, rss = run_corvane(10, PACED_WAIT, level=None, log_file=True)
    file_us = row("corvane", 10, "lvl5 file", cpu, polls, window, rss, floor)
    if have_strace:
        for target, log_file in (("stdout", False), ("file", True)):
            calls[target] = run_corvane(10, PACED_WAIT, level=None, log_file=log_file, count_calls=True)
    # What the agent costs with nothing to poll: its threads' wake-ups.
    cpu, _, window, mem = run_corvane(10, PACED_WAIT, poll="off")
    idle_ms = cpu * 1e3 / window
    print("corvane    10  idle (polling off): %.3f ms CPU per s, RSS %d kB, PSS %d kB, private %d kB" % (
        idle_ms, mem["rss"], mem["pss"], mem["private"]))
    print("targets (one run; the level 5 and full pace figures are medians of %d interleaved rounds):" % ROUNDS)
    for n in (10, 1000):
        if (n, "collectd") in results:
            cus, _ = results[(n, "collectd")]
            us, _ = results[(n, "100")]
            r = us / cus
            print("  %4d end-points, ~100 polls/s: CPU per poll corvane/collectd %.2f (target <= 0.5) %s"
                  % (n, r, verdict(r <= 0.5)))
    # Each text written before its call returns: the earlier figures are
    # those with the per-text checks of then and no batching.
    for target, today, goal in (("stdout", "26.4", 28), ("file", "33.7", 30)):
        if target in calls:
            print("  system calls per poll, level 5, log target %s: %.1f (before: %s; target <= %d) %s"
                  % (target, calls[target], today, goal, verdict(calls[target] <= goal)))
    m5 = median(lvl5)
    print("    10 end-points, %.0f polls/s, level 5, standard output: corvane %.1f us CPU per poll (%s)"
          % (median(rate5), m5, spread(lvl5)))
    if bare5:
        print("       the bare libmodbus loop at the same pace, one read per wake-up: %.1f us (%s)"
              % (median(bare5), spread(bare5)))
    if cd5:
        mc = median(cd5)
        print("       collectd at the same rate, its reads in one burst per interval: %.1f us (%s)" % (mc, spread(cd5)))
        print("       CPU per poll corvane/collectd %.2f (target <= 1.0) %s; %.2f with the log file (no target); "
              "bare loop at the same pace/collectd %.2f" % (m5 / mc, verdict(m5 / mc <= 1.0), file_us / mc,
                                                             median(bare5) / mc if bare5 else float("nan")))
    if BASE:
        for log_file in (False, True):
            now, base = median(versus[("now", log_file)]), median(versus[("base", log_file)])
            print("    10 end-points, level 5, %s: CPU per poll %.1f us, the earlier build %.1f us: %.2fx "
                  "(target <= 1.10) %s; this build %s, earlier %s"
                  % ("log file" if log_file else "standard output", now, base, now / base,
                     verdict(now <= 1.10 * base), spread(versus[("now", log_file)]),
                     spread(versus[("base", log_file)])))
    mf = median(full10)
    print("    10 end-points, full pace: corvane %.1f us CPU per poll (%s)" % (mf, spread(full10)))
    print("       %.2fx the bare libmodbus loop (target <= 3x) %s; the bare loop with corvane's 3 ms pause per "
          "loop: %.1f us (%s), corvane %.2fx that" % (mf / floor, verdict(mf <= 3 * floor), median(bare3),
                                                     spread(bare3), mf / median(bare3)))
    us, _ = results[(1000, "full")]
    print("  1000 end-points, full pace: CPU per poll %.2fx bare libmodbus (target <= 3x) %s"
          % (us / floor, verdict(us <= 3 * floor)))
    print("  idle, polling off: %.3f ms CPU per s (target <= 0.2) %s" % (idle_ms, verdict(idle_ms <= 0.2)))
    for n in (10, 1000):
        if (n, "collectd") in results:
            _, cm = results[(n, "collectd")]
            _, m = results[(n, "100")]
            print("  %4d end-points: private memory corvane %d kB / collectd %d kB = %.2f (target <= 1) %s; "
                  "RSS %d / %d kB, PSS %d / %d kB, Private_Dirty %d / %d kB"
                  % (n, m["private"], cm["private"], m["private"] / cm["private"],
                     verdict(m["private"] <= cm["private"]), m["rss"], cm["rss"], m["pss"], cm["pss"],
                     m["dirty"], cm["dirty"]))

if __name__ == "__main__":
    main()
