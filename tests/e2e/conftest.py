# SPDX-License-Identifier: Apache-2.0
"""Ways to run the tool for the end-to-end tests: plainly, with standard input taken from a
file, the null device, a pipe or closed; and on a pseudo-terminal, as an operator at a
terminal would, with standard error kept apart in a file and the terminal's settings open to
inspection before, during and after the password read.

The binary comes from YSC_BINARY, the build directory from YSC_WORKDIR.
"""

import os
import pickle
import subprocess
import termios
import time
import tty
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pytest

# The database, ResourceManager, Kerberos and scheduler-wrapper fixtures, registered once for the
# whole session so that session fixtures (the servers, the CA mounts, the installed prefix) exist
# once however many modules use them.
pytest_plugins = ["dbfixtures", "rmstub", "krbfixtures", "wrapperfixtures"]

# Safety nets only: a run that hangs fails instead of blocking the suite.
RUN_TIMEOUT = 30
EXPECT_TIMEOUT = 10


def tool_binary() -> str:
    binary = os.environ.get("YSC_BINARY")
    if not binary:
        pytest.fail("YSC_BINARY is not set")
    return binary


@pytest.fixture(scope="session")
def binary() -> str:
    return tool_binary()


@pytest.fixture(scope="session")
def workdir() -> Path:
    return Path(os.environ.get("YSC_WORKDIR", "."))


def tool_env(**overrides) -> dict:
    """The test process's environment with `overrides` applied; a value of None removes the
    variable. TZ is UTC unless a test says otherwise, so instants print predictably."""
    env = {**os.environ, "TZ": "UTC"}
    for key, value in overrides.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


@dataclass
class Result:
    """How a run ended. `status` is the exit status, or minus the signal that ended it."""
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


# Standard input choices for run_plain.
STDIN_DEVNULL = "devnull"
STDIN_CLOSED = "closed"
STDIN_PIPE = "pipe"


def run_plain(args, stdin=STDIN_DEVNULL, env=None, argv0=None, input_bytes=b"",
              timeout=RUN_TIMEOUT) -> Result:
    """Runs the tool without a terminal and collects both outputs separately.

    `stdin` is STDIN_DEVNULL, STDIN_CLOSED (descriptor 0 not open at all), STDIN_PIPE (fed
    `input_bytes`) or a path to a file. `argv0` replaces the program name the tool sees."""
    binary = tool_binary()
    argv = [argv0 or binary, *args]
    env = env if env is not None else tool_env()
    kwargs = dict(executable=binary, env=env, capture_output=True, timeout=timeout)
    if stdin == STDIN_DEVNULL:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, **kwargs)
    elif stdin == STDIN_PIPE:
        proc = subprocess.run(argv, input=input_bytes, **kwargs)
    elif stdin == STDIN_CLOSED:
        # The shell closes descriptor 0 and then becomes the tool, so the tool starts with it
        # closed rather than pointing anywhere.
        proc = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" <&-', binary, *args],
                              stdin=subprocess.DEVNULL, env=env, capture_output=True,
                              timeout=timeout)
    else:
        with open(stdin, "rb") as f:
            proc = subprocess.run(argv, stdin=f, **kwargs)
    return Result(proc.returncode, proc.stdout, proc.stderr)


# ---------------------------------------------------------------------------------------------
# The tool at a terminal

LFLAG = 3
IFLAG = 0


def normalized(attrs):
    """Terminal settings in a form that compares field by field. tcgetattr gives the VMIN and
    VTIME slots as numbers outside line mode and as one-byte strings inside it; here every
    control character is a number."""
    cc = [c if isinstance(c, int) else c[0] for c in attrs[6]]
    return [*attrs[:6], cc]


def reading_attrs(before):
    """The settings that the password read applies: the ones found, with echo off and line
    mode, signal keys and CR-to-LF on, everything else untouched."""
    changed = normalized(before)
    changed[LFLAG] = (before[LFLAG] & ~termios.ECHO) | termios.ICANON | termios.ISIG
    changed[IFLAG] = before[IFLAG] | termios.ICRNL
    return changed


class Terminal:
    """The tool running on a fresh pseudo-terminal.

    Standard error goes to a file; standard output and the terminal's echo come through the
    pseudo-terminal. The settings the terminal had when the tool started are in `initial`;
    `attrs()` reads them now. The test holds the terminal's slave side open itself, so the
    settings can still be read after the tool has ended."""

    def __init__(self, args, tmp_path: Path, env=None, raw=False, stdout_path=None, cwd=None,
                 preexec=None):
        self.stderr_path = tmp_path / "stderr"
        info_path = tmp_path / "terminal-info"
        stdout_target = str(stdout_path) if stdout_path else None

        def prepare_child():
            # Runs in the child between fork and exec, with the pseudo-terminal on 0, 1 and 2.
            err = os.open(self.stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(err, 2)
            if stdout_target:
                out = os.open(stdout_target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(out, 1)
            if raw:
                tty.setraw(0, termios.TCSANOW)
            with open(info_path, "wb") as f:
                pickle.dump((os.ttyname(0), termios.tcgetattr(0)), f)
            if preexec:
                preexec()

        self.child = pexpect.spawn(tool_binary(), list(args), env=env or tool_env(),
                                   encoding=None, timeout=EXPECT_TIMEOUT, cwd=cwd,
                                   preexec_fn=prepare_child)
        # Keys are sent one by one already; pexpect's own pause before each send only slows.
        self.child.delaybeforesend = None
        # spawn returns once the child has exec'd, so prepare_child has finished.
        with open(info_path, "rb") as f:
            self.tty_name, initial = pickle.load(f)
        self.initial = normalized(initial)
        self.slave_fd = os.open(self.tty_name, os.O_RDWR | os.O_NOCTTY)
        self.output = b""
        self.status = None

    def attrs(self):
        return normalized(termios.tcgetattr(self.slave_fd))

    def expect_exact(self, text: bytes) -> bytes:
        """Waits for `text` on the terminal; returns everything shown up to and including it."""
        self.child.expect_exact(text)
        seen = self.child.before + self.child.after
        self.output += seen
        return seen

    def wait_for_reading(self):
        """Waits until the tool has switched the terminal to its reading settings, so that
        what is typed next goes to the password read and not to the echoing terminal."""
        want = reading_attrs(self.initial)
        deadline = time.monotonic() + EXPECT_TIMEOUT
        while self.attrs() != want:
            if time.monotonic() > deadline:
                pytest.fail(f"the terminal never reached the reading settings: {self.attrs()}")
            if not self.child.isalive():
                pytest.fail("the tool ended before reading the password")
            time.sleep(0.005)

    def type(self, data: bytes):
        """Types `data` key by key, so that the terminal's editing keys act on each."""
        for byte in data:
            self.child.send(bytes([byte]))

    def wait_exit(self, timeout=RUN_TIMEOUT) -> Result:
        """Waits for the tool to end and collects the rest of what the terminal showed."""
        deadline = time.monotonic() + timeout
        while self.child.isalive():
            self._drain(0.05)
            if time.monotonic() > deadline:
                self.child.kill(9)
                pytest.fail("the tool did not end")
        self._drain(0)
        return self.result()

    def result(self) -> Result:
        status = self.child.exitstatus
        if self.child.signalstatus is not None:
            status = -self.child.signalstatus
        stdout = self.output.replace(b"\r\n", b"\n")
        return Result(status, stdout, self.stderr_path.read_bytes())

    def _drain(self, timeout):
        try:
            while True:
                self.output += self.child.read_nonblocking(65536, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            pass

    def close(self):
        if self.slave_fd is not None:
            os.close(self.slave_fd)
            self.slave_fd = None
        self.child.close(force=True)


@pytest.fixture
def terminal(tmp_path):
    """Starts the tool on a pseudo-terminal: terminal(args, env=..., raw=..., stdout_path=...,
    cwd=..., preexec=...), where preexec runs in the child last before the exec.
    Everything started is closed at the end of the test."""
    started = []

    def start(args, **kwargs) -> Terminal:
        run_dir = tmp_path / f"terminal{len(started)}"
        run_dir.mkdir()
        term = Terminal(args, run_dir, **kwargs)
        started.append(term)
        return term

    yield start
    for term in started:
        term.close()
