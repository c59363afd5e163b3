#!/usr/bin/python3
"""snmpd pass script: the LLDP local system values and a remote table of
two neighbours under .1.0.8802.1.1.2.1."""
import sys

BASE = ".1.0.8802.1.1.2.1"
ROWS = [
    (BASE + ".3.2.0", "string", "chassis-7"),
    (BASE + ".3.3.0", "string", "sw-lab"),
    (BASE + ".3.4.0", "string", "Lab switch"),
    (BASE + ".4.1.1.5.0.1.1", "string", "rem-a"),
    (BASE + ".4.1.1.5.0.2.1", "string", "rem-b"),
    (BASE + ".4.1.1.7.0.1.1", "string", "Gi0/1"),
    (BASE + ".4.1.1.7.0.2.1", "string", "Gi0/2"),
]


def key(oid):
    return [int(p) for p in oid.strip(".").split(".") if p]


def main(argv):
    if len(argv) < 3:
        return 0
    op, oid = argv[1], argv[2]
    if op == "-g":
        row = next((r for r in ROWS if r[0] == oid), None)
    elif op == "-n":
        row = next((r for r in ROWS if key(r[0]) > key(oid)), None)
    else:
        row = None
    if row:
        print("\n".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
