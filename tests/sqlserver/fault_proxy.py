#!/usr/bin/env python3
"""A TCP proxy in front of the test server that breaks the first connection once.

    fault_proxy.py --upstream PORT --ready-file PATH --pid-file PATH --fault close|silent
                   --message N --offset B

The server's side of the stream is cut into TDS packets and counted in messages (a packet
with the end-of-message bit ends one; TLS handshake records inside PRELOGIN packets count the
same). Once the connection is encrypted the stream is TLS records: each counts as a message.
Under MARS the TDS packets travel in SMP DATA packets, counted by the TDS packet inside.
When B bytes of message N (0-based, header bytes included) have reached the client, the
first connection fails: `close` closes both sockets, `silent` stops passing anything in
either direction and keeps both sockets open until the client gives up. Later connections
pass through untouched.
"""
import argparse
import socket
import threading

import peer_listener

# A TLS record: content type (change cipher spec, alert, handshake, application data),
# version 3.x, 16-bit length. No TDS packet type starts that way.
TLS_CONTENT_TYPES = (0x14, 0x15, 0x16, 0x17)
TLS_MAJOR_VERSION = 3
TLS_HEADER = 5
TDS_HEADER = 8
# Under MARS every packet is an SMP packet: id 0x53, flags, 32-bit little-endian length.
SMP_ID = 0x53
SMP_DATA = 0x08
SMP_HEADER = 16


def pump(src, dst, stop):
    try:
        while not stop.is_set():
            data = src.recv(65536)
            if not data:
                break
            if stop.is_set():
                break
            dst.sendall(data)
    except OSError:
        pass


class Faulty:
    def __init__(self, client, server, args):
        self.client, self.server, self.args = client, server, args
        self.stop = threading.Event()
        self.message = 0
        self.in_message = 0

    def fault(self):
        self.stop.set()
        if self.args.fault == 'close':
            for s in (self.client, self.server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def forward_packet(self, packet, ends_message):
        """Passes a whole packet on, or its part up to the fault; False once failed."""
        args = self.args
        if self.message == args.message and self.in_message + len(packet) > args.offset:
            cut = args.offset - self.in_message
            if cut > 0:
                self.client.sendall(packet[:cut])
            self.fault()
            return False
        self.client.sendall(packet)
        self.in_message += len(packet)
        if ends_message:
            self.message += 1
            self.in_message = 0
        return True

    def server_to_client(self):
        buffered = b''
        try:
            if self.args.message == 0 and self.args.offset == 0:
                self.fault()
                return
            while not self.stop.is_set():
                data = self.server.recv(65536)
                if not data or self.stop.is_set():
                    break
                buffered += data
                while len(buffered) >= TLS_HEADER:
                    record = buffered[0] in TLS_CONTENT_TYPES and buffered[1] == TLS_MAJOR_VERSION
                    smp = buffered[0] == SMP_ID
                    if smp:
                        if len(buffered) < SMP_HEADER:
                            break
                        length = int.from_bytes(buffered[4:8], 'little')
                        if length < SMP_HEADER:
                            break
                    elif record:
                        length = TLS_HEADER + int.from_bytes(buffered[3:5], 'big')
                    else:
                        length = int.from_bytes(buffered[2:4], 'big')
                        if length < TDS_HEADER:
                            break
                    if len(buffered) < length:
                        break
                    packet, buffered = buffered[:length], buffered[length:]
                    if smp:
                        # A DATA packet carries one TDS packet: its status ends the message.
                        ends = packet[1] & SMP_DATA and len(packet) > SMP_HEADER + 1 and \
                            packet[SMP_HEADER + 1] & 1
                    else:
                        ends = record or packet[1] & 1
                    if not self.forward_packet(packet, ends):
                        return
        except OSError:
            pass

    def run(self):
        up = threading.Thread(target=pump, args=(self.client, self.server, self.stop), daemon=True)
        up.start()
        self.server_to_client()
        if self.args.fault == 'silent':
            # Nothing passes any more; the connection ends when the client closes it.
            try:
                while self.client.recv(65536):
                    pass
            except OSError:
                pass
        for s in (self.client, self.server):
            try:
                s.close()
            except OSError:
                pass


def passthrough(client, server):
    stop = threading.Event()
    t = threading.Thread(target=pump, args=(server, client, stop), daemon=True)
    t.start()
    pump(client, server, stop)
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--upstream', type=int, required=True)
    parser.add_argument('--ready-file', required=True)
    parser.add_argument('--pid-file', required=True)
    parser.add_argument('--fault', choices=['close', 'silent'], required=True)
    parser.add_argument('--message', type=int, required=True)
    parser.add_argument('--offset', type=int, required=True)
    args = parser.parse_args()

    listener = peer_listener.listen(args.ready_file, args.pid_file)

    first = True
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(('127.0.0.1', args.upstream))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        target = Faulty(client, server, args).run if first else (lambda c=client, s=server: passthrough(c, s))
        first = False
        threading.Thread(target=target, daemon=True).start()


if __name__ == '__main__':
    main()
