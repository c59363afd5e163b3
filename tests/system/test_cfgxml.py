"""cfgxml: batch lines in both notations to end-point XML lists and GW
parameter lists, driven as scripts drive it (its files, its stdout)."""
import json
import os
import re
import subprocess

import pytest

import gwtest
from gwtest import run, write_file, read_file

OUT = "/tmp/out.xml"
TCP_PRELOAD = "00,TCP,1,4,6,1002,103,255,16,remote,192.168.30.3,502,2,1"
TCP_ENDPOINTS = "00,TCP,1,4,6,1002,1,255,1,remote,192.168.30.1,502,2,1,3"
RTU_PRELOAD = "00,RTU,1,4,6,1002,103,255,16,port1,2,1"
RTU_ENDPOINTS = "00,RTU,1,4,6,1002,4,255,2,port1,2,1,2"


def cfgxml(*args, timeout=30):
    r = run("cfgxml", *args, timeout=timeout)
    r.out = r.stdout.decode()
    r.err = r.stderr.decode()
    return r


def batch_file(lines, path="/tmp/batch.txt"):
    write_file(path, "".join(l + "\n" for l in lines))
    return path


def endpoints(path=OUT):
    """The file's end-points in order: (name, {tag: value})."""
    text = read_file(path)
    out = []
    for name, body in re.findall(r'<"([^"]*)">\n(.*?)</"\1">', text, re.S):
        out.append((name, dict(re.findall(r'<(\w+) type="STRING">"([^"]*)"</\1>', body))))
    return out


def names(path=OUT):
    return [n for n, _ in endpoints(path)]


def gw_lists(out):
    return [json.loads(l) for l in out.splitlines() if l.startswith("[")]


def test_without_arguments_prints_usage_and_fails():
    r = cfgxml()
    assert r.returncode == 255
    prog = "/usr/sbin/cfgxml"
    assert r.out == (
        prog + " -i infile.xml -o outfile.xml -b batchfile.txt\n"
        + prog + ' -i infile.xml -o outfile.xml -c "command string"\n'
        "preload:    [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "[IdNum],[IdInc]\n"
        "endpoint:   [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "[IdNum],[IdInc],[num]\n"
        "preload:    [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,remote,"
        "Ip,Port,[IdNum],[IdInc]\n"
        "endpoint:   [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "Ip,Port,[IdNum],[IdInc],[num]\n\n"
        "preload  ex. 00,TCP,1,4,6,1002,103,255,16,remote,192.168.30.3,502,2,1\n"
        "endpoint ex. 00,TCP,1,4,6,1002,1,255,1,remote,192.168.30.1,502,2,1,3\n"
        "preload  ex. 00,RTU,1,4,6,1002,103,255,16,port1,2,1\n"
        + prog + " -m -b batchfile.txt\n"
        + prog + " -m : pelgrane format input\n\n"
        "preload(m):    [chnnel],ProtoType,SlaveID,StartAddress,Num,FuncCode_r,Datatype,FuncCode_w,Serial,"
        "[IdNum][IdInc]\n"
        "ex. 0,0,1,1002,3,3,1,16,port1,1,1\n"
        "preload(m):    [chnnel],ProtoType,SlaveID,StartAddress,Num,FuncCode_r,Datatype,FuncCode_w,remote,IP,Port,"
        "[IdNum][IdInc]\n"
        "ex. 0,1,1,1002,3,3,1,16,remote,192.168.18.3,4000,1,1\n")


def test_usage_examples_give_the_expected_file_and_gw_lists():
    r = cfgxml("-b", batch_file([TCP_PRELOAD, TCP_ENDPOINTS, RTU_PRELOAD, RTU_ENDPOINTS]), "-o", OUT)
    assert r.returncode == 0, r.err
    assert read_file(OUT) == read_file(os.path.join(gwtest.FIXTURES, "cfgxml", "examples.xml"))
    lists = gw_lists(r.out)
    assert r.out.count("\n") == len(lists) == 4  # nothing else on stdout
    tcp, rtu = lists[0], lists[2]
    assert [o["id"] for o in tcp] == ["GW_%s000" % i for i in
                                      (419, 420, 421, 422, 423, 424, 425, 426, 427, 428, 440)]
    assert [o["value"] for o in tcp] == [1, 1, 3, 1002, 3, 1, 10, 6, 502, "192.168.30.1", 0]
    assert [o["value"] for o in lists[1]][1] == 2
    assert [o["value"] for o in rtu] == [0, 1, 3, 1002, 2, 4, 10, 6, 4000, "127.0.0.1", 1]


def test_without_o_nothing_is_written():
    r = cfgxml("-c", TCP_ENDPOINTS)
    assert r.returncode == 0
    assert len(gw_lists(r.out)) == 2
    assert not [n for n in os.listdir("/tmp") if n.endswith(".xml")]


def test_file_lines_come_before_the_c_line_and_duplicates_add_twice():
    r = cfgxml("-b", batch_file([RTU_PRELOAD, RTU_ENDPOINTS]), "-c", RTU_ENDPOINTS, "-o", OUT)
    assert r.returncode == 0
    eps = endpoints()
    assert [n for n, _ in eps] == ["channel_0", "channel_0"] + ["GW1_301002", "GW1_301004", "GW2_301002",
                                                                "GW2_301004"] * 2
    assert all(t["PRELOAD"] == "channel_0" for n, t in eps[2:])


def test_extending_its_own_output_does_not_loop():
    lines = batch_file([RTU_PRELOAD, RTU_ENDPOINTS])
    assert cfgxml("-b", lines, "-o", OUT).returncode == 0
    for rounds in (2, 3):
        r = cfgxml("-i", OUT, "-b", lines, "-c", RTU_ENDPOINTS, "-o", OUT, timeout=20)
        assert r.returncode == 0, r.err
    eps = endpoints()
    assert len(eps) == 3 * 2 + 5 * 4
    # what this run added is linked to the file's first block (the reader
    # links duplicate names of the file by their first holder, so earlier
    # copies may come back without a link, never with a loop)
    assert all(t["PRELOAD"] == "channel_0" for n, t in eps[-8:])
    assert {t["PRELOAD"] for n, t in eps if n.startswith("GW")} <= {"channel_0", "none"}
    # the grown file still loads into an agent-side reader without a loop
    r = cfgxml("-i", OUT, "-o", "/tmp/copy.xml", timeout=20)
    assert r.returncode == 0 and names("/tmp/copy.xml") == names()


def test_bad_lines_are_reported_and_skipped():
    good = "7,TCP,3,3,16,0,1,255,1,remote,10.0.0.3,502,1,1,2"
    long_line = "7,TCP,3,3,16,0,1,255,1,remote," + "1" * 240 + ",502,1,1,2"
    lines = [
        "7,TCP,3,3,16,0,1,255,1,remote,10.0.0.3,502,1,1",        # 1: no num
        "7,MODBUS,3,3,16,0,1,255,1,remote,10.0.0.3,502,1,1,2",   # 2
        "7,RTU,x,y,z,0,1,255,1,port1,1,1,2",                      # 3: numbers read as 0: fine
        "7,RTU,1,3,16,0,1,255,1,port1,99999999,1,2",              # 4: huge slave count
        "7,RTU,1,3,16,0,1,255,1,port1,1,1,99999999",              # 5: huge record count
        "7,RTU,1,3,16,0,1,255,1,port1,-5,-5,2",                   # 6
        long_line,                                                 # 7: not cut into pieces
        good,                                                      # 8
    ]
    r = cfgxml("-b", batch_file(lines), "-c", "junk", "-o", OUT, timeout=20)
    assert r.returncode == 0
    assert names() == ["GW0_000000", "GW0_000001", "GW3_400000", "GW3_400001"]
    assert len(gw_lists(r.out)) == 2 and r.out.count("\n") == 2
    bad = [int(m) for m in re.findall(r"batch.txt:(\d+): [^\n]*line skipped", r.err)]
    assert bad == [1, 2, 4, 5, 6, 7]
    assert "-c: incomplete line, line skipped" in r.err


def test_missing_batch_file_fails_and_writes_nothing():
    write_file(OUT, "old")
    r = cfgxml("-b", "/tmp/nosuch.txt", "-c", TCP_ENDPOINTS, "-o", OUT)
    assert r.returncode == 255
    assert r.out == ""
    assert read_file(OUT) == "old"


def test_failed_write_fails_and_keeps_the_old_file():
    r = cfgxml("-c", TCP_ENDPOINTS, "-o", "/tmp/nosuchdir/out.xml")
    assert r.returncode != 0
    assert "cannot write /tmp/nosuchdir/out.xml" in r.err
    os.makedirs("/tmp/full")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "gwfull", "/tmp/full"], check=True)
    try:
        write_file("/tmp/full/out.xml", "old list")
        r = cfgxml("-c", "0,TCP,1,3,6,0,1,255,1,remote,10.0.0.1,502,100,1,10", "-o", "/tmp/full/out.xml")
        assert r.returncode != 0
        assert read_file("/tmp/full/out.xml") == "old list"
        assert os.listdir("/tmp/full") == ["out.xml"]
    finally:
        subprocess.run(["umount", "-l", "/tmp/full"])


def test_prefix_and_overlong_options():
    r = cfgxml("-p", "site_", "-I", "7", "-c", TCP_ENDPOINTS, "-o", OUT)
    assert r.returncode == 0
    assert names()[:3] == ["site_1_301002", "site_1_301003", "site_1_301004"]
    r = cfgxml("-p", "x" * 64, "-c", TCP_ENDPOINTS, "-c", "y" * 256, "-o", OUT)
    assert r.returncode == 0
    assert names()[0] == "GW1_301002"  # the long prefix and the long -c line count as not given
    assert "-p longer than 63" in r.err and "-c longer than 255" in r.err


def test_io_prefix_is_left_out_of_the_file():
    r = cfgxml("-p", "IO_", "-b", batch_file([TCP_PRELOAD, TCP_ENDPOINTS]), "-o", OUT)
    assert r.returncode == 0
    assert names() == ["channel_0", "channel_0"]
    assert len(gw_lists(r.out)) == 2


def test_log_flag_file_sends_gw_lists_to_the_agent_log():
    gwtest.touch("/tmp/corvane_log")
    r = cfgxml("-c", TCP_ENDPOINTS)
    assert r.out == ""
    assert len(gw_lists(read_file("/var/log/iotlog"))) == 2


PELGRANE = [
    "; site A",
    "0,0,1,1002,3,3,1,16,port1,1,1",
    "",
    "# TCP meter, two slaves",
    "0,1,1,1002,3,3,1,16,remote,192.168.18.3,4000,2,1",
    "9,0,5,100,10,4,105,16,port2,1,1",
    "0,0,1,1002,3",
]


def test_pelgrane_lines_print_standard_lines_that_build_the_list():
    r = cfgxml("-m", "-b", batch_file(PELGRANE))
    assert r.returncode == 0
    assert r.out == (
        "000,RTU,1,4,16,1002,103,255,3,port1,1,1\n"
        "000,RTU,1,4,16,1002,1,255,1,port1,1,1,3\n"
        "001,TCP,1,4,16,1002,103,255,3,remote,192.168.18.3,4000,1,1\n"
        "001,TCP,1,4,16,1002,1,255,1,remote,192.168.18.3,4000,1,1,3\n"
        "002,TCP,2,4,16,1002,103,255,3,remote,192.168.18.3,4000,1,1\n"
        "002,TCP,2,4,16,1002,1,255,1,remote,192.168.18.3,4000,1,1,3\n"
        "003,RTU,5,3,16,100,103,255,10,port2,1,1\n"
        "003,RTU,5,3,16,100,105,255,10,port2,1,1,1\n")
    assert "batch.txt:7: incomplete line" in r.err
    r2 = cfgxml("-b", batch_file(r.out.splitlines(), "/tmp/std.txt"), "-o", OUT)
    assert r2.returncode == 0
    assert names() == ["channel_0", "GW1_301002", "GW1_301003", "GW1_301004",
                       "channel_1", "GW1_301002", "GW1_301003", "GW1_301004",
                       "channel_2", "GW2_301002", "GW2_301003", "GW2_301004",
                       "channel_3", "GW5_400100"]
    pre = {n: t["PRELOAD"] for n, t in endpoints() if n.startswith("GW2")}
    assert set(pre.values()) == {"channel_2"}


def test_pelgrane_mode_still_takes_c_and_i():
    assert cfgxml("-c", RTU_PRELOAD, "-o", "/tmp/in.xml").returncode == 0
    r = cfgxml("-m", "-i", "/tmp/in.xml", "-b", batch_file(PELGRANE[:2]), "-c", RTU_ENDPOINTS, "-o", OUT)
    assert r.returncode == 0
    # the reader marks each end-point of -i with a "#"
    assert r.out.startswith("##000,")
    assert r.out[2:].splitlines()[:2] == ["000,RTU,1,4,16,1002,103,255,3,port1,1,1",
                                          "000,RTU,1,4,16,1002,1,255,1,port1,1,1,3"]
    assert len(gw_lists(r.out)) == 2  # the -c line, in the standard notation
    assert names() == ["channel_0", "channel_0", "GW1_301002", "GW1_301004", "GW2_301002", "GW2_301004"]
