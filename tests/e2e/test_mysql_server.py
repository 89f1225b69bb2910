# SPDX-License-Identifier: Apache-2.0
"""The tool straight against MySQL 9.7, the server its default build is written for, with no
relay between them: each way of logging in, on the socket and on TCP, and the server's
refusals as it sends them."""

import contextlib
import os
import re
import sys
import tempfile

import pymysql
import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import KEY_ENTER, YARN_PASSWORD, YARN_USER, assert_deleted_listed, run_tool

UNTIL = "1700000000"
APPS = [f"application_1476912658570_{n:04d}" for n in (1, 2, 3)]
DB_ERROR = "Error getting database connection: failed to ping database. Reason: "
ODD_USER = "y:a@r/n()"
ODD_PASSWORD = "p:w@/(x)"


def tool_args(server, transport, user, socket_path=None):
    args = ["-until", UNTIL, "-username", user]
    return args + ["-socket", socket_path or server.socket] if transport == "unix" else args


def warm_cache(server, user, password):
    """Logs in once as the account over the socket: the server then holds its password in its
    cache, and the next login takes the fast path."""
    pymysql.connect(unix_socket=server.socket, user=user, password=password).close()


@contextlib.contextmanager
def odd_socket_path(server):
    """The server's socket reached by a path whose directory holds ':', '@', '(' and ')'."""
    with tempfile.TemporaryDirectory(prefix="ysc-") as directory:
        odd = os.path.join(directory, "m:y@s(q)l")
        os.mkdir(odd)
        path = os.path.join(odd, "s(o):@ck")
        os.symlink(server.socket, path)
        yield path


# id: (method, user, password or None, transport, cache)
LOGINS = {
    "caching-sha2-unix-cold": ("caching_sha2_password", YARN_USER, YARN_PASSWORD, "unix", "cold"),
    "caching-sha2-unix-warm": ("caching_sha2_password", YARN_USER, YARN_PASSWORD, "unix", "warm"),
    "caching-sha2-tcp-cold": ("caching_sha2_password", YARN_USER, YARN_PASSWORD, "tcp", "cold"),
    "caching-sha2-tcp-warm": ("caching_sha2_password", YARN_USER, YARN_PASSWORD, "tcp", "warm"),
    "sha256-unix": ("sha256_password", "sha256user", YARN_PASSWORD, "unix", "cold"),
    "sha256-tcp": ("sha256_password", "sha256user", YARN_PASSWORD, "tcp", "cold"),
    "no-password-unix": ("caching_sha2_password", "nopass", None, "unix", "cold"),
    "no-password-tcp": ("caching_sha2_password", "nopass", None, "tcp", "cold"),
    "odd-names-unix": ("caching_sha2_password", ODD_USER, ODD_PASSWORD, "odd-unix", "cold"),
    "odd-names-tcp": ("caching_sha2_password", ODD_USER, ODD_PASSWORD, "tcp", "cold"),
}


@pytest.mark.parametrize("case", LOGINS.values(), ids=LOGINS.keys())
def test_login_deletes_the_listed_applications(mysql97_db, rm_listing, case):
    method, user, password, transport, cache = case
    db = mysql97_db
    if user != YARN_USER:
        db.create_user(user, password, method)
    db.seed({a: 2 for a in APPS})
    rm_listing(APPS[:2])
    # FLUSH PRIVILEGES empties the server's cache of passwords: a caching_sha2_password login is
    # then the full one (the password in clear on the socket, encrypted with the server's RSA
    # key, which the tool asks for, over TCP).
    db.sql("FLUSH PRIVILEGES")
    if cache == "warm":
        warm_cache(db, user, password)
    typed = (password or "").encode() + KEY_ENTER
    with odd_socket_path(db) as odd:
        args = tool_args(db, "unix" if transport == "odd-unix" else transport, user,
                         odd if transport == "odd-unix" else None)
        run = run_tool(args, typed=typed)
    assert_deleted_listed(db, run, APPS[:2], APPS[2:])


# id: (what the test does to the server first, transport, password typed, the server's error)
REFUSALS = {
    "wrong-password-unix": (None, "unix", "wrong",
                            "Error 1045 (28000): Access denied for user 'refused'@'localhost' "
                            "(using password: YES)"),
    "wrong-password-tcp": (None, "tcp", "wrong",
                           "Error 1045 (28000): Access denied for user 'refused'@'localhost' "
                           "(using password: YES)"),
    "no-database": ("DROP DATABASE mirn", "unix", YARN_PASSWORD,
                    "Error 1049 (42000): Unknown database 'mirn'"),
    "locked-account": ("ALTER USER refused@localhost ACCOUNT LOCK", "unix", YARN_PASSWORD,
                       "Error 3118 (HY000): Access denied for user 'refused'@'localhost'. "
                       "Account is locked."),
    "expired-password": ("ALTER USER refused@localhost PASSWORD EXPIRE", "unix", YARN_PASSWORD,
                         "Error 1862 (HY000): Your password has expired. To log in you must "
                         "change it using a client that supports expired passwords."),
    "insecure-transport": ("SET GLOBAL require_secure_transport = ON", "tcp", YARN_PASSWORD,
                           "Error 3159 (HY000): Connections using insecure transport are "
                           "prohibited while --require_secure_transport=ON."),
}


@pytest.fixture
def refused_account(mysql97_db):
    mysql97_db.create_user("refused", YARN_PASSWORD)
    yield mysql97_db
    mysql97_db.sql("SET GLOBAL require_secure_transport = OFF")
    mysql97_db.drop_user("refused")


@pytest.mark.parametrize("case", REFUSALS.values(), ids=REFUSALS.keys())
def test_server_refusal_stops_the_run_with_its_number_and_sqlstate(refused_account, rm_listing,
                                                                  case):
    setup, transport, typed, reason = case
    db = refused_account
    db.seed({a: 2 for a in APPS})
    rm_listing(APPS)
    if setup:
        db.sql(setup)
    run = run_tool(tool_args(db, transport, "refused"), typed=typed.encode() + KEY_ENTER)
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.fullmatch(rf"Starting: [^\n]*\n{re.escape(DB_ERROR + reason)}\n",
                        run.stdout_after_prompt), run.stdout
    assert run.stderr.startswith(f"panic: failed to ping database. Reason: {reason}\n"), (
        run.stderr)
    if setup != "DROP DATABASE mirn":
        assert db.app_ids() == APPS


def test_socket_still_logs_in_while_tcp_needs_a_secure_transport(refused_account, rm_listing):
    db = refused_account
    db.seed({a: 2 for a in APPS})
    rm_listing(APPS[:1])
    db.sql("SET GLOBAL require_secure_transport = ON")
    run = run_tool(tool_args(db, "unix", "refused"))
    assert_deleted_listed(db, run, APPS[:1], APPS[1:])
