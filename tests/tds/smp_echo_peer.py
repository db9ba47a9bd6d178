#!/usr/bin/env python3
"""SMP peer for the multiplexer tests: the test server's own SMP code (tools/tdsserver/smp.py)
on a loopback socket, echoing every DATA payload of a session back in that session.

smp_echo_peer.py TDSSERVER_DIR   prints its port, serves one connection, exits when it closes.
"""
import socket
import sys
import threading

sys.path.insert(0, sys.argv[1])
from packets import ConnectionClosed, PacketReader, ProtocolError, Transport  # noqa: E402
from smp import SmpMux  # noqa: E402


def echo(session):
    def run():
        try:
            while True:
                session.send(session.recv())
        except (ConnectionClosed, OSError):
            pass
    threading.Thread(target=run, daemon=True).start()


def main():
    listener = socket.create_server(('127.0.0.1', 0))
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    transport = Transport(conn)
    try:
        SmpMux(transport, PacketReader(transport.recv), echo).run()
    except (ConnectionClosed, OSError):
        pass
    except ProtocolError as e:
        print(f'protocol error: {e}', file=sys.stderr, flush=True)
        sys.exit(2)
    finally:
        transport.close()


if __name__ == '__main__':
    main()
