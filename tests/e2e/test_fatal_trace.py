# SPDX-License-Identifier: Apache-2.0
"""The fatal report's call stack as an operator sees it: in the binary as built, and in a copy
stripped of its symbol table and debug information, as a package installs it. Both must name
the functions on the way to the stop; the stripped one gives positions as the loaded file and
an offset, which the debug information (here the unstripped binary) turns back into functions."""

import re
import shutil
import subprocess
from pathlib import Path

from conftest import tool_binary, tool_env

STOP = "panic: Until epoch cannot be 0\n\n"


def frames(report: str) -> list[tuple[str, str]]:
    """The (function, position) pairs of a fatal report's trace."""
    assert report.startswith(STOP), report
    lines = report[len(STOP):].splitlines()
    assert len(lines) % 2 == 0 and lines, report
    pairs = list(zip(lines[0::2], lines[1::2]))
    for function, position in pairs:
        assert not function.startswith("\t") and position.startswith("\t"), report
    return [(function, position[1:]) for function, position in pairs]


def fatal_trace(binary: str) -> list[tuple[str, str]]:
    r = subprocess.run([binary, "-until", "0"], env=tool_env(), capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    assert r.returncode == 2, r
    return frames(r.stderr.decode())


def sections(binary: str) -> str:
    return subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True,
                          check=True).stdout


def named(trace, prefix):
    """The first frame whose function starts with `prefix`."""
    found = [frame for frame in trace if frame[0].startswith(prefix)]
    assert found, f"no frame for {prefix!r} in {trace}"
    return found[0]


def test_trace_names_the_stop_and_main_as_built():
    trace = fatal_trace(tool_binary())
    assert trace[0][0].startswith("fatalStop(")
    named(trace, "main")


def test_stripped_binary_still_names_its_functions(tmp_path: Path):
    stripped = tmp_path / "yarn-state-cleanup"
    shutil.copy2(tool_binary(), stripped)
    subprocess.run(["strip", str(stripped)], check=True)
    left = sections(str(stripped))
    assert ".symtab" not in left and ".debug_info" not in left, left

    trace = fatal_trace(str(stripped))
    assert trace[0][0].startswith("fatalStop(")
    offset = re.compile(re.escape(str(stripped)) + r"\+0x([0-9a-f]+)")
    for prefix in ("fatalStop(", "main"):
        function, position = named(trace, prefix)
        match = offset.fullmatch(position)
        assert match, (function, position)
        # The offset in the stripped file is the address in the unstripped one, where it lies
        # in the function itself or in a call inlined into it.
        looked_up = subprocess.run(["addr2line", "-f", "-i", "-C", "-e", tool_binary(),
                                    "0x" + match.group(1)],
                                   capture_output=True, text=True, check=True).stdout
        functions = looked_up.splitlines()[0::2]
        assert any(f.startswith(prefix.rstrip("(")) for f in functions), looked_up

