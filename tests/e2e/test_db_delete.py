"""Deleting application state from a real MariaDB server: which rows go, which stay, what the
server received for each application, and how a failing statement or a broken connection
ends the run. The relay records every command; the listing comes from the ResourceManager
stand-in.
"""

import os
import re
import struct
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, db, mariadb, relay, run_tool
from relay import (COM_PING, COM_QUERY, COM_QUIT, COM_STMT_CLOSE, COM_STMT_EXECUTE,
                   COM_STMT_PREPARE, COM_STMT_SEND_LONG_DATA, parse_execute, prepare_ok_stmt_id)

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
    ("prepare", table, answer), ("long-data", table, bytes), ("execute", table, inline value or None,
    answer), ("close", table), ("quit",). Table is "app" or "attempt", found from the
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


def progress(app_ids):
    return "".join(f"{i}/{len(app_ids)} - Deleting Application id: {a}\n"
                   for i, a in enumerate(app_ids, 1))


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
