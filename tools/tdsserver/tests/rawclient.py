"""A minimal TDS client for the server's own tests: raw requests, raw responses."""
import socket
import struct
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from login7 import obfuscate  # noqa: E402
from packets import PacketReader, packetize  # noqa: E402
from prelogin import build_options  # noqa: E402


def login7(user, password, database='', version=0x74000004, packet_size=4096, flags3=0,
           new_password=''):
    fields = ['host', user, obfuscate(password.encode('utf-16-le')), 'app', 'server', '',
              'lib', '', database]
    data = b''
    table = b''
    pos = 94
    for f in fields:
        b = f if isinstance(f, bytes) else f.encode('utf-16-le')
        table += struct.pack('<HH', pos, len(b) // 2)
        data += b
        pos += len(b)
    table += b'\x00' * 6 + struct.pack('<HH', pos, 0) + struct.pack('<HH', pos, 0)
    npw = obfuscate(new_password.encode('utf-16-le'))
    table += struct.pack('<HH', pos, len(npw) // 2) + struct.pack('<I', 0)
    data += npw
    fixed = struct.pack('<IIIIII', 94 + len(data), version, packet_size, 7, 0, 0) + \
        bytes([0xE0, 0x03, 0, flags3]) + struct.pack('<ii', 0, 0x409)
    return fixed + table + data


def int_param(name, value, output=False):
    """An RPC parameter of type int (INTN 4), NULL when value is None."""
    body = b'\x00' if value is None else b'\x04' + struct.pack('<i', value)
    return _param(name, output, b'\x26\x04' + body)


def nvarchar_param(name, value):
    data = value.encode('utf-16-le')
    return _param(name, False, b'\xe7' + struct.pack('<H', 8000) + bytes.fromhex('0904d00034') +
                  struct.pack('<H', len(data)) + data)


def _param(name, output, type_and_value):
    n = name.encode('utf-16-le')
    return bytes([len(n) // 2]) + n + bytes([1 if output else 0]) + type_and_value


def rpc_payload(proc, params):
    """An RPC request: proc is a name or a well-known procedure id (sp_executesql = 10)."""
    if isinstance(proc, int):
        head = struct.pack('<HH', 0xFFFF, proc)
    else:
        head = struct.pack('<H', len(proc)) + proc.encode('utf-16-le')
    return all_headers() + head + b'\x00\x00' + b''.join(params)


def all_headers():
    return struct.pack('<IIH', 22, 18, 2) + b'\x00' * 8 + struct.pack('<I', 1)


class RawClient:
    def __init__(self, port, version=0x74000004):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=10)
        self.reader = PacketReader(self.recv)
        self.version = version

    def recv(self):
        d = self.sock.recv(65536)
        if not d:
            raise EOFError('closed')
        return d

    def send(self, ptype, payload, packet_size=4096):
        self.sock.sendall(packetize(ptype, payload, packet_size))

    def response(self):
        return self.reader.read_message()[2]

    def prelogin(self, encrypt=2, mars=0):
        self.send(0x12, build_options([(0, b'\x09\x00\x00\x00\x00\x00'), (1, bytes([encrypt])),
                                       (2, b'\x00'), (3, b'\x00' * 4), (4, bytes([mars]))]))
        return self.response()

    def login(self, user='test', password='Test-Passw0rd', database='', **kw):
        self.send(0x10, login7(user, password, database, self.version, **kw))
        return self.response()

    def batch(self, sql):
        hdr = all_headers() if self.version >= 0x72000000 else b''
        self.send(0x01, hdr + sql.encode('utf-16-le'))

    def rpc(self, proc, params):
        self.send(0x03, rpc_payload(proc, params))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
