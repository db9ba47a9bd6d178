"""SQL Browser on UDP: the instance list (CLNT_BCAST_EX, CLNT_UCAST_EX) and one instance
(CLNT_UCAST_INST)."""
import socket
import struct
import threading

CLNT_BCAST_EX, CLNT_UCAST_EX, CLNT_UCAST_INST, SVR_RESP = 0x02, 0x03, 0x04, 0x05


def instance_record(config, tcp_port):
    return (f'ServerName;{config.server_name};InstanceName;{config.instance};IsClustered;No;'
            f'Version;{config.server_version}.0;tcp;{tcp_port};;')


def answer(request, config, tcp_port):
    """The reply datagram for a request, or None when it is not one to answer."""
    if not request:
        return None
    if request[0] in (CLNT_BCAST_EX, CLNT_UCAST_EX):
        text = instance_record(config, tcp_port)
    elif request[0] == CLNT_UCAST_INST:
        name = request[1:].split(b'\x00')[0].decode('latin-1', errors='replace')
        if name.upper() != config.instance.upper():
            return None
        text = instance_record(config, tcp_port)
    else:
        return None
    data = text.encode('latin-1')
    return struct.pack('<BH', SVR_RESP, len(data)) + data


class Browser(threading.Thread):
    def __init__(self, host, port, config, tcp_port):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.config = config
        self.tcp_port = tcp_port

    def run(self):
        while True:
            try:
                request, peer = self.sock.recvfrom(2048)
            except OSError:
                return
            reply = answer(request, self.config, self.tcp_port)
            if reply:
                self.sock.sendto(reply, peer)
