# SPDX-License-Identifier: Apache-2.0
"""Real database servers for the end-to-end tests, the relay in front of the host's MariaDB, and
a runner that drives the tool as an operator would (password typed at a terminal).

A test names the server it needs: `mariadb` (the host's), `mysql97` (MySQL 9.7 from the
development release's root) or `mariadb118` (MariaDB 11.8 from Debian 13's root), each once per
session, or `db`, `mysql97_db` and `mariadb118_db` for one test with `mirn` fresh. Scripts start
one with `started_server(name)`. The differences between the servers are said in their classes.

Each server is started from an empty data directory and holds the state database `mirn` from
tests/schema.sql. The tool reaches the host's MariaDB through the relay (relay.py), which
listens where the tool looks for a database; it reaches the others straight, on their sockets
and on localhost:3306. The tests themselves seed and read rows as root over the server's own
socket. The general query log records what the server received, so tests can check statements
and their parameters as the server saw them.
"""

import base64
import contextlib
import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import time
from dataclasses import dataclass
from pathlib import Path

import pexpect
import pymysql
import pytest

import serverroots
from relay import Relay, claim_tcp_port, free_tcp_port

SCHEMA = Path(__file__).resolve().parent.parent / "schema.sql"
STATE_TABLES = ("yarn_applicationstate", "yarn_applicationattemptstate")
DEFAULT_MAX_ALLOWED_PACKET = 16 * 1024 * 1024
PR_SET_PDEATHSIG = 1

# The operator's account: the ed25519 method is one the tool supports.
YARN_USER = "yarn"
YARN_PASSWORD = "Yarn:pw@(1)/x"
# An account that only the refused mysql_native_password method can log into.
NATIVE_USER = "native"
NATIVE_PASSWORD = "native-pw"

# Line-editing keys of the tests' terminals (the defaults of a fresh pseudo-terminal).
KEY_ERASE = b"\x7f"
KEY_BACKSPACE = b"\x08"  # Ctrl-H: not the erase key here, so it reaches the tool
KEY_LNEXT = b"\x16"  # Ctrl-V
KEY_EOF = b"\x04"  # Ctrl-D
KEY_ENTER = b"\r"


def ed25519_key(password: bytes) -> bytes:
    """The public key of an ed25519 account: the clamped first half of the SHA-512 of the
    password bytes, times the base point."""
    from nacl.bindings import crypto_scalarmult_ed25519_base_noclamp

    scalar = bytearray(hashlib.sha512(password).digest()[:32])
    scalar[0] &= 248
    scalar[31] &= 127
    scalar[31] |= 64
    return crypto_scalarmult_ed25519_base_noclamp(bytes(scalar))


def ed25519_public_key(password: bytes) -> str:
    """The stored form of an ed25519 account's password: its key in base64 without padding."""
    return base64.b64encode(ed25519_key(password)).decode().rstrip("=")


def schema_statements():
    """The statements of tests/schema.sql, one by one."""
    text = "\n".join(line for line in SCHEMA.read_text().splitlines()
                     if not line.startswith("--"))
    return [s.strip() for s in text.split(";") if s.strip()]


class MariaDB:
    """One mariadbd process with a private data directory, reachable by its socket, and on
    localhost:3306 only when started or restarted with `tcp`."""

    # The accounts that the bootstrap makes and `reset` gives the state-table rights.
    accounts = (YARN_USER, NATIVE_USER)
    tcp_port = None  # the host's server has no TCP listener

    def __init__(self, base: Path):
        self.base = base
        self.datadir = base / "data"
        self.socket = str(base / "mysqld.sock")
        self.general_log_file = base / "general.log"
        self.error_log = base / "mariadbd.err"
        self.process = None

    def server_options(self):
        """Options beyond the data directory, socket and files: every statement in the general
        log, for the tests that look at what reached the server."""
        return ["--general-log=1", f"--general-log-file={self.inside(self.general_log_file)}",
                "--log-output=FILE,TABLE", "--innodb-buffer-pool-size=32M"]

    # How this server differs from the others: where its programs are, how its data directory
    # is made, the accounts it starts with. A server from a release's root overrides `in_root`
    # and `inside` as well.

    install_program = "mariadb-install-db"
    server_program = "mariadbd"
    client_program = "mariadb"

    def in_root(self, argv):
        """The command that runs `argv` where the server's programs are."""
        return argv

    def inside(self, path) -> str:
        """`path`, a path under `base`, as the server's programs see it."""
        return str(path)

    def client_command(self):
        """The server's own command-line client, logged in as root, reading statements from
        its standard input as an administrator's paste."""
        return self.in_root([self.client_program, "--no-defaults",
                             f"--socket={self.inside(self.socket)}", "--user=root"])

    def install_command(self):
        return [self.install_program, "--no-defaults", "--user=root",
                f"--datadir={self.inside(self.datadir)}",
                "--auth-root-authentication-method=normal", "--skip-test-db",
                f"--tmpdir={self.inside(self.base / 'tmp')}"]

    def server_command(self, tcp):
        if tcp:
            networking = ["--bind-address=127.0.0.1", "--port=3306"]
        else:
            networking = ["--skip-networking"]
        program = shutil.which(self.server_program) or f"/usr/sbin/{self.server_program}"
        return [program, "--no-defaults", "--user=root",
                f"--datadir={self.inside(self.datadir)}",
                f"--socket={self.inside(self.socket)}",
                f"--pid-file={self.inside(self.base / 'server.pid')}",
                f"--tmpdir={self.inside(self.base / 'tmp')}",
                *networking, f"--log-error={self.inside(self.error_log)}", *self.server_options()]

    def start(self, tcp=False):
        # Temporary tables in a directory of this server's own: others on the machine, and
        # whatever tidies /tmp meanwhile, cannot touch them.
        (self.base / "tmp").mkdir()
        install = subprocess.run(self.in_root(self.install_command()), capture_output=True,
                                 timeout=120)
        if install.returncode != 0:
            # The script says why on its standard output, mysqld in its error log.
            said = (install.stdout + install.stderr).decode(errors="replace")
            if self.error_log.exists():
                said += self.error_log.read_text(errors="replace")
            raise RuntimeError(f"{self.install_command()[0]} failed: {said[-2000:]}")
        self._launch(tcp)
        self._bootstrap()

    def _launch(self, tcp):
        if tcp:
            claim_tcp_port(self)
        self.process = subprocess.Popen(
            self.in_root(self.server_command(tcp)),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.tcp_port = 3306 if tcp else None
        self._wait_ready(60)

    def restart(self, tcp=None):
        """Stops the server and starts it again on the same data, with a TCP listener on
        localhost:3306 if `tcp` (by default, as it had one before)."""
        tcp = self.tcp_port is not None if tcp is None else tcp
        self.stop()
        self._launch(tcp)

    def listen_tcp(self) -> int:
        """Makes the server listen on localhost:3306 too (restarting it unless it does already),
        taking the port from whoever held it; returns the port."""
        if self.tcp_port is None:
            self.restart(tcp=True)
        claim_tcp_port(self)
        return self.tcp_port

    def release_tcp_port(self):
        self.restart(tcp=False)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.server_program} exited: "
                                   f"{self.error_log.read_text()[-2000:]}")
            # Both servers set up every listener before they answer on any.
            try:
                self.connect().close()
                return
            except pymysql.err.OperationalError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.server_program} did not become ready")

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None
        self.tcp_port = None
        free_tcp_port(self)

    # Root access over the server's own socket.

    def connect(self, **kwargs):
        return pymysql.connect(unix_socket=self.socket, user="root", password="",
                               autocommit=True, **kwargs)

    def sql(self, *statements, args=None):
        """Runs statements as root; returns the rows of the last one."""
        with self.connect() as conn, conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement, args)
            return cur.fetchall()

    def _bootstrap(self):
        self.sql(
            "DELETE FROM mysql.global_priv WHERE user = ''",  # no anonymous logins
            "FLUSH PRIVILEGES",
            "INSTALL SONAME 'auth_ed25519'",
            f"CREATE USER '{NATIVE_USER}'@'localhost' IDENTIFIED VIA mysql_native_password "
            f"USING PASSWORD('{NATIVE_PASSWORD}')")
        self.sql("CREATE USER %s@'localhost' IDENTIFIED VIA ed25519 USING %s",
                 args=(YARN_USER, ed25519_public_key(YARN_PASSWORD.encode())))
        self.reset()  # creates the tables, then grants on them

    def create_ed25519_user(self, user, password: bytes):
        """(Re)creates an ed25519 account with the state-table rights the tool needs."""
        self.sql("CREATE OR REPLACE USER %s@'localhost' IDENTIFIED VIA ed25519 USING %s",
                 args=(user, ed25519_public_key(password)))
        self.grant_state_rights(user)

    def grant_state_rights(self, user):
        for table in STATE_TABLES:
            self.sql(f"GRANT SELECT, DELETE ON mirn.{table} TO %s@'localhost'", args=(user,))

    def drop_user(self, user):
        self.sql("DROP USER IF EXISTS %s@'localhost'", args=(user,))

    # State between tests.

    def reset(self):
        """Recreates `mirn` empty from the schema, restores the accounts' rights and clears
        the query log. Table-level grants outlive DROP DATABASE, so they are only re-granted
        for the case that a test revoked one."""
        self.sql("DROP DATABASE IF EXISTS mirn", *schema_statements())
        for user in self.accounts:
            self.grant_state_rights(user)
        self.sql(f"SET GLOBAL max_allowed_packet = {DEFAULT_MAX_ALLOWED_PACKET}")
        self.clear_query_log()

    def clear_query_log(self):
        self.sql("TRUNCATE mysql.general_log")

    def query_log(self):
        """(thread id, command, argument) for everything that sessions of accounts other than
        root, begun since the last clear, sent, in the order the server received it."""
        rows = self.sql("SELECT thread_id, command_type, CAST(argument AS BINARY) "
                        "FROM mysql.general_log")
        # Only sessions that began after the clear count: a root session that was open
        # across it still logs its Quit.
        tool = {r[0] for r in rows if r[1] == "Connect" and not r[2].startswith(b"root@")}
        return [(r[0], r[1], bytes(r[2])) for r in rows if r[0] in tool]

    def seed(self, apps):
        """Stores applications with attempts: {app id: number of attempts}. The state columns
        hold bytes like a serialized state record, quotes, backslashes and NULs included."""
        with self.connect() as conn, conn.cursor() as cur:
            for app_id, attempts in apps.items():
                if attempts is not None:
                    cur.execute(
                        "INSERT INTO mirn.yarn_applicationstate "
                        "(applicationid, appstate, submittime) VALUES (%s, %s, %s)",
                        (app_id, _state_blob(app_id), 1476912658570))
                for n in range(1, (attempts or 0) + 1):
                    cur.execute(
                        "INSERT INTO mirn.yarn_applicationattemptstate "
                        "(applicationattemptid, applicationid, attemptstate) VALUES (%s, %s, %s)",
                        (f"{app_id}_{n:06d}", app_id, _state_blob(f"{app_id}/{n}")))

    def seed_attempts_only(self, app_id, attempts):
        with self.connect() as conn, conn.cursor() as cur:
            for n in range(1, attempts + 1):
                cur.execute(
                    "INSERT INTO mirn.yarn_applicationattemptstate "
                    "(applicationattemptid, applicationid, attemptstate) VALUES (%s, %s, %s)",
                    (f"{app_id}_{n:06d}", app_id, _state_blob(f"{app_id}/{n}")))

    def app_ids(self):
        """The application ids in yarn_applicationstate, sorted."""
        return sorted(r[0] for r in self.sql(
            "SELECT applicationid FROM mirn.yarn_applicationstate"))

    def attempt_ids(self):
        """(application id, attempt id) pairs in yarn_applicationattemptstate, sorted."""
        return sorted(tuple(r) for r in self.sql(
            "SELECT applicationid, applicationattemptid FROM mirn.yarn_applicationattemptstate"))


# In the server's own mount namespace the session's directory is the root's /tmp, and the root's
# /proc is mounted: nothing the server writes reaches the kept root, and every mount ends with it.
_CHROOT = 'mount --bind "$1" "$2/tmp"; mount -t proc proc "$2/proc"; root=$2; shift 2; ' \
    'exec chroot "$root" "$@"'


class FromRoot:
    """Runs a server's programs from its release's root (serverroots.py): chrooted, in a mount
    namespace of their own, in the caller's network namespace. Its socket, logs and data are in
    `base` as for the host's server; the programs see `base` as /tmp."""

    root_name = None  # the server's name in serverroots.ROOTS

    def __init__(self, base: Path):
        super().__init__(base)
        self.root = serverroots.root(self.root_name)

    def in_root(self, argv):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-ec", _CHROOT, "sh",
                str(self.base), str(self.root), *argv]

    def inside(self, path) -> str:
        return str(Path("/tmp") / Path(path).relative_to(self.base))


class MariaDB118(FromRoot, MariaDB):
    """MariaDB 11.8 from Debian 13's root, with the host's server's accounts and logs."""

    root_name = "mariadb-11.8"
    install_program = "/usr/bin/mariadb-install-db"
    server_program = "/usr/sbin/mariadbd"
    client_program = "/usr/bin/mariadb"


class MySQL(FromRoot, MariaDB):
    """MySQL 9.7 from the development release's root. No mysql_native_password there: the
    operator's account uses caching_sha2_password, MySQL's default method."""

    root_name = "mysql-9.7"
    accounts = (YARN_USER,)
    server_program = "/usr/sbin/mysqld"
    client_program = "/usr/bin/mysql"

    def install_command(self):
        return [self.server_program, "--no-defaults", "--user=root", "--initialize-insecure",
                f"--datadir={self.inside(self.datadir)}",
                f"--tmpdir={self.inside(self.base / 'tmp')}",
                f"--log-error={self.inside(self.error_log)}"]

    def server_options(self):
        # No binary log (nothing replicates) and no X protocol listener; files to load or
        # write nowhere.
        return [*super().server_options(), "--skip-log-bin", "--mysqlx=OFF",
                "--secure-file-priv=NULL"]

    def _bootstrap(self):
        self.create_user(YARN_USER, YARN_PASSWORD, grant=False)
        self.reset()  # creates the tables, then grants on them

    def create_user(self, user, password, plugin="caching_sha2_password", grant=True):
        """(Re)creates an account of `plugin`, with no password when `password` is None, and
        with the state-table rights the tool needs if `grant`."""
        self.drop_user(user)
        if password is None:
            self.sql(f"CREATE USER %s@'localhost' IDENTIFIED WITH {plugin}", args=(user,))
        else:
            self.sql(f"CREATE USER %s@'localhost' IDENTIFIED WITH {plugin} BY %s",
                     args=(user, password))
        if grant:
            self.grant_state_rights(user)


def allow_native_greeting(workdir=None) -> bool:
    """Whether the build was configured with ALLOW_NATIVE_GREETING on (in its cache): then the
    tool answers a greeting that names a refused method instead of refusing it."""
    workdir = Path(workdir or os.environ.get("YSC_WORKDIR", "."))
    cache = workdir / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("ALLOW_NATIVE_GREETING:"):
                return line.split("=", 1)[1].upper() in ("ON", "1", "TRUE", "YES", "Y")
    return False


def _die_with_parent():
    # A test run that is killed must not leave its server behind.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _state_blob(seed):
    body = hashlib.sha256(seed.encode()).digest() * 8
    return b"\x0a\x1f" + seed.encode()[:31] + b"\x12\x00'\\\"" + body


# ---------------------------------------------------------------------------------------------
# Fixtures


MARIADB_NEEDS = ("mariadb-install-db", "MariaDB is not installed (Debian package mariadb-server)")


@contextlib.contextmanager
def started(server_class=MariaDB, prefix="ysc-mariadb-", needs=MARIADB_NEEDS, tcp=False):
    """A server made by `server_class(base)` in a fresh directory `base`, started (listening on
    localhost:3306 too if `tcp`), stopped and removed afterwards. `needs` is a program it runs
    and the failure's text without it, or None."""
    if needs is not None and shutil.which(needs[0]) is None:
        pytest.fail(needs[1])
    # A short base path: UNIX socket paths are limited to 107 bytes.
    base = Path(tempfile.mkdtemp(prefix=prefix))
    server = server_class(base)
    try:
        server.start(tcp=True) if tcp else server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


# The servers a test or a script can ask for by name: (class, directory prefix, what it needs).
SERVERS = {
    "mariadb": (MariaDB, "ysc-mariadb-", MARIADB_NEEDS),
    "mysql-9.7": (MySQL, "ysc-mysql97-", None),
    "mariadb-11.8": (MariaDB118, "ysc-mariadb118-", None),
}


def started_server(name, tcp=False):
    """The server `name` of SERVERS, started for a `with` block: the host's MariaDB, or one
    from its release's root (made first if it is not kept yet)."""
    server_class, prefix, needs = SERVERS[name]
    return started(server_class, prefix, needs, tcp=tcp)


@pytest.fixture(scope="session")
def mariadb():
    with started() as server:
        yield server


@pytest.fixture(scope="session")
def mysql97():
    """MySQL 9.7 on its socket and localhost:3306. It gives the port up to a relay that needs it
    (restarting on its socket alone); `listen_tcp()` takes it back, as `mysql97_db` does."""
    with started_server("mysql-9.7", tcp=True) as server:
        yield server


@pytest.fixture(scope="session")
def mariadb118():
    with started_server("mariadb-11.8", tcp=True) as server:
        yield server


def _for_one_test(server):
    server.listen_tcp()
    server.reset()
    return server


@pytest.fixture
def mysql97_db(mysql97):
    """MySQL 9.7 with `mirn` empty and freshly created, on its socket and localhost:3306."""
    yield _for_one_test(mysql97)


@pytest.fixture
def mariadb118_db(mariadb118):
    """MariaDB 11.8 with `mirn` empty and freshly created, on its socket and localhost:3306."""
    yield _for_one_test(mariadb118)


@pytest.fixture
def db(mariadb):
    """The server with `mirn` empty and freshly created, for one test."""
    mariadb.reset()
    yield mariadb


@pytest.fixture
def relay(db):
    """A relay to the test server on a fresh socket path and on localhost:3306."""
    base = Path(tempfile.mkdtemp(prefix="ysc-relay-"))
    r = Relay(db.socket, str(base / "mysql.sock"))
    r.start()
    try:
        yield r
    finally:
        r.stop()
        shutil.rmtree(base, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Running the tool


@dataclass
class Run:
    status: int | None
    stdout: str  # as the terminal showed it, with its CR LF line ends turned back into LF
    stderr: str
    pid: int

    @property
    def stdout_after_prompt(self):
        return self.stdout.split("MySQL Password: ", 1)[-1]


def tool_binary():
    binary = os.environ.get("YSC_BINARY")
    if not binary:
        pytest.fail("YSC_BINARY is not set")
    return binary


def _check_terminal_keys(child):
    cc = termios.tcgetattr(child.child_fd)[6]
    keys = {"erase": (cc[termios.VERASE], KEY_ERASE), "lnext": (cc[termios.VLNEXT], KEY_LNEXT),
            "eof": (cc[termios.VEOF], KEY_EOF)}
    for name, (actual, expected) in keys.items():
        if actual != expected:
            pytest.fail(f"the test terminal's {name} key is {actual!r}, tests assume {expected!r}")


def _wait_for_echo_off(child, limit=20.0):
    # Typing before the tool has switched echo off would show the password in the output;
    # an operator waits for the prompt, the test waits for the terminal's new settings.
    deadline = time.monotonic() + limit
    while termios.tcgetattr(child.child_fd)[3] & termios.ECHO:
        if time.monotonic() > deadline or not child.isalive():
            pytest.fail("the tool did not switch echo off at its password prompt")
        time.sleep(0.01)


def run_tool(args, typed=YARN_PASSWORD.encode() + KEY_ENTER, timeout=60, before_exit=None):
    """Runs the tool on a pseudo-terminal, types `typed` at its password prompt and waits for
    it to end. Standard error goes to a file so that it stays apart from standard output.
    `before_exit`, if given, is called with the child while it still runs after the typing."""
    with tempfile.TemporaryDirectory(prefix="ysc-run-") as tmp:
        err_path = os.path.join(tmp, "stderr")
        child = pexpect.spawn(
            "/bin/sh", ["-c", 'exec "$0" "$@" 2>"$YSC_STDERR"', tool_binary(), *args],
            env={**os.environ, "YSC_STDERR": err_path, "TZ": "UTC"}, timeout=timeout)
        try:
            child.expect_exact("MySQL Password: ")
            before_prompt = child.before + child.after
            _check_terminal_keys(child)
            _wait_for_echo_off(child)
            # Typed keys must reach the terminal's line discipline one by one, as a user
            # types, so that the terminal's editing keys act on them.
            for byte in typed:
                child.send(bytes([byte]))
            if before_exit is not None:
                before_exit(child)
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
        stdout = (before_prompt + (child.before or b"")).decode("utf-8", "replace")
        with open(err_path, "rb") as f:
            stderr = f.read().decode("utf-8", "replace")
    status = child.exitstatus if child.signalstatus is None else -child.signalstatus
    return Run(status, stdout.replace("\r\n", "\n"), stderr, child.pid)


DIAGNOSTIC_LINE = re.compile(
    r"\[mysql\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
    r"could not use requested auth plugin 'mysql_native_password': "
    r"this user requires mysql native password authentication\n")


def assert_deleted_listed(db, run, listed, kept):
    """The run completed, reported each of `listed` in turn, and left exactly the rows of
    `kept` (two attempts each)."""
    assert run.status == 0, (run.stdout, run.stderr)
    assert run.stderr == "", run.stderr
    progress = "".join(f"{i}/{len(listed)} - Deleting Application id: {a}\n"
                       for i, a in enumerate(listed, 1))
    assert re.fullmatch(
        rf"Starting: [^\n]*\nGotten {len(listed)} applications to delete\n"
        rf"{re.escape(progress)}Deleted {len(listed)} applications in [^\n]+\nFinished [^\n]+\n",
        run.stdout_after_prompt), run.stdout
    assert db.app_ids() == kept
    assert db.attempt_ids() == [(a, f"{a}_{n:06d}") for a in kept for n in (1, 2)]
