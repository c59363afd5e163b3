"""A host that answers the node's NBIRTH at once with commands is heard
after every connect: take-overs of the session and a broker restart."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402
from gwtest import wait_for  # noqa: E402
from test_tolbrin import start_node, held, no_sanitizer_reports, ncmd  # noqa: E402,F401

CONNECT_FAIL = "/tmp/.tolbrin_connect_fail"


class EagerHost:
    """A host application that, once armed, answers the next NBIRTH from
    inside its message callback with a rebirth request and a device command."""

    def __init__(self, port, answered=0):
        import paho.mqtt.client as mqtt
        self.births = 0
        self.answered = answered
        self.armed = False
        self._lock = threading.Lock()
        subscribed = threading.Event()
        self.c = mqtt.Client(client_id="eager-host", clean_session=True)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe("spBv1.0/G1/NBIRTH/node1", 0)
        self.c.on_subscribe = lambda *a: subscribed.set()
        self.c.on_message = self._on_birth
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()
        assert subscribed.wait(10), "host not subscribed"

    def _on_birth(self, c, u, msg):
        with self._lock:
            self.births += 1
            if not self.armed:
                return
            self.armed = False
            self.answered += 1
            n = self.answered
        c.publish("spBv1.0/G1/NCMD/node1",
                  ncmd('metrics { name: "Node Control/Rebirth" datatype: 11 boolean_value: true }'))
        c.publish("spBv1.0/G1/DCMD/node1/D", ncmd('metrics { name: "cmd/go" datatype: 3 int_value: %d }' % n))

    def arm(self):
        with self._lock:
            self.armed = True
            return self.births

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def take_over_node_session(port):
    """A client with the node's id takes its session over, so the broker
    drops the node's connection (no automatic reconnect of this client)."""
    import paho.mqtt.client as mqtt
    done = threading.Event()
    k = mqtt.Client(client_id="node1", clean_session=True)
    k.on_connect = lambda *a: done.set()
    k.connect("127.0.0.1", port, 30)
    deadline = time.monotonic() + 10
    while not done.is_set() and time.monotonic() < deadline:
        k.loop(0.1)
    assert done.is_set(), "take-over client not connected"
    k.disconnect()


def test_commands_sent_on_nbirth_are_answered_after_every_connect(broker):
    host = EagerHost(broker.port)
    before = host.arm()
    node = start_node(broker.port)
    for n in range(1, 21):  # 20 connects: the first, 18 take-overs, one broker restart
        if n > 1:
            before = host.arm()
            if n == 10:
                host.close()
                broker.stop()
                wait_for(lambda: os.path.exists(CONNECT_FAIL), what="fail flag")
                with held(node):  # the host must not miss the NBIRTH
                    broker.start()
                    host = EagerHost(broker.port, host.answered)
                    before = host.arm()
            else:
                take_over_node_session(broker.port)
        wait_for(lambda: host.answered == n, timeout=15, what="NBIRTH of connect %d" % n)
        # The rebirth asked for at once gives one more NBIRTH...
        wait_for(lambda: host.births >= before + 2, timeout=10, what="rebirth after connect %d" % n)
        # ...and the device command reached the agent's queue.
        assert gwtest.receive(1235, timeout=10) == '{ "id": "go", "value": %d }' % n
    assert node.output().count("==> Rebirth") == 20
    assert node.running()
    host.close()
