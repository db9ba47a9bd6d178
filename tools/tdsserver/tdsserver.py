#!/usr/bin/env python3
"""A SQL Server stand-in on loopback for the tests.

python3 tdsserver.py --host 127.0.0.1 --port 0 --ready-file PATH [--config FILE.json] [--record DIR]
Listens, writes its TCP port to PATH once it accepts connections, and serves until killed.
"""
import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from browser import Browser  # noqa: E402
from config import Config  # noqa: E402
from server import Server  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--host', default='127.0.0.1')
    ap.add_argument('--port', type=int, default=0)
    ap.add_argument('--ready-file', required=True)
    ap.add_argument('--config')
    ap.add_argument('--pid-file')
    ap.add_argument('--record', metavar='DIR',
                    help='write what each client sends (TLS removed) to DIR/client-SPID.tds')
    args = ap.parse_args(argv)
    config = Config.load(args.config) if args.config else Config()
    if args.record:
        config.record = args.record
    # Every thread inherits the blocked signals; the main thread alone takes them (sigwait),
    # so a termination request never lands in a thread that just retries its system call.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = Server(config, args.host, args.port)
    if config.browser_port is not None:
        browser = Browser(args.host, config.browser_port, config, server.port)
        browser.start()
        print(f'browser on UDP port {browser.port}', file=sys.stderr, flush=True)
    if args.pid_file:
        with open(args.pid_file, 'w') as f:
            f.write(f'{os.getpid()}\n')
    tmp = args.ready_file + '.tmp'
    with open(tmp, 'w') as f:
        f.write(f'{server.port}\n')
    os.replace(tmp, args.ready_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    signal.sigwait(stop_signals)
    server.close()
    os._exit(0)


if __name__ == '__main__':
    main()
