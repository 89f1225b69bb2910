# SPDX-License-Identifier: Apache-2.0
"""A Debian system booted with its own systemd as PID 1, in a container, with the package under
test installed by dpkg, and the world a scheduled run talks to.

The container's root is a minimal Debian of this host's release (YSC_ROOTFS, made by
rootfs.py); each session boots a writable overlay of it with systemd-nspawn. The container
shares the private network namespace that tests/systemd/run made, so the servers that the tests
start here are the only ones it reaches: the real MariaDB behind the recording relay (on the
socket path /run/mysqld/mysqld.sock, bound into the container, and on localhost:3306) and the
ResourceManager stand-in on the package's port, whose CA the container trusts the way an
operator would make it trust one, with update-ca-certificates.

The package comes from YSC_PACKAGE; it must be built for localhost as RM_HOST, the default, and
its port (RM_PORT, any) is read from the URL that its description names.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from dbfixtures import _die_with_parent, started  # noqa: E402
from relay import Relay  # noqa: E402
from rmstub import Authority, RmStub  # noqa: E402

PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# The host name that the package asks for, as a real host resolves it.
HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
BOOT_LIMIT = 120


def from_environment(name) -> Path:
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through tests/systemd/run")
    return Path(value)


def package_rm_port(package: Path) -> int:
    """The ResourceManager port that the package asks, from the URL its description names."""
    description = subprocess.run(["dpkg-deb", "-f", str(package), "Description"],
                                 capture_output=True, text=True, check=True).stdout
    url = re.search(r"https://([^/\s]+):([0-9]+)/ws/v1/cluster/apps", description)
    if url is None or url[1] != "localhost":
        pytest.fail(f"{package} is not built for https://localhost:PORT: {description}")
    return int(url[2])


class Container:
    """The booted container: `run` executes a command inside it, as root, like an operator at
    its shell; `root` is its file system as the host sees it."""

    def __init__(self, root: Path, leader: int):
        self.root = root
        self.leader = leader

    def command(self, *argv, env=None) -> list:
        variables = [f"PATH={PATH}", "LANG=C.UTF-8", *(f"{k}={v}" for k, v in (env or {}).items())]
        return ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C",
                "env", "-i", *variables, *argv]

    def run(self, *argv, input=None, check=True, timeout=120, env=None):
        proc = subprocess.run(self.command(*argv, env=env), input=input, capture_output=True,
                              timeout=timeout)
        if check and proc.returncode != 0:
            pytest.fail(f"{' '.join(argv)} exited with {proc.returncode}: "
                        f"{proc.stdout.decode(errors='replace')[-2000:]}"
                        f"{proc.stderr.decode(errors='replace')[-2000:]}")
        return proc

    def sh(self, script, **kwargs):
        return self.run("sh", "-ec", script, **kwargs)

    def write(self, path, data: bytes, mode=0o644):
        self.run("sh", "-c", 'umask 077 && cat > "$0" && chmod "$1" "$0"', path, f"{mode:o}",
                 input=data)


def _leader(nspawn: subprocess.Popen) -> int:
    """The container's PID 1 as the host sees it: the child of systemd-nspawn that is PID 1 of
    a PID namespace of its own."""
    deadline = time.monotonic() + BOOT_LIMIT
    while time.monotonic() < deadline:
        if nspawn.poll() is not None:
            pytest.fail(f"systemd-nspawn exited with {nspawn.returncode}")
        children = Path(f"/proc/{nspawn.pid}/task/{nspawn.pid}/children").read_text().split()
        for pid in children:
            try:
                status = Path(f"/proc/{pid}/status").read_text()
            except OSError:
                continue
            if re.search(r"^NSpid:\t\d+\t1$", status, re.M):
                return int(pid)
        time.sleep(0.1)
    pytest.fail("the container did not start")


def _wait_until_up(container):
    """Until the container's systemd has finished booting; it answers nothing before its bus
    is up."""
    deadline = time.monotonic() + BOOT_LIMIT
    while True:
        state = container.run("systemctl", "is-system-running", "--wait", check=False,
                              timeout=BOOT_LIMIT).stdout.decode().strip()
        if state in ("running", "degraded"):
            return
        if time.monotonic() > deadline:
            pytest.fail(f"the container's systemd is {state!r}")
        time.sleep(0.2)


@contextlib.contextmanager
def booted(base: Path, binds):
    """A container booted on a writable overlay of `base`, with `binds` (host path, container
    path) bound in; shut down and removed afterwards."""
    scratch = Path(tempfile.mkdtemp(prefix="ysc-container-"))
    upper, work, merged = scratch / "upper", scratch / "work", scratch / "root"
    for d in (upper, work, merged):
        d.mkdir()
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={base},upperdir={upper},workdir={work}", str(merged)], check=True)
    nspawn = None
    try:
        (merged / "etc/hosts").write_text(HOSTS)
        log = open(scratch / "nspawn.log", "wb")
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--directory", str(merged), "--boot",
             "--register=no", "--keep-unit", "--console=passive",
             # systemd-nspawn's own system call filter refuses mlock without this capability,
             # whatever the limits; a host has no such filter. The service's sandbox then drops
             # every capability again.
             "--capability=CAP_IPC_LOCK",
             *(f"--bind={host}:{inside}" for host, inside in binds)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        container = Container(merged, _leader(nspawn))
        _wait_until_up(container)
        yield container
    finally:
        if nspawn is not None:
            # systemd-nspawn shuts the container down on SIGTERM.
            nspawn.send_signal(signal.SIGTERM)
            try:
                nspawn.wait(60)
            except subprocess.TimeoutExpired:
                nspawn.kill()
                nspawn.wait()
        subprocess.run(["umount", str(merged)], check=False)
        shutil.rmtree(scratch, ignore_errors=True)


@pytest.fixture(scope="session")
def world():
    """The servers the scheduled runs reach: (MariaDB, relay, ResourceManager stand-in, the
    stand-in's CA in PEM). The relay's socket directory is what the container sees as
    /run/mysqld."""
    sockets = Path(tempfile.mkdtemp(prefix="ysc-mysqld-"))
    sockets.chmod(0o755)
    pki = Path(tempfile.mkdtemp(prefix="ysc-pki-"))
    authority = Authority("yarn-state-cleanup test CA")
    cert, key = authority.issue("localhost", pki, "rm")
    with started() as db:
        relay = Relay(db.socket, str(sockets / "mysqld.sock"))
        relay.start()
        # Whoever runs the tool may connect, as to a real server's socket.
        os.chmod(relay.socket_path, 0o777)
        stub = RmStub(cert, key, package_rm_port(from_environment("YSC_PACKAGE")))
        try:
            yield db, relay, stub, authority.pem(), sockets
        finally:
            stub.stop()
            relay.stop()
            shutil.rmtree(sockets, ignore_errors=True)
            shutil.rmtree(pki, ignore_errors=True)


@pytest.fixture(scope="session")
def container(world):
    """The container, booted, with the stand-in's CA trusted and the package installed by dpkg,
    nothing else done."""
    package = from_environment("YSC_PACKAGE")
    base = from_environment("YSC_ROOTFS")
    *_, ca_pem, sockets = world
    with booted(base, [(sockets, "/run/mysqld")]) as box:
        box.write("/usr/local/share/ca-certificates/ysc-test-ca.crt", ca_pem)
        box.run("update-ca-certificates")
        # Installed as the README says, from where cpack writes the package.
        box.run("mkdir", "-p", "/root/build-release")
        box.write(f"/root/build-release/{package.name}", package.read_bytes())
        box.run("sh", "-c", 'cd /root && apt install -y -q "./build-release/$0"', package.name)
        yield box
