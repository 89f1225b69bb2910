# SPDX-License-Identifier: Apache-2.0
"""A server whose sessions do not autocommit: started with --autocommit=0, or with an
init_connect that turns autocommit off for ordinary accounts. Each DELETE would then run
inside a transaction that the server rolls back when the tool disconnects, so the tool must
stop before it reports anything as deleted, and every row must still be there. Once the
setting is back on, a second run deletes what is listed. Over the socket and over TCP, through
the relay, whose greeting the default build can answer.
"""

import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, MariaDB, run_tool, started
from relay import Relay

UNTIL = "1700000000"
LISTED = ["application_1476912658570_0001", "application_1476912658570_0002"]
KEPT = ["application_1476912658570_0010"]
ADVICE = (", so the server would roll back its changes at disconnect: turn autocommit on for "
          "this account (init_connect) and on the server (autocommit in its configuration)")
REFUSED_AT_LOGIN = ("Error getting database connection: failed to ping database. Reason: "
                    "autocommit is off for this session" + ADVICE)


class AutocommitOffMariaDB(MariaDB):
    """A server whose sessions start with autocommit off, as `autocommit=0` in my.cnf does."""

    def server_options(self):
        return [*super().server_options(), "--autocommit=0"]


@pytest.fixture(scope="module")
def autocommit_off_server():
    with started(AutocommitOffMariaDB, prefix="ysc-mariadb-noac-") as server:
        yield server


@pytest.fixture(params=["server-option", "init_connect"])
def no_autocommit(request, mariadb):
    """(server, restore): a server whose sessions for the tool's account do not autocommit,
    and a function that turns autocommit back on there."""
    if request.param == "server-option":
        server = request.getfixturevalue("autocommit_off_server")
        server.reset()
        yield server, lambda: server.sql("SET GLOBAL autocommit = 1")
        server.sql("SET GLOBAL autocommit = 0")
    else:
        mariadb.reset()
        # init_connect runs for every account but those with SUPER, such as the tests' root.
        mariadb.sql("SET GLOBAL init_connect = 'SET autocommit = 0'")
        restore = lambda: mariadb.sql("SET GLOBAL init_connect = ''")  # noqa: E731
        try:
            yield mariadb, restore
        finally:
            restore()


@pytest.fixture
def relay_to():
    """relay_to(server): a relay to that server, on a fresh socket path and localhost:3306."""
    made = []

    def start(server):
        base = Path(tempfile.mkdtemp(prefix="ysc-relay-"))
        relay = Relay(server.socket, str(base / "mysql.sock"))
        relay.start()
        made.append((relay, base))
        return relay

    yield start
    for relay, base in made:
        relay.stop()
        shutil.rmtree(base, ignore_errors=True)


def run_over(transport, relay):
    args = ["-until", UNTIL, "-username", YARN_USER]
    if transport == "unix":
        args += ["-socket", relay.socket_path]
    return run_tool(args)


def rows(server):
    return server.app_ids(), server.attempt_ids()


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_session_without_autocommit_stops_the_run_and_deletes_nothing(
        no_autocommit, relay_to, rm, transport):
    server, restore = no_autocommit
    server.seed({app: 2 for app in LISTED + KEPT})
    before = rows(server)
    relay = relay_to(server)
    rm.serve_listing(LISTED)
    run = run_over(transport, relay)
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(REFUSED_AT_LOGIN)}\n",
                        run.stdout_after_prompt), run.stdout
    assert "Deleted" not in run.stdout
    assert rows(server) == before

    restore()
    rm.serve_listing(LISTED)
    run = run_over(transport, relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert f"Deleted {len(LISTED)} applications in " in run.stdout
    assert server.app_ids() == KEPT
    assert server.attempt_ids() == [(a, f"{a}_{n:06d}") for a in KEPT for n in (1, 2)]


def test_connection_opened_mid_run_is_checked_too(db, relay, rm):
    """The first connection autocommits; while the listing is fetched it is dropped and
    init_connect turns autocommit off, so the pool's new connection for the first DELETE
    does not autocommit. The run stops there, before anything is reported as deleted."""
    db.seed({app: 1 for app in LISTED})
    before = rows(db)

    def drop_and_turn_off():
        relay.drop_connections()
        db.sql("SET GLOBAL init_connect = 'SET autocommit = 0'")

    rm.serve_listing(LISTED)
    rm.run_before_answer(drop_and_turn_off)
    try:
        run = run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path])
    finally:
        db.sql("SET GLOBAL init_connect = ''")
    assert run.status == 2, (run.stdout, run.stderr)
    assert run.stdout_after_prompt.endswith(
        f"1/{len(LISTED)} - Deleting Application id: {LISTED[0]}\n"
        f"ERROR deleting application {LISTED[0]}. Reason: autocommit is off for this session"
        + ADVICE), run.stdout
    assert "Deleted" not in run.stdout
    assert rows(db) == before
    assert len(relay.connections) == 2
