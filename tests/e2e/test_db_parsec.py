# SPDX-License-Identifier: Apache-2.0
"""parsec accounts of MariaDB 11.8, the server from Debian 13's root, with no relay between it
and the tool: in a build with ALLOW_NATIVE_GREETING, the account that the manual page's
statements make, run as written with the server's own client, logs in and deletes over the
socket and over TCP, and a wrong password gets the server's own refusal. The default build
refuses the method: behind the relay, whose greeting names client_ed25519, the server's switch
to parsec gets no answer.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import (KEY_ENTER, YARN_PASSWORD, YARN_USER, allow_native_greeting,
                        assert_deleted_listed, run_tool)
from relay import Relay, parse_login
from test_account_statements import DOCUMENTED_PASSWORD, man_page_block

UNTIL = "1700000000"
LISTED = ["application_1476912658570_0001", "application_1476912658570_0002"]
KEPT = ["application_1476912658570_0003"]
DB_ERROR = "Error getting database connection: failed to ping database. Reason: "

needs_setting = pytest.mark.skipif(not allow_native_greeting(),
                                   reason="built without ALLOW_NATIVE_GREETING")


@pytest.fixture
def parsec_db(mariadb118_db):
    """MariaDB 11.8 whose operator's account is the parsec one that the manual page makes,
    pasted into the server's own client; the ed25519 account again afterwards."""
    db = mariadb118_db
    block = man_page_block("INSTALL SONAME 'auth_parsec';")
    assert DOCUMENTED_PASSWORD in block and f"'{YARN_USER}'@'localhost'" in block
    db.drop_user(YARN_USER)
    try:
        pasted = subprocess.run(
            db.in_root(["/usr/bin/mariadb", "--no-defaults", f"--socket={db.inside(db.socket)}",
                        "--user=root"]),
            input=block.encode(), capture_output=True, timeout=60)
        assert pasted.returncode == 0, pasted.stderr.decode()
        plugin = db.sql("SELECT plugin FROM mysql.user WHERE user = %s", args=(YARN_USER,))
        assert plugin == (("parsec",),)
        yield db
    finally:
        db.create_ed25519_user(YARN_USER, YARN_PASSWORD.encode())


def tool_args(db, transport):
    args = ["-until", UNTIL, "-username", YARN_USER]
    return args + ["-socket", db.socket] if transport == "unix" else args


def connects(db):
    """How the server saw each of the tool's sessions begin, from its general log."""
    return [arg.decode() for _, command, arg in db.query_log() if command == "Connect"]


@needs_setting
@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_documented_parsec_account_logs_in_and_deletes(parsec_db, rm_listing, transport):
    db = parsec_db
    db.seed({a: 2 for a in LISTED + KEPT})
    rm_listing(LISTED)
    run = run_tool(tool_args(db, transport), typed=DOCUMENTED_PASSWORD.encode() + KEY_ENTER)
    assert_deleted_listed(db, run, LISTED, KEPT)
    how = "Socket" if transport == "unix" else "TCP/IP"
    assert connects(db) == [f"{YARN_USER}@localhost on mirn using {how}"]


@needs_setting
@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_wrong_password_gets_the_servers_refusal(parsec_db, rm_listing, transport):
    db = parsec_db
    db.seed({a: 2 for a in LISTED})
    rm_listing(LISTED)
    run = run_tool(tool_args(db, transport),
                   typed=b"not-" + DOCUMENTED_PASSWORD.encode() + KEY_ENTER)
    # MariaDB words it so for parsec: the client's first answer to its switch is the empty
    # request for the salt.
    reason = (f"Error 1045 (28000): Access denied for user '{YARN_USER}'@'localhost' "
              "(using password: NO)")
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + reason)}\n",
                        run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(f"panic: failed to ping database. Reason: {reason}\n"), (
        run.stderr)
    assert db.app_ids() == LISTED


@pytest.mark.skipif(allow_native_greeting(), reason="built with ALLOW_NATIVE_GREETING")
def test_default_build_refuses_parsec(parsec_db, rm_listing):
    db = parsec_db
    db.seed({a: 2 for a in LISTED})
    rm_listing(LISTED)
    base = tempfile.mkdtemp(prefix="ysc-relay-")
    relay = Relay(db.socket, os.path.join(base, "mysql.sock"), tcp_hosts=())
    relay.start()
    try:
        run = run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path],
                       typed=DOCUMENTED_PASSWORD.encode() + KEY_ENTER)
        assert relay.wait_idle()
    finally:
        relay.stop()
        shutil.rmtree(base, ignore_errors=True)
    reason = "this authentication plugin is not supported"
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + reason)}\n",
                        run.stdout_after_prompt), run.stdout
    # No "[mysql] ..." line: the greeting's method was accepted, the switch was not.
    assert run.stderr.startswith(f"panic: failed to ping database. Reason: {reason}\n"), (
        run.stderr)
    conn, = relay.connections
    assert parse_login(conn.login).plugin == b"client_ed25519"
    switch = [p.payload for p in conn.packets if p.source == "server"][1]
    assert switch.startswith(b"\xfeparsec\x00"), switch
    assert [p.seq for p in conn.client_packets()] == [1], "the switch got no answer"
    assert db.app_ids() == LISTED
