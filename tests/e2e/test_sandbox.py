# SPDX-License-Identifier: Apache-2.0
"""The sandbox command does what the README promises, against the host's MariaDB behind the
relay and with --mysql against MySQL 9.7 straight: it asks nothing, runs a dry run that deletes
nothing and a real run that deletes every listed application's rows and no others, shortens the
progress lines, and leaves nothing running."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from dbfixtures import YARN_PASSWORD, tool_binary
from rmstub import RM_PORT

SANDBOX = Path(__file__).resolve().parent.parent / "sandbox.py"


def count_rows(section: str):
    """{table: (all, ended before the cut-off, ended after, running)} from one counts table."""
    rows = re.findall(r"^  (yarn_\w+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)$", section, re.M)
    return {table: tuple(map(int, numbers)) for table, *numbers in rows}


@pytest.mark.parametrize("server", [[], ["--mysql"]], ids=["mariadb", "mysql-9.7"])
def test_sandbox_deletes_the_listed_applications_and_keeps_the_others(server):
    run = subprocess.run([sys.executable, str(SANDBOX), *server, tool_binary()],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    out = run.stdout
    assert run.returncode == 0, (out[-3000:], run.stderr[-3000:])
    if server:
        # Both runs straight to MySQL 9.7's own socket.
        mysql = re.search(r"^The server is MySQL 9\.7\.\S+; the tool logs in on its own "
                          r"socket, (\S+), with no relay\.$", out, re.M)
        assert mysql, out[:3000]
        sockets = re.findall(r"^\$ yarn-state-cleanup .* -socket (\S+) ", out, re.M)
        assert sockets == [mysql[1]] * 2, (sockets, mysql[1])
        assert "Torn down: MySQL 9.7 stopped, stand-in closed" in out
    else:
        assert "Torn down: MariaDB stopped, relay and stand-in closed" in out
    sections = re.split(r"^Rows in mirn ", out, flags=re.M)[1:]
    before, after_dry, after = (count_rows(s) for s in sections)
    assert before["yarn_applicationstate"][1:] == (3000, 150, 40), before
    assert after_dry == before
    for table, (total, to_delete, later, running) in after.items():
        assert (to_delete, later, running) == (0, *before[table][2:]), (table, after)
        assert total == later + running
    # Two runs, each with its 3,000 progress lines shortened to the first five and last three.
    assert out.count("Gotten 3000 applications to delete") == 2
    assert out.count("    ... 2992 lines ...") == 2
    assert len(re.findall(r"^\d+/3000 - Deleting Application id: ", out, re.M)) == 2 * 8
    assert out.count("(exit status 0)") == 2
    assert "nothing left running" in out
    assert YARN_PASSWORD not in out, "the typed password was echoed"
    assert re.search(rf"^The ResourceManager stand-in at https://\S+:{RM_PORT} lists ", out, re.M)
