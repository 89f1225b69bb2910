# SPDX-License-Identifier: Apache-2.0
"""The sandbox: the tool's main job at a realistic size, shown without asking anything.

Inside the private namespaces that scripts/sandbox sets up, it starts a throw-away MariaDB
holding the state of 3,000 applications that ended before the cut-off (1 to 3 attempts each),
of applications that ended after it and of running ones; the recording relay in front of it
(so that the ed25519 account logs in the way it would on a MySQL 8 server); and a
ResourceManager stand-in on the build's port (8089 by default) that lists the ended
applications the way the real service does, by finish time and limit. It then runs the tool
twice, a dry run and the real run, typing the password itself on a pseudo-terminal, shows the
tool's report as it comes with long runs of progress lines shortened, and shows the row counts
of both tables before and after. Everything is torn down at the end.
"""

import collections
import json
import os
import random
import re
import shutil
import sys
import tempfile
import termios
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent / "e2e"))

import pexpect  # noqa: E402

from dbfixtures import YARN_PASSWORD, YARN_USER, MariaDB, MySQL, _state_blob  # noqa: E402
from relay import Relay  # noqa: E402
from rmstub import Answer, RmStub, _make_trust, http_answer  # noqa: E402

CLUSTER = 1765000000000  # the ResourceManager's start time, part of every application id
ENDED_BEFORE = 3000  # ended before the cut-off: the ones to delete
ENDED_AFTER = 150  # ended after the cut-off: listed by nobody, kept
RUNNING = 40  # still running: never listed, kept
BATCH = 5000
SHOW_FIRST, SHOW_LAST = 5, 3
PROGRESS = re.compile(r"\d+/\d+ - Deleting Application id: ")
DAY_MS = 86_400_000


class Cluster:
    """The applications of the sandbox's cluster: id, state, finish time (ms) and attempts."""

    def __init__(self, now_ms, cutoff_ms):
        rng = random.Random(8)
        self.apps = []
        seq = 0
        for finished in (sorted(rng.randrange(cutoff_ms - 30 * DAY_MS, cutoff_ms)
                                for _ in range(ENDED_BEFORE)) +
                         sorted(rng.randrange(cutoff_ms + 1, now_ms)
                                for _ in range(ENDED_AFTER))):
            seq += 1
            state = rng.choices(["FINISHED", "KILLED", "FAILED"], [90, 6, 4])[0]
            self.apps.append((f"application_{CLUSTER}_{seq:04d}", state, finished,
                              rng.randint(1, 3)))
        for _ in range(RUNNING):
            seq += 1
            self.apps.append((f"application_{CLUSTER}_{seq:04d}", "RUNNING", 0,
                              rng.randint(1, 3)))

    def ended(self):
        return [a for a in self.apps if a[1] != "RUNNING"]

    def to_delete(self, cutoff_ms):
        return {a[0] for a in self.ended() if a[2] <= cutoff_ms}


class ListingStub(RmStub):
    """The stand-in, answering each request from the cluster's ended applications as the
    ResourceManager does: those with a finish time up to finishedTimeEnd, at most limit."""

    def __init__(self, cert, key, cluster):
        self.cluster = cluster
        super().__init__(cert, key)

    def _next_answer(self, request):
        super()._next_answer(request)  # records it
        query = parse_qs(urlsplit(request.target).query)
        until = int(query.get("finishedTimeEnd", ["0"])[0] or 0)
        limit = int(query.get("limit", ["0"])[0] or 0)
        states = set(query.get("states", [""])[0].split(","))
        apps = [{"id": app, "user": "etl", "name": f"nightly-{app[-4:]}", "queue": "default",
                 "state": state, "finalStatus": "SUCCEEDED" if state == "FINISHED" else state,
                 "progress": 100.0, "startedTime": finished - 600_000,
                 "finishedTime": finished, "elapsedTime": 600_000}
                for app, state, finished, _ in self.cluster.ended()
                if state in states and finished <= until]
        if limit > 0:
            apps = apps[:limit]
        body = json.dumps({"apps": {"app": apps}}).encode()
        return Answer(http_answer("HTTP/1.1 200 OK", body, ["Content-Type: application/json"]))


def seed(server, cluster):
    rows_app, rows_attempt = [], []
    for app, _, _, attempts in cluster.apps:
        rows_app.append((app, _state_blob(app), CLUSTER))
        rows_attempt += [(f"appattempt_{app[12:]}_{n:06d}", app, _state_blob(f"{app}/{n}"))
                         for n in range(1, attempts + 1)]
    with server.connect() as conn, conn.cursor() as cur:
        cur.executemany("INSERT INTO mirn.yarn_applicationstate "
                        "(applicationid, appstate, submittime) VALUES (%s, %s, %s)", rows_app)
        cur.executemany("INSERT INTO mirn.yarn_applicationattemptstate "
                        "(applicationattemptid, applicationid, attemptstate) VALUES (%s, %s, %s)",
                        rows_attempt)


def tune_for_a_sandbox(server):
    # A throw-away server: no flush to disk at every commit, no query log, so that 6,000
    # autocommitted DELETEs take seconds. The tool's work on the server is the same.
    server.sql("SET GLOBAL innodb_flush_log_at_trx_commit = 0", "SET GLOBAL general_log = 0")


def counts(server, cluster, cutoff_ms):
    """Rows per table and kind of application: {table: Counter(kind)}."""
    kinds = {}
    for app, state, finished, _ in cluster.apps:
        kinds[app] = ("running" if state == "RUNNING" else
                      "ended before the cut-off" if finished <= cutoff_ms else
                      "ended after the cut-off")
    result = {}
    for table in ("yarn_applicationstate", "yarn_applicationattemptstate"):
        rows = server.sql(f"SELECT applicationid, COUNT(*) FROM mirn.{table} GROUP BY 1")
        tally = collections.Counter()
        for app, n in rows:
            tally[kinds.get(app, "unknown")] += n
        result[table] = tally
    return result


KINDS = ("ended before the cut-off", "ended after the cut-off", "running")
HEADINGS = ("ended before cut-off", "ended after", "running")


def show_counts(title, tallies):
    print(f"\n{title}")
    print(f"  {'rows of':<30}{'all':>6}" + "".join(f"{h:>22}" for h in HEADINGS))
    for table, tally in tallies.items():
        print(f"  {table:<30}{sum(tally.values()):>6}" + "".join(f"{tally[k]:>22}" for k in KINDS))
    print(flush=True)


class Shortener:
    """Prints the tool's lines as they come, but of each run of progress lines only the first
    and the last few, with the number of lines left out between them."""

    def __init__(self):
        self.shown = 0
        self.tail = collections.deque(maxlen=SHOW_LAST)
        self.left_out = 0

    def line(self, text):
        if PROGRESS.match(text):
            if self.shown < SHOW_FIRST:
                self.shown += 1
                print(text, flush=True)
                return
            if len(self.tail) == self.tail.maxlen:
                self.left_out += 1
            self.tail.append(text)
            return
        self.flush()
        print(text, flush=True)

    def flush(self):
        if self.left_out:
            print(f"    ... {self.left_out} lines ...", flush=True)
        for text in self.tail:
            print(text, flush=True)
        self.shown, self.left_out = 0, 0
        self.tail.clear()


def wait_for_echo_off(child, limit=20.0):
    # What an operator does by waiting for the prompt: typed too early, the password would be
    # echoed by the terminal before the tool has switched echo off.
    deadline = time.monotonic() + limit
    while termios.tcgetattr(child.child_fd)[3] & termios.ECHO:
        if time.monotonic() > deadline or not child.isalive():
            raise RuntimeError("the tool did not switch echo off at its password prompt")
        time.sleep(0.01)


def run_tool(binary, args):
    print("$ yarn-state-cleanup " + " ".join(args), flush=True)
    print(f"(the sandbox types the password of '{YARN_USER}' at the prompt)", flush=True)
    child = pexpect.spawn(binary, args, encoding="utf-8", codec_errors="replace", timeout=60)
    try:
        pending = ""
        if child.expect_exact(["MySQL Password: ", pexpect.EOF]) == 0:
            before_prompt = (child.before + child.after).split("\r\n")
            for text in before_prompt[:-1]:
                print(text, flush=True)
            # On a terminal the start line follows the prompt on the same line.
            print(before_prompt[-1], end="", flush=True)
            wait_for_echo_off(child)
            child.send(YARN_PASSWORD + "\r")
        else:
            pending = child.before  # the tool ended before its prompt
        shortener = Shortener()
        while True:
            try:
                pending += child.read_nonblocking(65536, timeout=60)
            except pexpect.EOF:
                break
            *lines, pending = pending.split("\r\n")
            for text in lines:
                shortener.line(text)
        if pending:
            shortener.line(pending)
        shortener.flush()
        child.close()
    finally:
        if child.isalive():
            child.close(force=True)
    status = child.exitstatus if child.signalstatus is None else 128 + child.signalstatus
    print(f"(exit status {status})", flush=True)
    return status


def children():
    """The processes this one started that still exist (zombies included)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:]
        if int(fields.split()[1]) == os.getpid():
            found.append(f"{entry.name} {name}")
    return found


def main():
    # With --mysql first, the same job against a throw-away MySQL 9.7 from its Debian root (made
    # beforehand by scripts/sandbox), straight, with no relay: the account is a
    # caching_sha2_password one, as a MySQL server makes it by default.
    mysql = sys.argv[1:2] == ["--mysql"]
    binary, extra = sys.argv[1 + mysql], sys.argv[2 + mysql:]
    started = time.monotonic()
    now_ms = int(time.time() * 1000)
    cutoff = now_ms // 1000 - 7 * 86_400
    cutoff_ms = cutoff * 1000
    cluster = Cluster(now_ms, cutoff_ms)
    base = Path(tempfile.mkdtemp(prefix="ysc-sandbox-"))
    server = MySQL(base) if mysql else MariaDB(base)
    product = "MySQL 9.7" if mysql else "MariaDB"
    relay = stub = None
    try:
        print(f"Starting a throw-away {product}"
              + (" and" if mysql else ", the relay in front of it and")
              + " the ResourceManager stand-in ...", flush=True)
        server.start()
        tune_for_a_sandbox(server)
        seed(server, cluster)
        if mysql:
            socket = server.socket
            print(f"The server is MySQL {server.sql('SELECT VERSION()')[0][0]}; the tool logs in "
                  f"on its own socket, {socket}, with no relay.", flush=True)
        else:
            relay = Relay(server.socket, str(base / "mysql.sock"))
            relay.start()
            socket = relay.socket_path
        trust = _make_trust()
        cert, key = trust.certs["trusted"]
        stub = ListingStub(cert, key, cluster)
        wanted = cluster.to_delete(cutoff_ms)
        cut = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(cutoff))
        print(f"The ResourceManager stand-in at https://{trust.host}:{stub.port} lists ended "
              f"applications by finish time.\nOf its {len(cluster.ended())} ended applications, "
              f"{len(wanted)} ended before the cut-off ({cut}, a week ago);\n"
              f"{RUNNING} more applications are still running.", flush=True)
        before = counts(server, cluster, cutoff_ms)
        show_counts("Rows in mirn before:", before)

        args = ["-batch", str(BATCH), "-until", str(cutoff), "-socket", socket,
                "-username", YARN_USER, *extra]
        print("First a dry run: it lists and reports, and deletes nothing.", flush=True)
        dry = run_tool(binary, ["-dryrun", *args])
        after_dry = counts(server, cluster, cutoff_ms)
        show_counts("Rows in mirn after the dry run:", after_dry)

        print("Now the real run.", flush=True)
        status = run_tool(binary, args)
        after = counts(server, cluster, cutoff_ms)
        show_counts("Rows in mirn after the real run:", after)

        problems = []
        if after_dry != before:
            problems.append("the dry run changed the tables")
        for table in before:
            for kind in ("ended after the cut-off", "running"):
                if after[table][kind] != before[table][kind]:
                    problems.append(f"rows of applications {kind} in {table} did not survive")
        if status == 0 and dry == 0 and not extra:
            for table in after:
                if after[table]["ended before the cut-off"]:
                    problems.append(f"rows to delete are left in {table}")
        for problem in problems:
            print(f"PROBLEM: {problem}")
        if not problems:
            kept = {t: before[t]["running"] + before[t]["ended after the cut-off"] for t in before}
            print(f"All {kept['yarn_applicationstate']} application rows and "
                  f"{kept['yarn_applicationattemptstate']} attempt rows of the running "
                  "applications and of those that ended after the cut-off are still there.")
        return status or dry or (1 if problems else 0)
    finally:
        if stub:
            stub.stop()
        if relay:
            relay.stop()
        server.stop()
        shutil.rmtree(base, ignore_errors=True)
        left = children()
        print(f"Torn down: {product} stopped, "
              + ("stand-in" if mysql else "relay and stand-in")
              + " closed, files removed; "
              + (f"still running: {', '.join(left)}" if left else "nothing left running")
              + f" ({time.monotonic() - started:.1f} s in all).", flush=True)


if __name__ == "__main__":
    sys.exit(main())
