#!/usr/bin/python3
"""Stand-in for the gateway's CoAP topic script.

  vessum.sh coappubtopic ADDRESS PORT KEY CLIENTID ID   URI to publish ID to
  vessum.sh subtopic ADDRESS PORT KEY CLIENTID TOPIC    URI of a subscription

Prints a line naming the client, then the URI as the last line:
coap://ADDRESS:PORT/CLIENTID/ID (each path part percent-encoded, the
CLIENTID part left out when empty, an IPv6 address in brackets).
State: "vessum.uri" (a fixed URI to print instead) and "vessum.exit" (an
exit status to end with after printing), so tests can steer a caller.
"""
import os
import sys
import urllib.parse

import standin


def read_state(name):
    try:
        with open(standin.state_path(name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def main(argv):
    standin.record("vessum", argv)
    if len(argv) != 6 or argv[0] not in ("coappubtopic", "subtopic"):
        standin.usage("vessum.sh coappubtopic|subtopic ADDRESS PORT KEY CLIENTID ID")
    _, address, port, key, clientid, name = argv
    host = "[%s]" % address if ":" in address else address
    parts = [clientid, name] if clientid else [name]
    uri = "coap://%s:%s/%s" % (host, port, "/".join(urllib.parse.quote(p, safe="") for p in parts))
    sys.stdout.write("client %s key %s\n" % (clientid, key))
    sys.stdout.write((read_state("vessum.uri") or uri) + "\n")
    return int(read_state("vessum.exit") or 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
