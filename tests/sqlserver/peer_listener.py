"""The listening socket of a test peer: loopback, a free port, announced to the test."""
import os
import socket


def listen(ready_file, pid_file, backlog=16):
    """Binds 127.0.0.1 on a free port, writes the pid and then (atomically) the port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(backlog)
    with open(pid_file, 'w') as f:
        f.write(str(os.getpid()))
    with open(ready_file + '.tmp', 'w') as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(ready_file + '.tmp', ready_file)
    return listener
