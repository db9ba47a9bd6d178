"""TDS packet framing: 8-byte headers, messages split into packets, and the byte transports.

A `Transport` is the TCP socket, optionally with TLS on top (ssl.SSLObject over memory BIOs, so
that the same code serves TLS inside PRELOGIN packets and TLS straight on the socket). A
`PacketReader` cuts a byte source into packets; `ResponseWriter` streams a response into packets
of the negotiated size. A transport may record what the client sends (after TLS) into a file.
"""
import socket
import ssl
import struct
import threading

HEADER = struct.Struct('>BBHHBB')

PT_SQLBATCH, PT_PRETDS7LOGIN, PT_RPC, PT_RESPONSE, PT_ATTENTION, PT_BULK = 1, 2, 3, 4, 6, 7
PT_FEDAUTH, PT_TRANSACTION, PT_LOGIN7, PT_SSPI, PT_PRELOGIN = 0x0F, 0x0E, 0x10, 0x11, 0x12

ST_EOM, ST_IGNORE, ST_RESETCONNECTION, ST_RESETCONNECTIONSKIPTRAN = 0x01, 0x02, 0x08, 0x10

MAX_MESSAGE = 64 * 1024 * 1024     # a client request larger than this is refused


class ProtocolError(Exception):
    """The client broke the protocol; the connection is closed."""


class ConnectionClosed(Exception):
    """The peer closed the connection."""


class Transport:
    """The socket, with TLS application data when TLS is on."""

    def __init__(self, sock, record=None):
        self.sock = sock
        self.record = record     # binary file that receives what the client sent, TLS removed
        self.record_lock = threading.Lock()
        self.tls = None          # ssl.SSLObject while TLS is on
        self.incoming = None
        self.outgoing = None
        self.send_lock = threading.Lock()
        self.tls_lock = threading.Lock()
        self.sent_bytes = 0
        self.close_after = None  # fault: close the socket after this many bytes sent
        self.corrupt_at = None   # fault: flip the bits of the byte sent at this count

    def raw_recv(self, n=65536):
        try:
            data = self.sock.recv(n)
        except OSError as e:
            raise ConnectionClosed(str(e)) from e
        if not data:
            raise ConnectionClosed('connection closed by the client')
        return data

    def recv(self):
        data = self._recv_plain()
        if self.record is not None:
            with self.record_lock:           # another thread may close the connection
                if not self.record.closed:
                    self.record.write(data)
        return data

    def _recv_plain(self):
        if self.tls is None:
            return self.raw_recv()
        while True:
            with self.tls_lock:
                try:
                    return self.tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLZeroReturnError as e:
                    raise ConnectionClosed('TLS closed by the client') from e
                except ssl.SSLError as e:
                    raise ProtocolError(f'TLS error: {e}') from e
            data = self.raw_recv()
            with self.tls_lock:
                self.incoming.write(data)

    def send(self, data):
        with self.send_lock:
            if self.tls is not None:
                with self.tls_lock:
                    self.tls.write(data)
                    data = self.outgoing.read()
            self._send_raw(data)

    def _send_raw(self, data):
        if self.corrupt_at is not None and self.corrupt_at < self.sent_bytes + len(data):
            at = self.corrupt_at - self.sent_bytes
            data = data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]
            self.corrupt_at = None
        if self.close_after is not None:
            room = self.close_after - self.sent_bytes
            if room <= len(data):
                try:
                    self.sock.sendall(data[:max(room, 0)])
                finally:
                    self.close()
                raise ConnectionClosed('connection closed by a scripted fault')
        self.sent_bytes += len(data)
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ConnectionClosed(str(e)) from e

    def start_tls(self, sslobj, incoming, outgoing):
        self.tls, self.incoming, self.outgoing = sslobj, incoming, outgoing

    def stop_tls(self):
        self.tls = self.incoming = self.outgoing = None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.record is not None:
            with self.record_lock:
                self.record.close()


class PacketReader:
    """Cuts the bytes of a source (a callable returning the next chunk) into TDS packets."""

    def __init__(self, source):
        self.source = source
        self.buf = bytearray()

    def push(self, data):
        self.buf += data

    def read_exact(self, n):
        while len(self.buf) < n:
            self.buf += self.source()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_packet(self):
        """(type, status, payload) of the next packet; checks its header."""
        ptype, status, length, _spid, _pid, _window = HEADER.unpack(self.read_exact(8))
        if length < 8:
            raise ProtocolError(f'packet length {length} is below the header size')
        return ptype, status, self.read_exact(length - 8)

    def read_message(self, first=None):
        """A whole message: (type, status of the first packet, payload)."""
        ptype, status, payload = first or self.read_packet()
        parts = [payload]
        size = len(payload)
        first_status = status
        while not status & ST_EOM:
            t, status, payload = self.read_packet()
            if t != ptype:
                raise ProtocolError(f'packet of type {t} inside a message of type {ptype}')
            size += len(payload)
            if size > MAX_MESSAGE:
                raise ProtocolError('request too large')
            parts.append(payload)
        return ptype, first_status, b''.join(parts)


def packetize(ptype, payload, packet_size, spid=0, packet_id=1, eom=True):
    """A message as packets of at most packet_size bytes."""
    room = packet_size - 8
    out = []
    pos = 0
    while True:
        chunk = payload[pos:pos + room]
        pos += len(chunk)
        last = pos >= len(payload)
        status = ST_EOM if last and eom else 0
        out.append(HEADER.pack(ptype, status, len(chunk) + 8, spid, packet_id & 0xFF, 0) + chunk)
        packet_id += 1
        if last:
            return b''.join(out)


class ResponseWriter:
    """Streams a response (packet type 4) in packets of the negotiated size."""

    def __init__(self, send, packet_size, spid):
        self.send = send
        self.packet_size = packet_size
        self.spid = spid
        self.buf = bytearray()
        self.packet_id = 1
        self.malformed = False

    def write(self, data):
        room = self.packet_size - 8
        held = len(self.buf)
        if held + len(data) <= room * 4:
            self.buf += data
            return
        # Whole packets go out now; the rest (at least one byte, for the EOM packet) stays.
        # A large write (a cached result) goes out straight from its own buffer, a few
        # hundred packets at a time, without being copied into ours first.
        whole = (held + len(data) - 1) // room * room - held
        view = memoryview(data)
        head = -held % room
        self._send_packets(bytes(self.buf) + view[:head])
        step = room * 256
        for pos in range(head, whole, step):
            self._send_packets(view[pos:min(pos + step, whole)])
        self.buf = bytearray(view[whole:])

    def send_whole_packets(self):
        """Sends the whole packets held (without EOM), as a server does before it stops in the
        middle of a response; the rest (at least one byte, for the EOM packet) stays."""
        room = self.packet_size - 8
        whole = (len(self.buf) - 1) // room * room
        if whole > 0:
            self._send_packets(bytes(self.buf[:whole]))
            del self.buf[:whole]

    def _send_packets(self, chunk):
        """Sends chunk (whole packets' worth) as packets without EOM."""
        if chunk:
            self.send(packetize(PT_RESPONSE, chunk, self.packet_size, self.spid, self.packet_id,
                                eom=False))
            self.packet_id += len(chunk) // (self.packet_size - 8)

    def finish(self):
        data = bytes(self.buf)
        self.buf.clear()
        packets = packetize(PT_RESPONSE, data, self.packet_size, self.spid, self.packet_id)
        if self.malformed:
            packets = packets[:2] + b'\xff\xff' + packets[4:]     # header length beyond the data
        self.send(packets)
        self.packet_id = 1
