"""A local sandbox for trying the tool by hand: a throw-away MariaDB holding the state tables
of a few applications, the recording relay in front of it (so that the ed25519 account logs in
the way it would on a MySQL 8 server), and a ResourceManager stand-in on port 8089 that lists
the ended ones. Runs inside the private namespaces that scripts/sandbox sets up, then runs the
tool against them with the arguments given and shows what is left in the tables.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "e2e"))

import pexpect  # noqa: E402

from dbfixtures import YARN_PASSWORD, YARN_USER, MariaDB  # noqa: E402
from relay import Relay  # noqa: E402
from rmstub import RmStub, _make_trust  # noqa: E402

ENDED = [f"application_1476912658570_{n:04d}" for n in range(1, 5)]
RUNNING = [f"application_1476912658570_{n:04d}" for n in range(5, 7)]


def show_tables(server):
    print("\nRows left in mirn:")
    print("  yarn_applicationstate:        ", ", ".join(server.app_ids()) or "(none)")
    attempts = sorted({app for app, _ in server.attempt_ids()})
    print("  yarn_applicationattemptstate: ", ", ".join(attempts) or "(none)")


def run_tool(binary, args):
    if sys.stdin.isatty():
        print(f"Type the password of '{YARN_USER}': {YARN_PASSWORD}\n", flush=True)
        return subprocess.run([binary, *args]).returncode
    # No terminal to type at (a scheduler, CI): type it on a pseudo-terminal of our own.
    child = pexpect.spawn(binary, args, encoding="utf-8", timeout=120)
    child.logfile_read = sys.stdout
    child.expect_exact("MySQL Password: ")
    child.sendline(YARN_PASSWORD)
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus if child.exitstatus is not None else 128 + child.signalstatus


def main():
    binary, extra = sys.argv[1], sys.argv[2:]
    base = Path(tempfile.mkdtemp(prefix="ysc-sandbox-"))
    server = MariaDB(base)
    relay = stub = None
    try:
        server.start()
        server.seed({app: 2 for app in ENDED + RUNNING})
        relay = Relay(server.socket, str(base / "mysql.sock"))
        relay.start()
        trust = _make_trust()
        cert, key = trust.certs["trusted"]
        stub = RmStub(cert, key)
        stub.serve_listing(ENDED)
        show_tables(server)
        print(f"\nThe ResourceManager at https://{trust.host}:8089 lists as ended: "
              f"{', '.join(ENDED)}\n")
        args = ["-socket", relay.socket_path, "-username", YARN_USER,
                "-until", str(int(time.time())), *extra]
        print("$ yarn-state-cleanup " + " ".join(args), flush=True)
        status = run_tool(binary, args)
        print(f"\n(exit status {status})")
        show_tables(server)
        return status
    finally:
        if stub:
            stub.stop()
        if relay:
            relay.stop()
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
