# SPDX-License-Identifier: Apache-2.0
"""A cluster with several ResourceManagers, through the real binary: a build whose RM_HOST names
several asks them in order and stays with the first one that a connection can be made to. Each
name resolves to a loopback address of its own (rmstub.py), where a stand-in listens alone, or
nothing does (refused), or nftables drops every packet (a black hole, which only the build's
connect limit, RM_CONNECT_TIMEOUT, ends), or which the test takes out of /etc/hosts. A standby
answers as a real one does: with a redirect to the active one, or, when it knows of none, with a
redirect without Location that asks to retry or a 200 that says so in text; each of these is
the answer, and the next name is not tried. So is a certificate that is not valid for the name.

A build with one name tries nothing else and has no connect limit: a refused connection ends the
run at once, and a black hole holds it as long as the run deadline allows.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, assert_deleted_listed, run_tool
from rmstub import LISTING_PATH, RM_PORT, build_setting, http_answer, rm_hosts

HOSTS = rm_hosts()
CONNECT_LIMIT = int(build_setting("RM_CONNECT_TIMEOUT", "10"))
several_names = pytest.mark.skipif(len(HOSTS) < 2, reason="built with one RM_HOST name")
one_name = pytest.mark.skipif(len(HOSTS) > 1, reason="built with several RM_HOST names")

UNTIL = "1700000000"
TARGET = (f"{LISTING_PATH}?finishedTimeEnd={UNTIL}000&limit=1000"
          "&states=FINISHED%2CKILLED%2CFAILED")
LISTED = ["application_1476912658570_0001", "application_1476912658570_0002"]
KEPT = ["application_1476912658570_0010"]
# How much longer than the connect limit a run may take: the login and the listing around it.
SLACK = 5


def url(host, target=TARGET):
    return f"https://{host}:{RM_PORT}{target}"


def request_bytes(host, referer=None) -> bytes:
    fields = [f"Host: {host}:{RM_PORT}", "User-Agent: yarn-state-cleanup"]
    if referer:
        fields.append(f"Referer: {referer}")
    fields.append("Accept-Encoding: gzip")
    return (f"GET {TARGET} HTTP/1.1\r\n" + "".join(f"{f}\r\n" for f in fields) + "\r\n").encode()


def standby_redirect(active, target=TARGET) -> bytes:
    """A standby that knows the active ResourceManager."""
    location = url(active, target)
    return http_answer("HTTP/1.1 307 Temporary Redirect",
                       f"This is standby RM. The redirect url is: {location}\n".encode(),
                       ["Content-Type: text/plain;charset=utf-8", f"Location: {location}"])


# A standby that knows of no active ResourceManager, while it still retries and past that.
STANDBY_RETRYING = http_answer(
    "HTTP/1.1 307 Temporary Redirect",
    b"Can not find any active RM. Will retry in next 5 seconds.\n"
    b"HA Zookeeper Connection State: CONNECTED\n",
    ["Content-Type: text/plain;charset=utf-8", f"Refresh: 5;url={url(HOSTS[0])}"])
STANDBY_NO_ACTIVE = http_answer(
    "HTTP/1.1 200 OK",
    b"There is no active RM right now.\nHA Zookeeper Connection State: CONNECTED\n",
    ["Content-Type: text/plain;charset=utf-8"])


@pytest.fixture
def listed(db):
    """LISTED and KEPT in the database, two attempts each."""
    db.seed({app: 2 for app in LISTED + KEPT})
    return db


@pytest.fixture
def stand_in(rm_server, rm_trust):
    """stand_in(name, kind=name) starts a stand-in on that name's own address, with the
    certificate for the name unless another kind is given."""
    def start(name, kind=None):
        return rm_server(kind or name, address=rm_trust.addresses[name])
    return start


def run_deleting(relay, **kwargs):
    start = time.monotonic()
    run = run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path],
                   **kwargs)
    return run, time.monotonic() - start


def make_down(how, name, rm_trust, rm_hosts_file, rm_packet_filter):
    """Makes `name` unreachable: "refused" (nothing listens on its address), "unresolvable"
    (out of /etc/hosts) or "black-holed" (its packets dropped)."""
    if how == "unresolvable":
        rm_hosts_file.remove(name)
    elif how == "black-holed":
        rm_packet_filter(rm_trust.addresses[name], "drop")


def assert_stopped(db, run, text):
    assert run.status == 2, (run.stdout, run.stderr)
    assert run.stderr.startswith("panic: " + text), run.stderr
    assert "Gotten" not in run.stdout
    assert db.app_ids() == sorted(LISTED + KEPT)


# ---------------------------------------------------------------------------------------------
# A build with several names


@several_names
@pytest.mark.parametrize("how", ["refused", "unresolvable", "black-holed"])
def test_first_one_down_the_second_deletes(relay, listed, stand_in, rm_trust, rm_hosts_file,
                                           rm_packet_filter, how):
    first, second = HOSTS[:2]
    make_down(how, first, rm_trust, rm_hosts_file, rm_packet_filter)
    active = stand_in(second)
    active.serve_listing(LISTED)
    run, took = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    assert [r.raw for r in active.requests] == [request_bytes(second)]
    assert active.handshakes[0].server_name == second
    if how == "black-holed":
        # The connect limit moved the run on, not the run deadline.
        assert CONNECT_LIMIT <= took < CONNECT_LIMIT + SLACK, took
    else:
        assert took < CONNECT_LIMIT, took


@several_names
def test_standby_that_knows_the_active_one_redirects_there(relay, listed, stand_in):
    first, second = HOSTS[:2]
    standby, active = stand_in(first), stand_in(second)
    standby.answer(standby_redirect(second))
    active.serve_listing(LISTED)
    run, _ = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    assert [r.raw for r in standby.requests] == [request_bytes(first)]
    assert [r.raw for r in active.requests] == [request_bytes(second, referer=url(first))]


@several_names
@pytest.mark.parametrize("answer,text", [
    (STANDBY_RETRYING, "error getting applications <307> Reason: 307 Temporary Redirect\n"),
    (STANDBY_NO_ACTIVE, "json: parse error at offset 0: unexpected character 'T'"),
], ids=["retrying", "no-active"])
def test_standby_that_knows_no_active_one_ends_the_run(relay, listed, stand_in, answer, text):
    first, second = HOSTS[:2]
    standby, other = stand_in(first), stand_in(second)
    standby.answer(answer)
    other.serve_listing(LISTED)
    run, _ = run_deleting(relay)
    assert_stopped(listed, run, text)
    assert len(standby.requests) == 1
    assert other.connections == 0


@several_names
@pytest.mark.parametrize("kind,text", [
    # libcurl 8 says "target hostname", 7.88 "target host name".
    ("other-host", "GET \"{url}\": SSL: no alternative certificate subject name matches target "),
    ("unknown-ca", "GET \"{url}\": SSL certificate problem: "),
])
def test_certificate_failure_at_the_first_one_is_final(relay, listed, stand_in, kind, text):
    first, second = HOSTS[:2]
    impostor, other = stand_in(first, kind), stand_in(second)
    other.serve_listing(LISTED)
    run, _ = run_deleting(relay)
    assert_stopped(listed, run, text.format(url=url(first), host=first))
    assert impostor.connections >= 1 and impostor.requests == []
    assert other.connections == 0


@several_names
@pytest.mark.parametrize("ways", [("refused", "black-holed"), ("unresolvable", "refused")])
def test_none_reachable_names_each_with_its_reason(relay, listed, rm_trust, rm_hosts_file,
                                                   rm_packet_filter, ways):
    reasons = {
        "refused": r"Failed to connect to {host} port {port} after \d+ ms: "
                   r"Could(?:n't| not) connect to server",
        "unresolvable": r"Could not resolve host: {host}",
        # curl's words for its connect limit depend on its release and on where it noticed it.
        "black-holed": r"(?:Failed to connect to {host} port {port} after \d+ ms: "
                       r"Timeout was reached|Connection timeout after \d+ ms|"
                       r"Connection timed out after \d+ milliseconds)",
    }
    ways = [*ways, *["refused"] * (len(HOSTS) - len(ways))]
    for name, how in zip(HOSTS, ways):
        make_down(how, name, rm_trust, rm_hosts_file, rm_packet_filter)
    run, took = run_deleting(relay)
    want = "; ".join(re.escape(f"{name}: ") + reasons[how].format(host=re.escape(name),
                                                                   port=RM_PORT)
                     for name, how in zip(HOSTS, ways))
    assert run.status == 2, (run.stdout, run.stderr)
    assert re.match(rf"panic: no ResourceManager could be reached: {want}\n", run.stderr), \
        run.stderr
    assert "Gotten" not in run.stdout
    assert listed.app_ids() == sorted(LISTED + KEPT)
    assert took < CONNECT_LIMIT * ways.count("black-holed") + SLACK, took


def documented_check(path: Path, unescape=lambda text: text) -> str:
    """The loop that checks each name by hand, as the document at `path` shows it."""
    text = unescape(path.read_text())
    match = re.search(r"^(for rm in .*?^done)$", text, re.M | re.S)
    assert match, path
    return match.group(1)


def roff_text(text):
    return text.replace("\\-", "-").replace("\\e", "\\")


@several_names
def test_curl_check_of_each_name_as_documented(stand_in, rm_hosts_file, rm_trust):
    """The README's loop, as the manual page has it too, with the build's names and port."""
    root = Path(__file__).resolve().parents[2]
    command = documented_check(root / "README.md")
    assert command == documented_check(root / "doc/yarn-state-cleanup.8.in", roff_text)
    command = command.replace("rm1.example.org rm2.example.org", " ".join(HOSTS))
    command = command.replace(":8089/", f":{RM_PORT}/")
    first, second = HOSTS[:2]
    standby, active = stand_in(first), stand_in(second)
    standby.answer(standby_redirect(second, "/ws/v1/cluster/apps?limit=1"))
    check = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stderr
    lines = check.stdout.splitlines()
    assert lines[:2] == [f"{first}: 307 {url(second, '/ws/v1/cluster/apps?limit=1')}",
                         f"{second}: 200 "], check.stdout
    rm_hosts_file.remove(first)
    check = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=60)
    assert check.stdout.splitlines()[0] == f"{first}: 000 ", check.stdout
    assert f"curl: (6) Could not resolve host: {first}" in check.stderr


# ---------------------------------------------------------------------------------------------
# A build with one name


@one_name
def test_one_name_refused_ends_the_run_at_once_with_the_clients_error(relay, listed, rm_trust):
    # Nothing listens on the build's port.
    run, took = run_deleting(relay)
    assert_stopped(listed, run, f'GET "{url(HOSTS[0])}": Failed to connect to {HOSTS[0]} port '
                                f'{RM_PORT} after ')
    assert re.search(r" ms: Could(n't| not) connect to server$", run.stderr.split("\n")[0]), \
        run.stderr
    assert took < SLACK, took


@one_name
def test_one_name_black_hole_is_not_given_up_at_the_connect_limit(relay, listed, rm_trust,
                                                                  rm_packet_filter):
    # Every address the name has (localhost has two; another name one of its own).
    for address in {info[4][0] for info in socket.getaddrinfo(HOSTS[0], RM_PORT,
                                                               type=socket.SOCK_STREAM)}:
        rm_packet_filter(address, "drop")
    still_waiting = []

    def wait_past_the_limit(child):
        time.sleep(CONNECT_LIMIT + 2)
        still_waiting.append(child.isalive())
        child.kill(signal.SIGTERM)

    run, _ = run_deleting(relay, before_exit=wait_past_the_limit)
    assert still_waiting == [True], (run.stdout, run.stderr)
    assert run.status == -signal.SIGTERM, (run.stdout, run.stderr)
    assert run.stderr == ""
    assert listed.app_ids() == sorted(LISTED + KEPT)
