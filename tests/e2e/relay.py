# SPDX-License-Identifier: Apache-2.0
"""A recording, fault-injecting relay between the tool and the test MariaDB server.

The relay listens where the tool looks for its database (a UNIX socket path that the test
passes as -socket, and TCP port 3306 on both loopback addresses) and passes every packet on
to the server's own socket. It rewrites one thing: the authentication method that the
server's greeting names (and, on request, capability bits of the greeting), so that one
real server can stand in for servers with other defaults. It can also play
caching_sha2_password accounts, which MariaDB does not have (see Relay.caching_sha2_accounts).
It records every packet in both directions so that tests can check what the tool sent, and it
can drop, stall or delay the connection at a chosen command to show how the tool copes with a
broken server.

Packets are relayed whole: a packet is forwarded only once all of it has arrived, which is
what lets a fault act on exactly one command.
"""

import errno
import os
import selectors
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

from pymysql._auth import scramble_caching_sha2, scramble_native_password

# Client/server protocol constants the tests look at.
COM_QUIT = 0x01
COM_QUERY = 0x03
COM_PING = 0x0E
COM_STMT_PREPARE = 0x16
COM_STMT_EXECUTE = 0x17
COM_STMT_SEND_LONG_DATA = 0x18
COM_STMT_CLOSE = 0x19

CLIENT_LONG_PASSWORD = 1 << 0
CLIENT_FOUND_ROWS = 1 << 1
CLIENT_LONG_FLAG = 1 << 2
CLIENT_CONNECT_WITH_DB = 1 << 3
CLIENT_COMPRESS = 1 << 5
CLIENT_LOCAL_FILES = 1 << 7
CLIENT_PROTOCOL_41 = 1 << 9
CLIENT_SSL = 1 << 11
CLIENT_TRANSACTIONS = 1 << 13
CLIENT_SECURE_CONNECTION = 1 << 15
CLIENT_MULTI_STATEMENTS = 1 << 16
CLIENT_MULTI_RESULTS = 1 << 17
CLIENT_PLUGIN_AUTH = 1 << 19
CLIENT_CONNECT_ATTRS = 1 << 20
CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA = 1 << 21

CACHING_SHA2 = b"caching_sha2_password"
NATIVE = b"mysql_native_password"
# caching_sha2_password's auth-more-data packet: fast authentication succeeded.
FAST_AUTH_OK = b"\x01\x03"

MAX_PACKET = 0xFFFFFF
_HEADER = 4
# Bounds that keep a misbehaving client from growing the relay without limit.
_MAX_BUFFERED = 2 * (MAX_PACKET + _HEADER)
_MAX_CONNECTIONS = 32
_POLL = 0.05


# ---------------------------------------------------------------------------------------------
# Packet parsing


def _lenenc_int(data, i):
    first = data[i]
    if first < 0xFB:
        return first, i + 1
    if first == 0xFC:
        return struct.unpack_from("<H", data, i + 1)[0], i + 3
    if first == 0xFD:
        return int.from_bytes(data[i + 1 : i + 4], "little"), i + 4
    if first == 0xFE:
        return struct.unpack_from("<Q", data, i + 1)[0], i + 9
    raise ValueError(f"bad length-encoded integer 0x{first:02x} at {i}")


def _lenenc_bytes(data, i):
    n, i = _lenenc_int(data, i)
    if i + n > len(data):
        raise ValueError("length-encoded string runs past the packet")
    return bytes(data[i : i + n]), i + n


def _cstring(data, i):
    end = data.index(0, i)
    return bytes(data[i:end]), end + 1


@dataclass
class Greeting:
    protocol: int
    server_version: bytes
    capabilities: int
    scramble: bytes
    plugin: bytes
    plugin_offset: int


def parse_greeting(payload):
    """Splits a protocol-10 greeting; `scramble` is the full 20-byte nonce."""
    p = bytes(payload)
    if p[0] != 10:
        raise ValueError(f"not a protocol-10 greeting: {p[:1]!r}")
    version, i = _cstring(p, 1)
    i += 4  # connection id
    part1 = p[i : i + 8]
    i += 8 + 1  # filler
    caps_lo = struct.unpack_from("<H", p, i)[0]
    i += 2 + 1 + 2  # capabilities, collation, status
    caps_hi = struct.unpack_from("<H", p, i)[0]
    i += 2
    auth_len = p[i]
    i += 1 + 10  # reserved (MariaDB keeps its extended capabilities in the last four)
    part2_len = max(13, auth_len - 8)
    part2 = p[i : i + part2_len]
    i += part2_len
    plugin = p[i:].split(b"\0", 1)[0]
    return Greeting(10, version, caps_lo | caps_hi << 16, part1 + part2.rstrip(b"\0"), plugin, i)


def rewrite_greeting(payload, plugin=None, clear_caps=0):
    """The greeting with its method name replaced and the given capability bits cleared."""
    g = parse_greeting(payload)
    p = bytearray(payload)
    if clear_caps:
        caps = g.capabilities & ~clear_caps
        i = 1 + len(g.server_version) + 1 + 4 + 8 + 1
        struct.pack_into("<H", p, i, caps & 0xFFFF)
        struct.pack_into("<H", p, i + 5, caps >> 16)
    if plugin is not None:
        p = p[: g.plugin_offset] + plugin.encode() + b"\0"
    return bytes(p)


@dataclass
class Login:
    capabilities: int
    max_packet: int
    collation: int
    filler: bytes
    user: bytes
    auth_response: bytes
    database: bytes | None
    plugin: bytes | None
    attributes: dict | None
    trailing: bytes


def parse_login(payload):
    """Splits a 4.1 handshake response field by field, following its own capability bits."""
    p = bytes(payload)
    caps, max_packet = struct.unpack_from("<II", p, 0)
    collation = p[8]
    filler = p[9:32]
    user, i = _cstring(p, 32)
    if caps & CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA:
        auth, i = _lenenc_bytes(p, i)
    elif caps & CLIENT_SECURE_CONNECTION:
        n = p[i]
        auth, i = p[i + 1 : i + 1 + n], i + 1 + n
    else:
        auth, i = _cstring(p, i)
    database = plugin = attributes = None
    if caps & CLIENT_CONNECT_WITH_DB:
        database, i = _cstring(p, i)
    if caps & CLIENT_PLUGIN_AUTH:
        plugin, i = _cstring(p, i)
    if caps & CLIENT_CONNECT_ATTRS:
        total, i = _lenenc_int(p, i)
        end = i + total
        attributes = {}
        while i < end:
            key, i = _lenenc_bytes(p, i)
            value, i = _lenenc_bytes(p, i)
            attributes[key.decode()] = value.decode()
        if i != end:
            raise ValueError("connection attributes overrun their length")
    return Login(caps, max_packet, collation, filler, user, auth, database, plugin, attributes,
                 p[i:])


def replace_login_auth(payload, response, plugin):
    """The login with its first response and method name replaced; the rest stays as it was.
    Only for responses under 251 bytes, whose length takes one byte in either encoding."""
    login = parse_login(payload)
    if len(login.auth_response) >= 251 or len(response) >= 251:
        raise ValueError("response too long to replace in place")
    p = bytes(payload)
    start = 32 + len(login.user) + 1
    rest = p[start + 1 + len(login.auth_response) :]
    database, rest = rest.split(b"\0", 1)
    _, attributes = rest.split(b"\0", 1)
    return p[:start] + bytes([len(response)]) + response + database + b"\0" + plugin + b"\0" + (
        attributes)


def access_denied(user):
    """MariaDB's error packet for a refused login with a password."""
    message = f"Access denied for user '{user}'@'localhost' (using password: YES)".encode()
    return b"\xff" + struct.pack("<H", 1045) + b"#28000" + message


@dataclass
class Execute:
    stmt_id: int
    flags: int
    iterations: int
    null_bitmap: bytes
    new_params_bound: int
    types: list
    values: bytes


def parse_execute(payload, params=1):
    """Splits COM_STMT_EXECUTE for a statement with `params` parameters."""
    p = bytes(payload)
    if p[0] != COM_STMT_EXECUTE:
        raise ValueError("not COM_STMT_EXECUTE")
    stmt_id, flags, iterations = struct.unpack_from("<IBI", p, 1)
    i = 10
    nb = (params + 7) // 8
    bitmap = p[i : i + nb]
    i += nb
    bound = p[i]
    i += 1
    types = []
    if bound:
        for _ in range(params):
            types.append(struct.unpack_from("<H", p, i)[0])
            i += 2
    return Execute(stmt_id, flags, iterations, bitmap, bound, types, p[i:])


def prepare_ok_stmt_id(payload):
    """The statement id of a COM_STMT_PREPARE_OK answer, or None for any other answer."""
    if not payload or payload[0] != 0:
        return None
    return struct.unpack_from("<I", payload, 1)[0]


# ---------------------------------------------------------------------------------------------
# Faults


@dataclass
class Fault:
    """What to do when the `nth` client command with first byte `command` arrives.

    action: "close" drops both sides without forwarding the command; "stall" forwards
    nothing more either way and keeps the sockets open; "delay" forwards it after `seconds`.
    Commands are counted over all connections of the relay.
    """

    action: str
    command: int
    nth: int = 1
    seconds: float = 0.0
    seen: int = 0
    fired: bool = False


# ---------------------------------------------------------------------------------------------
# Connections


@dataclass
class Packet:
    source: str  # "client" or "server"
    seq: int
    payload: bytes


@dataclass
class RelayConnection:
    transport: str  # "unix" or "tcp"
    greeting_original: bytes | None = None
    greeting_sent: bytes | None = None
    packets: list = field(default_factory=list)
    dropped_by_fault: str | None = None
    client_closed: bool = False

    def client_packets(self):
        return [p for p in self.packets if p.source == "client"]

    @property
    def login(self):
        """The client's first packet, the handshake response, or None if it sent none."""
        packets = self.client_packets()
        return packets[0].payload if packets else None

    def commands(self):
        """The payloads of the client's commands: every client packet that starts a sequence."""
        return [p.payload for p in self.client_packets()[1:] if p.seq == 0]

    def exchanges(self):
        """(command, [server answer packets]) pairs in order."""
        result = []
        seen_login = False
        for p in self.packets:
            if p.source == "client":
                if seen_login and p.seq == 0:
                    result.append((p.payload, []))
                seen_login = True
            elif result:
                result[-1][1].append(p.payload)
        return result


class _Pipe:
    """Relays one accepted client to the server, packet by packet."""

    def __init__(self, relay, client, transport):
        self.relay = relay
        self.client = client
        self.record = RelayConnection(transport)
        self.server = None
        self.buffers = {"client": bytearray(), "server": bytearray()}
        self.client_count = 0
        self.stalled = False
        # Set while the server's answer to a login passed on for a played caching_sha2_password
        # account is awaited.
        self.played_login = False

    def run(self):
        try:
            if self.relay.silent:
                self._hold()
                return
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.connect(self.relay.upstream)
            self._pump()
        except OSError:
            pass
        finally:
            for s in (self.client, self.server):
                if s is not None:
                    s.close()

    def _hold(self):
        # Accepts and never answers, as a hung server does; ends at relay shutdown or when
        # the client goes away.
        while not self.relay.stopping.is_set():
            readable = selectors.DefaultSelector()
            readable.register(self.client, selectors.EVENT_READ)
            events = readable.select(_POLL)
            readable.close()
            if events and not self.client.recv(65536):
                self.record.client_closed = True
                return

    def _pump(self):
        sel = selectors.DefaultSelector()
        sel.register(self.client, selectors.EVENT_READ, "client")
        sel.register(self.server, selectors.EVENT_READ, "server")
        try:
            while not self.relay.stopping.is_set():
                for key, _ in sel.select(_POLL):
                    data = key.fileobj.recv(65536)
                    if not data:
                        if key.data == "client":
                            self.record.client_closed = True
                        return
                    if self.stalled:
                        continue
                    buf = self.buffers[key.data]
                    buf += data
                    if len(buf) > _MAX_BUFFERED:
                        return
                    if not self._drain(key.data):
                        return
        finally:
            sel.close()

    def _drain(self, source):
        """Forwards every complete packet from `source`; False ends the connection."""
        buf = self.buffers[source]
        while len(buf) >= _HEADER and not self.stalled:
            length = int.from_bytes(buf[:3], "little")
            if len(buf) < _HEADER + length:
                break
            seq = buf[3]
            payload = bytes(buf[_HEADER : _HEADER + length])
            del buf[: _HEADER + length]
            if source == "server":
                payload = self._from_server(payload)
                if self.played_login:
                    # The server's answer to the rewritten login; the account's own method
                    # says fast authentication succeeded before the OK.
                    self.played_login = False
                    if payload[:1] == b"\x00":
                        self._record(Packet("server", seq, FAST_AUTH_OK))
                        self.client.sendall(_frame(seq, FAST_AUTH_OK))
                        seq += 1
                self._record(Packet("server", seq, payload))
                self.client.sendall(_frame(seq, payload))
            else:
                self._record(Packet("client", seq, payload))
                if not self._from_client(seq, payload):
                    return False
        return True

    def _from_server(self, payload):
        if self.record.greeting_original is not None:
            return payload
        self.record.greeting_original = payload
        relay = self.relay
        if payload[:1] == b"\x0a" and (relay.greeting_plugin or relay.greeting_clear_caps):
            payload = rewrite_greeting(payload, relay.greeting_plugin, relay.greeting_clear_caps)
        self.record.greeting_sent = payload
        return payload

    def _from_client(self, seq, payload):
        self.client_count += 1
        if self.client_count == 1:
            payload = self._play_caching_sha2(seq, payload)
            if payload is None:
                return False
        limit = self.relay.close_after_client_packets
        if limit is not None and self.client_count > limit:
            self.record.dropped_by_fault = f"after {limit} client packets"
            return False
        fault = self.relay._match_fault(seq, payload, self.client_count)
        if fault is not None:
            self.record.dropped_by_fault = fault.action
            if fault.action == "close":
                return False
            if fault.action == "stall":
                self.stalled = True
                return True
            time.sleep(fault.seconds)
        self.server.sendall(_frame(seq, payload))
        return True

    def _play_caching_sha2(self, seq, login_payload):
        """The login as it goes on to the server. For a played caching_sha2_password account,
        the first response must be that method's scramble of the greeting's nonce; it goes on
        as the mysql_native_password login of the server's account. None: refused here."""
        login = parse_login(login_payload)
        password = self.relay.caching_sha2_accounts.get(login.user.decode(errors="replace"))
        if password is None:
            return login_payload
        scramble = parse_greeting(self.record.greeting_sent).scramble
        if (login.plugin != CACHING_SHA2
                or login.auth_response != scramble_caching_sha2(password.encode(), scramble)):
            denied = access_denied(login.user.decode(errors="replace"))
            self._record(Packet("server", seq + 1, denied))
            self.client.sendall(_frame(seq + 1, denied))
            return None
        self.played_login = True
        return replace_login_auth(login_payload,
                                  scramble_native_password(password.encode(), scramble), NATIVE)

    def _record(self, packet):
        with self.relay.lock:
            self.record.packets.append(packet)


def _frame(seq, payload):
    if len(payload) > MAX_PACKET:
        raise ValueError("payload too long for one packet")
    return len(payload).to_bytes(3, "little") + bytes([seq]) + payload


# Who listens on TCP port 3306 in this process's network namespace: a relay, or a test server
# started with TCP. The tool looks for its database at localhost:3306, so only one of them can be
# there at a time; a newcomer claims the port, and a server holding it gives it up first (it
# restarts on its socket alone). A running relay cannot give it up.
_port_holder = None


def claim_tcp_port(holder):
    """Makes `holder` the one that listens on port 3306, after the current holder let go."""
    global _port_holder
    if _port_holder is not None and _port_holder is not holder:
        _port_holder.release_tcp_port()
    _port_holder = holder


def free_tcp_port(holder):
    """Called by `holder` once it no longer listens on port 3306."""
    global _port_holder
    if _port_holder is holder:
        _port_holder = None


class Relay:
    """See the module comment. Configure the public attributes before the tool connects."""

    def __init__(self, upstream, socket_path, tcp_port=3306, tcp_hosts=("127.0.0.1", "::1")):
        self.upstream = upstream
        self.socket_path = socket_path
        self.tcp_port = tcp_port
        self.tcp_hosts = tcp_hosts
        # None leaves the server's choice (mysql_native_password for MariaDB).
        self.greeting_plugin = "client_ed25519"
        self.greeting_clear_caps = 0
        # Accounts played as caching_sha2_password accounts: {user: password}. The server must
        # hold a mysql_native_password account of that name and password; the relay checks the
        # client's caching_sha2_password response and logs in to that account in its place,
        # then answers as caching_sha2_password's fast authentication does.
        self.caching_sha2_accounts = {}
        self.silent = False
        self.close_after_client_packets = None
        self.faults = []
        self.connections = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._listeners = []
        self._threads = []
        self._pipes = []

    # Fault requests.

    def close_on_command(self, command, nth=1):
        self.faults.append(Fault("close", command, nth))

    def stall_on_command(self, command, nth=1):
        self.faults.append(Fault("stall", command, nth))

    def delay_command(self, command, seconds, nth=1):
        self.faults.append(Fault("delay", command, nth, seconds))

    def _match_fault(self, seq, payload, client_count):
        if seq != 0 or client_count == 1 or not payload:
            return None  # the login and auth exchange are not commands
        with self.lock:
            for fault in self.faults:
                if fault.fired or payload[0] != fault.command:
                    continue
                fault.seen += 1
                if fault.seen == fault.nth:
                    fault.fired = True
                    return fault
        return None

    # Lifecycle.

    def start(self):
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(self.socket_path)
        self._listeners.append((unix, "unix"))
        if self.tcp_hosts:
            claim_tcp_port(self)
        for host in self.tcp_hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                tcp.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                tcp.bind((host, self.tcp_port))
            except OSError as e:
                tcp.close()
                if e.errno == errno.EADDRNOTAVAIL:  # no IPv6 on this loopback
                    continue
                raise
            self._listeners.append((tcp, "tcp"))
        for listener, _ in self._listeners:
            listener.listen(16)
        thread = threading.Thread(target=self._accept_loop, name="relay-accept", daemon=True)
        thread.start()
        self._accepter = thread

    def _accept_loop(self):
        sel = selectors.DefaultSelector()
        for listener, transport in self._listeners:
            sel.register(listener, selectors.EVENT_READ, transport)
        try:
            while not self.stopping.is_set():
                for key, _ in sel.select(_POLL):
                    client, _ = key.fileobj.accept()
                    if len(self._threads) >= _MAX_CONNECTIONS:
                        client.close()
                        continue
                    pipe = _Pipe(self, client, key.data)
                    thread = threading.Thread(target=pipe.run, name="relay-pipe", daemon=True)
                    with self.lock:
                        self.connections.append(pipe.record)
                        self._pipes.append((pipe, thread))
                    self._threads.append(thread)
                    thread.start()
        finally:
            sel.close()

    def stop(self):
        self.stopping.set()
        self._accepter.join(5)
        for thread in self._threads:
            thread.join(5)
        for listener, _ in self._listeners:
            listener.close()
        free_tcp_port(self)
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    def release_tcp_port(self):
        raise RuntimeError(f"a relay still listens on port {self.tcp_port}")

    def drop_connections(self, timeout=10.0):
        """Closes every relayed connection at once, as a server that drops its idle clients
        does, and returns when they are gone."""
        with self.lock:
            pipes = list(self._pipes)
        for pipe, _ in pipes:
            pipe.record.dropped_by_fault = "dropped"
            for s in (pipe.client, pipe.server):
                if s is not None:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        for _, thread in pipes:
            thread.join(timeout)

    def wait_idle(self, timeout=10.0):
        """Waits until every relayed client has gone away (the tool has ended)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(not t.is_alive() for t in list(self._threads)):
                return True
            time.sleep(_POLL)
        return False
