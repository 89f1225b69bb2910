# SPDX-License-Identifier: Apache-2.0
"""The package's scheduled runs under a real systemd, as an operator sets them up: the package
installed by dpkg, the site's settings in /etc/default/yarn-state-cleanup, the password stored
as a credential, the service started by systemd in its sandbox. Each run deletes from the real
MariaDB (through the relay) what the ResourceManager stand-in lists. The tests run in this
order, on one container: the last one removes the package.
"""

import json
import os
import re
import time
import urllib.request
from contextlib import contextmanager
from pathlib import Path

import pexpect
import pytest

from wrapperfixtures import SilentListener, read_metrics

UNIT = "yarn-state-cleanup.service"
TIMER = "yarn-state-cleanup.timer"
# The instance that the service's OnFailure= starts.
FAILED_UNIT = "yarn-state-cleanup-failed@yarn-state-cleanup.service"
SETTINGS = "/etc/default/yarn-state-cleanup"
PASSWORD_FILE = "/etc/yarn-state-cleanup/password"
USER = "yarn"
# Debian's node exporter, running in the container, and its textfile collector's directory.
EXPORTER = "http://127.0.0.1:9100/metrics"
COLLECTED = "/var/lib/prometheus/node-exporter"
# Bytes that Tcl, a shell or systemd would treat specially, and some that are not UTF-8.
PASSWORD = b'Svc:"$pw[1]\\{x}"%d@\xc3\xa4\xe2\x82\xac \xff ok'
APPS = [f"application_1476912658570_{n:04d}" for n in range(1, 4)]
# systemd's dynamic users.
DYNAMIC_UIDS = range(61184, 65520)
JOURNAL_LIMIT = 120
# The tool's last line, not systemd's own "Finished UNIT" about the unit.
TOOL_FINISHED = r"^Finished \d{4}-\d\d-\d\d "


@pytest.fixture
def db(world):
    db, *_ = world
    db.reset()
    db.create_ed25519_user(USER, PASSWORD)
    return db


@pytest.fixture
def relay(world):
    relay = world[1]
    relay.connections.clear()
    return relay


@pytest.fixture
def rm(world):
    stub = world[2]
    stub.requests.clear()
    stub.serve_listing([])
    return stub


def settings(options, **more) -> bytes:
    values = {"YSC_KEEP_DAYS": 7, "YSC_TIME_LIMIT": 600, **more}
    lines = [f'YSC_OPTIONS="{options}"', *(f"{k}={v}" for k, v in values.items())]
    return ("\n".join(lines) + "\n").encode()


def store_password(box, password: bytes):
    box.run("install", "-d", "-m", "700", "/etc/yarn-state-cleanup")
    box.write(PASSWORD_FILE, password + b"\n", 0o600)


def type_password(box, script, password: bytes):
    """Runs a shell script at a terminal in the container and types the password where
    systemd-ask-password asks for it, as an operator does."""
    argv = box.command("sh", "-ec", script)
    child = pexpect.spawn(argv[0], argv[1:], timeout=30)
    try:
        child.expect_exact(b"MySQL password of yarn:")
        child.send(password + b"\r")
        child.expect(pexpect.EOF)
    finally:
        child.close()
    assert child.exitstatus == 0, child.before


def runs_in_journal(box, priority=None) -> dict:
    """The lines that each run of the service wrote, by the run's invocation id, oldest first.
    (journalctl 252 skips the first match after --after-cursor, so runs are told apart by id.)"""
    argv = ["journalctl", "--no-pager", "-u", UNIT, "-o", "json",
            "--output-fields=MESSAGE,_SYSTEMD_INVOCATION_ID"]
    if priority:
        argv += ["-p", priority]
    runs = {}
    for line in box.run(*argv).stdout.splitlines():
        entry = json.loads(line)
        invocation = entry.get("_SYSTEMD_INVOCATION_ID")
        if not invocation:
            continue  # systemd's own lines about the unit
        message = entry.get("MESSAGE") or ""
        if isinstance(message, list):  # not UTF-8
            message = bytes(message).decode("utf-8", "replace")
        runs.setdefault(invocation, []).append(message)
    return runs


class Run:
    """One start of the service: its unit's properties afterwards, and the lines it wrote."""

    def __init__(self, box):
        self.box = box
        self.earlier = set(runs_in_journal(box))
        self.started = box.run("systemctl", "start", UNIT, check=False, timeout=900)
        shown = box.run("systemctl", "show", UNIT, "-p", "Result", "-p", "ExecMainStatus",
                        "-p", "InvocationID").stdout.decode()
        self.properties = dict(line.split("=", 1) for line in shown.splitlines() if line)

    def lines(self, priority=None):
        new = [lines for invocation, lines in runs_in_journal(self.box, priority).items()
               if invocation not in self.earlier]
        assert len(new) <= 1, "more than one run"
        return new[0] if new else []

    def explain(self) -> str:
        return "; the unit's last entries:\n" + self.box.run(
            "journalctl", "--no-pager", "-u", UNIT, "-n", "12", "-o", "verbose",
            "--output-fields=MESSAGE,PRIORITY,_SYSTEMD_INVOCATION_ID,INVOCATION_ID",
        ).stdout.decode("utf-8", "replace")

    def assert_succeeded(self):
        assert self.started.returncode == 0, (
            self.started.stderr.decode("utf-8", "replace") + self.explain())

    def wait_for_line(self, pattern, priority=None):
        """The run's lines, once one of them matches `pattern`: journald takes in what a service
        wrote a little after the service has ended."""
        return wait_for_journal(lambda: self.lines(priority), pattern, self.explain)


def wait_for_journal(read, pattern, explain=None):
    deadline = time.monotonic() + JOURNAL_LIMIT
    while True:
        lines = read()
        if any(re.search(pattern, line) for line in lines):
            return lines
        if time.monotonic() > deadline:
            pytest.fail(f"no line matching {pattern!r} in the journal: {lines[-20:]}"
                        + (explain() if explain else ""))
        time.sleep(0.2)


def unit_lines(box, unit, priority=None):
    argv = ["journalctl", "--no-pager", "-o", "cat", "-u", unit]
    if priority:
        argv += ["-p", priority]
    return box.run(*argv).stdout.decode("utf-8", "replace").splitlines()


@contextmanager
def looking_at_the_tool(box, stub):
    """While the tool waits for the listing, its process status as the kernel shows it: the
    tool runs in the container's PID namespace, so it is found there by its executable."""
    seen = {}
    container_pids = os.stat(f"/proc/{box.leader}/ns/pid").st_ino

    def look():
        for entry in Path("/proc").iterdir():
            try:
                if (not entry.name.isdigit()
                        or os.stat(entry / "ns/pid").st_ino != container_pids
                        or os.readlink(entry / "exe") != "/usr/sbin/yarn-state-cleanup"):
                    continue
                status = (entry / "status").read_text()
                seen["limits"] = (entry / "limits").read_text()
                seen["environ"] = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            seen.update(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)

    stub.run_before_answer(look)
    try:
        yield seen
    finally:
        del stub._next_answer  # the stand-in's own again


def assert_password_nowhere(box):
    """Not in the journal as journalctl gives it, nor in the journal's files."""
    exported = box.run("journalctl", "--no-pager", "-o", "export").stdout
    assert PASSWORD not in exported
    assert PASSWORD[:8] not in exported
    found = box.run("env", "LC_ALL=C", "grep", "-rlaF", "-f", "/dev/stdin", "/var/log/journal",
                    "/run/log/journal", input=PASSWORD[:8], check=False)
    assert found.returncode == 1, found.stdout


def test_installed_neither_enabled_nor_started(container):
    box = container
    assert box.run("systemctl", "is-enabled", TIMER, check=False).stdout.strip() == b"disabled"
    for unit in (TIMER, UNIT, FAILED_UNIT):
        assert box.run("systemctl", "is-active", unit, check=False).stdout.strip() == b"inactive"
    # The units as systemd on this system reads them, and their sandbox's exposure.
    box.run("systemd-analyze", "verify", "--man=no", UNIT, TIMER, FAILED_UNIT)
    for unit in (UNIT, FAILED_UNIT):
        review = box.run("systemd-analyze", "security", "--threshold=20", "--no-pager", unit,
                         check=False)
        assert review.returncode == 0, review.stdout.decode()[-3000:]


def test_a_run_deletes_the_listed_applications(container, db, relay, rm):
    box = container
    db.seed({APPS[0]: 2, APPS[1]: 1, APPS[2]: 1})
    rm.serve_listing(APPS[:2])
    # A variable of the settings file reaches the tool, as one of a library's would.
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}",
                                 YSC_SITE_SETTING="passed-on"))
    # As the README stores it.
    type_password(box, """
      install -d -m 700 /etc/yarn-state-cleanup
      install -m 600 /dev/null /etc/yarn-state-cleanup/password
      systemd-ask-password 'MySQL password of yarn:' > /etc/yarn-state-cleanup/password
    """, PASSWORD)
    with looking_at_the_tool(box, rm) as tool:
        run = Run(box)
    run.assert_succeeded()
    assert run.properties["Result"] == "success"
    assert db.app_ids() == [APPS[2]]
    assert [a for a, _ in db.attempt_ids()] == [APPS[2]]
    assert [c.transport for c in relay.connections] == ["unix"]
    lines = run.wait_for_line(TOOL_FINISHED)
    assert "Gotten 2 applications to delete" in lines, lines
    assert f"2/2 - Deleting Application id: {APPS[1]}" in lines, lines
    # The sandbox as the kernel saw the tool: a user of its own, no capabilities, a system call
    # filter, and the password's memory locked.
    assert int(tool["Uid"].split()[0]) in DYNAMIC_UIDS, tool
    assert tool["CapEff"] == tool["CapBnd"] == "0000000000000000", tool
    assert tool["NoNewPrivs"] == "1" and tool["Seccomp"] == "2", tool
    assert int(tool["VmLck"].split()[0]) > 0, tool["limits"]
    assert b"YSC_SITE_SETTING=passed-on" in tool["environ"]
    assert_password_nowhere(box)


def test_tcp_and_an_encrypted_credential(container, db, relay, rm):
    """The better way to store the password, as the README shows it, over TCP."""
    box = container
    db.seed({APPS[0]: 1, APPS[1]: 1})
    rm.serve_listing(APPS[:1])
    box.write(SETTINGS, settings(f"-username {USER}"))
    box.run("rm", "-f", PASSWORD_FILE)
    type_password(box, """
      install -d -m 700 /etc/yarn-state-cleanup
      systemd-ask-password -n 'MySQL password of yarn:' |
        systemd-creds encrypt --name=password - /etc/yarn-state-cleanup/password.cred
      mkdir -p /etc/systemd/system/yarn-state-cleanup.service.d
      printf '[Service]\\nLoadCredential=\\nLoadCredentialEncrypted=password:%s\\n' \\
        /etc/yarn-state-cleanup/password.cred \\
        > /etc/systemd/system/yarn-state-cleanup.service.d/credential.conf
      systemctl daemon-reload
    """, PASSWORD)
    # Encrypted at rest: the file does not hold the password.
    assert PASSWORD[:8] not in box.run("cat", "/etc/yarn-state-cleanup/password.cred").stdout
    # A drop-in may also name a file of the run's credentials for a library of the tool's.
    box.write("/etc/systemd/system/yarn-state-cleanup.service.d/site.conf",
              b"[Service]\nEnvironment=YSC_SITE_FILE=%d/password\n")
    box.run("systemctl", "daemon-reload")
    try:
        with looking_at_the_tool(box, rm) as tool:
            run = Run(box)
    finally:
        box.sh("rm -r /etc/systemd/system/yarn-state-cleanup.service.d "
               "/etc/yarn-state-cleanup/password.cred && systemctl daemon-reload")
    run.assert_succeeded()
    assert run.properties["Result"] == "success"
    assert db.app_ids() == [APPS[1]]
    assert [c.transport for c in relay.connections] == ["tcp"]
    assert (b"YSC_SITE_FILE=/run/credentials/yarn-state-cleanup.service/password"
            in tool["environ"])
    run.wait_for_line(r"^Deleted 1 applications in ")
    assert_password_nowhere(box)


def exporter_page() -> str:
    """The node exporter's page, once it answers: it starts with the container."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + 60
    while True:
        try:
            with opener.open(EXPORTER, timeout=10) as answer:
                return answer.read().decode()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def exported(box) -> dict:
    """The wrapper's metrics as the node exporter serves them, after checking that its textfile
    collector read every file whole and that nothing else lies in its directory."""
    page = exporter_page()
    assert "node_textfile_scrape_error 0" in page.splitlines(), page[-3000:]
    assert box.run("ls", "-A", COLLECTED).stdout.split() == [b"yarn_state_cleanup.prom"]
    assert box.run("stat", "-c", "%a %U", f"{COLLECTED}/yarn_state_cleanup.prom").stdout == (
        b"644 root\n")
    return read_metrics(page)


def test_the_node_exporter_serves_each_runs_metrics(container, world, db, rm):
    """A run that completes, then one that the time limit ends against a database that never
    answers, on a system that has no kill program: the exporter shows what each run's report and
    status say, and the success's time stays."""
    box = container
    sockets = world[4]
    for kill in ("/bin/kill", "/usr/bin/kill"):
        assert box.run("test", "-e", kill, check=False).returncode != 0, kill
    db.seed({APPS[0]: 1, APPS[1]: 1, APPS[2]: 1})
    rm.serve_listing(APPS[:2])
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}"))
    store_password(box, PASSWORD)
    before = time.time()
    run = Run(box)
    run.assert_succeeded()
    assert "Gotten 2 applications to delete" in run.wait_for_line(TOOL_FINISHED)
    samples = exported(box)
    ended = samples["yarn_state_cleanup_last_run_timestamp_seconds"]
    assert before <= ended <= time.time()
    assert samples["yarn_state_cleanup_last_success_timestamp_seconds"] == ended
    assert samples["yarn_state_cleanup_last_run_exit_status"] == 0
    assert samples["yarn_state_cleanup_last_run_listed_applications"] == 2
    assert samples["yarn_state_cleanup_last_run_deleted_applications"] == 2
    assert db.app_ids() == [APPS[2]]
    # As the README shows them.
    shown = box.sh("curl -s http://localhost:9100/metrics | grep ^yarn_state_cleanup_").stdout
    assert b"yarn_state_cleanup_last_run_deleted_applications 2\n" in shown, shown
    # The run's own directory goes with it.
    assert box.run("test", "-e", "/run/yarn-state-cleanup", check=False).returncode != 0

    limit = 2
    listener = SilentListener(str(sockets / "silent.sock"))
    os.chmod(sockets / "silent.sock", 0o777)
    try:
        box.write(SETTINGS, settings(f"-socket /run/mysqld/silent.sock -username {USER}",
                                     YSC_TIME_LIMIT=limit))
        run = Run(box)
        shown = box.run("systemctl", "show", UNIT, "-p", "ExecMainStartTimestampMonotonic",
                        "-p", "ExecMainExitTimestampMonotonic").stdout.decode()
        times = dict(line.split("=", 1) for line in shown.splitlines() if line)
        took = (int(times["ExecMainExitTimestampMonotonic"])
                - int(times["ExecMainStartTimestampMonotonic"])) / 1e6
        assert listener.accepted.is_set(), "the tool never connected"
    finally:
        listener.close()
        os.unlink(sockets / "silent.sock")
    box.run("systemctl", "reset-failed", UNIT)
    assert run.properties["ExecMainStatus"] == "5", run.explain()
    run.wait_for_line("^" + re.escape(
        f"yarn-state-cleanup-scheduled: the time limit of {limit} seconds passed; the tool was "
        "ended by SIGTERM") + "$", priority="err")
    samples = exported(box)
    assert samples["yarn_state_cleanup_last_success_timestamp_seconds"] == ended
    assert samples["yarn_state_cleanup_last_run_timestamp_seconds"] > ended
    assert samples["yarn_state_cleanup_last_run_exit_status"] == 5
    assert samples["yarn_state_cleanup_last_run_listed_applications"] == 0
    assert samples["yarn_state_cleanup_last_run_deleted_applications"] == 0
    # expect waits whole seconds, rounded up.
    assert limit <= samples["yarn_state_cleanup_last_run_duration_seconds"] < limit + 1.5
    # And as systemd saw it, from the start of the wrapper to its exit.
    assert limit <= took < limit + 2, took


def test_a_run_without_the_collectors_directory(container, db, rm):
    """Where no node exporter is installed, the run goes as before and makes no directory."""
    box = container
    rm.serve_listing([])
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}"))
    store_password(box, PASSWORD)
    box.run("mv", COLLECTED, COLLECTED + ".away")
    try:
        run = Run(box)
        run.assert_succeeded()
        assert box.run("test", "-e", COLLECTED, check=False).returncode != 0
    finally:
        box.run("mv", COLLECTED + ".away", COLLECTED)


def test_a_missing_credential_fails_with_systemds_status(container, db, rm):
    """systemd cannot load the credential, so the wrapper never starts: status 243, which the
    metrics that an earlier run left show too."""
    box = container
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}"))
    store_password(box, PASSWORD)
    rm.serve_listing([])
    Run(box).assert_succeeded()
    succeeded = exported(box)["yarn_state_cleanup_last_success_timestamp_seconds"]
    box.run("rm", "-f", PASSWORD_FILE)
    run = Run(box)
    box.run("systemctl", "reset-failed", UNIT)
    assert run.properties["ExecMainStatus"] == "243", run.explain()
    assert any(line.startswith(f"{UNIT}: Failed to set up credentials: ")
               for line in unit_lines(box, UNIT)), unit_lines(box, UNIT)[-10:]
    told = (f"{UNIT} failed (exit-code, status 243); its lines: journalctl -u {UNIT} "
            f"_SYSTEMD_INVOCATION_ID={run.properties['InvocationID']}")
    wait_for_journal(lambda: unit_lines(box, FAILED_UNIT, "err"), "^" + re.escape(told) + "$")
    samples = exported(box)
    assert samples["yarn_state_cleanup_last_run_exit_status"] == 243
    assert samples["yarn_state_cleanup_last_success_timestamp_seconds"] == succeeded
    assert samples["yarn_state_cleanup_last_run_timestamp_seconds"] >= succeeded
    assert samples["yarn_state_cleanup_last_run_deleted_applications"] == 0


def test_a_long_report_reaches_the_journal_whole(container, db, rm):
    """journald's default rate limit would drop most of these lines."""
    box = container
    count = 100_000
    listed = [f"application_1476912658570_{n:06d}" for n in range(1, count + 1)]
    rm.serve_listing(listed)
    box.write(SETTINGS, settings(f"-dryrun -batch {count} -socket /run/mysqld/mysqld.sock "
                                 f"-username {USER}"))
    store_password(box, PASSWORD)
    run = Run(box)
    run.assert_succeeded()
    lines = run.wait_for_line(TOOL_FINISHED)
    progress = [line for line in lines if " - Deleting Application id: " in line]
    assert len(progress) == count, lines[-5:]
    assert progress[-1] == f"{count}/{count} - Deleting Application id: {listed[-1]}"
    suppressed = [line for line in unit_lines(box, "systemd-journald.service")
                  if "Suppressed" in line and UNIT in line]
    assert suppressed == []


@pytest.mark.parametrize("password,status,own_error", [
    (b"", 3, "yarn-state-cleanup-scheduled: the password file "
             "/run/credentials/yarn-state-cleanup.service/password holds no password: its first "
             "line is empty"),
    (b"not-" + PASSWORD, 2, None),
], ids=["empty-password", "wrong-password"])
def test_a_failed_run_is_reported(container, db, rm, password, status, own_error):
    box = container
    rm.serve_listing(APPS[:1])
    db.seed({APPS[0]: 1})
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}"))
    store_password(box, password)
    run = Run(box)
    box.run("systemctl", "reset-failed", UNIT)
    assert run.started.returncode != 0
    assert run.properties["Result"] == "exit-code"
    assert run.properties["ExecMainStatus"] == str(status)
    assert db.app_ids() == [APPS[0]]
    if own_error:
        # The wrapper's own reason, at the error priority.
        run.wait_for_line("^" + re.escape(own_error) + "$", priority="err")
    else:
        assert "Error 1045 (28000)" in "\n".join(run.wait_for_line("^panic: "))
    # The unit that OnFailure= starts says so at the error priority, naming the run.
    told = (f"{UNIT} failed (exit-code, status {status}); its lines: journalctl -u {UNIT} "
            f"_SYSTEMD_INVOCATION_ID={run.properties['InvocationID']}")
    wait_for_journal(lambda: unit_lines(box, FAILED_UNIT, "err"), "^" + re.escape(told) + "$")
    assert_password_nowhere(box)


def test_timer_upgrade_and_purge(container, db, rm):
    """Enabled, the timer runs the service; an upgrade reloads systemd and keeps the site's
    settings and the timer's state; removing stops it; purging leaves nothing of the package."""
    box = container
    box.write(SETTINGS, settings(f"-socket /run/mysqld/mysqld.sock -username {USER}"))
    store_password(box, PASSWORD)
    box.run("systemctl", "enable", "--now", TIMER)
    assert box.run("systemctl", "is-active", TIMER).stdout.strip() == b"active"
    # Enabling runs nothing at once.
    assert box.run("systemctl", "is-active", UNIT, check=False).stdout.strip() == b"inactive"
    # The timer due every two seconds, to see it start the service and keep its stamp.
    box.sh("""
      mkdir -p /etc/systemd/system/yarn-state-cleanup.timer.d
      printf '[Timer]\\nOnCalendar=\\nOnCalendar=*:*:0/2\\nRandomizedDelaySec=0\\n' \\
          >/etc/systemd/system/yarn-state-cleanup.timer.d/often.conf
      systemctl daemon-reload
      systemctl restart yarn-state-cleanup.timer
    """)
    deadline = time.monotonic() + 60
    while not rm.requests:
        assert time.monotonic() < deadline, "the timer never ran the service"
        time.sleep(0.2)
    box.sh("rm -r /etc/systemd/system/yarn-state-cleanup.timer.d && systemctl daemon-reload")
    stamp = "/var/lib/systemd/timers/stamp-yarn-state-cleanup.timer"
    box.run("test", "-e", stamp)

    # An upgrade (the same package again) over a unit that systemd has loaded in another form:
    # afterwards systemd has the packaged one.
    def description():
        return box.run("systemctl", "show", "-p", "Description", "--value", UNIT).stdout.strip()

    packaged = description()
    box.sh("sed -i 's/^Description=.*/Description=changed/' "
           "/usr/lib/systemd/system/yarn-state-cleanup.service && systemctl daemon-reload")
    assert description() == b"changed"
    box.run("sh", "-c", "dpkg -i /root/build-release/*.deb")
    assert description() == packaged
    assert box.run("systemctl", "is-enabled", TIMER).stdout.strip() == b"enabled"
    assert box.run("systemctl", "is-active", TIMER).stdout.strip() == b"active"
    assert box.run("cat", SETTINGS).stdout == settings(
        f"-socket /run/mysqld/mysqld.sock -username {USER}")

    box.run("dpkg", "--remove", "yarn-state-cleanup")
    assert box.run("systemctl", "is-active", TIMER, check=False).stdout.strip() == b"inactive"
    listed = box.run("systemctl", "list-unit-files", "--no-legend", "yarn-state-cleanup*",
                     check=False).stdout
    assert listed.strip() == b""
    assert box.run("test", "-e", SETTINGS, check=False).returncode == 0

    box.run("dpkg", "--purge", "yarn-state-cleanup")
    for path in (SETTINGS, stamp, "/etc/systemd/system/timers.target.wants/" + TIMER):
        assert box.run("test", "-e", path, "-o", "-L", path, check=False).returncode != 0, path
    # The password is the operator's, and stays.
    assert box.run("test", "-e", PASSWORD_FILE, check=False).returncode == 0
