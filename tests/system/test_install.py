"""`cmake --install` of a build: the six programs and the platform
stand-ins land in PREFIX/sbin under DESTDIR, the stand-ins as a component
of their own."""
import filecmp
import os
import pathlib
import subprocess
import tempfile

import pytest

from gwtest import BUILD_DIR

PROGRAMS = {"corvane", "dristel", "tolbrin", "havrel", "cfgxml", "quessen"}
PLATFORM = {"ranvel", "ostrav", "sys_corvane", "vessum.sh", "obrel", "lunrick", "standin.py"}


def install(destdir, *args):
    env = dict(os.environ, DESTDIR=str(destdir))
    r = subprocess.run([os.environ.get("GW_CMAKE", "cmake"), "--install", BUILD_DIR] + list(args),
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture
def dest():
    """A fresh folder (made after the sandbox's /tmp was cleared)."""
    return pathlib.Path(tempfile.mkdtemp(prefix="install."))


def tree(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files}


@pytest.mark.parametrize("args, sbin, names", [
    (["--prefix", "/usr"], "usr/sbin", PROGRAMS | PLATFORM),
    (["--prefix", "/usr", "--component", "programs"], "usr/sbin", PROGRAMS),
    (["--prefix", "/opt/gw", "--component", "platform"], "opt/gw/sbin", PLATFORM),
])
def test_install_lays_out_sbin_under_destdir(dest, args, sbin, names):
    install(dest, *args)
    assert tree(dest) == {os.path.join(sbin, n) for n in names}
    for n in names & PROGRAMS:
        path = dest / sbin / n
        assert not path.is_symlink() and os.access(path, os.X_OK), n
        assert filecmp.cmp(path, os.path.realpath(os.path.join(BUILD_DIR, "sbin", n)), shallow=False), n


def test_installed_stand_in_finds_its_shared_module(dest):
    install(dest / "root", "--prefix", "/usr", "--component", "platform")
    env = dict(os.environ, GW_PLATFORM_CALLS=str(dest / "calls"),
               GW_PLATFORM_STATE=str(dest / "state"))
    r = subprocess.run([str(dest / "root/usr/sbin/ranvel"), "get", "system", "fw_version"],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.strip(), r.stdout + r.stderr
    assert (dest / "calls" / "ranvel.calls").exists()
