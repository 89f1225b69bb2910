# SPDX-License-Identifier: Apache-2.0
"""The tool's database connection against a real MariaDB server, through the recording relay:
how it logs in, what the login packet holds, the password exactly as typed at the terminal,
the refused authentication method, and the errors that stop a run before any statement.

The connection runs are dry runs: every step up to the listing is the same as in a real run,
and nothing can be deleted whatever the listing step does.
"""

import os
import re
import shutil
import socket
import sys
import tempfile
from datetime import datetime, timezone

import pytest
from nacl.signing import VerifyKey
from pymysql._auth import scramble_caching_sha2

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import (DIAGNOSTIC_LINE, KEY_BACKSPACE, KEY_ENTER, KEY_EOF, KEY_ERASE, KEY_LNEXT,
                        NATIVE_PASSWORD, NATIVE_USER, YARN_PASSWORD, YARN_USER,
                        allow_native_greeting, ed25519_key, run_tool)
from relay import (CLIENT_COMPRESS, CLIENT_CONNECT_ATTRS, CLIENT_CONNECT_WITH_DB,
                   CLIENT_FOUND_ROWS, CLIENT_LOCAL_FILES, CLIENT_LONG_FLAG, CLIENT_LONG_PASSWORD,
                   CLIENT_MULTI_RESULTS, CLIENT_MULTI_STATEMENTS, CLIENT_PLUGIN_AUTH,
                   CLIENT_PROTOCOL_41, CLIENT_SECURE_CONNECTION, CLIENT_SSL, CLIENT_TRANSACTIONS,
                   COM_PING, COM_QUERY, COM_QUIT, COM_STMT_CLOSE, COM_STMT_PREPARE, Relay,
                   parse_greeting, parse_login, prepare_ok_stmt_id)

UNTIL = "1700000000"
DELETE_APP = b"DELETE FROM yarn_applicationstate WHERE applicationid = ?"
DELETE_ATTEMPT = b"DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?"
ALWAYS = (CLIENT_LONG_PASSWORD | CLIENT_LOCAL_FILES | CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS
          | CLIENT_SECURE_CONNECTION | CLIENT_MULTI_RESULTS | CLIENT_PLUGIN_AUTH
          | CLIENT_CONNECT_WITH_DB)
NEVER = CLIENT_SSL | CLIENT_COMPRESS | CLIENT_MULTI_STATEMENTS | CLIENT_FOUND_ROWS
NATIVE_REFUSAL = "this user requires mysql native password authentication"
DB_ERROR = "Error getting database connection: failed to ping database. Reason: "


def tool_args(relay, transport, user=YARN_USER, *extra):
    args = ["-dryrun", "-until", UNTIL, "-username", user, *extra]
    if transport == "unix":
        args += ["-socket", relay.socket_path]
    return args


def only_connection(relay):
    assert relay.wait_idle(), "the tool's connection is still open after it ended"
    assert len(relay.connections) == 1, [c.transport for c in relay.connections]
    return relay.connections[0]


def assert_signed(signature, message, password: bytes):
    """The ed25519 response is a valid signature of the server's nonce by the key that
    exactly these password bytes give."""
    assert len(signature) == 64
    VerifyKey(ed25519_key(password)).verify(message, signature)


def auth_switch(payload):
    """(method, nonce) of an authentication switch request."""
    assert payload[:1] == b"\xfe", payload
    name, data = payload[1:].split(b"\0", 1)
    return name, data


def assert_database_step_passed(run, conn):
    """The connection was proven alive and both statements were prepared on it."""
    assert "Error getting database connection" not in run.stdout, (run.stdout, run.stderr)
    assert "[mysql]" not in run.stderr, run.stderr
    assert re.search(r"MySQL Password: Starting: \d{4}-\d\d-\d\d ", run.stdout), run.stdout
    exchanges = conn.exchanges()
    commands = [command for command, _ in exchanges]
    assert [c[0] for c in commands[:4]] == [COM_QUERY, COM_PING, COM_STMT_PREPARE,
                                           COM_STMT_PREPARE]
    assert b"max_allowed_packet" in commands[0]
    assert [c for c in commands if c[0] == COM_QUERY] == [commands[0]], "other queries sent"
    ping_answer = exchanges[1][1]
    assert len(ping_answer) == 1 and ping_answer[0][:1] == b"\x00", ping_answer
    assert commands[2][1:] == DELETE_APP
    assert commands[3][1:] == DELETE_ATTEMPT
    app_id, attempt_id = (prepare_ok_stmt_id(exchanges[i][1][0]) for i in (2, 3))
    assert None not in (app_id, attempt_id)
    # A dry run ends by closing the second statement, the first, then the connection.
    assert commands[4:] == [bytes([COM_STMT_CLOSE]) + attempt_id.to_bytes(4, "little"),
                            bytes([COM_STMT_CLOSE]) + app_id.to_bytes(4, "little"),
                            bytes([COM_QUIT])]


def expected_capabilities(greeting_caps):
    return ALWAYS | (greeting_caps & (CLIENT_LONG_FLAG | CLIENT_CONNECT_ATTRS))


def assert_login_fields(conn, run, transport, user, method):
    greeting = parse_greeting(conn.greeting_sent)
    login = parse_login(conn.login)
    assert login.capabilities == expected_capabilities(greeting.capabilities), (
        hex(login.capabilities), hex(greeting.capabilities))
    assert login.capabilities & NEVER == 0
    assert login.max_packet == 0
    assert login.collation == 45
    assert login.filler == bytes(23)
    assert login.user == user.encode()
    assert login.database == b"mirn"
    assert login.plugin == method.encode()
    assert login.trailing == b""
    if greeting.capabilities & CLIENT_CONNECT_ATTRS:
        expected_keys = {"_client_name", "_os", "_platform", "_pid"}
        if transport == "tcp":
            expected_keys.add("_server_host")
        assert set(login.attributes) == expected_keys
        assert login.attributes["_pid"] == str(run.pid)
        assert all(login.attributes[k] for k in ("_client_name", "_os", "_platform"))
        if transport == "tcp":
            assert login.attributes["_server_host"] == "localhost"
    else:
        assert login.attributes is None
    return greeting, login


# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", ["unix", "tcp"])
@pytest.mark.parametrize("method", ["client_ed25519", "caching_sha2_password"])
def test_ed25519_account_logs_in_and_passes_liveness_check(relay, transport, method):
    relay.greeting_plugin = method
    run = run_tool(tool_args(relay, transport))
    conn = only_connection(relay)
    assert conn.transport == transport
    greeting, login = assert_login_fields(conn, run, transport, YARN_USER, method)
    password = YARN_PASSWORD.encode()
    client = conn.client_packets()
    if method == "client_ed25519":
        # The first response already signs the greeting's nonce; MariaDB still asks for a
        # signature of its own 32-byte nonce, which must be signed the same way.
        assert_signed(login.auth_response, greeting.scramble, password)
    else:
        assert login.auth_response == scramble_caching_sha2(password, greeting.scramble)
    switch = [p.payload for p in conn.packets if p.source == "server" and p.seq == 2][0]
    name, nonce = auth_switch(switch)
    assert name == b"client_ed25519"
    assert client[1].seq == 3
    assert_signed(client[1].payload, nonce, password)
    assert_database_step_passed(run, conn)


@pytest.mark.parametrize("transport", ["unix", "tcp"])
@pytest.mark.parametrize("cleared", [CLIENT_CONNECT_ATTRS, CLIENT_LONG_FLAG,
                                     CLIENT_CONNECT_ATTRS | CLIENT_LONG_FLAG],
                         ids=["no-attrs", "no-long-flag", "neither"])
def test_login_capabilities_follow_the_greeting(relay, transport, cleared):
    relay.greeting_clear_caps = cleared
    run = run_tool(tool_args(relay, transport))
    conn = only_connection(relay)
    assert parse_greeting(conn.greeting_sent).capabilities & cleared == 0
    assert_login_fields(conn, run, transport, YARN_USER, "client_ed25519")
    assert_database_step_passed(run, conn)


def test_names_and_socket_path_with_special_characters_are_used_unchanged(db):
    user = "op:er@(x)/y"
    db.create_ed25519_user(user, YARN_PASSWORD.encode())
    base = tempfile.mkdtemp(prefix="ysc-relay-")
    directory = os.path.join(base, "a:b@(c)")
    os.mkdir(directory)
    r = Relay(db.socket, os.path.join(directory, "my(sql):@.sock"))
    r.start()
    try:
        run = run_tool(tool_args(r, "unix", user))
        conn = only_connection(r)
        assert_login_fields(conn, run, "unix", user, "client_ed25519")
        assert_database_step_passed(run, conn)
    finally:
        r.stop()
        db.drop_user(user)
        shutil.rmtree(base, ignore_errors=True)


# The password as the tool receives it after the terminal's own line editing.
PASSWORD_TYPING = [
    ("erase-key", b"abc" + KEY_ERASE + b"d" + KEY_ENTER, b"abd"),
    ("backspace-byte", b"abc" + KEY_BACKSPACE + b"d" + KEY_ENTER, b"abd"),
    ("backspace-on-empty", KEY_BACKSPACE + b"ab" + KEY_ENTER, b"ab"),
    ("literal-cr-dropped", b"ab" + KEY_LNEXT + b"\r" + b"cd" + KEY_ENTER, b"abcd"),
    ("eof-after-chars", b"ab" + KEY_EOF + b"cd" + KEY_ENTER, b"abcd"),
    ("eof-on-empty-line", KEY_EOF + b"ab" + KEY_ENTER, b"ab"),
    ("line-feed-ends", b"ab\n", b"ab"),
    ("multibyte", "pä€😀".encode() + KEY_ENTER, "pä€😀".encode()),
    ("backspace-splits-char", "pä".encode() + KEY_BACKSPACE + b"x" + KEY_ENTER, b"p\xc3x"),
    ("control-and-high-bytes", b"a\x01\x1b\xff b" + KEY_ENTER, b"a\x01\x1b\xff b"),
]


@pytest.mark.parametrize("typed,password", [c[1:] for c in PASSWORD_TYPING],
                         ids=[c[0] for c in PASSWORD_TYPING])
def test_password_arrives_as_typed(db, relay, typed, password):
    user = "typist"
    db.create_ed25519_user(user, password)
    try:
        run = run_tool(tool_args(relay, "unix", user), typed=typed)
    finally:
        db.drop_user(user)
    conn = only_connection(relay)
    greeting, login = assert_login_fields(conn, run, "unix", user, "client_ed25519")
    assert_signed(login.auth_response, greeting.scramble, password)
    assert_database_step_passed(run, conn)


@pytest.mark.parametrize("user,password,method,diagnostic", [
    (NATIVE_USER, NATIVE_PASSWORD, "caching_sha2_password", False),
    (NATIVE_USER, NATIVE_PASSWORD, None, True),
    (YARN_USER, YARN_PASSWORD, None, True),
], ids=["switch-to-native", "native-greeting", "native-greeting-ed25519-account"])
def test_native_password_method_is_refused(relay, user, password, method, diagnostic):
    if diagnostic and allow_native_greeting():
        pytest.skip("built with ALLOW_NATIVE_GREETING: test_db_native_greeting.py covers it")
    relay.greeting_plugin = method
    run = run_tool(tool_args(relay, "unix", user), typed=password.encode() + KEY_ENTER)
    conn = only_connection(relay)
    assert run.status == 2
    assert run.stdout_after_prompt.endswith(f"\n{DB_ERROR}{NATIVE_REFUSAL}\n"), run.stdout
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + NATIVE_REFUSAL)}\n",
                        run.stdout_after_prompt), run.stdout
    panic = f"panic: failed to ping database. Reason: {NATIVE_REFUSAL}\n"
    if diagnostic:
        match = DIAGNOSTIC_LINE.match(run.stderr)
        assert match, run.stderr
        stamp = datetime.strptime(run.stderr[8:27], "%Y/%m/%d %H:%M:%S")
        now = datetime.now(timezone.utc).replace(tzinfo=None)  # the run's TZ is UTC
        assert abs((now - stamp).total_seconds()) < 600, (stamp, now)
        assert run.stderr[match.end():].startswith(panic), run.stderr
        # Refused before anything was sent: the greeting's method is the first one chosen.
        assert conn.client_packets() == []
    else:
        assert run.stderr.startswith(panic), run.stderr
        # The login went out; the server's switch to the refused method got no answer.
        assert [p.seq for p in conn.client_packets()] == [1]
        name, _ = auth_switch(conn.packets[-1].payload)
        assert name == b"mysql_native_password"


def _stale_socket(directory):
    path = os.path.join(directory, "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()  # the file stays; nothing listens on it
    return path


@pytest.mark.parametrize("where", ["missing-socket", "stale-socket", "tcp-nothing-listening"])
def test_unreachable_server_stops_the_run(where):
    with tempfile.TemporaryDirectory(prefix="ysc-nodb-") as directory:
        args = ["-until", UNTIL, "-username", YARN_USER]
        if where == "missing-socket":
            args += ["-socket", os.path.join(directory, "none.sock")]
        elif where == "stale-socket":
            args += ["-socket", _stale_socket(directory)]
        run = run_tool(args)
    assert run.status == 2
    match = re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR)}([^\n]+)\n",
                         run.stdout_after_prompt)
    assert match, run.stdout
    reason = match.group(1)
    diagnostics, report = run.stderr.split("panic: ", 1)
    assert report.startswith(f"failed to ping database. Reason: {reason}\n"), run.stderr
    assert all(line.startswith("[mysql] ") for line in diagnostics.splitlines()), run.stderr


def test_unknown_database_stops_the_run(db, relay):
    db.sql("DROP DATABASE mirn")
    run = run_tool(tool_args(relay, "unix"))
    reason = "Error 1049 (42000): Unknown database 'mirn'"
    assert run.status == 2
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + reason)}\n",
                        run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(f"panic: failed to ping database. Reason: {reason}\n"), (
        run.stderr)
    conn = only_connection(relay)
    assert conn.commands() == [], "nothing may follow a refused login"


@pytest.mark.parametrize("user,typed,method,response", [
    ("", b"secret", "caching_sha2_password", b""),
    ("", b"secret", "client_ed25519", "signed-without-password"),
    ("", b"secret", "sha256_password", b"\x00"),
    (YARN_USER, b"", "caching_sha2_password", b""),
    (YARN_USER, b"", "sha256_password", b"\x00"),
], ids=["no-user-caching-sha2", "no-user-ed25519", "no-user-sha256", "no-password-caching-sha2",
        "no-password-sha256"])
def test_login_without_user_or_password_carries_no_password(relay, user, typed, method,
                                                           response):
    relay.greeting_plugin = method
    run = run_tool(tool_args(relay, "unix", user), typed=typed + KEY_ENTER)
    conn = only_connection(relay)
    greeting, login = assert_login_fields(conn, run, "unix", user, method)
    if response == "signed-without-password":
        assert_signed(login.auth_response, greeting.scramble, b"")
    else:
        assert login.auth_response == response
    # Neither an empty account nor a password-less login exists on the server.
    assert run.status == 2
    assert DB_ERROR in run.stdout, run.stdout


def test_sha256_first_response_asks_for_the_key_when_there_is_a_password(relay):
    relay.greeting_plugin = "sha256_password"
    run = run_tool(tool_args(relay, "unix"))
    conn = only_connection(relay)
    _, login = assert_login_fields(conn, run, "unix", YARN_USER, "sha256_password")
    assert login.auth_response == b"\x01"
    assert_database_step_passed(run, conn)
