# SPDX-License-Identifier: Apache-2.0
"""The scheduler wrapper as an operator has it: the build tree under test installed with
`cmake --install` under a prefix of its own (`prefix`, `wrapper`), and run as cron runs it
(`run_wrapper`)."""

import os
import subprocess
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
    inherited = {k: os.environ[k] for k in SANITIZER_SETTINGS if k in os.environ}
    env = ["env", "-i", f"PATH={CRON_PATH}",
           *(f"{k}={v}" for k, v in {**inherited, **settings}.items())]
    command = [*env, "/usr/bin/expect", "-d", "--", str(wrapper)] if debug else [*env, str(wrapper)]
    started = time.monotonic()
    proc = subprocess.run([*command, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=stderr or subprocess.PIPE, start_new_session=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr or b"", time.monotonic() - started
