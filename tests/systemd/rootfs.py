# SPDX-License-Identifier: Apache-2.0
"""Prints the path of a minimal Debian system of this host's release that holds what the
package given depends on, and what its tests need in the container besides: systemd and the bus
it boots with, the CA store, and curl for the operator's first check. Made once with debootstrap
(some minutes, from the Debian mirror) and kept in YSC_ROOTFS_CACHE,
/var/cache/yarn-state-cleanup-tests by default, under a name drawn from the release and the
package list, so that a change of either makes a new one.

Usage: rootfs.py PACKAGE.deb
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BASE_PACKAGES = ["systemd", "dbus", "ca-certificates", "curl", "prometheus-node-exporter"]
MIRROR = "http://deb.debian.org/debian"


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
    packages = sorted({*BASE_PACKAGES, *dependencies(package)})
    release = codename()
    key = hashlib.sha256(" ".join([release, *packages]).encode()).hexdigest()[:12]
    cache = Path(os.environ.get("YSC_ROOTFS_CACHE", "/var/cache/yarn-state-cleanup-tests"))
    root = cache / f"{release}-{key}"
    if (root / "etc" / "os-release").exists():
        return root
    cache.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=f"{release}-", dir=cache))
    try:
        print(f"rootfs.py: making {root} with debootstrap", file=sys.stderr, flush=True)
        made = subprocess.run(
            ["debootstrap", "--variant=minbase", "--include=" + ",".join(packages), release,
             str(scratch / "root"), MIRROR], capture_output=True, timeout=1800)
        if made.returncode != 0:
            sys.exit(f"rootfs.py: debootstrap failed:\n{made.stdout.decode()[-3000:]}"
                     f"{made.stderr.decode()[-3000:]}")
        for deb in (scratch / "root/var/cache/apt/archives").glob("*.deb"):
            deb.unlink()
        try:
            (scratch / "root").rename(root)
        except OSError:
            pass  # another run made it meanwhile; either copy is the same
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return root


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: rootfs.py PACKAGE.deb")
    print(rootfs(sys.argv[1]))
