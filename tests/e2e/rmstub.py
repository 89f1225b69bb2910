# SPDX-License-Identifier: Apache-2.0
"""The ResourceManager stand-in for the end-to-end tests: a TLS server on the build's port
(RM_PORT, 8089 unless configured otherwise) that records every request's raw bytes and the TLS
handshake it came with, and answers with scripted bytes (status lines, header fields, gzip
bodies, redirects, stalls).

The tool trusts it the way a deployment would trust a real ResourceManager: a test CA, made
for the session, is added to a copy of the system's certificate directory, both to its CA bundle
and under its subject-hash name, and the build's ResourceManager host name is mapped to a
loopback address in /etc/hosts, and so is a second host name of the deployment, each as a DNS
would map it (hosts_entries). A build that names several ResourceManagers (RM_HOST=a,b) has each
name mapped to a loopback address of its own, 127.0.0.11 onwards, where a stand-in can listen
alone and where nftables can drop or refuse what is sent to it. The directory and the file are
bind-mounted over the real ones, which is only allowed inside the private mount namespace that
tests/run-e2e sets up.

Fixtures: `rm_trust` (session: the CA and the mounts), `rm_server` (a factory that starts a
stand-in with a chosen certificate), `rm` (a stand-in with the trusted certificate for the
ResourceManager host), `rm_listing` (rm_listing(app_ids) sets the listing it answers) and
`plain_listener` (a plain TCP port that records whether anything connected to it), and, for the
names of a build with several, `rm_hosts_file` (a name taken out of /etc/hosts) and
`rm_packet_filter` (an address whose packets to the port are dropped or refused).
"""

import atexit
import datetime
import gzip
import ipaddress
import os
import shutil
import socket
import ssl
import tempfile
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

LISTING_PATH = "/ws/v1/cluster/apps"
SYSTEM_CERT_DIR = "/etc/ssl/certs"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
HOSTS_FILE = "/etc/hosts"
# A name that is never the ResourceManager host: certificates for it must be refused.
OTHER_HOST = "other-host.invalid"
# Another host of the deployment, which resolves to a loopback address like the
# ResourceManager's: where a redirect may lead.
SECOND_HOST = "second-rm.invalid"
# Another name of SECOND_HOST, as a DNS alias (CNAME) is one: it resolves to SECOND_HOST's
# address, and the resolver gives SECOND_HOST as its canonical name.
SECOND_HOST_ALIAS = "rm-alias.invalid"
# The loopback addresses that /etc/hosts gives the stand-in names, one each, as a DNS would: each
# name's address maps back to it. The ResourceManager host of a build with one name gets
# RM_HOST_ADDRESS unless the system's own file names it already (localhost) or it is an address
# itself; a build with several gives each name its own (hosts_entries).
SECOND_HOST_ADDRESS = "127.0.0.2"
RM_HOST_ADDRESS = "127.0.0.3"
# How long the stand-in waits on a silent peer before giving up on the connection.
IDLE_LIMIT = 30


def build_setting(name, default, workdir=None) -> str:
    """A setting of the build as its cache holds it, or `default` when it holds none."""
    workdir = Path(workdir or os.environ.get("YSC_WORKDIR", "."))
    cache = workdir / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(f"{name}:"):
                return line.split("=", 1)[1]
    return default


def rm_hosts(workdir=None) -> list[str]:
    """The ResourceManager host names the build was configured with (RM_HOST in its cache), in
    the order in which the tool tries them."""
    return build_setting("RM_HOST", "localhost", workdir).split(",")


def rm_host(workdir=None) -> str:
    """The build's first ResourceManager host name: the one that a run asks first."""
    return rm_hosts(workdir)[0]


def rm_port(workdir=None) -> int:
    """The ResourceManager port the build was configured with (RM_PORT in its cache)."""
    return int(build_setting("RM_PORT", "8089", workdir))


RM_PORT = rm_port()


# ---------------------------------------------------------------------------------------------
# Certificates


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _validity(builder, expired=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        return builder.not_valid_before(now - datetime.timedelta(days=2)).not_valid_after(
            now - datetime.timedelta(days=1))
    return builder.not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(
        now + datetime.timedelta(days=1))


class Authority:
    """A CA that signs server certificates."""

    def __init__(self, common_name):
        self.key = ec.generate_private_key(ec.SECP256R1())
        builder = _validity(x509.CertificateBuilder()
                            .subject_name(_name(common_name)).issuer_name(_name(common_name))
                            .public_key(self.key.public_key())
                            .serial_number(x509.random_serial_number()))
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                          content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, encipher_only=False,
                          decipher_only=False), True)
        self.cert = builder.sign(self.key, hashes.SHA256())

    def pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, host, directory: Path, stem, expired=False, aliases=()) -> tuple[Path, Path]:
        """A server certificate for `host` and any `aliases`, valid now unless `expired`;
        returns the paths of its chain and its key."""
        key = ec.generate_private_key(ec.SECP256R1())
        try:
            alt = [x509.IPAddress(ipaddress.ip_address(host))]
        except ValueError:
            alt = [x509.DNSName(host)]
        alt += [x509.DNSName(alias) for alias in aliases]
        builder = _validity(x509.CertificateBuilder()
                            .subject_name(_name(host)).issuer_name(self.cert.subject)
                            .public_key(key.public_key())
                            .serial_number(x509.random_serial_number()), expired)
        builder = builder.add_extension(x509.SubjectAlternativeName(alt), False)
        builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), False)
        cert = builder.sign(self.key, hashes.SHA256())
        cert_path, key_path = directory / f"{stem}.crt", directory / f"{stem}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM) + self.pem())
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        return cert_path, key_path


@dataclass
class Trust:
    """What `rm_trust` set up: the host name, the trusted CA's file and the server certificates
    by kind: "trusted" (for the host, from the trusted CA), "other-host" (trusted CA, another
    name), "unknown-ca" (for the host, from a CA nobody trusts), "expired" (for the host,
    from the trusted CA, no longer valid), "second-host" (trusted CA, for SECOND_HOST and
    SECOND_HOST_ALIAS), and for each name of the build, the name itself (trusted CA, for that
    name).
    `cert_dir` is the directory mounted over the
    system's; `system_bundle` the system's own bundle, without the test CA. `hosts` are the
    build's names, `addresses` where /etc/hosts maps each of them (and SECOND_HOST), and
    `hosts_file` the file mounted over /etc/hosts."""
    host: str
    ca_file: Path
    certs: dict
    cert_dir: Path
    system_bundle: Path
    hosts: list
    addresses: dict
    hosts_file: Path


# ---------------------------------------------------------------------------------------------
# Answers


def http_answer(status_line: str, body: bytes = b"", fields=(), length=True) -> bytes:
    """Raw answer bytes: the status line as given, the fields in order, a Content-Length unless
    `length` is False, and the body."""
    head = [status_line, *fields]
    if length:
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def listing_body(app_ids) -> bytes:
    apps = ",".join(f'{{"id":"{a}","user":"u","state":"FINISHED","progress":100}}'
                    for a in app_ids)
    return f'{{"apps":{{"app":[{apps}]}}}}'.encode()


def listing_answer(app_ids, gzipped=False) -> bytes:
    body = listing_body(app_ids)
    if gzipped:
        return http_answer("HTTP/1.1 200 OK", gzip.compress(body),
                           ["Content-Type: application/json", "Content-Encoding: gzip"])
    return http_answer("HTTP/1.1 200 OK", body, ["Content-Type: application/json"])


@dataclass
class Answer:
    """Bytes to send for one request, then: "keep" the connection for the next request,
    "close" it, or "hold" it open without a word until the client goes away."""
    raw: bytes
    after: str = "keep"


@dataclass
class Handshake:
    version: str | None
    alpn: str | None
    server_name: str | None


@dataclass
class Request:
    raw: bytes

    @property
    def request_line(self) -> str:
        return self.raw.split(b"\r\n", 1)[0].decode("latin-1")

    @property
    def target(self) -> str:
        return self.request_line.split(" ")[1]

    @property
    def fields(self) -> list[tuple[str, str]]:
        lines = self.raw.decode("latin-1").split("\r\n")[1:]
        return [tuple(part.strip() for part in line.split(":", 1)) for line in lines if line]


# ---------------------------------------------------------------------------------------------
# Servers


def _listening_socket(port, address=None):
    """A socket on the loopback addresses of both families where possible: curl may try ::1
    before 127.0.0.1 for a name that maps to both. With `address`, on that one alone."""
    if address is not None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        sock.listen(16)
        sock.settimeout(0.1)
        return sock
    try:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("::", port))
    except OSError:
        # Every IPv4 address, which in the tests' network namespace are the loopback ones: the
        # stand-in names have addresses of their own (hosts_entries).
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("0.0.0.0", port))
    sock.listen(16)
    sock.settimeout(0.1)
    return sock


class _Server:
    """Accepts connections on a thread and hands each to `_serve` on a thread of its own."""

    def __init__(self, port, address=None):
        self.port = port
        self.connections = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sock = _listening_socket(port, address)
        self._threads = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._serve_closing, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve_closing(self, conn):
        try:
            self._serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def _serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self._stop.set()
        self._accepter.join()
        self._sock.close()
        for t in self._threads:
            t.join(timeout=5)


class PlainListener(_Server):
    """A plain TCP port that records what arrives on it and answers nothing."""

    def __init__(self, port):
        self.received = b""
        super().__init__(port)

    def _serve(self, conn):
        conn.settimeout(0.2)
        deadline = time.monotonic() + IDLE_LIMIT
        while not self._stop.is_set() and time.monotonic() < deadline:
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return
            with self._lock:
                self.received += data


class RmStub(_Server):
    """The TLS stand-in. `answers` are used one per request, in order; the last one is used
    again for any request beyond them. `requests` and `handshakes` record what arrived."""

    def __init__(self, cert_path, key_path, port=RM_PORT, address=None):
        self.requests: list[Request] = []
        self.handshakes: list[Handshake] = []
        self.answers: list[Answer] = [Answer(listing_answer([]))]
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(cert_path, key_path)
        # Offered so that a client announcing a protocol would show up in the handshake.
        self._tls.set_alpn_protocols(["h2", "http/1.1"])
        self._tls.sni_callback = self._note_server_name
        self._server_name = threading.local()
        super().__init__(port, address)

    def answer(self, *answers):
        """Scripts the answers: each an Answer or raw bytes (kept-alive)."""
        self.answers = [a if isinstance(a, Answer) else Answer(a) for a in answers]

    def serve_listing(self, app_ids, gzipped=False):
        self.answer(listing_answer(app_ids, gzipped))

    def run_before_answer(self, hook):
        """Runs hook() for every request once it has arrived, before it is answered: the tool
        is then waiting for the listing with its database connection idle."""
        next_answer = self._next_answer

        def hooked(request):
            hook()
            return next_answer(request)

        self._next_answer = hooked

    def _note_server_name(self, sslsock, server_name, context):
        self._server_name.value = server_name

    def _next_answer(self, request) -> Answer:
        with self._lock:
            self.requests.append(request)
            index = min(len(self.requests), len(self.answers)) - 1
            return self.answers[index]

    def _serve(self, conn):
        conn.settimeout(IDLE_LIMIT)
        # Without it, Nagle's wait for the ACK that the client delays holds back an answer's
        # last piece by some 40 ms.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._server_name.value = None
        tls = self._tls.wrap_socket(conn, server_side=True)
        with self._lock:
            self.handshakes.append(Handshake(tls.version(), tls.selected_alpn_protocol(),
                                             self._server_name.value))
        pending = b""
        while not self._stop.is_set():
            while b"\r\n\r\n" not in pending:
                data = tls.recv(65536)
                if not data:
                    return
                pending += data
            raw, pending = pending.split(b"\r\n\r\n", 1)
            answer = self._next_answer(Request(raw + b"\r\n\r\n"))
            tls.sendall(answer.raw)
            if answer.after == "close":
                return
            if answer.after == "hold":
                while tls.recv(65536):
                    pass
                return


# ---------------------------------------------------------------------------------------------
# Fixtures


def _in_private_mount_namespace() -> bool:
    """True when some ancestor process sits in another mount namespace than this one (the
    shell that ran unshare does)."""
    own = os.stat("/proc/self/ns/mnt").st_ino
    pid = os.getppid()
    while pid > 1:
        try:
            if os.stat(f"/proc/{pid}/ns/mnt").st_ino != own:
                return True
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def _require_private_mounts():
    if not _in_private_mount_namespace():
        pytest.fail("not in a private mount namespace: run the suite through tests/run-e2e")
    # Nothing mounted here may travel back to the parent namespace.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


def _bind(source: Path, target: str):
    subprocess.run(["mount", "--bind", str(source), target], check=True)


_trust = None


def _unmount_and_remove(mounted, base):
    for target in reversed(mounted):
        subprocess.run(["umount", target], check=False)
    shutil.rmtree(base, ignore_errors=True)


def _make_trust() -> Trust:
    _require_private_mounts()
    hosts = rm_hosts()
    host = hosts[0]
    base = Path(tempfile.mkdtemp(prefix="ysc-rm-pki-"))
    mounted = []
    atexit.register(_unmount_and_remove, mounted, base)
    trusted, unknown = Authority("yarn-state-cleanup test CA"), Authority("unknown test CA")
    ca_file = base / "ca.crt"
    ca_file.write_bytes(trusted.pem())
    certs = {
        "trusted": trusted.issue(host, base, "trusted"),
        "other-host": trusted.issue(OTHER_HOST, base, "other-host"),
        "unknown-ca": unknown.issue(host, base, "unknown-ca"),
        "expired": trusted.issue(host, base, "expired", expired=True),
        "second-host": trusted.issue(SECOND_HOST, base, "second-host",
                                     aliases=[SECOND_HOST_ALIAS]),
    }
    for i, name in enumerate(hosts):
        certs[name] = trusted.issue(name, base, f"host-{i}")
    system_bundle = base / "system-ca-certificates.crt"
    system_bundle.write_bytes(Path(SYSTEM_BUNDLE).read_bytes())
    # The system's certificates and links stay as they are; the test CA joins the bundle and
    # gets its subject-hash link, as update-ca-certificates would give it.
    cert_dir = base / "certs"
    shutil.copytree(SYSTEM_CERT_DIR, cert_dir, symlinks=True)
    (cert_dir / "ysc-test-ca.pem").write_bytes(trusted.pem())
    add_hash_link(cert_dir, "ysc-test-ca.pem")
    (cert_dir / "ca-certificates.crt").write_bytes(
        system_bundle.read_bytes() + b"\n" + trusted.pem())
    hosts_file = base / "hosts"
    text, addresses = hosts_entries(Path(HOSTS_FILE).read_text(), hosts)
    hosts_file.write_text(text)
    for source, target in ((cert_dir, SYSTEM_CERT_DIR), (hosts_file, HOSTS_FILE)):
        _bind(source, target)
        mounted.append(target)
    return Trust(host, ca_file, certs, cert_dir, system_bundle, hosts, addresses, hosts_file)


def hosts_entries(system: str, hosts) -> tuple[str, dict]:
    """The system's hosts file with the stand-in names added the way a DNS would have them, and
    the address each of the build's names and SECOND_HOST resolve to. Forward and reverse agree:
    each name is the first, canonical, name of a line of its own, which is what a resolver asked
    for the canonical name answers; SECOND_HOST_ALIAS is a second name on SECOND_HOST's line. With
    one name, the ResourceManager host gets RM_HOST_ADDRESS; with several, each gets an address of
    its own, 127.0.0.11 onwards, SECOND_HOST included when it is one of them; SECOND_HOST
    otherwise gets SECOND_HOST_ADDRESS. A name that the system's file has already (localhost), or
    that is an address itself, keeps the address it has. The system's entries stay as they are,
    for the other tests' sake."""
    system_addresses = {}
    for line in system.splitlines():
        fields = line.split("#", 1)[0].split()
        for name in fields[1:]:
            system_addresses.setdefault(name, fields[0])
    if len(hosts) == 1:
        own = [RM_HOST_ADDRESS]
    else:
        own = [f"127.0.0.{11 + i}" for i in range(len(hosts))]
    addresses, added = {}, {}
    for name, address in [*zip(hosts, own), (SECOND_HOST, SECOND_HOST_ADDRESS)]:
        if name in addresses:
            continue
        try:
            addresses[name] = str(ipaddress.ip_address(name.strip("[]")))
        except ValueError:
            addresses[name] = system_addresses.get(name) or added.setdefault(name, address)
    aliases = {SECOND_HOST: f"\t{SECOND_HOST_ALIAS}"}
    return (system.rstrip("\n") + "\n" + "".join(
        f"{address}\t{name}{aliases.get(name, '')}\n" for name, address in added.items()),
        addresses)


def add_hash_link(cert_dir: Path, name):
    """Links `name` in `cert_dir` under its subject hash, the name OpenSSL looks issuers up by;
    the first free sequence number is taken."""
    subject_hash = subprocess.run(
        ["openssl", "x509", "-noout", "-subject_hash", "-in", str(cert_dir / name)],
        capture_output=True, check=True, text=True).stdout.strip()
    n = 0
    while (cert_dir / f"{subject_hash}.{n}").is_symlink():
        n += 1
    (cert_dir / f"{subject_hash}.{n}").symlink_to(name)


@pytest.fixture(scope="session")
def rm_trust() -> Trust:
    """Makes the test CA trusted and the ResourceManager host resolve to a loopback address,
    by bind-mounting a CA bundle and a hosts file over the system's. Done once per process,
    however many test modules import the fixture; the mounts end with the process's mount
    namespace at the latest."""
    global _trust
    if _trust is None:
        _trust = _make_trust()
    return _trust


@pytest.fixture
def rm_server(rm_trust):
    """rm_server(kind="trusted") starts a stand-in on the build's port with that certificate; with
    `address`, listening on that address alone."""
    started = []

    def start(kind="trusted", address=None) -> RmStub:
        cert, key = rm_trust.certs[kind]
        stub = RmStub(cert, key, address=address)
        started.append(stub)
        return stub

    yield start
    for stub in started:
        stub.stop()


@pytest.fixture
def rm(rm_server) -> RmStub:
    """A stand-in with the trusted certificate for the ResourceManager host; it answers an
    empty listing until told otherwise (rm.serve_listing(ids), rm.answer(...))."""
    return rm_server()


@pytest.fixture
def rm_listing(rm):
    """rm_listing(app_ids) makes the stand-in answer with a listing of these applications."""
    return rm.serve_listing


@pytest.fixture
def plain_listener():
    """plain_listener(port) opens a plain TCP port that records what reaches it."""
    started = []

    def start(port) -> PlainListener:
        listener = PlainListener(port)
        started.append(listener)
        return listener

    yield start
    for listener in started:
        listener.stop()


@pytest.fixture
def rm_hosts_file(rm_trust):
    """rm_hosts_file.remove(name) takes the line of which the name is the canonical one out of
    /etc/hosts for this test, aliases and all, so that it no longer resolves."""
    original = rm_trust.hosts_file.read_text()

    class Edit:
        @staticmethod
        def remove(name):
            lines = rm_trust.hosts_file.read_text().splitlines(keepends=True)
            # Written in place: the mount over /etc/hosts holds this file, not its name.
            rm_trust.hosts_file.write_text(
                "".join(line for line in lines if line.split()[1:2] != [name]))

    yield Edit
    rm_trust.hosts_file.write_text(original)


@pytest.fixture
def rm_packet_filter():
    """rm_packet_filter(address, "drop") makes the address a black hole for the build's port:
    nftables, in the tests' network namespace, drops every packet sent to it, so a connection is
    never made; "reject" answers each with a TCP reset, so it is refused."""
    table = ["inet", "ysc-faults"]
    made = []

    def block(address, action):
        if not made:
            subprocess.run(["nft", "add", "table", *table], check=True)
            subprocess.run(["nft", "add", "chain", *table, "in",
                            "{ type filter hook input priority 0; }"], check=True)
            made.append(True)
        verdict = ["drop"] if action == "drop" else ["reject", "with", "tcp", "reset"]
        family = "ip6" if ":" in address else "ip"
        subprocess.run(["nft", "add", "rule", *table, "in", family, "daddr", address, "tcp",
                        "dport", str(RM_PORT), *verdict], check=True)

    yield block
    if made:
        subprocess.run(["nft", "delete", "table", *table], check=True)


def curl_check(trust: Trust, url_path=LISTING_PATH) -> subprocess.CompletedProcess:
    """Fetches from the stand-in with the curl tool: a check of the set-up by a second client."""
    return subprocess.run(["curl", "-sS", "--http1.1", "--noproxy", "*", "--max-time", "10",
                           f"https://{trust.host}:{RM_PORT}{url_path}"],
                          capture_output=True, timeout=20)
