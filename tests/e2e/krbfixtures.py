# SPDX-License-Identifier: Apache-2.0
"""A Kerberos realm of the tests' own and a ResourceManager that asks for it, for the end-to-end
tests: MIT Kerberos's KDC (krb5kdc) with a fresh database, and Apache httpd serving the listing
over TLS on the build's ResourceManager port, behind mod_auth_gssapi, for the ResourceManager
host and for SECOND_HOST, also reached as SECOND_HOST_ALIAS. Both run inside the private network
and mount namespace that tests/run-e2e sets up; a krb5.conf that names only this realm is
bind-mounted over /etc/krb5.conf, so every Kerberos program started here, the tool included,
knows no other.

The server's certificates come from the test CA of `rm_trust`, so the tool trusts it as it
trusts the stand-in. Both servers run in the foreground as children of the test process and end
with it. What the server saw is in its access log: the virtual host, the authenticated
principal ("-" for none), the request line, the status, the Authorization field ("-" for none)
and the Host field, one request a line. Credentials that a client delegates are kept in
`delegated`.

Fixtures: `kdc` and `spnego_rm_server`, for the test module that uses them (the web server
holds the ResourceManager's port, which other modules' stand-ins need), and `spnego_rm`: the
server, reset for one test, which sets its listing and whether the ResourceManager host
redirects to SECOND_HOST (or to SECOND_HOST_ALIAS), and reads the log from its own start.
"""

import os
import shutil
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from dbfixtures import _die_with_parent, started
from rmstub import LISTING_PATH, RM_PORT, SECOND_HOST, SECOND_HOST_ALIAS, Trust, listing_body

REALM = "YSC.TEST"
# The operator's principal, and one that the server does not let in.
USER = "yarn-cleanup"
USER_PASSWORD = "Kerberos:pw@(3)/z"
OUTSIDER = "outsider"
OUTSIDER_PASSWORD = "outsider-pw"
KRB5_CONF = "/etc/krb5.conf"
APACHE_MODULES = "/usr/lib/apache2/modules"
# Apache's children, which read the keytab and the listing, run as this user.
APACHE_USER = "www-data"
# The KDC and the server take a ticket up to this many seconds past its end, as clocks may
# differ; one host has one clock, and a ticket can expire without a long wait.
CLOCK_SKEW = 1
# Safety net only: a server that is not up by then fails the test instead of blocking it.
START_TIMEOUT = 30


def principal(name) -> str:
    return f"{name}@{REALM}"


def _run(argv, env=None, **kwargs) -> subprocess.CompletedProcess:
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                          env={**os.environ, **(env or {})}, **kwargs)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr}{proc.stdout}")
    return proc


def _stop(process):
    if process is None:
        return
    process.terminate()
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _wait_for_port(port, process, what):
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with status {process.returncode}")
        probe = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                               text=True)
        if probe.stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on port {port}")


class Kdc:
    """krb5kdc for REALM on the loopback address, its database under `base`."""

    def __init__(self, base: Path):
        self.base = base
        self.conf = base / "krb5.conf"
        self.kdc_conf = base / "kdc.conf"
        self.process = None

    def start(self):
        # The client settings that Debian writes into /etc/krb5.conf for MIT Kerberos
        # (krb5-config), with this realm and the tests' clock skew. The rest are MIT's defaults,
        # as an operator has them: a service's host name is canonicalised through the resolver
        # (forward only, with rdns off), which /etc/hosts answers here.
        self.conf.write_text(f"""[libdefaults]
  default_realm = {REALM}
  kdc_timesync = 1
  ccache_type = 4
  forwardable = true
  proxiable = true
  rdns = false
  clockskew = {CLOCK_SKEW}
[realms]
  {REALM} = {{
    kdc = 127.0.0.1:88
  }}
""")
        self.kdc_conf.write_text(f"""[kdcdefaults]
  kdc_listen = 127.0.0.1:88
  kdc_tcp_listen = 127.0.0.1:88
[realms]
  {REALM} = {{
    database_name = {self.base}/principal
    key_stash_file = {self.base}/stash
    acl_file = {self.base}/kadm5.acl
  }}
[logging]
  kdc = FILE:{self.base}/kdc.log
""")
        subprocess.run(["mount", "--bind", str(self.conf), KRB5_CONF], check=True)
        _run(["kdb5_util", "create", "-s", "-r", REALM, "-P", "kdc-master-pw"], self._env())
        self.add_principal(USER, USER_PASSWORD)
        self.add_principal(OUTSIDER, OUTSIDER_PASSWORD)
        self.process = subprocess.Popen(["krb5kdc", "-n"], env={**os.environ, **self._env()},
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=_die_with_parent)
        _wait_for_port(88, self.process, "krb5kdc")

    def _env(self):
        return {"KRB5_KDC_PROFILE": str(self.kdc_conf)}

    def stop(self):
        _stop(self.process)
        self.process = None
        subprocess.run(["umount", KRB5_CONF], check=False)

    def kadmin(self, query) -> str:
        return _run(["kadmin.local", "-q", query], self._env()).stdout

    def add_principal(self, name, password=None):
        if password is None:
            self.kadmin(f"addprinc -randkey {name}")
        else:
            self.kadmin(f"addprinc -pw {password} {name}")

    def export_keys(self, name, keytab: Path):
        """Adds the principal's current keys to `keytab`, leaving its password as it is."""
        self.kadmin(f"ktadd -k {keytab} -norandkey {name}")

    def kinit(self, ccache: Path, name=USER, password=USER_PASSWORD, *options):
        _run(["kinit", "-c", f"FILE:{ccache}", *options, principal(name)],
             input=password + "\n")

    def wait_until_refused(self, ccache: Path, service):
        """Waits until the KDC no longer gives a ticket for `service` for the ticket-granting
        ticket in `ccache`, which must have been got with a short lifetime; asks with a copy,
        so that `ccache` itself gains no ticket."""
        probe = ccache.with_name(ccache.name + ".probe")
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            shutil.copyfile(ccache, probe)
            asked = subprocess.run(["kvno", "-c", f"FILE:{probe}", service],
                                   capture_output=True, text=True, timeout=60)
            if asked.returncode != 0:
                assert "expired" in asked.stderr, asked.stderr
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"the ticket in {ccache} does not expire")
            time.sleep(0.1)
        probe.unlink()


@dataclass
class LogEntry:
    host: str
    user: str
    request_line: str
    status: int
    authorization: str
    host_field: str


class SpnegoRm:
    """Apache httpd on RM_PORT: the listing at LISTING_PATH, for the ResourceManager host and
    SECOND_HOST, each behind Kerberos; the keytab has the service principals HTTP/<host> of
    both, and of SECOND_HOST_ALIAS. With `redirect(True)` the ResourceManager host answers an
    authenticated request with a 307 to the same path and query on SECOND_HOST, or on the name
    given as `to`."""

    def __init__(self, base: Path, kdc: Kdc, trust: Trust):
        self.base = base
        self.kdc = kdc
        self.trust = trust
        self.listing = base / "listing.json"
        self.access_log = base / "access.log"
        self.error_log = base / "error.log"
        self.keytab = base / "http.keytab"
        self.delegated = base / "delegated"
        self._redirect_flags = {SECOND_HOST: base / "redirect",
                                SECOND_HOST_ALIAS: base / "redirect-alias"}
        self._log_start = 0
        self.process = None

    def start(self):
        os.chmod(self.base, 0o755)
        for host in (self.trust.host, SECOND_HOST, SECOND_HOST_ALIAS):
            self.kdc.add_principal(f"HTTP/{host}")
            self.kdc.export_keys(f"HTTP/{host}", self.keytab)
        shutil.chown(self.keytab, APACHE_USER)
        self.delegated.mkdir(mode=0o700)
        shutil.chown(self.delegated, APACHE_USER)
        self.serve([])
        conf = self.base / "httpd.conf"
        conf.write_text(self._config())
        _run(["apache2", "-f", str(conf), "-t"])
        self.process = subprocess.Popen(["apache2", "-f", str(conf), "-DFOREGROUND"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=_die_with_parent)
        _wait_for_port(RM_PORT, self.process, "apache2")

    def stop(self):
        _stop(self.process)
        self.process = None

    def _vhost(self, host, cert_kind, redirect, aliases=()):
        cert, key = self.trust.certs[cert_kind]
        rewrite = ""
        if redirect:
            # In a location, rewriting happens after authentication, as a ResourceManager's
            # own redirect comes after its authentication filter. The query goes along.
            rules = "".join(f"""
    RewriteCond {flag} -f
    RewriteRule ^ https://{target}:{RM_PORT}{LISTING_PATH} [R=307,L]"""
                            for target, flag in self._redirect_flags.items())
            rewrite = f"""
    RewriteEngine on{rules}"""
        server_alias = "".join(f"\n  ServerAlias {alias}" for alias in aliases)
        return f"""
<VirtualHost *:{RM_PORT}>
  ServerName {host}{server_alias}
  SSLEngine on
  SSLCertificateFile {cert}
  SSLCertificateKeyFile {key}
  Alias {LISTING_PATH} {self.listing}
  <Location {LISTING_PATH}>
    AuthType GSSAPI
    AuthName "ResourceManager"
    GssapiCredStore keytab:{self.keytab}
    GssapiAllowedMech krb5
    GssapiDelegCcacheDir {self.delegated}
    Require user {principal(USER)}{rewrite}
  </Location>
</VirtualHost>
"""

    def _config(self):
        modules = ["mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi", "ssl",
                   "alias", "rewrite"]
        loads = "".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so\n" for m in modules)
        return f"""ServerRoot {self.base}
DefaultRuntimeDir {self.base}
PidFile {self.base}/httpd.pid
Mutex file:{self.base} default
Listen {RM_PORT}
User {APACHE_USER}
Group {APACHE_USER}
ServerName {self.trust.host}
ErrorLog {self.error_log}
LogLevel info
{loads}
SSLProtocol -all +TLSv1.2 +TLSv1.3
LogFormat "%v\\t%u\\t%r\\t%>s\\t%{{Authorization}}i\\t%{{Host}}i" spnego
CustomLog {self.access_log} spnego
{self._vhost(self.trust.host, "trusted", redirect=True)}
{self._vhost(SECOND_HOST, "second-host", redirect=False, aliases=[SECOND_HOST_ALIAS])}
"""

    # What each test sets and reads.

    def serve(self, app_ids):
        self.listing.write_bytes(listing_body(app_ids))
        self.listing.chmod(0o644)

    def redirect(self, on: bool, to=SECOND_HOST):
        for target, flag in self._redirect_flags.items():
            if on and target == to:
                flag.touch()
            else:
                flag.unlink(missing_ok=True)

    def reset(self):
        """A fresh start for one test: an empty listing, no redirect, the log read from here."""
        self.serve([])
        self.redirect(False)
        self._log_start = self.access_log.stat().st_size if self.access_log.exists() else 0
        for left in self.delegated.iterdir():
            left.unlink()

    def log(self) -> list[LogEntry]:
        """The requests the server answered since the test began, in order."""
        if not self.access_log.exists():
            return []
        with self.access_log.open("rb") as f:
            f.seek(self._log_start)
            lines = f.read().decode("utf-8", "replace").splitlines()
        entries = []
        for line in lines:
            host, user, request_line, status, authorization, host_field = line.split("\t")
            entries.append(LogEntry(host, user, request_line, int(status), authorization,
                                    host_field))
        return entries


@pytest.fixture(scope="module")
def kdc(rm_trust):
    """The realm's KDC, with the principals USER and OUTSIDER (passwords USER_PASSWORD and
    OUTSIDER_PASSWORD)."""
    needs = ("krb5kdc", "MIT Kerberos is not installed (Debian packages krb5-kdc, "
             "krb5-admin-server, krb5-user)")
    with started(Kdc, "ysc-kdc-", needs) as server:
        yield server


@pytest.fixture(scope="module")
def spnego_rm_server(kdc, rm_trust):
    needs = ("apache2", "Apache httpd is not installed (Debian packages apache2-bin, "
             "libapache2-mod-auth-gssapi)")
    with started(lambda base: SpnegoRm(base, kdc, rm_trust), "ysc-httpd-", needs) as server:
        yield server


@pytest.fixture
def spnego_rm(spnego_rm_server) -> SpnegoRm:
    """The web server that asks for Kerberos, reset for this test."""
    spnego_rm_server.reset()
    return spnego_rm_server
