# SPDX-License-Identifier: Apache-2.0
"""The deletion benchmark (run it through bench/run-delete-bench, which builds the pieces and
sets up the private network and mount namespace this needs).

A real MariaDB with durable commits (InnoDB defaults, no binary log), the C relay of
bench/relay.c in front of it, and the ResourceManager stand-in of the end-to-end tests (TLS on
the build's port, RM_PORT, trusted through the test CA) listing every seeded application. Three
contenders delete the same freshly seeded rows, interleaved over rounds, each client pinned to
one processor:
- the tool, a real run with the password typed at a pseudo-terminal; its deletion loop is
  timed from the "Gotten N" line to the "Deleted" line as they arrive on the terminal;
- the floor (bench/delete_floor_bench.cpp): the two prepared executes per application on our
  own MySQL layer, nothing else;
- the script an operator would write (bench/delete_script.py, PyMySQL).
A dry run of the tool in every round gives its CPU beyond the deletions, and a second run of
the tool, whose terminal is read in batches instead of at every line, what the terminal's reader
adds to the tool's figures. Client CPU is the child's own (wait4), start-up included.

Then the counts, which the machine cannot blur: one more run of the tool, its dry run and the
floor behind callgrind (instructions executed in user space) and behind strace (system calls);
then the start-up behind callgrind: a dry run of the tool with an empty listing, exec to exit,
against the work floor (bench/startup_work_floor.c), which does what the tool does before its
first deletion on libmariadb and libcurl: the login with the same method through the same
relay, a ping, the two prepares and the same HTTPS request to the same stand-in. Both profiles
are cut into phases and added up by shared object. The start-up floors of bench/startup_floor.c,
programs that only load and initialise the libraries, are counted beside them. Slow under those
wrappers, the runs are not timed.

Then the start-up: exec to the password prompt (median of N, against /bin/true), and the tool's
CPU up to the moment its listing request reaches the stand-in and to its exit, beside the CPU of
the work floor and the start-up floors, exec to exit.

With --mysql, the same against MySQL 9.7 from its Debian root (tests/e2e/serverroots.py, made
beforehand), just as durable (InnoDB defaults, no binary log), with no relay: every client logs
in on the server's own socket with caching_sha2_password, the method MySQL's greeting names and
the tool opens with; the work floor opens with it too, on libmariadb's plugin for it. The
account's password is in the server's cache before the first run, so that every login takes
the same fast path.
"""

import argparse
import os
import platform
import pty
import re
import select
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import pymysql  # noqa: E402

from dbfixtures import YARN_PASSWORD, YARN_USER, MariaDB, _die_with_parent, _state_blob  # noqa: E402
from rmstub import (RM_PORT, RmStub, _make_trust, listing_answer,  # noqa: E402
                    rm_host)

CLUSTER = "1476912658570"
ATTEMPTS = 2
PROMPT = b"MySQL Password: "

BATCHED = "tool, terminal read in batches"
# The goals, judged on figures that the machine's load and its system-call cost do not move,
# except the first: a wall-time ratio of two runs close together.
GOAL_WALL = 1.05  # tool / floor, deletion loop
GOAL_INSTRUCTIONS = 1.15  # tool's per deletion beyond its dry run / floor's per application
GOAL_SYSCALLS_EXTRA = 1  # tool's per application in its loop - floor's: the progress write
# The tool's dry run of an empty listing, exec to exit / the work floor's run, exec to exit.
GOAL_STARTUP_INSTRUCTIONS = 1.2

CALLGRIND = ["valgrind", "--tool=callgrind", "-q"]
STRACE = ["strace", "-f", "-qq", "-s", "16"]
# A call's line in a trace of `strace -f -o FILE`: the thread, then the call's name; an
# interrupted call's second half ("<... poll resumed>") is not a call of its own.
TRACED_CALL = re.compile(r"^\d+\s+([a-z0-9_]+)\(")
# bench/delete_floor_bench.cpp's marks around its loop, without the closing parenthesis: where
# another thread's call comes between, strace cuts the line at "0 <unfinished ...>".
FLOOR_MARK = 'write(2, "", 0'


class Durable:
    """A test server made durable and quiet: InnoDB's defaults (a flush of the log at every
    commit), no binary log, no query log; and what the benchmark does on it as root."""

    product = "MariaDB"

    def server_options(self):
        return ["--skip-log-bin", "--general-log=0"]

    def variable(self, name):
        return self.sql(f"SELECT @@{name}")[0][0]

    def reseed(self, ids):
        """Both tables emptied and filled with the same rows again: per application one state
        row and ATTEMPTS attempt rows."""
        with pymysql.connect(unix_socket=self.socket, user="root", password="") as conn, \
                conn.cursor() as cur:
            cur.execute("TRUNCATE mirn.yarn_applicationstate")
            cur.execute("TRUNCATE mirn.yarn_applicationattemptstate")
            for start in range(0, len(ids), 500):
                chunk = ids[start:start + 500]
                cur.executemany(
                    "INSERT INTO mirn.yarn_applicationstate (applicationid, appstate, submittime)"
                    " VALUES (%s, %s, %s)",
                    [(a, _state_blob(a), int(CLUSTER)) for a in chunk])
                cur.executemany(
                    "INSERT INTO mirn.yarn_applicationattemptstate "
                    "(applicationattemptid, applicationid, attemptstate) VALUES (%s, %s, %s)",
                    [(f"{a}_{n:06d}", a, _state_blob(f"{a}/{n}"))
                     for a in chunk for n in range(1, ATTEMPTS + 1)])
            conn.commit()

    def row_counts(self):
        return tuple(self.sql(f"SELECT COUNT(*) FROM mirn.{t}")[0][0]
                     for t in ("yarn_applicationstate", "yarn_applicationattemptstate"))


class BenchServer(Durable, MariaDB):
    """The host's MariaDB."""


def mysql_bench_server(base):
    """MySQL 9.7 from its root, made durable and quiet like BenchServer."""
    from dbfixtures import MySQL  # only here: the MariaDB run needs no root

    class BenchMySQL(Durable, MySQL):
        product = "MySQL"

        def server_options(self):
            # And, as the tests' MySQL has them, no X protocol listener and no directory for
            # files to load or write (the default one is not in the root).
            return [*super().server_options(), "--mysqlx=OFF", "--secure-file-priv=NULL"]

    return BenchMySQL(base)


class TimingStub(RmStub):
    """The stand-in, noting the tool's CPU time when a request arrives (the tool is blocked
    waiting for the answer then)."""

    watched_pid = None
    cpu_at_request = None

    def _next_answer(self, request):
        if self.watched_pid is not None and self.cpu_at_request is None:
            self.cpu_at_request = task_cpu_ns(self.watched_pid)
        return super()._next_answer(request)


def task_cpu_ns(pid):
    """CPU time of the process's live threads, in ns (the scheduler's own count, exact)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def spawn(argv, cpu, env, file_actions, setsid=False):
    """Starts `argv` pinned to `cpu`. posix_spawn, not fork: forking this process (threads, a
    large heap) costs more than a start-up being measured, and a forked child's work before its
    exec would count as the client's CPU. The child takes the spawning thread's processor."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        return os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                              file_actions=file_actions, setsid=setsid)
    finally:
        os.sched_setaffinity(0, saved)


def rusage_cpu_ns(ru):
    """(CPU, of which in the kernel), in ns."""
    return int((ru.ru_utime + ru.ru_stime) * 1e9), int(ru.ru_stime * 1e9)


class PtyRun:
    """The tool on a pseudo-terminal of its own; the lines of its output are stamped with the
    monotonic time at which they were read."""

    # A batched reader waits this long after each read while the output comes a line at a
    # time, so that it wakes for a batch of lines, as a terminal that refreshes a hundred times
    # a second would, where the plain reader wakes for every line, as sshd does. A stamp can be
    # late by as much, which both ends of the timed loop share.
    NAP_S = 0.01
    NAP_BELOW = 4096  # bytes in one read; more means the output is flowing fast

    def __init__(self, argv, cpu, env=None, batched=False):
        self.batched = batched
        self.master, slave = pty.openpty()
        self.err = tempfile.TemporaryFile()
        actions = [(os.POSIX_SPAWN_DUP2, slave, 0), (os.POSIX_SPAWN_DUP2, slave, 1),
                   (os.POSIX_SPAWN_DUP2, self.err.fileno(), 2)]
        self.start_ns = time.monotonic_ns()
        self.pid = spawn(argv, cpu, env, actions, setsid=True)
        os.close(slave)
        self.returncode = None
        # A bytearray: the tool writes thousands of lines, and appending them to bytes would copy
        # all that came before at each read, on the processors that the server and the tool use.
        self.output = bytearray()
        self.stamps = []  # (time read, offset in output)

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while text not in self.output:
            if not self._read(deadline - time.monotonic()):
                raise RuntimeError(f"no {text!r} from the tool; it wrote: {self.output[-500:]!r}"
                                   f"\nstderr: {self.stderr()}")
        return time.monotonic_ns()

    def _read(self, timeout):
        """The number of bytes read, 0 at the end or when `timeout` passed."""
        if timeout <= 0:
            return 0
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return 0
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return 0
        if not data:
            return 0
        self.stamps.append((time.monotonic_ns(), len(self.output)))
        self.output += data
        return len(data)

    def type_password(self, password):
        deadline = time.monotonic() + 10
        # An operator waits for the prompt; typing before echo is off would show the password.
        while termios.tcgetattr(self.master)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise RuntimeError("the tool never switched echo off")
            time.sleep(0.0005)
        os.write(self.master, password.encode() + b"\r")

    def finish(self, timeout=600):
        deadline = time.monotonic() + timeout
        while (got := self._read(deadline - time.monotonic())) > 0:
            if self.batched and got < self.NAP_BELOW:
                time.sleep(self.NAP_S)
        _, status, ru = os.wait4(self.pid, 0)
        self.returncode = os.waitstatus_to_exitcode(status)
        os.close(self.master)
        return rusage_cpu_ns(ru)

    def stamp_of(self, text):
        """When the chunk holding the end of `text` was read."""
        at = self.output.find(text)
        if at < 0:
            raise RuntimeError(f"no {text!r} in the tool's output")
        end = at + len(text)
        best = None
        for stamp, offset in self.stamps:
            if offset < end:
                best = stamp
        return best

    def stderr(self):
        try:
            self.err.seek(0)
            return self.err.read().decode(errors="replace")
        except (OSError, ValueError):
            return ""


class Bench:
    def __init__(self, args, base):
        self.args = args
        self.base = base
        self.ids = [f"application_{CLUSTER}_{n:06d}" for n in range(1, args.apps + 1)]
        self.ids_file = base / "ids"
        self.ids_file.write_text("\n".join(self.ids) + "\n")
        # One cut-off for every run, so that the tool's listing request and the work floor's are
        # the same bytes; the stand-in lists what it is told whatever the cut-off.
        self.until = int(time.time())
        self.server = mysql_bench_server(base) if args.mysql else BenchServer(base)
        # The method the work floor's login opens with: by default libmariadb's (below).
        self.work_floor_method = ["caching_sha2_password"] if args.mysql else []
        self.relay = None
        self.stub = None

    def start(self):
        self.server.start()
        # relay_socket: where every client logs in, the relay's socket in front of MariaDB or,
        # with no relay, MySQL's own.
        if self.args.mysql:
            self.relay_socket = self.server.socket
            self.warm_password_cache()
        else:
            self.start_relay()
        trust = _make_trust()
        cert, key = trust.certs["trusted"]
        self.stub = TimingStub(cert, key)
        self.listing = listing_answer(self.ids)

    def start_relay(self):
        self.relay_socket = str(self.base / "relay.sock")
        self.relay = subprocess.Popen([self.args.relay, self.relay_socket, self.server.socket],
                                      preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.relay_socket):
            if time.monotonic() > deadline or self.relay.poll() is not None:
                raise RuntimeError("the relay did not start")
            time.sleep(0.01)

    def warm_password_cache(self):
        """One login to the account, so that the server holds its password in the cache that
        caching_sha2_password checks first: the first contender would otherwise log in the long
        way (the password in full on the socket), every later one the short way."""
        pymysql.connect(unix_socket=self.server.socket, user=YARN_USER,
                        password=YARN_PASSWORD).close()

    def stop(self):
        if self.stub:
            self.stub.stop()
        if self.relay:
            self.relay.kill()
            self.relay.wait()
        self.server.stop()

    def tool_argv(self, dry_run=False):
        argv = [self.args.binary, "-socket", self.relay_socket, "-username", YARN_USER,
                "-until", str(self.until)]
        return argv + (["-dryrun"] if dry_run else [])

    def wrapped(self, name, argv, wrap=None):
        """`argv` behind `wrap` (a list of words) or else the --wrap command, if any, with {name}
        standing for the contender."""
        if wrap is None:
            if not self.args.wrap:
                return argv
            wrap = shlex.split(self.args.wrap)
        wrap = [word.replace("{name}", name) for word in wrap]
        found = shutil.which(wrap[0])
        if found is None:
            raise RuntimeError(f"{wrap[0]} not found (to run {name} behind it)")
        return [found, *wrap[1:], *argv]

    # One run of each contender: (loop ns, client CPU ns, of it in the kernel ns).

    def run_tool(self, dry_run=False, listing=None, batched=False, wrap=None):
        self.stub.answer(listing or self.listing)
        run = PtyRun(self.wrapped("dry-run" if dry_run else "tool", self.tool_argv(dry_run), wrap),
                     self.args.cpu, env={**os.environ, "TZ": "UTC"}, batched=batched)
        run.read_until(PROMPT)
        run.type_password(YARN_PASSWORD)
        cpu, kernel = run.finish()
        if run.returncode != 0:
            raise RuntimeError(f"the tool failed ({run.returncode}): "
                               f"{run.output[-500:]!r}\n{run.stderr()}")
        total = len(self.ids)
        loop = run.stamp_of(b"Deleted ") - run.stamp_of(
            f"Gotten {total} applications to delete\r\n".encode())
        return loop, cpu, kernel

    def run_client(self, argv):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            pid = spawn(argv, self.args.cpu, {**os.environ, "YSC_BENCH_PASSWORD": YARN_PASSWORD},
                        [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                         (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                         (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
            _, status, ru = os.wait4(pid, 0)
            out.seek(0)
            err.seek(0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(f"{argv[0]} failed: {err.read().decode(errors='replace')}")
            loop = int(out.read().decode().split("loop_ns", 1)[1].split()[0])
        return (loop, *rusage_cpu_ns(ru))

    def run_floor(self, wrap=None, ids_file=None):
        return self.run_client(self.wrapped(
            "floor", [self.args.floor, self.relay_socket, YARN_USER,
                      str(ids_file or self.ids_file)], wrap))

    def run_script(self):
        return self.run_client(self.wrapped(
            "script", ["/usr/bin/python3", str(HERE / "delete_script.py"), self.relay_socket,
                       YARN_USER, str(self.ids_file)]))

    def deletion_rounds(self):
        contenders = {"tool": self.run_tool, "floor": self.run_floor,
                      "script": self.run_script, "dry run": lambda: self.run_tool(dry_run=True),
                      BATCHED: lambda: self.run_tool(batched=True)}
        results = {name: [] for name in contenders}
        names = list(contenders)
        for r in range(self.args.rounds):
            # A different order each round, so that no contender always follows the same one.
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                results[name].append(self.seeded(name, contenders[name]))
            print(f"round {r + 1}/{self.args.rounds}: " + ", ".join(
                f"{n} {results[n][-1][0] / 1e6:.0f} ms / {results[n][-1][1] / 1e6:.1f} ms CPU"
                for n in names), flush=True)
        return results

    def seeded(self, name, run):
        """`run()` on freshly seeded rows, checking what it left (a dry run: everything); its
        result."""
        self.server.reseed(self.ids)
        result = run()
        left = self.server.row_counts()
        expected = (len(self.ids), len(self.ids) * ATTEMPTS) if name == "dry run" else (0, 0)
        if left != expected:
            raise RuntimeError(f"{name} left {left} rows, expected {expected}")
        return result

    # Counts.

    def counts(self):
        """Instructions in user space (callgrind) and system calls (strace) of the contenders,
        exact where the timed rounds are not."""
        out = Path(self.args.profiles) if self.args.profiles else self.base / "counts"
        out.mkdir(parents=True, exist_ok=True)

        def callgrind(name, extra=()):
            return CALLGRIND + [f"--callgrind-out-file={out}/{name}.cg", *extra]

        def strace(name):
            return STRACE + ["-o", f"{out}/{name}.strace"]

        began = time.monotonic()

        def step(what, run):
            run()
            print(f"counted: {what} ({time.monotonic() - began:.0f} s)", flush=True)

        empty_ids = self.base / "no-ids"
        empty_ids.write_text("")
        step("the tool, callgrind",
             lambda: self.seeded("tool", lambda: self.run_tool(wrap=callgrind("tool"))))
        step("the tool's dry run, callgrind", lambda: self.seeded(
            "dry run", lambda: self.run_tool(dry_run=True, wrap=callgrind("dry-run"))))
        step("the floor, callgrind",
             lambda: self.seeded("floor", lambda: self.run_floor(wrap=callgrind("floor"))))
        step("the floor with no ids, callgrind",
             lambda: self.run_floor(wrap=callgrind("floor-empty"), ids_file=empty_ids))
        step("the tool, strace",
             lambda: self.seeded("tool", lambda: self.run_tool(wrap=strace("tool"))))
        step("the floor, strace",
             lambda: self.seeded("floor", lambda: self.run_floor(wrap=strace("floor"))))
        step("the start-up, callgrind", lambda: self.count_startup(callgrind("startup", [
            "--dump-before=tcsetattr", "--dump-before=curl_multi_init",
            "--dump-before=SSL_write"])))
        tool_request = self.stub.requests[-1].raw
        startup_parts = callgrind_parts(out, "startup.cg")
        if len(startup_parts) != 5:
            raise RuntimeError(f"the start-up's profile has {len(startup_parts)} parts, not 5: "
                               "echo off, echo on, the transfer made, the listing request, "
                               "the end")
        step("the work floor, callgrind", lambda: self.run_work_floor(callgrind("work-floor", [
            "--dump-before=mysql_init", "--dump-before=getListing",
            "--dump-before=SSL_write"])))
        if self.stub.requests[-1].raw != tool_request:
            raise RuntimeError("the work floor's listing request is not the tool's:\n"
                               f"{self.stub.requests[-1].raw!r}\n{tool_request!r}")
        work_parts = callgrind_parts(out, "work-floor.cg")
        if len(work_parts) != 4:
            raise RuntimeError(f"the work floor's profile has {len(work_parts)} parts, not 4: "
                               "its first libmariadb call, the start of its transfer, the "
                               "listing request, the end")
        floors = {}
        for name, path in self.startup_floors():
            kind = "startup-floor-" + path.rsplit("-", 1)[1]
            step(f"start-up floor, {name}, callgrind",
                 lambda: self.cpu_to_exit(self.wrapped(kind, [path], callgrind(kind))))
            floors[name] = sum(callgrind_parts(out, f"{kind}.cg"))
        return {
            "instructions": {name: sum(callgrind_parts(out, f"{name}.cg"))
                             for name in ("tool", "dry-run", "floor", "floor-empty")},
            "syscalls": {"tool": traced_calls(out / "tool.strace", 'write(1, "Gotten ',
                                              'write(1, "Deleted '),
                         "floor": traced_calls(out / "floor.strace", FLOOR_MARK, FLOOR_MARK)},
            "startup": startup_parts, "work": work_parts, "floors": floors,
            "objects": {"tool": callgrind_objects(out, "startup.cg"),
                        "work": callgrind_objects(out, "work-floor.cg")},
        }

    def work_floor_argv(self):
        url = (f"https://{rm_host()}:{RM_PORT}/ws/v1/cluster/apps"
               f"?finishedTimeEnd={self.until * 1000}&limit=1000&states=FINISHED%2CKILLED%2CFAILED")
        return [self.args.work_floor, self.relay_socket, YARN_USER, url]

    def run_work_floor(self, wrap=None):
        """The work floor's run against an empty listing, behind `wrap`; its CPU, exec to
        exit."""
        self.stub.answer(listing_answer([]))
        argv = self.wrapped("work-floor", self.work_floor_argv() + self.work_floor_method, wrap)
        with tempfile.TemporaryFile() as err:
            pid = spawn(argv, self.args.cpu, {**os.environ, "YSC_BENCH_PASSWORD": YARN_PASSWORD},
                        [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                         (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                         (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
            _, status, ru = os.wait4(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                err.seek(0)
                raise RuntimeError(f"the work floor failed: {err.read().decode(errors='replace')}")
        return rusage_cpu_ns(ru)[0]

    def count_startup(self, wrap):
        """A dry run with an empty listing behind `wrap`, a callgrind that cuts its profile
        where the tool switches the terminal's echo off and on again around the password, where
        it makes its transfer (curl_multi_init), once the database login and the prepares are
        done, and where libcurl sends the listing request: its first SSL_write (the database
        connection is not encrypted)."""
        self.stub.answer(listing_answer([]))
        run = PtyRun(self.wrapped("start-up", self.tool_argv(dry_run=True), wrap), self.args.cpu,
                     env={**os.environ, "TZ": "UTC"})
        run.read_until(PROMPT)
        run.type_password(YARN_PASSWORD)
        run.finish()
        if run.returncode != 0:
            raise RuntimeError(f"the tool failed: {run.output[-500:]!r}\n{run.stderr()}")

    # Start-up.

    def exec_to_prompt(self, argv, until):
        """Wall time from just before the spawn to `until` on the terminal (None: to exit), and
        the child's CPU at that moment."""
        run = PtyRun(argv, self.args.cpu)
        if until is None:
            while run._read(10):
                pass
            end = time.monotonic_ns()
            cpu = None
        else:
            end = run.read_until(until)
            cpu = task_cpu_ns(run.pid)
            os.killpg(run.pid, signal.SIGKILL)
        run.finish()
        return end - run.start_ns, cpu

    def startup_floors(self):
        if not self.args.startup_floors:
            return []
        return [(name, f"{self.args.startup_floors}-{suffix}") for name, suffix in
                (("an empty program", "empty"),
                 ("OpenSSL initialised, one TLS client context", "openssl"),
                 ("libcurl initialised, one handle", "curl"))]

    def cpu_to_exit(self, argv):
        pid = spawn(argv, self.args.cpu, None, [])
        _, status, ru = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{argv[0]} failed")
        return rusage_cpu_ns(ru)[0]

    def startup(self):
        n = self.args.startup_runs
        true = [self.exec_to_prompt(["/bin/true"], None)[0] for _ in range(n)]
        prompt = [self.exec_to_prompt(self.tool_argv(), PROMPT) for _ in range(n)]
        to_request = []
        empty = []
        for _ in range(n):
            self.stub.answer(listing_answer([]))
            self.stub.cpu_at_request = None
            run = PtyRun(self.tool_argv(dry_run=True), self.args.cpu,
                         env={**os.environ, "TZ": "UTC"})
            self.stub.watched_pid = run.pid
            run.read_until(PROMPT)
            run.type_password(YARN_PASSWORD)
            cpu, _ = run.finish()
            self.stub.watched_pid = None
            if run.returncode != 0:
                raise RuntimeError(f"the tool failed: {run.output[-500:]!r}\n{run.stderr()}")
            to_request.append(self.stub.cpu_at_request)
            empty.append(cpu)
        work = [self.run_work_floor() for _ in range(n)]
        floors = {name: [self.cpu_to_exit([path]) for _ in range(n)]
                  for name, path in self.startup_floors()}
        return {"true": true, "prompt": [w for w, _ in prompt], "floors": floors, "work": work,
                "prompt_cpu": [c for _, c in prompt], "to_request": to_request, "empty": empty}


def callgrind_parts(directory, name):
    """The instructions counted in each part of a callgrind profile, in order: the file `name`
    and, where it was cut (--dump-before), `name`.1, `name`.2 and so on before it."""
    parts = []
    for path in directory.glob(name + "*"):
        suffix = path.name[len(name):]
        if suffix and not re.fullmatch(r"\.\d+", suffix):
            continue
        total = None
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    total = int(line.split()[1])
        if total is None:
            raise RuntimeError(f"no total in {path}")
        # The last part, written at exit, carries no number.
        parts.append((int(suffix[1:]) if suffix else 1 << 30, total))
    if not parts:
        raise RuntimeError(f"no callgrind profile {directory / name}")
    return [total for _, total in sorted(parts)]


def callgrind_objects(directory, name):
    """The instructions of a callgrind profile (all its parts, as callgrind_parts finds them)
    spent in each shared object's own code, by the object's file name; the costs that a
    "calls=" line carries are the callee's, counted where the callee is."""
    parts = []
    for path in directory.glob(name + "*"):
        suffix = path.name[len(name):]
        if not suffix or re.fullmatch(r"\.\d+", suffix):
            parts.append((int(suffix[1:]) if suffix else 1 << 30, path))
    objects = {}
    names = {}  # "(n)" stands for the name given with it the first time, in an ob= or cob= line
    for _, path in sorted(parts):
        current = "?"
        skip_next = False
        total = 0
        expected = None
        with open(path) as f:
            for line in f:
                if line.startswith(("ob=", "cob=")):
                    m = re.match(r"c?ob=(\(\d+\))?\s*(.*)", line.rstrip("\n"))
                    if m.group(1) and m.group(2):
                        names[m.group(1)] = m.group(2)
                    if line.startswith("ob="):
                        current = Path(names.get(m.group(1), m.group(2))).name
                elif line.startswith("calls="):
                    skip_next = True
                elif line[:1].isdigit() or line[:1] in "+-*":
                    fields = line.split()
                    if skip_next:
                        skip_next = False
                    elif len(fields) > 1:
                        objects[current] = objects.get(current, 0) + int(fields[1])
                        total += int(fields[1])
                elif line.startswith("totals:"):
                    expected = int(line.split()[1])
        if total != expected:
            raise RuntimeError(f"{path}: the objects' costs add up to {total}, not {expected}")
    return objects


def traced_calls(path, start, end):
    """The system calls, by name, that a trace of `strace -f -o` shows between the first line
    holding `start` and the next holding `end`, all threads counted."""
    calls = {}
    inside = False
    with open(path) as f:
        for line in f:
            if not inside:
                inside = start in line
                continue
            if end in line:
                return calls
            if (m := TRACED_CALL.match(line)):
                calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    raise RuntimeError(f"{path}: no {start!r} followed by {end!r}")


def median(values):
    return statistics.median(values)


def verdict(ok):
    return "met" if ok else "NOT met"


def report(bench, results, counts, start):
    apps = bench.args.apps
    lines = []
    goals = []

    def out(text=""):
        print(text)
        lines.append(text)

    def goal(name, ok, timed=False):
        if timed and bench.args.wrap:
            return "not judged behind --wrap"
        goals.append((name, ok))
        return verdict(ok)

    out(f"Machine: {os.cpu_count()} processors, {cpu_model()}, kernel {platform.release()}, "
        f"{bench.server.product} {bench.server.variable('version')}; load average "
        f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} at the end")
    out(f"Server: innodb_flush_log_at_trx_commit={bench.server.variable('innodb_flush_log_at_trx_commit')}, "
        f"log_bin={bench.server.variable('log_bin')}; clients pinned to processor {bench.args.cpu}")
    if results:
        out(f"{apps} applications (1 state row, {ATTEMPTS} attempt rows each), "
            f"{bench.args.rounds} interleaved rounds, medians:")
        out()
        out("| contender | deletion loop per application | client CPU per application | "
            "of it in the kernel |")
        out("|---|---|---|---|")
        med = {}
        for name, runs in results.items():
            loop = median([r[0] for r in runs]) / apps / 1e3
            cpu = median([r[1] for r in runs]) / apps / 1e3
            med[name] = (loop, cpu)
            loop_text = "-" if name == "dry run" else f"{loop:.0f} µs"
            kernel = median([r[2] / r[1] for r in runs])
            out(f"| {name} | {loop_text} | {cpu:.1f} µs | {kernel:.0%} |")
        out()

        def per_round(a, b, field):
            """The spread of a ratio over the rounds, in which the two ran close together."""
            ratios = [x[field] / y[field] for x, y in zip(results[a], results[b])]
            return f"rounds {min(ratios):.2f}-{max(ratios):.2f}"

        wall = med["tool"][0] / med["floor"][0]
        out(f"tool/floor wall time, deletion loop: {wall:.3f} "
            f"({per_round('tool', 'floor', 0)}); goal <= {GOAL_WALL}: "
            f"{goal('wall time of the deletion loop', wall <= GOAL_WALL, timed=True)}")
        out("CPU, not goals (the machine's system-call cost and its load move them):")
        out(f"  script CPU / tool CPU: {med['script'][1] / med['tool'][1]:.2f} "
            f"({per_round('script', 'tool', 1)}); script CPU / floor CPU: "
            f"{med['script'][1] / med['floor'][1]:.2f}")
        out(f"  tool CPU / floor CPU per application, start-up included: "
            f"{med['tool'][1] / med['floor'][1]:.2f} ({per_round('tool', 'floor', 1)})")
        out(f"  with the terminal read in batches, tool/floor wall time: "
            f"{med[BATCHED][0] / med['floor'][0]:.3f} ({per_round(BATCHED, 'floor', 0)}), "
            f"tool/floor CPU: {med[BATCHED][1] / med['floor'][1]:.2f} "
            f"({per_round(BATCHED, 'floor', 1)})")
        out(f"  tool CPU per deleted application beyond a dry run: "
            f"{med['tool'][1] - med['dry run'][1]:.1f} µs (floor, start-up included: "
            f"{med['floor'][1]:.1f} µs)")
    if counts:
        ins = counts["instructions"]
        out()
        out(f"Counts, one run each of {apps} applications: instructions in user space "
            f"(callgrind), system calls (strace -f, all threads):")
        out()
        out("| contender | instructions | per application |")
        out("|---|---|---|")
        for name, label in (("tool", "the tool"), ("dry-run", "the tool, dry run"),
                            ("floor", "floor"), ("floor-empty", "floor, no ids")):
            per = "-" if name == "floor-empty" else f"{ins[name] / apps:,.0f}"
            out(f"| {label} | {ins[name] / 1e6:.2f} million | {per} |")
        out()
        beyond = (ins["tool"] - ins["dry-run"]) / apps
        floor_loop = (ins["floor"] - ins["floor-empty"]) / apps
        ratio = beyond / floor_loop
        out(f"instructions per deletion, the tool's beyond its dry run: {beyond:,.0f}; the floor's "
            f"per application, its loop alone: {floor_loop:,.0f} (start-up included: "
            f"{ins['floor'] / apps:,.0f}); tool/floor: {ratio:.3f}; goal <= "
            f"{GOAL_INSTRUCTIONS}: {goal('instructions per deletion', ratio <= GOAL_INSTRUCTIONS)}")
        calls = {name: (sum(c.values()) / apps, c) for name, c in counts["syscalls"].items()}

        def by_name(c):
            return f"{sum(c.values()):,} calls: " + ", ".join(
                f"{n:,} {name}" for name, n in sorted(c.items(), key=lambda i: (-i[1], i[0])))

        # To two decimals, as printed: a thread's rare wake-up in the loop is not a call per
        # application.
        tool_calls, floor_calls = round(calls["tool"][0], 2), round(calls["floor"][0], 2)
        calls_ok = tool_calls <= floor_calls + GOAL_SYSCALLS_EXTRA
        out(f"system calls per application in the deletion loop: the tool {tool_calls:.2f} "
            f"({by_name(calls['tool'][1])}); the floor {floor_calls:.2f} "
            f"({by_name(calls['floor'][1])}); goal: at most the floor's and the progress write, "
            f"{floor_calls + GOAL_SYSCALLS_EXTRA:.2f}: "
            f"{goal('system calls per application', calls_ok)}")
        parts, work = counts["startup"], counts["work"]
        tool_total, work_total = sum(parts), sum(work)
        out()
        out("Start-up, instructions in user space (callgrind, millions): a dry run of the tool "
            "with an empty listing against the work floor, which does the same on libmariadb "
            "and libcurl:")
        out()
        out("| phase | the tool | work floor |")
        out("|---|---|---|")
        for label, mine, theirs in (
                ("exec to the first step of its own (the tool: the password prompt, echo off; "
                 "the floor: mysql_init)", parts[0], work[0]),
                ("reading the password at the terminal", parts[1], None),
                ("database login, ping, both prepares (to the transfer: the tool's "
                 "curl_multi_init, the floor's getListing)", parts[2], work[1]),
                ("libcurl's set-up and the TLS handshake, to the listing request (SSL_write)",
                 parts[3], work[2]),
                ("the request, the answer, the end", parts[4], work[3]),
                ("exec to exit", tool_total, work_total)):
            theirs_text = "-" if theirs is None else f"{theirs / 1e6:.2f}"
            out(f"| {label} | {mine / 1e6:.2f} | {theirs_text} |")
        out()
        out("By shared object, the instructions of its own code (millions):")
        out()
        out("| object | the tool | work floor | difference |")
        out("|---|---|---|---|")
        mine, theirs = counts["objects"]["tool"], counts["objects"]["work"]
        names = sorted(set(mine) | set(theirs),
                       key=lambda o: -max(mine.get(o, 0), theirs.get(o, 0)))
        shown = [o for o in names if max(mine.get(o, 0), theirs.get(o, 0)) >= 100_000]
        rest = [o for o in names if o not in shown]
        rows = [(o, mine.get(o, 0), theirs.get(o, 0)) for o in shown]
        if rest:
            rows.append((f"{len(rest)} others", sum(mine.get(o, 0) for o in rest),
                         sum(theirs.get(o, 0) for o in rest)))
        for o, a, b in rows:
            out(f"| {o} | {a / 1e6:.2f} | {b / 1e6:.2f} | {(a - b) / 1e6:+.2f} |")
        out()
        for name, n in counts["floors"].items():
            out(f"start-up floor, not judged, exec to exit of {name}: {n / 1e6:.2f} million")
        ratio = tool_total / work_total
        out(f"tool's dry run of an empty listing / the work floor, exec to exit, instructions: "
            f"{tool_total / 1e6:.2f} / {work_total / 1e6:.2f} million = {ratio:.2f}; goal <= "
            f"{GOAL_STARTUP_INSTRUCTIONS}: "
            f"{goal('start-up instructions', ratio <= GOAL_STARTUP_INSTRUCTIONS)}")
    if start:
        n = bench.args.startup_runs
        true = median(start["true"]) / 1e6
        prompt = median(start["prompt"]) / 1e6
        out()
        out(f"Start-up, medians of {n}:")
        out(f"exec to the password prompt: {prompt:.2f} ms (/bin/true, spawned the same way, "
            f"to its exit: {true:.2f} ms)")
        out(f"CPU from exec to the prompt: {median(start['prompt_cpu']) / 1e6:.2f} ms")
        out(f"CPU from exec to the listing request (database login and both prepares "
            f"included): {median(start['to_request']) / 1e6:.2f} ms (not a goal: the machine's "
            f"page faults and system calls move it)")
        out(f"CPU of a whole dry run with an empty listing: {median(start['empty']) / 1e6:.2f} ms")
        out(f"work floor, CPU from exec to exit: {median(start['work']) / 1e6:.2f} ms")
        for name, runs in start["floors"].items():
            out(f"start-up floor, CPU from exec to exit of {name}: {median(runs) / 1e6:.2f} ms")
    if goals:
        out()
        out(f"Goals met: {sum(ok for _, ok in goals)} of {len(goals)}" + "".join(
            f"; {name}: {verdict(ok)}" for name, ok in goals))
    return lines


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--relay", help="bench/relay.c, built (not used with --mysql)")
    parser.add_argument("--mysql", action="store_true",
                        help="against MySQL 9.7 from its root, straight, instead of the host's "
                             "MariaDB behind the relay")
    parser.add_argument("--work-floor", required=True,
                        help="bench/startup_work_floor.c, built")
    parser.add_argument("--profiles", metavar="DIR",
                        help="keep the counts' callgrind profiles and strace traces in DIR")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--apps", type=int, default=4000)
    parser.add_argument("--startup-runs", type=int, default=20)
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1,
                        help="the processor the clients are pinned to")
    parser.add_argument("--startup-floors", metavar="PREFIX",
                        help="the start-up floor programs are PREFIX-empty, PREFIX-openssl and "
                             "PREFIX-curl")
    parser.add_argument("--wrap", metavar="COMMAND",
                        help="run each contender of the deletion rounds behind COMMAND, with "
                             "{name} in it standing for the contender (tool, dry-run, floor, "
                             "script), e.g. 'strace -f -c -o /tmp/{name}.strace' for exact "
                             "counts; its times then measure the wrapper too")
    parser.add_argument("--only", choices=["delete", "count", "startup"],
                        help="the timed deletion rounds, the counts, or the timed start-up "
                             "alone")
    parser.add_argument("--output", help="also write the figures to this file")
    args = parser.parse_args()
    if not args.mysql and not args.relay:
        parser.error("--relay is needed, unless --mysql")

    base = Path(tempfile.mkdtemp(prefix="ysc-bench-"))
    bench = Bench(args, base)
    try:
        bench.start()
        results = bench.deletion_rounds() if args.only in (None, "delete") else None
        counts = bench.counts() if args.only in (None, "count") else None
        start = bench.startup() if args.only in (None, "startup") else None
        lines = report(bench, results, counts, start)
        if args.output:
            Path(args.output).write_text("\n".join(lines) + "\n")
    finally:
        bench.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
