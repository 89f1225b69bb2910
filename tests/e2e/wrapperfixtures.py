# SPDX-License-Identifier: Apache-2.0
"""The scheduler wrapper as an operator has it: the build tree under test installed with
`cmake --install` under a prefix of its own (`prefix`, `wrapper`), and run as cron runs it
(`run_wrapper`)."""

import os
import socket
import struct
import subprocess
import threading
import time

import pytest

WRAPPER_PATH = "libexec/yarn-state-cleanup/yarn-state-cleanup-scheduled"
CRON_PATH = "/usr/bin:/bin"
# The one thing that a run here takes from the test's environment into cron's clean one: what
# the test gives a sanitizer build's leak check (CMakeLists.txt).
SANITIZER_SETTINGS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


@pytest.fixture(scope="session")
def prefix(workdir, tmp_path_factory):
    """The build tree under test, installed with `cmake --install` under a prefix of its own, as
    an operator installs to /usr/local."""
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(workdir), "--prefix", str(where)], check=True,
                   capture_output=True, timeout=120)
    return where


@pytest.fixture
def wrapper(prefix):
    return prefix / WRAPPER_PATH


def run_wrapper(wrapper, args, settings, timeout=60, debug=False, stderr=None):
    """Runs the wrapper as cron would and returns (status, stdout, stderr, seconds taken). With
    `debug`, through expect -d, which writes expect's own debug output to standard error. With
    `stderr`, an open file for standard error (then the third value is empty)."""
    # No metrics unless a test asks for them: the default directory is the host's.
    inherited = {k: os.environ[k] for k in SANITIZER_SETTINGS if k in os.environ}
    settings = {"YSC_METRICS_DIRECTORY": "", **inherited, **settings}
    env = ["env", "-i", f"PATH={CRON_PATH}", *(f"{k}={v}" for k, v in settings.items())]
    command = [*env, "/usr/bin/expect", "-d", "--", str(wrapper)] if debug else [*env, str(wrapper)]
    started = time.monotonic()
    proc = subprocess.run([*command, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=stderr or subprocess.PIPE, start_new_session=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr or b"", time.monotonic() - started


METRICS_PREFIX = "yarn_state_cleanup_"


def read_metrics(text: str) -> dict:
    """The wrapper's samples in a text of the exposition format (its file, or an exporter's whole
    page), by name, with each one's HELP and TYPE lines checked on the way."""
    samples, described = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            _, kind, name, rest = line.split(" ", 3)
            described.setdefault(name, {})[kind] = rest
        elif line.startswith(METRICS_PREFIX):
            name, value = line.split(" ")
            samples[name] = float(value)
    for name in samples:
        assert described.get(name, {}).get("TYPE") == "gauge", (name, described)
        assert described[name].get("HELP"), name
    return samples


class SilentListener:
    """A UNIX socket that accepts connections and never sends a byte; it notes when the peer
    has gone."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.accepted = threading.Event()
        self.peer_gone = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        pid, _, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                        struct.calcsize("3i")))
        self.peer_pid = pid
        self.accepted.set()
        with conn:
            conn.settimeout(60)
            try:
                while conn.recv(4096):
                    pass
                self.peer_gone.set()
            except OSError:
                pass

    def close(self):
        self.sock.close()
