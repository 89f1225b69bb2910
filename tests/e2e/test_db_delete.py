# SPDX-License-Identifier: Apache-2.0
"""Deleting application state from a real MariaDB server: which rows go, which stay, what the
server received for each application, and how a failing statement or a broken connection
ends the run. The relay records every command; the listing comes from the ResourceManager
stand-in.
"""

import json
import os
import re
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, run_tool
from rmstub import http_answer
from relay import (COM_PING, COM_QUERY, COM_QUIT, COM_STMT_CLOSE, COM_STMT_EXECUTE,
                   COM_STMT_PREPARE, COM_STMT_SEND_LONG_DATA, parse_execute, parse_login,
                   prepare_ok_stmt_id)

UNTIL = "1700000000"
TEXTS = {
    b"DELETE FROM yarn_applicationstate WHERE applicationid = ?": "app",
    b"DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?": "attempt",
}
MYSQL_TYPE_STRING = 254
APP = "application_1476912658570_0001"


def answer(packets):
    if not packets:
        return "none"
    return {0x00: "ok", 0xFF: "error"}.get(packets[0][0], "other")


def _lenenc_value(data):
    first = data[0]
    if first < 0xFB:
        return data[1 : 1 + first], 1 + first
    size = {0xFC: 2, 0xFD: 3, 0xFE: 8}[first]
    n = int.from_bytes(data[1 : 1 + size], "little")
    return data[1 + size : 1 + size + n], 1 + size + n


def traffic(conn):
    """The tool's commands after login as rows: ("query",), ("ping", answer),
    ("prepare", table, answer), ("long-data", table, bytes),
    ("execute", table, inline value or None, answer), ("close", table), ("quit",). Table is "app" or "attempt", found from the
    statement id that the server gave the preparation."""
    rows, tables = [], {}
    for command, answers in conn.exchanges():
        code, body = command[0], command[1:]
        if code == COM_QUERY:
            rows.append(("query",))
        elif code == COM_PING:
            rows.append(("ping", answer(answers)))
        elif code == COM_STMT_PREPARE:
            table = TEXTS[body]
            stmt_id = prepare_ok_stmt_id(answers[0]) if answers else None
            if stmt_id is not None:
                tables[stmt_id] = table
            rows.append(("prepare", table, answer(answers)))
        elif code == COM_STMT_SEND_LONG_DATA:
            stmt_id, param = struct.unpack_from("<IH", body)
            assert param == 0 and answers == [], "long data has no answer"
            rows.append(("long-data", tables[stmt_id], body[6:]))
        elif code == COM_STMT_EXECUTE:
            ex = parse_execute(command)
            # No cursor, one iteration, the parameter not NULL, its type sent with every
            # execution: a string.
            assert (ex.flags, ex.iterations, ex.null_bitmap) == (0, 1, b"\0"), ex
            assert (ex.new_params_bound, ex.types) == (1, [MYSQL_TYPE_STRING]), ex
            value = None
            if ex.values:
                value, used = _lenenc_value(ex.values)
                assert used == len(ex.values), ex
            rows.append(("execute", tables[ex.stmt_id], value, answer(answers)))
        elif code == COM_STMT_CLOSE:
            assert answers == [], "COM_STMT_CLOSE has no answer"
            rows.append(("close", tables[struct.unpack_from("<I", body)[0]]))
        elif code == COM_QUIT:
            rows.append(("quit",))
        else:
            rows.append(("other", command))
    return rows


CONNECT = [("query",), ("ping", "ok"), ("prepare", "app", "ok"), ("prepare", "attempt", "ok")]
END = [("close", "attempt"), ("close", "app"), ("quit",)]


def deletions(*app_ids):
    return [("execute", table, app_id.encode(), "ok")
            for app_id in app_ids for table in ("app", "attempt")]


def only_connection(relay):
    assert relay.wait_idle(), "the tool's connection is still open after it ended"
    assert len(relay.connections) == 1, "nothing may be repeated on another connection"
    return relay.connections[0]


def progress(app_ids, upto=None):
    """The progress lines of a listing, up to the `upto`th application."""
    return "".join(f"{i}/{len(app_ids)} - Deleting Application id: {a}\n"
                   for i, a in enumerate(app_ids[:upto], 1))


LISTING_TEMPLATE = Path(__file__).resolve().parent.parent / "fixtures" / "rm-apps-listing.json"


@pytest.fixture
def listing(rm):
    """listing(app_ids) makes the ResourceManager stand-in answer with these applications, each
    a full application record in the ResourceManager's shape, in this order."""
    template = json.loads(LISTING_TEMPLATE.read_text())["apps"]["app"][0]

    def serve(app_ids, before_answer=None):
        """`before_answer`, if given, runs when the request has arrived: the tool is then
        waiting for the listing with its database connection idle."""
        apps = [{**template, "id": app_id} for app_id in app_ids]
        body = json.dumps({"apps": {"app": apps}}).encode()
        rm.answer(http_answer("HTTP/1.1 200 OK", body, ["Content-Type: application/json"]))
        if before_answer is not None:
            rm.run_before_answer(before_answer)

    return serve


def run_against(relay, *extra):
    return run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path,
                     *extra])


# ---------------------------------------------------------------------------------------------
# Statement preparation (no listing needed: a failing preparation ends the run before it)


@pytest.mark.parametrize("dryrun", [False, True], ids=["run", "dryrun"])
@pytest.mark.parametrize("breakage,reason,prepared", [
    ("DROP TABLE mirn.yarn_applicationstate",
     "Error 1146 (42S02): Table 'mirn.yarn_applicationstate' doesn't exist", []),
    ("DROP TABLE mirn.yarn_applicationattemptstate",
     "Error 1146 (42S02): Table 'mirn.yarn_applicationattemptstate' doesn't exist", ["app"]),
    ("REVOKE DELETE ON mirn.yarn_applicationattemptstate FROM 'yarn'@'localhost'",
     "Error 1142 (42000): DELETE command denied to user 'yarn'@'localhost' for table "
     "`mirn`.`yarn_applicationattemptstate`", ["app"]),
], ids=["no-app-table", "no-attempt-table", "no-delete-right"])
def test_failing_preparation_ends_the_run(db, relay, breakage, reason, prepared, dryrun):
    db.seed({APP: 1})
    db.sql(breakage)
    run = run_against(relay, *(["-dryrun"] if dryrun else []))
    assert run.status == 2
    # No line of its own: the start line is the last one on standard output.
    assert re.fullmatch(r"Starting: [^\n]*\n", run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(f"panic: {reason}\n"), run.stderr
    conn = only_connection(relay)
    failed = "attempt" if prepared else "app"
    assert traffic(conn) == CONNECT[:2] + [("prepare", t, "ok") for t in prepared] + [
        ("prepare", failed, "error")] + [("close", t) for t in reversed(prepared)] + [("quit",)]
    tables = {r[0] for r in db.sql("SHOW TABLES FROM mirn")}
    if "yarn_applicationstate" in tables:
        assert db.app_ids() == [APP]
    if "yarn_applicationattemptstate" in tables:
        assert db.attempt_ids() == [(APP, APP + "_000001")]


# ---------------------------------------------------------------------------------------------
# Deletion runs


def test_run_deletes_exactly_the_listed_applications(db, relay, listing):
    db.seed({
        "application_1476912658570_0001": 2,
        "application_1476912658570_0002": 1,
        "application_1476912658570_0003": 0,  # no attempt rows
        "application_1476912658570_0010": 2,  # not listed
        "application_1476912658570_0011": 1,  # not listed
    })
    db.seed_attempts_only("application_1476912658570_0004", 2)  # no application row
    listed = ["application_1476912658570_0001", "application_1476912658570_0002",
              "application_1476912658570_0003", "application_1476912658570_0004",
              "application_1476912658570_0005"]  # no rows at all
    listing(listed)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert run.stderr == ""
    assert re.fullmatch(
        rf"Starting: [^\n]*\nGotten 5 applications to delete\n{re.escape(progress(listed))}"
        r"Deleted 5 applications in [^\n]+\nFinished [^\n]+\n", run.stdout_after_prompt), run.stdout
    assert db.app_ids() == ["application_1476912658570_0010", "application_1476912658570_0011"]
    assert db.attempt_ids() == [
        ("application_1476912658570_0010", "application_1476912658570_0010_000001"),
        ("application_1476912658570_0010", "application_1476912658570_0010_000002"),
        ("application_1476912658570_0011", "application_1476912658570_0011_000001")]
    assert traffic(only_connection(relay)) == CONNECT + deletions(*listed) + END
    # The server ran each DELETE with the id as a parameter value.
    executed = [arg for _, command, arg in db.query_log() if command == "Execute"]
    assert executed == [
        f"DELETE FROM yarn_{table} WHERE applicationid = '{app_id}'".encode()
        for app_id in listed for table in ("applicationstate", "applicationattemptstate")]


@pytest.mark.parametrize("listed", [
    [],
    ["application_1476912658570_0001", "application_1476912658570_0001", ""],
], ids=["empty-listing", "repeated-and-empty-ids"])
def test_listing_is_processed_as_given(db, relay, listing, listed):
    db.seed({"application_1476912658570_0001": 1, "application_1476912658570_0002": 1})
    listing(listed)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert re.fullmatch(
        rf"Starting: [^\n]*\nGotten {len(listed)} applications to delete\n"
        rf"{re.escape(progress(listed))}Deleted {len(listed)} applications in [^\n]+\n"
        r"Finished [^\n]+\n", run.stdout_after_prompt), run.stdout
    assert traffic(only_connection(relay)) == CONNECT + deletions(*listed) + END
    kept = ["application_1476912658570_0002"] + ([] if listed else
                                                 ["application_1476912658570_0001"])
    assert db.app_ids() == sorted(kept)


def test_dry_run_prepares_and_closes_but_deletes_nothing(db, relay, listing):
    listed = ["application_1476912658570_0001", "application_1476912658570_0002",
              "application_1476912658570_0003"]
    db.seed({listed[0]: 2, listed[1]: 1})
    apps, attempts = db.app_ids(), db.attempt_ids()
    listing(listed)
    run = run_against(relay, "-dryrun")
    assert run.status == 0, (run.stdout, run.stderr)
    assert re.fullmatch(
        rf"Starting: [^\n]*\nGotten 3 applications to delete\n{re.escape(progress(listed))}"
        r"Deleted 3 applications in [^\n]+\nFinished [^\n]+\n", run.stdout_after_prompt), run.stdout
    assert (db.app_ids(), db.attempt_ids()) == (apps, attempts)
    assert traffic(only_connection(relay)) == CONNECT + END


def test_failing_listing_closes_both_statements_and_the_pool(db, relay, rm):
    db.seed({APP: 1})
    rm.answer(http_answer("HTTP/1.1 404 Not Found", b"gone"))
    run = run_against(relay)
    assert run.status == 2
    assert re.fullmatch(r"Starting: [^\n]*\n", run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(
        "panic: error getting applications <404> Reason: 404 Not Found\n"), run.stderr
    assert db.app_ids() == [APP]
    assert traffic(only_connection(relay)) == CONNECT + END


FAILING_TRIGGER = ("CREATE TRIGGER mirn.refuse BEFORE DELETE ON mirn.{table} FOR EACH ROW "
                   "IF OLD.applicationid = '{app}' THEN "
                   "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'state of {app} is locked'; "
                   "END IF")


@pytest.mark.parametrize("table", ["yarn_applicationstate", "yarn_applicationattemptstate"],
                         ids=["first-delete-fails", "second-delete-fails"])
def test_failing_delete_ends_the_run_and_keeps_what_was_done(db, relay, listing, table):
    listed = [f"application_1476912658570_000{n}" for n in range(1, 6)]
    db.seed({app: 1 for app in listed})
    failing = listed[1]
    db.sql(FAILING_TRIGGER.format(table=table, app=failing))
    listing(listed)
    run = run_against(relay)
    reason = f"Error 1644 (45000): state of {failing} is locked"
    assert run.status == 2
    # The error line has no line break: the run ends right after it.
    assert re.fullmatch(
        rf"Starting: [^\n]*\nGotten 5 applications to delete\n{re.escape(progress(listed, 2))}"
        + re.escape(f"ERROR deleting application {failing}. Reason: {reason}"),
        run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(f"panic: {reason}\n"), run.stderr
    first_failed = table == "yarn_applicationstate"
    assert db.app_ids() == ([failing] if first_failed else []) + listed[2:]
    assert db.attempt_ids() == [(app, app + "_000001") for app in listed[1:]]
    failed_execute = [("execute", "app", failing.encode(), "error")] if first_failed else [
        ("execute", "app", failing.encode(), "ok"), ("execute", "attempt", failing.encode(),
                                                     "error")]
    assert traffic(only_connection(relay)) == (CONNECT + deletions(listed[0]) + failed_execute
                                               + END)


def test_connection_lost_while_a_delete_is_answered(db, relay, listing):
    listed = [f"application_1476912658570_000{n}" for n in range(1, 4)]
    db.seed({app: 1 for app in listed})
    # The third execution is the second application's first DELETE; it never reaches the
    # server and the connection closes under the waiting tool.
    relay.close_on_command(COM_STMT_EXECUTE, nth=3)
    listing(listed)
    run = run_against(relay)
    assert run.status == 2
    assert run.stdout_after_prompt.endswith(
        progress(listed, 2) + f"ERROR deleting application {listed[1]}. Reason: invalid connection"
    ), run.stdout
    diagnostics, report = run.stderr.split("panic: ", 1)
    assert report.startswith("invalid connection\n"), run.stderr
    assert all(line.startswith("[mysql] ") for line in diagnostics.splitlines()), run.stderr
    assert db.app_ids() == listed[1:]
    assert db.attempt_ids() == [(app, app + "_000001") for app in listed[1:]]
    # Nothing is repeated, and nothing goes to a broken connection.
    assert traffic(only_connection(relay)) == CONNECT + deletions(listed[0]) + [
        ("execute", "app", listed[1].encode(), "none")]
    assert [c for _, c, _ in db.query_log()].count("Execute") == 2


def test_connection_dropped_while_idle(db, relay, listing):
    """Over the socket, the first DELETE cannot be written to the dropped connection, so the
    pool takes a new one, prepares each statement there on its first use and goes on."""
    listed = ["application_1476912658570_0001", "application_1476912658570_0002"]
    db.seed({app: 1 for app in listed + ["application_1476912658570_0003"]})
    listing(listed, before_answer=relay.drop_connections)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert db.app_ids() == ["application_1476912658570_0003"]
    assert relay.wait_idle()
    first, second = relay.connections
    assert traffic(first) == CONNECT
    assert parse_login(second.login).user == YARN_USER.encode()
    assert traffic(second) == [
        ("query",),
        ("prepare", "app", "ok"), ("execute", "app", listed[0].encode(), "ok"),
        ("prepare", "attempt", "ok"), ("execute", "attempt", listed[0].encode(), "ok"),
        *deletions(listed[1]),
    ] + END


def test_connection_dropped_while_idle_over_tcp_fails_the_next_delete(db, relay, listing):
    """Over TCP the DELETE is written before the drop shows, so it fails as a connection lost
    while its answer was awaited, and is not repeated."""
    listed = ["application_1476912658570_0001", "application_1476912658570_0002"]
    db.seed({app: 1 for app in listed})
    listing(listed, before_answer=relay.drop_connections)
    run = run_tool(["-until", UNTIL, "-username", YARN_USER])
    assert run.status == 2
    assert run.stdout_after_prompt.endswith(
        progress(listed, 1) + f"ERROR deleting application {listed[0]}. Reason: invalid connection"
    ), run.stdout
    assert db.app_ids() == listed
    assert len(relay.connections) == 1
    assert traffic(only_connection(relay)) == CONNECT


TRICKY_IDS = [
    "application_1' OR '1'='1",
    "application_2\\",
    "application_3\\' OR 1=1 -- x",
    'application_4"; DELETE FROM yarn_applicationstate; --',
    "application_%",
    "application_ü_日本",
    "SELECT * FROM yarn_applicationstate",
]


def test_ids_are_compared_as_values(db, relay, listing):
    bystanders = ["application_1", "application_2", "application_3x", "application_4",
                  "APPLICATION_%", "application_u_日本"]
    db.seed({app: 1 for app in TRICKY_IDS + bystanders})
    listing(TRICKY_IDS)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert db.app_ids() == sorted(bystanders)
    assert db.attempt_ids() == sorted((app, app + "_000001") for app in bystanders)
    assert traffic(only_connection(relay)) == CONNECT + deletions(*TRICKY_IDS) + END


@pytest.mark.parametrize("max_allowed_packet,length,as_long_data", [
    (16 * 1024 * 1024, 600, False),
    (1024, 400, False),
    (1024, 600, True),
], ids=["default-packet", "short-id-small-packet", "long-id-small-packet"])
def test_long_id_travels_as_long_data(db, relay, listing, max_allowed_packet, length,
                                      as_long_data):
    long_id = "application_1476912658570_" + "9" * (length - 27) + "L"
    assert len(long_id) == length
    prefix = long_id[:-1]
    db.seed({long_id: 1, prefix: 1})
    db.sql(f"SET GLOBAL max_allowed_packet = {max_allowed_packet}")
    listing([long_id])
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert (db.app_ids(), db.attempt_ids()) == ([prefix], [(prefix, prefix + "_000001")])
    rows = traffic(only_connection(relay))
    middle = rows[len(CONNECT):-len(END)]
    if not as_long_data:
        assert middle == deletions(long_id)
        return
    # Each statement gets the id in pieces ahead of its execution, which carries no value.
    for table in ("app", "attempt"):
        pieces = [r[2] for r in middle if r[0] == "long-data" and r[1] == table]
        assert b"".join(pieces) == long_id.encode()
        assert all(len(p) < max_allowed_packet for p in pieces)
    kinds = [(r[0], r[1]) for r in middle]
    split = kinds.index(("execute", "app")) + 1
    assert set(kinds[: split - 1]) == {("long-data", "app")}
    assert set(kinds[split:-1]) == {("long-data", "attempt")}
    assert middle[split - 1] == ("execute", "app", None, "ok")
    assert middle[-1] == ("execute", "attempt", None, "ok")
