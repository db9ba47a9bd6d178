#!/usr/bin/env python3
"""Starts the test server in the background for a test fixture, or stops it.

fixture.py start PORT_FILE PID_FILE [--config FILE.json]   (returns once the server listens)
fixture.py stop PID_FILE
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def start(port_file, pid_file, extra):
    for f in (port_file, pid_file):
        if os.path.exists(f):
            os.remove(f)
    log = open(port_file + '.log', 'w')
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, 'tdsserver.py'), '--host',
                             '127.0.0.1', '--port', '0', '--ready-file', port_file,
                             '--pid-file', pid_file] + extra,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(port_file):
            print(f'tdsserver pid {proc.pid} listening on port {open(port_file).read().strip()}')
            return 0
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.stderr.write(open(port_file + '.log').read())
    sys.stderr.write('tdsserver did not start\n')
    return 1


def stop(pid_file):
    try:
        pid = int(open(pid_file).read())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(pid_file)
    return 0


if __name__ == '__main__':
    if len(sys.argv) >= 4 and sys.argv[1] == 'start':
        sys.exit(start(sys.argv[2], sys.argv[3], sys.argv[4:]))
    if len(sys.argv) == 3 and sys.argv[1] == 'stop':
        sys.exit(stop(sys.argv[2]))
    sys.exit(__doc__)
