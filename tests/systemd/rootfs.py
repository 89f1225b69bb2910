# SPDX-License-Identifier: Apache-2.0
"""Prints the path of a minimal Debian system of this host's release that holds what the
package given depends on, and what its tests need in the container besides: systemd and the bus
it boots with, the CA store, curl for the operator's first check, and Prometheus' node exporter,
which serves the scheduled runs' metrics. Made once with debootstrap (some minutes) and kept as
tests/debroot.py keeps every root of the tests.

Usage: rootfs.py PACKAGE.deb
       rootfs.py --program PROGRAM   (the same root, told from the program the package will hold)
"""

import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import debroot  # noqa: E402

BASE_PACKAGES = ["systemd", "dbus", "ca-certificates", "curl", "prometheus-node-exporter"]


def dependencies(package) -> list[str]:
    """The package names in the package's Depends field, the first of each alternative."""
    field = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"], capture_output=True,
                           check=True, text=True).stdout
    return package_names(field)


def package_names(field) -> list[str]:
    """The package names of a Depends field, the first of each alternative."""
    return sorted({alt.split("|")[0].split("(")[0].strip() for alt in field.split(",")})


def predicted_dependencies(program) -> list[str]:
    """What a package of `program` will depend on, told before it is made, so that the test
    command can make the root while it compiles: the packages of the libraries that `program`
    links, as dpkg-shlibdeps names them for the package, and expect, the interpreter of the
    scheduler's wrapper. A build that links the same libraries as the packaged one gives the
    same list; a wrong guess costs a second root, never a wrong one."""
    with tempfile.TemporaryDirectory() as scratch:
        # dpkg-shlibdeps wants a source package's control file, which it does not read here.
        (Path(scratch) / "debian").mkdir()
        (Path(scratch) / "debian" / "control").touch()
        out = subprocess.run(["dpkg-shlibdeps", "-O", "-e", str(Path(program).resolve())],
                             cwd=scratch, capture_output=True, check=True, text=True).stdout
    return sorted({"expect", *package_names(out.strip().removeprefix("shlibs:Depends="))})


def codename() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.split("=", 1)[1].strip('"')
    sys.exit("rootfs.py: /etc/os-release names no VERSION_CODENAME")


def rootfs(depends) -> Path:
    return debroot.make_root(codename(), {*BASE_PACKAGES, *depends}, who="rootfs.py")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args[:1] == ["--program"] and len(args) == 2:
        depends = predicted_dependencies(args[1])
    elif len(args) == 1 and not args[0].startswith("-"):
        depends = dependencies(args[0])
    else:
        sys.exit("usage: rootfs.py PACKAGE.deb | --program PROGRAM")
    try:
        print(rootfs(depends))
    except debroot.RootError as e:
        sys.exit(str(e))
