# SPDX-License-Identifier: Apache-2.0
"""The listing from a ResourceManager that asks for Kerberos (SPNEGO): a real KDC and Apache
httpd with mod_auth_gssapi in front of the listing (krbfixtures.py), on the build's RM_PORT.

A build with RM_KERBEROS on asks each URL first without credentials and answers a 401 that
offers Negotiate once, with a ticket for that URL's host (for an alias, its canonical name, as
MIT's default has it), from the credential cache (after kinit) or from the client keytab alone;
it then deletes what is listed. Without usable credentials the 401 ends the run and nothing is
deleted. A build with the setting off sends no credentials and stops at the 401. Since the
server listens on the build's RM_PORT, a build with another port is tested by the same cases; a
build with several RM_HOST names asks the first, and when that one is down, the second, with a
ticket for the second's name.
"""

import os
import re
import subprocess
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from dbfixtures import YARN_PASSWORD, YARN_USER, assert_deleted_listed, run_tool
from krbfixtures import OUTSIDER, OUTSIDER_PASSWORD, REALM, USER, USER_PASSWORD, principal
from rmstub import (LISTING_PATH, RM_PORT, SECOND_HOST, SECOND_HOST_ALIAS, build_setting,
                    listing_body, rm_hosts)
from wrapperfixtures import WRAPPER_PATH, run_wrapper

KERBEROS = build_setting("RM_KERBEROS", "OFF").upper() in ("ON", "1", "TRUE", "YES", "Y")
kerberos_build = pytest.mark.skipif(not KERBEROS, reason="built without RM_KERBEROS")
default_build = pytest.mark.skipif(KERBEROS, reason="built with RM_KERBEROS")

UNTIL = "1700000000"
TARGET = (f"{LISTING_PATH}?finishedTimeEnd={UNTIL}000&limit=1000"
          "&states=FINISHED%2CKILLED%2CFAILED")
UNAUTHORIZED = "panic: error getting applications <401> Reason: 401 Unauthorized\n"
LISTED = ["application_1476912658570_0001", "application_1476912658570_0002"]
KEPT = ["application_1476912658570_0010"]


@pytest.fixture
def krb_env(tmp_path, monkeypatch):
    """Where the Kerberos library looks for credentials in this test: a credential cache and a
    client keytab in the test's directory, neither there until the test makes it."""
    where = SimpleNamespace(ccache=tmp_path / "ccache", keytab=tmp_path / "client.keytab")
    monkeypatch.setenv("KRB5CCNAME", f"FILE:{where.ccache}")
    monkeypatch.setenv("KRB5_CLIENT_KTNAME", f"FILE:{where.keytab}")
    return where


@pytest.fixture
def listed(db, spnego_rm):
    """The state of LISTED and KEPT in the database, LISTED in the listing."""
    db.seed({app: 2 for app in LISTED + KEPT})
    spnego_rm.serve(LISTED)
    return db


def run_deleting(relay):
    return run_tool(["-until", UNTIL, "-username", YARN_USER, "-socket", relay.socket_path])


def assert_stopped_at_401(db, run):
    assert run.status == 2, (run.stdout, run.stderr)
    assert run.stderr.startswith(UNAUTHORIZED), run.stderr
    assert "Gotten" not in run.stdout
    assert db.app_ids() == sorted(LISTED + KEPT)


def exchanges(log):
    """(virtual host, authenticated principal, status, whether credentials came) per request,
    after checking that each asked for the listing on the build's port."""
    for entry in log:
        assert entry.request_line == f"GET {TARGET} HTTP/1.1", entry
        assert entry.host_field == f"{entry.host}:{RM_PORT}", entry
        assert entry.authorization == "-" or entry.authorization.startswith("Negotiate "), entry
    return [(e.host, e.user, e.status, e.authorization != "-") for e in log]


def assert_no_token_shown(log, run):
    for entry in log:
        if entry.authorization != "-":
            # The middle of the token, where the ticket's encrypted part lies.
            token = entry.authorization.split(" ", 1)[1]
            middle = token[len(token) // 2:len(token) // 2 + 32]
            assert middle not in run.stdout + run.stderr


def service_tickets(ccache):
    """The HTTP services that the credential cache holds tickets for."""
    listing = subprocess.run(["klist", "-c", f"FILE:{ccache}"], capture_output=True, text=True,
                             check=True).stdout
    # klist shows a ticket got through a referral under the name asked for ("HTTP/host@") and
    # names the server on a line of its own.
    return sorted(set(re.findall(r"(HTTP/\S+@\S+)$", listing, re.M)))


# ---------------------------------------------------------------------------------------------
# A build with RM_KERBEROS on


@kerberos_build
@pytest.mark.parametrize("source", ["kinit", "client-keytab"])
def test_ticket_deletes_exactly_the_listed_applications(relay, listed, kdc, spnego_rm, krb_env,
                                                        rm_trust, monkeypatch, source):
    host = rm_trust.host
    if source == "kinit":
        # Forwardable, so that only the tool's own choice keeps it from being delegated.
        kdc.kinit(krb_env.ccache, USER, USER_PASSWORD, "-f")
    else:
        # As a scheduled run has it (README, "Secure clusters"): no kinit, and a cache in the
        # tool's memory for the ticket that the keytab gets.
        kdc.export_keys(USER, krb_env.keytab)
        monkeypatch.setenv("KRB5CCNAME", "MEMORY:")
    run = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    log = spnego_rm.log()
    assert exchanges(log) == [(host, "-", 401, False), (host, principal(USER), 200, True)]
    assert_no_token_shown(log, run)
    if source == "kinit":
        assert service_tickets(krb_env.ccache) == [f"HTTP/{host}@{REALM}"]
    else:
        assert not krb_env.ccache.exists()
    assert list(spnego_rm.delegated.iterdir()) == [], "credentials were delegated"


@kerberos_build
@pytest.mark.parametrize("credentials", ["none", "expired", "not-let-in"])
def test_unusable_credentials_stop_the_run_at_the_401(relay, listed, kdc, spnego_rm, krb_env,
                                                      rm_trust, credentials):
    if credentials == "expired":
        kdc.kinit(krb_env.ccache, USER, USER_PASSWORD, "-l", "1s")
        kdc.wait_until_refused(krb_env.ccache, f"HTTP/{rm_trust.host}")
    elif credentials == "not-let-in":
        kdc.kinit(krb_env.ccache, OUTSIDER, OUTSIDER_PASSWORD)
    run = run_deleting(relay)
    assert_stopped_at_401(listed, run)
    log = spnego_rm.log()
    host = rm_trust.host
    # Asked once more, and no further: with a ticket that the server refuses, or with none
    # when the Kerberos library had none to give.
    if credentials == "not-let-in":
        second = (host, principal(OUTSIDER), 401, True)
    else:
        second = (host, "-", 401, False)
    assert exchanges(log) == [(host, "-", 401, False), second]
    assert_no_token_shown(log, run)


@kerberos_build
def test_redirect_to_a_second_host_gets_a_ticket_for_that_host(relay, listed, kdc, spnego_rm,
                                                               krb_env, rm_trust):
    kdc.kinit(krb_env.ccache)
    spnego_rm.redirect(True)
    run = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    host = rm_trust.host
    assert exchanges(spnego_rm.log()) == [
        (host, "-", 401, False), (host, principal(USER), 307, True),
        (SECOND_HOST, "-", 401, False), (SECOND_HOST, principal(USER), 200, True)]
    assert service_tickets(krb_env.ccache) == sorted([f"HTTP/{host}@{REALM}",
                                                      f"HTTP/{SECOND_HOST}@{REALM}"])


@kerberos_build
@pytest.mark.parametrize("canonicalize, ticket_host", [("default", SECOND_HOST),
                                                       ("false", SECOND_HOST_ALIAS)])
def test_an_alias_gets_the_ticket_of_the_name_kerberos_makes_of_it(relay, listed, kdc, spnego_rm,
                                                                   krb_env, rm_trust, tmp_path,
                                                                   monkeypatch, canonicalize,
                                                                   ticket_host):
    """A URL's host that is an alias (a CNAME in DNS, a second name on a line of /etc/hosts):
    under MIT's default the Kerberos library asks for the ticket of the canonical name that the
    resolver gives, and with dns_canonicalize_hostname = false in krb5.conf, of the name as the
    URL has it (README, "Secure clusters"). TLS checks the name as the URL has it either way."""
    if canonicalize == "false":
        conf = tmp_path / "krb5.conf"
        conf.write_text(kdc.conf.read_text().replace(
            "[libdefaults]\n", "[libdefaults]\n  dns_canonicalize_hostname = false\n", 1))
        monkeypatch.setenv("KRB5_CONFIG", str(conf))
    kdc.kinit(krb_env.ccache)
    spnego_rm.redirect(True, to=SECOND_HOST_ALIAS)
    run = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    first, alias = f"{rm_trust.host}:{RM_PORT}", f"{SECOND_HOST_ALIAS}:{RM_PORT}"
    assert [(e.host_field, e.user, e.status) for e in spnego_rm.log()] == [
        (first, "-", 401), (first, principal(USER), 307),
        (alias, "-", 401), (alias, principal(USER), 200)]
    assert service_tickets(krb_env.ccache) == sorted([f"HTTP/{rm_trust.host}@{REALM}",
                                                      f"HTTP/{ticket_host}@{REALM}"])


@kerberos_build
@pytest.mark.skipif(rm_hosts()[1:2] != [SECOND_HOST],
                    reason="needs a build whose second RM_HOST name is " + SECOND_HOST)
def test_first_resource_manager_down_the_ticket_is_for_the_second(relay, listed, kdc, spnego_rm,
                                                                 krb_env, rm_trust,
                                                                 rm_packet_filter):
    """A build with several names, its first ResourceManager refusing connections: the request
    goes to the second, which alone gets a ticket, for its own name."""
    kdc.kinit(krb_env.ccache)
    rm_packet_filter(rm_trust.addresses[rm_trust.host], "reject")
    run = run_deleting(relay)
    assert_deleted_listed(listed, run, LISTED, KEPT)
    assert exchanges(spnego_rm.log()) == [(SECOND_HOST, "-", 401, False),
                                          (SECOND_HOST, principal(USER), 200, True)]
    assert service_tickets(krb_env.ccache) == [f"HTTP/{SECOND_HOST}@{REALM}"]


# ---------------------------------------------------------------------------------------------
# A build with RM_KERBEROS off


@default_build
def test_default_build_sends_no_credentials_and_stops_at_the_401(relay, listed, kdc, spnego_rm,
                                                                 krb_env, rm_trust):
    # A usable ticket is at hand, and stays unused.
    kdc.kinit(krb_env.ccache)
    run = run_deleting(relay)
    assert_stopped_at_401(listed, run)
    assert exchanges(spnego_rm.log()) == [(rm_trust.host, "-", 401, False)]
    assert service_tickets(krb_env.ccache) == []


# ---------------------------------------------------------------------------------------------
# The set-up, as a second client meets it


@kerberos_build
def test_curl_gets_the_listing_with_a_ticket_and_can_delegate(kdc, spnego_rm, krb_env,
                                                               rm_trust):
    """The check that the README gives an operator, `curl --negotiate -u :`, gets the 401
    without a ticket and the listing with one. Asked to, curl delegates, and the server keeps
    what it was given: so the tool's runs above, after which nothing is there, delegated
    nothing."""
    spnego_rm.serve(LISTED)
    url = f"https://{rm_trust.host}:{RM_PORT}{LISTING_PATH}"

    def curl(*extra):
        got = subprocess.run(["curl", "-sS", "-w", "\\n%{http_code}", "--negotiate", "-u", ":",
                              *extra, url], capture_output=True, text=True, timeout=30)
        return got.stdout.rsplit("\n", 1)

    assert curl()[1] == "401"
    kdc.kinit(krb_env.ccache, USER, USER_PASSWORD, "-f")
    assert curl() == [listing_body(LISTED).decode(), "200"]
    assert list(spnego_rm.delegated.iterdir()) == []
    assert curl("--delegation", "always")[1] == "200"
    assert [p.name for p in spnego_rm.delegated.iterdir()] == [principal(USER)]


SHIM_WITHOUT_GSS_API = r"""
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>

curl_version_info_data *curl_version_info(CURLversion age) {
  static curl_version_info_data copy;
  curl_version_info_data *(*real)(CURLversion) = dlsym(RTLD_NEXT, "curl_version_info");
  copy = *real(age);
  copy.features &= ~(CURL_VERSION_GSSAPI | CURL_VERSION_SPNEGO | CURL_VERSION_KERBEROS5);
  return &copy;
}
"""


@kerberos_build
@pytest.mark.skipif(build_setting("YSC_SANITIZE", "OFF").upper() == "ON",
                    reason="a sanitizer's runtime must come before any preloaded library")
def test_libcurl_without_gss_api_is_named_at_the_401(relay, listed, kdc, spnego_rm, krb_env,
                                                     rm_trust, tmp_path, monkeypatch):
    """A libcurl built without GSS-API, as the tool would meet it if another one were
    installed after the build: here Debian's own, with its answer to what it offers changed."""
    source, shim = tmp_path / "shim.c", tmp_path / "shim.so"
    source.write_text(SHIM_WITHOUT_GSS_API)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    kdc.kinit(krb_env.ccache)
    monkeypatch.setenv("LD_PRELOAD", str(shim))
    run = run_deleting(relay)
    assert run.status == 2, (run.stdout, run.stderr)
    url = f"https://{rm_trust.host}:{RM_PORT}{TARGET}"
    assert re.match(
        rf'panic: GET "{re.escape(url)}": the ResourceManager asks for Kerberos \(Negotiate\), '
        r"but libcurl [0-9.]+ was built without GSS-API: install one built with both, as "
        r"Debian's libcurl4 is\n", run.stderr), run.stderr
    assert listed.app_ids() == sorted(LISTED + KEPT)
    assert exchanges(spnego_rm.log()) == [(rm_trust.host, "-", 401, False)]


@kerberos_build
def test_scheduled_wrapper_runs_on_a_client_keytab(relay, listed, kdc, spnego_rm, binary, prefix,
                                                   tmp_path, rm_trust):
    """A scheduled run gets its ticket as the manual page's SCHEDULED RUNS says: no kinit, the
    client keytab (readable by the run's user alone) named by KRB5_CLIENT_KTNAME and the ticket
    kept in the tool's memory, both in the wrapper's environment, which passes them on."""
    keytab = tmp_path / "run" / "client.keytab"
    keytab.parent.mkdir(mode=0o700)
    kdc.export_keys(USER, keytab)
    keytab.chmod(0o600)
    password_file = tmp_path / "password"
    password_file.write_text(YARN_PASSWORD + "\n")
    password_file.chmod(0o600)
    status, out, err, _ = run_wrapper(
        prefix / WRAPPER_PATH, ["-socket", relay.socket_path, "-username", YARN_USER],
        {"YSC_PROGRAM": binary, "YSC_PASSWORD_FILE": str(password_file),
         "KRB5_CLIENT_KTNAME": f"FILE:{keytab}", "KRB5CCNAME": "MEMORY:"})
    assert status == 0, (out, err)
    assert f"Deleted {len(LISTED)} applications in " in out.decode()
    assert (listed.app_ids(), [a for a, _ in listed.attempt_ids()]) == (KEPT, KEPT * 2)
    # The wrapper's cut-off is its own (YSC_KEEP_DAYS), so only who asked is compared.
    host = rm_trust.host
    assert [(e.host, e.user, e.status) for e in spnego_rm.log()] == [
        (host, "-", 401), (host, principal(USER), 200)]
