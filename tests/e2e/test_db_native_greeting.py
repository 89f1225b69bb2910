# SPDX-License-Identifier: Apache-2.0
"""A build with ALLOW_NATIVE_GREETING on, straight against MariaDB, whose greeting always names
mysql_native_password: on its own socket and on its own TCP port 3306, with no relay between.
An ed25519 account logs in and a run deletes what it should; a mysql_native_password account
and a wrong password are refused as on any server, without the greeting's diagnostic line. A
caching_sha2_password account, which MariaDB has not, is played by the relay in front of the
same server, whose greeting it leaves as it is.

Skipped in a build without the setting, which refuses such a greeting (test_db_connect.py).
"""

import os
import re
import shutil
import sys
import tempfile

import pytest
from pymysql._auth import scramble_caching_sha2

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import (KEY_ENTER, assert_deleted_listed, NATIVE_PASSWORD, NATIVE_USER, YARN_PASSWORD, YARN_USER,
                        MariaDB, allow_native_greeting, run_tool, started)
from relay import FAST_AUTH_OK, Relay, parse_greeting, parse_login

pytestmark = pytest.mark.skipif(not allow_native_greeting(),
                                reason="built without ALLOW_NATIVE_GREETING")

UNTIL = "1700000000"
DB_ERROR = "Error getting database connection: failed to ping database. Reason: "
NATIVE_REFUSAL = "this user requires mysql native password authentication"
# The relay's caching_sha2_password account; on the server, a mysql_native_password account of
# the same name and password, which the relay logs into in its place.
CACHING_USER = "caching"
CACHING_PASSWORD = "Caching:pw@(2)/y"

LISTED = ["application_1476912658570_0001", "application_1476912658570_0002",
          "application_1476912658570_0003"]
KEPT = ["application_1476912658570_0010"]


class NetworkedMariaDB(MariaDB):
    """The test server, also listening on TCP where the tool looks: 127.0.0.1, port 3306."""

    def server_options(self):
        return [*super().server_options(), "--skip-networking=0", "--bind-address=127.0.0.1",
                "--port=3306"]


@pytest.fixture(scope="module")
def server():
    with started(NetworkedMariaDB, prefix="ysc-mariadb-tcp-") as db:
        db.sql(f"CREATE USER '{CACHING_USER}'@'localhost' IDENTIFIED VIA mysql_native_password "
               f"USING PASSWORD('{CACHING_PASSWORD}')")
        db.grant_state_rights(CACHING_USER)
        yield db


@pytest.fixture
def db(server):
    server.reset()
    return server


def tool_args(socket_path, user, *extra):
    """A run as `user`, over the socket when `socket_path` is given, else TCP."""
    args = ["-until", UNTIL, "-username", user, *extra]
    if socket_path:
        args += ["-socket", socket_path]
    return args


def seed_and_list(db, rm):
    db.seed({app: 2 for app in LISTED + KEPT})
    rm.serve_listing(LISTED)




def connects(db):
    """How the server saw each of the tool's sessions begin, from its general log."""
    return [arg.decode() for _, command, arg in db.query_log() if command == "Connect"]


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_ed25519_account_deletes_the_listed_applications(db, rm, transport):
    seed_and_list(db, rm)
    run = run_tool(tool_args(db.socket if transport == "unix" else None, YARN_USER))
    assert_deleted_listed(db, run, LISTED, KEPT)
    how = "Socket" if transport == "unix" else "TCP/IP"
    assert connects(db) == [f"{YARN_USER}@localhost on mirn using {how}"]


@pytest.mark.parametrize("transport", ["unix", "tcp"])
@pytest.mark.parametrize("user,typed,reason", [
    (NATIVE_USER, NATIVE_PASSWORD, NATIVE_REFUSAL),
    (YARN_USER, "not-" + YARN_PASSWORD,
     f"Error 1045 (28000): Access denied for user '{YARN_USER}'@'localhost' "
     "(using password: YES)"),
], ids=["native-account", "wrong-password"])
def test_refused_login_stops_the_run_without_diagnostic_line(db, transport, user, typed, reason):
    db.seed({LISTED[0]: 1})
    run = run_tool(tool_args(db.socket if transport == "unix" else None, user),
                   typed=typed.encode() + KEY_ENTER)
    assert run.status == 2
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + reason)}\n",
                        run.stdout_after_prompt), run.stdout
    # No "[mysql] ... could not use requested auth plugin" line: the report comes first.
    assert run.stderr.startswith(f"panic: failed to ping database. Reason: {reason}\n"), (
        run.stderr)
    assert db.app_ids() == [LISTED[0]]


def test_caching_sha2_account_behind_a_native_greeting_logs_in(db, rm):
    base = tempfile.mkdtemp(prefix="ysc-relay-")
    relay = Relay(db.socket, os.path.join(base, "mysql.sock"), tcp_hosts=())
    relay.greeting_plugin = None  # MariaDB's own greeting: mysql_native_password
    relay.caching_sha2_accounts = {CACHING_USER: CACHING_PASSWORD}
    relay.start()
    try:
        seed_and_list(db, rm)
        run = run_tool(tool_args(relay.socket_path, CACHING_USER),
                       typed=CACHING_PASSWORD.encode() + KEY_ENTER)
        assert relay.wait_idle()
    finally:
        relay.stop()
        shutil.rmtree(base, ignore_errors=True)
    assert_deleted_listed(db, run, LISTED, KEPT)
    assert len(relay.connections) == 1
    conn = relay.connections[0]
    greeting = parse_greeting(conn.greeting_sent)
    assert greeting.plugin == b"mysql_native_password"
    login = parse_login(conn.login)
    assert login.plugin == b"caching_sha2_password"
    assert login.auth_response == scramble_caching_sha2(CACHING_PASSWORD.encode(),
                                                        greeting.scramble)
    # The login was answered by fast authentication, then OK, and nothing else was sent for it.
    answers = [(p.seq, p.payload[:1]) for p in conn.packets if p.source == "server"][1:3]
    assert answers == [(2, FAST_AUTH_OK[:1]), (3, b"\x00")]
    assert [p for p in conn.packets if p.source == "server"][1].payload == FAST_AUTH_OK
    assert conn.client_packets()[1].seq == 0, "no further authentication packet"
