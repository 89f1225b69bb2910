# SPDX-License-Identifier: Apache-2.0
"""The listing request through the real binary against the ResourceManager stand-in: the bytes
of the request and its TLS handshake, the answers the tool accepts or refuses, redirects, the
certificate checks and the environment's proxy settings. Every run is a dry run after a real
login, so that the tool reaches the listing exactly as in production and deletes nothing."""

import gzip
import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_USER, run_tool
from rmstub import (LISTING_PATH, RM_PORT, SYSTEM_CERT_DIR, add_hash_link, http_answer,
                    listing_answer, listing_body)

UNTIL = "1700000000"
STATES = "states=FINISHED%2CKILLED%2CFAILED"
APPS = ["application_1476912658570_0002", "application_1476912658570_0001"]
PROXY_VARIABLES = ["https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                   "ALL_PROXY"]


def run_against(relay, *extra):
    return run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path,
                     "-dryrun", *extra])


def listing_target(limit="1000", until=UNTIL):
    return f"{LISTING_PATH}?finishedTimeEnd={until}000&limit={limit}&{STATES}"


def url(host, target):
    return f"https://{host}:{RM_PORT}{target}"


def request_bytes(host, target, referer=None) -> bytes:
    fields = [f"Host: {host}:{RM_PORT}", "User-Agent: yarn-state-cleanup"]
    if referer:
        fields.append(f"Referer: {referer}")
    fields.append("Accept-Encoding: gzip")
    return (f"GET {target} HTTP/1.1\r\n" + "".join(f"{f}\r\n" for f in fields) + "\r\n").encode()


def listed(run):
    """The application ids in the run's progress lines, after checking the count line."""
    out = run.stdout_after_prompt
    count = re.search(r"^Gotten (\d+) applications to delete$", out, re.M)
    assert count, run.stdout
    ids = re.findall(r"^\d+/\d+ - Deleting Application id: (.*)$", out, re.M)
    assert len(ids) == int(count.group(1)), run.stdout
    return ids


def fatal_text(run) -> str:
    assert run.status == 2, (run.stdout, run.stderr)
    assert run.stderr.startswith("panic: "), run.stderr
    assert "Gotten" not in run.stdout
    return run.stderr


def chunked_answer(body) -> bytes:
    pieces = [body[:7], body[7:]]
    return (http_answer("HTTP/1.1 200 OK", fields=["Transfer-Encoding: chunked"], length=False)
            + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n")


def redirect(code_and_reason, location) -> bytes:
    return http_answer(f"HTTP/1.1 {code_and_reason}", b"", [f"Location: {location}"])


# ---------------------------------------------------------------------------------------------
# The request and the answers taken


@pytest.mark.parametrize("args,limit", [([], "1000"), (["-batch", "1"], "1"),
                                        (["-batch", "0"], "0"), (["-batch", "-5"], "-5")],
                         ids=["default", "one", "zero", "negative"])
def test_request_bytes_and_handshake(relay, rm, rm_trust, args, limit):
    rm.serve_listing(APPS)
    run = run_against(relay, *args)
    assert run.status == 0, (run.stdout, run.stderr)
    assert listed(run) == APPS
    assert [r.raw for r in rm.requests] == [request_bytes(rm_trust.host, listing_target(limit))]
    [handshake] = rm.handshakes
    assert handshake.version in ("TLSv1.2", "TLSv1.3")
    assert handshake.alpn is None, "no application protocol may be announced"
    if not re.fullmatch(r"[\d.:]+", rm_trust.host):
        assert handshake.server_name == rm_trust.host


@pytest.mark.parametrize("answer,ids", [
    (listing_answer(APPS, gzipped=True), APPS),
    (http_answer("HTTP/1.1 200 OK", gzip.compress(listing_body(APPS)),
                 ["Content-Encoding: GZip"]), APPS),
    (http_answer("HTTP/1.1 200 OK", listing_body(APPS), ["Content-Encoding: identity"]), APPS),
    (http_answer("HTTP/1.1 200 Fine", listing_body([]), ["Content-Type: text/plain"]), []),
    (chunked_answer(listing_body(APPS)), APPS),
    # A lone surrogate and bytes that are not UTF-8, in a skipped name and in an id, read as
    # U+FFFD instead of blocking every run.
    (http_answer("HTTP/1.1 200 OK",
                 gzip.compress(b'{"apps":{"app":[{"name":"\\udead \xff","id":"a\xc0b"}]}}'),
                 ["Content-Encoding: gzip"]), ["a\ufffdb"]),
], ids=["gzip", "gzip-any-case", "identity", "empty", "chunked", "not-unicode"])
def test_listing_answers(relay, rm, answer, ids):
    rm.answer(answer)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert listed(run) == ids


@pytest.mark.parametrize("answer,reason", [
    (http_answer("HTTP/1.1 404 Not Found", b"{}"), "404 Not Found"),
    (http_answer("HTTP/1.1 204 No Content", length=False), "204 No Content"),
    (http_answer("HTTP/1.1 201 Created", listing_body(APPS)), "201 Created"),
    (http_answer("HTTP/1.1 302 Found", listing_body(APPS)), "302 Found"),
    (http_answer("HTTP/1.1 503 Busy, come back later"), "503 Busy, come back later"),
], ids=["404", "204", "201", "302-without-location", "503"])
def test_status_other_than_200_fails(relay, rm, answer, reason):
    rm.answer(answer)
    run = run_against(relay)
    code = reason.split(" ")[0]
    assert fatal_text(run).startswith(
        f"panic: error getting applications <{code}> Reason: {reason}\n"), run.stderr


@pytest.mark.parametrize("answer,text", [
    (http_answer("HTTP/1.1 200 OK", gzip.compress(listing_body(APPS)),
                 ["Content-Encoding: br"]), "parse error"),
    (http_answer("HTTP/1.1 200 OK", gzip.compress(listing_body(APPS))[:-8],
                 ["Content-Encoding: gzip"]), "gzip: "),
    (http_answer("HTTP/1.1 200 OK", b""), "parse error"),
    (http_answer("HTTP/1.1 200 OK", listing_body(APPS) + b" x"), "parse error"),
    (http_answer("HTTP/1.1 200 OK", b'{"apps":{"app":[{"id":1}]}}'), "cannot decode"),
], ids=["other-coding", "truncated-gzip", "empty", "trailing-text", "wrong-type"])
def test_unreadable_listing_fails(relay, rm, answer, text):
    rm.answer(answer)
    assert text in fatal_text(run_against(relay))


def test_cut_off_beyond_64_bit_milliseconds_sends_nothing(relay, rm):
    run = run_tool(["-until", "18446744073709552", "-username", YARN_USER,
                    "-socket", relay.socket_path, "-dryrun"])
    assert "do not fit in 64 bits" in fatal_text(run)
    assert rm.requests == []


# ---------------------------------------------------------------------------------------------
# Redirects


def test_redirects_are_followed_with_referer(relay, rm, rm_trust):
    host = rm_trust.host
    rm.answer(redirect("301 Moved Permanently", "/two?x=1"),
              redirect("302 Found", url(host, "/three/")),
              redirect("303 See Other", "four"),
              redirect("307 Temporary Redirect", "/five"),
              redirect("308 Permanent Redirect", "/six#part"),
              listing_answer(APPS))
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert listed(run) == APPS
    targets = [listing_target(), "/two?x=1", "/three/", "/three/four", "/five", "/six"]
    want = [request_bytes(host, targets[0])] + [
        request_bytes(host, target, referer=url(host, previous))
        for previous, target in zip(targets, targets[1:])]
    assert [r.raw for r in rm.requests] == want


@pytest.mark.parametrize("location", ["", "#part", "?" + STATES],
                         ids=["empty", "fragment", "query-only"])
def test_redirect_to_same_resource(relay, rm, rm_trust, location):
    """An empty Location or a lone fragment names the current URL itself, query included."""
    host = rm_trust.host
    rm.answer(redirect("302 Found", location), listing_answer(APPS))
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert listed(run) == APPS
    first = listing_target()
    again = first if location != "?" + STATES else f"{LISTING_PATH}?{STATES}"
    assert [r.raw for r in rm.requests] == [
        request_bytes(host, first), request_bytes(host, again, referer=url(host, first))]


@pytest.mark.parametrize("redirects,ok", [(9, True), (10, False)])
def test_at_most_ten_requests(relay, rm, redirects, ok):
    rm.answer(*[redirect("302 Found", f"/hop{i}") for i in range(redirects)],
              listing_answer(APPS))
    run = run_against(relay)
    assert len(rm.requests) == 10
    if ok:
        assert run.status == 0, (run.stdout, run.stderr)
        assert listed(run) == APPS
    else:
        assert "stopped after 10 redirects" in fatal_text(run)


def test_redirect_to_plain_http_is_refused(relay, rm, rm_trust, plain_listener):
    plain = plain_listener(8090)
    rm.answer(redirect("302 Found", f"http://{rm_trust.host}:8090{listing_target()}"))
    run = run_against(relay)
    assert "refusing to follow a redirect from https to plain http" in fatal_text(run)
    assert len(rm.requests) == 1
    assert (plain.connections, plain.received) == (0, b"")


# ---------------------------------------------------------------------------------------------
# Whom the tool talks to


@pytest.mark.parametrize("kind", ["other-host", "unknown-ca", "expired"])
def test_untrusted_certificate_fails_before_any_request(relay, rm_server, kind):
    stub = rm_server(kind)
    stub.serve_listing(APPS)
    run = run_against(relay)
    assert "certificate" in fatal_text(run)
    assert stub.connections >= 1, "the tool never tried the stand-in"
    assert stub.requests == []


def test_proxy_settings_in_environment_are_ignored(relay, rm, plain_listener, monkeypatch):
    proxy = plain_listener(3128)
    for name in PROXY_VARIABLES:
        monkeypatch.setenv(name, "http://127.0.0.1:3128")
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    rm.serve_listing(APPS)
    run = run_against(relay)
    assert run.status == 0, (run.stdout, run.stderr)
    assert listed(run) == APPS
    assert len(rm.requests) == 1
    assert (proxy.connections, proxy.received) == (0, b"")


# ---------------------------------------------------------------------------------------------
# Where the trusted roots are looked up


@pytest.fixture
def system_certs(rm_trust, tmp_path):
    """system_certs(hash_link, in_bundle) mounts, for one test, a system certificate directory
    in which the test CA is reachable by its subject-hash link and/or in the bundle; with
    neither, it is only a file in the directory that nothing names. Without any hash link at
    all (hash_link=None) the directory holds nothing but the bundle."""
    mounted = []

    def mount(hash_link, in_bundle):
        certs = tmp_path / "certs"
        if hash_link is None:
            certs.mkdir()
        else:
            shutil.copytree(rm_trust.cert_dir, certs, symlinks=True)
            for link in certs.iterdir():
                if link.is_symlink() and os.readlink(link) == "ysc-test-ca.pem":
                    link.unlink()
            if hash_link:
                add_hash_link(certs, "ysc-test-ca.pem")
        bundle = rm_trust.system_bundle.read_bytes()
        if in_bundle:
            bundle += b"\n" + rm_trust.ca_file.read_bytes()
        (certs / "ca-certificates.crt").write_bytes(bundle)
        subprocess.run(["mount", "--bind", str(certs), SYSTEM_CERT_DIR], check=True)
        mounted.append(SYSTEM_CERT_DIR)

    yield mount
    for target in mounted:
        subprocess.run(["umount", target], check=True)


@pytest.mark.parametrize("hash_link,in_bundle,trusted", [
    (True, False, True),    # looked up by subject hash, the bundle not read
    (None, True, True),     # no hashed directory: the bundle
    (False, True, False),   # a hashed directory is the whole of the trust, as the system keeps it
    (False, False, False),  # in neither: refused
])
def test_roots_come_from_the_hashed_directory_else_the_bundle(relay, rm, system_certs,
                                                             hash_link, in_bundle, trusted):
    system_certs(hash_link, in_bundle)
    rm.serve_listing(APPS)
    run = run_against(relay)
    if trusted:
        assert run.status == 0, (run.stdout, run.stderr)
        assert listed(run) == APPS
    else:
        assert "certificate" in fatal_text(run)
        assert rm.requests == []
