# SPDX-License-Identifier: Apache-2.0
"""The default build against a real MySQL 9.7, straight, with no relay: what the server records
of the tool's session in performance_schema, and how a run meets the server's states (read-only,
row locks, a killed connection, sessions without autocommit, a restart, the smallest
max_allowed_packet). In every case what the report says was deleted is exactly what is gone.
"""

import os
import re
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, run_tool
from rmstub import listing_answer

UNTIL = "1700000000"
LISTED = ["application_1476912658570_0001", "application_1476912658570_0002"]
KEPT = "application_1476912658570_0010"
APP_TEXT = "DELETE FROM yarn_applicationstate WHERE applicationid = ?"
ATTEMPT_TEXT = "DELETE FROM yarn_applicationattemptstate WHERE applicationid = ?"
ATTEMPTS = 2


def args_for(server, transport, *extra):
    socket = ["-socket", server.socket] if transport == "unix" else []
    return ["-until", UNTIL, "-username", YARN_USER, *socket, *extra]


def progress(app_ids, upto=None):
    return "".join(f"{i}/{len(app_ids)} - Deleting Application id: {a}\n"
                   for i, a in enumerate(app_ids[:upto], 1))


def seed(server, apps=LISTED):
    server.seed({app: ATTEMPTS for app in [*apps, KEPT]})


def rows(server):
    return server.app_ids(), server.attempt_ids()


def rows_without(apps, attempts_of=()):
    """The seeded rows less the application rows of `apps` and the attempt rows of
    `attempts_of`."""
    seeded = sorted([*LISTED, KEPT])
    return ([a for a in seeded if a not in apps],
            [(a, f"{a}_{n:06d}") for a in seeded if a not in attempts_of
             for n in range(1, ATTEMPTS + 1)])


# ---------------------------------------------------------------------------------------------
# What the server records


def recording(server):
    """Clears what performance_schema holds of earlier statements and accounts, and has it
    keep the statements of every session from now on."""
    server.sql(
        "UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' "
        "WHERE NAME = 'events_statements_history_long'",
        "TRUNCATE performance_schema.events_statements_history_long",
        "TRUNCATE performance_schema.events_statements_summary_by_account_by_event_name",
        "TRUNCATE performance_schema.accounts")


def sessions(server):
    """(thread id, connection id) of each session of the tool's account that is open now."""
    return server.sql("SELECT THREAD_ID, PROCESSLIST_ID FROM performance_schema.threads "
                      "WHERE PROCESSLIST_USER = %s", args=(YARN_USER,))


def statements(server, thread_id):
    """(kind, text, rows affected, error number) of each statement that the session ran, in
    order, as the server recorded it."""
    return [tuple(r) for r in server.sql(
        "SELECT EVENT_NAME, SQL_TEXT, ROWS_AFFECTED, MYSQL_ERRNO "
        "FROM performance_schema.events_statements_history_long "
        "WHERE THREAD_ID = %s AND NESTING_EVENT_ID IS NULL ORDER BY EVENT_ID", args=(thread_id,))]


def account_totals(server):
    """What the tool's account did since `recording`, over all its sessions: the number of
    connections, and {kind: (count, errors)} of its statements."""
    (connections,), = server.sql(
        "SELECT COALESCE(SUM(TOTAL_CONNECTIONS), 0) FROM performance_schema.accounts "
        "WHERE USER = %s", args=(YARN_USER,))
    kinds = {r[0]: (int(r[1]), int(r[2])) for r in server.sql(
        "SELECT EVENT_NAME, COUNT_STAR, SUM_ERRORS "
        "FROM performance_schema.events_statements_summary_by_account_by_event_name "
        "WHERE USER = %s AND COUNT_STAR > 0", args=(YARN_USER,))}
    return int(connections), kinds


def session_at_listing(server, rm):
    """Has the ResourceManager stand-in note, when the listing is asked for, the tool's one
    session: its ids, its connection attributes and its character-set variables."""
    seen = {}

    def note():
        (thread_id, conn_id), = sessions(server)
        seen["thread"] = thread_id
        seen["attrs"] = dict(server.sql(
            "SELECT ATTR_NAME, ATTR_VALUE FROM performance_schema.session_connect_attrs "
            "WHERE PROCESSLIST_ID = %s", args=(conn_id,)))
        seen["vars"] = dict(server.sql(
            "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM performance_schema.variables_by_thread "
            "WHERE THREAD_ID = %s AND VARIABLE_NAME IN ('character_set_client', "
            "'character_set_connection', 'character_set_results', 'collation_connection')",
            args=(thread_id,)))

    rm.run_before_answer(note)
    return seen


# Each transport once, one of them in a dry run: what the server records of the login does not
# depend on whether the run deletes.
@pytest.mark.parametrize("transport,dryrun", [("unix", False), ("tcp", True)],
                         ids=["unix-run", "tcp-dryrun"])
def test_server_records_the_session_as_the_tool_opened_it(mysql97_db, rm, transport, dryrun):
    seed(mysql97_db)
    (collation_server,), = mysql97_db.sql("SELECT @@global.collation_server")
    assert collation_server != "utf8mb4_general_ci", "the login's collation must stand out"
    recording(mysql97_db)
    rm.serve_listing(LISTED)
    seen = session_at_listing(mysql97_db, rm)
    run = run_tool(args_for(mysql97_db, transport, *(["-dryrun"] if dryrun else [])))
    assert run.status == 0, (run.stdout, run.stderr)
    assert f"Deleted {len(LISTED)} applications in " in run.stdout

    uname = os.uname()
    assert seen["attrs"] == {
        "_client_name": "cpp-mysql-client", "_os": uname.sysname, "_platform": uname.machine,
        "_pid": str(run.pid), **({"_server_host": "localhost"} if transport == "tcp" else {})}
    assert seen["vars"] == {
        "character_set_client": "utf8mb4", "character_set_connection": "utf8mb4",
        "character_set_results": "utf8mb4", "collation_connection": "utf8mb4_general_ci"}

    executions = [] if dryrun else [
        ("statement/com/Execute", text, ATTEMPTS if text == ATTEMPT_TEXT else 1, 0)
        for _ in LISTED for text in (APP_TEXT, ATTEMPT_TEXT)]
    assert statements(mysql97_db, seen["thread"]) == [
        ("statement/sql/select", "SELECT @@max_allowed_packet", 0, 0),
        ("statement/com/Ping", None, 0, 0),
        ("statement/com/Prepare", APP_TEXT, 0, 0),
        ("statement/com/Prepare", ATTEMPT_TEXT, 0, 0),
        *executions,
        ("statement/com/Close stmt", ATTEMPT_TEXT, 0, 0),
        ("statement/com/Close stmt", APP_TEXT, 0, 0),
        ("statement/com/Quit", None, 0, 0),
    ]
    # The one session was all: no SET, nothing on a second connection.
    connections, kinds = account_totals(mysql97_db)
    assert connections == 1
    assert not [k for k in kinds if "set" in k], kinds
    assert rows(mysql97_db) == (rows_without([]) if dryrun else rows_without(LISTED, LISTED))


# ---------------------------------------------------------------------------------------------
# The server's states


def lock_rows(server, table):
    """Holds a lock on the second listed application's rows of `table` from a transaction of
    root's, until the connection returned is closed."""
    conn = server.connect()
    with conn.cursor() as cur:
        cur.execute("BEGIN")
        cur.execute(f"SELECT * FROM mirn.{table} WHERE applicationid = %s FOR UPDATE",
                    (LISTED[1],))
    return conn


def kill_when_waiting(server):
    """KILLs the tool's session once its DELETE waits on a lock."""
    def watch():
        for _ in range(400):
            waiting = server.sql(
                "SELECT t.PROCESSLIST_ID FROM performance_schema.data_lock_waits w "
                "JOIN performance_schema.threads t ON t.THREAD_ID = w.REQUESTING_THREAD_ID")
            if waiting:
                server.sql(f"KILL {int(waiting[0][0])}")
                return
            threading.Event().wait(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    return watcher


ADVICE = (", so the server would roll back its changes at disconnect: turn autocommit on for "
          "this account (init_connect) and on the server (autocommit in its configuration)")
LOCK_TIMEOUT = "Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction"
READ_ONLY = ("Error 1290 (HY000): The MySQL server is running with the --read-only option so "
             "it cannot execute this statement")


@pytest.mark.parametrize("state,transport,failing,reason,gone,executions,connections", [
    # Refused by the server: the error as it came, nothing repeated.
    pytest.param("super_read_only", "unix", LISTED[0], READ_ONLY, ([], []), (1, 1), 1,
                 id="super_read_only"),
    # The lock wait ends at the server's limit; what came before stays done.
    pytest.param("lock-app-row", "unix", LISTED[1], LOCK_TIMEOUT, ([LISTED[0]], [LISTED[0]]),
                 (3, 1), 1, id="lock-app-row"),
    pytest.param("lock-attempt-rows", "tcp", LISTED[1], LOCK_TIMEOUT, (LISTED, [LISTED[0]]),
                 (4, 1), 1, id="lock-attempt-rows"),
    # A KILL while the DELETE waits: the server rolls that DELETE back as it ends the session.
    pytest.param("kill-while-waiting", "unix", LISTED[1], "invalid connection",
                 ([LISTED[0]], [LISTED[0]]), (3, 1), 1, id="kill-while-waiting"),
    # A KILL while the tool fetches the listing: over the socket the first DELETE cannot be
    # written and the pool goes on on a new connection; over TCP it is written before the
    # close shows, so nothing can say whether it ran and the run stops there.
    pytest.param("kill-while-idle", "unix", None, None, (LISTED, LISTED), (4, 0), 2,
                 id="kill-while-idle-unix"),
    pytest.param("kill-while-idle", "tcp", LISTED[0], "invalid connection", ([], []), (0, 0), 1,
                 id="kill-while-idle-tcp"),
    # The pool's new connection does not autocommit, by an init_connect: the answer to its
    # max_allowed_packet query shows it, and the run stops before a DELETE goes out on it.
    pytest.param("kill-then-init_connect", "unix", LISTED[0],
                 "autocommit is off for this session" + ADVICE, ([], []),
                 (0, 0), 2, id="new-connection-without-autocommit"),
])
def test_server_state_ends_the_run_with_what_was_done(mysql97_db, rm, state, transport, failing,
                                                      reason, gone, executions, connections):
    seed(mysql97_db)
    recording(mysql97_db)
    rm.serve_listing(LISTED)
    held = None
    if state == "super_read_only":
        mysql97_db.sql("SET GLOBAL super_read_only = 1")
    elif state.startswith("lock-") or state == "kill-while-waiting":
        table = "yarn_applicationattemptstate" if state == "lock-attempt-rows" else (
            "yarn_applicationstate")
        held = lock_rows(mysql97_db, table)
        # Long enough that only the KILL ends the wait in that case.
        mysql97_db.sql("SET GLOBAL innodb_lock_wait_timeout = "
                       + ("30" if state == "kill-while-waiting" else "1"))
        if state == "kill-while-waiting":
            rm.run_before_answer(lambda: kill_when_waiting(mysql97_db))
    elif state.startswith("kill-"):
        def kill():
            if state == "kill-then-init_connect":
                mysql97_db.sql("SET GLOBAL init_connect = 'SET autocommit = 0'")
            mysql97_db.sql(f"KILL {int(sessions(mysql97_db)[0][1])}")
        rm.run_before_answer(kill)
    try:
        run = run_tool(args_for(mysql97_db, transport))
    finally:
        mysql97_db.sql("SET GLOBAL super_read_only = 0", "SET GLOBAL read_only = 0",
                       "SET GLOBAL innodb_lock_wait_timeout = 50", "SET GLOBAL init_connect = ''")
        if held is not None:
            held.close()

    report = run.stdout_after_prompt
    if failing is None:
        assert run.status == 0, (run.stdout, run.stderr)
        assert re.search(rf"{re.escape(progress(LISTED))}Deleted {len(LISTED)} applications in ",
                         report), run.stdout
    else:
        assert run.status == 2, (run.stdout, run.stderr)
        assert report.endswith(progress(LISTED, LISTED.index(failing) + 1)
                               + f"ERROR deleting application {failing}. Reason: {reason}"), (
                                   run.stdout)
        assert "Deleted" not in report
    assert rows(mysql97_db) == rows_without(*gone)
    connected, kinds = account_totals(mysql97_db)
    assert kinds.get("statement/com/Execute", (0, 0)) == executions, kinds
    assert connected == connections


# MySQL's status flags say autocommit is on after the login, the max_allowed_packet query, the
# ping and the preparations of a session that does not autocommit by the server's setting; only
# the first DELETE's answer shows the transaction it opened. The tool then quits at once, so the
# server rolls that DELETE back. An init_connect that turns autocommit off shows before the
# first DELETE, so that session is refused at the connection.
REFUSED = {
    "configuration": (f"Gotten {len(LISTED)} applications to delete\n" + progress(LISTED, 1)
                      + f"ERROR deleting application {LISTED[0]}. Reason: "
                      "a transaction is open in this session" + ADVICE),
    "init_connect": ("Error getting database connection: failed to ping database. Reason: "
                     "autocommit is off for this session" + ADVICE + "\n"),
}


@pytest.fixture(params=["configuration", "init_connect"])
def without_autocommit(request, mysql97_db):
    """(how, server, restore): MySQL 9.7 whose sessions for the tool's account do not
    autocommit, by its configuration (SET PERSIST writes it there and puts it in force at once)
    or by an init_connect, and the manual page's remedy."""
    server = mysql97_db
    seed(server)
    if request.param == "configuration":
        server.sql("SET PERSIST autocommit = 0")
        remedy = "SET PERSIST autocommit=1"
    else:
        server.sql("SET GLOBAL init_connect = 'SET autocommit = 0'")
        remedy = "SET GLOBAL init_connect = ''"
    try:
        yield request.param, server, lambda: server.sql(remedy)
    finally:
        server.sql(remedy)
        if request.param == "configuration":
            server.sql("RESET PERSIST autocommit")


def test_session_without_autocommit_deletes_nothing(without_autocommit, rm):
    how, server, remedy = without_autocommit
    # The server's status flags do not depend on the transport: one each.
    transport = "unix" if how == "configuration" else "tcp"
    rm.serve_listing(LISTED)
    run = run_tool(args_for(server, transport))
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(REFUSED[how])}", run.stdout_after_prompt), (
        run.stdout)
    assert rows(server) == rows_without([])

    if how == "configuration":
        # A dry run sends no DELETE, so nothing shows the setting and nothing is lost.
        run = run_tool(args_for(server, transport, "-dryrun"))
        assert run.status == 0, (run.stdout, run.stderr)
        assert rows(server) == rows_without([])

    remedy()
    run = run_tool(args_for(server, transport))
    assert run.status == 0, (run.stdout, run.stderr)
    assert f"{progress(LISTED)}Deleted {len(LISTED)} applications in " in run.stdout
    assert rows(server) == rows_without(LISTED, LISTED)


def test_restart_between_the_listing_and_the_deletions(mysql97_db, rm):
    """One restart while a run over the socket and a run over TCP both wait for their
    listings. The socket's run cannot write to the dead connection and goes on on a new one,
    with the server's cache of passwords now cold; the TCP run's first DELETE is written
    before the close shows, so it stops there with nothing deleted."""
    over_tcp = ["application_1476912658570_0101", "application_1476912658570_0102"]
    seed(mysql97_db, LISTED + over_tcp)
    before = rows(mysql97_db)
    rm.answer(listing_answer(LISTED), listing_answer(over_tcp))
    asked, restarted = threading.Semaphore(0), threading.Event()
    arrived = iter(range(2))

    def hold():
        nth = next(arrived)
        asked.release()
        restarted.wait(60)
        # The stand-in picks each answer once its hook returns: the first to ask goes first.
        while len(rm.requests) < nth:
            threading.Event().wait(0.01)

    rm.run_before_answer(hold)
    runs = {}

    def start(transport):
        thread = threading.Thread(
            target=lambda: runs.setdefault(transport, run_tool(args_for(mysql97_db, transport))))
        thread.start()
        assert asked.acquire(timeout=30), f"the {transport} run did not ask for its listing"
        return thread

    # One after the other, so that each gets its own listing.
    threads = [start("unix"), start("tcp")]
    # The restart runs on this thread: a server started from a thread that then ends would
    # be stopped with it.
    mysql97_db.restart()
    restarted.set()
    for thread in threads:
        thread.join(60)

    unix, tcp = runs["unix"], runs["tcp"]
    assert unix.status == 0, (unix.stdout, unix.stderr)
    assert f"{progress(LISTED)}Deleted {len(LISTED)} applications in " in unix.stdout
    assert tcp.status == 2, (tcp.stdout, tcp.stderr)
    assert tcp.stdout_after_prompt.endswith(
        progress(over_tcp, 1)
        + f"ERROR deleting application {over_tcp[0]}. Reason: invalid connection"), tcp.stdout
    assert "Deleted" not in tcp.stdout
    apps, attempts = before
    assert rows(mysql97_db) == ([a for a in apps if a not in LISTED],
                                [r for r in attempts if r[0] not in LISTED])


@pytest.mark.parametrize("length,reason", [
    # Longer than half the packet: the id goes ahead as long data, in pieces the server takes.
    pytest.param(600, None, id="half-the-packet"),
    # Longer than the packet itself: the server takes each piece but refuses the whole.
    pytest.param(1100, "Error 1105 (HY000): Parameter of prepared statement which is set "
                 "through mysql_send_long_data() is longer than 'max_allowed_packet' bytes",
                 id="longer-than-the-packet"),
])
def test_smallest_max_allowed_packet_with_a_long_id(mysql97_db, rm, length, reason):
    long_id = "application_1476912658570_" + "9" * (length - 27) + "L"
    assert len(long_id) == length
    bystander = long_id[:599]
    stored = [long_id] if length <= 700 else []  # the column holds 700 characters
    mysql97_db.seed({app: 1 for app in [*stored, bystander]})
    before = rows(mysql97_db)
    recording(mysql97_db)
    mysql97_db.sql("SET GLOBAL max_allowed_packet = 1024")  # MySQL's smallest
    rm.serve_listing([long_id])
    try:
        run = run_tool(args_for(mysql97_db, "unix"))
    finally:
        mysql97_db.sql("SET GLOBAL max_allowed_packet = DEFAULT")
    _, kinds = account_totals(mysql97_db)
    # Pieces of up to 1016 bytes: one for each statement's 600, or two for the first statement's
    # 1100, after which the run stops.
    assert kinds["statement/com/Long Data"] == (2, 0), kinds
    if reason is None:
        assert run.status == 0, (run.stdout, run.stderr)
        assert "Deleted 1 applications in " in run.stdout
        assert rows(mysql97_db) == ([bystander], [(bystander, bystander + "_000001")])
        assert kinds["statement/com/Execute"] == (2, 0)
        return
    assert run.status == 2, (run.stdout, run.stderr)
    assert run.stdout_after_prompt.endswith(
        f"1/1 - Deleting Application id: {long_id}\n"
        f"ERROR deleting application {long_id}. Reason: {reason}"), run.stdout
    assert rows(mysql97_db) == before
    assert kinds["statement/com/Execute"] == (1, 1)
