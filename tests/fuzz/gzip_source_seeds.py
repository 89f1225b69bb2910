#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seeds of gzip_source_fuzz into tests/fuzz/gzip_source_fuzz/.

Each seed is one byte that the target reads as its settings (low four bits: piece size - 1;
bit 4: the body underneath fails at its end) followed by a coded body.
"""
import gzip
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gzip_source_fuzz")
LISTING = b'{"apps":{"app":[{"id":"application_1476912658570_0001"},{"id":"b"}]}}'


def member(data, level=6, name=None):
    if name is None:
        return gzip.compress(data, compresslevel=level, mtime=0)
    # FNAME, FCOMMENT and FHCRC set, as some servers write them.
    flags = 0x08 | 0x10 | 0x02
    head = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\xff" + name + b"\0" + b"note\0"
    head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def seeds():
    one = member(LISTING)
    yield "member", 0, one
    yield "member-in-pieces", 2, one
    yield "stored-block", 6, member(LISTING, level=0)
    yield "empty-member", 0, member(b"")
    yield "header-fields", 3, member(LISTING, name=b"apps.json")
    yield "two-members", 4, member(b'{"apps":') + member(b"null}")
    yield "many-members", 1, b"".join(member(bytes([c])) for c in b'{"apps":null}')
    yield "large-output", 15, member(b"[" + b"null," * 20000 + b"null]", level=9)
    yield "truncated-in-data", 0, one[: len(one) // 2]
    yield "truncated-in-trailer", 5, one[:-3]
    yield "truncated-header", 0, one[:5]
    crc = bytearray(one)
    crc[-8] ^= 0xFF
    yield "corrupt-crc", 0, bytes(crc)
    size = bytearray(one)
    size[-1] ^= 0x01
    yield "corrupt-size", 7, bytes(size)
    yield "garbage-after-member", 0, one + b"garbage"
    yield "not-gzip", 0, LISTING
    yield "zlib-not-gzip", 0, zlib.compress(LISTING)
    yield "reset-after-member", 16, one
    yield "reset-inside-member", 16 | 3, one[:20]


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, settings, coded in seeds():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(bytes([settings]) + coded)


if __name__ == "__main__":
    main()
