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

    def close(self):
        self.sock.close()
