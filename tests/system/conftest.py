import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import gwtest  # noqa: E402


def pytest_configure(config):
    gwtest.require_sandbox()


@pytest.fixture(autouse=True)
def fresh_sandbox():
    """Each test starts with empty fixed paths and no queues."""
    gwtest.stop_all()
    gwtest.remove_all_queues()
    gwtest.clean_paths()
    yield
    gwtest.stop_all()
    gwtest.remove_all_queues()


@pytest.fixture
def syslog():
    s = gwtest.Syslog()
    yield s
    s.close()


def _sparkplug():
    sys.path.insert(0, gwtest.PEERS)
    import sparkplug_sub
    return sparkplug_sub


@pytest.fixture
def broker():
    """A mosquitto broker of this test on a free loopback port."""
    b = _sparkplug().Broker(gwtest.free_port())
    yield b
    b.stop()


@pytest.fixture
def sub(broker):
    """A Sparkplug B subscriber of that broker, decoding independently."""
    s = _sparkplug().Subscriber(broker.port)
    yield s
    s.close()
