# SPDX-License-Identifier: Apache-2.0
"""Minimal Debian systems for the tests, made once with debootstrap and kept.

A root is named by its release and the packages it holds, so that a change of either makes a new
one; it lives in YSC_ROOTFS_CACHE, /var/cache/yarn-state-cleanup-tests by default. debootstrap
fetches from its own default mirror unless YSC_MIRROR names another. Runs that want the same root
at once wait for each other's debootstrap instead of making it twice.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DEBOOTSTRAP_TIMEOUT = 1800


class RootError(RuntimeError):
    """debootstrap could not make a root; the text holds the end of what it said."""


def cache_dir() -> Path:
    return Path(os.environ.get("YSC_ROOTFS_CACHE", "/var/cache/yarn-state-cleanup-tests"))


def root_path(release: str, packages) -> Path:
    """Where the root of `release` with `packages` is kept, made or not."""
    packages = sorted(set(packages))
    key = hashlib.sha256(" ".join([release, *packages]).encode()).hexdigest()[:12]
    return cache_dir() / f"{release}-{key}"


def is_made(root: Path) -> bool:
    return (root / "etc" / "os-release").exists()


def make_root(release: str, packages, who: str = "debroot.py", finish=None) -> Path:
    """The root of `release` holding `packages` (and debootstrap's minimal base), made first if
    it is not yet kept. `who` names the caller in what is said on standard error; `finish`, if
    given, is called with a new root's path before it is kept."""
    root = root_path(release, packages)
    if is_made(root):
        return root
    cache = cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / f"{root.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if is_made(root):  # made by another run while this one waited
            return root
        _debootstrap(release, sorted(set(packages)), root, who, finish)
    return root


def _debootstrap(release, packages, root: Path, who, finish):
    scratch = Path(tempfile.mkdtemp(prefix=f"{release}-", dir=root.parent))
    try:
        print(f"{who}: making {root} with debootstrap", file=sys.stderr, flush=True)
        command = ["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                   release, str(scratch / "root")]
        if os.environ.get("YSC_MIRROR"):
            command.append(os.environ["YSC_MIRROR"])
        made = subprocess.run(command, capture_output=True, timeout=DEBOOTSTRAP_TIMEOUT)
        if made.returncode != 0:
            raise RootError(f"{who}: debootstrap failed:\n{made.stdout.decode()[-3000:]}"
                            f"{made.stderr.decode()[-3000:]}")
        for deb in (scratch / "root/var/cache/apt/archives").glob("*.deb"):
            deb.unlink()
        if finish is not None:
            finish(scratch / "root")
        try:
            (scratch / "root").rename(root)
        except OSError:
            if not is_made(root):
                raise
            # made meanwhile by a run that did not take the lock; either copy is the same
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
