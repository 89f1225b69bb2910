# SPDX-License-Identifier: Apache-2.0
"""Prints the path of a minimal Debian system of this host's release that holds what the
package given depends on, and what its tests need in the container besides: systemd and the bus
it boots with, the CA store, curl for the operator's first check, and Prometheus' node exporter,
which serves the scheduled runs' metrics. Made once with debootstrap (some minutes) and kept as
tests/debroot.py keeps every root of the tests.

Usage: rootfs.py PACKAGE.deb
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import debroot  # noqa: E402

BASE_PACKAGES = ["systemd", "dbus", "ca-certificates", "curl", "prometheus-node-exporter"]


def dependencies(package) -> list[str]:
    """The package names in the package's Depends field, the first of each alternative."""
    field = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"], capture_output=True,
                           check=True, text=True).stdout
    return sorted({alt.split("|")[0].split("(")[0].strip() for alt in field.split(",")})


def codename() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    sys.exit("rootfs.py: /etc/os-release names no VERSION_CODENAME")


def rootfs(package) -> Path:
    return debroot.make_root(codename(), {*BASE_PACKAGES, *dependencies(package)},
                             who="rootfs.py")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: rootfs.py PACKAGE.deb")
    try:
        print(rootfs(sys.argv[1]))
    except debroot.RootError as e:
        sys.exit(str(e))
