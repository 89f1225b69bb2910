#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus of the packet_fuzz target into tests/fuzz/packet_fuzz/.

Run from anywhere with Debian's interpreter:

    /usr/bin/python3 src/mysql/testdata/gen_fuzz_seeds.py

It replaces the files named *.seed there and leaves any others alone. The output does not change
from run to run, so a diff of tests/fuzz/packet_fuzz/ after a run shows what a change here did.

The fuzz target writes its whole input into a socket as the server's side of one session and
then ends the stream; the client logs in as "u" with password "pw", reads max_allowed_packet,
pings, prepares one statement with one parameter and executes it once. So each seed is the byte
stream a server would send in that session, every packet framed with its 3-byte length and
sequence id, with the client's own packets counted in the sequence but not written. The first
byte of the input, the low byte of the greeting's length, also picks how the client runs: bit 0
set, over a UNIX socket (full caching_sha2_password authentication sends the password plainly);
bit 1 set, with a value long enough to go ahead as COM_STMT_SEND_LONG_DATA. The greeting's server
version is padded to give each seed the bits it needs.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "fuzz",
                   "packet_fuzz")

NONCE = b"0123456789abcdefghij"
NONCE32 = b"0123456789abcdef0123456789abcdef"
# parsec's ext-salt: PBKDF2, factor 0 (1024 iterations), an 18-byte salt.
PARSEC_SALT = b"P\x00" + bytes(range(18))

# Capabilities: long password, long flag, connect with db, local files, 4.1 protocol,
# transactions, secure connection, multi results, plugin auth, connect attributes, lenenc data.
CAPS = 0x1 | 0x4 | 0x8 | 0x80 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x80000 | 0x100000 | 0x200000
PROTOCOL_41 = 0x200
PLUGIN_AUTH = 0x80000
MORE_RESULTS = 0x0008

# Any RSA public key will do: the client only encrypts with it.
PUBLIC_KEY = b"""-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAv/gPBLQNTyWNsPuckGDD
3lART3gfXY8s6HOveEvtmyIDERVWeDQey+EtPC6x9mytm4fWEpEoi8a7TuR0bzml
DBl4+pbso8WcObZmAhTNdE5Z20EiVkWW2aLpfrrBeh9CmXBwSJ3sgp9wPTDEK+JX
hVsRPqMhMfTvq17M/0yt1uVZ8XP0sDQ9RYPJo8DpdDiZbcJlmBvcT91rckSfI8au
eSXkq5QZfwDfIGM+t0BshjaIr9VheDlYrPXyn61+bN6OPzrUVPyTjw0/4Z2zTBaq
GunsxtRbcdBG9Bvcxg3e903fgQbMxAZ5EnQPg+S4i9G3by4YXPBJ79gigI1ph0SD
KQIDAQAB
-----END PUBLIC KEY-----
"""


def lenenc(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_str(s):
    return lenenc(len(s)) + s


def ok(status=2, affected=0):
    return b"\x00" + lenenc(affected) + lenenc(0) + struct.pack("<HH", status, 0)


def eof(status=2):
    return b"\xfe" + struct.pack("<HH", 0, status)


def err(code, state, message):
    return b"\xff" + struct.pack("<H", code) + (b"#" + state if state else b"") + message


def column(name=b"c"):
    return (lenenc_str(b"def") + lenenc_str(b"") + lenenc_str(b"t") + lenenc_str(b"t") +
            lenenc_str(name) + lenenc_str(name) + b"\x0c" + struct.pack("<HIBHB", 45, 255, 253,
                                                                          0, 0) + b"\x00\x00")


def greeting(method, caps, version, nonce=NONCE, protocol=10):
    p = bytes([protocol]) + version + b"\x00" + struct.pack("<I", 7) + nonce[:8] + b"\x00"
    p += struct.pack("<HBHH", caps & 0xFFFF, 45, 2, caps >> 16)
    p += bytes([len(nonce) + 1]) + b"\x00" * 10 + nonce[8:] + b"\x00"
    if caps & PLUGIN_AUTH:
        p += method + b"\x00"
    return p


class Session:
    """The server's side of one session, packet by packet."""

    def __init__(self, unix=False, long_value=False, check_status=False):
        self.unix = unix
        self.long_value = long_value
        self.check_status = check_status
        self.out = b""
        self.seq = 0

    def send(self, payload):
        self.out += struct.pack("<I", len(payload))[:3] + bytes([self.seq & 0xFF]) + payload
        self.seq += 1
        return self

    def client(self, packets=1):
        """The client writes `packets` packets here, which the sequence counts."""
        self.seq += packets
        return self

    def command(self):
        """The client starts a command: the sequence restarts, and its packet takes id 0."""
        self.seq = 1
        return self

    def greet(self, method=b"caching_sha2_password", caps=CAPS, nonce=NONCE, protocol=10):
        want = (1 if self.unix else 0) | (2 if self.long_value else 0) | (
            4 if self.check_status else 0)
        version = b"8.0.99-seed"
        while len(greeting(method, caps, version, nonce, protocol)) & 7 != want:
            version += b"x"
        self.seq = 0
        self.send(greeting(method, caps, version, nonce, protocol))
        return self.client()  # the login packet

    def result(self, value, columns=1):
        self.send(lenenc(columns))
        for i in range(columns):
            self.send(column(b"c%d" % i))
        self.send(eof())
        self.send(b"\xfb" if value is None else lenenc_str(value))
        return self.send(eof())

    def max_allowed(self, value=b"4194304"):
        return self.command().result(value)

    def ping(self):
        return self.command().send(ok())

    def prepare(self, stmt_id=1, params=1, columns=0):
        self.command().send(b"\x00" + struct.pack("<IHHBH", stmt_id, columns, params, 0, 0))
        for _ in range(params):
            self.send(column(b"?"))
        if params:
            self.send(eof())
        for i in range(columns):
            self.send(column(b"c%d" % i))
        if columns:
            self.send(eof())
        return self

    def after_login(self, max_allowed=b"4194304"):
        return self.max_allowed(max_allowed).ping().prepare()

    def execute(self, *answers):
        self.command()
        for a in answers:
            self.send(a)
        return self


def fast(s):
    return s.send(b"\x01\x03").send(ok())


def logged_in(unix=False, long_value=False, max_allowed=b"4194304", check_status=False):
    return fast(Session(unix, long_value, check_status).greet()).after_login(max_allowed)


def binary_result():
    s = Session().greet()
    fast(s).after_login().command()
    s.send(b"\x01").send(column()).send(eof())
    s.send(b"\x00\x00" + lenenc_str(b"row one"))
    s.send(b"\x00\x04")  # the one column NULL
    return s.send(eof())


def seeds():
    yield "login-caching-sha2-fast-tcp", logged_in().execute(ok(affected=1))
    yield "login-caching-sha2-fast-unix", logged_in(unix=True).execute(ok())
    s = Session(unix=True).greet().send(b"\x01\x04").client().send(ok())
    yield "login-caching-sha2-full-unix", s.after_login().execute(ok())
    s = Session().greet().send(b"\x01\x04").client().send(b"\x01" + PUBLIC_KEY).client().send(ok())
    yield "login-caching-sha2-full-tcp-rsa", s.after_login().execute(ok())
    s = Session().greet(b"sha256_password").send(b"\x01" + PUBLIC_KEY).client().send(ok())
    yield "login-sha256-rsa", s.after_login().execute(ok())
    s = Session().greet(b"client_ed25519").send(ok())
    yield "login-ed25519", s.after_login().execute(ok())
    s = Session().greet().send(b"\xfeclient_ed25519\x00" + NONCE32).client().send(ok())
    yield "switch-to-ed25519", s.after_login().execute(ok())
    s = Session().greet().send(b"\xfeparsec\x00" + NONCE32).client()
    s.send(b"\x01" + PARSEC_SALT).client().send(ok())
    yield "switch-to-parsec", s.after_login().execute(ok())
    s = Session().greet().send(b"\xfeparsec\x00" + NONCE32).client()
    yield "switch-to-parsec-bare-salt", s.send(PARSEC_SALT).client().send(ok()).after_login()
    s = Session().greet(b"parsec", nonce=NONCE32).send(b"\x01" + PARSEC_SALT).client().send(ok())
    yield "login-parsec", s.after_login()
    s = Session().greet().send(b"\xfeparsec\x00" + NONCE32).client()
    s.send(b"\x01P\x0b" + PARSEC_SALT[2:]).client().send(ok())
    yield "parsec-too-many-iterations", s
    s = Session().greet().send(b"\xfeparsec\x00" + NONCE32).client()
    s.send(b"\x01" + PARSEC_SALT).client().send(err(1045, b"28000", b"Access denied"))
    yield "parsec-refused", s
    s = Session(unix=True).greet(b"sha256_password")
    s.send(b"\xfecaching_sha2_password\x00" + b"ABCDEFGHIJKLMNOPQRST\x00").client()
    yield "switch-to-caching-sha2", fast(s).after_login().execute(ok())
    s = Session().greet().send(b"\xfesha256_password\x00ABCDEFGHIJKLMNOPQRST\x00").client()
    s.send(b"\x01" + PUBLIC_KEY).client().send(ok())
    yield "switch-to-sha256-rsa", s.after_login().execute(ok())
    for method in (b"mysql_native_password", b"mysql_clear_password", b"mysql_old_password",
                   b"dialog"):
        yield "refused-greeting-" + method.decode(), Session().greet(method).send(ok())
    yield "refused-no-plugin-auth", Session().greet(caps=CAPS & ~PLUGIN_AUTH).send(ok())
    for method in (b"mysql_native_password", b"mysql_clear_password"):
        s = Session().greet().send(b"\xfe" + method + b"\x00" + NONCE + b"\x00")
        yield "refused-switch-" + method.decode(), s.send(ok())
    yield "refused-switch-bare", Session().greet().send(b"\xfe").send(ok())
    yield "refused-old-protocol", Session().greet(protocol=9)
    yield "refused-no-41", Session().greet(caps=CAPS & ~PROTOCOL_41)
    yield "error-greeting", Session().send(err(1040, b"", b"Too many connections"))
    yield "error-login", Session().greet().send(err(1045, b"28000", b"Access denied"))
    yield "error-unknown-database", Session().greet().send(err(1049, b"42000",
                                                                b"Unknown database 'mirn'"))
    s = fast(Session().greet()).command().send(err(1227, b"42000", b"Access denied"))
    yield "error-max-allowed-query", s
    for value in (None, b"16M", b"0", b"-9223372036854775808", b"+1024",
                  b"18446744073709551615"):
        name = "null" if value is None else value.decode().replace("+", "plus")
        yield "max-allowed-" + name, fast(Session().greet()).max_allowed(value).ping()
    s = fast(Session().greet()).max_allowed().command().send(err(1158, b"08S01", b"Got an error"))
    yield "error-ping", s
    s = fast(Session().greet()).max_allowed().ping().command()
    yield "error-prepare", s.send(err(1146, b"42S02", b"Table 'mirn.t' doesn't exist"))
    yield "error-execute", logged_in().execute(err(1205, b"HY000", b"Lock wait timeout exceeded"))
    yield "error-execute-no-state", logged_in().execute(err(1290, b"", b"read only"))
    s = logged_in().execute(b"\xfb/etc/passwd").client().send(ok())
    yield "local-file-refused", s
    s = logged_in().execute(b"\xfb/etc/passwd").client().send(err(1148, b"42000", b"not allowed"))
    yield "local-file-then-error", s
    yield "execute-more-results", logged_in().execute(ok(status=2 | MORE_RESULTS), ok())
    yield "execute-binary-rows", binary_result()
    s = fast(Session().greet()).max_allowed().ping().prepare(stmt_id=7, params=1, columns=2)
    yield "prepare-with-columns", s.execute(ok())
    s = fast(Session().greet()).max_allowed().ping().prepare(params=2)
    yield "prepare-two-parameters", s
    s = logged_in(long_value=True, max_allowed=b"100")
    yield "execute-long-data", s.execute(ok())
    s = logged_in(unix=True, long_value=True, max_allowed=b"1025")
    yield "execute-long-data-one-piece", s.execute(ok())
    # With the status check on: a transaction left open by an execution, or by the login.
    yield "status-checked", logged_in(check_status=True).execute(ok())
    yield "status-refused-execute", logged_in(check_status=True).execute(ok(status=3))
    s = Session(check_status=True).greet().send(b"\x01\x03").send(ok(status=1))
    yield "status-refused-login", s.after_login()


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        if name.endswith(".seed"):
            os.remove(os.path.join(OUT, name))
    for name, session in seeds():
        with open(os.path.join(OUT, name + ".seed"), "wb") as f:
            f.write(session.out)


if __name__ == "__main__":
    main()
