#!/usr/bin/env python3
"""One TLS 1.2 client on loopback, served through Python's ssl module (OpenSSL): after the
handshake it sends SIZE bytes of a pattern (byte i is i * 7 % 251), then ends as the scenario
says:
  wait          nothing more; closes once the client closes
  close_notify  a close_notify alert, then the socket closes
  corrupt       one more record whose last byte (the tag's) is flipped, then waits
  cut           the first half of one more record, then the socket closes
Usage: stream_server.py PORT CERT KEY SCENARIO SIZE"""
import socket
import ssl
import struct
import sys


def pattern(size):
    return bytes((i * 7) % 251 for i in range(size))


def main():
    port, cert, key, scenario, size = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers('ECDHE-RSA-AES128-GCM-SHA256')
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', int(port)))
    listener.listen(1)
    sock, _ = listener.accept()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def flush():
        data = outgoing.read()
        if data:
            sock.sendall(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            data = sock.recv(65536)
            if not data:
                return
            incoming.write(data)
    flush()
    data = pattern(size)
    for at in range(0, len(data), 16384):
        tls.write(data[at:at + 16384])
        flush()
    if scenario == 'close_notify':
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        flush()
        sock.close()
        return
    if scenario in ('corrupt', 'cut'):
        tls.write(b'x' * 1000)
        record = outgoing.read()
        (length,) = struct.unpack('>H', record[3:5])
        assert len(record) == 5 + length
        if scenario == 'corrupt':
            sock.sendall(record[:-1] + bytes([record[-1] ^ 1]))
        else:
            sock.sendall(record[:len(record) // 2])
            sock.close()
            return
    sock.settimeout(60)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


if __name__ == '__main__':
    main()
