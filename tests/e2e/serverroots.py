# SPDX-License-Identifier: Apache-2.0
"""Database servers from their Debian releases' roots: what each root holds and a command that
makes one.

Usage: serverroots.py SERVER...   (makes each root unless kept; prints its path)
       serverroots.py --all
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import debroot  # noqa: E402

# server name: (release, packages)
ROOTS = {
    "mysql-9.7": ("sid", ["ca-certificates", "mysql-server-core", "mysql-client-core"]),
    "mariadb-11.8": ("trixie", ["ca-certificates", "mariadb-server", "mariadb-client"]),
}


def root(server: str) -> Path:
    """The root of `server`, a name in ROOTS, made first if it is not kept yet."""
    release, packages = ROOTS[server]
    return debroot.make_root(release, packages, who="serverroots.py", finish=_add_hosts)


def _add_hosts(root: Path):
    # The file an installed system has and debootstrap does not write: a server that checks a
    # TCP client's address against an account's host 'localhost' looks the name up there.
    hosts = root / "etc" / "hosts"
    if not hosts.exists():
        hosts.write_text("127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")


def main(argv):
    names = list(ROOTS) if argv == ["--all"] else argv
    if not names or any(n not in ROOTS for n in names):
        sys.exit(f"usage: serverroots.py SERVER... | --all (servers: {', '.join(ROOTS)})")
    for name in names:
        try:
            print(root(name), flush=True)
        except debroot.RootError as e:
            sys.exit(str(e))


if __name__ == "__main__":
    main(sys.argv[1:])
