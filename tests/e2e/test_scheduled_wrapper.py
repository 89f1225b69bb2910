# SPDX-License-Identifier: Apache-2.0
"""The scheduler wrapper as `cmake --install` puts it under a prefix of the test's own, run as
cron runs a job: the installed file itself through its #! line, with nothing of the test's
environment but cron's minimal PATH, in a session of its own with no controlling terminal,
standard input from the null device. It drives the real tool against the real MariaDB (through
the relay) and the ResourceManager stand-in. Most tests name the tool under test with
YSC_PROGRAM; one runs the installed copy by the wrapper's default path. The password file and
the time limit are set as an operator would set them. (Under systemd, with its credentials and
sandbox, the package's wrapper runs in tests/systemd.)
"""

import os
import signal
import re
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER
from wrapperfixtures import SilentListener, read_metrics, run_wrapper

# The account logs in only if the bytes arrive exactly, in either locale: UTF-8, a byte that is
# not UTF-8, and characters that Tcl or a shell would treat specially.
PASSWORD = b'Sched:"$pw[1]\\{x}"@\xc3\xa4\xe2\x82\xac \xff ok'
DAY = 86400
# Status of the wrapper's own outcomes, as its comment documents them.
BAD_SETTING, NO_PASSWORD, NO_TOOL, TIME_LIMIT, TOOL_SIGNALLED = 1, 3, 4, 5, 6
# The most a terminal keeps of a line typed in one go.
LINE_LIMIT = 4095


@pytest.fixture
def operator(db, binary, tmp_path):
    """An ed25519 account with the password above, its password file (mode 600), and the
    wrapper's settings pointing at both and at the tool under test."""
    user = "scheduler"
    db.create_ed25519_user(user, PASSWORD)
    password_file = tmp_path / "password"
    password_file.write_bytes(PASSWORD + b"\n")
    password_file.chmod(0o600)
    yield user, {"YSC_PROGRAM": binary, "YSC_PASSWORD_FILE": str(password_file)}
    db.drop_user(user)


def assert_no_password(*outputs):
    for output in outputs:
        assert PASSWORD not in output, output
        assert PASSWORD[:8] not in output, output  # not even a part of it


@pytest.mark.parametrize("locale", [None, "C.UTF-8"], ids=["no-locale", "utf-8-locale"])
def test_wrapper_deletes_the_listed_applications(db, relay, rm, operator, wrapper, locale):
    user, settings = operator
    listed = ["application_1476912658570_0001", "application_1476912658570_0002"]
    kept = "application_1476912658570_0003"
    db.seed({listed[0]: 2, listed[1]: 1, kept: 1})
    rm.serve_listing(listed)
    before = int(time.time())
    status, out, err, _ = run_wrapper(
        wrapper, ["-socket", relay.socket_path, "-username", user],
        {**settings, "YSC_KEEP_DAYS": "3", "YSC_TIME_LIMIT": "120",
         **({"LANG": locale} if locale else {})})
    after = int(time.time())
    assert status == 0, (out, err)
    assert err == b""
    assert db.app_ids() == [kept]
    assert [a for a, _ in db.attempt_ids()] == [kept]
    text = out.decode()
    # The report, with the bare line ends the wrapper's terminal gives, and nothing echoed.
    assert "\r" not in text
    assert "Gotten 2 applications to delete\n" in text, text
    assert f"2/2 - Deleting Application id: {listed[1]}\nDeleted 2 applications in " in text
    assert text.startswith("Batch size: 1000\nDelete until: "), text
    # -until is three days before the run; the ResourceManager was asked in milliseconds.
    until = int(text.split("Delete until: ", 1)[1].split("\n", 1)[0])
    assert before - 3 * DAY <= until <= after - 3 * DAY
    assert f"finishedTimeEnd={until}000&" in rm.requests[0].request_line
    assert_no_password(out, err)


def test_wrapper_runs_the_tool_by_its_installed_path(db, relay, rm, operator, wrapper, prefix):
    """No YSC_PROGRAM: the tool is found in the sbin directory of the install's prefix, which
    cron's PATH does not hold."""
    user, settings = operator
    del settings["YSC_PROGRAM"]
    assert not str(prefix).startswith("/usr/")
    db.seed({"application_1476912658570_0001": 1})
    rm.serve_listing(["application_1476912658570_0001"])
    status, out, err, _ = run_wrapper(wrapper, ["-dryrun", "-socket", relay.socket_path,
                                                "-username", user], settings)
    assert status == 0, (out, err)
    assert b"1/1 - Deleting Application id: application_1476912658570_0001\n" in out, out
    assert db.app_ids() == ["application_1476912658570_0001"]
    assert_no_password(out, err)


def test_wrapper_passes_an_option_error_on(relay, operator, wrapper):
    _, settings = operator
    status, out, err, _ = run_wrapper(wrapper, ["-batch", "many"], settings)
    assert status == 2, (out, err)
    # The tool's standard error comes through the terminal, on the wrapper's standard output.
    assert out.startswith(b'invalid value "many" for flag -batch: parse error\nUsage of '), out
    assert err == b""
    assert relay.connections == []


def test_wrapper_exits_with_the_tools_failure(db, relay, rm, operator, wrapper, tmp_path):
    user, settings = operator
    wrong = tmp_path / "wrong-password"
    wrong.write_bytes(b"not-" + PASSWORD + b"\n")
    wrong.chmod(0o600)
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": str(wrong)})
    assert status == 2, (out, err)
    assert f"Access denied for user '{user}'@'localhost'".encode() in out, out
    assert b"panic: failed to ping database. Reason: Error 1045 (28000)" in out, out
    assert err == b""
    assert rm.requests == []
    assert_no_password(out, err)


@pytest.mark.parametrize("change,status,message", [
    ({"YSC_PASSWORD_FILE": "/nonexistent/password"}, NO_PASSWORD,
     b'cannot read the password file: couldn\'t open "/nonexistent/password": '
     b"no such file or directory"),
    ({"YSC_PROGRAM": "/nonexistent/yarn-state-cleanup"}, NO_TOOL,
     b"cannot start /nonexistent/yarn-state-cleanup: no such executable file"),
    ({"YSC_PROGRAM": "/etc"}, NO_TOOL, b"cannot start /etc: no such executable file"),
    ({"YSC_TIME_LIMIT": "0"}, BAD_SETTING,
     b'YSC_TIME_LIMIT must be a whole number from 1 to 2147483 (24 days), not "0"'),
    # expect's wait would overflow: every run would end at once.
    ({"YSC_TIME_LIMIT": "2147484"}, BAD_SETTING,
     b'YSC_TIME_LIMIT must be a whole number from 1 to 2147483 (24 days), not "2147484"'),
    ({"YSC_KEEP_DAYS": "7d"}, BAD_SETTING,
     re.compile(rb'YSC_KEEP_DAYS must be a whole number from 1 to \d+ \(the days since 1970\), '
                rb'not "7d"\n')),
    # A cut-off before 1970: -until takes no sign.
    ({"YSC_KEEP_DAYS": "30000"}, BAD_SETTING,
     re.compile(rb'YSC_KEEP_DAYS must be a whole number from 1 to \d+ \(the days since 1970\), '
                rb'not "30000"\n')),
    ({"YSC_METRICS_DIRECTORY": "metrics"}, BAD_SETTING,
     b'YSC_METRICS_DIRECTORY must be an absolute path, or empty for no metrics, not "metrics"'),
], ids=["no-password-file", "no-tool", "tool-is-a-directory", "zero-time-limit",
        "time-limit-beyond-expect", "bad-days", "days-before-1970", "relative-metrics"])
def test_wrapper_failures_of_its_own(relay, operator, wrapper, change, status, message):
    user, settings = operator
    got, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                   {**settings, **change})
    assert got == status, (out, err)
    if isinstance(message, bytes):
        assert err == b"yarn-state-cleanup-scheduled: " + message + b"\n"
    else:
        assert message.fullmatch(err.removeprefix(b"yarn-state-cleanup-scheduled: ")), err
    assert out == b""
    assert relay.connections == [], "the tool must not have run"


def test_time_limit_ends_a_run_against_a_silent_server(operator, wrapper):
    """The tool waits for ever for a server that never greets; at the limit the wrapper ends it
    with SIGTERM, whatever the host has besides the package's dependencies."""
    _, settings = operator
    limit = 2
    with tempfile.TemporaryDirectory(prefix="ysc-silent-") as directory:
        listener = SilentListener(os.path.join(directory, "silent.sock"))
        try:
            status, out, err, took = run_wrapper(
                wrapper,
                ["-socket", os.path.join(directory, "silent.sock"), "-username", YARN_USER],
                {**settings, "YSC_TIME_LIMIT": str(limit)})
            assert listener.accepted.is_set(), "the tool never connected"
            # The tool is gone: its end of the connection closed.
            assert listener.peer_gone.wait(10), "the tool still holds the connection"
        finally:
            listener.close()
    assert status == TIME_LIMIT, (out, err)
    assert err == (b"yarn-state-cleanup-scheduled: the time limit of 2 seconds passed; "
                   b"the tool was ended by SIGTERM\n")
    # The tool got as far as the start line, then waited for the server's greeting.
    assert re.fullmatch(rb"Batch size: 1000\nDelete until: \d+\nMySQL Password: Starting: [^\n]*\n",
                        out), out
    # expect waits whole seconds, rounded up.
    assert limit <= took < limit + 2, took
    assert_no_password(out, err)


# A tool that ignores the hang-up signal and, unless told to end on it, the termination signal,
# after a report that got as far as the second of three deletions.
STUBBORN_TOOL = """\
#!/usr/bin/python3
import signal, sys, time
signal.signal(signal.SIGHUP, signal.SIG_IGN)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(3) if "{on_term}" == "exit" else None)
sys.stdout.write("Batch size: 1000\\nDelete until: 1\\nMySQL Password: ")
sys.stdout.flush()
sys.stdin.readline()
sys.stdout.write("Starting: now\\nGotten 3 applications to delete\\n"
                 "1/3 - Deleting Application id: a\\n2/3 - Deleting Application id: b\\n")
sys.stdout.flush()
while True:
    time.sleep(600)
"""


@pytest.mark.parametrize("on_term,ending,grace", [
    ("ignore", b"was ended by SIGKILL", 10),
    ("exit", b"was stopped; it exited with status 3", 0),
], ids=["ignores-sigterm", "exits-on-sigterm"])
def test_time_limit_ends_a_tool_that_ignores_sighup(operator, wrapper, tmp_path, on_term, ending,
                                                   grace):
    """SIGKILL 10 seconds after SIGTERM, unless the tool has ended by then; the metrics say the
    run failed, count the deletion done before it, and keep the last success."""
    _, settings = operator
    tool = tmp_path / "stubborn"
    tool.write_text(STUBBORN_TOOL.replace("{on_term}", on_term))
    tool.chmod(0o755)
    metrics = tmp_path / "metrics"
    metrics.mkdir()
    (metrics / "yarn_state_cleanup.prom").write_text(
        "yarn_state_cleanup_last_success_timestamp_seconds 1765000000.25\n")
    limit = 2
    status, out, err, took = run_wrapper(
        wrapper, [], {**settings, "YSC_PROGRAM": str(tool), "YSC_TIME_LIMIT": str(limit),
                      "YSC_METRICS_DIRECTORY": str(metrics)})
    assert status == TIME_LIMIT, (out, err)
    assert err == (b"yarn-state-cleanup-scheduled: the time limit of 2 seconds passed; the tool "
                   + ending + b"\n")
    assert limit + grace <= took < limit + grace + 2, took
    samples = read_metrics((metrics / "yarn_state_cleanup.prom").read_text())
    assert samples["yarn_state_cleanup_last_success_timestamp_seconds"] == 1765000000.25
    assert samples["yarn_state_cleanup_last_run_exit_status"] == TIME_LIMIT
    assert samples["yarn_state_cleanup_last_run_listed_applications"] == 3
    assert samples["yarn_state_cleanup_last_run_deleted_applications"] == 1
    assert (limit + grace <= samples["yarn_state_cleanup_last_run_duration_seconds"]
            < limit + grace + 2)
    assert os.listdir(metrics) == ["yarn_state_cleanup.prom"]


@pytest.mark.parametrize("dryrun", [False, True], ids=["deleting", "dry-run"])
def test_wrapper_leaves_metrics_for_the_textfile_collector(db, relay, rm, operator, wrapper,
                                                          tmp_path, dryrun):
    """Whole, readable by the exporter's user under any umask, with no temporary file left; then
    a failed run keeps the success's time and reports its own status."""
    user, settings = operator
    listed = ["application_1476912658570_0001", "application_1476912658570_0002"]
    db.seed({listed[0]: 1, listed[1]: 1})
    rm.serve_listing(listed)
    metrics = tmp_path / "metrics"
    metrics.mkdir()
    settings = {**settings, "YSC_METRICS_DIRECTORY": str(metrics)}
    before = time.time()
    umask = os.umask(0o077)  # as the service has it
    try:
        status, out, err, took = run_wrapper(
            wrapper, (["-dryrun"] if dryrun else []) +
            ["-socket", relay.socket_path, "-username", user], settings)
    finally:
        os.umask(umask)
    after = time.time()
    assert status == 0, (out, err)
    path = metrics / "yarn_state_cleanup.prom"
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert os.listdir(metrics) == ["yarn_state_cleanup.prom"]
    samples = read_metrics(path.read_text())
    ended = samples["yarn_state_cleanup_last_run_timestamp_seconds"]
    assert before <= ended <= after
    assert samples == {
        "yarn_state_cleanup_last_run_timestamp_seconds": ended,
        "yarn_state_cleanup_last_success_timestamp_seconds": ended,
        "yarn_state_cleanup_last_run_exit_status": 0,
        "yarn_state_cleanup_last_run_duration_seconds":
            samples["yarn_state_cleanup_last_run_duration_seconds"],
        "yarn_state_cleanup_last_run_listed_applications": 2,
        "yarn_state_cleanup_last_run_deleted_applications": 0 if dryrun else 2,
    }
    assert 0 < samples["yarn_state_cleanup_last_run_duration_seconds"] <= took

    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": "/nonexistent/pw"})
    assert status == NO_PASSWORD, (out, err)
    failed = read_metrics(path.read_text())
    assert failed["yarn_state_cleanup_last_success_timestamp_seconds"] == ended
    assert failed["yarn_state_cleanup_last_run_timestamp_seconds"] > ended
    assert failed["yarn_state_cleanup_last_run_exit_status"] == NO_PASSWORD
    assert failed["yarn_state_cleanup_last_run_listed_applications"] == 0


@pytest.mark.parametrize("where", ["missing", "empty-setting"])
def test_wrapper_writes_no_metrics_without_their_directory(relay, operator, wrapper, tmp_path,
                                                           where):
    _, settings = operator
    metrics = tmp_path / "metrics"
    status, out, err, _ = run_wrapper(wrapper, ["-h"], {
        **settings, "YSC_METRICS_DIRECTORY": str(metrics) if where == "missing" else ""})
    assert status == 0, (out, err)
    assert err == b""
    assert not metrics.exists()
    assert sorted(os.listdir(tmp_path)) == ["password"]


def test_tool_ended_by_a_signal(operator, wrapper):
    _, settings = operator
    with tempfile.TemporaryDirectory(prefix="ysc-silent-") as directory:
        path = os.path.join(directory, "silent.sock")
        listener = SilentListener(path)
        try:
            def end_the_tool():
                if listener.accepted.wait(30):
                    os.kill(listener.peer_pid, signal.SIGTERM)

            killer = threading.Thread(target=end_the_tool, daemon=True)
            killer.start()
            status, out, err, _ = run_wrapper(wrapper, ["-socket", path, "-username", YARN_USER],
                                              {**settings, "YSC_TIME_LIMIT": "60"})
            killer.join()
        finally:
            listener.close()
    assert status == TOOL_SIGNALLED, (out, err)
    assert err == b"yarn-state-cleanup-scheduled: the tool was ended by SIGTERM\n"
    assert_no_password(out, err)


def test_wrapper_says_when_it_cannot_write_the_metrics(operator, wrapper, tmp_path):
    """The run's status stands."""
    _, settings = operator
    metrics = tmp_path / "metrics"
    (metrics / "yarn_state_cleanup.prom").mkdir(parents=True)
    status, out, err, _ = run_wrapper(wrapper, ["-h"], {**settings,
                                                        "YSC_METRICS_DIRECTORY": str(metrics)})
    assert status == 0, (out, err)
    assert err.startswith(b"yarn-state-cleanup-scheduled: cannot write the metrics file: "), err
    assert os.listdir(metrics) == ["yarn_state_cleanup.prom"]


CONTROL = ("holds a control character (a byte below 0x20, or 0x7F), which the terminal would act "
           "on instead of passing it to the tool")


@pytest.mark.parametrize("content,mode,problem", [
    (b"", 0o600, "holds no password: its first line is empty"),
    (b"\n" + PASSWORD + b"\n", 0o600, "holds no password: its first line is empty"),
    (PASSWORD + b"\n", 0o640, "can be read by its group or by others (mode 0640): make it "
                              "readable by its owner alone (chmod 600)"),
    (PASSWORD + b"\n", 0o604, "can be read by its group or by others (mode 0604): make it "
                              "readable by its owner alone (chmod 600)"),
    (b"Sched\x03pw\n", 0o600, CONTROL),
    (b"Sched\x15pw\n", 0o600, CONTROL),
    (b"Sched\x7fpw\n", 0o600, CONTROL),
    (b"Sched\tpw\n", 0o600, CONTROL),
    (b"Sched\x00pw\n", 0o600, CONTROL),
    (PASSWORD + b"\r\n", 0o600, CONTROL),  # written with DOS line ends
    (b"x" * (LINE_LIMIT + 1) + b"\n", 0o600,
     f"is longer than {LINE_LIMIT} bytes, the most that a terminal line holds"),
    (b"x" * 100_000, 0o600, f"is longer than {LINE_LIMIT} bytes, the most that a terminal line "
                            "holds"),
], ids=["empty", "empty-first-line", "group-readable", "world-readable", "ctrl-c", "ctrl-u", "del",
        "tab", "nul", "crlf", "one-byte-too-long", "huge-without-line-end"])
def test_wrapper_refuses_a_password_it_cannot_type(relay, operator, wrapper, tmp_path, content,
                                                   mode, problem):
    user, settings = operator
    path = tmp_path / "password"
    path.write_bytes(content)
    path.chmod(mode)
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": str(path)})
    assert status == NO_PASSWORD, (out, err)
    noun = "file" if "first line" in problem or "mode" in problem else "in"
    text = f"the password file {path} {problem}" if noun == "file" else \
        f"the password in {path} {problem}"
    assert err == f"yarn-state-cleanup-scheduled: {text}\n".encode()
    assert out == b""
    assert relay.connections == [], "the tool must not have run"
    assert_no_password(out, err)


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_wrapper_refuses_a_password_file_that_is_not_a_file(relay, operator, wrapper, tmp_path,
                                                            kind):
    """Without a hang on a FIFO that nobody writes."""
    user, settings = operator
    path = tmp_path / "not-a-file"
    if kind == "directory":
        path.mkdir(mode=0o700)
    else:
        os.mkfifo(path, 0o600)
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": str(path)}, timeout=20)
    assert status == NO_PASSWORD, (out, err)
    assert err == (f"yarn-state-cleanup-scheduled: the password file {path} is not a regular "
                   "file\n").encode()
    assert relay.connections == []


def test_wrapper_refuses_a_password_file_of_another_user(relay, operator, wrapper, tmp_path):
    """Mode 600 is no protection when someone else owns the file: they can change it."""
    user, settings = operator
    path = tmp_path / "theirs"
    path.write_bytes(PASSWORD + b"\n")
    path.chmod(0o600)
    os.chown(path, 65534, 65534)
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": str(path)})
    assert status == NO_PASSWORD, (out, err)
    assert err == (f"yarn-state-cleanup-scheduled: the password file {path} belongs to another "
                   "user (uid 65534): make it belong to the user that runs this script "
                   "(chown)\n").encode()
    assert relay.connections == []


def test_wrapper_takes_a_credential_whatever_its_mode(db, relay, rm, operator, wrapper,
                                                      tmp_path):
    """systemd's credentials directory belongs to the run's user alone, so the mode of a file in
    it is no concern; the wrapper finds the password there by itself."""
    user, settings = operator
    del settings["YSC_PASSWORD_FILE"]
    credentials = tmp_path / "credentials"
    credentials.mkdir(mode=0o700)
    (credentials / "password").write_bytes(PASSWORD)  # no line end: one line all the same
    (credentials / "password").chmod(0o644)
    db.seed({"application_1476912658570_0001": 1})
    rm.serve_listing(["application_1476912658570_0001"])
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      {**settings, "CREDENTIALS_DIRECTORY": str(credentials)})
    assert status == 0, (out, err)
    assert db.app_ids() == []
    assert_no_password(out, err)


def test_wrapper_types_the_longest_password_a_terminal_line_holds(db, relay, rm, operator,
                                                                  wrapper, tmp_path):
    user, settings = operator
    longest = (PASSWORD * (LINE_LIMIT // len(PASSWORD) + 1))[:LINE_LIMIT]
    db.create_ed25519_user(user, longest)
    path = tmp_path / "longest"
    path.write_bytes(longest + b"\n")
    path.chmod(0o600)
    status, out, err, _ = run_wrapper(wrapper, ["-dryrun", "-socket", relay.socket_path,
                                                "-username", user],
                                      {**settings, "YSC_PASSWORD_FILE": str(path)})
    assert status == 0, (out, err)
    assert b"Gotten 0 applications to delete\n" in out, out


def test_expect_debug_output_never_shows_the_password(db, relay, rm, operator, wrapper):
    user, settings = operator
    rm.serve_listing(["application_1476912658570_0001"])
    db.seed({"application_1476912658570_0001": 1})
    status, out, err, _ = run_wrapper(wrapper, ["-socket", relay.socket_path, "-username", user],
                                      settings, debug=True)
    assert status == 0, (out, err)
    # The debug output was on before the password was typed and on again after it.
    before, _, after = err.partition(b'match exact string "MySQL Password: "? yes')
    assert b"spawn: returns" in before and b"expect: read eof" in after, err
    assert_no_password(out, err)


@pytest.mark.parametrize("journal", [True, False], ids=["to-the-journal", "elsewhere"])
def test_wrapper_marks_its_errors_for_the_journal(operator, wrapper, tmp_path, journal):
    """systemd names its journal stream in JOURNAL_STREAM; lines on that stream that start with
    <3> are logged at the error priority. Anywhere else the line is plain."""
    _, settings = operator
    with open(tmp_path / "stderr", "wb") as stderr:
        stream = os.fstat(stderr.fileno())
        named = f"{stream.st_dev}:{stream.st_ino}" if journal else f"{stream.st_dev}:1"
        status, out, _, _ = run_wrapper(wrapper, [],
                                        {**settings, "YSC_PASSWORD_FILE": "/nonexistent/pw",
                                         "JOURNAL_STREAM": named}, stderr=stderr)
    assert status == NO_PASSWORD, out
    mark = b"<3>" if journal else b""
    assert (tmp_path / "stderr").read_bytes() == (
        mark + b"yarn-state-cleanup-scheduled: cannot read the password file: couldn't open "
               b'"/nonexistent/pw": no such file or directory\n')


# A file as a completed run leaves it.
OLD_METRICS = "".join(
    f"# HELP yarn_state_cleanup_{name} What it is.\n# TYPE yarn_state_cleanup_{name} gauge\n"
    f"yarn_state_cleanup_{name} {value}\n"
    for name, value in [("last_run_timestamp_seconds", "1765000100.5"),
                        ("last_success_timestamp_seconds", "1765000100.5"),
                        ("last_run_exit_status", "0"), ("last_run_duration_seconds", "12.5"),
                        ("last_run_listed_applications", "3"),
                        ("last_run_deleted_applications", "3")])


def metrics_step(prefix, collected, staged, **systemd):
    step = prefix / "libexec/yarn-state-cleanup/yarn-state-cleanup-metrics"
    return subprocess.run(["env", "-i", "PATH=/usr/bin:/bin", f"YSC_METRICS_DIRECTORY={collected}",
                           *(f"{k}={v}" for k, v in systemd.items()), str(step), str(staged)],
                          capture_output=True, timeout=30)


@pytest.mark.parametrize("staged,published", [
    # What the wrapper writes goes on whole.
    ("# HELP yarn_state_cleanup_last_run_exit_status The status.\n"
     "# TYPE yarn_state_cleanup_last_run_exit_status gauge\n"
     "yarn_state_cleanup_last_run_exit_status 2\n",
     "# HELP yarn_state_cleanup_last_run_exit_status The status.\n"
     "# TYPE yarn_state_cleanup_last_run_exit_status gauge\n"
     "yarn_state_cleanup_last_run_exit_status 2\n"),
    # Only the wrapper's own samples: the run's user may have written anything.
    ("yarn_state_cleanup_last_run_exit_status 0\nnode_other_metric 1\n"
     'yarn_state_cleanup_x{label="y"} 1\nyarn_state_cleanup_y -1\n',
     "yarn_state_cleanup_last_run_exit_status 0\n"),
    ("nothing of ours\n", None),
    (None, None),
    ("symlink", None),
], ids=["whole", "filtered", "nothing-valid", "not-staged", "symlink"])
def test_metrics_step_moves_what_the_run_staged(prefix, tmp_path, staged, published):
    """The service's last step, as root: from the run's directory to the collector's, as a new
    file of mode 644, leaving the old one where the run staged nothing usable."""
    run_dir, collected = tmp_path / "run", tmp_path / "collected"
    run_dir.mkdir()
    collected.mkdir()
    (collected / "yarn_state_cleanup.prom").write_text(OLD_METRICS)
    source = run_dir / "yarn_state_cleanup.prom"
    if staged == "symlink":
        secret = tmp_path / "secret"
        secret.write_text("yarn_state_cleanup_secret 42\n")
        source.symlink_to(secret)
    elif staged is not None:
        source.write_text(staged)
    # What systemd tells the step of a run that ended by a signal: nothing to go by.
    done = metrics_step(prefix, collected, source, EXIT_CODE="killed", EXIT_STATUS="TERM")
    assert done.returncode == 0 and done.stderr == b"", done
    path = collected / "yarn_state_cleanup.prom"
    assert path.read_text() == (published or OLD_METRICS)
    assert os.listdir(collected) == ["yarn_state_cleanup.prom"]
    if published:
        assert stat.S_IMODE(path.stat().st_mode) == 0o644


def test_metrics_step_records_a_run_that_never_started(prefix, tmp_path):
    """systemd could not start the wrapper (243, no credential): the file says when and how the
    run ended, and keeps the last success."""
    collected = tmp_path / "collected"
    collected.mkdir()
    (collected / "yarn_state_cleanup.prom").write_text(OLD_METRICS)
    before = time.time()
    done = metrics_step(prefix, collected, tmp_path / "not-staged", EXIT_CODE="exited",
                        EXIT_STATUS="243")
    assert done.returncode == 0 and done.stderr == b"", done
    samples = read_metrics((collected / "yarn_state_cleanup.prom").read_text())
    assert int(before) <= samples["yarn_state_cleanup_last_run_timestamp_seconds"] <= time.time()
    assert samples["yarn_state_cleanup_last_success_timestamp_seconds"] == 1765000100.5
    assert samples["yarn_state_cleanup_last_run_exit_status"] == 243
    for name in ("duration_seconds", "listed_applications", "deleted_applications"):
        assert samples[f"yarn_state_cleanup_last_run_{name}"] == 0, name
    assert os.listdir(collected) == ["yarn_state_cleanup.prom"]
