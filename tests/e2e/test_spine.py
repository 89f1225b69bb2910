# SPDX-License-Identifier: Apache-2.0
"""The run's spine as an operator meets it: options and their messages, the echo lines, the
zero cut-off, the password prompt at a terminal, the start line and its time zone, and the ways
the run ends before the database is reached."""

import errno
import os
import re
import signal
import termios
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

from conftest import LFLAG, STDIN_CLOSED, STDIN_DEVNULL, STDIN_PIPE, reading_attrs, run_plain, \
    tool_binary, tool_env

USAGE = (
    "  -batch int\n"
    "    \tDelete batch size (default 1000)\n"
    "  -dryrun\n"
    "    \tDry-run\n"
    "  -socket string\n"
    "    \tAbsolute path to MySQL socket\n"
    "  -until uint\n"
    "    \tDelete applications until this UNIX timestamp\n"
    "  -username string\n"
    "    \tMySQL username\n")

DRY_RUN_WARNING = "\n\nWARNING: Program will run in dry-run!\n\n"
PROMPT = "MySQL Password: "
ZERO_CUTOFF = "panic: Until epoch cannot be 0\n\n"
DB_ERROR = "Error getting database connection: "

START_LINE = re.compile(
    r"Starting: (?P<wall>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})(?P<frac>\.\d{0,8}[1-9])? "
    r"(?P<offset>[+-]\d{4}) (?P<zone>\S+) m=\+(?P<sec>0|[1-9]\d*)\.(?P<nsec>\d{9})\n")


def usage(program=None):
    return f"Usage of {program or tool_binary()}:\n" + USAGE


def assert_fatal_report(stderr: str, first_line: str):
    """The fatal report: "panic: " and the reason, an empty line, then a non-empty trace."""
    assert stderr.startswith(first_line + "\n\n"), stderr
    assert stderr[len(first_line) + 2:].strip(), "no call-stack trace after the empty line"


def no_socket(tmp_path: Path) -> str:
    """A socket path where nothing listens, so the run ends at the database step."""
    return str(tmp_path / "absent.sock")


# ---------------------------------------------------------------------------------------------
# Options


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["-until", "5", "-h"],
                                  ["--h=1"]])
def test_help_prints_usage_and_exits_0(args):
    r = run_plain(args)
    assert (r.status, r.out, r.err) == (0, "", usage())


def test_usage_names_the_program_as_invoked():
    r = run_plain(["-help"], argv0="cleanup-by-another-name")
    assert r.err == usage("cleanup-by-another-name")


@pytest.mark.parametrize("args, message", [
    (["---x"], "bad flag syntax: ---x"),
    (["-=1"], "bad flag syntax: -=1"),
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["--bogus=1", "-until", "5"], "flag provided but not defined: -bogus"),
    (["-Until", "5"], "flag provided but not defined: -Until"),
    (["-until"], "flag needs an argument: -until"),
    (["-until", "5", "-socket"], "flag needs an argument: -socket"),
    (["-until", "-1"], 'invalid value "-1" for flag -until: parse error'),
    (["-until", "1__0"], 'invalid value "1__0" for flag -until: parse error'),
    (["-until="], 'invalid value "" for flag -until: parse error'),
    (["-batch", "ten"], 'invalid value "ten" for flag -batch: parse error'),
    (["-batch", "1\t0"], 'invalid value "1\\t0" for flag -batch: parse error'),
    (["-until", "18446744073709551616"],
     'invalid value "18446744073709551616" for flag -until: value out of range'),
    (["-batch", "-9223372036854775809"],
     'invalid value "-9223372036854775809" for flag -batch: value out of range'),
    (["-dryrun=maybe"], 'invalid boolean value "maybe" for -dryrun: parse error'),
])
def test_option_error_prints_message_and_usage_and_exits_2(args, message):
    r = run_plain(args)
    assert (r.status, r.out, r.err) == (2, "", message + "\n" + usage())


# ---------------------------------------------------------------------------------------------
# Echo lines and the zero cut-off


@pytest.mark.parametrize("args, stdout", [
    ([], "Batch size: 1000\nDelete until: 0\n"),
    (["-batch", "0"], "Batch size: 0\nDelete until: 0\n"),
    (["-batch=-3"], "Batch size: -3\nDelete until: 0\n"),
    (["-batch", "5", "-batch", "7"], "Batch size: 7\nDelete until: 0\n"),
    (["-until", "0x0", "-batch", "0x_1F"], "Batch size: 31\nDelete until: 0\n"),
    (["-dryrun", "-until", "0"], "Batch size: 1000\nDelete until: 0\n" + DRY_RUN_WARNING),
    # "false" is not the boolean's value: it ends the options, so -until is never seen.
    (["-dryrun", "false", "-until", "5"],
     "Batch size: 1000\nDelete until: 0\n" + DRY_RUN_WARNING),
    (["job", "-dryrun", "-until", "5"], "Batch size: 1000\nDelete until: 0\n"),
    (["-", "-until", "5"], "Batch size: 1000\nDelete until: 0\n"),
    (["--", "-until", "5"], "Batch size: 1000\nDelete until: 0\n"),
])
def test_zero_cutoff_is_a_fatal_stop_after_the_echo_lines(args, stdout):
    r = run_plain(args)
    assert r.status == 2
    assert r.out == stdout  # no prompt
    assert_fatal_report(r.err, "panic: Until epoch cannot be 0")


@pytest.mark.parametrize("args, echo", [
    (["-until", "5"], "Batch size: 1000\nDelete until: 5\n"),
    (["-until", "0x10"], "Batch size: 1000\nDelete until: 16\n"),
    (["-until", "010"], "Batch size: 1000\nDelete until: 8\n"),
    (["-until", "0b101", "-batch", "0o17"], "Batch size: 15\nDelete until: 5\n"),
    (["-until", "1_700_000_000"], "Batch size: 1000\nDelete until: 1700000000\n"),
    (["-until", "18446744073709551615", "-batch", "-9223372036854775808"],
     "Batch size: -9223372036854775808\nDelete until: 18446744073709551615\n"),
    (["-until=0X7fffffffffffffff", "-batch=+9223372036854775807"],
     "Batch size: 9223372036854775807\nDelete until: 9223372036854775807\n"),
    (["-dryrun=true", "-until", "3"], "Batch size: 1000\nDelete until: 3\n" + DRY_RUN_WARNING),
    (["-dryrun=0", "-until", "3"], "Batch size: 1000\nDelete until: 3\n"),
    (["-username", "-dryrun", "-until", "3"], "Batch size: 1000\nDelete until: 3\n"),
])
def test_echo_lines_then_prompt(args, echo):
    # Without a terminal the run goes as far as the prompt and stops at the password read.
    r = run_plain(args)
    assert r.status == 2
    assert r.out == echo + PROMPT
    assert_fatal_report(r.err, "panic: " + os.strerror(errno.ENOTTY))


@pytest.mark.parametrize("stdin, err", [
    (STDIN_DEVNULL, errno.ENOTTY),
    (STDIN_PIPE, errno.ENOTTY),
    ("file", errno.ENOTTY),
    (STDIN_CLOSED, errno.EBADF),
])
def test_password_needs_a_terminal(tmp_path, stdin, err):
    if stdin == "file":
        stdin = tmp_path / "password.txt"
        stdin.write_bytes(b"secret\n")
    r = run_plain(["-until", "5"], stdin=stdin, input_bytes=b"secret\n")
    assert r.status == 2
    assert r.out == "Batch size: 1000\nDelete until: 5\n" + PROMPT
    assert_fatal_report(r.err, "panic: " + os.strerror(err))


# ---------------------------------------------------------------------------------------------
# At a terminal


def type_password_and_finish(term, password=b"s3cret"):
    term.expect_exact(PROMPT.encode())
    term.wait_for_reading()
    term.type(password + b"\r")
    return term.wait_exit()


@pytest.mark.parametrize("raw", [False, True], ids=["cooked", "raw"])
def test_password_read_at_a_terminal(terminal, tmp_path, raw):
    term = terminal(["-until", "1700000000", "-socket", no_socket(tmp_path)], raw=raw)
    assert bool(term.initial[LFLAG] & termios.ICANON) != raw
    shown = term.expect_exact(PROMPT.encode()).replace(b"\r\n", b"\n")
    assert shown == b"Batch size: 1000\nDelete until: 1700000000\n" + PROMPT.encode()
    # wait_for_reading checks that exactly echo, line mode, signals and CR-to-LF changed.
    term.wait_for_reading()
    term.type(b"s3cret\r")
    r = term.wait_exit()
    assert term.attrs() == term.initial

    after_prompt = r.out.split(PROMPT, 1)[1]
    # Nothing echoed, not even the line end: the start line continues the prompt's line.
    assert START_LINE.match(after_prompt), after_prompt
    assert "s3cret" not in r.out
    assert after_prompt[START_LINE.match(after_prompt).end():].startswith(DB_ERROR)
    assert r.status == 2
    assert r.err.startswith("panic: ")
    assert "s3cret" not in r.err


def local_zone_of_host():
    try:
        return ZoneInfo.from_file(open("/etc/localtime", "rb"))
    except (OSError, ValueError):
        return timezone.utc


@pytest.mark.parametrize("tz, zone", [
    ("UTC", timezone.utc),
    ("", timezone.utc),
    ("No/Such", timezone.utc),
    ("Europe/Berlin", ZoneInfo("Europe/Berlin")),
    ("America/St_Johns", ZoneInfo("America/St_Johns")),  # offset with minutes, west of UTC
    (None, local_zone_of_host()),
], ids=["UTC", "empty", "unknown", "Berlin", "St_Johns", "unset"])
def test_start_line_shows_the_zone_in_force(terminal, tmp_path, tz, zone):
    started = time.time()
    term = terminal(["-until", "5", "-socket", no_socket(tmp_path)], env=tool_env(TZ=tz))
    r = type_password_and_finish(term)
    ended = time.time()
    line = START_LINE.search(r.out)
    assert line, r.out

    sign = 1 if line["offset"][0] == "+" else -1
    offset = sign * timedelta(hours=int(line["offset"][1:3]), minutes=int(line["offset"][3:]))
    wall = datetime.strptime(line["wall"], "%Y-%m-%d %H:%M:%S").replace(
        tzinfo=timezone(offset))
    # The printed wall time is the moment of the run, whole seconds being enough here.
    assert int(started) <= wall.timestamp() <= ended
    expected = wall.astimezone(zone)
    assert offset == expected.utcoffset()
    want_zone = "UTC" if zone is timezone.utc else expected.tzname()
    assert line["zone"] == want_zone
    # The monotonic reading counts from program start.
    mono = int(line["sec"]) + int(line["nsec"]) / 1e9
    assert 0 < mono <= ended - started


def test_prompt_and_start_line_go_to_redirected_stdout(terminal, tmp_path):
    out_file = tmp_path / "stdout"
    term = terminal(["-until", "5", "-socket", no_socket(tmp_path)], stdout_path=out_file)
    term.wait_for_reading()
    term.type(b"pw\r")
    r = term.wait_exit()
    assert r.stdout == b""  # the terminal shows nothing: the report went to the file
    out = out_file.read_text()
    assert out.startswith("Batch size: 1000\nDelete until: 5\n" + PROMPT + "Starting: ")
    assert DB_ERROR in out
    assert r.status == 2


def test_interrupt_key_during_read_ends_the_process_silently(terminal, tmp_path):
    term = terminal(["-until", "5", "-socket", no_socket(tmp_path)])
    term.expect_exact(PROMPT.encode())
    term.wait_for_reading()
    term.type(b"par")
    term.child.sendintr()
    r = term.wait_exit()
    assert r.status == -signal.SIGINT
    assert r.stderr == b""
    assert "Starting" not in r.out
    # No handler ran, so the reading settings (echo off) are still in force.
    assert term.attrs() == reading_attrs(term.initial)


def test_empty_password_goes_on_to_the_database(terminal, tmp_path):
    term = terminal(["-until", "5", "-socket", no_socket(tmp_path)])
    r = type_password_and_finish(term, password=b"")
    assert START_LINE.search(r.out)
    assert DB_ERROR in r.out
    assert r.status == 2
