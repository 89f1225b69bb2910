# SPDX-License-Identifier: Apache-2.0
"""The tool straight against MySQL 9.7, the server its default build is written for, with no
relay between them: the logins, and the server's refusals as it sends them."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, assert_deleted_listed, run_tool

UNTIL = "1700000000"
APPS = [f"application_1476912658570_{n:04d}" for n in (1, 2, 3)]


def transport_args(server, transport):
    return ["-socket", server.socket] if transport == "unix" else []


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_caching_sha2_login_deletes_the_listed_applications(mysql97_db, rm_listing, transport):
    # After FLUSH PRIVILEGES the server holds no password in its cache: the login is the full
    # one (the password in clear on the socket, encrypted with the server's key over TCP).
    db = mysql97_db
    db.seed({a: 2 for a in APPS})
    rm_listing(APPS[:2])
    db.sql("FLUSH PRIVILEGES")
    run = run_tool(["-until", UNTIL, "-username", YARN_USER, *transport_args(db, transport)])
    assert_deleted_listed(db, run, APPS[:2], APPS[2:])
