#!/usr/bin/env python3
"""A hostile server: replays the server side of recorded conversations, mutated.

    mutating_server.py --captures DIR --ready-file PATH --pid-file PATH [--seed N]

Each connection takes the next capture (DIR/*.jsonl, the server's bytes cut into TDS
messages) and one mutation of one of its messages, both chosen by a generator seeded with
the seed and the connection's number, so a run repeats. Every message the client sends
(a packet with the end-of-message bit ends one) is answered by the next server message of
the capture; after the last one the connection is closed. The mutations: a byte flipped,
a byte set to 0xFF or 0x00, the message cut short and the connection closed, the
end-of-message bit dropped, a packet length beyond the bytes sent, a length or count
field doubled, bytes inserted. The mutation applied is logged on stderr.
"""
import argparse
import glob
import json
import os
import random
import socket
import threading

import peer_listener


def packets(stream):
    out, pos = [], 0
    while pos + 8 <= len(stream):
        length = int.from_bytes(stream[pos + 2:pos + 4], 'big')
        if length < 8 or pos + length > len(stream):
            break
        out.append(bytearray(stream[pos:pos + length]))
        pos += length
    return out


def messages(path):
    """The server's messages of one capture, each a list of packets."""
    s2c = b''
    with open(path) as f:
        for line in f:
            record = json.loads(line)
            if record['dir'] == 's2c':
                s2c += bytes.fromhex(record['hex'])
    out, current = [], []
    for p in packets(s2c):
        current.append(p)
        if p[1] & 1:
            out.append(current)
            current = []
    return out


def mutate(message, rng):
    """The message's bytes as they go out, the name of the mutation and whether to close after."""
    kind = rng.choice(['flip', 'ff', 'zero', 'cut', 'no-eom', 'long-packet', 'double', 'insert'])
    pkts = [bytearray(p) for p in message]
    body = [i for i, p in enumerate(pkts) if len(p) > 8]
    if not body:
        kind = 'no-eom'
    close = False
    if kind in ('flip', 'ff', 'zero', 'double', 'insert'):
        i = rng.choice(body)
        at = rng.randrange(8, len(pkts[i]))
        if kind == 'flip':
            pkts[i][at] ^= 1 << rng.randrange(8)
        elif kind == 'ff':
            pkts[i][at] = 0xFF
        elif kind == 'zero':
            pkts[i][at] = 0
        elif kind == 'double':
            pkts[i][at] = min(255, pkts[i][at] * 2 + 1)
        else:
            extra = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8)))
            pkts[i][at:at] = extra
            pkts[i][2:4] = len(pkts[i]).to_bytes(2, 'big')
    elif kind == 'cut':
        close = True
    elif kind == 'no-eom':
        pkts[-1][1] &= 0xFE
    elif kind == 'long-packet':
        i = rng.randrange(len(pkts))
        pkts[i][2:4] = min(0xFFFF, len(pkts[i]) + rng.randrange(1, 600)).to_bytes(2, 'big')
    data = b''.join(pkts)
    if kind == 'cut':
        data = data[:rng.randrange(1, len(data))]
    return data, kind, close


def read_message(sock):
    """Reads one client message; False when the client has gone."""
    buffered = b''
    while True:
        while len(buffered) >= 8:
            length = int.from_bytes(buffered[2:4], 'big')
            if length < 8:
                return False
            if len(buffered) < length:
                break
            eom = buffered[1] & 1
            buffered = buffered[length:]
            if eom:
                return True
        data = sock.recv(65536)
        if not data:
            return False
        buffered += data


def serve(sock, conversation, number, seed):
    rng = random.Random(seed * 100003 + number)
    target = rng.randrange(len(conversation))
    try:
        for i, message in enumerate(conversation):
            if not read_message(sock):
                return
            if i == target:
                data, kind, close = mutate(message, rng)
                os.write(2, f'connection {number}: message {i} {kind}\n'.encode())
                sock.sendall(data)
                if close:
                    return
            else:
                sock.sendall(b''.join(message))
        # Nothing more to say: whatever the client sends next goes unanswered until it leaves.
        while sock.recv(65536):
            pass
    except OSError:
        pass
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--captures', required=True)
    parser.add_argument('--ready-file', required=True)
    parser.add_argument('--pid-file', required=True)
    parser.add_argument('--seed', type=int, default=1)
    args = parser.parse_args()
    # TLS on the socket cannot be replayed; a conversation needs a PRELOGIN reply and a login response.
    conversations = [m for path in sorted(glob.glob(os.path.join(args.captures, '*.jsonl')))
                     if 'tls' not in os.path.basename(path) for m in [messages(path)] if len(m) >= 2]

    listener = peer_listener.listen(args.ready_file, args.pid_file)
    number = 0
    while True:
        sock, _ = listener.accept()
        conversation = conversations[number % len(conversations)]
        threading.Thread(target=serve, args=(sock, conversation, number, args.seed), daemon=True).start()
        number += 1


if __name__ == '__main__':
    main()
