# SPDX-License-Identifier: Apache-2.0
"""The password's memory, seen from outside the process: while the tool waits at its prompt it
cannot be dumped, another process of the same user cannot read it, its password buffer is
locked in RAM, and the quit key (which asks for a core dump) leaves no core file.

Each observation is first made on a process that did nothing of the kind (a plain `sleep`), so
that a test can only pass where the observation tells the two apart.
"""

import os
import resource
import shutil
import signal
import subprocess
import tempfile

import pexpect
import pytest

from conftest import tool_binary

NOBODY = 65534
QUIT_KEY = b"\x1c"  # Ctrl-\, the terminal's quit key
ARGS = ["-until", "1"]


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def unlimited_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def status_fields(pid) -> dict:
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def readable_by_nobody(path) -> bool:
    """Whether a process of the user nobody can read `path`."""
    return subprocess.run(["/bin/cat", path], user=NOBODY, group=NOBODY, extra_groups=[],
                          capture_output=True).returncode == 0


def dump_traits(pid):
    """(uid the process runs as, owner of its /proc/PID/status, its environment readable by a
    process of the same user)."""
    uid = int(status_fields(pid)["Uid"].split()[0])
    owner = os.stat(f"/proc/{pid}/status").st_uid
    return uid, owner, readable_by_nobody(f"/proc/{pid}/environ")


def spawn_plain(preexec, cwd=None) -> pexpect.spawn:
    """A `sleep` on its own terminal, started like the tool, which protects nothing."""
    return pexpect.spawn("/bin/sleep", ["30"], cwd=cwd, preexec_fn=preexec, timeout=10)


@pytest.fixture
def binary_for_nobody(monkeypatch):
    """The tool copied where the user nobody can run it, and made the one the tests run: the
    build tree may lie where only root can reach (a clone under /root, say)."""
    base = tempfile.mkdtemp(prefix="ysc-nobody-")
    os.chmod(base, 0o755)
    copy = os.path.join(base, "yarn-state-cleanup")
    shutil.copy(tool_binary(), copy)
    monkeypatch.setenv("YSC_BINARY", copy)
    yield copy
    shutil.rmtree(base, ignore_errors=True)


def test_process_at_the_prompt_cannot_be_dumped_or_read(terminal, binary_for_nobody):
    plain = spawn_plain(as_nobody)
    try:
        assert dump_traits(plain.pid) == (NOBODY, NOBODY, True)
    finally:
        plain.close(force=True)

    term = terminal(ARGS, preexec=as_nobody)
    term.wait_for_reading()
    # The kernel hands the /proc/PID files of a process that cannot be dumped to root, and keeps
    # processes of the same user out of its memory and environment.
    assert dump_traits(term.child.pid) == (NOBODY, 0, False)
    # The password buffer is locked, so it cannot reach swap. AddressSanitizer turns mlock into a
    # no-op, so a sanitizer build has nothing locked to show.
    with open(f"/proc/{term.child.pid}/maps") as f:
        sanitized = "libasan" in f.read()
    if not sanitized:
        locked_kb = int(status_fields(term.child.pid)["VmLck"].split()[0])
        assert locked_kb >= 4


def test_quit_key_at_the_prompt_leaves_no_core(terminal, tmp_path):
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    plain_dir = tmp_path / "plain"
    plain_dir.mkdir()
    plain = spawn_plain(unlimited_cores, cwd=plain_dir)
    try:
        plain.send(QUIT_KEY)
        plain.expect(pexpect.EOF)
        plain.close()
    finally:
        plain.close(force=True)
    assert plain.signalstatus == signal.SIGQUIT
    if not os.WCOREDUMP(plain.status):
        pytest.skip(f"no process dumps core here (core_pattern {pattern!r}), so the tool's "
                    "refusal cannot be told apart")

    tool_dir = tmp_path / "tool"
    tool_dir.mkdir()
    term = terminal(ARGS, cwd=tool_dir, preexec=unlimited_cores)
    term.wait_for_reading()
    term.type(QUIT_KEY)
    result = term.wait_exit()
    assert result.status == -signal.SIGQUIT
    assert not os.WCOREDUMP(term.child.status)
    assert list(tool_dir.iterdir()) == []
    assert result.stderr == b""
