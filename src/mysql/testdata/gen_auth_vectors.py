#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the expected values that src/mysql/auth_test.cpp holds.

Run with Debian's /usr/bin/python3 (python3-pymysql, python3-nacl, python3-cryptography). The
caching_sha2 scramble and the XOR-ed plaintext of the RSA path come from PyMySQL's own auth code;
the ed25519 signature is computed here from its definition, with scalar arithmetic in Python
integers and only the base-point multiplication taken from libsodium (through PyNaCl), then
checked with an ordinary Ed25519 verifier and compared with PyMySQL's client_ed25519 response.
The public keys are checked against what `SELECT ed25519_password(...)` returned on MariaDB 10.11
with the auth_ed25519 plugin loaded.

parsec's key comes from hashlib's PBKDF2 with HMAC-SHA-512; the signature from PyNaCl, checked
against python3-cryptography's Ed25519 (both are RFC 8032's deterministic signatures) and with a
verifier. The salts and public keys of the first two cases are what MariaDB 11.8 stored in
mysql.global_priv for `IDENTIFIED VIA parsec USING PASSWORD(...)`, as
'P0:' base64(salt) ':' base64(public key).
"""
import base64
import hashlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from nacl import bindings
from nacl.signing import SigningKey, VerifyKey
from pymysql import _auth

# Order of the ed25519 base point.
L = 2**252 + 27742317777372353535851937790883648493

SHA2_CASES = [
    ("", "000102030405060708090a0b0c0d0e0f10111213"),
    ("secret", "3d1f5a6b0c7e22415566778899aabbccddeeff10"),
    ("p\u00e4ssw\u00f6rd", "7f00ff01fe02fd03fc04fb05fa06f907f808f709"),
    ("x" * 300, "0a1b2c3d4e5f60718293a4b5c6d7e8f901122334"),
]

# A 2048-bit key takes at most 214 bytes under OAEP with SHA-1: the longest password is 213 bytes.
RSA_CASES = SHA2_CASES[:3] + [("x" * 213, "0a1b2c3d4e5f60718293a4b5c6d7e8f901122334")]

# (password, base64 of A as the server's ed25519_password() returns it, or None when not asked)
ED25519_CASES = [
    ("secret", "ZIgUREUg5PVgQ6LskhXmO+eZLS0nC8be6HPjYWR4YJY"),
    ("foo", "vubFBzIrapbfHct1/J72dnUryz5VS7lA6XHH8sIx4TI"),
    ("foo bar", "Y5fV74JAVRMOK2cdnUsYS+WW9sXaaL/o+6WGKOgqnzc"),
    ("foobar", "qv2mG6HWCuy32Slb5xhV4THStewNz2VINVPbgk+XAJ8"),
    ("", "4LH+dBF+G5W2CKTyId8xR3SyDqZoQjUNUVNxx8aWbG4"),
    ("p\u00e4ssw\u00f6rd" * 20, None),
]
ED25519_NONCE = bytes(range(0x40, 0x60))

# (password, iteration factor, base64 salt, base64 public key as stored, or None when not asked)
PARSEC_CASES = [
    ("secret", 0, "hfQFwl4IywCAQklQxlVF1QtM", "MdVlpBQUL9tQjNePf7djOCleE49meEhe1iC5LEzX5Yk"),
    ("", 0, "cjQN1SexSKxpLlw4y/fOaaW8", "HguSvzsNwab1ACVl/uLHJLDMctcpTmg7hJrZGpardyM"),
    ("p\u00e4ssw\u00f6rd" * 20, 2, "AAECAwQFBgcICQoLDA0ODxAR", None),
]
PARSEC_SERVER_SCRAMBLE = bytes(range(0x80, 0xA0))
PARSEC_CLIENT_SCRAMBLE = bytes(range(0xC0, 0xE0))


def scalar(b):
    return int.from_bytes(b, "little")


def point(s):
    return bindings.crypto_scalarmult_ed25519_base_noclamp((s % L).to_bytes(32, "little"))


def sign_ed25519(password, msg):
    az = hashlib.sha512(password).digest()
    a = bytearray(az[:32])
    a[0] &= 248
    a[31] &= 127
    a[31] |= 64
    a = scalar(a)
    A = point(a)
    r = scalar(hashlib.sha512(az[32:] + msg).digest()) % L
    R = point(r)
    k = scalar(hashlib.sha512(R + A + msg).digest()) % L
    S = (r + k * a) % L
    return A, R + S.to_bytes(32, "little")


def b64decode(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def sign_parsec(password, factor, salt, server, client):
    seed = hashlib.pbkdf2_hmac("sha512", password, salt, 1024 << factor, 32)
    key = SigningKey(seed)
    sig = key.sign(server + client).signature
    assert sig == Ed25519PrivateKey.from_private_bytes(seed).sign(server + client)
    key.verify_key.verify(server + client, sig)
    return key.verify_key.encode(), client + sig


def main():
    print("// caching_sha2: password, nonce, expected scramble")
    for pw, nonce in SHA2_CASES:
        out = _auth.scramble_caching_sha2(pw.encode(), bytes.fromhex(nonce))
        print(f'{{"{pw if len(pw) < 20 else f"x*{len(pw)}"}", "{nonce}", "{out.hex()}"}},')
    print("// RSA: password, nonce, expected plaintext before RSA")
    for pw, nonce in RSA_CASES:
        out = _auth._xor_password(pw.encode() + b"\0", bytes.fromhex(nonce))
        print(f'{{"{pw if len(pw) < 20 else f"x*{len(pw)}"}", "{nonce}", "{out.hex()}"}},')
    print(f"// ed25519 nonce {ED25519_NONCE.hex()}: password, public key, signature")
    for pw, stored in ED25519_CASES:
        A, sig = sign_ed25519(pw.encode(), ED25519_NONCE)
        VerifyKey(A).verify(ED25519_NONCE, sig)
        assert sig == _auth.ed25519_password(pw.encode(), ED25519_NONCE), pw
        b64 = base64.b64encode(A).decode().rstrip("=")
        assert stored is None or stored == b64, (pw, b64)
        print(f'{{"{pw[:12]}", "{b64}", "{sig.hex()}"}},')
    print(f"// parsec, server scramble {PARSEC_SERVER_SCRAMBLE.hex()}, client scramble "
          f"{PARSEC_CLIENT_SCRAMBLE.hex()}: password, factor, salt, public key, response")
    for pw, factor, salt, stored in PARSEC_CASES:
        salt_bytes = b64decode(salt)
        key, response = sign_parsec(pw.encode(), factor, salt_bytes, PARSEC_SERVER_SCRAMBLE,
                                    PARSEC_CLIENT_SCRAMBLE)
        b64 = base64.b64encode(key).decode().rstrip("=")
        assert stored is None or stored == b64, (pw, b64)
        print(f'{{"{pw[:12]}", {factor}, "{salt_bytes.hex()}", "{b64}", "{response.hex()}"}},')


if __name__ == "__main__":
    main()
