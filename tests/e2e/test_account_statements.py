# SPDX-License-Identifier: Apache-2.0
"""The account statements that the README and the manual page give an administrator, run as
written with the server's own client, make an account that the tool logs in with and deletes
with. Both documents must give the same statements. MariaDB's are tried on whichever MariaDB the
release ships, behind the relay; MySQL's on MySQL 9.7, straight.
"""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import KEY_ENTER, YARN_PASSWORD, YARN_USER, run_tool

ROOT = Path(__file__).resolve().parent.parent.parent
UNTIL = "1700000000"
LISTED = "application_1476912658570_0001"
KEPT = "application_1476912658570_0002"
DOCUMENTED_PASSWORD = "change-me"


# The first words of each server's block.
MARIADB_BLOCK = "INSTALL SONAME 'auth_ed25519';"
MYSQL_BLOCK = "CREATE USER 'yarn'@'localhost' IDENTIFIED WITH caching_sha2_password"


def readme_block(start=MARIADB_BLOCK):
    """The README's block that begins with `start`, as an administrator would paste it."""
    readme = (ROOT / "README.md").read_text()
    # A fenced block, indented as it may be inside a list item.
    found = re.search(rf"^( *)```\n(\1{re.escape(start)}.*?)^\1```", readme, re.S | re.M)
    assert found, f"the README has no block that begins {start}"
    return textwrap.dedent(found.group(2))


def man_page_block(start=MARIADB_BLOCK):
    """The manual page's block that begins with `start`, with the roff escapes it uses turned
    into text."""
    page = (ROOT / "doc" / "yarn-state-cleanup.8.in").read_text()
    for block in re.findall(r"\.nf\n(.*?)\.fi\n", page, re.S):
        block = block.replace("\\(aq", "'").replace("\\-", "-")
        if " ".join(block.split()).startswith(start):
            return block
    raise AssertionError(f"the manual page has no block that begins {start}")


def statements(block):
    return [" ".join(s.split()) for s in block.split(";") if s.strip()]


def test_documented_mariadb_account_logs_in_and_deletes(db, relay, rm):
    block = readme_block()
    assert statements(man_page_block()) == statements(block)
    assert DOCUMENTED_PASSWORD in block and f"'{YARN_USER}'@'localhost'" in block
    db.seed({LISTED: 2, KEPT: 2})
    db.drop_user(YARN_USER)
    try:
        pasted = subprocess.run(
            db.client_command(), input=block.encode(), capture_output=True, timeout=60)
        assert pasted.returncode == 0, pasted.stderr.decode()
        rm.serve_listing([LISTED])
        run = run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path],
                       typed=DOCUMENTED_PASSWORD.encode() + KEY_ENTER)
    finally:
        db.create_ed25519_user(YARN_USER, YARN_PASSWORD.encode())
    assert run.status == 0, (run.stdout, run.stderr)
    assert "Deleted 1 applications in " in run.stdout
    assert db.app_ids() == [KEPT]
    assert [a for a, _ in db.attempt_ids()] == [KEPT, KEPT]


def test_documented_mysql_account_logs_in_and_deletes(mysql97_db, rm):
    db = mysql97_db
    block = readme_block(MYSQL_BLOCK)
    assert statements(man_page_block(MYSQL_BLOCK)) == statements(block)
    assert DOCUMENTED_PASSWORD in block and f"'{YARN_USER}'@'localhost'" in block
    db.seed({LISTED: 2, KEPT: 2})
    db.drop_user(YARN_USER)
    try:
        pasted = subprocess.run(db.client_command(), input=block.encode(), capture_output=True,
                                timeout=60)
        assert pasted.returncode == 0, pasted.stderr.decode()
        db.sql("FLUSH PRIVILEGES")  # the full login, the one a fresh account meets anyway
        rm.serve_listing([LISTED])
        run = run_tool(["-until", UNTIL, "-username", YARN_USER],
                       typed=DOCUMENTED_PASSWORD.encode() + KEY_ENTER)
    finally:
        db.create_user(YARN_USER, YARN_PASSWORD)
    assert run.status == 0, (run.stdout, run.stderr)
    assert "Deleted 1 applications in " in run.stdout
    assert db.app_ids() == [KEPT]
    assert [a for a, _ in db.attempt_ids()] == [KEPT, KEPT]
