"""Readings end to end: one device of each kind polled by corvane, its
answer decoded and delivered as a value report on a publisher queue."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))
import gwtest  # noqa: E402
import plant  # noqa: E402
import pollkit  # noqa: E402
from pollkit import peers, Reports, corvane, status_lines, status_of  # noqa: E402,F401


# ------------------------------------------------------------ device kinds

def test_modbus_tcp_known_and_changing_values():
    port = plant.modbus_tcp()
    corvane([plant.endpoint("fixed", port=port, addrstart=0),
             plant.endpoint("signed", port=port, addrstart=1, datatype=0),
             plant.endpoint("counter", port=port, addrstart=10)])
    r = Reports()
    r.wait_value("fixed", 1234)
    r.wait_value("signed", -200)
    vals = r.wait_value("counter", timeout=10, count=1)
    gwtest.wait_for(lambda: len(set(r.values("counter"))) >= 2, 10, what="counter changes")


def test_modbus_tcp_registers_in_cdab_and_badc_order():
    port = plant.modbus_tcp()
    # (name, first register, DATATYPE, value the report carries)
    points = [("i32_cdab", 20, 7, 305419896), ("u32_cdab", 20, 17, 305419896),
              ("i32_badc", 22, 6, 305419896), ("i32_badc_b", 22, 109, 305419896),
              ("u32_badc", 22, 16, 305419896), ("u32_badc_b", 22, 111, 305419896),
              ("f_cdab", 24, 35, 12.56), ("f_cdab_b", 24, 104, 12.56), ("f_badc", 26, 34, 12.56),
              ("neg_cdab", 28, 7, -2), ("neg_u_cdab", 28, 17, 4294967294)]
    corvane([plant.endpoint(name, port=port, addrstart=reg, datalength="2", datatype=code)
             for name, reg, code, _ in points])
    r = Reports()
    for name, _, _, value in points:
        r.wait_value(name, value, timeout=15)


@pytest.mark.parametrize("framer", ["rtu", "ascii"])
def test_serial_device_through_the_bridge(framer):
    plant.serial_device("port1", framer=framer)
    kind = "RTU" if framer == "rtu" else "ASCII"
    corvane([plant.endpoint("serial_reg", type=kind, serial="port1", ip="0.0.0.0", port=0),
             plant.endpoint("serial_int32", type=kind, serial="port1", ip="0.0.0.0", port=0,
                            addrstart=2, datalength="2", datatype=4)],
            settings="corvane_timeout=1000\n")
    r = Reports()
    r.wait_value("serial_reg", 1234, timeout=15)
    r.wait_value("serial_int32", 100000, timeout=15)


def test_raw_tcp_device_text():
    port = plant.fault_device(framing="raw", text="42\n", repeat=0.1)
    corvane([plant.endpoint("raw_dev", type="RAW", port=port, datatype=0)],
            settings="corvane_timeout=500\n")
    Reports().wait_value("raw_dev", 42, timeout=10)


def test_meta_and_custom_command():
    corvane([plant.endpoint("meta_tag", type="META", fieldvalue="line-3"),
             plant.endpoint("cust_num", type="CUST", trigger="echo 77", datatype=0),
             plant.endpoint("cust_quote", type="CUST", trigger="printf 'a b'", datatype=105)])
    r = Reports()
    r.wait_value("meta_tag", "line-3")
    r.wait_value("cust_num", 77)
    r.wait_value("cust_quote", "a b")


def test_snmp_get_and_walk_through_snmpd():
    port = plant.snmpd()
    addr = "127.0.0.1:%d" % port
    corvane([plant.endpoint("sys_name", type="SNMP", ip=addr, port=161, oid="1.3.6.1.2.1.1.5.0",
                            datatype=105),
             plant.endpoint("pass_int", type="SNMP", ip=addr, port=161, oid=".1.3.6.1.4.1.99999.1.0",
                            datatype=0),
             plant.endpoint("pass_rows", type="SNMP", ip=addr, port=161, oid=".1.3.6.1.4.1.99999.2",
                            datatype=105)])
    r = Reports()
    r.wait_value("sys_name", "plant-1")
    r.wait_value("pass_int", 77)
    r.wait_value("pass_rows", "alpha,beta,gamma")


def test_snmp_odd_community_reaches_the_tool_unchanged():
    community = "pa$s;`id`|x"
    port = plant.snmpd(community=community)
    corvane([plant.endpoint("sys_name", type="SNMP", ip="127.0.0.1:%d" % port, port=161,
                            oid="1.3.6.1.2.1.1.5.0", datatype=105, cmmstr_r=community)])
    Reports().wait_value("sys_name", "plant-1")


def test_snmp_silent_agent_is_a_failure_not_a_value(syslog):
    s = plant.silent_udp()
    conf = "/tmp/snmpconf"
    os.makedirs(conf, exist_ok=True)
    gwtest.write_file(conf + "/snmp.conf", "mibs :\ntimeout 0.3\nretries 0\n")
    corvane([plant.endpoint("dead_agent", type="SNMP", ip="127.0.0.1:%d" % s.getsockname()[1],
                            port=161, oid="1.3.6.1.2.1.1.5.0", datatype=105)],
            "-d", "6", env={"SNMPCONFPATH": conf})
    syslog.wait_for("dead_agent connect fail.", timeout=15)
    gwtest.wait_for(lambda: (status_of("dead_agent") or ["", ""])[1] == "query fail.", 10,
                    what="status query fail.")
    for name, value in Reports().poll():
        assert "Timeout" not in str(value) and "No Response" not in str(value)
    s.close()


def test_snmp_refuses_option_like_address(syslog):
    corvane([plant.endpoint("evil", type="SNMP", ip="-Cf/tmp/x", port=161, oid="1.3.6.1.2.1.1.5.0",
                            datatype=105)])
    syslog.wait_for("evil connect fail.", timeout=15)
